/*
 * Tests how queue control keeps three records in step: the queue items, the tracks of the title
 * project and the jobs. The fixture runs a real title manager, queue manager and queue processor
 * over one temporary folder, with only the jobs faked. A test writes tracks and items into a
 * chosen, often contradictory, state, calls one control operation such as cancel, retry, start,
 * repair or reconcile, then reads everything back. Workers are not needed for that: running items
 * are made by setting their status by hand, and running work by registering a counter as its
 * cancel function. Two small tests at the end cover the recognition of cancellation errors and the
 * registry of cancel functions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "queues/fake_jobs.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::queues {
namespace {

namespace fs = std::filesystem;
using models::TitleTrack;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// Builds an audio track with the given status words, where an empty word means that stage has
// none. The error is preset to "old error" so that a test can tell an operation that clears or
// replaces the error from one that leaves it alone.
TitleTrack T(const std::string& id, const std::string& transcode = "", const std::string& upload = "",
             const std::string& analyze = "", const std::string& job_id = "") {
  TitleTrack t;
  t.id = id;
  t.media_type = "audio";
  t.transcode_status = transcode;
  t.upload_status = upload;
  t.analyze_status = analyze;
  t.job_id = job_id;
  t.error = "old error";
  return t;
}

// The members are declared so that destruction, which runs in reverse, ends the processor first,
// then the fake jobs, the queues and the manager it works with, and the temporary folder last.
class QueueControlTest : public ::testing::Test {
 protected:
  // Opens the title manager and the queue manager on the same folder. TranscodeRetryTable calls
  // this again for each of its cases, so it must replace every member that carries state, the fake
  // jobs and the log included.
  void SetUp() override {
    log_ = std::make_shared<std::ostringstream>();
    auto m = titles::NewManager((tmp_ / "titles").string(), logger::ToStream(log_));
    ASSERT_TRUE(m) << m.error().what();
    manager_ = *m;
    auto q = NewQueueManager((tmp_ / "titles").string());
    ASSERT_TRUE(q) << q.error().what();
    queues_ = *q;
    jobs_ = std::make_shared<FakeJobs>();
    Build();
  }

  // Makes a new processor over whatever queues_ and jobs_ hold now. It stands apart from SetUp so
  // that a test can swap in queues read again from disk and then build the processor a restarted
  // service would have.
  void Build() {
    QueueProcessorOptions o;
    o.manager = manager_;
    o.queues = queues_;
    o.jobs = jobs_;
    o.logger = logger::ToStream(log_);
    qp_ = std::make_unique<QueueProcessor>(std::move(o));
    // Zero turns both retention periods off, so no test removes files unless it sets the periods
    // itself.
    qp_->SetRetention(std::chrono::hours(0), std::chrono::hours(0));
  }

  // A project "book" holding `tracks`.
  void Project(std::vector<TitleTrack> tracks, const std::string& app_id = "app-1") {
    // The project is created with a fixed app id, and the update below then replaces it with the
    // argument, which is how a test gets a project whose app id is empty. The other tests address
    // the project by its slug, hence the check that it is "book".
    auto p = manager_->CreateProject(titles::CreateProjectInput{.Title = "Book", .AppID = "app-1"});
    ASSERT_TRUE(p) << p.error().what();
    ASSERT_EQ(p->slug, "book");
    // The tracks are stored as given, without going through the queues, so a track can claim a
    // status that no item backs up.
    ASSERT_TRUE(manager_->UpdateProject("book", [&](titles::Project& pr) -> Status {
      pr.tracks = tracks;
      pr.app_id = app_id;
      return Ok();
    }));
  }

  // Loads the project again on each call, so the result is what was saved and not a copy from
  // before the operation. An unknown id fails the test and gives an empty track.
  TitleTrack Track(const std::string& id) {
    auto p = manager_->LoadProject("book");
    EXPECT_TRUE(p);
    for (const auto& t : p->tracks) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no track " << id;
    return {};
  }

  // Returns the single item of a list. Any other count fails the test, but an empty list still
  // gives a default item, so the caller's next comparison fails normally instead of reading past
  // the end.
  template <class Item>
  static Item Only(const std::vector<Item>& items) {
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? Item{} : items[0];
  }

  TempDir tmp_;
  std::shared_ptr<std::ostringstream> log_;
  std::shared_ptr<titles::Manager> manager_;
  std::shared_ptr<QueueManager> queues_;
  std::shared_ptr<FakeJobs> jobs_;
  std::unique_ptr<QueueProcessor> qp_;
};

// Cancels one item of each kind and follows the effects in the item, the registered run, the job
// and the track.
TEST_F(QueueControlTest, CancelMarksStopsTheRunCancelsTheJobAndNotesTheTrack) {
  Project({T("t1", "processing", "queued", "queued"), T("t2")});
  ASSERT_TRUE(manager_->UpdateTrack("book", "t2", [](TitleTrack& t) -> Status {
    t.metadata["captions_status"] = "queued";
    return Ok();
  }));
  // One job the fake will agree to cancel and one it will refuse, since a completed job is no
  // longer active.
  jobs_->status = {{"job-run", "processing"}, {"job-done", "completed"}};
  auto tr = queues_->transcode().Enqueue("book", "t1", "", false);
  // Stands in for a worker that has started the item: the status and the job id are what the
  // cancel reads to find the job.
  ASSERT_TRUE(queues_->transcode().Update(tr->id, [](TranscodeQueueItem& i) {
    i.status = "processing";
    i.job_id = "job-run";
  }));
  auto up = queues_->upload().Enqueue("book", "t1", "job-done");
  auto an = queues_->analyze().Enqueue("book", "t1");
  auto cap = queues_->caption().Enqueue("book", "t2", {"en"});
  int upload_runs_stopped = 0, analyze_runs_stopped = 0, caption_runs_stopped = 0;
  // Each counter takes the place of a worker's stop function, registered under the item's kind and
  // id. The transcode item gets none, as its run is stopped through its job.
  qp_->setCancel(QueueProcessor::RegistryKind::kUpload, up->id, [&] { ++upload_runs_stopped; });
  qp_->setCancel(QueueProcessor::RegistryKind::kAnalyze, an->id, [&] { ++analyze_runs_stopped; });
  qp_->setCancel(QueueProcessor::RegistryKind::kCaption, cap->id, [&] { ++caption_runs_stopped; });

  ASSERT_TRUE(qp_->CancelTranscode(tr->id));
  ASSERT_TRUE(qp_->CancelUpload(up->id));  // the finished job refuses; ignored
  ASSERT_TRUE(qp_->CancelAnalyze(an->id));
  ASSERT_TRUE(qp_->CancelCaption(cap->id));
  // The fake records refused calls too, so job-done appears here although its status below is
  // still "completed".
  EXPECT_EQ(jobs_->cancelled, (std::vector<std::string>{"job-run", "job-done"}));
  EXPECT_EQ(jobs_->status["job-run"], "cancelled");
  EXPECT_EQ(jobs_->status["job-done"], "completed");
  EXPECT_EQ(upload_runs_stopped, 1);
  EXPECT_EQ(analyze_runs_stopped, 1);
  EXPECT_EQ(caption_runs_stopped, 1);
  EXPECT_EQ(Only(queues_->transcode().List()).status, "cancelled");
  EXPECT_EQ(Only(queues_->caption().List()).status, "cancelled");
  const TitleTrack t1 = Track("t1");
  EXPECT_EQ(t1.transcode_status, "cancelled");
  EXPECT_EQ(t1.upload_status, "cancelled");
  EXPECT_EQ(t1.analyze_status, "cancelled");
  // All three of these cancels note the track, and the "old error" it started with is cleared.
  EXPECT_EQ(t1.error, "");
  // A queued caption stays queued: only a running one reads cancelled.
  EXPECT_EQ(Track("t2").metadata.at("captions_status"), "queued");

  // A second cancel succeeds and repeats the job cancel.
  ASSERT_TRUE(qp_->CancelTranscode(tr->id));
  // The third entry is job-run again. The fake refuses it this time because the job is already
  // cancelled, and the cancel of the item succeeds regardless.
  EXPECT_EQ(jobs_->cancelled.size(), 3u);
}

TEST_F(QueueControlTest, CancelOfAFinishedItemTouchesNeitherJobNorTrack) {
  Project({T("t1", "failed")});
  // The job is left active on purpose: if the cancel went on to the job before checking the item's
  // status, the fake would accept it and the empty cancelled list below would show the mistake.
  jobs_->status = {{"job-1", "processing"}};
  auto tr = queues_->transcode().Enqueue("book", "t1", "", false);
  ASSERT_TRUE(queues_->transcode().Update(tr->id, [](TranscodeQueueItem& i) {
    i.status = "failed";
    i.job_id = "job-1";
  }));
  auto st = qp_->CancelTranscode(tr->id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "cannot cancel a failed item");
  EXPECT_TRUE(jobs_->cancelled.empty());
  EXPECT_EQ(Track("t1").error, "old error");
  EXPECT_EQ(qp_->CancelTranscode("nope").error().what(), "transcode queue item not found");
}

// The item here is merely pending while the track's metadata says "processing", so it is the
// track's own word that decides whether the note moves to "cancelled".
TEST_F(QueueControlTest, CaptionCancelMovesOnlyARunningCaption) {
  Project({T("t1")});
  ASSERT_TRUE(manager_->UpdateTrack("book", "t1", [](TitleTrack& t) -> Status {
    t.metadata["captions_status"] = "processing";
    return Ok();
  }));
  auto cap = queues_->caption().Enqueue("book", "t1", {});
  ASSERT_TRUE(qp_->CancelCaption(cap->id));
  EXPECT_EQ(Track("t1").metadata.at("captions_status"), "cancelled");
  EXPECT_EQ(Track("t1").error, "old error");  // the caption note keeps the error
}

// Two upload items share job-1, one ended and one running. Cancelling by job id when the ended one
// is removed would stop the upload that the other item is running.
TEST_F(QueueControlTest, RemovalCancelsOnlyLiveItems) {
  Project({T("t1", "", "uploading")});
  jobs_->status = {{"job-1", "uploading"}};
  // An old cancelled upload item of the job, and the re-upload running now.
  auto old = queues_->upload().Enqueue("book", "t1", "job-1");
  ASSERT_TRUE(queues_->upload().MarkCancelled(old->id));
  auto now = queues_->upload().Enqueue("book", "t1", "job-1");
  ASSERT_TRUE(queues_->upload().Update(now->id, [](UploadQueueItem& i) { i.status = "processing"; }));

  ASSERT_TRUE(qp_->RemoveUpload(old->id));
  EXPECT_TRUE(jobs_->cancelled.empty());
  EXPECT_EQ(jobs_->status["job-1"], "uploading");
  EXPECT_EQ(Track("t1").upload_status, "uploading");
  EXPECT_EQ(Only(queues_->upload().List()).id, now->id);

  ASSERT_TRUE(qp_->RemoveUpload(now->id));
  EXPECT_EQ(jobs_->cancelled, (std::vector<std::string>{"job-1"}));
  EXPECT_EQ(Track("t1").upload_status, "cancelled");
  EXPECT_TRUE(queues_->upload().List().empty());
  // Removing an id that is in no queue counts as success, so a repeated removal is harmless.
  EXPECT_TRUE(qp_->RemoveUpload("unknown"));
}

// Covers which job id survives a retry. A completed job's output is kept by leaving the id on both
// item and track; in the other accepted cases both ids are emptied, so that the next run starts
// without the old job.
TEST_F(QueueControlTest, TranscodeRetryTable) {
  struct Case {
    const char* name;
    const char* item_status;
    const char* item_job;
    const char* track_job;
    const char* job_status;  // "" for a job the processor does not know
    bool discard;
    std::string want_error;
    std::vector<std::string> want_discarded;
    const char* want_item_job;
    const char* want_track_job;
  };
  // Traced for the last row: the item has no job, so the track's job-9 is used; discard is set, so
  // job-9 is discarded although its output could have been reused, and both ids end up empty. In
  // the first row the refusal comes before the discard, so nothing is discarded and both ids stay
  // job-1.
  const Case cases[] = {
      {"running item is refused before anything is discarded", "processing", "job-1", "job-1", "processing", true,
       "cannot requeue item in status: processing", {}, "job-1", "job-1"},
      {"completed output is reused", "failed", "job-1", "job-1", "completed", false, "", {}, "job-1", "job-1"},
      {"failed job's output is not reused", "failed", "job-1", "job-1", "failed", false, "", {}, "", ""},
      {"unknown job is not reused", "cancelled", "job-1", "job-1", "", false, "", {}, "", ""},
      {"discard removes the output", "failed", "job-1", "job-1", "completed", true, "", {"job-1"}, "", ""},
      {"item without a job takes the track's", "failed", "", "job-9", "completed", true, "", {"job-9"}, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The folder goes first and SetUp follows, so the new managers open an empty folder, Project
    // gets the slug "book" again, and the fake's discarded list holds this case's calls alone.
    fs::remove_all(tmp_ / "titles");
    SetUp();
    Project({T("t1", "failed", "", "", tc.track_job)});
    // The status is filed under the job the retry will look up: the item's own, or the track's
    // when the item has none. An empty status leaves the job out of the map, which the fake
    // reports as not found.
    if (*tc.job_status) jobs_->status[tc.item_job[0] ? tc.item_job : tc.track_job] = tc.job_status;
    auto item = queues_->transcode().Enqueue("book", "t1", "best", true);
    ASSERT_TRUE(queues_->transcode().Update(item->id, [&](TranscodeQueueItem& i) {
      i.status = tc.item_status;
      i.job_id = tc.item_job;
    }));
    auto st = qp_->RetryTranscodeWithOptions(item->id, {.discard_output = tc.discard});
    if (tc.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().what();
      EXPECT_EQ(Only(queues_->transcode().List()).status, "pending");
      EXPECT_EQ(Track("t1").transcode_status, "queued");
      EXPECT_EQ(Track("t1").error, "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), tc.want_error);
      // "failed" is what Project stored, so a refused retry has not touched the track, even though
      // the item itself says "processing".
      EXPECT_EQ(Track("t1").transcode_status, "failed");
    }
    EXPECT_EQ(jobs_->discarded, tc.want_discarded);
    EXPECT_EQ(Only(queues_->transcode().List()).job_id, tc.want_item_job);
    EXPECT_EQ(Track("t1").job_id, tc.want_track_job);
  }
}

// The three items start from three different ended states, failed, cancelled and completed, and
// each can be requeued, so a finished caption item may be run again as well.
TEST_F(QueueControlTest, RetryOfTheOtherKindsRequeuesAndNotesTheTrack) {
  Project({T("t1", "", "failed", "cancelled")});
  auto up = queues_->upload().Enqueue("book", "t1", "job-1");
  auto an = queues_->analyze().Enqueue("book", "t1");
  auto cap = queues_->caption().Enqueue("book", "t1", {"en"});
  ASSERT_TRUE(queues_->upload().Update(up->id, [](UploadQueueItem& i) { i.status = "failed"; }));
  ASSERT_TRUE(queues_->analyze().MarkCancelled(an->id));
  ASSERT_TRUE(queues_->caption().Update(cap->id, [](CaptionQueueItem& i) { i.status = "completed"; }));
  ASSERT_TRUE(manager_->UpdateTrack("book", "t1", [](TitleTrack& t) -> Status {
    t.metadata["captions_status"] = "failed";
    return Ok();
  }));

  ASSERT_TRUE(qp_->RetryUpload(up->id));
  ASSERT_TRUE(qp_->RetryAnalyze(an->id));
  ASSERT_TRUE(qp_->RetryCaption(cap->id));
  const TitleTrack t = Track("t1");
  EXPECT_EQ(t.upload_status, "queued");
  EXPECT_EQ(t.analyze_status, "queued");
  EXPECT_EQ(t.metadata.at("captions_status"), "queued");
  EXPECT_EQ(t.error, "");
  // An upload retry keeps its job id, unlike a transcode retry whose output is not reused, because
  // the upload is of that job's output.
  EXPECT_EQ(Only(queues_->upload().List()).job_id, "job-1");
  // A pending item is not requeued again.
  EXPECT_EQ(qp_->RetryUpload(up->id).error().what(), "cannot requeue item in status: pending");
  EXPECT_EQ(qp_->RetryAnalyze("x").error().what(), "analyze queue item not found: x");
}

// Failed and cancelled items need attention and completed ones do not. The failed caption item is
// left out as well: it has no count in the result and keeps its status.
TEST_F(QueueControlTest, RetryAllAttentionCountsWhatItRequeued) {
  Project({T("t1"), T("t2"), T("t3")});
  auto failed = queues_->transcode().Enqueue("book", "t1", "", false);
  auto done = queues_->transcode().Enqueue("book", "t2", "", false);
  auto up = queues_->upload().Enqueue("book", "t3", "");
  auto cap = queues_->caption().Enqueue("book", "t1", {});
  ASSERT_TRUE(queues_->transcode().Update(failed->id, [](TranscodeQueueItem& i) { i.status = "failed"; }));
  ASSERT_TRUE(queues_->transcode().Update(done->id, [](TranscodeQueueItem& i) { i.status = "completed"; }));
  ASSERT_TRUE(queues_->upload().MarkCancelled(up->id));
  ASSERT_TRUE(queues_->caption().Update(cap->id, [](CaptionQueueItem& i) { i.status = "failed"; }));

  auto r = qp_->RetryAllAttention({});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::ToText(*r), R"({"transcode":1,"upload":1,"analyze":0})");
  EXPECT_EQ(Only(queues_->caption().List()).status, "failed");
  // Of the two transcode items, the failed one is now pending and the completed one is not.
  EXPECT_EQ(queues_->PendingCounts().transcode, 1);
}

// Whether a transcode item was interrupted depends on its job: job-gone is unknown to the fake and
// so not among the active jobs, while job-live is. The upload, analyze and caption items left
// processing are all requeued.
TEST_F(QueueControlTest, StartRecoversWhatAStoppedRunLeftProcessing) {
  Project({T("t1", "processing", "uploading", "processing", "job-gone"), T("t2", "processing", "", "", "job-live")});
  jobs_->status = {{"job-live", "processing"}};
  auto orphan = queues_->transcode().Enqueue("book", "t1", "", false);
  auto live = queues_->transcode().Enqueue("book", "t2", "", false);
  auto up = queues_->upload().Enqueue("book", "t1", "job-gone");
  auto an = queues_->analyze().Enqueue("book", "t1");
  auto cap = queues_->caption().Enqueue("book", "t1", {});
  ASSERT_TRUE(queues_->transcode().Update(orphan->id, [](TranscodeQueueItem& i) {
    i.status = "processing";
    i.job_id = "job-gone";
  }));
  ASSERT_TRUE(queues_->transcode().Update(live->id, [](TranscodeQueueItem& i) {
    i.status = "processing";
    i.job_id = "job-live";
  }));
  for (const auto& id : {up->id}) {
    ASSERT_TRUE(queues_->upload().Update(id, [](UploadQueueItem& i) { i.status = "processing"; }));
  }
  ASSERT_TRUE(queues_->analyze().Update(an->id, [](AnalyzeQueueItem& i) { i.status = "processing"; }));
  ASSERT_TRUE(queues_->caption().Update(cap->id, [](CaptionQueueItem& i) { i.status = "processing"; }));

  // A restart: everything read again from the files.
  auto reread = NewQueueManager((tmp_ / "titles").string());
  // Only the queues are reopened. The fake jobs carry over, so job-live still counts as running
  // after the restart.
  ASSERT_TRUE(reread);
  queues_ = *reread;
  Build();
  qp_->Start();
  EXPECT_TRUE(qp_->running());

  auto transcode = queues_->transcode().List();
  ASSERT_EQ(transcode.size(), 2u);
  EXPECT_EQ(transcode[0].status, "pending");
  // The dead job's id is dropped from the item, and from the track below, so the next run gets a
  // job of its own. The upload item keeps its id, since that names what to upload.
  EXPECT_EQ(transcode[0].job_id, "");
  EXPECT_EQ(transcode[1].status, "processing");  // its job still runs
  EXPECT_EQ(Only(queues_->upload().List()).status, "pending");
  EXPECT_EQ(Only(queues_->upload().List()).job_id, "job-gone");
  EXPECT_EQ(Only(queues_->analyze().List()).status, "pending");
  EXPECT_EQ(Only(queues_->caption().List()).status, "pending");
  const TitleTrack t1 = Track("t1");
  EXPECT_EQ(t1.transcode_status, "queued");
  EXPECT_EQ(t1.job_id, "");
  EXPECT_EQ(t1.upload_status, "queued");
  EXPECT_EQ(t1.analyze_status, "queued");
  EXPECT_EQ(Track("t2").transcode_status, "processing");
  // The four are the orphaned transcode, the upload, the analyze and the caption item; the
  // transcode with the live job is not counted.
  EXPECT_NE(log_->str().find("Re-queued 4 interrupted queue item(s) after startup"), std::string::npos) << log_->str();
  qp_->Stop();
}

// Checks both kinds of clean-up. The archive files are real and really removed, while the output
// folders are only what the fake answers with, so their part checks the keep set and the log line.
TEST_F(QueueControlTest, RetentionRemovesAgedArchivesAndStaleOutputs) {
  Project({T("t1", "completed", "queued", "", "job-keep")});
  const fs::path archive = tmp_ / "titles" / "book" / "input" / ".processed";
  WriteFile(archive / "old.mp4", std::string(2048, 'x'));
  WriteFile(archive / "new.mp4", "y");
  // Puts the file's modification time 3 * 3600 = 10800 seconds back, which is past both the
  // one-hour and the two-hour period set further down. new.mp4 keeps its fresh time and must stay.
  struct utimbuf aged{.actime = ::time(nullptr) - 3 * 3600, .modtime = ::time(nullptr) - 3 * 3600};
  ASSERT_EQ(::utime((archive / "old.mp4").c_str(), &aged), 0);
  jobs_->collect_answer = {.folders = 2, .bytes = 4096};

  // Both periods off: nothing happens and nothing is logged.
  qp_->collectGarbage();
  EXPECT_TRUE(fs::exists(archive / "old.mp4"));
  EXPECT_TRUE(jobs_->collected.empty());
  EXPECT_EQ(log_->str().find("Removed"), std::string::npos);

  qp_->SetRetention(std::chrono::hours(1), std::chrono::hours(2));
  qp_->collectGarbage();
  EXPECT_FALSE(fs::exists(archive / "old.mp4"));
  EXPECT_TRUE(fs::exists(archive / "new.mp4"));
  ASSERT_EQ(jobs_->collected.size(), 1u);
  // The keep set holds the job id of the track whose upload is still queued; without it the
  // collection could remove output that has yet to be uploaded.
  EXPECT_EQ(jobs_->collected[0], (std::set<std::string>{"job-keep"}));
  // The one aged file has 2048 bytes, shown as 2.0 KB; the one-byte new.mp4 is in neither figure.
  EXPECT_NE(log_->str().find("Removed 1 processed archive files (2.0 KB)"), std::string::npos) << log_->str();
  EXPECT_NE(log_->str().find("Removed 2 transcode output folders (4.0 KB)"), std::string::npos) << log_->str();
}

// With the project's app id empty, the document's queued upload cannot be enqueued, and the reason
// is written on the track. That does not make the reconciliation fail as a whole: t1 still gets
// its transcode and analyze items.
TEST_F(QueueControlTest, ReconcileEnqueuesQueuedTracksWithoutALiveItem) {
  TitleTrack doc = T("doc", "", "queued", "queued");
  doc.media_type = "document";
  Project({T("t1", "queued", "", "queued"), T("t2", "queued"), doc}, /*app_id=*/"");
  ASSERT_TRUE(queues_->transcode().Enqueue("book", "t2", "", false));  // pending: not enqueued again

  auto r = ReconcileQueuedTracks(*manager_, *queues_);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(json::ToText(*r), R"({"transcode_requeued":1,"upload_requeued":0,"analyze_requeued":1})");
  // One item is the pending one t2 already had, the other was added for t1.
  EXPECT_EQ(queues_->transcode().List().size(), 2u);
  EXPECT_EQ(Only(queues_->analyze().List()).track_id, "t1");  // the document's analyze check was skipped
  EXPECT_TRUE(queues_->upload().List().empty());
  EXPECT_EQ(Track("doc").error, "app_id is required on title project before upload");

  // A second run finds the live items and enqueues nothing.
  auto again = ReconcileQueuedTracks(*manager_, *queues_);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::ToText(*again), R"({"transcode_requeued":0,"upload_requeued":0,"analyze_requeued":0})");
}

// A crash between an item's write and its track's leaves the two apart;
// the repair takes the latest item's word wherever the track waits or runs
// while its item has ended, or rests while its item waits or runs.
TEST_F(QueueControlTest, TrackStatesAreRepairedFromTheirLatestItems) {
  // Uploads count as done only once the track is linked to a media record, so u2 has one and u1,
  // otherwise the same, does not.
  TitleTrack linked = T("u2", "", "uploading");
  linked.remote_media_id = "m-1";
  Project({T("c1", "queued"), T("f1", "", "", "processing"), T("d1", "processing"), T("u1", "", "uploading"), linked,
           T("p1", "completed"), T("x1", "", "failed"), T("r1", "pending"), T("n1", "queued"), T("o1", "queued"),
           T("l1", "completed")});
  // Puts a transcode item into a given state. The error is written each time, so leaving the
  // argument out clears it. A failed assertion in here ends this helper but not the test.
  auto set = [&](const std::string& id, const std::string& status, const std::string& error = "") {
    ASSERT_TRUE(queues_->transcode().Update(id, [&](TranscodeQueueItem& i) {
      i.status = status;
      i.error = error;
    }));
  };
  auto c1 = queues_->transcode().Enqueue("book", "c1", "", false);
  ASSERT_TRUE(queues_->transcode().MarkCancelled(c1->id));
  auto f1 = queues_->analyze().Enqueue("book", "f1");
  ASSERT_TRUE(queues_->analyze().Update(f1->id, [](AnalyzeQueueItem& i) {
    i.status = "failed";
    i.error = "tool crashed";
  }));
  set(queues_->transcode().Enqueue("book", "d1", "", false)->id, "completed");
  for (const char* t : {"u1", "u2"}) {
    auto u = queues_->upload().Enqueue("book", t, "job");
    ASSERT_TRUE(queues_->upload().Update(u->id, [](UploadQueueItem& i) { i.status = "completed"; }));
  }
  // A pending item beside a track that reads "completed", the case of a track at rest while its
  // item waits.
  ASSERT_TRUE(queues_->transcode().Enqueue("book", "p1", "", false));
  auto x1 = queues_->upload().Enqueue("book", "x1", "job");
  ASSERT_TRUE(queues_->upload().Update(x1->id, [](UploadQueueItem& i) { i.status = "processing"; }));
  set(queues_->transcode().Enqueue("book", "r1", "", false)->id, "completed");
  // o1: a completed item, then a newer one cancelled.
  set(queues_->transcode().Enqueue("book", "o1", "", false)->id, "completed");
  ASSERT_TRUE(queues_->transcode().MarkCancelled(queues_->transcode().Enqueue("book", "o1", "", false)->id));
  // l1: a failed item retried after a newer one completed: the live one is
  // the latest, though it stands first in the list.
  auto l1 = queues_->transcode().Enqueue("book", "l1", "", false);
  set(l1->id, "failed", "disk");
  set(queues_->transcode().Enqueue("book", "l1", "", false)->id, "completed");
  // Requeueing makes the older item live again without moving it, so taking the last list entry as
  // the latest would wrongly give "completed" for l1.
  ASSERT_TRUE(queues_->transcode().Requeue(l1->id, {}));

  // The eight are c1, f1, d1, u2, p1, x1, o1 and l1. The tracks u1, r1 and n1 are left as they
  // were and not counted.
  EXPECT_EQ(RepairTrackStates(*manager_, *queues_), 8);
  struct Want {
    const char* id;
    std::string TitleTrack::*field;
    const char* status;
    const char* error;
  };
  // The error follows the new status: a failed item brings its own, a cancelled or live one clears
  // it, and a completed one leaves it, which is why d1 and u2 still read "old error". A pending
  // item reads "queued" on the track and a running upload "uploading".
  const Want wants[] = {
      {"c1", &TitleTrack::transcode_status, "cancelled", ""},
      {"f1", &TitleTrack::analyze_status, "failed", "tool crashed"},
      {"d1", &TitleTrack::transcode_status, "completed", "old error"},
      {"u1", &TitleTrack::upload_status, "uploading", "old error"},  // no media record: not done
      {"u2", &TitleTrack::upload_status, "completed", "old error"},
      {"p1", &TitleTrack::transcode_status, "queued", ""},
      {"x1", &TitleTrack::upload_status, "uploading", ""},
      {"r1", &TitleTrack::transcode_status, "pending", "old error"},  // reset on purpose: kept
      {"n1", &TitleTrack::transcode_status, "queued", "old error"},   // no item: the reconciliation's
      {"o1", &TitleTrack::transcode_status, "cancelled", ""},
      {"l1", &TitleTrack::transcode_status, "queued", ""},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const TitleTrack t = Track(w.id);
    EXPECT_EQ(t.*w.field, w.status);
    EXPECT_EQ(t.error, w.error);
  }
  // A second pass changes nothing, so the repair can be run at every start.
  EXPECT_EQ(RepairTrackStates(*manager_, *queues_), 0);
}

// The captions status, kept in the track's metadata, follows its latest
// caption item as the other kinds do; a status that was missing stays
// missing, even on a track saved for another kind's repair.
TEST_F(QueueControlTest, CaptionsStatusIsRepairedFromItsLatestItem) {
  // A null status leaves the metadata key out altogether, which is a different state from a key
  // with an empty value.
  auto with_captions = [](TitleTrack t, const char* status) {
    if (status != nullptr) t.metadata["captions_status"] = status;
    return t;
  };
  struct Case {
    const char* id;
    const char* track_status;  // null: no captions status
    const char* item_status;   // null: no caption item
    const char* item_error;
    const char* want;  // null: still missing
    const char* want_error;
  };
  // In "agrees" the statuses already match, so the item's error is not copied over and "old error"
  // stays: the error changes only together with the status.
  const Case cases[] = {
      {"failed", "processing", "failed", "tool crashed", "failed", "tool crashed"},
      {"cancelled", "queued", "cancelled", "", "cancelled", ""},
      {"completed", "processing", "completed", "", "completed", "old error"},
      {"pending", "failed", "pending", "", "queued", ""},
      {"running", "completed", "processing", "", "processing", ""},
      {"agrees", "failed", "failed", "tool crashed", "failed", "old error"},
      {"no-item", "processing", nullptr, "", "processing", "old error"},
      // The transcode side is repaired; the captions status stays missing.
      {"missing", nullptr, "completed", "", nullptr, "old error"},
  };
  std::vector<TitleTrack> tracks;
  for (const Case& c : cases) {
    // Only the track "missing" gets a transcode status, so that it is saved for a transcode repair
    // and could pick up a captions status by accident.
    tracks.push_back(with_captions(T(c.id, std::string(c.id) == "missing" ? "queued" : ""), c.track_status));
  }
  Project(tracks);
  auto missing = queues_->transcode().Enqueue("book", "missing", "", false);
  ASSERT_TRUE(queues_->transcode().Update(missing->id, [](TranscodeQueueItem& i) { i.status = "completed"; }));
  for (const Case& c : cases) {
    if (c.item_status == nullptr) continue;
    auto item = queues_->caption().Enqueue("book", c.id, {"en"});
    ASSERT_TRUE(item) << item.error().what();
    ASSERT_TRUE(queues_->caption().Update(item->id, [&](models::CaptionQueueItem& i) {
      i.status = c.item_status;
      i.error = c.item_error;
    }));
  }

  // Five captions repairs, from "failed" to "running", and the transcode repair of "missing". The
  // tracks "agrees" and "no-item" need no change.
  EXPECT_EQ(RepairTrackStates(*manager_, *queues_), 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const TitleTrack t = Track(c.id);
    // Looking the key up with find keeps a missing status distinguishable from an empty one.
    const auto status = t.metadata.find("captions_status");
    if (c.want == nullptr) {
      EXPECT_EQ(status, t.metadata.end());
    } else {
      ASSERT_NE(status, t.metadata.end());
      EXPECT_EQ(status->second, c.want);
    }
    EXPECT_EQ(t.error, c.want_error);
  }
  EXPECT_EQ(Track("missing").transcode_status, "completed");
  EXPECT_EQ(RepairTrackStates(*manager_, *queues_), 0);
}

// Tracks left "queued" beside their only, cancelled, items are repaired and
// not run again; a track without any item is still enqueued.
TEST_F(QueueControlTest, ReconcileNeverRequeuesATrackWhoseLatestItemWasCancelled) {
  Project({T("t1", "queued", "queued", "queued"), T("t2", "queued")});
  auto tr = queues_->transcode().Enqueue("book", "t1", "", false);
  auto up = queues_->upload().Enqueue("book", "t1", "job");
  auto an = queues_->analyze().Enqueue("book", "t1");
  ASSERT_TRUE(queues_->transcode().MarkCancelled(tr->id));
  ASSERT_TRUE(queues_->upload().MarkCancelled(up->id));
  ASSERT_TRUE(queues_->analyze().MarkCancelled(an->id));

  auto r = ReconcileQueuedTracks(*manager_, *queues_);
  ASSERT_TRUE(r) << r.error().what();
  // The single transcode is t2, which has no item at all. The repair has to come before the
  // enqueueing: with t1 still reading "queued" and no live item beside it, it would look like work
  // that was lost.
  EXPECT_EQ(json::ToText(*r), R"({"transcode_requeued":1,"upload_requeued":0,"analyze_requeued":0})");
  const TitleTrack t1 = Track("t1");
  EXPECT_EQ(t1.transcode_status, "cancelled");
  EXPECT_EQ(t1.upload_status, "cancelled");
  EXPECT_EQ(t1.analyze_status, "cancelled");
  ASSERT_EQ(queues_->transcode().List().size(), 2u);
  EXPECT_EQ(queues_->transcode().List()[1].track_id, "t2");
}

// Neither item is processing, so the recovery has nothing to requeue and both changes come from
// the repair step of Start.
TEST_F(QueueControlTest, StartRepairsTrackStatesAfterTheRecovery) {
  Project({T("t1", "queued"), T("t2", "processing")});
  auto cancelled = queues_->transcode().Enqueue("book", "t1", "", false);
  ASSERT_TRUE(queues_->transcode().MarkCancelled(cancelled->id));
  auto done = queues_->transcode().Enqueue("book", "t2", "", false);
  ASSERT_TRUE(queues_->transcode().Update(done->id, [](TranscodeQueueItem& i) { i.status = "completed"; }));
  qp_->Start();
  qp_->Stop();
  EXPECT_EQ(Track("t1").transcode_status, "cancelled");
  EXPECT_EQ(Track("t2").transcode_status, "completed");
  EXPECT_NE(log_->str().find("Repaired the status of 2 track(s) from their queue items"), std::string::npos)
      << log_->str();
}

// Enqueue A, cancel A, enqueue B, retry A: the retry is refused as a second
// enqueue is, before the old job's output is touched.
TEST_F(QueueControlTest, ARetryBesideANewerLiveItemIsRefused) {
  Project({T("t1")});
  auto a = queues_->transcode().Enqueue("book", "t1", "", false);
  // The fake does not know job-a, so it would refuse to cancel it; the cancel of the item below
  // must succeed all the same.
  ASSERT_TRUE(queues_->transcode().Update(a->id, [](TranscodeQueueItem& i) { i.job_id = "job-a"; }));
  ASSERT_TRUE(qp_->CancelTranscode(a->id));
  // Accepted because A is no longer live. From here on the track has a live item, which is what
  // blocks the retry of A.
  auto b = queues_->transcode().Enqueue("book", "t1", "", false);
  ASSERT_TRUE(b) << b.error().what();

  auto retried = qp_->RetryTranscodeWithOptions(a->id, {.discard_output = true});
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().what(), std::string("track already queued for transcoding"));
  EXPECT_TRUE(jobs_->discarded.empty());
  auto all = qp_->RetryAllAttention({});
  ASSERT_TRUE(all);
  // The bulk retry passes over the blocked item and reports success with a count of zero, where
  // the single retry returns an error.
  EXPECT_EQ(all->transcode, 0);
  EXPECT_EQ(queues_->transcode().List()[0].status, "cancelled");
}

// isCancelErr accepts a cancellation error, one wrapped in another error, and the words "context
// cancelled" in any case inside a longer message. uploadErrLooksCancelled is stricter about the
// text: "Canceled" alone matches, but "cancelled by disk" does not, so a failure that merely
// contains the word is still a failure.
TEST(CancelErrorsTest, RecognisesCancellations) {
  EXPECT_TRUE(isCancelErr(Error::Cancelled()));
  EXPECT_TRUE(isCancelErr(Error::Wrap("upload", Error::Cancelled())));
  EXPECT_TRUE(isCancelErr(Error("tus: Context Cancelled by user")));
  EXPECT_FALSE(isCancelErr(Error("connection refused")));
  EXPECT_TRUE(uploadErrLooksCancelled(processor::JobSnapshot{.upload_error = "Canceled"}));
  EXPECT_FALSE(uploadErrLooksCancelled(processor::JobSnapshot{}));
  EXPECT_FALSE(uploadErrLooksCancelled(processor::JobSnapshot{.upload_error = "cancelled by disk"}));
}

// The registry needs no manager, queues or jobs, so a processor with empty options is enough. One
// id holds one cancel function per kind, and registering another calls the older one first, so two
// runs of the same item do not go on side by side.
TEST(CancelRegistryTest, ASecondRegistrationStopsTheOlderRun) {
  QueueProcessor qp(QueueProcessorOptions{});
  int first = 0, second = 0;
  qp.setCancel(QueueProcessor::RegistryKind::kAnalyze, "a", [&] { ++first; });
  qp.setCancel(QueueProcessor::RegistryKind::kAnalyze, "a", [&] { ++second; });
  EXPECT_EQ(first, 1);
  qp.invokeCancel(QueueProcessor::RegistryKind::kAnalyze, "a");
  qp.invokeCancel(QueueProcessor::RegistryKind::kAnalyze, "a");  // stays registered until cleared
  // Both calls reached the second function, while the first, already replaced, was not called
  // again.
  EXPECT_EQ(second, 2);
  qp.clearCancel(QueueProcessor::RegistryKind::kAnalyze, "a");
  qp.invokeCancel(QueueProcessor::RegistryKind::kAnalyze, "a");
  qp.invokeCancel(QueueProcessor::RegistryKind::kUpload, "a");  // another registry
  // Still 2: after clearCancel the id has no function, and the upload registry never had one for
  // it, so both calls do nothing.
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace tidemill::queues
