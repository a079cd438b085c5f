#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "workers_fixture.h"

namespace tidemill::queues {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

class TranscodeWorkerTest : public WorkersTest<TranscodeWorkerTest> {};

// The road of two media tracks on the loop's own ticks: transcoded by real
// ffmpeg, uploaded to s3rver, media records made on the platform, and every
// outcome mirrored onto the items and tracks.
TEST_F(TranscodeWorkerTest, AudioAndVideoTracksAreTranscodedUploadedAndLinked) {
  AddTrack("v1", "video", processor::testutil::Clip());
  AddTrack("a1", "audio", AudioClip());
  auto video = queues_->transcode().Enqueue(slug_, "v1", "tiny", true);
  auto audio = queues_->transcode().Enqueue(slug_, "a1", "tiny", true);  // a video ladder for an audio track
  ASSERT_TRUE(video && audio);
  std::atomic<int> pushed{0};
  auto& qp = MakeProcessor(kToken, [&pushed](std::string_view, std::string_view) -> Status {
    ++pushed;
    return Ok();
  });
  qp.Start();

  auto done = [&](const std::string& id) {
    auto item = TranscodeItem(id);
    return item && item->status != "pending" && item->status != "processing";
  };
  ASSERT_TRUE(WaitFor([&] { return done(video->id) && done(audio->id); }, 120s))
      << TranscodeItem(video->id)->error << " / " << TranscodeItem(audio->id)->error;
  // The track's end follows its item's.
  auto settled = [&](const char* id) {
    const auto s = Track(id).upload_status;
    return s == "completed" || s == "failed";
  };
  ASSERT_TRUE(WaitFor([&] { return settled("v1") && settled("a1"); }, 60s));

  for (const auto& [id, track_id] : {std::pair{video->id, "v1"}, std::pair{audio->id, "a1"}}) {
    auto item = *TranscodeItem(id);
    EXPECT_EQ(item.status, "completed") << item.error;
    EXPECT_EQ(item.progress, 100);
    EXPECT_TRUE(item.started_at && item.completed_at);
    auto t = Track(track_id);
    EXPECT_EQ(t.transcode_status, "completed");
    EXPECT_EQ(t.upload_status, "completed") << t.error;
    EXPECT_EQ(t.remote_media_id, "m-1");
    EXPECT_EQ(t.job_id, item.job_id);
    EXPECT_EQ(t.metadata["delivery_format"], "hls");
    EXPECT_NEAR(t.duration, 2.0, 0.3);
    EXPECT_TRUE(t.error.empty()) << t.error;
  }
  EXPECT_EQ(TranscodeItem(video->id)->preset, "tiny");
  // The audio track does not keep a video ladder.
  EXPECT_EQ(TranscodeItem(audio->id)->preset, "audio-streaming");
  EXPECT_TRUE(WaitFor([&] { return pushed.load() == 2; }));  // the push follows the stored media id
  EXPECT_EQ(platform_.RequestsTo("POST", "media").size(), 2u);
  const auto keys = KeysUnder("titles/" + title_uuid_ + "/");
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.ends_with("/v1/hls/master.m3u8"); }))
      << ::testing::PrintToString(keys);
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.ends_with("/a1/hls/master.m3u8"); }));
}

// The checks before a job starts fail the item and its track with their
// reason, and the queue goes on to the next item.
TEST_F(TranscodeWorkerTest, BadItemsFailWithTheirReasonAndTheQueueGoesOn) {
  AddTrack("gone", "video", processor::testutil::Clip());
  AddTrack("ok", "video", processor::testutil::Clip());
  const std::string gone_path = manager_->GetTrackSourcePath(slug_, Track("gone"));
  fs::remove(gone_path);  // the input vanishes before its pass
  auto missing_track = queues_->transcode().Enqueue(slug_, "nope", "tiny", false);
  auto gone = queues_->transcode().Enqueue(slug_, "gone", "tiny", false);
  auto ok = queues_->transcode().Enqueue(slug_, "ok", "tiny", false);
  ASSERT_TRUE(missing_track && gone && ok);
  auto& qp = MakeProcessor();
  for (int i = 0; i < 3; ++i) qp.ProcessNow();

  EXPECT_EQ(TranscodeItem(missing_track->id)->status, "failed");
  EXPECT_EQ(TranscodeItem(missing_track->id)->error, "track not found");
  auto failed = *TranscodeItem(gone->id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "stat " + gone_path + ": no such file or directory");
  EXPECT_EQ(Track("gone").transcode_status, "failed");
  EXPECT_EQ(Track("gone").error, failed.error);
  auto started = *TranscodeItem(ok->id);
  EXPECT_EQ(started.status, "processing");
  EXPECT_FALSE(started.job_id.empty());
  EXPECT_EQ(Track("ok").transcode_status, "processing");
  EXPECT_EQ(Track("ok").job_id, started.job_id);
}

// Upload after transcode needs an upload target; without one nothing starts.
TEST_F(TranscodeWorkerTest, UploadAfterTranscodeNeedsTheTitlesApp) {
  AddTrack("v1", "video", processor::testutil::Clip());
  ASSERT_TRUE(manager_->UpdateProject(slug_, [](titles::Project& p) -> Status {
    p.app_id.clear();
    return Ok();
  }));
  auto item = queues_->transcode().Enqueue(slug_, "v1", "tiny", true);
  ASSERT_TRUE(item);
  MakeProcessor().ProcessNow();
  EXPECT_EQ(TranscodeItem(item->id)->status, "failed");
  EXPECT_EQ(TranscodeItem(item->id)->error, "app_id is required on title project before upload");
  EXPECT_EQ(Track("v1").transcode_status, "failed");
  EXPECT_TRUE(jobs_->ActiveJobIDs().empty());
}

// Earlier output is taken only from a job that completed; a cancelled job's
// folder is transcoded again.
TEST_F(TranscodeWorkerTest, OnlyACompletedJobsOutputIsReused) {
  AddTrack("v1", "video", processor::testutil::Clip());
  auto first = queues_->transcode().Enqueue(slug_, "v1", "tiny", false);
  ASSERT_TRUE(first);
  auto& qp = MakeProcessor();
  qp.Start();
  ASSERT_TRUE(WaitFor([&] { return TranscodeItem(first->id)->status == "completed"; }, 60s));
  const std::string done_job = TranscodeItem(first->id)->job_id;

  // Queued again, the track's completed job is taken as it is.
  ASSERT_TRUE(queues_->transcode().Remove(first->id));
  auto again = queues_->transcode().Enqueue(slug_, "v1", "tiny", false);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFor([&] { return TranscodeItem(again->id)->status == "completed"; }, 10s));
  EXPECT_EQ(TranscodeItem(again->id)->job_id, done_job);
  EXPECT_EQ(Track("v1").job_id, done_job);
  EXPECT_EQ(jobs_->ListJobs()->size(), 1u);

  // A job cancelled before it finished is named by the track: a new job runs.
  auto req = processor::testutil::Request(processor::testutil::Clip(), {TinyLevel("120p", 160, 120)}, "hls");
  ASSERT_TRUE(jobs_->StartJob(req));
  ASSERT_TRUE(jobs_->CancelJob(req.id));
  ASSERT_TRUE(manager_->UpdateTrack(slug_, "v1", [&](models::TitleTrack& t) -> Status {
    t.job_id = req.id;
    return Ok();
  }));
  ASSERT_TRUE(queues_->transcode().Remove(again->id));
  auto second = queues_->transcode().Enqueue(slug_, "v1", "tiny", false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitFor([&] { return TranscodeItem(second->id)->status == "completed"; }, 60s));
  const std::string new_job = TranscodeItem(second->id)->job_id;
  EXPECT_NE(new_job, req.id);
  EXPECT_NE(new_job, done_job);
  EXPECT_EQ(Track("v1").job_id, new_job);
}

// A job cancelled through the job API takes its item out of "processing".
TEST_F(TranscodeWorkerTest, AJobCancelledOutsideTheQueueEndsItsItem) {
  AddTrack("v1", "video", processor::testutil::Clip());
  auto item = queues_->transcode().Enqueue(slug_, "v1", "tiny", false);
  ASSERT_TRUE(item);
  auto& qp = MakeProcessor();
  qp.Start();
  ASSERT_TRUE(WaitFor([&] { return !TranscodeItem(item->id)->job_id.empty(); }));
  const std::string job = TranscodeItem(item->id)->job_id;
  ASSERT_TRUE(jobs_->CancelJob(job));
  ASSERT_TRUE(WaitFor([&] { return TranscodeItem(item->id)->status == "cancelled"; }, 10s))
      << TranscodeItem(item->id)->status;
  EXPECT_TRUE(TranscodeItem(item->id)->completed_at.has_value());
  EXPECT_TRUE(WaitFor([&] { return Track("v1").transcode_status == "cancelled"; }));
}

// While a caption item runs and pause_other_queues is on, transcode and
// upload passes start nothing.
TEST_F(TranscodeWorkerTest, ARunningCaptionPausesTheOtherQueues) {
  AddTrack("v1", "video", processor::testutil::Clip());
  AddTrack("v2", "video", processor::testutil::Clip());
  auto caption = queues_->caption().Enqueue(slug_, "v2", {"en"});
  ASSERT_TRUE(caption);
  ASSERT_TRUE(queues_->caption().Update(caption->id, [](models::CaptionQueueItem& c) { c.status = "processing"; }));
  auto transcode = queues_->transcode().Enqueue(slug_, "v1", "tiny", false);
  auto upload = queues_->upload().Enqueue(slug_, "v2", "");
  ASSERT_TRUE(transcode && upload);
  auto& qp = MakeProcessor("");
  config::CaptionsConfig captions;
  captions.pause_other_queues = true;
  qp.ApplyCaptionsConfig(captions);
  qp.ProcessNow();
  EXPECT_EQ(TranscodeItem(transcode->id)->status, "pending");
  EXPECT_EQ(UploadItem(upload->id)->status, "pending");

  captions.pause_other_queues = false;  // switched off: both go on
  qp.ApplyCaptionsConfig(captions);
  qp.ProcessNow();
  EXPECT_EQ(TranscodeItem(transcode->id)->status, "processing");
  EXPECT_EQ(UploadItem(upload->id)->status, "failed");  // nobody signed in
}

// Every item starts at once, while the job processor runs no more jobs than
// its slots; the rest wait for one.
TEST_F(TranscodeWorkerTest, ItemsWaitForTheJobProcessorsSlots) {
  std::vector<std::string> ids;
  for (const char* id : {"v1", "v2", "v3"}) {
    AddTrack(id, "video", processor::testutil::Clip());
    auto item = queues_->transcode().Enqueue(slug_, id, "tiny", false);
    ASSERT_TRUE(item);
    ids.push_back(item->id);
  }
  auto& qp = MakeProcessor();
  for (size_t i = 0; i < ids.size(); ++i) qp.ProcessNow();
  int running = 0;
  for (const auto& id : ids) {
    auto item = *TranscodeItem(id);
    EXPECT_EQ(item.status, "processing");
    auto st = jobs_->GetDetailedJobStatus(item.job_id);
    ASSERT_TRUE(st);
    running += st->status == "processing" ? 1 : 0;
  }
  EXPECT_LE(running, 1);  // one job slot
  qp.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return TranscodeItem(id)->status == "completed"; });
      },
      90s));
}

}  // namespace
}  // namespace tidemill::queues
