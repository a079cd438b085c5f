// The caption operations of the processor against a real S3 server (s3rver)
// and the fake platform: the caption sync (objects, captioned master, media
// record PATCH) and the remote playback fetch (MP4 and HLS from the
// platform's CDN, read by ffmpeg afterwards).
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "captions/webvtt.h"
#include "processor/captions.h"
#include "support/fake_media.h"
#include "support/fake_platform.h"
#include "support/job_id.h"
#include "upload_fixture.h"

namespace tidemill::processor {
namespace {

using ::testing::HasSubstr;
using namespace testutil;
using Json = nlohmann::json;
using tidemill::testing::ServeFolder;
using tidemill::testing::ServeMediaRecord;

// Tests look for this value after "Bearer " in the recorded requests, to see which servers
// received it.
constexpr const char* kToken = "tok-s3cret-value";
constexpr const char* kJob = "3f1c2a4e-8b7d-4c6e-9a10-5d2e3f4a5b6c";
// A master with one variant and no subtitle group, holding six line breaks. Tests compare against
// it to prove that a master was left alone, or count its lines to see how much a sync added.
constexpr const char* kMaster =
    "#EXTM3U\n#EXT-X-VERSION:3\n\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=192x144,NAME=\"144p\"\n"
    "playlist_144p.m3u8\n\n";

// One cue from 0 to 1 second. The same call writes a caption file and later gives its expected
// content, so the output has to depend on the text alone.
std::string VTT(const std::string& text) { return captions::BuildWebVTT({{.start = 0, .end = 1, .text = text}}); }

// Prepares a job as the sync expects to find it: two caption files named by language and a master
// playlist in the job's output folder. The base address given to StoreTest is the one that the
// records' URLs and the expected caption URLs start with.
class CaptionSyncTest : public StoreTest<CaptionSyncTest> {
 protected:
  CaptionSyncTest() : StoreTest("https://media.example") {}

  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base class only leaves that function, so without this check the
    // set-up would go on with an environment that is not ready.
    if (HasFatalFailure()) return;
    captions_ = env_.dir / "project/tracks/T7/captions";
    testing::WriteFile(captions_ / "en.vtt", VTT("Hello"));
    testing::WriteFile(captions_ / "fr.vtt", VTT("Bonjour"));
    // The sync edits this file in place for HLS media and uploads the result.
    testing::WriteFile(env_.OutputDir(kJob) / "master.m3u8", kMaster);
  }

  // A complete, valid input that tests copy and then spoil one field at a time. The media id
  // matches the record the fake platform serves, and the track id matches both the captions folder
  // and the folder in the record's URL.
  CaptionsMediaSyncInput Input() const {
    return {.AuthToken = kToken,
            .AppID = "app-1",
            .MediaID = "m-9",
            .TitleUUID = title_uuid_,
            .TrackID = "T7",
            .JobID = kJob,
            .CaptionsDir = captions_.string()};
  }
  // The "/hls/" folder in the URL is what selects the HLS layout. Here meta is a JSON object; the
  // single-file test sends it as text instead. Duration is there to show that unrelated meta
  // entries survive the PATCH.
  Json HLSRecord() const {
    return {{"url", "https://media.example/titles/" + title_uuid_ + "/T7/hls/master.m3u8"},
            {"mediaType", "application/vnd.apple.mpegurl"},
            {"resourceUuid", title_uuid_},
            {"meta", {{"duration", 12}, {"quality", {{"720p", "https://media.example/titles/x/T7/hls/p.m3u8"}}}}}};
  }

  // Source of the .vtt files, and also a place the sync writes to: the playlists it makes end up
  // beside the captions.
  fs::path captions_;
};

TEST_F(CaptionSyncTest, HLSLayoutUploadsCaptionsAndMasterAndPatchesTheRecord) {
  auto record = ServeMediaRecord(platform_, "m-9", HLSRecord());
  auto p = Make();
  ASSERT_TRUE(p->SyncCaptionsToMediaRecord(Context::Background(), Input()));

  const std::string prefix = "titles/" + title_uuid_ + "/T7/hls/";
  // Each caption goes with the media playlist the master names, made from
  // its cues when the captions came without one.
  EXPECT_EQ(KeysUnder("titles/" + title_uuid_),
            (std::set<std::string>{prefix + "captions/en.vtt", prefix + "captions/en.m3u8", prefix + "captions/fr.vtt",
                                   prefix + "captions/fr.m3u8", prefix + "master.m3u8"}));
  // Reads the object back from the store, so the comparisons cover what was really uploaded. The
  // same playlist must exist three times: in the captions folder, in the store and in the job's
  // output folder.
  auto playlist = S3rver::SignedGet(server()->endpoint() + "/" + kBucket + "/" + prefix + "captions/fr.m3u8");
  EXPECT_EQ(playlist.body, testing::ReadFile(captions_ / "fr.m3u8"));
  EXPECT_THAT(playlist.body, HasSubstr("#EXTINF:"));
  EXPECT_THAT(playlist.body, HasSubstr("\nfr.vtt\n#EXT-X-ENDLIST\n"));
  EXPECT_EQ(testing::ReadFile(env_.OutputDir(kJob) / "captions/fr.m3u8"), playlist.body);
  std::string master = testing::ReadFile(env_.OutputDir(kJob) / "master.m3u8");
  auto stored = S3rver::SignedGet(server()->endpoint() + "/" + kBucket + "/" + prefix + "master.m3u8");
  EXPECT_EQ(stored.body, master);
  // English becomes the default track and French does not. The URIs are relative to the master and
  // name playlists, not .vtt files.
  EXPECT_THAT(master, HasSubstr("LANGUAGE=\"en\",NAME=\"English\",URI=\"captions/en.m3u8\",DEFAULT=YES,AUTOSELECT=YES"));
  EXPECT_THAT(master, HasSubstr("LANGUAGE=\"fr\",NAME=\"French\",URI=\"captions/fr.m3u8\",DEFAULT=NO,AUTOSELECT=NO"));
  // The variant line must name the subtitle group, otherwise players would not connect the
  // captions with the video.
  EXPECT_THAT(master, HasSubstr("NAME=\"144p\",SUBTITLES=\"subs\""));
  EXPECT_EQ(testing::ReadFile(env_.OutputDir(kJob) / "captions/fr.vtt"), VTT("Bonjour"));

  auto patches = record->patches();
  // All languages go in a single PATCH. The size is asserted first because the next lines index
  // into the list.
  ASSERT_EQ(patches.size(), 1u);
  const Json& attrs = patches[0]["data"]["attributes"];
  EXPECT_EQ(patches[0]["data"]["id"], "m-9");
  // The PATCH carries the existing URL and duration along with the new subtitles, so saving it
  // doesn't lose them.
  EXPECT_EQ(attrs["url"], HLSRecord()["url"]);
  EXPECT_EQ(attrs["meta"]["duration"], 12);
  // Key order inside an entry doesn't matter when JSON objects are compared, but the order of the
  // array does: en before fr. Unlike the master, the record links the .vtt files themselves, with
  // full URLs.
  EXPECT_EQ(attrs["meta"]["subtitles"],
            Json::parse(R"([{"auto_select":true,"default":true,"language":"en","name":"English","url":"https://media.example/)" +
                        prefix + R"(captions/en.vtt"},{"auto_select":false,"default":false,"language":"fr","name":"French","url":"https://media.example/)" +
                        prefix + R"(captions/fr.vtt"}])"));
  for (const auto& req : platform_.requests()) EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);

  // A second run with a new language extends the group and the record.
  testing::WriteFile(captions_ / "de.vtt", VTT("Hallo"));
  // This run meets a master that already has a subtitle group, so it also tests that syncing can
  // be repeated.
  ASSERT_TRUE(p->SyncCaptionsToMediaRecord(Context::Background(), Input()));
  master = testing::ReadFile(env_.OutputDir(kJob) / "master.m3u8");
  EXPECT_THAT(master, HasSubstr("LANGUAGE=\"de\",NAME=\"German\",URI=\"captions/de.m3u8\",DEFAULT=NO,AUTOSELECT=NO"));
  // Six line breaks in the starting master plus five gives eleven for three languages. Entries for
  // en and fr left over from the first run and written again would push the count higher.
  EXPECT_EQ(std::count(master.begin(), master.end(), '\n'), std::count(kMaster, kMaster + strlen(kMaster), '\n') + 5);
  EXPECT_EQ(record->attributes()["meta"]["subtitles"].size(), 3u);
}

// The record's URL puts the file directly under the title, with no folder to reuse, so the caption
// keys fall back to the track id, and there is no "hls" folder. Meta arrives as JSON text, and one
// stored language has a trailing blank to test the matching.
TEST_F(CaptionSyncTest, SingleFileMediaKeepsCaptionsBesideItAndMergesLanguages) {
  Json attrs = {{"url", "https://media.example/titles/" + title_uuid_ + "/book.mp3"},
                {"mediaType", "audio/mpeg"},
                {"meta", Json({{"subtitles", Json::array({{{"language", "fr"}, {"default", true}, {"url", "old"}},
                                                          {{"language", "en "}, {"url", "old-en"}}})},
                               {"chapters", 3}})
                             .dump()}};
  auto record = ServeMediaRecord(platform_, "m-9", attrs);
  testing::WriteFile(captions_ / "de.vtt", VTT("Hallo"));
  // With its file gone, French is known only from the record and must be kept from there.
  fs::remove(captions_ / "fr.vtt");
  auto p = Make();
  ASSERT_TRUE(p->SyncCaptionsToMediaRecord(Context::Background(), Input()));

  EXPECT_EQ(KeysUnder("titles/" + title_uuid_),
            (std::set<std::string>{"titles/" + title_uuid_ + "/T7/captions/de.vtt",
                                   "titles/" + title_uuid_ + "/T7/captions/en.vtt"}));
  // The output folder does hold a master, but single-file media must not have it rewritten.
  EXPECT_EQ(testing::ReadFile(env_.OutputDir(kJob) / "master.m3u8"), kMaster);
  auto patches = record->patches();
  ASSERT_EQ(patches.size(), 1u);
  const Json& meta_text = patches[0]["data"]["attributes"]["meta"];
  // Meta goes back in the form it came in: text stays text.
  ASSERT_TRUE(meta_text.is_string());
  Json meta = Json::parse(meta_text.get<std::string>());
  EXPECT_EQ(meta["chapters"], 3);
  std::vector<std::string> langs;
  for (const auto& e : meta["subtitles"]) {
    langs.push_back(e["language"]);
    // The default moves to English although the record had it on French, and although German sorts
    // first.
    EXPECT_EQ(e["default"], e["language"] == "en") << e.dump();
    EXPECT_EQ(e["auto_select"], e["language"] == "en") << e.dump();
  }
  // Sorted by language. "en " from the record counts as en and is replaced by the new entry;
  // without trimming, the list would have four entries.
  EXPECT_EQ(langs, (std::vector<std::string>{"de", "en", "fr"}));
  EXPECT_EQ(meta["subtitles"][1]["url"], "https://media.example/titles/" + title_uuid_ + "/T7/captions/en.vtt");
  EXPECT_EQ(patches[0]["data"]["attributes"]["mediaType"], "audio/mpeg");
}

// A PATCH that goes through is not enough: the sync also checks that the saved record really holds
// the subtitles, and reports an error when they are gone.
TEST_F(CaptionSyncTest, RecordSavedWithoutSubtitlesFailsTheSync) {
  ServeMediaRecord(platform_, "m-9", HLSRecord(), /*keep_meta=*/false);
  auto p = Make();
  auto st = p->SyncCaptionsToMediaRecord(Context::Background(), Input());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(),
            "Vantyr media m-9 saved without meta.subtitles (apps read chapter.attributes.streaming.subtitles from "
            "this); retry after API deploy or check media meta format");
}

// Required fields are checked before anything is sent, and a token of only blanks counts as
// missing. The track id becomes part of an object key, so "../x" is refused.
TEST_F(CaptionSyncTest, InputErrorsAndNothingToDo) {
  auto p = Make();
  struct Case {
    std::function<void(CaptionsMediaSyncInput&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& in) { in.AuthToken = " "; }, "authentication required to sync captions to Vantyr"},
      {[](auto& in) { in.MediaID = ""; }, "remote media id is required"},
      {[](auto& in) { in.TrackID = ""; }, "title UUID and track id are required"},
      {[](auto& in) { in.CaptionsDir = ""; }, "captions directory is required"},
      {[](auto& in) { in.TrackID = "../x"; }, "invalid key segment \"../x\": letters, digits, '-', '_' or '.' only"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's damage doesn't carry over into the next.
    auto in = Input();
    c.change(in);
    auto st = p->SyncCaptionsToMediaRecord(Context::Background(), in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.want);
  }
  auto in = Input();
  // A captions folder that doesn't exist means there is nothing to sync, which is success, unlike
  // an empty path.
  in.CaptionsDir = (env_.dir / "none").string();
  EXPECT_TRUE(p->SyncCaptionsToMediaRecord(Context::Background(), in));
  // The count covers the cases above as well: none of them may have reached the platform.
  EXPECT_EQ(platform_.request_count(), 0u);

  // Made without a store client, so even a complete input has to fail.
  auto no_store = env_.Make();
  auto st = no_store->SyncCaptionsToMediaRecord(Context::Background(), Input());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "S3 client not initialized");
}

// The good en and fr files lie beside each bad one. All files must be checked before the first
// upload: in name order english.vtt comes after en.vtt, so checking while uploading would already
// have stored en.
TEST_F(CaptionSyncTest, BadCaptionFilesLeaveEverythingAsItWas) {
  auto record = ServeMediaRecord(platform_, "m-9", HLSRecord());
  auto p = Make();
  struct Case {
    std::string file, content, want;
  };
  const std::vector<Case> cases = {
      {"ar.vtt", "1\n00:00:00,000 --> 00:00:01,000\nnot vtt\n", "caption file ar.vtt is not a WebVTT file"},
      {"english.vtt", VTT("x"), "invalid caption language code \"english\" (file english.vtt)"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(captions_ / c.file, c.content);
    auto st = p->SyncCaptionsToMediaRecord(Context::Background(), Input());
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error().what(), c.want);
    // Leaves only the next case's bad file in the folder, so its error can't come from this one.
    fs::remove(captions_ / c.file);
  }
  // Nothing may be stored, rewritten, copied or patched after either failure.
  EXPECT_TRUE(KeysUnder("titles/" + title_uuid_).empty());
  EXPECT_EQ(testing::ReadFile(env_.OutputDir(kJob) / "master.m3u8"), kMaster);
  EXPECT_FALSE(fs::exists(env_.OutputDir(kJob) / "captions"));
  EXPECT_TRUE(record->patches().empty());
}

TEST_F(CaptionSyncTest, MissingOrRefusingStorage) {
  ServeMediaRecord(platform_, "m-9", HLSRecord());
  // A bucket name of blanks counts as not configured. Settings are changed before Make(), so that
  // the new processor works with them.
  env_.cfg->storage.s3.bucket = " ";
  auto blank = Make()->SyncCaptionsToMediaRecord(Context::Background(), Input());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().what(), "S3 bucket is not configured");

  env_.cfg->storage.s3.bucket = "no-such-bucket";
  // One attempt without delay keeps the expected upload failure from being repeated and waited
  // for.
  env_.cfg->processing.retry_attempts = 1;
  env_.cfg->processing.retry_delay = 0;
  auto st = Make()->SyncCaptionsToMediaRecord(Context::Background(), Input());
  ASSERT_FALSE(st);
  // The message names the language and the full target, with the store's own error after the
  // colon.
  EXPECT_THAT(st.error().what(), HasSubstr("upload caption en to s3://no-such-bucket/titles/" + title_uuid_ +
                                           "/T7/hls/captions/en.vtt: "));
  // The advice about missing rights would mislead here, because the bucket doesn't exist.
  EXPECT_THAT(st.error().what(), ::testing::Not(HasSubstr("PutObject")));
}

// The hint about rights is added only when the store's error says access was denied. Other errors,
// such as NoSuchBucket, stay as they are after the target.
TEST(CaptionRulesTest, UploadErrorHintsAtMissingRights) {
  EXPECT_EQ(captionUploadError("en", "b", "k", "AccessDenied: Access Denied"),
            "upload caption en to s3://b/k: AccessDenied: Access Denied; your AWS credentials cannot PutObject to "
            "this bucket — use the same IAM user/role as HLS upload, or ask ops for s3:PutObject on "
            "titles/*/captions/*");
  EXPECT_EQ(captionUploadError("fr", "b", "k", "NoSuchBucket"), "upload caption fr to s3://b/k: NoSuchBucket");
}

// The segment is the folder that follows "titles/U/" in the media URL, so new captions land beside
// the existing media. A file directly under the title, another title's URL or a blank URL has no
// such folder, and the given track id "T" is used. A path without a host works too.
TEST(CaptionRulesTest, StorageSegmentAndLayout) {
  EXPECT_EQ(captionStorageSegment("https://h/titles/U/T7/hls/master.m3u8", "U", "T"), "T7");
  EXPECT_EQ(captionStorageSegment("https://h/titles/U/book.mp3", "U", "T"), "T");
  EXPECT_EQ(captionStorageSegment("/titles/U/folder/", "U", "T"), "folder");
  EXPECT_EQ(captionStorageSegment("https://h/titles/V/T7/hls/master.m3u8", "U", "T"), "T");
  EXPECT_EQ(captionStorageSegment(" ", "U", "T"), "T");

  // The folder is matched without regard to case, hence "/HLS/".
  EXPECT_TRUE(mediaUsesHLSObjectLayout({{"url", "https://h/titles/U/T7/HLS/master.m3u8"}}));
  // A quality URL inside meta can decide as well, even when meta is JSON text and the record has
  // no URL of its own.
  EXPECT_TRUE(mediaUsesHLSObjectLayout({{"meta", R"({"quality":{"720p":"https://h/x/hls/p.m3u8"}})"}}));
  // An HLS media type doesn't settle it alone: this playlist outside an "hls" folder gives false,
  // while the "stream" URL in the next check gives true.
  EXPECT_FALSE(mediaUsesHLSObjectLayout(
      {{"url", "https://h/titles/U/T7/master.m3u8"}, {"mediaType", "application/vnd.apple.mpegurl"}}));
  EXPECT_TRUE(mediaUsesHLSObjectLayout(
      {{"url", "https://h/titles/U/T7/stream"}, {"mediaType", "application/x-mpegURL"}}));
  EXPECT_FALSE(mediaUsesHLSObjectLayout({{"url", "https://h/titles/U/book.mp3"}, {"mediaType", "audio/mpeg"}}));
}

// The remote playback fetch. The platform's CDN is the fake platform itself
// (its own origin, so it gets the token); a second fake stands for a CDN on
// another port.
class RemoteFetchTest : public StoreTest<RemoteFetchTest> {
 protected:
  RemoteFetchTest() : StoreTest("https://media.example") {}

  // Builds a processor with the same kinds of clients but a chosen download limit, in bytes. The
  // store client is moved into the options, which own it from then on.
  std::unique_ptr<Processor> MakeCapped(int64_t cap) {
    auto client = s3::S3Client::NewS3Client(*env_.cfg, env_.log);
    EXPECT_TRUE(client);
    ProcessorOptions o;
    o.s3_client = std::move(*client);
    o.vantyr_client = vantyr::NewVantyrClient(env_.cfg->vantyr.api_url, env_.log);
    o.remote_fetch_max_bytes = cap;
    return env_.Make(std::move(o));
  }
  // A 2-second HLS rendition (master, variant playlist, segments) in a folder.
  static fs::path HLSFolder() {
    // Built on first use and then shared by the tests of this process, so it lives in the fixture
    // folder and must be treated as read-only.
    static const fs::path dir = [] {
      fs::path d = FixtureDir() / "remote-hls";
      fs::create_directories(d / "144p");
      // Copies the clip's streams without encoding and cuts them into segments of about one
      // second. The numbering starts at segment_000.ts, the name that a test asks for later.
      RunCapture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Clip(), "-c", "copy", "-f", "hls",
                            "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                            (d / "144p/segment_%03d.ts").string(), (d / "144p/playlist.m3u8").string()});
      // Written by hand, because the ffmpeg call makes only the variant playlist. The relative
      // path makes the fetch resolve the variant against the master's URL.
      testing::WriteFile(d / "master.m3u8",
                         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=100000,RESOLUTION=192x144\n"
                         "144p/playlist.m3u8\n");
      return d;
    }();
    return dir;
  }
  static double Duration(const std::string& path) {
    // These options print the bare number, which std::stod can read.
    return std::stod(RunCapture("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}));
  }
  // The order of entries is unspecified, so compare the result only for folders with at most one
  // file.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(RemoteFetchTest, MP4FromThePlatformCarriesTheToken) {
  testing::WriteFile(env_.dir / "cdn/book.mp4", testing::ReadFile(Clip()));
  ServeFolder(platform_, "/cdn", env_.dir / "cdn");
  auto p = Make();
  fs::path dest = env_.dir / "project/tracks/T7/remote";
  auto got = p->FetchRemotePlayback(Context::Background(), "m-9", "app", kToken, platform_.base_url() + "/cdn/book.mp4",
                                    dest.string());
  ASSERT_TRUE(got) << got.error().what();
  // The file gets a fixed name inside the target folder, whatever it was called on the server.
  EXPECT_EQ(*got, (dest / "remote.mp4").string());
  EXPECT_NEAR(Duration(*got), 2.0, 0.2);
  auto reqs = platform_.RequestsTo("GET", "/cdn/book.mp4");
  // Exactly one request: the file is fetched without a separate probe beforehand.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
}

// The second fake differs from the platform only by its port, which already makes it another
// origin. The token belongs to the platform and must not be sent elsewhere, even when the fetch
// itself works.
TEST_F(RemoteFetchTest, AnotherOriginGetsNoToken) {
  FakePlatform cdn;
  testing::WriteFile(env_.dir / "cdn/book.mp4", testing::ReadFile(Clip()));
  ServeFolder(cdn, "/cdn", env_.dir / "cdn");
  auto p = Make();
  auto got = p->FetchRemotePlayback(Context::Background(), "m-9", "app", kToken, cdn.base_url() + "/cdn/book.mp4",
                                    (env_.dir / "remote").string());
  ASSERT_TRUE(got) << got.error().what();
  auto reqs = cdn.RequestsTo("GET", "/cdn/book.mp4");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST_F(RemoteFetchTest, HLSPlaylistFromTheMediaRecordBecomesOnePlayableFile) {
  ServeFolder(platform_, "/cdn/hls", HLSFolder());
  ServeMediaRecord(platform_, "m-9", {{"url", platform_.base_url() + "/cdn/hls/master.m3u8"}});
  auto p = Make();
  fs::path dest = env_.dir / "remote";
  // With an empty URL the address is looked up in the media record.
  auto got = p->FetchRemotePlayback(Context::Background(), "m-9", "app", kToken, "", dest.string());
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, (dest / "remote.mkv").string());
  EXPECT_NEAR(Duration(*got), 2.0, 0.3);
  // Playlists and segments are only means to the end: after a successful fetch, the joined file
  // must be alone in the folder.
  EXPECT_EQ(Names(dest), std::vector<std::string>{"remote.mkv"});
  // Playlists and segments lie on the platform's origin: each carries the token.
  auto segment = platform_.RequestsTo("GET", "/cdn/hls/144p/segment_000.ts");
  ASSERT_EQ(segment.size(), 1u);
  EXPECT_EQ(segment[0].Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(RemoteFetchTest, ObjectsOfOurOwnStoreComeFromIt) {
  testing::WriteFile(env_.dir / "up/book.mp4", testing::ReadFile(Clip()));
  auto client = s3::S3Client::NewS3Client(*env_.cfg, env_.log);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->UploadFile(Context::Background(), (env_.dir / "up/book.mp4").string(), kBucket,
                                    "titles/u/book.mp4", {}));
  auto p = Make();
  // The host is written with capitals to show that it is compared without regard to case. The rest
  // of the path is the object key.
  auto got = p->FetchRemotePlayback(Context::Background(), "m-9", "app", kToken,
                                    "https://MEDIA.example/titles/u/book.mp4", (env_.dir / "remote").string());
  ASSERT_TRUE(got) << got.error().what();
  // Equal bytes prove that the object was copied as stored, not converted.
  EXPECT_EQ(testing::ReadFile(*got), testing::ReadFile(Clip()));
  // Neither the record nor the media may be asked from the platform when our own store has the
  // object.
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(RemoteFetchTest, BadPlaybackLeavesNothing) {
  // A sign-in page answered with status 200 looks like success, so the content has to be judged as
  // well as the status.
  platform_.On("GET", "/cdn/page.mp4", FakeAnswer{.status = 200, .body = "<html>sign in</html>", .content_type = "text/html"});
  testing::WriteFile(env_.dir / "cdn/book.mp4", testing::ReadFile(Clip()));
  ServeFolder(platform_, "/cdn", env_.dir / "cdn");
  ServeFolder(platform_, "/cdn/hls", HLSFolder());
  struct Case {
    std::string path;
    int64_t cap;
    std::string want;
  };
  const std::string base = platform_.base_url();
  // A limit of 1 << 30 bytes, one GiB, is far above these files and leaves the other errors to
  // show. The HLS row with 1000 checks only the end of the message, which leaves open which of its
  // downloads hits the limit.
  const std::vector<Case> cases = {
      {"/cdn/missing.mp4", 1 << 30, "download " + base + "/cdn/missing.mp4: HTTP 404"},
      {"/cdn/page.mp4", 1 << 30, "download " + base + "/cdn/page.mp4: the server answered an HTML page, not media"},
      {"/cdn/book.mp4", 1000, "download " + base + "/cdn/book.mp4: larger than the 1000-byte limit"},
      {"/cdn/hls/master.m3u8", 1000, "-byte limit"},
      {"/cdn/hls/missing.m3u8", 1 << 30, "download " + base + "/cdn/hls/missing.m3u8: HTTP 404"},
  };
  for (const auto& c : cases) {
    auto p = MakeCapped(c.cap);
    fs::path dest = env_.dir / "bad";
    auto got = p->FetchRemotePlayback(Context::Background(), "m-9", "app", kToken, base + c.path, dest.string());
    ASSERT_FALSE(got) << c.path;
    EXPECT_THAT(got.error().what(), HasSubstr(c.want));
    // All cases share this folder, so a partial file left by one would show up here. The folder
    // itself must exist, because listing a missing one throws.
    EXPECT_TRUE(Names(dest).empty()) << c.path;
  }
  auto p = Make();
  // No URL and no media id leave nowhere to look. The message ends after "media " because the id
  // is empty.
  auto none = p->FetchRemotePlayback(Context::Background(), "", "app", kToken, " ", (env_.dir / "x").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "no playback URL for media ");
}

}  // namespace
}  // namespace tidemill::processor
