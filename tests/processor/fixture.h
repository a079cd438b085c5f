// Shared pieces of the processor tests: a data and scratch folder with a
// configuration and storage on them, a processor built over those with a
// logger whose lines the test can read once the processor is shut down,
// media fixtures made at test time, and the fake ffmpeg script.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/uuid.h"
#include "config/config.h"
#include "logger/logger.h"
#include "processor/processor.h"
#include "processor/uploader.h"
#include "storage/storage.h"
#include "support/test_paths.h"

namespace tidemill::processor::testutil {

// The tests take this namespace whole (`using namespace testutil`), and with
// it the `fs` alias and the chrono literals.
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until `pred` holds or `limit` passes; the last answer.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Runs a program to its end and returns what it printed (both streams).
inline std::string RunCapture(const std::string& program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.out.capture = true;
  o.combine_output = true;
  auto p = Process::Start(Context::Background(), o);
  if (!p) throw std::runtime_error("cannot start " + program + ": " + p.error().what());
  auto st = (*p)->Wait();
  if (!st) throw std::runtime_error(program + " failed: " + (*p)->stdout_text());
  return (*p)->stdout_text();
}

inline const testing::TempDir& FixtureDir() {
  static testing::TempDir dir;
  return dir;
}

// 2 s of a 330 Hz tone (AAC in M4A).
inline const std::string& AudioClip() {
  static const std::string path = [] {
    std::string out = (FixtureDir() / "tone.m4a").string();
    RunCapture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=2",
                          "-c:a", "aac", "-y", out});
    return out;
  }();
  return path;
}

// 2 s of 192x144 test picture (H.264) with a 440 Hz tone (AAC).
inline const std::string& Clip() {
  static const std::string path = [] {
    std::string out = (FixtureDir() / "clip.mp4").string();
    RunCapture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc=size=192x144:rate=25:duration=2", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                          "yuv420p", "-c:a", "aac", "-shortest", "-y", out});
    return out;
  }();
  return path;
}

// An executable copy of tests/support/fake_ffmpeg.sh.
inline const std::string& FakeFFmpeg() {
  static const std::string path = [] {
    fs::path dst = FixtureDir() / "fake_ffmpeg";
    fs::copy_file(testing::SourceDir() / "tests/support/fake_ffmpeg.sh", dst, fs::copy_options::overwrite_existing);
    ::chmod(dst.c_str(), 0755);
    return dst.string();
  }();
  return path;
}

// An upload step that records what it was given and succeeds; while held,
// it waits until it is let go (or the job's context ends).
class RecordingUploader : public Uploader {
 public:
  Status Upload(const Context& ctx, const UploadInput& input, UploadSink&) override {
    {
      MutexLock lock(mu_);
      inputs_.push_back(input);
    }
    entered_ = true;
    while (held_ && !ctx.Done()) std::this_thread::sleep_for(2ms);
    return Ok();
  }
  void Hold() { held_ = true; }
  void Release() { held_ = false; }
  bool entered() const { return entered_; }
  std::vector<UploadInput> inputs() const {
    MutexLock lock(mu_);
    return inputs_;
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> entered_{false};
  mutable Mutex mu_;
  std::vector<UploadInput> inputs_ TM_GUARDED_BY(mu_);
};

struct Env {
  explicit Env(const std::string& binary = FakeFFmpeg(), int64_t max_jobs = 1) {
    cfg = std::make_shared<config::Config>();
    cfg->storage.local_path = (dir / "data").string();
    cfg->processing.temp_dir = (dir / "temp").string();
    cfg->ffmpeg.binary_path = binary;
    cfg->ffmpeg.threads = 1;
    cfg->ffmpeg.preset = "ultrafast";
    cfg->ffmpeg.nice = 0;
    cfg->SetMaxConcurrentJobs(max_jobs);
    fs::create_directories(dir / "data" / "outputs");
    fs::create_directories(dir / "temp");
    storage = std::make_shared<storage::Storage>(cfg->storage.local_path, cfg->processing.temp_dir,
                                                 logger::Discard());
    sink = std::make_shared<std::ostringstream>();
    log = logger::ToStream(sink);
  }

  std::unique_ptr<Processor> Make(ProcessorOptions options = {}) {
    return std::make_unique<Processor>(cfg, log, storage, std::move(options));
  }

  // Read only after the processors writing to it were shut down.
  std::string Logs() const { return sink->str(); }

  fs::path OutputDir(const std::string& id) const { return dir / "data" / "outputs" / id; }

  // An empty input file; the fake ffmpeg never reads it.
  std::string Input(const std::string& name = "in.mp4") const {
    fs::path p = dir / "input" / name;
    testing::WriteFile(p, "");
    return p.string();
  }

  testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<std::ostringstream> sink;
  logger::Logger log;
};

inline models::TranscodeRequest Request(const std::string& input, std::vector<models::QualityProfile> ladder,
                                        std::string format = "mp4",
                                        std::map<std::string, std::string> metadata = {}) {
  models::TranscodeRequest r;
  r.id = NewUUID();
  r.input_paths = {input};
  r.format = std::move(format);
  r.quality = std::move(ladder);
  r.metadata = std::move(metadata);
  r.preset = "test";
  r.created_at = Time::Now();
  r.updated_at = r.created_at;
  return r;
}

inline models::QualityProfile Level(std::string name, int64_t w = 160, int64_t h = 120) {
  return models::QualityProfile{.name = std::move(name), .width = w, .height = h, .video_bitrate = "300k",
                                .audio_bitrate = "64k"};
}

inline std::string Field(const Processor& p, const std::string& id, const std::string& key) {
  auto st = p.GetDetailedJobStatus(id);
  if (!st) return "<" + st.error().what() + ">";
  const json::Json shown = SnapshotJson(*st);
  auto it = shown.find(key);
  if (it == shown.end()) return "<absent>";
  return it->is_string() ? it->get<std::string>() : json::Dump(*it);
}

inline std::string StatusOf(const Processor& p, const std::string& id) { return Field(p, id, "status"); }

}  // namespace tidemill::processor::testutil
