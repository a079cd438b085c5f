// The upload step of a finished job against `s3cmd sync` of the same job
// folder, side by side in one run on one s3rver (started here on a loopback
// port). The job is real: a 60-second clip made by ffmpeg is transcoded by the
// processor into a three-level HLS ladder; the files the processor hands its
// upload step are kept and given to the RenditionUploader, whose media record
// goes to a small fake platform on loopback. Every round uploads into a fresh
// title (ours) and a fresh prefix (s3cmd), so sync never skips a file; rounds
// alternate which side goes first. Prints the medians and the ratio of
// s3cmd's time to ours; fails below 1.0.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "processor/fixture.h"
#include "base/process.h"
#include "base/uuid.h"
#include "config/config.h"
#include "logger/logger.h"
#include "processor/processor.h"
#include "processor/upload.h"
#include "s3/s3_client.h"
#include "storage/storage.h"
#include "support/fake_platform.h"
#include "support/s3rver_fixture.h"
#include "support/test_paths.h"
#include "vantyr/client.h"

namespace {

using namespace tidemill;
namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;
using bench::Median;
using bench::Run;

// The server is started with this bucket, and the uploader's config and the s3cmd URLs all take
// the name from here, so the two sides always write to the same bucket.
constexpr const char* kBucket = "bench";
// Rounds count from 0, so with five of them our side goes first in rounds 0, 2 and 4 and s3cmd in
// rounds 1 and 3.
constexpr int kRounds = 5;
constexpr double kGoal = 1.0;

// Counts finished files so that a round can be checked afterwards, and drops the progress reports.
// Of the metadata only a media record error is printed; it does not stop the round.
class NullSink : public processor::UploadSink {
 public:
  void Progress(int64_t, double, std::string_view) override {}
  void SetMetadata(std::string_view key, std::string_view value) override {
    // A string_view need not end in a zero byte, so the length goes along as the precision.
    if (key == "media_record_error") std::fprintf(stderr, "media record: %.*s\n", int(value.size()), value.data());
  }
  void Uploaded(std::string_view, std::string_view) override { ++uploaded; }
  int uploaded = 0;
};

// The job: a 60-second clip into a three-level HLS ladder by the processor.
processor::UploadInput TranscodeJob(const testing::TempDir& dir, const std::string& clip) {
  auto cfg = std::make_shared<config::Config>();
  cfg->storage.local_path = (dir / "data").string();
  cfg->processing.temp_dir = (dir / "temp").string();
  cfg->ffmpeg.preset = "ultrafast";
  cfg->ffmpeg.nice = 0;
  fs::create_directories(dir / "data" / "outputs");
  auto storage =
      std::make_shared<storage::Storage>(cfg->storage.local_path, cfg->processing.temp_dir, logger::Discard());
  // Keeps what the processor hands its upload step, and uploads nothing.
  auto keeper = std::make_shared<processor::testutil::RecordingUploader>();
  // The processor shares the keeper, which lets this function read the recorded inputs once the
  // job is over.
  processor::Processor proc(cfg, logger::Discard(), storage, {.uploader = keeper});

  models::TranscodeRequest req;
  req.id = NewUUID();
  req.input_paths = {clip};
  req.format = "hls";
  req.quality = {
      {.name = "720p", .width = 1280, .height = 720, .video_bitrate = "2500k", .audio_bitrate = "128k"},
      {.name = "480p", .width = 854, .height = 480, .video_bitrate = "1000k", .audio_bitrate = "96k"},
      {.name = "360p", .width = 640, .height = 360, .video_bitrate = "600k", .audio_bitrate = "64k"},
  };
  req.streaming = models::StreamingConfig{.enable_hls = true, .segment_time = 4};
  req.upload_to_s3 = true;
  req.metadata = {{"title", "bench.mp4"},       {"title_name", "Bench Title"}, {"app_id", "app-bench"},
                  {models::kAuthTokenKey, "t"}, {"track_id", "track-1"}};
  req.created_at = Time::Now();
  req.updated_at = req.created_at;
  if (auto started = proc.StartJob(req); !started) throw std::runtime_error(started.error().what());
  std::string status;
  while (true) {
    auto st = proc.GetDetailedJobStatus(req.id);
    // A job that cannot be looked up gets the status "missing", which is none of the three running
    // states below, so the loop ends and the job counts as failed.
    status = st ? st->status : "missing";
    if (status != "pending" && status != "processing" && status != "uploading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (status != "completed") {
    // Asked again because the loop's own answer is out of scope here; when there is none, the
    // message ends without details.
    auto st = proc.GetDetailedJobStatus(req.id);
    throw std::runtime_error("job ended " + status + ": " + (st ? json::Json(st->error).dump() : ""));
  }
  proc.Shutdown();
  auto inputs = keeper->inputs();
  if (inputs.empty()) throw std::runtime_error("the job never reached its upload step");
  // The list is a local copy, so its last entry can be moved out. The entry names files by path,
  // so the caller must keep the temporary folder for as long as it uses the input.
  return std::move(inputs.back());
}

// The job's folder: the deepest folder that holds every file of the job
// (its levels lie in folders of their own below it).
fs::path JobFolder(const processor::UploadInput& input) {
  // Unset means no file has been seen yet, which differs from an empty path, the result when the
  // files share nothing.
  std::optional<fs::path> folder;
  for (const auto& f : input.files) {
    const fs::path parent = fs::path(f.path).parent_path();
    if (!folder) {
      folder = parent;
      continue;
    }
    fs::path common;
    // Compares whole path components, not characters: /d/job/720p and /d/job/480p give /d/job,
    // while /d/job1 and /d/job10 give only /d. Each further file can only shorten the result.
    for (auto a = folder->begin(), b = parent.begin(); a != folder->end() && b != parent.end() && *a == *b; ++a, ++b) {
      common /= *a;
    }
    folder = common;
  }
  // Stops here when there are no files or no shared folder, since the result becomes the source of
  // s3cmd sync and "/" would send the whole file system.
  if (!folder || folder->empty() || *folder == "/") throw std::runtime_error("the job has no folder of its own");
  return *folder;
}

// Transcodes once, times both sides over the rounds, then compares what they stored before any
// ratio is printed. Missing tools and failed setup return 1 directly; later failures throw and are
// reported by main.
int Main() {
  auto s3cmd = LookPath("s3cmd");
  if (!s3cmd) {
    std::fprintf(stderr, "s3cmd is missing (scripts/setup.sh installs it): %s\n", s3cmd.error().what().c_str());
    return 1;
  }
  // Declared before the server and the uploader, so it is destroyed after them; the job's files
  // and the s3cmd config live in it through every round.
  testing::TempDir dir;
  const std::string clip = (dir / "clip.mp4").string();
  Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=60",
                 "-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", clip});
  // Taken after the clip is made, so the time printed below covers the transcode and the short
  // folder scans, not the making of the clip.
  auto t0 = Clock::now();
  const processor::UploadInput job = TranscodeJob(dir, clip);
  const fs::path folder = JobFolder(job);
  int64_t bytes = 0;
  // The sizes as the processor reported them; the stored bytes of both sides must match this sum
  // at the end.
  for (const auto& f : job.files) bytes += f.size;
  int64_t folder_files = 0;
  // Sync sends what lies in the folder, not the processor's list, so this count shows whether the
  // two differ.
  for (const auto& e : fs::recursive_directory_iterator(folder)) folder_files += e.is_regular_file() ? 1 : 0;
  std::printf("job: 60 s clip, HLS 720p/480p/360p in %.1f s; %zu files, %.1f MiB (%lld files in its folder)\n",
              Seconds(Clock::now() - t0), job.files.size(),
              static_cast<double>(bytes) / (1 << 20), static_cast<long long>(folder_files));
  std::fflush(stdout);

  auto server = testing::S3rver::Start({kBucket});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().what().c_str());
    return 1;
  }
  const std::string s3cfg = bench::WriteS3cmdConfig(dir.path(), **server);

  testing::FakePlatform platform;
  platform.On("POST", "media",
              testing::FakeAnswer::Json(201, testing::FakePlatform::Single(
                                                 testing::FakePlatform::Resource("m-1", "media"))));
  auto cfg = std::make_shared<config::Config>();
  cfg->storage.s3.endpoint = (*server)->endpoint();
  cfg->storage.s3.use_ssl = false;
  cfg->storage.s3.region = "us-east-1";
  cfg->storage.s3.access_key_id = testing::S3rver::kAccessKey;
  cfg->storage.s3.secret_access_key = testing::S3rver::kSecretKey;
  cfg->storage.s3.bucket = kBucket;
  cfg->processing.retry_attempts = 1;
  cfg->vantyr.api_url = platform.base_url();
  auto client = s3::S3Client::NewS3Client(*cfg, logger::Discard());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().what().c_str());
    return 1;
  }
  processor::RenditionUploader uploader({.config = cfg,
                                         .logger = logger::Discard(),
                                         .s3 = std::shared_ptr<s3::S3Client>(std::move(*client)),
                                         .vantyr = vantyr::NewVantyrClient(cfg->vantyr.api_url, logger::Discard())});

  // Objects and bytes under a prefix of the bucket, as s3cmd lists them.
  auto listing = [&](const std::string& prefix) -> std::pair<int64_t, int64_t> {
    ProcessOptions p;
    p.program = *s3cmd;
    p.args = {"-c", s3cfg, "ls", "-r", "s3://" + std::string(kBucket) + "/" + prefix};
    p.out.capture = true;
    p.err.capture = true;
    auto proc = Process::Start(Context::Background(), p);
    if (!proc) throw std::runtime_error(proc.error().what());
    if (auto st = (*proc)->Wait(); !st) throw std::runtime_error("s3cmd ls: " + (*proc)->stderr_text());
    int64_t objects = 0, total = 0;
    std::istringstream lines((*proc)->stdout_text());
    for (std::string date, time, size, url; lines >> date >> time >> size >> url;) {
      ++objects;
      total += std::stoll(size);
    }
    return {objects, total};
  };

  std::vector<std::string> titles;
  auto ours = [&](int round) -> double {
    // A copy, because each round sets its own title while the shared job must stay unchanged.
    processor::UploadInput input = job;
    titles.push_back("bench-" + std::to_string(round) + "-" + NewUUID());
    // The title becomes part of the object keys; the listing after the rounds looks under titles/
    // and this value.
    input.request.metadata["title_uuid"] = titles.back();
    NullSink sink;
    const auto start = Clock::now();
    auto st = uploader.Upload(Context::Background(), input, sink);
    const double secs = Seconds(Clock::now() - start);
    if (!st) throw std::runtime_error("our upload failed: " + st.error().what());
    // A successful status is not enough: the sink must have been told of every file, or the round
    // would be timed on less work.
    if (sink.uploaded != static_cast<int>(job.files.size())) throw std::runtime_error("our upload missed files");
    return secs;
  };
  // Each round starts a new s3cmd process, so its start-up counts in its time, while our side
  // keeps one uploader for all rounds.
  auto theirs = [&](int round) -> double {
    ProcessOptions p;
    p.program = *s3cmd;
    // The slash after the folder makes sync send its contents without the folder's own name, so
    // round 0 stores its keys directly below s3cmd/0/.
    p.args = {"-c",   s3cfg, "--quiet", "--no-guess-mime-type", "sync", folder.string() + "/",
              "s3://" + std::string(kBucket) + "/s3cmd/" + std::to_string(round) + "/"};
    p.err.capture = true;
    const auto start = Clock::now();
    auto st = RunProcess(Context::Background(), p);
    const double secs = Seconds(Clock::now() - start);
    if (!st) throw std::runtime_error("s3cmd failed: " + st.error().what());
    return secs;
  };

  std::vector<double> our_times, their_times;
  for (int round = 0; round < kRounds; ++round) {
    double o = 0, t = 0;
    if (round % 2 == 0) {
      o = ours(round);
      t = theirs(round);
    } else {
      t = theirs(round);
      o = ours(round);
    }
    std::printf("round %d: ours %.3f s, s3cmd sync %.3f s\n", round + 1, o, t);
    std::fflush(stdout);
    our_times.push_back(o);
    their_times.push_back(t);
  }
  // Only round 0 is listed for each side, after all timing is done, so the listings cost neither
  // side anything.
  const auto [our_objects, our_bytes] = listing("titles/" + titles.front() + "/");
  const auto [their_objects, their_bytes] = listing("s3cmd/0/");
  std::printf("stored per round: ours %lld objects, %lld bytes; s3cmd sync %lld objects, %lld bytes\n",
              static_cast<long long>(our_objects), static_cast<long long>(our_bytes),
              static_cast<long long>(their_objects), static_cast<long long>(their_bytes));
  // Equal byte totals on both sides plus a match of ours with the job's sum ties all three
  // together; a ratio over different work would mean nothing.
  if (our_objects != their_objects || our_bytes != their_bytes || our_bytes != bytes) {
    throw std::runtime_error("the two sides stored different objects");
  }
  const double our_median = Median(our_times);
  const double their_median = Median(their_times);
  // Above 1 means ours is faster: medians of 3.0 s for s3cmd and 2.0 s for ours give 1.50x and
  // exit code 0, while 2.0 s against 2.5 s gives 0.80x and exit code 1.
  const double ratio = their_median / our_median;
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("medians: ours %.3f s (%.0f MiB/s), s3cmd sync %.3f s (%.0f MiB/s); media records written: %zu\n",
              our_median, mib / our_median, their_median, mib / their_median,
              platform.RequestsTo("POST", "media").size());
  std::printf("rendition upload vs s3cmd: %.2fx (goal >= %.1f): %s\n", ratio, kGoal, ratio >= kGoal ? "ok" : "SHORT");
  return ratio >= kGoal ? 0 : 1;
}

}  // namespace

// Catching here makes sure the stack unwinds, so the destructors of the server and the temporary
// folder run even when a round throws.
int main() {
  try {
    return Main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rendition upload bench: %s\n", e.what());
    return 1;
  }
}
