// The queue routes over the real Server: tracks queued over HTTP and
// transcoded by real ffmpeg into s3rver with the platform's media record on
// the fake platform; cancel, retry, retry-attention and removal of every
// kind; the checks of the enqueue routes; the process-now answer; the
// summaries and the activity feed; and the answers when the queue files or
// the title services fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "presets/preset_manager.h"
#include "processor/fixture.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "support/s3rver_fixture.h"
#include "title_api_fixture.h"
#include "titles/manager.h"

namespace tidemill::api::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using processor::testutil::WaitFor;
using tidemill::testing::S3rver;

constexpr const char* kToken = "queue-route-token";
constexpr const char* kBucket = "media";

class QueueRoutesTest : public TitleApi {
 protected:
  static void SetUpTestSuite() { s3_.Start({kBucket}); }
  static void TearDownTestSuite() { s3_.Stop(); }

  void SetUp() override {
    ASSERT_NE(s3_.get(), nullptr) << s3_.error();
    auto& cfg = *tree_.config();
    s3_.get()->ConfigureStorage(cfg.storage.s3, kBucket, "https://cdn.example.test/media");
    cfg.vantyr.api_url = platform_.base_url();
    UseFakeAITool(cfg);
    platform_.On("POST", "media",
                 FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource("m-1", "media"))));
    TitleApi::SetUp();
    presets::Preset tiny;
    tiny.name = "tiny";
    tiny.format = "hls";
    tiny.quality = {models::QualityProfile{
        .name = "120p", .width = 160, .height = 120, .video_bitrate = "200k", .audio_bitrate = "64k"}};
    tiny.streaming = models::StreamingConfig{.enable_hls = true, .segment_time = 2};
    ASSERT_TRUE(server_->preset_manager()->CreatePreset(tiny));
    ASSERT_TRUE(server_->app().initTitleServices());
  }

  app::TitleServices Services() const { return server_->app().titleServices(); }
  // Ends the processor's ticks, so items stay where the routes put them.
  void StopProcessing() { Services().queue_processor->Stop(); }

  // A project of app 7 linked to a platform title, with the given tracks.
  std::string SaveProject(const std::string& slug, std::vector<titles::Track> tracks, bool linked = true) {
    titles::Project p{.slug = slug, .title = "Book " + slug, .tracks = std::move(tracks)};
    if (linked) {
      p.app_id = "7";
      p.remote_id = "41";
      p.remote_uuid = title_uuid_;
    }
    EXPECT_TRUE(Services().manager->SaveProject(std::move(p)));
    return slug;
  }
  // A media track whose source is a copy of `clip`.
  void AddMediaTrack(const std::string& slug, const std::string& id, const std::string& media_type,
                     const std::string& clip) {
    const fs::path copy = tree_ / ("in-" + id + fs::path(clip).extension().string());
    fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
    titles::Track t{.id = id, .title = "Chapter " + id, .media_type = media_type};
    auto added = Services().manager->AddTrack(slug, t, copy.string());
    ASSERT_TRUE(added) << added.error().what();
  }
  json::Json StoredTrack(const std::string& slug, const std::string& id) const { return TrackOf(Stored(slug), id); }
  // The item of a queue listing with the id, or null.
  json::Json Listed(const std::string& queue, const std::string& id) {
    auto res = Call("GET", "/api/v1/queues/" + queue);
    EXPECT_EQ(res.status, 200) << res.raw;
    for (const auto& item : res.body["data"]) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }
  std::string ListedStatus(const std::string& queue, const std::string& id) {
    auto item = Listed(queue, id);
    return item.is_null() ? "" : item["status"].get<std::string>();
  }
  // Polls the listing until the item is final; its status.
  std::string WaitFinal(const std::string& id) {
    std::string status;
    WaitFor(
        [&] {
          status = ListedStatus("transcode", id);
          return status == "completed" || status == "failed" || status == "cancelled";
        },
        120s);
    return status;
  }
  std::string Enqueue(const std::string& slug, const std::string& kind, const json::Json& body) {
    auto res = Call("POST", "/api/v1/titles/" + slug + "/queue/" + kind, body, kToken);
    EXPECT_EQ(res.status, 202) << res.raw;
    return res.body["data"].value("id", "");
  }

  static inline tidemill::testing::SuiteS3rver s3_;
  const std::string title_uuid_ = "4b0c9c1e-8f35-4c1a-9a43-0f9d5c2e7a10";
};

// The road of one track over HTTP: queued, processed at once on request,
// transcoded and uploaded, then retried with and without its old output.
TEST_F(QueueRoutesTest, ATrackQueuedOverHttpIsTranscodedUploadedAndRetried) {
  const std::string slug = SaveProject("road", {});
  AddMediaTrack(slug, "v1", "video", processor::testutil::Clip());

  auto res = Call("POST", "/api/v1/titles/road/queue/transcode",
                  json::Json{{"track_id", "v1"}, {"preset", "tiny"}, {"upload_after", true}}, kToken);
  ASSERT_EQ(res.status, 202) << res.raw;
  const json::Json item = res.body["data"];
  EXPECT_EQ(item["status"], "pending");
  EXPECT_EQ(item["title_slug"], "road");
  EXPECT_EQ(item["track_id"], "v1");
  EXPECT_EQ(item["preset"], "tiny");
  EXPECT_EQ(item["upload_after"], true);
  const std::string id = item["id"].get<std::string>();
  EXPECT_EQ(StoredTrack(slug, "v1")["transcode_status"], "queued");

  auto again = Call("POST", "/api/v1/titles/road/queue/transcode", json::Json{{"track_id", "v1"}}, kToken);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.raw, R"({"error":"track already queued for transcoding"})");

  auto processed = Call("POST", "/api/v1/queues/process");
  ASSERT_EQ(processed.status, 202) << processed.raw;
  EXPECT_EQ(processed.body["data"]["started"], true);
  ASSERT_EQ(WaitFinal(id), "completed") << Listed("transcode", id).dump();

  ASSERT_TRUE(WaitFor(
      [&] {
        const json::Json status = StoredTrack(slug, "v1")["upload_status"];
        return status == "completed" || status == "failed";
      },
      30s));
  const json::Json track = StoredTrack(slug, "v1");
  EXPECT_EQ(track["transcode_status"], "completed");
  EXPECT_EQ(track["upload_status"], "completed") << track.dump();
  EXPECT_EQ(track["remote_media_id"], "m-1");
  const std::string job_id = track["job_id"].get<std::string>();
  EXPECT_EQ(Listed("transcode", id)["job_id"], job_id);
  EXPECT_TRUE(s3_.get()->Keys(kBucket, "titles/" + title_uuid_ + "/v1/hls/").contains(
      "titles/" + title_uuid_ + "/v1/hls/master.m3u8"));

  // A completed item can be neither cancelled nor retried.
  EXPECT_EQ(Call("POST", "/api/v1/queues/transcode/" + id + "/cancel").raw,
            R"({"error":"cannot cancel a completed item"})");
  EXPECT_EQ(Call("POST", "/api/v1/queues/transcode/" + id + "/retry").raw,
            R"({"error":"cannot requeue item in status: completed"})");

  auto summaries = Call("GET", "/api/v1/titles/summaries");
  ASSERT_EQ(summaries.status, 200) << summaries.raw;
  ASSERT_EQ(summaries.body["data"].size(), 1u);
  EXPECT_EQ(summaries.body["data"][0]["slug"], "road");
  EXPECT_EQ(summaries.body["data"][0]["track_count"], 1);
  EXPECT_EQ(summaries.body["data"][0]["transcode_done"], 1);
  auto activity = Call("GET", "/api/v1/titles/activity");
  ASSERT_EQ(activity.status, 200) << activity.raw;
  bool transcode_seen = false;
  for (const auto& e : activity.body["data"]) {
    EXPECT_EQ(e["title_slug"], "road");
    if (e["event_type"] == "transcode" && e["status"] == "completed") transcode_seen = true;
  }
  EXPECT_TRUE(transcode_seen) << activity.raw;

  // A retry asked to keep the output requeues the item with its job, whose
  // output the worker takes again.
  const fs::path job_output = tree_ / "data" / "outputs" / job_id;
  ASSERT_TRUE(fs::is_directory(job_output));
  auto fail_item = [&] {
    ASSERT_TRUE(Services().queues->transcode().Update(id, [](models::TranscodeQueueItem& i) { i.status = "failed"; }));
  };
  fail_item();
  auto kept = Call("POST", "/api/v1/queues/transcode/" + id + "/retry", R"({"discard_output":false})");
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.raw, R"({"message":"requeued"})");
  EXPECT_TRUE(fs::is_directory(job_output));
  ASSERT_EQ(WaitFinal(id), "completed");
  EXPECT_EQ(Listed("transcode", id)["job_id"], job_id);

  // An unreadable body asks for nothing: the old output goes and a new job
  // renders the track again.
  fail_item();
  auto discarded = Call("POST", "/api/v1/queues/transcode/" + id + "/retry", "{");
  ASSERT_EQ(discarded.status, 200) << discarded.raw;
  EXPECT_FALSE(fs::exists(job_output));
  ASSERT_EQ(WaitFinal(id), "completed");
  EXPECT_NE(Listed("transcode", id)["job_id"], job_id);

  // Once its item is done the track can be queued again; removing the new
  // item takes it out of the queue.
  const std::string next = Enqueue(slug, "transcode", json::Json{{"track_id", "v1"}, {"upload_after", false}});
  auto removed = Call("DELETE", "/api/v1/queues/transcode/" + next);
  EXPECT_EQ(removed.raw, R"({"message":"removed"})");
  EXPECT_TRUE(Listed("transcode", next).is_null());
  EXPECT_FALSE(Listed("transcode", id).is_null());
}

// As a new operator would do it: a project made over HTTP names a preset no
// preset file defines, so its video track renders the ladder of a request
// without a preset rather than nothing.
TEST_F(QueueRoutesTest, ANewProjectsVideoTrackRendersTheFallbackLadder) {
  const std::string slug = Create("Vid", json::Json{{"app_id", "a"}});
  const fs::path source = tree_ / "work" / "vid.mp4";
  fs::create_directories(source.parent_path());
  fs::copy_file(processor::testutil::Clip(), source);
  auto added = Of(cli_->Post("/api/v1/titles/" + slug + "/tracks",
                             "source_path=" + httplib::detail::encode_query_param(source.string()),
                             "application/x-www-form-urlencoded"));
  ASSERT_EQ(added.status, 201) << added.raw;
  const std::string track_id = added.body["data"]["id"].get<std::string>();
  ASSERT_EQ(added.body["data"]["media_type"], "video");

  const std::string id = Enqueue(slug, "transcode", json::Json{{"track_id", track_id}, {"upload_after", false}});
  ASSERT_EQ(Call("POST", "/api/v1/queues/process").status, 202);
  ASSERT_EQ(WaitFinal(id), "completed") << Listed("transcode", id).dump();
  // The track follows its item.
  ASSERT_TRUE(WaitFor([&] { return StoredTrack(slug, track_id)["transcode_status"] == "completed"; }, 30s));
  const json::Json track = StoredTrack(slug, track_id);
  const fs::path out = tree_ / "data" / "outputs" / track["job_id"].get<std::string>();
  for (const std::string level : {"1080p", "720p", "480p"}) {
    EXPECT_TRUE(fs::is_regular_file(out / level / ("playlist_" + level + ".m3u8"))) << level;
  }
  const std::string master = ReadFile(out / "master.m3u8");
  for (const std::string level : {"1080p", "720p", "480p"}) {
    EXPECT_NE(master.find("NAME=\"" + level + "\"\nplaylist_" + level + ".m3u8\n"), std::string::npos) << master;
  }
}

// Cancel, retry and removal of each kind, and the exact process-now answer,
// with the processor's ticks stopped so every item stays where the routes
// put it.
TEST_F(QueueRoutesTest, EveryKindIsCancelledRetriedAndRemovedByRoute) {
  StopProcessing();
  const std::string slug =
      SaveProject("kinds", {titles::Track{.id = "v1", .title = "Video", .media_type = "video"},
                            titles::Track{.id = "d1", .title = "Text", .media_type = "document"}});
  AddMediaTrack(slug, "a1", "audio", processor::testutil::Clip());
  struct Kind {
    std::string queue;         // the path element under /queues
    std::string id;            // the item's id
    std::string track;         // the item's track
    const char* track_status;  // the track field the item's state goes to
    std::string not_found;     // the cancel's text for an unknown id
  };
  std::vector<Kind> kinds = {
      {"transcode", Enqueue(slug, "transcode", json::Json{{"track_id", "v1"}}), "v1", "transcode_status",
       "transcode queue item not found"},
      {"upload", Enqueue(slug, "upload", json::Json{{"track_id", "d1"}}), "d1", "upload_status",
       "upload queue item not found"},
      {"analyze", Enqueue(slug, "analyze", json::Json{{"track_id", "a1"}}), "a1", "analyze_status",
       "analyze queue item not found"},
      {"captions", "", "a1", nullptr, "caption queue item not found"},
  };
  // The track's field for the kind follows its item (caption state lives
  // elsewhere).
  auto ExpectTrackStatus = [&](const Kind& k, const char* want) {
    if (k.track_status == nullptr) return;
    EXPECT_EQ(StoredTrack(slug, k.track)[k.track_status], want) << k.queue;
  };
  auto caption = Services().queues->caption().Enqueue(slug, "a1", {"en"});
  ASSERT_TRUE(caption);
  kinds[3].id = caption->id;

  auto processed = Call("POST", "/api/v1/queues/process");
  EXPECT_EQ(processed.status, 202);
  EXPECT_EQ(processed.raw,
            R"({"data":{"analyze_pending":1,"caption_pending":1,"processor_running":true,)"
            R"("reconciled":{"transcode_requeued":0,"upload_requeued":0,"analyze_requeued":0},)"
            R"("started":true,"transcode_pending":1,"upload_pending":1}})");

  for (const auto& k : kinds) {
    SCOPED_TRACE(k.queue);
    const std::string item = "/api/v1/queues/" + k.queue + "/" + k.id;
    ASSERT_EQ(ListedStatus(k.queue, k.id), "pending");
    ExpectTrackStatus(k, "queued");

    EXPECT_EQ(Call("POST", item + "/cancel").raw, R"({"message":"cancelled"})");
    EXPECT_EQ(ListedStatus(k.queue, k.id), "cancelled");
    ExpectTrackStatus(k, "cancelled");
    // A cancelled item takes a second cancel as done.
    EXPECT_EQ(Call("POST", item + "/cancel").raw, R"({"message":"cancelled"})");

    EXPECT_EQ(Call("POST", item + "/retry").raw, R"({"message":"requeued"})");
    EXPECT_EQ(ListedStatus(k.queue, k.id), "pending");
    ExpectTrackStatus(k, "queued");

    auto unknown_cancel = Call("POST", "/api/v1/queues/" + k.queue + "/nope/cancel");
    EXPECT_EQ(unknown_cancel.status, 400);
    EXPECT_EQ(unknown_cancel.body["error"], k.not_found);
    auto unknown_retry = Call("POST", "/api/v1/queues/" + k.queue + "/nope/retry");
    EXPECT_EQ(unknown_retry.status, 400);
    EXPECT_TRUE(unknown_retry.body["error"].get<std::string>().starts_with(k.not_found)) << unknown_retry.raw;
    EXPECT_EQ(Call("DELETE", "/api/v1/queues/" + k.queue + "/nope").raw, R"({"message":"removed"})");
  }
  // Only a failed or cancelled item goes back; a caption item any but a
  // running one.
  EXPECT_EQ(Call("POST", "/api/v1/queues/upload/" + kinds[1].id + "/retry").raw,
            R"({"error":"cannot requeue item in status: pending"})");
  EXPECT_EQ(Call("POST", "/api/v1/queues/transcode/" + kinds[0].id + "/retry").raw,
            R"({"error":"cannot requeue item in status: pending"})");
  EXPECT_EQ(Call("POST", "/api/v1/queues/captions/" + kinds[3].id + "/retry").raw, R"({"message":"requeued"})");

  // Retry-attention takes every failed or cancelled transcode, upload and
  // analyze item, never a caption item.
  for (const auto& k : kinds) ASSERT_EQ(Call("POST", "/api/v1/queues/" + k.queue + "/" + k.id + "/cancel").status, 200);
  for (const char* bad : {"{", R"({"discard_output":"no"})", "[1]"}) {
    SCOPED_TRACE(bad);
    auto refused = Call("POST", "/api/v1/queues/retry-attention", bad);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_FALSE(refused.body["error"].get<std::string>().empty());
  }
  EXPECT_EQ(ListedStatus("analyze", kinds[2].id), "cancelled");
  auto retried = Call("POST", "/api/v1/queues/retry-attention");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.raw, R"({"data":{"transcode":1,"upload":1,"analyze":1}})");
  for (const auto& k : kinds) {
    EXPECT_EQ(ListedStatus(k.queue, k.id), k.queue == "captions" ? "cancelled" : "pending") << k.queue;
  }
  EXPECT_EQ(Call("POST", "/api/v1/queues/retry-attention", R"({"discard_output":true})").raw,
            R"({"data":{"transcode":0,"upload":0,"analyze":0}})");

  // Removal cancels a live item first, so its track does not stay queued.
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.queue);
    EXPECT_EQ(Call("DELETE", "/api/v1/queues/" + k.queue + "/" + k.id).raw, R"({"message":"removed"})");
    EXPECT_EQ(Call("GET", "/api/v1/queues/" + k.queue).raw, R"({"data":[]})");
    ExpectTrackStatus(k, "cancelled");
  }
}

// Enqueue A, cancel A, enqueue B, retry A: one track never gets two live
// items of a kind, whichever route asks.
TEST_F(QueueRoutesTest, ARetryBesideANewerLiveItemAnswers400) {
  StopProcessing();
  const std::string slug = SaveProject("again", {titles::Track{.id = "v1", .title = "Video", .media_type = "video"}});
  const std::string a = Enqueue(slug, "transcode", json::Json{{"track_id", "v1"}});
  ASSERT_EQ(Call("POST", "/api/v1/queues/transcode/" + a + "/cancel").status, 200);
  const std::string b = Enqueue(slug, "transcode", json::Json{{"track_id", "v1"}});
  auto retried = Call("POST", "/api/v1/queues/transcode/" + a + "/retry");
  EXPECT_EQ(retried.status, 400);
  EXPECT_EQ(retried.raw, R"({"error":"track already queued for transcoding"})");
  EXPECT_EQ(ListedStatus("transcode", a), "cancelled");
  EXPECT_EQ(ListedStatus("transcode", b), "pending");
  EXPECT_EQ(Call("POST", "/api/v1/queues/retry-attention").raw, R"({"data":{"transcode":0,"upload":0,"analyze":0}})");
  EXPECT_EQ(StoredTrack(slug, "v1")["transcode_status"], "queued");
}

TEST_F(QueueRoutesTest, EnqueueRoutesCheckTheirRequestAndTheProject) {
  StopProcessing();
  SaveProject("book", {titles::Track{.id = "v1", .title = "Video", .media_type = "video"},
                       titles::Track{.id = "d1", .title = "Text", .media_type = "document"},
                       titles::Track{.id = "bare", .title = "No source", .media_type = "audio"}});
  AddMediaTrack("book", "a1", "audio", processor::testutil::Clip());
  ASSERT_TRUE(Services().manager->UpdateProject("book", [](titles::Project& p) -> Status {
    p.preset = "tiny";
    return Ok();
  }));
  // Uploads after transcode by default, but not linked to an app.
  SaveProject("unlinked", {titles::Track{.id = "v1", .title = "Video", .media_type = "video"}}, false);
  ASSERT_TRUE(Services().manager->UpdateProject("unlinked", [](titles::Project& p) -> Status {
    p.upload_on_transcode = true;
    return Ok();
  }));
  // An app but no platform title.
  SaveProject("appless-title", {titles::Track{.id = "v1", .title = "Video", .media_type = "video"}}, false);
  ASSERT_TRUE(Services().manager->UpdateProject("appless-title", [](titles::Project& p) -> Status {
    p.app_id = "7";
    return Ok();
  }));

  const std::string missing_track =
      R"({"error":"Key: 'queueTranscodeRequest.TrackID' Error:Field validation for 'TrackID' failed on the )"
      R"('required' tag"})";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string token;
    int status;
    std::string answer;  // the whole answer, or "" to check the status only
  };
  const std::string t = "/api/v1/titles/";
  const Case cases[] = {
      {"no body", t + "book/queue/transcode", "", kToken, 400, R"({"error":"request body is empty"})"},
      {"not an object", t + "book/queue/transcode", "[1]", kToken, 400, ""},
      {"no track id", t + "book/queue/transcode", "{}", kToken, 400, missing_track},
      {"empty track id", t + "book/queue/transcode", R"({"track_id":""})", kToken, 400, missing_track},
      {"track id that climbs", t + "book/queue/transcode", R"({"track_id":"../v1"})", kToken, 400,
       R"({"error":"invalid track id \"../v1\": must be a single path element"})"},
      {"dot-dot track id", t + "book/queue/analyze", R"({"track_id":".."})", kToken, 400,
       R"({"error":"invalid track id \"..\": must be a single path element"})"},
      {"slug that climbs", t + "%2E%2E/queue/upload", R"({"track_id":"v1","job_id":"j"})", kToken, 400,
       R"({"error":"invalid project slug \"..\": must be a single path element"})"},
      {"unknown project", t + "nobody/queue/transcode", R"({"track_id":"v1"})", kToken, 404,
       R"({"error":"title project not found"})"},
      {"document transcode", t + "book/queue/transcode", R"({"track_id":"d1"})", kToken, 400,
       R"({"error":"EPUB/PDF documents do not need transcoding; use Upload instead"})"},
      {"upload after, no request token", t + "book/queue/transcode", R"({"track_id":"v1","upload_after":true})", "",
       401, R"({"error":"authentication required for upload; sign in with your Vantyr account first"})"},
      {"project uploads, no app", t + "unlinked/queue/transcode", R"({"track_id":"v1"})", kToken, 400,
       R"({"error":"app_id is required on title project before upload"})"},
      {"project uploads, no token", t + "unlinked/queue/transcode", R"({"track_id":"v1","upload_after":null})", "",
       401, R"({"error":"authentication required for upload; sign in with your Vantyr account first"})"},
      {"upload after, title not synced", t + "appless-title/queue/transcode",
       R"({"track_id":"v1","upload_after":true})", kToken, 400,
       R"({"error":"title must be synced to the API (remote_uuid required) before upload"})"},
      {"analyze unknown track", t + "book/queue/analyze", R"({"track_id":"zz"})", kToken, 404,
       R"({"error":"track not found"})"},
      {"analyze document", t + "book/queue/analyze", R"({"track_id":"d1"})", kToken, 400,
       R"({"error":"EPUB/PDF documents do not use AI analysis; map titles by ISBN instead"})"},
      {"analyze without source", t + "book/queue/analyze", R"({"track_id":"bare"})", kToken, 400,
       R"({"error":"track has no local source file"})"},
      {"upload without job", t + "book/queue/upload", R"({"track_id":"v1"})", kToken, 400,
       R"({"error":"job_id is required or track must have completed transcode"})"},
      {"upload to an unlinked project", t + "unlinked/queue/upload", R"({"track_id":"v1","job_id":"j"})", kToken,
       400, R"({"error":"app_id is required on title project before upload"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Call("POST", tc.path, tc.body, tc.token);
    EXPECT_EQ(res.status, tc.status) << res.raw;
    if (!tc.answer.empty()) {
      EXPECT_EQ(res.raw, tc.answer);
    }
  }
  // Nothing above reached a queue.
  for (const char* queue : {"transcode", "upload", "analyze"}) {
    EXPECT_EQ(Call("GET", std::string("/api/v1/queues/") + queue).raw, R"({"data":[]})") << queue;
  }

  // The body's choice wins over the project's: no token and no upload
  // target needed when upload_after is false.
  auto no_upload = Call("POST", t + "unlinked/queue/transcode", R"({"track_id":"v1","upload_after":false})");
  ASSERT_EQ(no_upload.status, 202) << no_upload.raw;
  EXPECT_EQ(no_upload.body["data"]["upload_after"], false);
  // The project's preset stands in for an empty one.
  auto with_preset = Call("POST", t + "book/queue/transcode", R"({"track_id":"v1","preset":""})");
  ASSERT_EQ(with_preset.status, 202) << with_preset.raw;
  EXPECT_EQ(with_preset.body["data"]["preset"], "tiny");
  // A track the project does not hold is queued all the same; the track
  // list is left as it is.
  auto ghost = Call("POST", t + "book/queue/transcode", R"({"track_id":"ghost"})");
  ASSERT_EQ(ghost.status, 202) << ghost.raw;
  EXPECT_EQ(ghost.body["data"]["track_id"], "ghost");
  EXPECT_EQ(Stored("book")["tracks"].size(), 4u);

  // A document uploads without a job; a media track with the body's job.
  auto doc = Call("POST", t + "book/queue/upload", R"({"track_id":"d1"})", kToken);
  ASSERT_EQ(doc.status, 202) << doc.raw;
  EXPECT_FALSE(doc.body["data"].contains("job_id"));
  EXPECT_EQ(StoredTrack("book", "d1")["upload_status"], "queued");
  auto media = Call("POST", t + "book/queue/upload", R"({"track_id":"v1","job_id":"j-1"})", kToken);
  ASSERT_EQ(media.status, 202) << media.raw;
  EXPECT_EQ(media.body["data"]["job_id"], "j-1");
  EXPECT_EQ(Call("POST", t + "book/queue/upload", R"({"track_id":"d1"})", kToken).raw,
            R"({"error":"track already queued for upload"})");

  auto analyze = Call("POST", t + "book/queue/analyze", R"({"track_id":"a1"})");
  ASSERT_EQ(analyze.status, 202) << analyze.raw;
  EXPECT_EQ(analyze.body["data"]["status"], "pending");
  EXPECT_EQ(StoredTrack("book", "a1")["analyze_status"], "queued");
  EXPECT_EQ(Call("POST", t + "book/queue/analyze", R"({"track_id":"a1"})").raw,
            R"({"error":"track already queued for AI analysis"})");
}

TEST_F(QueueRoutesTest, UploadsNeedARememberedTokenAndProcessingThemToo) {
  StopProcessing();
  SaveProject("book",
              {titles::Track{.id = "d1", .title = "Text", .media_type = "document", .upload_status = "queued"}});
  // Nobody signed in yet: refused before the body is read.
  auto refused = Call("POST", "/api/v1/titles/book/queue/upload", "{");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.raw, R"({"error":"authentication required for upload; sign in with your Vantyr account first"})");

  // The track marked queued gets its item from the reconciliation, which
  // stays although the pass is refused.
  auto process = Call("POST", "/api/v1/queues/process");
  EXPECT_EQ(process.status, 401);
  EXPECT_EQ(process.raw, R"({"error":"Sign in to Vantyr before processing upload queue items"})");
  auto uploads = Call("GET", "/api/v1/queues/upload");
  ASSERT_EQ(uploads.body["data"].size(), 1u) << uploads.raw;
  EXPECT_EQ(uploads.body["data"][0]["track_id"], "d1");

  // A token any earlier request carried is enough.
  ASSERT_EQ(Call("GET", "/api/v1/titles", "", kToken).status, 200);
  auto process_again = Call("POST", "/api/v1/queues/process");
  EXPECT_EQ(process_again.status, 202) << process_again.raw;
  EXPECT_EQ(process_again.body["data"]["upload_pending"], 1);
  EXPECT_EQ(process_again.body["data"]["reconciled"]["upload_requeued"], 0);
  ASSERT_TRUE(Services().queues->upload().Remove(uploads.body["data"][0]["id"].get<std::string>()));
  EXPECT_EQ(Call("POST", "/api/v1/titles/book/queue/upload", R"({"track_id":"d1"})").status, 202);
}

// A queue file that cannot be written is the service's failure, never the
// client's; memory keeps what the file holds.
TEST_F(QueueRoutesTest, AQueueFileThatCannotBeWrittenAnswers500) {
  StopProcessing();
  SaveProject("book", {titles::Track{.id = "v1", .title = "Video", .media_type = "video"}});
  const std::string id = Enqueue("book", "transcode", json::Json{{"track_id", "v1"}});
  const fs::path queues = TitlesRoot() / ".queues";
  fs::rename(queues, TitlesRoot() / "queues-aside");
  tidemill::testing::WriteFile(queues, "not a folder");

  const std::pair<const char*, std::string> writes[] = {
      {"DELETE", "/api/v1/queues/transcode/" + id},
      {"POST", "/api/v1/queues/transcode/" + id + "/cancel"},
      {"POST", "/api/v1/titles/book/queue/transcode"},
  };
  for (const auto& [method, path] : writes) {
    SCOPED_TRACE(path);
    auto res = Call(method, path, std::string(method) == "POST" ? R"({"track_id":"other"})" : "");
    EXPECT_EQ(res.status, 500) << res.raw;
    EXPECT_FALSE(res.body["error"].get<std::string>().empty());
  }
  // The queue rules still answer for themselves.
  EXPECT_EQ(Call("POST", "/api/v1/queues/transcode/nope/cancel").status, 400);
  EXPECT_EQ(ListedStatus("transcode", id), "pending");
  // A queue folder that went missing is no different.
  fs::remove(queues);
  EXPECT_EQ(Call("DELETE", "/api/v1/queues/transcode/" + id).status, 500);
  tidemill::testing::WriteFile(queues, "not a folder");

  fs::remove(queues);
  fs::rename(TitlesRoot() / "queues-aside", queues);
  EXPECT_EQ(Call("DELETE", "/api/v1/queues/transcode/" + id).raw, R"({"message":"removed"})");
  EXPECT_TRUE(Listed("transcode", id).is_null());
}

TEST_F(QueueRoutesTest, EmptyLibraryAndQueuesAnswerEmptyLists) {
  for (const char* path : {"/api/v1/titles/summaries", "/api/v1/titles/activity", "/api/v1/queues/transcode",
                           "/api/v1/queues/upload", "/api/v1/queues/analyze", "/api/v1/queues/captions"}) {
    SCOPED_TRACE(path);
    auto res = Call("GET", path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.raw, R"({"data":[]})");
  }
  SaveProject("b-book", {});
  SaveProject("a-book", {titles::Track{.id = "v1", .title = "Video", .media_type = "video"}});
  auto summaries = Call("GET", "/api/v1/titles/summaries");
  ASSERT_EQ(summaries.body["data"].size(), 2u) << summaries.raw;
  EXPECT_EQ(summaries.body["data"][0]["slug"], "a-book");
  EXPECT_EQ(summaries.body["data"][0]["track_count"], 1);
  EXPECT_EQ(summaries.body["data"][1]["slug"], "b-book");
}

// The AI tools are checked on every analysis request, before its body.
TEST(QueueAnalyzeTest, AnalysisNeedsTheAIToolsOnAndRunnable) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    ServiceTree tree;
    tree.config()->ai_tools.enabled = enabled;
    tree.config()->ai_tools.project_path = (tree / "no-such-tool").string();
    auto server = tree.NewTestServer();
    RunningServer run(server);
    auto cli = run.Client();
    auto res = SendBody(*cli, "POST", "/api/v1/titles/book/queue/analyze", "{");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto error = ParsedBody(res)["error"].get<std::string>();
    if (enabled) {
      EXPECT_NE(error, "ai-tools integration is disabled; set ai_tools.enabled in config");
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, "ai-tools integration is disabled; set ai_tools.enabled in config");
    }
  }
}

// The first request after start-up may be a cancel: it starts the title
// services, which read the queue a former run left.
TEST(QueueServicesTest, ACancelAsTheFirstRequestStartsTheTitleServices) {
  ServiceTree tree;
  WriteFile(tree / "titles" / ".queues" / "transcode.json",
            R"({"items":[{"id":"left-1","title_slug":"book","track_id":"t1","upload_after":false,)"
            R"("status":"pending","progress":0,"created_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-02T03:04:05Z"}],"updated_at":"2026-01-02T03:04:05Z"})");
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  auto res = SendBody(*cli, "POST", "/api/v1/queues/transcode/left-1/cancel", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"message":"cancelled"})");
  auto listed = ParsedBody(cli->Get("/api/v1/queues/transcode"));
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["status"], "cancelled");
}

TEST(QueueServicesTest, EveryQueueRouteAnswers500WhenTheTitleServicesCannotStart) {
  ServiceTree tree;
  WriteFile(tree / "titles", "a file where the titles root belongs");
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/titles/activity"},
      {"GET", "/api/v1/titles/summaries"},
      {"POST", "/api/v1/titles/b/queue/transcode"},
      {"POST", "/api/v1/titles/b/queue/upload"},
      {"POST", "/api/v1/titles/b/queue/analyze"},
      {"GET", "/api/v1/queues/transcode"},
      {"GET", "/api/v1/queues/upload"},
      {"GET", "/api/v1/queues/analyze"},
      {"GET", "/api/v1/queues/captions"},
      {"POST", "/api/v1/queues/process"},
      {"POST", "/api/v1/queues/transcode/x/cancel"},
      {"POST", "/api/v1/queues/upload/x/cancel"},
      {"POST", "/api/v1/queues/analyze/x/cancel"},
      {"POST", "/api/v1/queues/captions/x/cancel"},
      {"POST", "/api/v1/queues/transcode/x/retry"},
      {"POST", "/api/v1/queues/upload/x/retry"},
      {"POST", "/api/v1/queues/analyze/x/retry"},
      {"POST", "/api/v1/queues/captions/x/retry"},
      {"POST", "/api/v1/queues/retry-attention"},
      {"DELETE", "/api/v1/queues/transcode/x"},
      {"DELETE", "/api/v1/queues/upload/x"},
      {"DELETE", "/api/v1/queues/analyze/x"},
      {"DELETE", "/api/v1/queues/captions/x"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    auto res = SendBody(*cli, method, path, R"({"track_id":"t"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << res->body;
    EXPECT_FALSE(ParsedBody(res)["error"].get<std::string>().empty()) << res->body;
  }
}

}  // namespace
}  // namespace tidemill::api::testing
