// Wall time of one track's transcode through the transcode queue (enqueue
// to the item reading "completed") against the same job submitted to the
// built service's job API (POST /api/v1/transcode to the job reading
// "completed"): one 60-second clip, one three-level HLS ladder, the same
// ffmpeg settings on both sides, rounds alternating which side goes first.
// The queued track is started as an operator starts one at once: enqueue,
// then the process-now pass. What the queue adds beyond the job is then the
// pass itself (queue file writes, track updates) and the notice of the
// job's end, which each round prints. One more run waits for the 2-second
// pass tick instead, whose wait (up to two seconds, by design) it prints
// apart. The ratio compares the fastest run of each side; the medians are
// printed beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "config/config.h"
#include "logger/logger.h"
#include "presets/preset_manager.h"
#include "processor/processor.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "service.h"
#include "storage/storage.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace {

using namespace tidemill;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;
using bench::Median;
using bench::Run;

constexpr int kRounds = 5;
constexpr double kGoal = 1.10;
constexpr const char* kFFmpegPreset = "veryfast";

const std::vector<models::QualityProfile>& Ladder() {
  static const std::vector<models::QualityProfile> ladder = {
      {.name = "360p", .width = 640, .height = 360, .video_bitrate = "800k", .audio_bitrate = "96k"},
      {.name = "240p", .width = 426, .height = 240, .video_bitrate = "400k", .audio_bitrate = "64k"},
      {.name = "144p", .width = 256, .height = 144, .video_bitrate = "200k", .audio_bitrate = "48k"},
  };
  return ladder;
}
const models::StreamingConfig kStreaming{.enable_hls = true, .segment_time = 10};

std::string ServiceConfig() {
  return fmt::format("host: 127.0.0.1\n"
                     "port: 0\n"
                     "log_level: error\n"
                     "storage:\n  local_path: {{data}}\n"
                     "processing:\n  temp_dir: {{temp}}\n  max_concurrent_jobs: 1\n"
                     "ffmpeg:\n  binary_path: ffmpeg\n  preset: {}\n  nice: 0\n"
                     "titles_root: {{titles}}\n",
                     kFFmpegPreset);
}

// The queue side: a title library, its queues and a processor in this
// process, with a preset holding the ladder.
struct QueueSide {
  testing::TempDir dir;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<processor::Processor> jobs;
  std::shared_ptr<titles::Manager> manager;
  std::shared_ptr<queues::QueueManager> queues;
  std::unique_ptr<queues::QueueProcessor> qp;
  std::string slug;

  explicit QueueSide(const std::string& clip) {
    cfg->storage.local_path = (dir / "data").string();
    cfg->processing.temp_dir = (dir / "temp").string();
    cfg->ffmpeg.preset = kFFmpegPreset;
    cfg->ffmpeg.nice = 0;
    cfg->SetMaxConcurrentJobs(1);
    fs::create_directories(dir / "data" / "outputs");
    fs::create_directories(dir / "temp");
    auto storage = std::make_shared<storage::Storage>(cfg->storage.local_path, cfg->processing.temp_dir,
                                                      logger::Discard());
    jobs = std::make_shared<processor::Processor>(cfg, logger::Discard(), storage);
    manager = Must(titles::NewManager((dir / "titles").string(), logger::Discard()));
    queues = Must(queues::NewQueueManager(manager->root()));
    auto presets = Must(presets::NewPresetManager((dir / "presets").string(), logger::Discard()));
    presets::Preset p;
    p.name = "bench";
    p.format = "hls";
    p.quality = Ladder();
    p.streaming = kStreaming;
    Must(presets->CreatePreset(p));
    slug = Must(manager->CreateProject({.Title = "Bench", .AppID = "bench"})).slug;
    queues::QueueProcessorOptions o;
    o.manager = manager;
    o.queues = queues;
    o.processor = jobs;
    o.presets = presets;
    o.logger = logger::Discard();
    qp = std::make_unique<queues::QueueProcessor>(std::move(o));
    qp->Start();
    clip_ = clip;
  }
  ~QueueSide() {
    qp.reset();
    jobs->Shutdown();
  }

  template <class T>
  static T Must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().what());
    return std::move(*r);
  }
  static void Must(Status s) {
    if (!s) throw std::runtime_error(s.error().what());
  }

  // `now`: start the pass at once, else leave the item to the pass tick.
  double RunOnce(int round, bool now = true) {
    const std::string id = fmt::format("t{}", round);
    const fs::path copy = dir / (id + ".mp4");
    fs::copy_file(clip_, copy);
    models::TitleTrack t;
    t.id = id;
    t.title = id;
    t.media_type = "video";
    Must(manager->AddTrack(slug, t, copy.string()));
    const auto start = Clock::now();
    auto item = Must(queues->transcode().Enqueue(slug, id, "bench", false));
    if (now) qp->ProcessNowInBackground();
    models::TranscodeQueueItem seen;
    while (true) {
      for (const auto& i : queues->transcode().List()) {
        if (i.id == item.id) seen = i;
      }
      if (seen.status != "pending" && seen.status != "processing") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double s = Seconds(Clock::now() - start);
    if (seen.status != "completed") throw std::runtime_error("queued transcode ended " + seen.status);
    PrintStretches(seen);
    return s;
  }

  // Where the queue's time beyond the job's own went: the wait for a pass,
  // the pass up to the job's run, and the notice of the job's end.
  void PrintStretches(const models::TranscodeQueueItem& item) const {
    auto status = Must(jobs->GetDetailedJobStatus(item.job_id));
    auto secs = [](const Time& from, const Time& to) { return std::chrono::duration<double>(to.Sub(from)).count(); };
    std::printf("  queue stretches: wait for pass %.3f s, pass to run %.3f s, job end to item %.3f s\n",
                secs(item.created_at, *item.started_at), secs(*item.started_at, status.started_at),
                secs(status.completed_at, *item.completed_at));
  }

  std::string clip_;
};

double ApiOnce(bench::Service& svc, const std::string& clip) {
  nlohmann::json body = {{"input_paths", {clip}}, {"format", "hls"}};
  body["quality"] = nlohmann::json::parse(json::ToText(Ladder()));
  body["streaming"] = nlohmann::json::parse(json::ToText(kStreaming));
  const auto start = Clock::now();
  auto res = svc.client().Post("/api/v1/transcode", body.dump(), "application/json");
  if (!res || (res->status != 200 && res->status != 202 && res->status != 201)) {
    throw std::runtime_error(fmt::format("POST /api/v1/transcode: {}", res ? res->body : httplib::to_string(res.error())));
  }
  const std::string id = nlohmann::json::parse(res->body).at("id").get<std::string>();
  std::string status;
  while (true) {
    auto got = svc.client().Get("/api/v1/jobs/" + id);
    status = got && got->status == 200 ? nlohmann::json::parse(got->body).value("status", "") : "missing";
    if (status != "pending" && status != "processing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double s = Seconds(Clock::now() - start);
  if (status != "completed") throw std::runtime_error("job ended " + status);
  return s;
}

}  // namespace

int main() {
  try {
    testing::TempDir dir;
    const std::string clip = (dir / "clip.mp4").string();
    Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=60",
                   "-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", clip});
    bench::Service svc(ServiceConfig());
    QueueSide queue(clip);
    std::vector<double> queued, api;
    for (int round = 0; round < kRounds; ++round) {
      double q = 0, a = 0;
      if (round % 2 == 0) {
        q = queue.RunOnce(round);
        a = ApiOnce(svc, clip);
      } else {
        a = ApiOnce(svc, clip);
        q = queue.RunOnce(round);
      }
      std::printf("round %d: queued %.3f s, job API %.3f s\n", round + 1, q, a);
      std::fflush(stdout);
      queued.push_back(q);
      api.push_back(a);
    }
    const double on_tick = queue.RunOnce(kRounds, false);
    std::printf("queued on the pass tick alone: %.3f s\n", on_tick);
    const double ratio =
        *std::min_element(queued.begin(), queued.end()) / *std::min_element(api.begin(), api.end());
    const bool ok = ratio <= kGoal;
    std::printf("medians: queued %.3f s, job API %.3f s\n", Median(queued), Median(api));
    std::printf("queued transcode vs job API: %.3f (goal <= %.2f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "queued transcode bench: %s\n", e.what());
    return 2;
  }
}
