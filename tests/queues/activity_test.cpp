/*
 * Checks how the activity list and the queue summaries are put together from two sources: the
 * statuses stored on tracks and the items in the queues. Track statuses are turned into entries
 * first; the queue items are then merged in, leaving one entry for a track and kind of event,
 * chosen by score. The summaries work differently: the latest queue item of a track decides, and
 * the track's own status counts where there is no item. Queue tests put items straight into a
 * state by enqueueing and then updating them, so no worker runs.
 */
#include "queues/activity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "queues/queue_manager.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::queues {
namespace {

using models::TitleProjectMetadata;
using models::TitleTrack;
using models::TrackActivityEntry;

// A fixed starting point keeps the expected order and text the same on every run; a larger offset
// is a newer time.
Time At(int seconds) { return Time::FromUnix(1767225600 + seconds); }

// An empty status stands for work never asked for, which is why the three default to it.
TitleTrack Tr(const std::string& id, int updated, const std::string& transcode = "", const std::string& upload = "",
              const std::string& analyze = "") {
  TitleTrack t;
  t.id = id;
  t.title = "Chapter " + id;
  t.chapter_number = 3;
  t.media_type = "audio";
  t.transcode_status = transcode;
  t.upload_status = upload;
  t.analyze_status = analyze;
  t.updated_at = At(updated);
  return t;
}

TitleProjectMetadata P(const std::string& slug, std::vector<TitleTrack> tracks) {
  TitleProjectMetadata p;
  p.slug = slug;
  p.title = "Title of " + slug;
  p.tracks = std::move(tracks);
  return p;
}

// Returns the first match or null. The pointer leads into the given vector, so that vector has to
// outlive it unchanged.
const TrackActivityEntry* Find(const std::vector<TrackActivityEntry>& entries, const std::string& track,
                               const std::string& event) {
  for (const auto& e : entries) {
    if (e.track_id == track && e.event_type == event) return &e;
  }
  return nullptr;
}

TEST(ActivityTest, TrackEntriesFollowTheTrackStatuses) {
  TitleTrack doc = Tr("doc", 5, "", "pending");
  doc.media_type = "document";
  // An error on a document counts more than its status: the upload is "pending", yet its entry
  // must read "failed" with this text as the detail.
  doc.error = "EPUB is not valid";
  TitleTrack uploaded = Tr("up", 7, "completed", "completed");
  uploaded.remote_media_id = "m-9";
  TitleTrack plain = Tr("plain", 6, "pending", "", "skipped");
  TitleTrack stopped = Tr("stopped", 8, "cancelled", "queued", "processing");
  stopped.source_filename = "file.mp3";
  // Without a title the entry falls back to the source file name.
  stopped.title = "";
  const auto entries = TrackActivityEntries({P("book", {doc, uploaded, plain, stopped})});

  // Newest first.
  ASSERT_FALSE(entries.empty());
  // The entries are sorted by the tracks' update times: 8 for stopped, 7 for up and 5 for doc.
  EXPECT_EQ(entries.front().track_id, "stopped");
  EXPECT_EQ(entries.back().track_id, "doc");
  // No entry for pending or skipped work, nor for an upload never asked.
  EXPECT_EQ(Find(entries, "plain", "transcode"), nullptr);
  EXPECT_EQ(Find(entries, "plain", "upload"), nullptr);
  EXPECT_EQ(Find(entries, "plain", "analyze"), nullptr);
  const auto* d = Find(entries, "doc", "upload");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, "failed");
  EXPECT_EQ(d->detail, "EPUB is not valid");
  EXPECT_EQ(Find(entries, "up", "upload")->detail, "Uploaded (media m-9)");
  const auto* s = Find(entries, "stopped", "transcode");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->status, "cancelled");
  EXPECT_EQ(s->track_title, "file.mp3");
  EXPECT_EQ(Find(entries, "stopped", "upload")->detail, "Waiting in upload queue");
  // Compared as text, so the order of the keys counts too. Values that are not set, such as the
  // detail, progress and job id, have no key at all.
  EXPECT_EQ(json::ToText(*Find(entries, "stopped", "analyze")),
            R"({"id":"book:stopped:analyze","title_slug":"book","title_name":"Title of book","track_id":"stopped",)"
            R"("track_title":"file.mp3","chapter_number":3,"event_type":"analyze","status":"processing",)"
            R"("source":"track","timestamp":")" +
                At(8).Format() + R"("})");
}

class ActivityQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = NewQueueManager((tmp_ / "titles").string());
    ASSERT_TRUE(q) << q.error().what();
    q_ = *q;
  }
  // Brings a new item straight to the wanted state and returns its id. Called twice for one track
  // it can leave an older and a newer item, which the tests rely on.
  std::string Transcode(const std::string& slug, const std::string& track, const std::string& status,
                        double progress = 0, const std::string& error = "") {
    auto item = q_->transcode().Enqueue(slug, track, "", false);
    EXPECT_TRUE(item);
    EXPECT_TRUE(q_->transcode().Update(item->id, [&](TranscodeQueueItem& i) {
      i.status = status;
      i.progress = progress;
      i.error = error;
      i.job_id = "job-" + track;
      // The blanks at both ends are there to show that the entry's detail is trimmed.
      i.current_operation = "  Transcoding 720p ";
    }));
    return item->id;
  }
  // Declared before q_, so the queue manager is destroyed first and the folder after it.
  tidemill::testing::TempDir tmp_;
  std::shared_ptr<QueueManager> q_;
};

TEST_F(ActivityQueueTest, QueueEntriesWinByScoreAndCancelledItemsNeverShow) {
  const auto projects = std::vector{
      P("book", {Tr("a", 1, "processing"), Tr("b", 1, "failed"), Tr("c", 1, "cancelled"), Tr("d", 1)})};
  const std::string a = Transcode("book", "a", "processing", 40);
  Transcode("book", "c", "cancelled");
  const std::string d1 = Transcode("book", "d", "completed");
  Transcode("book", "d", "completed");
  Transcode("ghost", "x", "pending");
  auto with_error = projects;
  // Set on a copy and before the track entries are built, because the error is what lifts the
  // failed track above the completed item.
  with_error[0].tracks[1].error = "ffmpeg exited 1";
  Transcode("book", "b", "completed");

  const auto entries = AppendActivityFromQueues(*q_, TrackActivityEntries(with_error), with_error);
  const auto* ea = Find(entries, "a", "transcode");
  ASSERT_NE(ea, nullptr);
  EXPECT_EQ(ea->id, "queue:transcode:" + a);
  EXPECT_EQ(ea->progress, 40);
  EXPECT_EQ(ea->detail, "Transcoding 720p");
  EXPECT_EQ(ea->job_id, "job-a");
  // The failed track with its error (105) beats a completed item (101).
  EXPECT_EQ(Find(entries, "b", "transcode")->source, "track");
  // A cancelled item gives no entry; the track's own cancelled one stays.
  EXPECT_EQ(Find(entries, "c", "transcode")->source, "track");
  // Equal scores: the item enqueued first.
  EXPECT_EQ(Find(entries, "d", "transcode")->id, "queue:transcode:" + d1);
  // An item of no known project has empty names.
  const auto* ghost = Find(entries, "x", "transcode");
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->title_name, "");
  EXPECT_EQ(ghost->chapter_number, 0);
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_GE(entries[i - 1].timestamp, entries[i].timestamp);
  // Six items were queued, for a, c, d twice, x and b. The cancelled c drops out and d counts
  // once, which leaves a, d, x and b even without track entries or projects.
  EXPECT_EQ(AppendActivityFromQueues(*q_, {}, {}).size(), 4u);  // the two items of d are one entry
}

TEST_F(ActivityQueueTest, SummariesCountTheLatestItemElseTheTrack) {
  // ASSERT_TRUE leaves a function by a plain return, so this lambda must not return a value.
  auto upload_item = [&](const std::string& track, const std::string& status, double progress) {
    auto item = q_->upload().Enqueue("book", track, "");
    ASSERT_TRUE(item);
    ASSERT_TRUE(q_->upload().Update(item->id, [&](UploadQueueItem& i) {
      i.status = status;
      i.progress = progress;
    }));
  };
  const auto projects = std::vector{
      P("book", {Tr("a", 1), Tr("b", 1), Tr("c", 1, "failed", "uploading"), Tr("d", 1, "completed", "queued"),
                 Tr("e", 1, "pending")}),
      P("empty", {})};
  Transcode("book", "a", "processing", 40);
  Transcode("book", "b", "failed");  // an older item, then the latest
  Transcode("book", "b", "completed");
  Transcode("book", "d", "cancelled");  // the latest item decides: nothing counted
  Transcode("book", "gone", "pending");  // a track the project no longer has
  // Has the same track id as the first project's a. Matching by track alone would take this later,
  // completed item for it and count a as done.
  Transcode("other", "a", "completed");
  upload_item("a", "processing", 30);
  upload_item("b", "failed", 0);

  const auto s = BuildQueueSummaries(projects, q_->transcode().List(), q_->upload().List());
  ASSERT_EQ(s.size(), 2u);
  // Transcodes: a is active, b done, c failed by its track status and e pending. Progress is the
  // mean over pending, active and done work: (40 + 100 + 0) / 3 = 46.67, with a finished item
  // counting as 100. Uploads: a and c are active and d is pending, so 30 / 3 = 10; the failed b is
  // left out.
  EXPECT_EQ(json::ToText(s[0]),
            R"({"slug":"book","title":"Title of book","track_count":5,)"
            R"("transcode_pending":1,"transcode_active":1,"transcode_done":1,"transcode_failed":1,)"
            R"("upload_pending":1,"upload_active":2,"upload_done":0,"upload_failed":1,)"
            R"("transcode_progress":46.666666666666664,"upload_progress":10})");
  // A project without tracks still gets its summary, with a progress of 0 where the mean would
  // divide by zero.
  EXPECT_EQ(json::ToText(s[1]),
            R"({"slug":"empty","title":"Title of empty","track_count":0,"transcode_pending":0,"transcode_active":0,)"
            R"("transcode_done":0,"transcode_failed":0,"upload_pending":0,"upload_active":0,"upload_done":0,)"
            R"("upload_failed":0,"transcode_progress":0,"upload_progress":0})");
  EXPECT_TRUE(BuildQueueSummaries({}, {}, {}).empty());
}

TEST(ActivityLogTest, ReadsEveryProjectOfTheLibrary) {
  tidemill::testing::TempDir tmp;
  auto m = titles::NewManager((tmp / "titles").string(), logger::Discard());
  ASSERT_TRUE(m);
  auto p = (*m)->CreateProject(titles::CreateProjectInput{.Title = "Book", .AppID = "app-1"});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*m)->UpdateProject(p->slug, [](titles::Project& pr) -> Status {
    pr.tracks = {Tr("a", 1, "failed")};
    return Ok();
  }));
  auto log = GetTrackActivityLog(**m);
  ASSERT_TRUE(log) << log.error().what();
  ASSERT_EQ(log->size(), 1u);
  // An entry from a track is named slug:track:event. The queue entries above carry the "queue:"
  // prefix instead, so the two kinds cannot clash.
  EXPECT_EQ((*log)[0].id, "book:a:transcode");
}

}  // namespace
}  // namespace tidemill::queues
