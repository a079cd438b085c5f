// The store going away in the middle of an upload: the upload item fails
// with a reason, nothing reads as uploaded, and a retry once the store is
// back publishes the track.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "support/tcp_relay.h"
#include "workers_fixture.h"

namespace tidemill::queues {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using tidemill::testing::TcpRelay;

// The processor reaches s3rver through a relay, so the test can stop the
// store while a request is surely under way and bring a new one back on the
// same endpoint.
class UploadFaultTest : public WorkersTest<UploadFaultTest>, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    if (HasFatalFailure()) return;
    auto relay = TcpRelay::Start(server()->port());
    ASSERT_TRUE(relay) << relay.error().what();
    relay_ = std::move(*relay);
    env_.cfg->storage.s3.endpoint = relay_->url();
    env_.cfg->processing.retry_delay = 0;  // the store's own retries fail at once
  }
  void TearDown() override {
    WorkersTest::TearDown();
    if (!server()) suite_.Start({processor::testutil::kBucket});  // for the next test of the suite
  }

  // Stops s3rver once the relay holds a request's body half sent.
  void StopStoreMidUpload() {
    ASSERT_TRUE(relay_->WaitHeld(120s)) << "no upload reached the store";
    suite_.Stop();
    relay_->Release();
  }
  void BringStoreBack() {
    suite_.Start({processor::testutil::kBucket});
    ASSERT_NE(server(), nullptr) << suite_.error();
    relay_->SetTarget(server()->port());
  }

  // The only upload item of track v1, once it and the track have finished
  // one way or the other (a failure reaches the item first, a success the
  // track).
  std::optional<models::UploadQueueItem> SettledUpload() {
    std::optional<models::UploadQueueItem> found;
    WaitFor(
        [&] {
          auto items = queues_->upload().List();
          if (items.size() != 1) return false;
          found = items[0];
          const std::string track = Track("v1").upload_status;
          return found->status != "pending" && found->status != "processing" &&
                 (track == "completed" || track == "failed");
        },
        120s);
    return found;
  }

  std::unique_ptr<TcpRelay> relay_;
};

// Both roads of a rendition upload: inside the transcode job (its failure
// queues a re-upload, which fails too while the store is down) and as the
// re-upload of the upload queue.
TEST_P(UploadFaultTest, StoreStoppedMidUploadFailsTheItemAndARetryCompletesIt) {
  const bool upload_after = GetParam();
  AddTrack("v1", "video", processor::testutil::Clip());
  std::atomic<int> pushed{0};
  auto& qp = MakeProcessor(kToken, [&pushed](std::string_view, std::string_view) -> Status {
    ++pushed;
    return Ok();
  });
  // A playlist and a few kilobytes of the first segment go through.
  relay_->HoldAfter(8 << 10);
  auto transcode = queues_->transcode().Enqueue(slug_, "v1", "tiny", upload_after);
  ASSERT_TRUE(transcode);
  qp.Start();
  if (!upload_after) {
    ASSERT_TRUE(WaitFor([&] { return TranscodeItem(transcode->id)->status == "completed"; }, 120s))
        << TranscodeItem(transcode->id)->error;
    ASSERT_TRUE(queues_->upload().Enqueue(slug_, "v1", TranscodeItem(transcode->id)->job_id));
  }
  StopStoreMidUpload();

  auto failed = SettledUpload();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_THAT(failed->error, HasSubstr("failed to upload files to S3: failed to upload file "));
  EXPECT_NE(failed->progress, 100);
  EXPECT_NE(failed->current_operation, "Upload complete");
  EXPECT_EQ(TranscodeItem(transcode->id)->status, "completed");  // the transcode itself went well
  auto track = Track("v1");
  EXPECT_EQ(track.transcode_status, "completed");
  EXPECT_EQ(track.upload_status, "failed");
  EXPECT_EQ(track.error, failed->error);
  EXPECT_EQ(track.remote_media_id, "");
  const std::string job_id = failed->job_id;
  ASSERT_EQ(job_id, TranscodeItem(transcode->id)->job_id);
  auto status = jobs_->GetDetailedJobStatus(job_id);
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ(status->upload_status, "failed");
  EXPECT_EQ(status->upload_error, failed->error);
  EXPECT_LT(status->uploaded_files, status->total_files);
  EXPECT_LT(status->upload_progress, 100);
  const json::Json shown = processor::SnapshotJson(*status);
  EXPECT_FALSE(shown.contains("remote_media_id"));
  EXPECT_FALSE(shown.contains("media_record_status"));
  EXPECT_TRUE(platform_.RequestsTo("POST", "media").empty());
  EXPECT_EQ(pushed.load(), 0);

  BringStoreBack();
  ASSERT_TRUE(qp.RetryUpload(failed->id));
  EXPECT_EQ(Track("v1").upload_status, "queued");
  qp.ProcessNowInBackground();  // as the retry route does
  auto done = SettledUpload();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "completed") << done->error;
  EXPECT_EQ(done->progress, 100);
  EXPECT_EQ(done->error, "");
  track = Track("v1");
  EXPECT_EQ(track.upload_status, "completed") << track.error;
  EXPECT_EQ(track.remote_media_id, "m-1");
  EXPECT_EQ(track.error, "");
  EXPECT_EQ(pushed.load(), 1);
  EXPECT_EQ(platform_.RequestsTo("POST", "media").size(), 1u);
  EXPECT_TRUE(KeysUnder("titles/" + title_uuid_ + "/v1/").contains("titles/" + title_uuid_ + "/v1/hls/master.m3u8"));
}

// The service's stop in the middle of a re-upload ends the queues first,
// then the jobs: the upload cut short is not failed but stays
// "processing", and the next start puts it back in line and uploads it.
TEST_F(UploadFaultTest, AStopMidUploadLeavesTheItemForTheNextStart) {
  AddTrack("v1", "video", processor::testutil::Clip());
  auto transcode = queues_->transcode().Enqueue(slug_, "v1", "tiny", false);
  ASSERT_TRUE(transcode);
  MakeProcessor().Start();
  ASSERT_TRUE(WaitFor([&] { return TranscodeItem(transcode->id)->status == "completed"; }, 120s))
      << TranscodeItem(transcode->id)->error;
  relay_->HoldAfter(8 << 10);
  auto upload = queues_->upload().Enqueue(slug_, "v1", TranscodeItem(transcode->id)->job_id);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(relay_->WaitHeld(120s)) << "no upload reached the store";

  qp_->Shutdown(10s);
  jobs_->Shutdown();
  relay_->Release();
  const auto stopped = UploadItem(upload->id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, "processing");
  EXPECT_EQ(stopped->error, "");
  EXPECT_EQ(Track("v1").upload_status, "uploading");

  qp_.reset();
  jobs_.reset();
  MakeProcessor().Start();
  auto done = SettledUpload();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "completed") << done->error;
  EXPECT_EQ(Track("v1").upload_status, "completed") << Track("v1").error;
  EXPECT_EQ(Track("v1").remote_media_id, "m-1");
}

INSTANTIATE_TEST_SUITE_P(Roads, UploadFaultTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InTheTranscodeJob" : "ThroughTheUploadQueue"; });

// A second publication of a job that was uploaded before: until the job has
// taken the re-upload, its status still reads "uploaded" with the earlier
// media record, which must not finish the new item. The pass is held right
// after its flip (on the project's lock) for a few progress syncs; the store
// is down, so the re-upload itself fails.
TEST_F(UploadFaultTest, AReuploadIsNotFinishedByTheJobsEarlierUpload) {
  AddTrack("v1", "video", processor::testutil::Clip());
  std::atomic<int> pushed{0};
  auto& qp = MakeProcessor(kToken, [&pushed](std::string_view, std::string_view) -> Status {
    ++pushed;
    return Ok();
  });
  auto transcode = queues_->transcode().Enqueue(slug_, "v1", "tiny", true);
  ASSERT_TRUE(transcode);
  qp.Start();
  ASSERT_TRUE(WaitFor([&] { return Track("v1").upload_status == "completed"; }, 120s)) << Track("v1").error;
  const std::string job_id = TranscodeItem(transcode->id)->job_id;
  ASSERT_EQ(jobs_->GetDetailedJobStatus(job_id)->upload_status, "uploaded");
  suite_.Stop();

  Mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::thread hold([&] {
    (void)manager_->UpdateTrack(slug_, "v1", [&](models::TitleTrack&) -> Status {
      CondLock lock(mu);
      entered = true;
      cv.notify_all();
      lock.Wait(cv, [&] {
        mu.AssertHeld();
        return release;
      });
      return Fail(Error("held"));  // saves nothing
    });
  });
  {
    CondLock lock(mu);
    lock.Wait(cv, [&] {
      mu.AssertHeld();
      return entered;
    });
  }
  auto upload = queues_->upload().Enqueue(slug_, "v1", job_id);
  ASSERT_TRUE(upload);
  qp.ProcessNowInBackground();
  const bool flipped = WaitFor([&] { return UploadItem(upload->id)->status == "processing"; }, 30s);
  if (flipped) std::this_thread::sleep_for(1500ms);  // three progress syncs see the item
  {
    MutexLock lock(mu);
    release = true;
  }
  cv.notify_all();
  hold.join();
  ASSERT_TRUE(flipped);

  auto done = SettledUpload();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "failed");
  EXPECT_THAT(done->error, HasSubstr("failed to upload files to S3"));
  EXPECT_EQ(Track("v1").upload_status, "failed");
  EXPECT_EQ(pushed.load(), 1);  // the first upload's link only
  EXPECT_EQ(platform_.RequestsTo("POST", "media").size(), 1u);
}

}  // namespace
}  // namespace tidemill::queues
