// A job API served on loopback: a processor on a temporary data folder, a
// preset manager on a temporary folder (or none), the service's router with
// every route on them, and a logger whose lines the test reads.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "api/http_fixture.h"
#include "api/job_routes.h"
#include "api/server.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "presets/preset_manager.h"
#include "processor/fixture.h"
#include "processor/peer.h"

namespace tidemill::api::testing {

// Collects every log line as "<level>: <message>".
class CaptureSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::string Text() const {
    MutexLock lock(mu_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    MutexLock lock(mu_);
    text_ += std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
             std::string(msg.payload.data(), msg.payload.size()) + "\n";
  }
  void flush_() override {}

 private:
  mutable Mutex mu_;
  std::string text_ TM_GUARDED_BY(mu_);
};

struct ApiOptions {
  bool real_ffmpeg = false;  // else the fake ffmpeg of tests/support
  bool presets = true;
  std::shared_ptr<processor::Uploader> uploader{};  // none: no object storage
  // The data folder of an earlier service (a restart); empty: a fresh one.
  std::string data_dir{};
};

using processor::testutil::RecordingUploader;

class JobApi {
 public:
  explicit JobApi(ApiOptions o = {})
      : env(o.real_ffmpeg ? std::string("ffmpeg") : processor::testutil::FakeFFmpeg(), 2) {
    sink = std::make_shared<CaptureSink>();
    log = std::make_shared<spdlog::logger>("jobapi-test", sink);
    log->set_level(spdlog::level::debug);
    env.log = log;
    if (!o.data_dir.empty()) {
      env.cfg->storage.local_path = o.data_dir;
      env.storage = std::make_shared<storage::Storage>(o.data_dir, env.cfg->processing.temp_dir, log);
    }
    processor = std::shared_ptr<processor::Processor>(env.Make({.uploader = o.uploader}).release());
    if (o.presets) {
      auto pm = presets::NewPresetManager((env.dir / "presets").string(), log);
      if (!pm) throw std::runtime_error(pm.error().what());
      preset_manager = *pm;
    }
    ServerServices services;
    services.storage = env.storage;
    services.processor = processor;
    services.preset_manager = preset_manager;
    service = NewServer(env.cfg, log, std::move(services));
    server = std::make_unique<RouterServer>(service->router());
    cli = server->Client();
  }
  ~JobApi() { Stop(); }

  // Stops serving and shuts the processor down, as a service that exits; the
  // data folder stays. The routes still hold the processor, so its export
  // log's last save may still be under way.
  void Stop() {
    cli.reset();
    server.reset();
    if (processor) processor->Shutdown();
    processor.reset();
  }

  std::string Logs() const { return sink->Text(); }
  std::filesystem::path DropDir() const { return env.dir / "data" / "input"; }

  // The request the processor holds for a job.
  models::TranscodeRequest RequestOf(const std::string& id) {
    models::TranscodeRequest out;
    processor::ProcessorTestPeer::EditRequest(*processor, id, [&](models::TranscodeRequest& r) { out = r; });
    return out;
  }

  // Polls the job's status over HTTP until it is `want` or final.
  std::string WaitStatus(const std::string& id, const std::string& want) {
    std::string last;
    processor::testutil::WaitFor(
        [&] {
          auto res = cli->Get("/api/v1/jobs/" + id);
          if (!res || res->status != 200) return false;
          auto doc = json::Parse(res->body);
          if (!doc) return false;
          last = (*doc)["status"].get<std::string>();
          return last == want || last == "completed" || last == "failed" || last == "cancelled";
        },
        std::chrono::seconds(60));
    return last;
  }

  processor::testutil::Env env;
  std::shared_ptr<CaptureSink> sink;
  logger::Logger log;
  std::shared_ptr<processor::Processor> processor;
  std::shared_ptr<presets::PresetManager> preset_manager;
  // The service whose router is served; it outlives the serving.
  std::shared_ptr<Server> service;
  std::unique_ptr<RouterServer> server;
  std::unique_ptr<httplib::Client> cli;
};

// Sends every case and checks the status and the JSON answer.
inline void ExpectJSONAnswers(httplib::Client& cli, std::span<const RequestCase> cases) {
  http::testing::ExpectAnswersAnd(cli, cases, [](const RequestCase&, const httplib::Response& res) {
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
  });
}

inline json::Json ParseBody(const httplib::Result& res) {
  auto doc = json::Parse(res->body);
  return doc ? *doc : json::Json("<not JSON: " + res->body + ">");
}

}  // namespace tidemill::api::testing
