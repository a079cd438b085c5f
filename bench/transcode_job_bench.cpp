// Wall time of one transcode job against the same ffmpeg command lines run
// directly by a shell script: the same clip, the same three-level HLS ladder,
// the same settings, rounds interleaved in one run so load on the machine
// falls on both alike. The job's extra cost is its own work around ffmpeg
// (task, slot, progress, listings, export log, master playlist); the probe
// the job runs is one of its command lines, so the script runs it too.
// The rounds alternate which side goes first, and the ratio compares the
// fastest run of each side (the run least disturbed by other work on the
// machine); the medians are printed beside it. Fails above the goal.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "base/process.h"
#include "base/uuid.h"
#include "config/config.h"
#include "ffmpeg/ffmpeg.h"
#include "logger/logger.h"
#include "processor/processor.h"
#include "storage/storage.h"
#include "support/test_paths.h"

namespace {

using namespace tidemill;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;
using bench::Median;
using bench::Run;

constexpr int kRounds = 7;
constexpr double kGoal = 1.05;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int main() {
  testing::TempDir dir;
  const std::string clip = (dir / "clip.mp4").string();
  Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=4",
                 "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", clip});

  auto cfg = std::make_shared<config::Config>();
  cfg->storage.local_path = (dir / "data").string();
  cfg->processing.temp_dir = (dir / "temp").string();
  cfg->ffmpeg.preset = "veryfast";
  cfg->ffmpeg.nice = 0;
  cfg->SetMaxConcurrentJobs(1);
  fs::create_directories(dir / "data" / "outputs");
  auto storage = std::make_shared<storage::Storage>(cfg->storage.local_path, cfg->processing.temp_dir,
                                                    logger::Discard());
  processor::Processor proc(cfg, logger::Discard(), storage);

  const std::vector<models::QualityProfile> ladder = {
      {.name = "360p", .width = 640, .height = 360, .video_bitrate = "800k", .audio_bitrate = "96k"},
      {.name = "240p", .width = 426, .height = 240, .video_bitrate = "400k", .audio_bitrate = "64k"},
      {.name = "144p", .width = 256, .height = 144, .video_bitrate = "200k", .audio_bitrate = "48k"},
  };
  const models::StreamingConfig streaming{.enable_hls = true, .segment_time = 4};
  const std::map<std::string, std::string> metadata = {{"title", "bench"}};

  // The script: the probe, then each level's HLS command line as the job
  // builds it, into a folder of its own.
  const ffmpeg::FFmpeg ff(cfg, logger::Discard());
  const fs::path direct = dir / "direct";
  const fs::path script = dir / "direct.sh";
  {
    std::ofstream sh(script);
    sh << "#!/bin/sh\nset -e\n";
    sh << "ffmpeg -i " << ShellQuote(clip) << " -f null - >/dev/null 2>&1\n";
    for (const auto& q : ladder) {
      const std::string qdir = (direct / q.name).string();
      auto args = ff.BuildHLSCommand(clip, qdir, q, streaming, metadata);
      if (!args) {
        std::fprintf(stderr, "cannot build: %s\n", args.error().what().c_str());
        return 1;
      }
      sh << "mkdir -p " << ShellQuote(qdir) << "\nffmpeg";
      for (const auto& a : *args) sh << ' ' << ShellQuote(a);
      sh << " 2>/dev/null\n";
    }
  }

  std::vector<double> job_times, direct_times;
  auto run_job = [&]() -> double {
    models::TranscodeRequest req;
    req.id = NewUUID();
    req.input_paths = {clip};
    req.format = "hls";
    req.quality = ladder;
    req.streaming = streaming;
    req.metadata = metadata;
    req.created_at = Time::Now();
    req.updated_at = req.created_at;
    const auto start = Clock::now();
    if (auto started = proc.StartJob(req); !started) throw std::runtime_error(started.error().what());
    std::string status;
    while (true) {
      auto st = proc.GetDetailedJobStatus(req.id);
      status = st ? st->status : "missing";
      if (status != "pending" && status != "processing") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double job_s = Seconds(Clock::now() - start);
    if (status != "completed") throw std::runtime_error("job ended " + status);
    if (auto st = proc.DeleteJob(req.id, true); !st) throw std::runtime_error(st.error().what());
    return job_s;
  };
  auto run_direct = [&]() -> double {
    fs::remove_all(direct);
    const auto start = Clock::now();
    Run("sh", {script.string()});
    return Seconds(Clock::now() - start);
  };
  for (int round = 0; round < kRounds; ++round) {
    double job_s = 0, direct_s = 0;
    if (round % 2 == 0) {
      job_s = run_job();
      direct_s = run_direct();
    } else {
      direct_s = run_direct();
      job_s = run_job();
    }
    std::printf("round %d: job %.3f s, direct %.3f s\n", round + 1, job_s, direct_s);
    std::fflush(stdout);
    job_times.push_back(job_s);
    direct_times.push_back(direct_s);
  }
  proc.Shutdown();
  const double ratio = *std::min_element(job_times.begin(), job_times.end()) /
                       *std::min_element(direct_times.begin(), direct_times.end());
  const bool ok = ratio <= kGoal;
  std::printf("medians: job %.3f s, direct %.3f s\n", Median(job_times), Median(direct_times));
  std::printf("transcode job vs direct ffmpeg: %.3f (goal <= %.2f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}
