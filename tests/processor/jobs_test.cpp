// The processor's job life with the fake ffmpeg: slots, retries, the upload
// seam, cancellation, deletion and stale folders.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "fixture.h"
#include "peer.h"
#include "processor/processor.h"
#include "support/proc_watch.h"

namespace tidemill::processor {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testutil;

// Drives a real Processor over a fresh temporary folder and checks what a caller can observe:
// status fields, log lines, files on disk and live processes. Each test builds an Env, makes a
// processor from it, submits requests whose metadata keys tell the fake ffmpeg script how to
// behave, and polls until the job settles. Log text is read after Shutdown, because the
// processor's threads write to the same stream. Waits, clock and uploader are injected where a
// test needs control of timing. The three statuses below count as settled; "retrying" and
// "uploading" do not, so polling goes on through them.
bool Final(const std::string& s) { return s == "completed" || s == "failed" || s == "cancelled"; }

// Records every status a poller sees, as a work queue would.
class StatusPoller {
 public:
  // Polling starts in the constructor, so a poller made before StartJob also catches the first
  // statuses, beginning with the "<job not found>" text. The thread keeps a reference to the
  // processor, which must therefore outlive the poller.
  StatusPoller(const Processor& p, std::string id)
      : thread_([this, &p, id = std::move(id)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::string s = StatusOf(p, id);
            {
              MutexLock lock(mu_);
              // Only changes are stored, so a status held for many polls appears once. A status
              // that lasts less than the 1 ms pause can be missed, which is why the fakes linger
              // in the states a test wants seen.
              if (seen_.empty() || seen_.back() != s) seen_.push_back(s);
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // Stops and joins the thread before copying, so the list is complete up to this call. Call it
  // once: a second join on the same thread would throw. If a test returns early without calling
  // it, the jthread destructor does the stop and join.
  std::vector<std::string> Seen() {
    thread_.request_stop();
    thread_.join();
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> seen_ TM_GUARDED_BY(mu_);
  // Declared last on purpose: members are built in order, so the mutex and list exist before the
  // thread first touches them, and they are destroyed only after the thread has been joined.
  std::jthread thread_;
};

// A retry wait that counts its calls and returns at once.
struct CountingWait {
  // Shared with the function that Fn returns, so the test can read the count while the processor
  // holds its own copy of the callback, and neither depends on the other's lifetime.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  RetryWait Fn() const {
    return [calls = calls](std::chrono::nanoseconds d, std::stop_token) {
      // Pins the pause the processor asks for between attempts, although the test does not spend
      // those five seconds.
      EXPECT_EQ(d, std::chrono::seconds(5));
      ++*calls;
      std::this_thread::sleep_for(30ms);  // long enough for a poller to see it
      return true;
    };
  }
};

// Reads whitespace-separated integers up to the end or the first thing that is not a number. A
// missing file gives an empty list, so callers check the size before they take a maximum.
std::vector<int> Counts(const fs::path& file) {
  std::vector<int> out;
  std::ifstream f(file);
  for (int n; f >> n;) out.push_back(n);
  return out;
}

// Counts direct entries, folders included, without descending. A folder that does not exist sets
// the error code and counts as 0, so a result of 0 does not tell an empty folder from an absent
// one.
size_t FilesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(StartJobTest, RefusesRequestsItCannotRunSafely) {
  Env env;
  auto p = env.Make();
  const std::string in = env.Input();
  auto ok = Request(in, {Level("a")});
  // Keeps the accepted job alive for the whole test, so its id is still in use when the "id taken"
  // case submits it again.
  ok.metadata["fake_sleep"] = "30";
  ASSERT_TRUE(p->StartJob(ok));

  struct Case {
    std::string name;
    std::function<void(models::TranscodeRequest&)> change;
    std::string want;
  } cases[] = {
      {"id not a uuid", [](auto& r) { r.id = "../x"; }, "invalid job id: \"../x\""},
      {"id taken", [&](auto& r) { r.id = ok.id; }, "job " + ok.id + " already exists"},
      {"no input", [](auto& r) { r.input_paths.clear(); }, "at least one input path is required"},
      {"two inputs", [&](auto& r) { r.input_paths = {in, in}; },
       "a job takes exactly one input path, got 2: start one job per input file"},
      {"level name", [](auto& r) { r.quality = {Level("../up")}; }, "invalid quality level name \"../up\""},
  };
  // Each case starts from a valid request and breaks one thing, so the message can only come from
  // that change. The id and the level name both become parts of output paths, which is why "../x"
  // and "../up" must be refused before anything is written.
  for (const auto& c : cases) {
    auto r = Request(in, {Level("a")});
    c.change(r);
    auto got = p->StartJob(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().what(), c.want) << c.name;
    EXPECT_TRUE(got.error().Is(Error::Kind::kInvalid)) << c.name;
  }
  // Only the first job is listed: a refused request leaves no record behind.
  EXPECT_EQ(p->ListJobs()->size(), 1u);
}

TEST(SlotsTest, NeverMoreRunsThanSlots) {
  Env env(testutil::FakeFFmpeg(), 2);
  const fs::path running = env.dir / "running";
  fs::create_directories(running);
  auto p = env.Make();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto r = Request(env.Input(), {Level("a")},
                     "mp4", {{"fake_running_dir", running.string()}, {"fake_sleep", "1"}, {"fake_write_output", "1"}});
    ids.push_back(r.id);
    ASSERT_TRUE(p->StartJob(r));
  }
  int64_t max_used = 0;
  ASSERT_TRUE(WaitFor([&] {
    // Sampled once per poll, so a short peak can slip by. That makes it good only for the upper
    // bound below; the script's own counts prove that two runs did overlap.
    max_used = std::max(max_used, p->slots().used());
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return StatusOf(*p, id) == "completed"; });
  }, 30s));
  // The counts file lies beside the folder, not in it, so it does not disturb FilesIn(running). It
  // gets one number per ffmpeg run, hence four for four jobs. A maximum of exactly 2 shows both
  // that the slots were used in parallel and that the limit held.
  auto counts = Counts(running.string() + ".counts");
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 2) << "two at once, never three";
  EXPECT_LE(max_used, 2);
}

TEST(SlotsTest, GrowingTheSlotsStartsWaitingJobs) {
  Env env(testutil::FakeFFmpeg(), 1);
  const fs::path running = env.dir / "running";
  fs::create_directories(running);
  auto p = env.Make();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // A 20 second run outlasts the checks that follow, so no slot is freed by a job finishing.
    // Going from one running file to three can then only come from the larger slot count.
    auto r = Request(env.Input(), {Level("a")}, "mp4",
                     {{"fake_running_dir", running.string()}, {"fake_sleep", "20"}});
    ids.push_back(r.id);
    ASSERT_TRUE(p->StartJob(r));
  }
  ASSERT_TRUE(WaitFor([&] { return FilesIn(running) == 1; }));
  // Gives a wrongly started second job time to show itself, since a check right after the first
  // file appears would pass too early. With four jobs and one slot, three must still be pending.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(FilesIn(running), 1u);
  int pending = 0;
  for (const auto& id : ids) pending += StatusOf(*p, id) == "pending";
  EXPECT_EQ(pending, 3);

  p->SetMaxConcurrentJobs(3);
  EXPECT_TRUE(WaitFor([&] { return FilesIn(running) == 3; }, 3s));
  // The same guard against overshoot after growing: three of the four jobs run and the fourth must
  // stay queued until it is cancelled below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FilesIn(running), 3u);
  p->CancelActiveJobs();
  p->Shutdown();
  for (const auto& id : ids) EXPECT_EQ(StatusOf(*p, id), "cancelled");
}

size_t ThreadCount() { return FilesIn("/proc/self/task"); }

TEST(SlotsTest, PendingJobsHoldNoThreadAndStartInSubmissionOrder) {
  Env env;  // one slot
  auto p = env.Make();
  auto first = Request(env.Input(), {Level("a")}, "mp4", {{"fake_sleep", "30"}});
  ASSERT_TRUE(p->StartJob(first));
  // The thread count is taken only once the first job is processing, so that the threads serving
  // it are part of the baseline. The 200 queued jobs may then add at most two, where a thread per
  // job would add about 200.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p, first.id) == "processing"; }));
  const size_t before = ThreadCount();

  constexpr int kQueued = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kQueued; ++i) {
    auto r = Request(env.Input(), {Level("a")}, "mp4", {{"fake_write_output", "1"}});
    ids.push_back(r.id);
    ASSERT_TRUE(p->StartJob(r));
  }
  EXPECT_LE(ThreadCount(), before + 2) << "a queued job is no thread";
  EXPECT_EQ(p->slots().waiting(), kQueued);
  const std::string dropped = ids[kQueued / 2];
  // Drops a job from the middle of the queue (index 100 of 200). Its neighbours must still start
  // in order, and the log must hold no start line for it.
  ASSERT_TRUE(p->CancelJob(dropped));

  ASSERT_TRUE(p->CancelJob(first.id));
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return Final(StatusOf(*p, id)); });
  }, 120s));
  p->Shutdown();
  EXPECT_EQ(StatusOf(*p, dropped), "cancelled");
  const std::string logs = env.Logs();
  EXPECT_THAT(logs, Not(HasSubstr("Starting job " + dropped)));
  size_t last = 0;
  for (const auto& id : ids) {
    if (id == dropped) continue;
    EXPECT_EQ(StatusOf(*p, id), "completed");
    // Order is judged by position in the log: each job's first start line must lie further on than
    // the previous job's. The id in the search text keeps the lines of different jobs apart.
    const size_t at = logs.find("Starting job " + id + " (attempt 1/4)");
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_GT(at, last) << "jobs start in the order they came";
    last = at;
  }
}

TEST(RetryTest, TwoFailedRunsThenCompleted) {
  Env env;
  CountingWait wait;
  auto p = env.Make({.retry_wait = wait.Fn()});
  // The list after the colon names the ffmpeg calls that fail, counted over the whole job. With
  // one level, calls 1 and 2 are attempts 1 and 2, so attempt 3 succeeds after two waits and
  // retry_count ends at 2.
  auto r = Request(env.Input(), {Level("a")}, "mp4",
                   {{"fake_fail_calls", (env.dir / "calls").string() + ":1,2"}, {"fake_write_output", "1"}});
  StatusPoller poller(*p, r.id);
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
  auto seen = poller.Seen();
  EXPECT_EQ(StatusOf(*p, r.id), "completed");
  EXPECT_EQ(wait.calls->load(), 2);
  EXPECT_EQ(Field(*p, r.id, "retry_count"), "2");
  EXPECT_EQ(Field(*p, r.id, "error"), "") << "the error of a failed run is cleared by the retry";
  // A client that polls would take "failed" as the end of the job, so a run that will be retried
  // must go to "retrying" without showing "failed" in between.
  EXPECT_THAT(seen, Not(::testing::Contains("failed")));
  EXPECT_THAT(seen, ::testing::Contains("retrying"));
  p->Shutdown();
  const std::string logs = env.Logs();
  EXPECT_THAT(logs, HasSubstr("Job " + r.id + " failed (attempt 1/4), retrying in 5 seconds: failed to transcode "
                              "with quality a: ffmpeg execution failed: FFmpeg execution failed: exit status 1"));
  EXPECT_THAT(logs, HasSubstr("Starting job " + r.id + " (attempt 3/4)"));
}

TEST(RetryTest, FourFailedRunsEndFailed) {
  Env env;
  CountingWait wait;
  auto p = env.Make({.retry_wait = wait.Fn()});
  auto r = Request(env.Input(), {Level("a")}, "mp4", {{"fake_exit", "1"}});
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
  const std::string want = "failed to transcode with quality a: ffmpeg execution failed: FFmpeg execution failed: "
                           "exit status 1";
  EXPECT_EQ(StatusOf(*p, r.id), "failed");
  EXPECT_EQ(Field(*p, r.id, "error"), want);
  // Counts failed runs, not waits: four attempts give 4, while the wait is called only 3 times
  // because nothing follows the last attempt.
  EXPECT_EQ(Field(*p, r.id, "retry_count"), "4");
  EXPECT_EQ(Field(*p, r.id, "progress"), "0");
  EXPECT_EQ(wait.calls->load(), 3);

  // A manual retry starts over with attempt 1 of 4 and is shown waiting.
  EXPECT_EQ(p->RetryJob("00000000-0000-4000-8000-000000000000").error().what(), "job not found");
  ASSERT_TRUE(p->RetryJob(r.id));
  // The first RetryJob has already moved the job out of "failed" when it returns, so a second call
  // is refused. Which status it names depends on how far the new run has come, so only the prefix
  // and the absence of "failed" are checked.
  auto again = p->RetryJob(r.id);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().what(), HasSubstr("job cannot be retried in status: "));
  EXPECT_THAT(again.error().what(), Not(HasSubstr("failed")));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p, r.id) == "failed" && Field(*p, r.id, "retry_count") == "4"; }));
  p->Shutdown();
  const std::string logs = env.Logs();
  EXPECT_THAT(logs, HasSubstr("Job " + r.id + " failed after 4 attempts: " + want));
  EXPECT_THAT(logs, HasSubstr("Manually retrying job " + r.id));
  size_t firsts = 0;
  // Counts the start lines of attempt 1, stepping one character past each hit so that the search
  // moves on. Two hits mean the manual retry restarted the numbering instead of going on with
  // attempt 5.
  for (size_t pos = 0; (pos = logs.find("Starting job " + r.id + " (attempt 1/4)", pos)) != std::string::npos; ++pos)
    ++firsts;
  EXPECT_EQ(firsts, 2u);
}

TEST(RetryTest, MissingInputAndCompletedJobs) {
  Env env;
  CountingWait wait;
  auto p = env.Make({.retry_wait = wait.Fn()});
  const std::string missing = (env.dir / "nope.mp4").string();
  auto r = Request(missing, {Level("a")});
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
  // A missing input is not refused by StartJob; it comes out as the error of the finished job.
  EXPECT_EQ(Field(*p, r.id, "error"), "file does not exist: " + missing);

  auto done = Request(env.Input(), {Level("a")}, "mp4", {{"fake_write_output", "1"}});
  ASSERT_TRUE(p->StartJob(done));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, done.id)); }));
  EXPECT_EQ(p->RetryJob(done.id).error().what(), "job cannot be retried in status: completed");
  EXPECT_EQ(p->CancelJob(done.id).error().what(), "job cannot be cancelled in status: completed");
}

// A ladder without levels renders nothing: the job fails at once with its
// reason, in either output form, and never reads "completed".
TEST(RetryTest, AJobWithNoLevelsFailsWithoutRetry) {
  Env env;
  CountingWait wait;
  auto p = env.Make({.retry_wait = wait.Fn()});
  for (const std::string format : {"mp4", "hls"}) {
    SCOPED_TRACE(format);
    auto r = Request(env.Input(), {}, format, {{"fake_write_output", "1"}});
    ASSERT_TRUE(p->StartJob(r));
    ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
    EXPECT_EQ(StatusOf(*p, r.id), "failed");
    EXPECT_EQ(Field(*p, r.id, "error"), "the job has no quality levels, so it would write no rendition");
    // The one failed run is still counted, although no retry wait followed it.
    EXPECT_EQ(Field(*p, r.id, "retry_count"), "1");
    EXPECT_EQ(FilesIn(env.OutputDir(r.id)), 0u);
    ASSERT_TRUE(p->file_tracker()->GetExportedFiles(r.id));
    EXPECT_TRUE(p->file_tracker()->GetExportedFiles(r.id)->empty());
  }
  EXPECT_EQ(wait.calls->load(), 0);
}

class NamedUploader : public Uploader {
 public:
  // An empty optional makes uploads succeed; a text makes them fail with exactly that message.
  explicit NamedUploader(std::optional<std::string> fail) : fail_(std::move(fail)) {}
  Status Upload(const Context&, const UploadInput& input, UploadSink& sink) override {
    {
      MutexLock lock(mu_);
      for (const auto& f : input.files) paths_.push_back(f.path);
    }
    sink.Progress(1, 50, "Uploading x (1/2, 50%)");
    // Holds the upload open after its progress report, long enough for a 1 ms poller to record
    // "uploading".
    std::this_thread::sleep_for(50ms);
    if (fail_) {
      sink.SetMetadata("media_record_status", "failed");
      return Fail(*fail_);
    }
    sink.SetMetadata("remote_media_id", "m-1");
    return Ok();
  }
  std::vector<std::string> Paths() {
    MutexLock lock(mu_);
    return paths_;
  }

 private:
  std::optional<std::string> fail_;
  Mutex mu_;
  std::vector<std::string> paths_ TM_GUARDED_BY(mu_);
};

TEST(UploadSeamTest, WithoutStorageTheJobCompletesUnuploaded) {
  Env env;
  auto p = env.Make();
  auto r = Request(env.Input(), {Level("a")}, "mp4", {{"fake_write_output", "1"}});
  // Asks for an upload although the processor was given no uploader. The renditions are still
  // good, so the job completes and the problem is only logged.
  r.upload_to_s3 = true;
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
  EXPECT_EQ(StatusOf(*p, r.id), "completed");
  EXPECT_EQ(Field(*p, r.id, "upload_status"), "");
  EXPECT_EQ(Field(*p, r.id, "total_files"), "0");
  p->Shutdown();
  EXPECT_THAT(env.Logs(), HasSubstr("Failed to upload to S3 for job " + r.id + ": S3 client not initialized"));
}

TEST(UploadSeamTest, FailedUploadNeverShowsFailedOnTheWayToCompleted) {
  Env env;
  auto up = std::make_shared<NamedUploader>("failed to upload files to S3: boom");
  auto p = env.Make({.uploader = up});
  auto r = Request(env.Input(), {Level("a")}, "mp4", {{"fake_write_output", "1"}, {"fake_sleep", "1"}});
  r.upload_to_s3 = true;
  StatusPoller poller(*p, r.id);
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
  auto seen = poller.Seen();
  EXPECT_EQ(StatusOf(*p, r.id), "completed");
  EXPECT_EQ(Field(*p, r.id, "progress"), "100");
  // The upload's outcome has its own fields. The job status stays "completed" and progress 100,
  // and metadata the uploader set before failing is kept as well.
  EXPECT_EQ(Field(*p, r.id, "upload_status"), "failed");
  EXPECT_EQ(Field(*p, r.id, "upload_error"), "failed to upload files to S3: boom");
  EXPECT_EQ(Field(*p, r.id, "media_record_status"), "failed");
  EXPECT_THAT(seen, Not(::testing::Contains("failed")));
  EXPECT_THAT(seen, ::testing::Contains("uploading"));
}

TEST(UploadSeamTest, RetriedRunUploadsEachFileOnce) {
  Env env;
  CountingWait wait;
  auto up = std::make_shared<NamedUploader>(std::nullopt);
  auto p = env.Make({.retry_wait = wait.Fn(), .uploader = up});
  // The second ffmpeg run (level b of the first attempt) fails, after level a
  // was recorded.
  auto r = Request(env.Input(), {Level("a"), Level("b")}, "hls",
                   {{"fake_fail_calls", (env.dir / "calls").string() + ":2"}, {"fake_write_output", "1"}});
  r.upload_to_s3 = true;
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
  ASSERT_EQ(StatusOf(*p, r.id), "completed") << Field(*p, r.id, "error");
  EXPECT_EQ(wait.calls->load(), 1);
  EXPECT_EQ(Field(*p, r.id, "upload_status"), "uploaded");
  EXPECT_EQ(Field(*p, r.id, "remote_media_id"), "m-1");
  // Attempt 1 renders a (call 1) and fails on b (call 2); attempt 2 renders both again (calls 3
  // and 4). If the record of a from attempt 1 survived, its playlist and segment would be listed
  // twice. The uploader collects paths over all its calls, so a second upload would show up here
  // too.
  auto paths = up->Paths();
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), paths.size()) << "no file listed twice";
  const fs::path out = env.OutputDir(r.id);
  std::set<std::string> want = {(out / "a/playlist_a.m3u8").string(), (out / "a/segment_a_000.ts").string(),
                                (out / "b/playlist_b.m3u8").string(), (out / "b/segment_b_000.ts").string(),
                                (out / "master.m3u8").string()};
  EXPECT_EQ(unique, want);
}

// A follower hears of every run's end (a retried one too) and of a
// re-upload's, with the job's state already final, and nothing once removed.
TEST(JobEndListenerTest, HearsEachRunAndReuploadEndUntilRemoved) {
  Env env;
  CountingWait wait;
  auto p = env.Make({.retry_wait = wait.Fn(), .uploader = std::make_shared<NamedUploader>(std::nullopt)});
  Mutex mu;
  std::vector<std::string> heard;  // "<status>/<upload status>" at each call
  // The listener runs on the processor's threads, hence the mutex. It reads the job back at the
  // moment of the call, so each entry is the state a follower would find when told of the end.
  const int64_t listener = p->AddJobEndListener([&](const models::JobId& id) {
    auto status = p->GetDetailedJobStatus(id.str());
    ASSERT_TRUE(status);
    MutexLock lock(mu);
    heard.push_back(status->status + "/" + status->upload_status);
  });
  auto heard_now = [&] {
    MutexLock lock(mu);
    return heard;
  };
  auto r = Request(env.Input(), {Level("a")}, "mp4",
                   {{"fake_fail_calls", (env.dir / "calls").string() + ":1"}, {"fake_write_output", "1"}});
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return heard_now().size() == 2; }));
  EXPECT_THAT(heard_now(), ::testing::ElementsAre("retrying/", "completed/"));

  auto job_id = models::JobId::Parse(r.id);
  ASSERT_TRUE(job_id);
  ASSERT_TRUE(p->ReuploadJobWithMetadata(*job_id, "", {}, "", ""));
  ASSERT_TRUE(WaitFor([&] { return heard_now().size() == 3; }));
  EXPECT_EQ(heard_now().back(), "completed/uploaded");

  p->RemoveJobEndListener(listener);
  auto later = Request(env.Input(), {Level("a")}, "mp4", {{"fake_write_output", "1"}});
  ASSERT_TRUE(p->StartJob(later));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, later.id)); }));
  // A job can read as final before its end has been announced, so the count is checked only after
  // Shutdown, when a late call can no longer arrive.
  p->Shutdown();  // every task has returned
  EXPECT_EQ(heard_now().size(), 3u);
}

TEST(CancelTest, EndsTheChildWithinASecond) {
  Env env;
  auto p = env.Make();
  const fs::path pid_file = env.dir / "pids";
  auto r = Request(env.Input(), {Level("a")}, "mp4", {{"fake_sleep", "30"}, {"fake_pid_file", pid_file.string()}});
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pid_file); }));
  pid_t pid = 0, child = 0;
  {
    // The script writes two process ids, its own and that of the child it started. Both are
    // checked, because ending only the script would leave the child running.
    std::ifstream f(pid_file);
    f >> pid >> child;
  }
  // Without this wait the later check that the folder is gone could pass simply because the folder
  // had not been made yet.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(env.OutputDir(r.id)); }));
  ASSERT_TRUE(p->CancelJob(r.id));
  EXPECT_EQ(StatusOf(*p, r.id), "cancelled");
  EXPECT_TRUE(testing::ProcessGoneWithin(pid, 1000ms));
  EXPECT_TRUE(testing::ProcessGoneWithin(child, 1000ms));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(env.OutputDir(r.id)); }, 3s));
  EXPECT_EQ(p->CancelJob(r.id).error().what(), "job cannot be cancelled in status: cancelled");
  EXPECT_EQ(p->CancelJob("00000000-0000-4000-8000-000000000000").error().what(), "job not found");
  EXPECT_TRUE(p->ActiveJobIDs().empty());
  p->Shutdown();
  // The killed run ends with an error of its own, which must not replace "cancelled" once its task
  // has finished.
  EXPECT_EQ(StatusOf(*p, r.id), "cancelled");
  EXPECT_THAT(env.Logs(), HasSubstr("Job " + r.id + " cancelled successfully"));
}

TEST(CancelTest, PendingJobWaitsForItsSlotThenLeavesNothing) {
  Env env;
  const fs::path running = env.dir / "running";
  fs::create_directories(running);
  auto p = env.Make();
  auto a = Request(env.Input(), {Level("a")}, "mp4", {{"fake_sleep", "30"}});
  auto b = Request(env.Input(), {Level("a")}, "mp4", {{"fake_running_dir", running.string()}});
  ASSERT_TRUE(p->StartJob(a));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p, a.id) == "processing"; }));
  ASSERT_TRUE(p->StartJob(b));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(StatusOf(*p, b.id), "pending");
  EXPECT_EQ(p->ActiveJobIDs(), (std::set<std::string>{a.id, b.id}));
  ASSERT_TRUE(p->CancelJob(b.id));
  EXPECT_EQ(StatusOf(*p, b.id), "cancelled");
  // The cancelled job reads "cancelled" at once, but its cleanup comes when its turn for the slot
  // does. The folder is made while job a still holds that slot, so its removal after a is
  // cancelled shows that the turn was taken without a run.
  fs::create_directories(env.OutputDir(b.id));  // left by an earlier run
  ASSERT_TRUE(p->CancelJob(a.id));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(env.OutputDir(b.id)) && p->slots().used() == 0; }));
  EXPECT_EQ(FilesIn(running), 0u);
  EXPECT_FALSE(fs::exists(running.string() + ".counts")) << "ffmpeg never ran for the cancelled job";
  EXPECT_EQ(StatusOf(*p, b.id), "cancelled");
}

TEST(CancelTest, CancelDuringTheRetryWaitDropsTheRetry) {
  Env env;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto waits = std::make_shared<std::atomic<int>>(0);
  auto p = env.Make({.retry_wait = [released, waits](std::chrono::nanoseconds, std::stop_token) {
    ++*waits;
    // Ignores the stop token and blocks until the test lets go, so the promise must be set before
    // Shutdown. It then returns true, meaning go on; the retry is dropped because the processor
    // looks at the job again after the wait.
    released.wait();
    return true;
  }});
  auto r = Request(env.Input(), {Level("a")}, "mp4", {{"fake_exit", "1"}});
  ASSERT_TRUE(p->StartJob(r));
  // Also requires a free slot: a job waiting for its retry must not keep others from running.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p, r.id) == "retrying" && p->slots().used() == 0; }));
  EXPECT_TRUE(fs::exists(env.OutputDir(r.id)));
  ASSERT_TRUE(p->CancelJob(r.id));
  release->set_value();
  p->Shutdown();
  EXPECT_EQ(waits->load(), 1);
  EXPECT_EQ(StatusOf(*p, r.id), "cancelled");
  EXPECT_TRUE(fs::exists(env.OutputDir(r.id))) << "the failed run's folder stays";
  EXPECT_THAT(env.Logs(), HasSubstr("Job " + r.id + " was cancelled or deleted, skipping retry"));
}

TEST(DeleteTest, RemovesTheJobAndOnlyItsOwnFiles) {
  Env env;
  auto p = env.Make();
  auto r = Request(env.Input(), {Level("a"), Level("b")}, "mp4", {{"fake_write_output", "1"}});
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return Final(StatusOf(*p, r.id)); }));
  ASSERT_EQ(StatusOf(*p, r.id), "completed");
  const fs::path out = env.OutputDir(r.id);
  ASSERT_TRUE(fs::exists(out / (r.id + "_a.mp4")));

  // A record naming a file outside the job's folder is not the job's to delete.
  const fs::path foreign = env.dir / "keep.txt";
  testing::WriteFile(foreign, "keep");
  auto st = p->GetDetailedJobStatus(r.id);
  ASSERT_TRUE(st);
  std::vector<models::OutputFile> files = st->output_files;
  files.push_back(models::OutputFile{.path = foreign.string()});
  // The same file by another road: from data/outputs/<id>, three steps up lead to the temporary
  // folder, so the path ends at keep.txt. Its text begins with the job's own folder, so a plain
  // prefix comparison would accept it.
  files.push_back(models::OutputFile{.path = (out / ".." / ".." / ".." / "keep.txt").string()});
  ProcessorTestPeer::SetOutputFiles(*p, r.id, files);

  ASSERT_TRUE(p->DeleteJob(r.id, true));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(p->DeleteJob(r.id, true).error().what(), "job not found");
  // Its export-log entries stay, but with its folder gone the job is no
  // longer listed, and never as "completed".
  EXPECT_EQ(StatusOf(*p, r.id), "<job not found>");
  auto rows = p->ListJobs();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto logs = p->file_tracker()->GetExportLogs(r.id, 1, 100);
  ASSERT_TRUE(logs);
  // One export entry for each of the two levels; deleting the job's files does not erase this
  // history.
  EXPECT_EQ(logs->logs.size(), 2u);
  p->Shutdown();
  EXPECT_THAT(env.Logs(), HasSubstr("Failed to delete output file " + foreign.string() +
                                    ": outside the job's output folder"));
  EXPECT_THAT(env.Logs(), HasSubstr("Job " + r.id + " deleted (files deleted: true)"));
}

TEST(DeleteTest, ActiveJobIsStoppedAndFailedRunFolderStays) {
  Env env;
  CountingWait wait;
  auto p = env.Make({.retry_wait = wait.Fn()});
  const fs::path pid_file = env.dir / "pids";
  auto running = Request(env.Input(), {Level("a")}, "mp4",
                         {{"fake_sleep", "30"}, {"fake_pid_file", pid_file.string()}});
  ASSERT_TRUE(p->StartJob(running));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pid_file); }));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Deletes a running job, which must also give back the only slot; otherwise the next job could
  // never reach "failed".
  ASSERT_TRUE(p->DeleteJob(running.id, false));
  EXPECT_TRUE(testing::ProcessGoneWithin(pid, 1000ms));
  EXPECT_EQ(StatusOf(*p, running.id), "<job not found>");

  auto failed = Request(env.Input(), {Level("a")}, "mp4", {{"fake_exit", "1"}});
  ASSERT_TRUE(p->StartJob(failed));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p, failed.id) == "failed"; }));
  ASSERT_TRUE(p->DeleteJob(failed.id, true));
  EXPECT_TRUE(fs::exists(env.OutputDir(failed.id))) << "no output records: the folder stays";
  p->Shutdown();
  EXPECT_TRUE(p->ListJobs()->empty()) << "the deleted running job never returns to the table";
}

TEST(StaleOutputsTest, KeepsActiveAndKeptJobs) {
  Env env;
  auto p = env.Make();
  auto active = Request(env.Input(), {Level("a")}, "mp4", {{"fake_sleep", "30"}});
  ASSERT_TRUE(p->StartJob(active));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(env.OutputDir(active.id)); }));
  const std::string stale = NewUUID(), kept = NewUUID();
  for (const auto& id : {stale, kept}) {
    testing::WriteFile(env.OutputDir(id) / "x.ts", "12345");
    testing::WriteFile(env.dir / "temp" / id / "y", "123");
  }
  fs::create_directories(env.dir / "temp" / active.id);
  // With an age limit of zero every folder is old enough, so only being active or being on the
  // keep list protects one.
  auto tally = p->CollectStaleOutputs(std::chrono::nanoseconds(0), {kept, ""});
  EXPECT_EQ(tally.folders, 2);
  // The two folders are the stale job's output and temp folders, with 5 and 3 bytes in them, 8
  // together. Folders that were spared add nothing to the tally.
  EXPECT_EQ(tally.bytes, 8);
  EXPECT_FALSE(fs::exists(env.OutputDir(stale)));
  EXPECT_FALSE(fs::exists(env.dir / "temp" / stale));
  EXPECT_TRUE(fs::exists(env.OutputDir(kept)));
  EXPECT_TRUE(fs::exists(env.OutputDir(active.id)));
  EXPECT_TRUE(fs::exists(env.dir / "temp" / active.id));
  // A young folder is not stale under a maximum age.
  EXPECT_EQ(p->CollectStaleOutputs(std::chrono::hours(1)).folders, 0);
  // This second call passed no keep list, so the folder's age alone protected it.
  EXPECT_TRUE(fs::exists(env.OutputDir(kept)));
}

TEST(ShutdownTest, EndsRunningWorkAndJoins) {
  Env env;
  auto p = env.Make();
  const fs::path pid_file = env.dir / "pids";
  auto r = Request(env.Input(), {Level("a")}, "mp4", {{"fake_sleep", "30"}, {"fake_pid_file", pid_file.string()}});
  auto waiting = Request(env.Input(), {Level("a")});
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pid_file); }));
  ASSERT_TRUE(p->StartJob(waiting));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  const auto start = std::chrono::steady_clock::now();
  p->Shutdown();
  // Far below the 30 second sleep of the fake run, so the child was ended rather than waited for.
  // The next check needs no polling, since the process must be gone by the time Shutdown returns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(testing::ProcessAlive(pid));
  EXPECT_TRUE(fs::exists(env.OutputDir(r.id))) << "a shutdown removes nothing";
  // The one slot was taken, so this job never started, and a shutdown does not turn a queued job
  // into a cancelled one.
  EXPECT_EQ(StatusOf(*p, waiting.id), "pending");
}

}  // namespace
}  // namespace tidemill::processor

namespace tidemill::processor {
namespace {

TEST(ClockTest, JobTimesComeFromTheInjectedClock) {
  testutil::Env env;
  const Time fixed = Time::FromUnix(1700000000, 5).UTC();
  // The clock returns the same instant on each call, so start, completion and update times must be
  // equal and the duration 0. A time taken from the system clock instead would break one of the
  // comparisons.
  auto p = env.Make({.now = [fixed] { return fixed; }});
  auto r = testutil::Request(env.Input(), {testutil::Level("a")}, "mp4", {{"fake_write_output", "1"}});
  ASSERT_TRUE(p->StartJob(r));
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::StatusOf(*p, r.id) == "completed"; }));
  EXPECT_EQ(testutil::Field(*p, r.id, "started_at"), fixed.Format());
  EXPECT_EQ(testutil::Field(*p, r.id, "completed_at"), fixed.Format());
  EXPECT_EQ(testutil::Field(*p, r.id, "updated_at"), fixed.Format());
  EXPECT_EQ(testutil::Field(*p, r.id, "processing_duration_seconds"), "0");
  auto exports = p->file_tracker()->GetExportLogs(r.id, 1, 10);
  ASSERT_TRUE(exports);
  ASSERT_EQ(exports->logs.size(), 1u);
  // The export log must take its start time from the same clock as the job's status.
  EXPECT_EQ(exports->logs[0].processing_started_at, fixed);
}

}  // namespace
}  // namespace tidemill::processor
