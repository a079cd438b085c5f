// The caption routes over the real Server: caption and audio-HLS enqueues,
// the caption settings, the remote playback fetch from the fake platform's
// CDN, the listing and serving of a track's WebVTT files, and the caption
// sync to s3rver and the fake platform's media record.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "captions/webvtt.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/workers_fixture.h"
#include "support/fake_media.h"
#include "support/s3rver_fixture.h"
#include "title_api_fixture.h"
#include "titles/manager.h"

namespace tidemill::api::testing {
namespace {

namespace fs = std::filesystem;
using processor::testutil::WaitFor;
using tidemill::testing::S3rver;
using tidemill::testing::ServeFolder;
using tidemill::testing::ServeMediaRecord;
using tidemill::testing::SuiteS3rver;

// Passed to Call wherever a request should be signed in. The fetch test finds it again in the CDN
// request as "Bearer " plus this text, so it must reach the service unchanged.
constexpr const char* kToken = "caption-token-81d2";
constexpr const char* kBucket = "media";
constexpr const char* kSignInForUpload = "authentication required for upload; sign in with your Vantyr account first";
// Compared as part of the whole sync answer, so any change to the route's wording, even the arrow,
// fails the sync test.
constexpr const char* kVerifyHint =
    "GET /api/v1/chapters/{chapter_id} → attributes.streaming.subtitles (not title.attributes.subtitle)";

// One cue from 0 to 1. Tests write files with this helper and also build the expected answer with
// it, so served files can be compared byte for byte.
std::string VTT(const std::string& text) { return captions::BuildWebVTT({{.start = 0, .end = 1, .text = text}}); }

// The service with the fake AI tool, object storage on s3rver and the fake
// platform as both API and CDN. The queue processor is held unless a test
// lets it run, so queued items stay as the routes left them.
class CaptionRoutesTest : public TitleApi {
 protected:
  // One s3rver serves every test of the suite. It takes the bucket name here because the tests
  // themselves never create a bucket.
  static void SetUpTestSuite() { s3_.Start({kBucket}); }
  static void TearDownTestSuite() { s3_.Stop(); }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body. Without this stop, Configure would
    // dereference the null s3rver.
    ASSERT_NE(s3_.get(), nullptr) << s3_.error();
    // The configuration has to be complete before the base SetUp, which brings up the server from
    // the same tree.
    Configure(*tree_.config());
    TitleApi::SetUp();
  }

  void Configure(config::Config& cfg) {
    cfg.vantyr.api_url = platform_.base_url();
    UseFakeAITool(cfg);
    s3_.get()->ConfigureStorage(cfg.storage.s3, kBucket, "https://media.example");
  }

  // A new server on the same tree after `change` to the configuration.
  void Restart(const std::function<void(config::Config&)>& change) {
    // Torn down in the reverse of the order they were built: the client came from the running
    // server, and that from server_. Projects saved on disk outlive the restart, but the queue
    // processor is a new one, so a HoldQueues call made earlier no longer counts.
    cli_.reset();
    run_.reset();
    server_.reset();
    change(*tree_.config());
    server_ = tree_.NewTestServer();
    run_ = std::make_unique<RunningServer>(server_);
    cli_ = run_->Client();
  }

  // Hands out the manager of the current server, so tests change projects through the same object
  // the routes use. The reference belongs to that server: fetch it again after Restart. EXPECT is
  // used because ASSERT needs a function that returns void.
  titles::Manager& Manager() {
    EXPECT_TRUE(server_->app().initTitleServices());
    return *server_->app().titleServices().manager;
  }
  // Call this before the first enqueue. Once the processor is stopped, items stay "pending" and
  // live, which the checks on status, item count and "already queued" refusals depend on.
  void HoldQueues() {
    ASSERT_TRUE(server_->app().initTitleServices());
    server_->app().titleServices().queue_processor->Stop();
  }

  // Project "book" (platform title uuid-7 in app 7) with an audio track t1
  // (uploaded as media m-9), a video t2, an EPUB d1 and an audio track t3
  // already delivered as HLS.
  void SaveBook(std::function<void(titles::Project&)> change = nullptr) {
    // Saving again under the same slug replaces the project, which
    // SyncFailuresAnswer400Or502AndWriteNothing uses to swap the UUID. Files already in the track
    // folders stay.
    titles::Project p{.slug = "book", .remote_uuid = "uuid-7", .app_id = "7", .title = "Book"};
    // The order matters: tests reach t1 as p.tracks[0]. Only t1 has a remote media id, so t2
    // serves as the track that gets refused for lacking one. The capital "HLS" on t3 shows that
    // the delivery format is compared without regard to case, since a finished transcode writes
    // "hls".
    p.tracks = {
        titles::Track{.id = "t1", .chapter_number = 1, .title = "One", .source_path = "tracks/t1/source.m4a",
                      .media_type = "audio", .remote_media_id = "m-9"},
        titles::Track{.id = "t2", .chapter_number = 2, .title = "Two", .source_path = "tracks/t2/source.mp4",
                      .media_type = "video"},
        titles::Track{.id = "d1", .chapter_number = 3, .title = "Doc", .source_path = "tracks/d1/source.epub",
                      .media_type = "document"},
        titles::Track{.id = "t3", .chapter_number = 4, .title = "Four", .source_path = "tracks/t3/source.m4a",
                      .media_type = "audio", .metadata = {{"delivery_format", "HLS"}}},
    };
    // Runs on the finished project just before it is saved, so a test can edit fields, change t1
    // or append tracks of its own.
    if (change) change(p);
    // A failed assertion here only leaves SaveBook. The calling test carries on.
    ASSERT_TRUE(Manager().SaveProject(p));
  }
  // Loads the project anew on each call, so a test sees what was saved and not a copy from before
  // the request. An unknown id records a failure and gives an empty Track, on which metadata.at
  // would then throw.
  titles::Track StoredTrack(const std::string& id) {
    auto p = Manager().LoadProject("book");
    EXPECT_TRUE(p) << p.error().what();
    for (const auto& t : p->tracks) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no track " << id;
    return {};
  }
  fs::path CaptionsDir(const std::string& track) const { return TitlesRoot() / "book/tracks" / track / "captions"; }
  // Gives a list taken at the time of the call. The title services must be up by then, which
  // Manager(), HoldQueues() or an earlier title route sees to.
  std::vector<models::CaptionQueueItem> CaptionItems() { return server_->app().titleServices().queues->caption().List(); }
  std::vector<models::TranscodeQueueItem> TranscodeItems() {
    return server_->app().titleServices().queues->transcode().List();
  }
  // The complete error body. Comparing with it also proves that the answer has no further keys,
  // which is why the longer sync errors are checked key by key or against their own object.
  static json::Json Err(const std::string& text) { return json::Json{{"error", text}}; }

  static inline SuiteS3rver s3_;
};

// ---------------------------------------------------------------- caption enqueue

TEST_F(CaptionRoutesTest, CaptionEnqueueQueuesNormalisedLanguagesAndMarksTheTrack) {
  SaveBook();
  HoldQueues();
  struct Case {
    std::string track;
    json::Json body;
    std::vector<std::string> languages;
  };
  // For t1, " FR" is trimmed and lower-cased to "fr", the second "fr" is dropped as a duplicate
  // and "" is skipped, leaving one language. For t2, a body without languages gives "en". For t3,
  // script and region codes are lower-cased too, and the order of the request is kept.
  const Case cases[] = {
      {"t1", {{"track_id", "t1"}, {"languages", {" FR", "fr", ""}}}, {"fr"}},
      {"t2", {{"track_id", "t2"}}, {"en"}},
      {"t3", {{"track_id", "t3"}, {"languages", {"EN", "pt-BR", "zh-Hant", "es-419"}}}, {"en", "pt-br", "zh-hant", "es-419"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.track);
    auto res = Call("POST", "/api/v1/titles/book/queue/captions", tc.body);
    ASSERT_EQ(res.status, 202) << res.raw;
    const json::Json& item = res.body["data"];
    EXPECT_EQ(item["title_slug"], "book");
    EXPECT_EQ(item["track_id"], tc.track);
    EXPECT_EQ(item["status"], "pending");
    EXPECT_EQ(item["languages"].get<std::vector<std::string>>(), tc.languages);
    // The answer describes the queue item. The track's own status is a second write, so it is read
    // back from the project.
    EXPECT_EQ(StoredTrack(tc.track).metadata.at("captions_status"), "queued");
  }
  auto items = CaptionItems();
  ASSERT_EQ(items.size(), 3u);
  // Items are listed in the order they were queued, so the first is t1's. This shows that the
  // normalised languages were stored and not just echoed in the answer.
  EXPECT_EQ(items[0].languages, std::vector<std::string>{"fr"});

  // A live item refuses a second one, and the track keeps its status.
  ASSERT_TRUE(Manager().UpdateTrack("book", "t1", [](titles::Track& t) -> Status {
    // Moved away from "queued" by hand. Otherwise a refused enqueue that wrongly wrote "queued"
    // again would go unnoticed below.
    t.metadata["captions_status"] = "processing";
    return Ok();
  }));
  // The item of t1 is still pending because the processor is held, and that is what makes this
  // second request a duplicate.
  auto again = Call("POST", "/api/v1/titles/book/queue/captions", R"({"track_id":"t1"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, Err("track already queued for captions"));
  EXPECT_EQ(StoredTrack("t1").metadata.at("captions_status"), "processing");
  EXPECT_EQ(CaptionItems().size(), 3u);
}

TEST_F(CaptionRoutesTest, CaptionEnqueueRefusalsQueueAndWriteNothing) {
  SaveBook();
  HoldQueues();
  // The raw bytes of the project file, compared after all the cases, so that even a rewrite with
  // the same fields in another order or a new time would show.
  const std::string before = ReadFile(TitlesRoot() / "book/metadata.json");
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;  // empty: only the status is checked
  };
  // One bad code refuses the whole list, even with a good "en" in front of it. The dots of the
  // slug are sent as %2e%2e so that they arrive as a path element and are not resolved as a parent
  // folder on the way. The error text shows them decoded. A badly formed id gives 400, a
  // well-formed but unknown one 404.
  const Case cases[] = {
      {"/api/v1/titles/book/queue/captions", R"({"track_id":"t1","languages":["en","../../x"]})", 400,
       R"(invalid language code "../../x": two or three letters, optionally a script and a region (en, pt-br, zh-hant))"},
      {"/api/v1/titles/book/queue/captions", R"({"track_id":"t1","languages":["en","english"]})", 400, ""},
      {"/api/v1/titles/book/queue/captions", R"({"languages":["en"]})", 400,
       "Key: 'queueCaptionsRequest.TrackID' Error:Field validation for 'TrackID' failed on the 'required' tag"},
      {"/api/v1/titles/book/queue/captions", "{", 400, ""},
      {"/api/v1/titles/book/queue/captions", R"({"track_id":".."})", 400,
       R"(invalid track id "..": must be a single path element)"},
      {"/api/v1/titles/%2e%2e/queue/captions", R"({"track_id":"t1"})", 400,
       R"(invalid project slug "..": must be a single path element)"},
      {"/api/v1/titles/nobody/queue/captions", R"({"track_id":"t1"})", 404, "title project not found"},
      {"/api/v1/titles/book/queue/captions", R"({"track_id":"t9"})", 404, "track not found"},
      {"/api/v1/titles/book/queue/captions", R"({"track_id":"d1"})", 400, "documents do not support captions"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body);
    auto res = Call("POST", tc.path, tc.body);
    EXPECT_EQ(res.status, tc.status) << res.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(res.body, Err(tc.error));
    }
  }
  EXPECT_TRUE(CaptionItems().empty());
  EXPECT_EQ(ReadFile(TitlesRoot() / "book/metadata.json"), before);
  EXPECT_FALSE(fs::exists(TitlesRoot() / ".." / "x.vtt"));
}

TEST_F(CaptionRoutesTest, CaptionEnqueueNeedsRunnableAITools) {
  // The tool check has two steps, each with its own message: first the switch in the
  // configuration, then the package on disk.
  Restart([](config::Config& cfg) { cfg.ai_tools.enabled = false; });
  SaveBook();
  auto off = Call("POST", "/api/v1/titles/book/queue/captions", R"({"track_id":"t1"})");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body, Err("ai-tools integration is disabled; set ai_tools.enabled in config"));

  const fs::path empty = tree_ / "no-tool";
  // The folder exists but is empty, so the refusal comes from the package missing inside it and
  // not from a path that does not exist.
  fs::create_directories(empty);
  // The project saved above is still in the tree, so it needs no second SaveBook.
  Restart([&](config::Config& cfg) {
    cfg.ai_tools.enabled = true;
    cfg.ai_tools.project_path = empty.string();
  });
  auto missing = Call("POST", "/api/v1/titles/book/queue/captions", R"({"track_id":"t1"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, Err("vantyr_ai package not found at " + empty.string()));
  EXPECT_TRUE(CaptionItems().empty());
}

// ---------------------------------------------------------------- audio HLS

TEST_F(CaptionRoutesTest, AudioHLSEnqueueQueuesTheAudioStreamingPreset) {
  // A project preset that the route has to ignore: the queued item must say "audio-streaming" and
  // not "good".
  SaveBook([](titles::Project& p) { p.preset = "good"; });
  HoldQueues();
  auto res = Call("POST", "/api/v1/titles/book/queue/audio-hls", R"({"track_id":"t1"})");
  ASSERT_EQ(res.status, 202) << res.raw;
  EXPECT_EQ(res.body["data"]["preset"], "audio-streaming");
  // Neither the body nor the project asks for an upload, so the request passes without a token.
  EXPECT_EQ(res.body["data"]["upload_after"], false);
  EXPECT_EQ(res.body["data"]["status"], "pending");
  EXPECT_EQ(StoredTrack("t1").transcode_status, "queued");

  struct Case {
    std::string body;
    std::string token;
    int status;
    std::string error;
  };
  // The first case repeats the track just queued and is refused because its item is still live.
  // The last asks for an upload without a token and without a track id. It gets the 400 for the
  // missing field and not a 401, so the body is validated before the sign-in check.
  const Case cases[] = {
      {R"({"track_id":"t1"})", "", 400, "track already queued for transcoding"},
      {R"({"track_id":"t3"})", "", 400, "track does not need audio HLS conversion"},  // delivered as HLS
      {R"({"track_id":"t2"})", "", 400, "track does not need audio HLS conversion"},  // video
      {R"({"track_id":"t9"})", "", 404, "track not found"},
      {R"({"track_id":"t1/../t2"})", "", 400, R"(invalid track id "t1/../t2": must be a single path element)"},
      {R"({"upload_after":true})", "", 400,
       "Key: 'queueAudioHLSRequest.TrackID' Error:Field validation for 'TrackID' failed on the 'required' tag"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = Call("POST", "/api/v1/titles/book/queue/audio-hls", tc.body, tc.token);
    EXPECT_EQ(r.status, tc.status) << r.raw;
    EXPECT_EQ(r.body, Err(tc.error));
  }
  // Only the first request left an item. None of the refusals added one.
  EXPECT_EQ(TranscodeItems().size(), 1u);
}

TEST_F(CaptionRoutesTest, AudioHLSUploadNeedsTheRequestTokenAndAnUploadTarget) {
  // A track without source or job needs nothing; one with a job does.
  SaveBook([](titles::Project& p) {
    // Without a remote UUID the project has no upload target, while upload_on_transcode makes an
    // upload the default. The two refusals for t5 below need both settings.
    p.remote_uuid = "";
    p.upload_on_transcode = true;
    p.tracks.push_back(titles::Track{.id = "t4", .media_type = "audiobook"});
    // The type "Audio " with its capital and trailing space still counts as audio: t5 passes the
    // conversion check in every request below. Its job id stands in for a source file.
    p.tracks.push_back(titles::Track{.id = "t5", .media_type = "Audio ", .job_id = "j-1"});
  });
  HoldQueues();
  // Sent with a token, so the refusal can only be about the track and not about signing in.
  auto bare = Call("POST", "/api/v1/titles/book/queue/audio-hls", R"({"track_id":"t4"})", kToken);
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, Err("track does not need audio HLS conversion"));

  // The project's upload_on_transcode applies when the body says nothing.
  auto anonymous = Call("POST", "/api/v1/titles/book/queue/audio-hls", R"({"track_id":"t5"})");
  // Both the token and the target are missing here, and the answer names the token. The next
  // request adds it and only then reaches the target check.
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, Err(kSignInForUpload));
  auto unsynced = Call("POST", "/api/v1/titles/book/queue/audio-hls", R"({"track_id":"t5"})", kToken);
  EXPECT_EQ(unsynced.status, 400);
  EXPECT_EQ(unsynced.body, Err("title must be synced to the API (remote_uuid required) before upload"));
  EXPECT_TRUE(TranscodeItems().empty());

  // upload_after false wins over the project: no token, no target check.
  auto local = Call("POST", "/api/v1/titles/book/queue/audio-hls", R"({"track_id":"t5","upload_after":false})");
  // This request has neither a token nor a remote UUID and is still accepted, since both matter
  // only for an upload.
  ASSERT_EQ(local.status, 202) << local.raw;
  EXPECT_EQ(local.body["data"]["upload_after"], false);
}

// The enqueue starts a pass of its own: a real transcode of a real audio
// track runs to completion and the track is delivered as HLS.
TEST_F(CaptionRoutesTest, AudioHLSEnqueueRunsTheTranscode) {
  // HoldQueues is left out on purpose, because this test needs the processor to pick up the item.
  // The project starts without tracks, and AddTrack brings in the audio with its file.
  ASSERT_TRUE(Manager().SaveProject(titles::Project{.slug = "book", .app_id = "7", .title = "Book"}));
  const fs::path copy = tree_ / "tone.m4a";
  // AddTrack is given a copy inside the tree, so the shared clip is not the file handed over.
  fs::copy_file(queues::testutil::AudioClip(), copy);
  ASSERT_TRUE(Manager().AddTrack("book", titles::Track{.id = "t1", .title = "One", .media_type = "audio"},
                                 copy.string()));

  auto res = Call("POST", "/api/v1/titles/book/queue/audio-hls", R"({"track_id":"t1"})");
  ASSERT_EQ(res.status, 202) << res.raw;
  // Kept to prove later that the item which completed is the one this request created.
  const std::string id = res.body["data"]["id"];
  // The track is saved first, its queue item "completed" last.
  ASSERT_TRUE(WaitFor(
      [&] {
        // Taken once per poll, so that the size and the first element come from the same list. The
        // size is tested before queued[0] is read, as the list may be empty. If the 60 seconds run
        // out, the track's status and error are printed.
        const auto queued = TranscodeItems();
        return StoredTrack("t1").transcode_status == "completed" && queued.size() == 1 &&
               queued[0].status == "completed";
      },
      std::chrono::seconds(60)))
      << StoredTrack("t1").transcode_status << " " << StoredTrack("t1").error;
  auto items = TranscodeItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, id);
  EXPECT_EQ(items[0].status, "completed");
  const titles::Track t1 = StoredTrack("t1");
  EXPECT_EQ(t1.metadata.at("delivery_format"), "hls");
  // The job id saved on the track names its output folder, and the master playlist there is proof
  // that the transcode wrote real output.
  EXPECT_TRUE(fs::exists(tree_ / "data/outputs" / t1.job_id / "master.m3u8")) << t1.job_id;
  // Delivered as HLS now: nothing more to convert.
  auto again = Call("POST", "/api/v1/titles/book/queue/audio-hls", R"({"track_id":"t1"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, Err("track does not need audio HLS conversion"));
}

// ---------------------------------------------------------------- settings

TEST_F(CaptionRoutesTest, CaptionSettingsAnswerTheConfiguration) {
  auto res = Call("GET", "/api/v1/captions/config");
  ASSERT_EQ(res.status, 200) << res.raw;
  // Compared as raw text, which also pins the order of the keys and the types: numbers and
  // booleans must not turn into strings.
  EXPECT_EQ(res.raw,
            R"({"data":{"available_languages":["en","fr","de","pl","ru","ar","ja"],"default_job_languages":["en"],)"
            R"("languages":["en","fr","de","pl","ru","ar","ja"],"max_concurrent":1,"pause_other_queues":true,)"
            R"("remote_fetch_enabled":true,"stt_language":"en","translate_batch_delay_ms":600,)"
            R"("translate_enabled":true,"upload_enabled":false,"whisper_model":"base"}})");

  // Read as configured, even without languages and with a titles root
  // that cannot be used: the other caption routes answer 500 then.
  const fs::path blocker = tree_ / "blocker";
  // A regular file where the titles root needs a folder, so nothing can be created below it.
  tidemill::testing::WriteFile(blocker, "a file");
  Restart([&](config::Config& cfg) {
    // An empty list falls back to the seven languages of the first answer, as checked below.
    cfg.captions.languages.clear();
    cfg.captions.max_concurrent = -2;
    cfg.captions.stt_language = "de";
    cfg.captions.upload_enabled = true;
    cfg.titles_root = (blocker / "titles").string();
  });
  auto set = Call("GET", "/api/v1/captions/config");
  ASSERT_EQ(set.status, 200) << set.raw;
  const json::Json& data = set.body["data"];
  const std::vector<std::string> seven = {"en", "fr", "de", "pl", "ru", "ar", "ja"};
  EXPECT_EQ(data["languages"].get<std::vector<std::string>>(), seven);
  EXPECT_EQ(data["available_languages"].get<std::vector<std::string>>(), seven);
  // The negative value comes back as it was set. This route does not clamp it.
  EXPECT_EQ(data["max_concurrent"], -2);
  EXPECT_EQ(data["stt_language"], "de");
  EXPECT_EQ(data["upload_enabled"], true);
  auto listing = Call("GET", "/api/v1/titles/book/tracks/t1/captions");
  EXPECT_EQ(listing.status, 500);
  EXPECT_NE(listing.body["error"].get<std::string>().find("titles"), std::string::npos) << listing.raw;
}

// ---------------------------------------------------------------- listing and files

TEST_F(CaptionRoutesTest, ListingShowsTheCaptionFilesOfTheFolder) {
  SaveBook();
  tidemill::testing::WriteFile(CaptionsDir("t1") / "en.vtt", VTT("Hello"));
  tidemill::testing::WriteFile(CaptionsDir("t1") / "fr.VTT", VTT("Bonjour"));
  // Neither this nor the next entry may be listed: a text file has the wrong extension, and
  // old.vtt has the right one but is a folder.
  tidemill::testing::WriteFile(CaptionsDir("t1") / "notes.txt", "notes");
  fs::create_directories(CaptionsDir("t1") / "old.vtt");
  auto res = Call("GET", "/api/v1/titles/book/tracks/t1/captions");
  ASSERT_EQ(res.status, 200) << res.raw;
  // The extension is matched without regard to case, but the URL keeps the spelling on disk. It
  // has to, because asking for plain "fr" looks for fr.vtt and would not find fr.VTT.
  EXPECT_EQ(res.raw,
            R"({"data":[{"language":"en","name":"English","url":"/api/v1/titles/book/tracks/t1/captions/en.vtt"},)"
            R"({"language":"fr","name":"French","url":"/api/v1/titles/book/tracks/t1/captions/fr.VTT"}]})");

  // No folder, an empty one, and a track id the project does not hold.
  fs::create_directories(CaptionsDir("t2"));
  // The listing looks at the folder and does not check that the project holds the track, so "zz"
  // gives an empty list. An unknown project is still a 404, and a track id that is no single path
  // element a 400.
  for (const char* track : {"t2", "t3", "zz"}) {
    SCOPED_TRACE(track);
    auto none = Call("GET", std::string("/api/v1/titles/book/tracks/") + track + "/captions");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.raw, R"({"data":[]})");
  }
  auto nobody = Call("GET", "/api/v1/titles/nobody/tracks/t1/captions");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.body, Err("title project not found"));
  auto climbing = Call("GET", "/api/v1/titles/book/tracks/%2e%2e/captions");
  EXPECT_EQ(climbing.status, 400);
  EXPECT_EQ(climbing.body, Err(R"(invalid track id "..": must be a single path element)"));
}

TEST_F(CaptionRoutesTest, CaptionFilesAreServedByLanguageOnly) {
  SaveBook();
  tidemill::testing::WriteFile(CaptionsDir("t1") / "en.vtt", VTT("Hello"));
  tidemill::testing::WriteFile(CaptionsDir("t1") / "fr.VTT", VTT("Bonjour"));
  // The file exists, but "notes" is not a language code. The 400 shows that the name is judged
  // before the disk is looked at.
  tidemill::testing::WriteFile(CaptionsDir("t1") / "notes.vtt", "<script>alert(1)</script>");
  // One folder above the captions, exactly where "../secret" would lead.
  tidemill::testing::WriteFile(TitlesRoot() / "book/tracks/t1/secret.vtt", "secret");
  fs::create_directories(CaptionsDir("t1") / "old.vtt");

  struct Case {
    std::string file;
    int status;
    std::string body;  // the file, or the error text
  };
  // A name without an extension gets ".vtt" added, and of a longer path only the last element
  // counts, so "some/deeper/en.vtt" serves en.vtt. A valid language without a file is a 404, a
  // name that is no language a 400. An empty name is a 400 too and does not fall back to the
  // listing. The 404 for "fr" holds on a file system that tells upper and lower case apart.
  const Case cases[] = {
      {"en", 200, VTT("Hello")},
      {"en.vtt", 200, VTT("Hello")},
      {"fr.VTT", 200, VTT("Bonjour")},
      {"fr", 404, "caption file not found"},  // fr.vtt is not fr.VTT
      {"some/deeper/en.vtt", 200, VTT("Hello")},
      {"de", 404, "caption file not found"},
      {"old", 404, "caption file not found"},  // a folder
      {"notes", 400, "invalid caption file name"},
      {"%2e%2e", 400, "invalid caption file name"},
      {"a..b", 400, "invalid caption file name"},
      {"%2e%2e%2fsecret", 400, "invalid caption file name"},
      {"", 400, "invalid caption file name"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    auto res = Call("GET", "/api/v1/titles/book/tracks/t1/captions/" + tc.file);
    ASSERT_EQ(res.status, tc.status) << res.raw;
    if (tc.status == 200) {
      EXPECT_EQ(res.raw, tc.body);
      EXPECT_EQ(res.Header("Content-Type"), "text/vtt; charset=utf-8");
      EXPECT_EQ(res.Header("Cache-Control"), "private, max-age=60");
      // Tells browsers to keep to the declared type and not guess one from the content.
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(res.body, Err(tc.body));
    }
  }

  // One byte range of the file.
  httplib::Headers range = {{"Range", "bytes=0-5"}};
  // Sent through the client directly to add the Range header. Both ends of a range are inclusive,
  // so 0-5 is six bytes, the length of "WEBVTT".
  auto part = cli_->Get("/api/v1/titles/book/tracks/t1/captions/en", range);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "WEBVTT");
  EXPECT_EQ(part->get_header_value("Content-Type"), "text/vtt; charset=utf-8");

  auto nobody = Call("GET", "/api/v1/titles/nobody/tracks/t1/captions/en");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.body, Err("title project not found"));
}

// ---------------------------------------------------------------- remote fetch

TEST_F(CaptionRoutesTest, FetchRemoteDownloadsThePlaybackURLBesideTheCaptions) {
  // The fake platform doubles as the CDN: a real audio clip is put in a folder and served below
  // /cdn.
  tidemill::testing::WriteFile(tree_ / "cdn/book.m4a", ReadFile(queues::testutil::AudioClip()));
  ServeFolder(platform_, "/cdn", tree_ / "cdn");
  const std::string url = platform_.base_url() + "/cdn/book.m4a";
  SaveBook([&](titles::Project& p) { p.tracks[0].metadata["remote_playback_url"] = url; });

  auto res = Call("POST", "/api/v1/titles/book/tracks/t1/fetch-remote", "", kToken);
  ASSERT_EQ(res.status, 200) << res.raw;
  const fs::path fetched = TitlesRoot() / "book/tracks/t1/remote/remote.m4a";
  // The answer gives the full path, while the track stores one relative to the project folder.
  // Code that reads remote_audio_path has to join it to that folder.
  EXPECT_EQ(res.body["data"]["path"], fetched.string());
  EXPECT_EQ(ReadFile(fetched), ReadFile(queues::testutil::AudioClip()));
  EXPECT_EQ(res.body["data"]["track"]["metadata"]["remote_audio_path"], "tracks/t1/remote/remote.m4a");
  EXPECT_EQ(StoredTrack("t1").metadata.at("remote_audio_path"), "tracks/t1/remote/remote.m4a");
  // The URL on the track is used as it stands: the media record is not read.
  EXPECT_TRUE(platform_.RequestsTo("GET", "media/m-9").empty());
  auto cdn = platform_.RequestsTo("GET", "/cdn/book.m4a");
  ASSERT_EQ(cdn.size(), 1u);
  // The caller's own token is sent on with the playback download.
  EXPECT_EQ(cdn[0].Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(CaptionRoutesTest, FetchRemoteRefusals) {
  SaveBook([&](titles::Project& p) {
    // Nothing is served at this path, so the fake platform answers 404.
    p.tracks[0].metadata["remote_playback_url"] = platform_.base_url() + "/cdn/gone.mp4";
  });
  struct Case {
    std::string path;
    std::string token;
    int status;
    std::string error;
  };
  const std::string gone = "download " + platform_.base_url() + "/cdn/gone.mp4: HTTP 404";
  // The token is checked first. Track t2 has neither a playback URL nor a media id and fails on
  // the id, which t1 does not need because its URL is on the track. A failed download answers 400,
  // unlike the sync route, which gives 502 when the platform fails.
  const Case cases[] = {
      {"/api/v1/titles/book/tracks/t1/fetch-remote", "", 401, "authentication required"},
      {"/api/v1/titles/nobody/tracks/t1/fetch-remote", kToken, 404, "title project not found"},
      {"/api/v1/titles/book/tracks/t9/fetch-remote", kToken, 404, "track not found"},
      {"/api/v1/titles/book/tracks/t2/fetch-remote", kToken, 400, "track has no remote media id"},
      {"/api/v1/titles/book/tracks/%2e%2e/fetch-remote", kToken, 400,
       R"(invalid track id "..": must be a single path element)"},
      {"/api/v1/titles/book/tracks/t1/fetch-remote", kToken, 400, gone},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = Call("POST", tc.path, "", tc.token);
    EXPECT_EQ(res.status, tc.status) << res.raw;
    EXPECT_EQ(res.body, Err(tc.error));
  }
  // The path is recorded only after a successful download, so the track never points to a file
  // that was not fetched.
  EXPECT_FALSE(StoredTrack("t1").metadata.contains("remote_audio_path"));

  Restart([](config::Config& cfg) { cfg.captions.remote_fetch_enabled = false; });
  auto off = Call("POST", "/api/v1/titles/book/tracks/t1/fetch-remote", "", kToken);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body, Err("remote media fetch is disabled (captions.remote_fetch_enabled)"));
}

// ---------------------------------------------------------------- caption sync

TEST_F(CaptionRoutesTest, SyncPushesTheCaptionFilesAndRecordsIt) {
  // Planted so that the end of the test can show that a successful sync removes the old error.
  SaveBook([](titles::Project& p) { p.tracks[0].metadata["captions_sync_error"] = "earlier failure"; });
  tidemill::testing::WriteFile(CaptionsDir("t1") / "en.vtt", VTT("Hello"));
  tidemill::testing::WriteFile(CaptionsDir("t1") / "fr.vtt", VTT("Bonjour"));
  // The returned record is kept because the sync changes it on the platform, and its attributes
  // are read again below. Its URL is a plain audio file and t1 has no job, so no HLS master is
  // involved here.
  auto record = ServeMediaRecord(platform_, "m-9",
                                 {{"url", "https://media.example/titles/uuid-7/t1/book.mp3"}, {"mediaType", "audio/mpeg"}});

  auto res = Call("POST", "/api/v1/titles/book/tracks/t1/sync-captions", "", kToken);
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(res.body, (json::Json{{"languages", {"en", "fr"}},
                                  {"media_id", "m-9"},
                                  {"status", "synced"},
                                  {"verify_hint", kVerifyHint}}));
  // Objects are keyed by title UUID, track id and file name. The set is compared as a whole, so a
  // stray upload fails the test as well.
  EXPECT_EQ(s3_.get()->Keys(kBucket, "titles/uuid-7/"),
            (std::set<std::string>{"titles/uuid-7/t1/captions/en.vtt", "titles/uuid-7/t1/captions/fr.vtt"}));
  EXPECT_EQ(record->attributes()["meta"]["subtitles"].size(), 2u);
  const titles::Track t1 = StoredTrack("t1");
  // The flag is the text "1", not a boolean.
  EXPECT_EQ(t1.metadata.at("captions_vantyr_synced"), "1");
  EXPECT_FALSE(t1.metadata.contains("captions_sync_error"));
}

// A rendition captioned by an earlier version has a master naming the bare
// caption files. The sync uploads a master naming their media playlists,
// with the playlists, and a player reads the captions from what was
// uploaded.
TEST_F(CaptionRoutesTest, SyncUpgradesAnOldMasterAndPlayersReadIt) {
  // Links the track to its rendition: the service looks for it in data/outputs under this id.
  const std::string job_id = "5f0c9a4e-3b7d-4c1e-9a2f-6d8e1b4c7a90";
  SaveBook([&](titles::Project& p) { p.tracks[0].job_id = job_id; });
  const fs::path out = tree_ / "data/outputs" / job_id;
  const std::string old_master =
      "#EXTM3U\n#EXT-X-VERSION:3\n\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English\",URI=\"captions/en.vtt\","
      "DEFAULT=YES,AUTOSELECT=YES,CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog\"\n\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x180,NAME=\"180p\",SUBTITLES=\"subs\"\n"
      "playlist_180p.m3u8\n\n";
  tidemill::testing::WriteFile(out / "master.m3u8", old_master);
  tidemill::testing::WriteFile(out / "captions/en.vtt", VTT("Hello"));
  // The caption file is needed in both places. This folder is the one the sync takes its languages
  // from, while the copy above belongs to the rendition.
  tidemill::testing::WriteFile(CaptionsDir("t1") / "en.vtt", VTT("Hello"));
  const std::string hls = "titles/uuid-7/t1/hls/";
  // The URL on the record points to the master in storage, under the same prefix that the upload
  // is checked against.
  auto record = ServeMediaRecord(platform_, "m-9",
                                 {{"url", "https://media.example/" + hls + "master.m3u8"},
                                  {"mediaType", "application/vnd.apple.mpegurl"}});

  auto res = Call("POST", "/api/v1/titles/book/tracks/t1/sync-captions", "", kToken);
  ASSERT_EQ(res.status, 200) << res.raw;
  // The playlist en.m3u8 existed nowhere before, so the sync made it. The video playlist and its
  // segments are not among the uploads.
  EXPECT_EQ(s3_.get()->Keys(kBucket, hls),
            (std::set<std::string>{hls + "captions/en.m3u8", hls + "captions/en.vtt", hls + "master.m3u8"}));

  // What a player finds in storage, with the rendition beside it.
  tidemill::testing::TempDir played;
  for (const std::string name : {"master.m3u8", "captions/en.m3u8", "captions/en.vtt"}) {
    auto got = S3rver::SignedGet(s3_.get()->endpoint() + "/" + kBucket + "/" + hls + name);
    ASSERT_EQ(got.status, 200) << name;
    // Stored under the same relative names, so that the URIs inside the playlists resolve as they
    // would in storage.
    tidemill::testing::WriteFile(played / name, got.body);
  }
  // Only the caption URI may differ. Every other byte of the old master, with its attributes and
  // blank lines, has to survive the upgrade.
  EXPECT_EQ(ReadFile(played / "master.m3u8"), str::ReplaceAll(old_master, "captions/en.vtt", "captions/en.m3u8"));
  // Runs a program in the download folder, so relative names work, and returns both output streams
  // joined: ffprobe prints its results to stdout and its warnings to stderr, and both are checked.
  // A program that cannot start records a failure and gives an empty string.
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    auto proc = Process::Start(Context::Background(), ProcessOptions{.program = program,
                                                                      .args = std::move(args),
                                                                      .dir = played.path(),
                                                                      .out = {.capture = true},
                                                                      .err = {.capture = true}});
    EXPECT_TRUE(proc) << proc.error().what();
    if (!proc) return std::string();
    EXPECT_TRUE((*proc)->Wait()) << (*proc)->stderr_text();
    return (*proc)->stdout_text() + (*proc)->stderr_text();
  };
  // Makes the video playlist that the master names, at the 320x180 it announces. Without it the
  // player would have a variant it cannot open. The vod type closes the playlist, so ffprobe does
  // not wait for more segments.
  run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-t", "2", "-c:v", "libx264",
                 "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                 "segment_180p_%03d.ts", "playlist_180p.m3u8"});
  // FFmpeg's HLS reader leaves out subtitle renditions unless -strict experimental is given. The
  // csv output without a section name prints codec and language as "webvtt,en".
  const std::string probed = run("ffprobe", {"-v", "warning", "-strict", "experimental", "-select_streams", "s",
                                             "-show_entries", "stream=codec_name:stream_tags=language", "-of",
                                             "csv=p=0", "master.m3u8"});
  EXPECT_NE(probed.find("webvtt,en"), std::string::npos) << probed;
  // Finding the stream is not enough: the reader must not have complained about a playlist either.
  // Such complaints are warnings, hence -v warning above.
  EXPECT_EQ(probed.find("parse_playlist error"), std::string::npos) << probed;
}

TEST_F(CaptionRoutesTest, SyncFailuresAnswer400Or502AndWriteNothing) {
  SaveBook([](titles::Project& p) {
    // Has a media id of its own, so the sync gets as far as asking the platform, which answers 500
    // for m-6 below.
    p.tracks.push_back(titles::Track{.id = "t6", .media_type = "audio", .remote_media_id = "m-6"});
  });
  for (const char* track : {"t1", "t2", "t6"}) {
    // Track t3 is left without captions on purpose. The others need a file to get past that check
    // and fail later.
    tidemill::testing::WriteFile(CaptionsDir(track) / "en.vtt", VTT("Hello"));
  }
  platform_.On("GET", "media/m-6", tidemill::testing::FakeAnswer::Text(500, "platform down"));
  const std::string before = ReadFile(TitlesRoot() / "book/metadata.json");

  struct Case {
    std::string track;
    std::string token;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"t1", "", 401, "authentication required"},
      {"t3", kToken, 400, "no local .vtt caption files for this track"},  // checked before its ids
      {"t9", kToken, 404, "track not found"},
      {"t2", kToken, 400, "track has no remote media id"},
      {"t6", kToken, 502, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.track);
    auto res = Call("POST", "/api/v1/titles/book/tracks/" + tc.track + "/sync-captions", "", tc.token);
    EXPECT_EQ(res.status, tc.status) << res.raw;
    // Once the captions are found, a failure carries the ids and the platform address along to
    // help trace it. The missing files of t3 are refused earlier and get the short error body.
    if (tc.status == 400 && tc.error == "track has no remote media id") {
      EXPECT_EQ(res.body, (json::Json{{"error", tc.error},
                                      {"media_id", ""},
                                      {"title_uuid", "uuid-7"},
                                      {"upstream", "vantyr-api or s3"},
                                      {"vantyr_api", platform_.base_url()}}));
    } else if (tc.status == 502) {
      // rfind with position 0 tests for a prefix. What follows it comes from the platform's answer
      // and is left open.
      EXPECT_EQ(res.body["error"].get<std::string>().rfind("fetch media m-6: ", 0), 0u) << res.raw;
      EXPECT_EQ(res.body["media_id"], "m-6");
      EXPECT_EQ(res.body["upstream"], "vantyr-api or s3");
    } else {
      EXPECT_EQ(res.body, Err(tc.error));
    }
  }
  // A failed sync leaves no trace in the project, not even a captions_sync_error.
  EXPECT_EQ(ReadFile(TitlesRoot() / "book/metadata.json"), before);

  // A title never pushed has no UUID to key the objects by.
  SaveBook([](titles::Project& p) { p.remote_uuid = " "; });
  // The caption file written for t1 earlier is still on disk, so the request gets as far as the
  // UUID. A UUID of only spaces counts as missing, yet the answer gives it back untrimmed.
  auto unpushed = Call("POST", "/api/v1/titles/book/tracks/t1/sync-captions", "", kToken);
  EXPECT_EQ(unpushed.status, 400);
  EXPECT_EQ(unpushed.body["error"], "title has no remote UUID; push title metadata first");
  EXPECT_EQ(unpushed.body["title_uuid"], " ");
  EXPECT_FALSE(StoredTrack("t1").metadata.contains("captions_vantyr_synced"));
}

}  // namespace
}  // namespace tidemill::api::testing
