// Job status and listing, from the table and, after a restart, from the
// export log.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "fixture.h"
#include "processor/logged_output.h"
#include "processor/processor.h"

namespace tidemill::processor {
namespace {

using ::testing::ElementsAre;
using namespace testutil;

// Builds one log entry, with both times in Unix seconds. The input name uses the first 8
// characters of the job id, which the listing later shows as the file name. The output path stays
// empty, which tells WriteLog to fill in the path and format and to create the file.
models::ExportLog Entry(const std::string& job, const std::string& status, int64_t created, int64_t exported,
                        std::string preset = "") {
  models::ExportLog e;
  e.id = NewUUID();
  e.job_id = job;
  e.input_path = "/media/in/" + job.substr(0, 8) + ".mp4";
  e.status = status;
  e.created_at = Time::FromUnix(created).UTC();
  e.exported_at = Time::FromUnix(exported).UTC();
  e.duration = 12.5;
  e.processing_duration = 3.25;
  if (!preset.empty()) e.metadata["preset"] = preset;
  return e;
}

// Writes the log and, for the entries that name no file, the job's MP4 file
// in its folder: a job of an earlier run is known while its files are there.
void WriteLog(const Env& env, std::vector<models::ExportLog> entries) {
  // Entries of one job share one output path, so the set keeps the file from being written again
  // for each of them.
  std::set<std::string> written;
  for (auto& e : entries) {
    if (!e.output_path.empty()) continue;
    e.format = "mp4";
    e.output_path = (env.OutputDir(e.job_id) / (e.job_id + "_a.mp4")).string();
    if (written.insert(e.output_path).second) testing::WriteFile(e.output_path, "");
  }
  // The tests call this before they make a processor, so that the log is already in place when it
  // starts. A failure here returns from this helper alone; the test itself goes on.
  ASSERT_TRUE(files::WriteFileAtomic(env.dir / "data" / "export_logs.json", json::ToFileText(entries)));
}

TEST(StatusTest, JobOfAnEarlierRunIsKnownFromTheExportLog) {
  Env env;
  std::string id;
  {
    auto before = env.Make();
    auto r = Request(env.Input("talk.mp4"), {Level("a"), Level("b")}, "mp4", {{"fake_write_output", "1"}});
    id = r.id;
    ASSERT_TRUE(before->StartJob(r));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(*before, id) == "completed"; }));
  }  // the export log reaches its file when its processor goes

  auto after = env.Make();
  auto logs = after->file_tracker()->GetExportLogs(id, 1, 10);
  ASSERT_TRUE(logs);
  // One entry for each of the two levels.
  ASSERT_EQ(logs->logs.size(), 2u);
  auto st = after->GetDetailedJobStatus(id);
  ASSERT_TRUE(st) << st.error().what();
  json::Json shown = SnapshotJson(*st);
  const auto& first = logs->logs[0];
  const auto& last = logs->logs[1];
  EXPECT_EQ(shown["id"], id);
  EXPECT_EQ(shown["status"], "completed");
  EXPECT_EQ(json::Dump(shown["progress"]), "100");
  // The detailed status takes its creation time from when the first entry was exported. The
  // listing further down uses the entry's own created_at instead, so the two views can differ for
  // the same job.
  EXPECT_EQ(shown["created_at"], first.exported_at.Format());
  EXPECT_EQ(shown["updated_at"], std::max(first.exported_at, last.exported_at).Format());
  EXPECT_EQ(shown["completed_at"], shown["updated_at"]);
  EXPECT_EQ(shown["preset"], "custom");
  EXPECT_EQ(shown["file_name"], "talk.mp4");
  EXPECT_EQ(json::Dump(shown["output_files"]), "[]");
  EXPECT_FALSE(shown.contains("duration_seconds")) << "the fake input has no duration";
  std::vector<std::string> keys;
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  // Taken out before the comparison, so the key list holds whether or not the run left a
  // processing time.
  std::erase(keys, "processing_duration_seconds");
  EXPECT_THAT(keys, ElementsAre("completed_at", "created_at", "file_name", "id", "output_files", "preset",
                                "progress", "status", "updated_at"));

  auto rows = after->ListJobs();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, id);
  EXPECT_EQ((*rows)[0].status, "completed");
  EXPECT_EQ((*rows)[0].created_at, first.created_at);
  EXPECT_EQ((*rows)[0].file_name, "talk.mp4");
  EXPECT_EQ(after->GetDetailedJobStatus(NewUUID()).error().what(), "job not found");
}

TEST(JobSnapshotTest, LiveJobShowsEveryRunFieldAndOnlyTheSetMediaRecordKeys) {
  JobSnapshot s{.id = "j", .status = "processing", .progress = 12.5};
  json::Json shown = SnapshotJson(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("completed_at", "created_at", "current_file", "current_operation", "current_quality",
                                "error", "id", "max_retries", "output_files", "progress", "retry_count", "started_at",
                                "status", "total_files", "updated_at", "upload_error", "upload_progress",
                                "upload_status", "uploaded_files"));
  // A live job without files shows null here, while a job known from the log alone shows an empty
  // list.
  EXPECT_EQ(json::Dump(shown["output_files"]), "null");
  EXPECT_EQ(json::Dump(shown["progress"]), "12.5");
  s.remote_media_id = "m";
  s.duration_seconds = 2.5;
  shown = SnapshotJson(s);
  EXPECT_EQ(shown["remote_media_id"], "m");
  EXPECT_FALSE(shown.contains("media_record_error"));
  EXPECT_EQ(json::Dump(shown["duration_seconds"]), "2.5");
}

TEST(StatusTest, ListingMergesTableAndLogAndSorts) {
  Env env;
  const std::string w = NewUUID(), x = NewUUID(), y = NewUUID(), z = NewUUID(), live = NewUUID();
  // Times overlap between jobs on purpose, and the entries of x and y are interleaved, so the
  // listing has to group them by job id rather than by their neighbours.
  WriteLog(env, {
                    Entry(x, "exported", 1000, 1001, "good"),
                    Entry(y, "exported", 1500, 1501),
                    Entry(x, "uploaded", 1004, 1005),
                    Entry(z, "failed", 1200, 1201),
                    Entry(y, "failed", 1502, 1503),
                    Entry(w, "exported", 1999, 2000),
                    Entry(live, "exported", 3000, 3001),
                });
  auto p = env.Make();
  // The long sleep keeps this job running while the listing is read. It takes an id that also has
  // a log entry, to see which of the two sources wins.
  auto r = Request(env.Input("live.mp4"), {Level("a")}, "mp4", {{"fake_sleep", "30"}});
  r.id = live;
  ASSERT_TRUE(p->StartJob(r));

  auto rows = p->ListJobs();
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  for (const auto& row : *rows) order.push_back(row.id);
  // Finished jobs come first, then the running one, then the failed ones, and within a group the
  // later created leads: w (1999) before x (1000), y (1500) before z (1200). Creation time alone
  // does not decide, since live has the latest entry, 3000, and still comes third.
  EXPECT_THAT(order, ElementsAre(w, x, live, y, z));

  const auto& rx = (*rows)[1];
  EXPECT_EQ(rx.status, "completed");
  EXPECT_EQ(rx.progress, 100);
  // The row spans both entries of x: the earliest creation, 1000, and the latest export, 1005. The
  // preset comes from the first entry, as the second names none.
  EXPECT_EQ(rx.created_at, Time::FromUnix(1000));
  EXPECT_EQ(rx.updated_at, Time::FromUnix(1005));
  EXPECT_EQ(rx.completed_at, Time::FromUnix(1005));
  EXPECT_EQ(rx.preset, "good");
  EXPECT_EQ(rx.file_name, x.substr(0, 8) + ".mp4");
  EXPECT_TRUE(rx.started_at.IsZero());

  const auto& rlive = (*rows)[2];
  EXPECT_EQ(rlive.preset, "test") << "listed once, from the table";
  EXPECT_EQ(rlive.file_name, "live.mp4");

  const auto& ry = (*rows)[3];
  EXPECT_EQ(ry.status, "failed");
  // One of y's two entries was exported, which gives 50; z has one entry and it failed, which
  // gives 0.
  EXPECT_EQ(ry.progress, 50);
  EXPECT_EQ(ry.error, "Partial failure - some files were not exported");
  // No entry of y names a preset, so the listing falls back to this word, capitalised unlike the
  // detailed status of the restarted job above.
  EXPECT_EQ(ry.preset, "Custom");
  const auto& rz = (*rows)[4];
  EXPECT_EQ(rz.progress, 0);
  EXPECT_EQ(rz.error, "Export failed - no files were exported");

  // The detailed status counts one exported entry as done.
  EXPECT_EQ(StatusOf(*p, y), "completed");
  // Exported at 1501, not created at 1500.
  EXPECT_EQ(Field(*p, y, "created_at"), Time::FromUnix(1501).UTC().Format());
  EXPECT_EQ(Field(*p, y, "duration_seconds"), "12.5");
  // Both entries of y hold 3.25, so the value shown is not their sum.
  EXPECT_EQ(Field(*p, y, "processing_duration_seconds"), "3.25");
  EXPECT_EQ(StatusOf(*p, z), "failed");
}

TEST(StatusTest, ListingAfterRestartShowsTheNewestOfALongLog) {
  Env env;
  constexpr int kJobs = 10000, kPerJob = 5;  // 50,000 entries
  std::vector<models::ExportLog> entries;
  std::vector<std::string> ids;
  entries.reserve(kJobs * kPerJob);
  for (int j = 0; j < kJobs; ++j) {
    ids.push_back(NewUUID());
    for (int k = 0; k < kPerJob; ++k) {
      // Jobs are 10 seconds apart and their entries 1 second, so a higher index means a newer job
      // and no two jobs overlap.
      const int64_t t = 1700000000 + j * 10 + k;
      entries.push_back(Entry(ids.back(), "exported", t, t));
      // Only the jobs this test reads need their files on disk.
      if (j > 0 && j < kJobs - 202) entries.back().output_path = "/not/read.mp4";
    }
  }
  // Three more, so the newest 1,000 span the log's last two pages.
  const std::string newest = NewUUID();
  for (int k = 0; k < 3; ++k) entries.push_back(Entry(newest, "exported", 1800000000 + k, 1800000000 + k));
  WriteLog(env, entries);
  auto p = env.Make();
  auto rows = p->ListJobs();
  ASSERT_TRUE(rows);
  // 3 entries of the newest job, then 997 more: 199 whole jobs and two
  // entries of the one before them.
  ASSERT_EQ(rows->size(), 201u);
  EXPECT_EQ(rows->front().id, newest) << "the newest job comes first";
  // 997 = 199 * 5 + 2: jobs 9801 to 9999 are whole, and 9800 comes in with two of its entries.
  EXPECT_EQ(rows->back().id, ids[kJobs - 200]);
  // The files of job 0 do exist, so it is the limit on entries that keeps it out of the listing,
  // not a missing folder.
  for (const auto& row : *rows) EXPECT_NE(row.id, ids.front());
  EXPECT_EQ(StatusOf(*p, ids.front()), "completed") << "an old job is still found by id";
}

}  // namespace
}  // namespace tidemill::processor

namespace tidemill::processor {
namespace {

// Entries exist only for renditions that finished: after a restart a job that
// failed or was cancelled after its first level, or was deleted with its
// files, never reads "completed"; a whole one does. The entries stay.
TEST(StatusTest, AfterARestartOnlyWholeJobsReadCompleted) {
  Env env;
  const std::string counter = (env.dir / "calls").string();
  std::string whole, failed, cancelled, deleted;
  {
    auto before = env.Make(ProcessorOptions{.retry_delay = 1ms});
    auto ok = Request(env.Input(), {Level("a"), Level("b")}, "hls", {{"fake_write_output", "1"}});
    whole = ok.id;
    // Every run renders level a and fails on level b.
    auto bad = Request(env.Input(), {Level("a"), Level("b")}, "hls",
                       {{"fake_write_output", "1"}, {"fake_fail_calls", counter + ":2,4,6,8"}});
    failed = bad.id;
    auto gone = Request(env.Input(), {Level("a")}, "mp4", {{"fake_write_output", "1"}});
    deleted = gone.id;
    for (const auto& r : {ok, bad, gone}) ASSERT_TRUE(before->StartJob(r));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(*before, whole) == "completed"; }));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(*before, failed) == "failed"; }, 30s));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(*before, deleted) == "completed"; }));
    ASSERT_TRUE(before->DeleteJob(deleted, true));

    auto slow =
        Request(env.Input(), {Level("a"), Level("b")}, "hls", {{"fake_write_output", "1"}, {"fake_sleep", "1"}});
    cancelled = slow.id;
    ASSERT_TRUE(before->StartJob(slow));
    // Waits until level a has its log entry, so that the cancelled job leaves something behind for
    // the restarted processor to misread.
    ASSERT_TRUE(WaitFor([&] {
      auto logs = before->file_tracker()->GetExportLogs(cancelled, 1, 10);
      return logs && !logs->logs.empty();
    }));
    ASSERT_TRUE(before->CancelJob(cancelled));
    // The folder can go some time after CancelJob returns, and the check after the restart depends
    // on it being gone.
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(env.OutputDir(cancelled)); }));
  }

  auto after = env.Make();
  EXPECT_EQ(StatusOf(*after, whole), "completed");
  EXPECT_EQ(StatusOf(*after, failed), "failed");
  EXPECT_EQ(Field(*after, failed, "error"), kOutputIncomplete);
  EXPECT_EQ(StatusOf(*after, cancelled), "<job not found>");
  EXPECT_EQ(StatusOf(*after, deleted), "<job not found>");
  auto rows = after->ListJobs();
  ASSERT_TRUE(rows);
  std::map<std::string, models::JobStatus> by_id;
  for (const auto& row : *rows) by_id[row.id] = row;
  ASSERT_EQ(by_id.size(), 2u) << "jobs whose folder is gone are not listed";
  EXPECT_EQ(by_id[whole].status, "completed");
  EXPECT_EQ(by_id[whole].progress, 100);
  EXPECT_EQ(by_id[failed].status, "failed");
  // One level was finished, but an incomplete job must not show full progress.
  EXPECT_LT(by_id[failed].progress, 100);
  EXPECT_EQ(by_id[failed].error, kOutputIncomplete);
  // Shows that the two unknown jobs are hidden because their files are gone, not because their
  // entries were erased.
  for (const auto& id : {failed, cancelled, deleted}) {
    auto logs = after->file_tracker()->GetExportLogs(id, 1, 100);
    ASSERT_TRUE(logs);
    EXPECT_FALSE(logs->logs.empty()) << "the entries of " << id << " stay";
  }
}

}  // namespace
}  // namespace tidemill::processor
