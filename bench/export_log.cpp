// The export log at 10,000 entries against 100 (entries of the size a busy
// service writes, about 900 bytes each):
//   - job completion to durable: the time a finished rendition waits for its
//     entry to be on disk before its job may read "completed" (p99 of the
//     appends of interleaved rounds; each round ends by folding the log
//     untimed, so neither size meets the other's fold);
//   - jobs a second: two-level jobs through the job processor with the
//     tests' ffmpeg stand-in, four at a time, folds running as they come.
// Prints one line each; fails when a line falls short of its goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/uuid.h"
#include "bench_util.h"
#include "processor/fixture.h"
#include "processor/processor.h"
#include "support/test_paths.h"
#include "tracking/file_tracker.h"

namespace {

using namespace tidemill;
using bench::Clock;
using bench::Median;
using bench::Seconds;

constexpr int kSmall = 100;
constexpr int kLarge = 10000;
constexpr double kLatencyGoal = 1.5;
constexpr double kRateGoal = 0.8;

models::ExportLog Entry(const std::string& job, int n) {
  models::ExportLog e;
  e.id = NewUUID();
  e.job_id = job;
  e.input_path = "/srv/tidemill/titles/the-long-title/tracks/" + NewUUID() + "/source.mp4";
  e.output_path = "/srv/tidemill/data/outputs/" + job + "/720p/playlist_720p.m3u8";
  e.format = "hls";
  e.quality = "720p";
  e.size = 48213344 + n;
  e.duration = 1843.52;
  e.status = n % 2 ? "uploaded" : "exported";
  e.s3_location = n % 2 ? "s3://media/titles/" + NewUUID() + "/" + NewUUID() + "/hls/720p/playlist_720p.m3u8" : "";
  e.created_at = e.exported_at = e.processing_started_at = e.processing_ended_at = Time::Now();
  e.processing_duration = 312.25;
  e.metadata = {{"preset", "streaming"},        {"format", "hls"},          {"job_id", job},
                {"quality", "720p"},            {"input_file", "source.mp4"}, {"app_id", "7"},
                {"title_uuid", NewUUID()},      {"track_id", NewUUID()},    {"title_name", "The Long Title"},
                {"chapter_title", "Chapter 12"}};
  return e;
}

// A data folder whose export log holds `count` entries.
void Seed(const std::filesystem::path& data, int count) {
  std::vector<models::ExportLog> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) entries.push_back(Entry(NewUUID(), n));
  std::filesystem::create_directories(data / "outputs");
  if (auto st = files::WriteFileAtomic(data / "export_logs.json", json::ToFileText(entries)); !st) {
    throw std::runtime_error(st.error().what());
  }
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(v.size())));
  return v[at];
}

// Appends `n` entries, timing each; the fold that follows is not timed.
void AppendRound(tracking::FileTracker& t, int n, std::vector<double>& times) {
  const Time now = Time::Now();
  for (int i = 0; i < n; ++i) {
    const models::ExportLog e = Entry(NewUUID(), i);
    const auto start = Clock::now();
    auto id = t.LogFileExportWithTiming(e.job_id, e.input_path, e.output_path, e.format, e.quality, e.size,
                                        e.duration, "", now, now, e.metadata);
    times.push_back(Seconds(Clock::now() - start));
    if (!id) throw std::runtime_error(id.error().what());
  }
  if (auto st = t.Flush(); !st) throw std::runtime_error(st.error().what());
}

// Jobs a second of `jobs` two-level jobs through a processor on `dir`.
double JobRate(const std::filesystem::path& dir, int jobs) {
  auto cfg = std::make_shared<config::Config>();
  cfg->storage.local_path = (dir / "data").string();
  cfg->processing.temp_dir = (dir / "temp").string();
  cfg->ffmpeg.binary_path = processor::testutil::FakeFFmpeg();
  cfg->ffmpeg.threads = 1;
  cfg->ffmpeg.nice = 0;
  cfg->SetMaxConcurrentJobs(4);
  std::filesystem::create_directories(dir / "temp");
  const std::string input = (dir / "in.mp4").string();
  tidemill::testing::WriteFile(input, "");
  auto storage = std::make_shared<storage::Storage>(cfg->storage.local_path, cfg->processing.temp_dir,
                                                    logger::Discard());
  processor::Processor p(cfg, logger::Discard(), storage);
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  const int64_t listener = p.AddJobEndListener([&](const models::JobId& id) {
    auto st = p.GetDetailedJobStatus(id.str());
    if (!st) return;
    if (st->status == "completed") ++done;
    if (st->status == "failed") ++failed;
  });
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    auto r = processor::testutil::Request(input, {processor::testutil::Level("a"), processor::testutil::Level("b")},
                                          "mp4", {{"fake_write_output", "1"}});
    if (!p.StartJob(r)) throw std::runtime_error("job refused");
  }
  while (done.load() < jobs && failed.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (failed.load() > 0) throw std::runtime_error("a job failed");
  const double rate = jobs / Seconds(Clock::now() - start);
  p.RemoveJobEndListener(listener);
  return rate;
}

}  // namespace

int main() {
  try {
    tidemill::testing::TempDir dir;
    Seed(dir / "small" / "data", kSmall);
    Seed(dir / "large" / "data", kLarge);

    // Completion to durable, interleaved so both sizes meet the same disk.
    {
      tracking::FileTracker small(logger::Discard(), (dir / "small" / "data" / "export_logs.json").string());
      tracking::FileTracker large(logger::Discard(), (dir / "large" / "data" / "export_logs.json").string());
      std::vector<double> small_times, large_times;
      for (int r = 0; r < 8; ++r) {
        AppendRound(small, 250, small_times);
        AppendRound(large, 250, large_times);
      }
      const double small_p99 = Percentile(small_times, 99), large_p99 = Percentile(large_times, 99);
      const double ratio = large_p99 / small_p99;
      std::printf("  p99 at %d entries %.2f ms, at %d entries %.2f ms (p50 %.2f ms, %.2f ms)\n", kLarge,
                  large_p99 * 1e3, kSmall, small_p99 * 1e3, Percentile(large_times, 50) * 1e3,
                  Percentile(small_times, 50) * 1e3);
      std::printf("job completion to durable p99 at 10000 export entries vs 100: %.2f (goal <= %.1f): %s\n", ratio,
                  kLatencyGoal, ratio <= kLatencyGoal ? "ok" : "SHORT");
      if (ratio > kLatencyGoal) return 1;
    }

    // Jobs a second, interleaved rounds (each size first in turn), median
    // of each side: a busy machine moves single rounds a lot.
    std::vector<double> small_rates, large_rates;
    for (int r = 0; r < 6; ++r) {
      if (r % 2 == 0) small_rates.push_back(JobRate(dir / "small", 80));
      large_rates.push_back(JobRate(dir / "large", 80));
      if (r % 2 == 1) small_rates.push_back(JobRate(dir / "small", 80));
    }
    const double small_rate = Median(small_rates), large_rate = Median(large_rates);
    const double ratio = large_rate / small_rate;
    std::printf("  %.1f jobs/s at %d entries, %.1f jobs/s at %d entries\n", large_rate, kLarge, small_rate, kSmall);
    std::printf("jobs a second at 10000 export entries vs 100: %.2f (goal >= %.1f): %s\n", ratio, kRateGoal,
                ratio >= kRateGoal ? "ok" : "SHORT");
    return ratio >= kRateGoal ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export log bench: %s\n", e.what());
    return 1;
  }
}
