/*
 * Drives the export log through its public calls: entries are appended, marked uploaded, paged,
 * counted and removed, then checked in memory, in the captured log text and on disk. The tests
 * share one path in a temporary folder and one log sink, so opening another tracker on that path
 * plays the part of a restart. A change first reaches a journal beside the JSON file and is folded
 * in later, so a test destroys, flushes or reopens the tracker before it compares the JSON file.
 * Two tests fork a child and kill it, to check what sudden death leaves behind.
 */
#include "tracking/file_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "support/test_paths.h"

namespace tidemill::tracking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// As a page number or page size this makes plain arithmetic such as (page - 1) * per_page or total
// + per_page - 1 overflow, which the paging tests use it to rule out.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Append stores exactly this map, so a test can rebuild it from the job and quality and compare it
// with the metadata that comes back.
std::map<std::string, std::string> Meta(const std::string& job, const std::string& quality) {
  return {{"preset", "custom"}, {"job_id", job}, {"quality", quality}, {"input_file", "in.mov"}};
}

// Appends one entry for `job` whose quality names its position ("q1", ...).
std::string Append(FileTracker& t, const std::string& job, int n, const std::string& format = "mp4") {
  // Fixed times keep the derived duration predictable: the end lies 2500 ms after the start, which
  // must come back as 2.5 seconds.
  const Time start = Time::FromUnix(1700000000, 0);
  // The size is 1000 + n, so entry 1 has size 1001. The result is unwrapped with value(), so this
  // helper suits appends that must succeed; the refusal test calls LogFileExportWithTiming itself.
  return t.LogFileExportWithTiming(job, "/in/in.mov", "/out/" + std::to_string(n) + ".mp4", format,
                                   "q" + std::to_string(n), 1000 + n, 60.5, "abc", start,
                                   start.Add(std::chrono::milliseconds(2500)), Meta(job, "q" + std::to_string(n)))
      .value();
}

// Tests the condition before the clock, so a condition that already holds succeeds whatever the
// limit, and one that turns true during the last sleep is still seen. A false result means the
// limit passed.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s,
             std::chrono::microseconds poll = 2ms) {
  // The steady clock does not jump when the system time is changed, so the limit stays a real span
  // of waiting.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// A log sink the test may read while the writer thread logs into it.
class LockedStream : public std::ostringstream {
 public:
  // std::ostringstream has its own rdbuf() that hides the setter in basic_ios, hence the qualified
  // call. From here on output lands in buf_, and the inherited str() would read the stream's own
  // unused buffer, so tests must go through Text().
  LockedStream() { std::basic_ios<char>::rdbuf(&buf_); }
  std::string Text() {
    std::lock_guard lock(buf_.mu);
    return buf_.str();
  }
  void Clear() {
    std::lock_guard lock(buf_.mu);
    buf_.str("");
  }

 private:
  struct Buf : std::stringbuf {
    // Recursive because the base xsputn may call the virtual overflow on the same thread while the
    // lock is held; a plain mutex would then deadlock.
    std::recursive_mutex mu;

   protected:
    int_type overflow(int_type c) override {
      std::lock_guard lock(mu);
      return std::stringbuf::overflow(c);
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      std::lock_guard lock(mu);
      return std::stringbuf::xsputn(p, n);
    }
  };
  Buf buf_;
};

// Members are initialised in declaration order, and two of them need an earlier one: path_ is
// built from tmp_, and log_ writes to sink_. Trackers live in test bodies or in a derived fixture,
// so they are destroyed before the folder and the sink they use.
class FileTrackerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // The "data" folder is not created here, so a first save has to make it.
  std::string path_ = (tmp_ / "data" / "export_logs.json").string();
  std::shared_ptr<LockedStream> sink_ = std::make_shared<LockedStream>();
  logger::Logger log_ = logger::ToStream(sink_);

  // Each call loads whatever path_ holds at that moment. Tests let the previous tracker go before
  // they open the next, so that two of them do not write to one path.
  std::unique_ptr<FileTracker> Open() { return NewFileTracker(log_, path_); }
  std::string Logged() const { return sink_->Text(); }
};

TEST_F(FileTrackerTest, AppendBuildsTheEntryAndWritesTheFile) {
  auto t = Open();
  // A lower bound for the creation stamp, which comes from the current time and not from the fixed
  // start time that Append passes.
  const Time before = Time::Now();
  const std::string id = Append(*t, "job-1", 1);
  EXPECT_TRUE(files::IsCanonicalUUID(id)) << id;

  auto page = t->GetExportLogs("", 1, 20);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->logs.size(), 1u);
  const auto& e = page->logs[0];
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.job_id, "job-1");
  EXPECT_EQ(e.input_path, "/in/in.mov");
  EXPECT_EQ(e.output_path, "/out/1.mp4");
  EXPECT_EQ(e.format, "mp4");
  EXPECT_EQ(e.quality, "q1");
  EXPECT_EQ(e.size, 1001);
  EXPECT_EQ(e.duration, 60.5);
  EXPECT_EQ(e.checksum, "abc");
  EXPECT_EQ(e.status, "exported");
  EXPECT_EQ(e.created_at, e.exported_at);
  EXPECT_FALSE(e.created_at.Before(before));
  EXPECT_TRUE(e.uploaded_at.IsZero());
  EXPECT_EQ(e.processing_duration, 2.5);
  EXPECT_EQ(e.metadata, Meta("job-1", "q1"));
  EXPECT_THAT(Logged(), HasSubstr("Processed media: /in/in.mov -> /out/1.mp4 (ID: " + id +
                                  ", Processing time: 2.50s)"));
  t.reset();  // the writer finishes before the tracker goes

  // The file: a two-space indented list of entries in the record's key order.
  const std::string text = testing::ReadFile(path_);
  // With a start position of 0, rfind can match at the very beginning and nowhere else, which
  // makes this a prefix test.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": \"" + id + "\",\n    \"job_id\": \"job-1\",\n", 0), 0u) << text;
  // An unset upload time is still written, as the zero time in year 1, while an empty s3_location
  // or error is left out of the file altogether.
  EXPECT_THAT(text, HasSubstr("\n    \"uploaded_at\": \"0001-01-01T00:00:00Z\",\n"));
  EXPECT_THAT(text, HasSubstr("\n    \"processing_duration_seconds\": 2.5,\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3_location")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"error\"")));
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // Collects the keys in the order the parser yields them; ElementsAre then fails on a changed
  // order as well as on a missing or extra key.
  for (const auto& [k, v] : (*doc)[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "job_id", "input_path", "output_path", "format", "quality", "size",
                                           "duration", "checksum", "status", "created_at", "exported_at",
                                           "uploaded_at", "processing_started_at", "processing_ended_at",
                                           "processing_duration_seconds", "metadata"));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file must have mode 0644 exactly, whereas the folder below is compared after the umask:
  // under a mask of 027 the folder would be 0750 and the file still 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  // The umask can be read just by setting it, so it is set to 0 for a moment and put back by the
  // next call.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask) << "the missing folder is created";
}

TEST_F(FileTrackerTest, UploadMarkKeepsTheLatestLocation) {
  auto t = Open();
  const std::string id = Append(*t, "job-1", 1);
  const std::string other = Append(*t, "job-1", 2);
  ASSERT_TRUE(t->LogFileUpload(id, "s3://bucket/first"));
  const Time first = t->GetExportLogs("", 1, 20)->logs[0].uploaded_at;
  ASSERT_TRUE(t->LogFileUpload(id, "s3://bucket/second"));
  EXPECT_THAT(Logged(), HasSubstr("Processed media uploaded to S3: s3://bucket/second (ID: " + id + ")"));

  auto logs = t->GetExportLogs("", 1, 20)->logs;
  EXPECT_EQ(logs[0].status, "uploaded");
  EXPECT_EQ(logs[0].s3_location, "s3://bucket/second");
  // Two uploads in quick succession may get the same stamp, so the check is "not before" and not
  // "after".
  EXPECT_FALSE(logs[0].uploaded_at.Before(first));
  EXPECT_FALSE(logs[0].uploaded_at.IsZero());
  EXPECT_EQ(logs[1].id, other);
  EXPECT_EQ(logs[1].status, "exported");

  auto missing = t->LogFileUpload("no-such-id", "s3://x/y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "export log not found: no-such-id");
  // Comparing the whole log as text catches a failed upload that altered any written field of any
  // entry, not just the status.
  EXPECT_EQ(json::ToText(t->GetExportLogs("", 1, 20)->logs), json::ToText(logs)) << "nothing changed";
}

// 45 entries of job "a" with 5 of job "b" interleaved.
class PagingTest : public FileTrackerTest {
 protected:
  // Job "b" gets an entry after i = 9, 18, 27, 36 and 45, with qualities q109 to q145. The two
  // jobs are mixed in the log, so a page must count matching entries and not positions in the
  // whole log.
  void SetUp() override {
    t_ = Open();
    for (int i = 1; i <= 45; ++i) {
      Append(*t_, "a", i);
      if (i % 9 == 0) Append(*t_, "b", 100 + i);
    }
  }
  // Being a member of the derived fixture, the tracker is destroyed before the base's folder and
  // sink.
  std::unique_ptr<FileTracker> t_;
};

TEST_F(PagingTest, PagesAcrossTheLog) {
  struct Case {
    std::string job;
    int64_t page, per_page;
    // Totals count the entries that pass the job filter, and pages round up: 45 entries at 20 a
    // page give 3 pages, 5 entries at 3 a page give 2.
    int64_t want_first, want_count, want_total, want_pages;  // want_first: n of quality "qN"
    // The page and size reported back are the ones used after values below 1 were raised to 1. A
    // page past the end is reported as asked and is not pulled back to the last one.
    int64_t echo_page, echo_per_page;
  };
  // Page 3 at size 20 skips 40 matching entries, so it starts at q41 and holds the 5 that remain.
  // With a size of kMax everything fits on page 1, so page 2 is empty while the page count stays
  // 1.
  const Case cases[] = {
      {"a", 1, 20, 1, 20, 45, 3, 1, 20},            // first page
      {"a", 2, 20, 21, 20, 45, 3, 2, 20},           // middle
      {"a", 3, 20, 41, 5, 45, 3, 3, 20},            // partly filled last page
      {"a", 4, 20, 0, 0, 45, 3, 4, 20},             // past the end
      {"a", kMax, 20, 0, 0, 45, 3, kMax, 20},       // huge page
      {"a", 1, kMax, 1, 45, 45, 1, 1, kMax},        // huge page size
      {"a", 2, kMax, 0, 0, 45, 1, 2, kMax},         // past the end with a huge size
      {"a", kMax, kMax, 0, 0, 45, 1, kMax, kMax},   // both huge
      {"a", 45, 1, 45, 1, 45, 45, 45, 1},
      {"a", 0, 20, 1, 20, 45, 3, 1, 20},            // page below 1 taken as 1
      {"a", -3, 0, 1, 1, 45, 45, 1, 1},             // size below 1 taken as 1
      {"a", std::numeric_limits<int64_t>::min(), -1, 1, 1, 45, 45, 1, 1},
      {"", 1, 1000, 1, 50, 50, 1, 1, 1000},         // all jobs
      {"b", 1, 3, 109, 3, 5, 2, 1, 3},
      {"nobody", 1, 20, 0, 0, 0, 0, 1, 20},         // filter matching nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job + " page " + std::to_string(c.page) + " size " + std::to_string(c.per_page));
    auto got = t_->GetExportLogs(c.job, c.page, c.per_page);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->total, c.want_total);
    EXPECT_EQ(got->total_pages, c.want_pages);
    EXPECT_EQ(got->page, c.echo_page);
    EXPECT_EQ(got->per_page, c.echo_per_page);
    // Must be an ASSERT, since the next check indexes logs[0] and a short page would be read out
    // of bounds.
    ASSERT_EQ(static_cast<int64_t>(got->logs.size()), c.want_count);
    if (c.want_count > 0) {
      EXPECT_EQ(got->logs[0].quality, "q" + std::to_string(c.want_first));
    }
    for (const auto& e : got->logs) {
      // An empty job means no filter, so there is no single job to compare with.
      if (!c.job.empty()) {
        EXPECT_EQ(e.job_id, c.job);
      }
    }
  }
}

// Page 3 must hold q41 to q45 in the order they were appended, although entries of job "b" lie
// between them.
TEST_F(PagingTest, PagesKeepLogOrder) {
  auto got = t_->GetExportLogs("a", 3, 20);
  ASSERT_TRUE(got);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got->logs[static_cast<size_t>(i)].quality, "q" + std::to_string(41 + i));
}

// A page without entries has to be written as [] and not null, and the largest 64-bit values must
// come out digit for digit.
TEST_F(PagingTest, EmptyPagesAreWrittenAsEmptyLists) {
  EXPECT_EQ(json::ToText(*t_->GetExportLogs("a", 4, 20)),
            R"({"logs":[],"total":45,"page":4,"per_page":20,"total_pages":3})");
  EXPECT_EQ(json::ToText(*t_->GetExportLogs("a", kMax, kMax)),
            R"({"logs":[],"total":45,"page":9223372036854775807,"per_page":9223372036854775807,"total_pages":1})");
  EXPECT_EQ(json::ToText(*t_->GetExportLogs("nobody", 1, 20)),
            R"({"logs":[],"total":0,"page":1,"per_page":20,"total_pages":0})");
}

// With no entries the success rate must be 0 and not the result of dividing by zero, and the last
// export is the zero time.
TEST_F(FileTrackerTest, EmptyLogPagesAndStatistics) {
  auto t = Open();
  EXPECT_EQ(json::ToText(*t->GetExportLogs("", 1, 20)),
            R"({"logs":[],"total":0,"page":1,"per_page":20,"total_pages":0})");
  EXPECT_EQ(json::ToText(*t->GetExportStats()),
            R"({"total_files":0,"total_size":0,"total_duration":0,"formats":{},"qualities":{},)"
            R"("last_exported":"0001-01-01T00:00:00Z","success_rate":0})");
  // Unlike a page, whose empty list is [], an empty list of exported files is written as null.
  EXPECT_EQ(json::ToText(*t->GetExportedFiles("")), "null");
  EXPECT_EQ(Logged(), "") << "a missing file is no message";
}

// A log written by an earlier run, with a status this service never sets.
constexpr const char* kMixedLog = R"([
  {"id": "e1", "job_id": "j1", "format": "mp4", "quality": "720p", "size": 100, "duration": 10.5,
   "status": "exported", "exported_at": "2024-05-01T10:00:00Z"},
  {"id": "e2", "job_id": "j1", "format": "hls", "quality": "720p", "size": 200, "duration": 0.25,
   "status": "uploaded", "exported_at": "2024-05-03T09:30:00.5+02:00"},
  {"id": "e3", "job_id": "j2", "format": "hls", "quality": "1080p", "size": 300, "duration": 1,
   "status": "failed", "exported_at": "2024-05-02T00:00:00Z"}
])";

// Size, duration and the counts cover every entry, the failed one included: 100 + 200 + 300 = 600
// and 10.5 + 0.25 + 1 = 11.75, which binary floating point holds exactly. Success counts
// "exported" and "uploaded", so 2 of 3.
TEST_F(FileTrackerTest, StatisticsOverMixedStatuses) {
  testing::WriteFile(path_, kMixedLog);
  auto t = Open();
  auto stats = t->GetExportStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_files, 3);
  EXPECT_EQ(stats->total_size, 600);
  EXPECT_EQ(stats->total_duration, 11.75);
  EXPECT_EQ(stats->formats, (std::map<std::string, int64_t>{{"hls", 2}, {"mp4", 1}}));
  EXPECT_EQ(stats->qualities, (std::map<std::string, int64_t>{{"1080p", 1}, {"720p", 2}}));
  // The latest time belongs to the middle entry, so taking the last one in the file would give the
  // wrong answer. It is 07:30:00.5 in UTC, yet must be printed with the offset it was read with.
  EXPECT_EQ(stats->last_exported.Format(), "2024-05-03T09:30:00.5+02:00");
  // The order of operations shows in the last digit: 2.0 / 3.0 * 100 prints as 66.66666666666666,
  // while 200.0 / 3.0 would end in 7.
  EXPECT_EQ(stats->success_rate, 2.0 / 3.0 * 100);
  EXPECT_EQ(json::ToText(*stats),
            R"({"total_files":3,"total_size":600,"total_duration":11.75,"formats":{"hls":2,"mp4":1},)"
            R"("qualities":{"1080p":1,"720p":2},"last_exported":"2024-05-03T09:30:00.5+02:00",)"
            R"("success_rate":66.66666666666666})");
}

TEST_F(FileTrackerTest, ExportedFilesSkipOtherStatuses) {
  testing::WriteFile(path_, kMixedLog);
  auto t = Open();
  struct Case {
    std::string job;
    std::vector<std::string> ids;
  };
  // Job "j2" exists but its one entry has status "failed", so it gives the same empty result as a
  // job that is not in the log.
  const Case cases[] = {{"", {"e1", "e2"}}, {"j1", {"e1", "e2"}}, {"j2", {}}, {"nobody", {}}};
  for (const auto& c : cases) {
    auto got = t->GetExportedFiles(c.job);
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.job;
    if (c.ids.empty()) {
      EXPECT_EQ(json::ToText(*got), "null");
    }
  }
}

// The entries of "a" stand on both sides of the one of "b", so removal has to take out separate
// places and leave the entry between them.
TEST_F(FileTrackerTest, RemoveJobLogsKeepsOtherJobs) {
  auto t = Open();
  Append(*t, "a", 1);
  const std::string keep = Append(*t, "b", 2);
  Append(*t, "a", 3);
  ASSERT_TRUE(t->RemoveJobLogs("a"));
  EXPECT_THAT(Logged(), HasSubstr("Removed 2 export logs for job a"));
  auto logs = t->GetExportLogs("", 1, 20)->logs;
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].id, keep);
  ASSERT_TRUE(t->RemoveJobLogs("b"));
  t.reset();
  // Emptied by removal: written as null, which reads back as an empty log.
  EXPECT_EQ(testing::ReadFile(path_), "null");
  // Drops the messages of the first tracker, so the empty log text below speaks for the reload
  // alone.
  sink_->Clear();
  auto again = Open();
  EXPECT_EQ(again->GetExportLogs("", 1, 20)->total, 0);
  EXPECT_EQ(Logged(), "");
}

// A removal that matches nothing still counts as a change and leaves a file behind, in contrast to
// a Flush on an untouched log, which the next test expects to write none.
TEST_F(FileTrackerTest, RemovingNothingStillSaves) {
  auto t = Open();
  ASSERT_TRUE(t->RemoveJobLogs("nobody"));
  EXPECT_THAT(Logged(), HasSubstr("Removed 0 export logs for job nobody"));
  t.reset();
  EXPECT_EQ(testing::ReadFile(path_), "null");
}

TEST_F(FileTrackerTest, FlushPutsTheLatestStateOnDiskAndNothingWithoutChanges) {
  auto t = Open();
  ASSERT_TRUE(t->Flush());
  EXPECT_FALSE(fs::exists(path_)) << "an unchanged log writes no file";
  for (int i = 1; i <= 3; ++i) Append(*t, "job", i);
  ASSERT_TRUE(t->Flush());
  // On disk when Flush returns, whatever the writer thread did meanwhile.
  EXPECT_EQ(testing::ReadFile(path_), json::ToFileText(t->GetExportLogs("", 1, 100)->logs));
}

TEST_F(FileTrackerTest, ReloadAfterRestartKeepsEverything) {
  std::string before;
  {
    // The inner scope ends the first tracker, and with it its writing, before the second one loads
    // the file.
    auto t = Open();
    for (int i = 1; i <= 5; ++i) Append(*t, i % 2 ? "odd" : "even", i);
    // Page 2 at size 1 is the second entry of the log, the one appended for job "even" with i = 2.
    const std::string second = t->GetExportLogs("", 2, 1)->logs[0].id;
    ASSERT_TRUE(t->LogFileUpload(second, "s3://bucket/titles/x/hls/q2"));
    before = json::ToText(t->GetExportLogs("", 1, 100)->logs);
  }
  auto t = Open();
  // Equal text means the written fields survived the round trip, including the times, the upload
  // mark and the metadata.
  EXPECT_EQ(json::ToText(t->GetExportLogs("", 1, 100)->logs), before);
  EXPECT_THAT(Logged(), ::testing::Not(HasSubstr("Failed to load")));
}

// Text that is not a JSON list costs the whole log, but a bad field inside a list does not: all
// three entries are kept and the problem is logged as a warning. In no case does opening fail.
TEST_F(FileTrackerTest, LoadingTable) {
  struct Case {
    std::string name;
    std::string content;
    int64_t want_entries;
    std::string want_warning;  // empty: no message at all
  };
  const Case cases[] = {
      {"null", "null", 0, ""},
      {"empty list", "[]", 0, ""},
      {"not json", "[{\"id\": \"x\",", 0, "Failed to load existing logs: "},
      {"not a list", "{\"id\": \"x\"}", 0, "Failed to load existing logs: "},
      {"one bad field", R"([{"id":"a","size":1},{"id":"b","size":"big"},{"id":"c"}])", 3,
       R"(Failed to load existing logs: field \"size\" must be an integer, got a string)"},  // as logged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all rows, so without this a warning from one row would satisfy or
    // spoil the checks of the next.
    sink_->Clear();
    testing::WriteFile(path_, c.content);
    auto t = Open();
    EXPECT_EQ(t->GetExportLogs("", 1, 20)->total, c.want_entries);
    if (c.want_warning.empty()) {
      EXPECT_EQ(Logged(), "");
    } else {
      // The closing quote of msg is left out on purpose: for the parse errors the row gives the
      // start of the message and the parser's own words may follow.
      EXPECT_THAT(Logged(), HasSubstr("level=warning msg=\"" + c.want_warning));
    }
  }
  // A folder standing where the file belongs cannot be read.
  sink_->Clear();
  fs::remove(path_);
  fs::create_directories(path_);
  auto t = Open();
  // Opening a folder for reading succeeds on Linux and the read is what fails, which is why the
  // message names the read and not the open.
  EXPECT_THAT(Logged(), HasSubstr("Failed to load existing logs: failed to read log file: read " + path_ +
                                  ": is a directory"));
}

// Loading the broken text gives an empty log, and the append then has to produce a valid file: the
// reload finds 1 entry.
TEST_F(FileTrackerTest, BrokenFileIsReplacedByTheNextSave) {
  testing::WriteFile(path_, "{{{ not json");
  {
    auto t = Open();
    Append(*t, "a", 1);
  }
  auto t = Open();
  EXPECT_EQ(t->GetExportLogs("", 1, 20)->total, 1);
}

// A change that cannot reach the disk is refused and changes nothing, so no
// caller takes it as done; the log goes on once the disk takes writes again.
TEST_F(FileTrackerTest, AChangeThatCannotBeSavedIsRefusedAndChangesNothing) {
  auto t = Open();
  const std::string id = Append(*t, "a", 1);
  const std::string before = json::ToText(t->GetExportLogs("", 1, 20)->logs);
  // A plain file where the log's folder belongs makes every write fail.
  const fs::path data = tmp_ / "data";
  // The folder is renamed and not deleted, so the saved entry can be put back later under the same
  // path.
  fs::rename(data, tmp_ / "kept");
  testing::WriteFile(data, "in the way");

  const Time start = Time::FromUnix(1700000000, 0);
  auto added = t->LogFileExportWithTiming("a", "/in", "/out/2.mp4", "mp4", "q2", 1, 1, "", start, start, {});
  ASSERT_FALSE(added);
  // The error names the journal because a change is written there before the call returns; this is
  // how the caller learns of the failure at once and not from a later rewrite of the file.
  EXPECT_EQ(added.error().what(), "failed to write export journal: open " + path_ + ".journal: not a directory");
  EXPECT_THAT(Logged(), HasSubstr("level=error msg=\"Failed to save export log: failed to write export journal: "));
  auto uploaded = t->LogFileUpload(id, "s3://b/k");
  ASSERT_FALSE(uploaded);
  EXPECT_THAT(Logged(), HasSubstr("Failed to save upload log: "));
  ASSERT_FALSE(t->RemoveJobLogs("a"));
  EXPECT_THAT(Logged(), HasSubstr("Failed to save logs after removal: "));
  // One comparison covers all three refusals: no added entry, no upload mark, no removal.
  EXPECT_EQ(json::ToText(t->GetExportLogs("", 1, 20)->logs), before);

  fs::remove(data);
  fs::rename(tmp_ / "kept", data);
  // The same tracker is used again without reopening, so an earlier failure must not leave it
  // stuck in a failed state.
  ASSERT_TRUE(t->LogFileUpload(id, "s3://b/k"));
  Append(*t, "a", 2);
  t.reset();
  auto reloaded = Open();
  auto logs = reloaded->GetExportLogs("", 1, 20)->logs;
  // The refused export also had quality q2. Two entries and not three show that it did not come
  // back from the journal or the file.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].status, "uploaded");
  EXPECT_EQ(logs[1].quality, "q2");
}

// What a change returned is on disk: a process killed right after it loads
// it from the journal, and the load folds the journal into the file.
TEST_F(FileTrackerTest, AReturnedChangeSurvivesAKillAndIsFoldedAtLoad) {
  std::string kept;
  {
    // This tracker is gone before the fork. A forked child keeps just the calling thread, so a
    // writer thread running at that moment would be missing in the child. It also puts the "keep"
    // entry in the file, for the child to remove through the journal.
    auto t = Open();
    kept = Append(*t, "keep", 1);
  }
  // The child sends one byte once all its changes have returned, so the kill comes after them and
  // not at a random point.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    FileTracker t(logger::Discard(), path_);
    const std::string id = Append(t, "a", 2);
    // _exit ends the child without running destructors or the test framework's exit code; a
    // tracker destroyed normally would fold the journal and spoil the case.
    if (!t.LogFileUpload(id, "s3://b/two")) ::_exit(2);
    Append(t, "gone", 3);
    if (!t.RemoveJobLogs("gone") || !t.RemoveJobLogs("keep")) ::_exit(2);
    Append(t, "keep", 4);
    (void)!::write(fds[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  // Waits for the child's byte. If the child exits early the pipe is at its end and read returns
  // 0, which works because the parent has closed its own write end.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  // The child must be fully gone before the log is opened again, or two processes could write to
  // it.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ASSERT_TRUE(fs::exists(path_ + ".journal")) << "the changes were never folded before the kill";

  auto t = Open();
  auto logs = t->GetExportLogs("", 1, 20)->logs;
  // The child made six changes: append q2, upload it, append q3, remove "gone", remove "keep",
  // append q4. That leaves q2 and q4.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].quality, "q2");
  EXPECT_EQ(logs[0].status, "uploaded");
  EXPECT_EQ(logs[0].s3_location, "s3://b/two");
  EXPECT_FALSE(logs[0].uploaded_at.IsZero());
  EXPECT_EQ(logs[1].quality, "q4");
  // Job "keep" was removed and then used again, so the entry must be the new one and not the one
  // the file held before the fork.
  EXPECT_NE(logs[1].id, kept);
  EXPECT_THAT(Logged(), HasSubstr("Replayed 6 export log changes from the journal"));
  // Folded at once: the file alone holds the log.
  EXPECT_FALSE(fs::exists(path_ + ".journal"));
  EXPECT_EQ(testing::ReadFile(path_), json::ToFileText(logs));
}

// A journal replayed over a file that already holds some of its changes (a
// fold killed between writing the file and dropping the journal) gives the
// same log, in the same order, as replaying it over the file before them.
TEST_F(FileTrackerTest, ReplayOverAFileThatHoldsPartOfTheJournalChangesNothing) {
  std::string journal;
  std::string whole;
  {
    // The hard case is a removal followed by a new entry of the same job. The final log is q2, q3,
    // q4, but replaying "remove a" over it hits q3 as well. Its own export change must bring q3
    // back, still between q2 and q4 and still marked uploaded.
    auto t = Open();
    Append(*t, "a", 1);
    Append(*t, "b", 2);
    ASSERT_TRUE(t->RemoveJobLogs("a"));
    const std::string id = Append(*t, "a", 3);
    ASSERT_TRUE(t->LogFileUpload(id, "s3://b/3"));
    Append(*t, "c", 4);
    // Read before Flush, which folds the journal into the file and removes it.
    journal = testing::ReadFile(path_ + ".journal");
    whole = json::ToText(t->GetExportLogs("", 1, 20)->logs);
    ASSERT_TRUE(t->Flush());
  }
  ASSERT_FALSE(fs::exists(path_ + ".journal"));
  // The file holds every change; the journal is found again as a fold
  // would have left it aside, cut short as a kill mid-line leaves it.
  testing::WriteFile(path_ + ".journal.old", journal);
  // A half-written last line was not confirmed to a caller, so it is dropped with a message and
  // must not stop the rest from loading.
  testing::WriteFile(path_ + ".journal", "{\"op\":\"export\",\"entry\":{\"id\":\"x");
  auto t = Open();
  EXPECT_EQ(json::ToText(t->GetExportLogs("", 1, 20)->logs), whole);
  EXPECT_THAT(Logged(), HasSubstr("ends in a change that was not written whole"));
  EXPECT_FALSE(fs::exists(path_ + ".journal.old"));
  EXPECT_FALSE(fs::exists(path_ + ".journal"));
}

TEST_F(FileTrackerTest, ConcurrentAppendsKeepEveryEntry) {
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  std::set<std::string> ids;
  // Guards ids, which all the writer threads fill. The tracker is called outside this lock, so the
  // appends really do run at the same time.
  std::mutex ids_mu;
  {
    auto t = Open();
    std::atomic<bool> done{false};
    // Readers page and count while the writers append.
    std::jthread reader([&] {
      while (!done) {
        auto page = t->GetExportLogs("", 1, 7);
        auto stats = t->GetExportStats();
        // Inside the lambda a failed ASSERT returns from the lambda and not from the test, so the
        // reader ends and can still be joined.
        ASSERT_TRUE(page && stats);
        EXPECT_LE(page->logs.size(), 7u);
      }
    });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kThreads; ++w) {
      // The writer number is captured by value because the loop changes w while the threads run;
      // the rest is shared by reference.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          std::string id = Append(*t, "job-" + std::to_string(w), i);
          // Marks entries 0, 10, 20 and so on, 6 for each writer, so that updates mix with the
          // appends.
          if (i % 10 == 0) {
            EXPECT_TRUE(t->LogFileUpload(id, "s3://b/" + id));
          }
          std::lock_guard lock(ids_mu);
          ids.insert(id);
        }
      });
    }
    // Destroying a jthread joins it, so after this line all appends are finished. Only then is the
    // reader told to stop, which keeps it reading for the whole run.
    writers.clear();
    done = true;
    reader.join();
    EXPECT_EQ(t->GetExportLogs("", 1, 1000)->total, kThreads * kEach);
  }
  // 8 writers with 60 entries each make 480; a smaller set would mean that two appends got the
  // same id.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  auto t = Open();
  auto all = t->GetExportLogs("", 1, 1000);
  ASSERT_EQ(all->total, kThreads * kEach) << "the file holds the last state";
  std::set<std::string> loaded;
  for (const auto& e : all->logs) loaded.insert(e.id);
  EXPECT_EQ(loaded, ids);
  for (int w = 0; w < kThreads; ++w) {
    auto mine = t->GetExportLogs("job-" + std::to_string(w), 1, 1000);
    ASSERT_EQ(mine->total, kEach);
    // Each writer's entries stay in the order it appended them.
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(mine->logs[static_cast<size_t>(i)].quality, "q" + std::to_string(i));
    }
  }
  // Uploaded entries count as exported files too, so the marks made above do not lower this
  // number.
  EXPECT_EQ(t->GetExportedFiles("")->size(), static_cast<size_t>(kThreads * kEach));
}

// The second append may arrive while the writer is busy with the first, and must not be lost when
// the tracker goes.
TEST_F(FileTrackerTest, TwoQuickAppendsBothReachTheFile) {
  {
    auto t = Open();
    Append(*t, "a", 1);
    Append(*t, "a", 2);
  }
  auto doc = json::Parse(testing::ReadFile(path_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 2u);
}

// True when `pid` holds a file in `dir` open for writing.
bool WritingInto(pid_t pid, const std::string& dir) {
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // With an error code the iterator becomes an empty range instead of throwing when the process is
  // already gone.
  for (const auto& fd : fs::directory_iterator(fds, ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(fd.path(), lec).string();
    // A file may be closed between listing and reading its link, so such errors are skipped. The
    // slash after dir keeps a sibling such as "data2" from matching "data".
    if (lec || target.rfind(dir + "/", 0) != 0) continue;
    const std::string info = testing::ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                               fd.path().filename().string());
    const auto at = info.find("flags:");
    if (at == std::string::npos) continue;
    // The flags are printed in octal. Skipping the 6 characters of "flags:" leaves a tab and the
    // number, and stoul passes over the tab: 0100001 has access mode 1, which is write-only.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if ((flags & O_ACCMODE) != O_RDONLY) return true;
  }
  return false;
}

TEST_F(FileTrackerTest, LoadingRemovesTemporaryFilesOfKilledWriters) {
  const fs::path dir = fs::path(path_).parent_path();
  fs::create_directories(dir);
  testing::WriteFile(path_, "[]");
  // Both names end in eight hexadecimal digits and must go; the file ending in "keep" does not
  // have that form and must stay, so the clean-up cannot match on the prefix alone.
  for (const char* n : {".export_logs.json.tmp-0badf00d", ".export_logs.json.tmp-12345678"}) {
    testing::WriteFile(dir / n, std::string(4096, '['));
  }
  testing::WriteFile(dir / ".export_logs.json.tmp-keep", "not one of ours");
  auto t = Open();
  // A set, because a folder is listed in no fixed order.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".export_logs.json.tmp-keep", "export_logs.json"}));
}

TEST_F(FileTrackerTest, NumbersOutOfPlaceCostOnlyTheirEntryAndAreNamedAsWritten) {
  fs::create_directories(fs::path(path_).parent_path());
  // 1e3 equals 1000 but is not written as an integer, so it is refused and quoted as it stands in
  // the file. 1e999 is beyond the range of a double and must not make the whole list unreadable.
  testing::WriteFile(path_, R"([{"id":"a","job_id":"j","size":1e3},{"id":"b","job_id":"j","duration":1e999}])");
  auto t = Open();
  EXPECT_THAT(Logged(),
              HasSubstr(R"(Failed to load existing logs: field \"size\" must be an integer, got number 1e3)"));
  EXPECT_EQ(t->GetExportLogs("j", 1, 10)->total, 2) << "both entries are kept with what they hold";
}

// A process killed while it rewrites a large log must leave a file that
// still loads whole: the log is replaced, never rewritten in place.
TEST_F(FileTrackerTest, KilledWhileWritingLeavesALoadableLog) {
  constexpr int kSeed = 2000;  // a file of over a megabyte
  const std::string dir = fs::path(path_).parent_path().string();
  // Gives 0 while the file does not exist yet, so the wait below simply goes on.
  const auto file_size = [&]() -> int64_t {
    std::error_code ec;
    auto n = fs::file_size(path_, ec);
    return ec ? 0 : static_cast<int64_t>(n);
  };
  int64_t last_total = 0;
  for (int round = 0; round < 5; ++round) {
    // The tracker of the previous round was destroyed at the end of the loop body, so the parent
    // has no writer thread at the moment of the fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: grow the log to the seed size, then keep changing it so that
      // the writer rewrites the whole file again and again until killed.
      FileTracker t(logger::Discard(), path_);
      // Starts at 0 again in each round, but the child counts the seed entries already in the log,
      // so later rounds add just what is missing.
      int n = 0;
      while (t.GetExportLogs("seed", 1, 1)->total < kSeed) Append(t, "seed", n++);
      while (true) {
        Append(t, "churn", n++);
        // Only the rewrites matter here; a failed one is retried next turn.
        (void)t.RemoveJobLogs("churn");
      }
      ::_exit(0);
    }
    // Once the log is large, kill the child in the middle of a write.
    const bool caught = WaitFor([&] { return file_size() > (1 << 19) && WritingInto(pid, dir); }, 20s, 20us);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child before the log is opened, so nothing can still be writing to the folder.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked after the kill and the wait, so that a failure here leaves no child running.
    ASSERT_TRUE(caught) << "the child was never seen writing the log";
    ASSERT_TRUE(WIFSIGNALED(status));

    sink_->Clear();
    auto t = Open();
    EXPECT_THAT(Logged(), ::testing::Not(HasSubstr("Failed to load"))) << "round " << round;
    // The killed writer's temporary file is gone once the log is loaded.
    for (const auto& e : fs::directory_iterator(dir)) {
      // No journal may be left either: loading folds it into the file.
      EXPECT_EQ(e.path().filename(), "export_logs.json") << "round " << round;
    }
    // Seed entries are never removed, so a later state holds at least as many.
    const int64_t total = t->GetExportLogs("seed", 1, 1)->total;
    // Each round starts from the log the last one left, so a smaller total would mean that seed
    // entries were lost in the kill.
    EXPECT_GE(total, last_total) << "round " << round;
    EXPECT_GT(total, 0);
    last_total = total;
  }
}

}  // namespace
}  // namespace tidemill::tracking
