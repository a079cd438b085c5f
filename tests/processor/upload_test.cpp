// The rendition upload: its rules (public URLs, object keys from locations,
// playlist qualities, bitrates, the media-record document and its subtitles,
// the completeness check) and the whole step against a real S3 server
// (s3rver) and the fake platform, with real ffmpeg renditions end to end.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "captions/webvtt.h"
#include "net/http_client.h"
#include "peer.h"
#include "processor/upload.h"
#include "s3/s3_client.h"
#include "support/fake_platform.h"
#include "support/job_id.h"
#include "upload_fixture.h"
#include "vantyr/client.h"

namespace tidemill::processor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testutil;
using Json = nlohmann::json;

// Carried by the jobs as their platform token. Its text is distinctive enough that a search of the
// log for it can tell whether it leaked.
constexpr const char* kToken = "tok-s3cret-value";

// Takes the first four characters of the formatted time, the same clock the record's year is
// compared with. Text that is not a number fails the test.
int64_t ThisYear() {
  long long y = 0;
  EXPECT_TRUE(str::ParseInt(Time::Now().FormatSeconds().substr(0, 4), y));
  return y;
}

// One HLS level as ffmpeg leaves it in <out>/<level>: its playlist (closed
// unless `closed` is false) and one segment.
std::vector<models::OutputFile> WriteHLSLevel(const fs::path& out, const std::string& level, bool closed = true) {
  const fs::path dir = out / level;
  const std::string seg = "segment_" + level + "_000.ts";
  testing::WriteFile(dir / seg, std::string(376, 'G'));
  // The playlist names its segment by bare file name, as both lie in the same folder. Without the
  // end tag a player may expect more segments, which is how the completeness check tells an
  // unfinished level from a finished one.
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.000000,\n" +
                     seg + "\n" + (closed ? "#EXT-X-ENDLIST\n" : "");
  testing::WriteFile(dir / ("playlist_" + level + ".m3u8"), text);
  // The playlist comes first and the segment second; the completeness table relies on that order
  // when it takes element 0 to drop the segment.
  return {Rec(dir / ("playlist_" + level + ".m3u8"), "hls", level, {{"format", "hls"}, {"file_type", "playlist"}}),
          Rec(dir / seg, "hls", level, {{"format", "hls"}, {"file_type", "segment"}})};
}

models::OutputFile WriteMaster(const fs::path& out, const std::vector<std::string>& levels) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n\n";
  // The levels are named without their folders, though on disk they lie in <out>/<level>. The
  // upload puts the files of all levels into one folder, where these names resolve.
  for (const auto& l : levels) text += "#EXT-X-STREAM-INF:BANDWIDTH=400000,NAME=\"" + l + "\"\nplaylist_" + l + ".m3u8\n\n";
  testing::WriteFile(out / "master.m3u8", text);
  return Rec(out / "master.m3u8", "hls", "master", {{"format", "hls"}, {"file_type", "master_playlist"}});
}

models::OutputFile WriteDASHManifest(const fs::path& out, const std::string& level, bool final_form = true) {
  const fs::path p = out / level / ("manifest_" + level + ".mpd");
  // A static manifest describes a finished presentation, a dynamic one may still change. The
  // completeness check accepts the first and calls the second unfinished.
  testing::WriteFile(p, std::string("<?xml version=\"1.0\"?>\n<MPD type=\"") + (final_form ? "static" : "dynamic") +
                            "\" mediaPresentationDuration=\"PT2.0S\"></MPD>\n");
  return Rec(p, "dash", level, {{"format", "dash"}, {"file_type", "manifest"}});
}

// --- rules ---------------------------------------------------------------------

TEST(ConvertS3ToHTTPSTest, Table) {
  // A web URL comes back unchanged. Otherwise the path is reduced to a key, then joined to the
  // public base if there is one, else to the store's address and the bucket. For a storage URI of
  // another bucket, only the scheme goes, so that bucket's name stays in the path.
  struct Case {
    std::string path, bucket, base, endpoint, want;
  };
  const std::string ep = "https://s3.eu-central-1.amazonaws.com";
  std::vector<Case> cases = {
      {"https://x.example/a.m3u8", "b", "https://cdn", ep, "https://x.example/a.m3u8"},
      {"http://x.example/a.m3u8", "b", "", ep, "http://x.example/a.m3u8"},
      {"titles/u/t/hls/master.m3u8", "b", "https://cdn.example", ep, "https://cdn.example/titles/u/t/hls/master.m3u8"},
      // Blanks and a trailing "/" of the base go; one "/" joins.
      {"titles/k.m3u8", "b", "  https://cdn.example/media/  ", ep, "https://cdn.example/media/titles/k.m3u8"},
      {"/titles/k.m3u8", "b", "https://cdn.example//", ep, "https://cdn.example/titles/k.m3u8"},
      // A storage URI of the same bucket gives the URL of the bare key.
      {"s3://b/titles/k.m3u8", "b", "https://cdn.example", ep, "https://cdn.example/titles/k.m3u8"},
      {"s3://other/titles/k.m3u8", "b", "https://cdn.example", ep, "https://cdn.example/other/titles/k.m3u8"},
      // Without a public base: path style on the configured store.
      {"titles/k.m3u8", "b", " ", ep, "https://s3.eu-central-1.amazonaws.com/b/titles/k.m3u8"},
      {"s3://b/titles/k.m3u8", "b", "", "http://127.0.0.1:9000/", "http://127.0.0.1:9000/b/titles/k.m3u8"},
      {"titles/k.m3u8", "b", "", "https://store.example/base", "https://store.example/base/b/titles/k.m3u8"},
      // Without a bucket the key itself.
      {"/titles/k.m3u8", "  ", "", ep, "titles/k.m3u8"},
  };
  for (const auto& c : cases) {
    // The region passed here differs from the one in the first endpoint, and the wanted URLs
    // follow the endpoint: a given endpoint outranks the region.
    auto store = s3::Endpoint::FromConfig(c.endpoint, "eu-west-2", true);
    ASSERT_TRUE(store) << c.endpoint;
    EXPECT_EQ(convertS3ToHTTPS(c.path, c.bucket, c.base, *store), c.want) << c.path << " | " << c.base;
  }
  // Without a store the key itself.
  EXPECT_EQ(convertS3ToHTTPS("s3://b/titles/k.m3u8", "b", "", s3::Endpoint()), "titles/k.m3u8");
}

TEST(ConvertS3ToHTTPSTest, WithoutPublicBaseFollowsTheConfiguredRegionOrEndpoint) {
  struct Case {
    std::string region, endpoint;
    bool ssl;
    std::string want;
  };
  // Without an endpoint the region picks the host, and an empty region falls back to eu-west-2. An
  // endpoint without a scheme gets one from use_ssl, so false gives http. One that has a scheme
  // keeps it and loses its trailing slash.
  std::vector<Case> cases = {
      {"ap-south-1", "", true, "https://s3.ap-south-1.amazonaws.com/media/titles/u/t/hls/master.m3u8"},
      {"", "", true, "https://s3.eu-west-2.amazonaws.com/media/titles/u/t/hls/master.m3u8"},
      {"us-east-1", "minio.local:9000", false, "http://minio.local:9000/media/titles/u/t/hls/master.m3u8"},
      {"us-east-1", "https://store.example/", true, "https://store.example/media/titles/u/t/hls/master.m3u8"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.storage.s3.region = c.region;
    cfg.storage.s3.endpoint = c.endpoint;
    cfg.storage.s3.use_ssl = c.ssl;
    cfg.storage.s3.access_key_id = "k";
    cfg.storage.s3.secret_access_key = "s";
    auto client = s3::S3Client::NewS3Client(cfg, logger::Discard());
    ASSERT_TRUE(client) << client.error().what();
    EXPECT_EQ(convertS3ToHTTPS("titles/u/t/hls/master.m3u8", "media", "", (*client)->endpoint()), c.want)
        << c.region << " " << c.endpoint;
  }
}

TEST(CollectUploadedFileInfosTest, KeysComeFromTheResultsNotFromTheirURLs) {
  RenditionUploader uploader(RenditionUploaderOptions{.config = std::make_shared<config::Config>()});
  std::vector<models::OutputFile> files(2);
  files[0].path = "/out/720p/seg 1.ts";
  files[0].size = 10;
  files[0].quality = "720p";
  files[0].format = "hls";
  // No quality is set on this record, so the wanted 720p has to come from the playlist's name.
  files[1].path = "/out/720p/playlist_720p.m3u8";
  files[1].size = 3;
  files[1].format = "hls";
  // An endpoint whose base path holds the bucket's name, and a key the URL
  // escapes: neither can be read back out of the location.
  const std::vector<s3::UploadResult> results = {
      {.Bucket = "media", .Key = "media/seg 1.ts", .Location = "http://h/media/media/media/seg%201.ts"},
      {.Bucket = "media", .Key = "media/playlist_720p.m3u8", .Location = "http://h/media/media/media/playlist_720p.m3u8"},
  };
  // Path is the object key from the upload result, while size and format come from the local
  // file's record at the same position.
  const std::vector<UploadedFileInfo> want = {
      {.path = "media/seg 1.ts", .size = 10, .quality = "720p", .format = "hls"},
      {.path = "media/playlist_720p.m3u8", .size = 3, .quality = "720p", .format = "hls"},
  };
  EXPECT_EQ(uploader.collectUploadedFileInfos(files, results), want);
  // Paired by position, up to the shorter list.
  EXPECT_EQ(uploader.collectUploadedFileInfos(files, {results[0]}).size(), 1u);
}

// The ending and the word master match in either case, but the playlist_ prefix must be lower
// case. A name with nothing after the prefix gives "default", and so do manifests:
// manifest_720p.mpd does not yield 720p, so a DASH file depends on the quality in its record.
TEST(QualityFromPlaylistPathTest, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"out/720p/playlist_720p.m3u8", "720p"},
      {"titles/u/t/hls/playlist_audio_64k.m3u8", "audio_64k"},
      {"master.m3u8", "master"},
      {"x/MASTER.MPD", "master"},
      {"Playlist_720p.m3u8", "Playlist_720p"},  // only a lower-case prefix is removed
      {"playlist_.m3u8", "default"},
      {"manifest_720p.mpd", "default"},
      {"segment_720p_000.ts", "default"},
      {"", "default"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(qualityFromPlaylistPath(path), want) << path;
}

// A value counts when it is a whole number, with or without a sign, directly followed by k or K;
// outer blanks are dropped. Everything else in the table reads as 0, including "128" without a
// unit. A negative number comes through as it is, so the caller has to filter it.
TEST(BitrateTest, KilobitsTable) {
  std::vector<std::pair<std::string, int64_t>> cases = {
      {"96k", 96}, {" 192K ", 192}, {"+64k", 64}, {"-5k", -5}, {"128", 0},
      {"1.5k", 0}, {"2m", 0},       {"", 0},      {"k", 0},    {"12 k", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bitrateKilobits(text), want) << text;
}

TEST(BitrateTest, JobBitrateIsTheLargestOfTheLadder) {
  auto req = [](std::vector<std::string> rates) {
    models::TranscodeRequest r;
    for (auto& b : rates) r.quality.push_back(models::QualityProfile{.name = "q", .audio_bitrate = b});
    return r;
  };
  // 192K outranks 96k, and the result is in bits: 192 * 1000.
  auto a = req({"96k", " 192K "});
  EXPECT_EQ(vantyrAudioBitrate(&a), 192000);
  // The match with 128000 is not a conversion. A number without k reads as 0 kilobits, and this is
  // the default used when no level has a usable rate.
  auto b = req({"128"});
  EXPECT_EQ(vantyrAudioBitrate(&b), 128000);
  auto c = req({});
  EXPECT_EQ(vantyrAudioBitrate(&c), 128000);
  // -64 and 0 are not above zero, so neither can become the job's rate and the default applies.
  auto d = req({"-64k", "0k"});
  EXPECT_EQ(vantyrAudioBitrate(&d), 128000);
  EXPECT_EQ(vantyrAudioBitrate(nullptr), 128000);
}

// Letters, digits, dots, hyphens and underscores pass, but a name made up of dots does not,
// because "." and ".." have a meaning in paths. Separators, blanks and percent signs are refused,
// so the value cannot split into two segments or change once decoded. The last bad value is
// refused for its length, 129 characters.
TEST(SafeKeySegmentTest, Table) {
  for (std::string ok : {"3f2b8c1e-0d4a-4f6b-9a7e-1c2d3e4f5a6b", "t9", "track_01.v2", "A-B_c"}) {
    EXPECT_TRUE(IsSafeKeySegment(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", ".", "..", "...", "a/b", "../x", "a b", "a\\b", "x?y", "%2e%2e",
                                                  std::string(129, 'a')}) {
    EXPECT_FALSE(IsSafeKeySegment(bad)) << bad;
  }
}

TEST(SubtitleTracksTest, OnlyTheFirstEnglishIsDefault) {
  std::vector<UploadedFileInfo> files = {
      {.path = "titles/u/t/hls/master.m3u8", .size = 1, .quality = "master", .format = "hls"},
      {.path = "titles/u/t/hls/captions/en.vtt", .size = 1, .quality = "captions", .format = "vtt"},
      {.path = "titles/u/t/hls/captions/fr.vtt", .size = 1, .quality = "captions", .format = "vtt"},
      // A caption's media playlist goes up with it and is no track.
      {.path = "titles/u/t/hls/captions/fr.m3u8", .size = 1, .quality = "captions", .format = "hls"},
      {.path = "titles/u/t/mp4/en.vtt", .size = 1, .quality = "default", .format = "hls"},  // by its ending
      {.path = "titles/u/t/hls/captions/.vtt", .size = 1, .quality = "captions", .format = "vtt"},  // no language
      {.path = "", .size = 1, .quality = "captions", .format = "vtt"},
  };
  // The language is the file name without .vtt, and tracks keep the order of the uploads. The
  // English file under mp4 is taken for its ending although its format says hls, and as the second
  // English track it is not the default.
  auto tracks = buildSubtitleTracksFromUploads(files, "media", "https://cdn.example", s3::Endpoint());
  Json want = Json::array({
      {{"language", "en"}, {"name", "English"}, {"url", "https://cdn.example/titles/u/t/hls/captions/en.vtt"},
       {"default", true}, {"auto_select", true}},
      {{"language", "fr"}, {"name", "French"}, {"url", "https://cdn.example/titles/u/t/hls/captions/fr.vtt"},
       {"default", false}, {"auto_select", false}},
      {{"language", "en"}, {"name", "English"}, {"url", "https://cdn.example/titles/u/t/mp4/en.vtt"},
       {"default", false}, {"auto_select", false}},
  });
  EXPECT_EQ(Json(tracks), want);
}

// The document the platform receives, member for member.
TEST(MediaDocumentTest, ExactDocument) {
  models::TranscodeRequest req;
  req.format = "hls";
  // The track id loses its blanks before it goes into the url. Both title keys are set to show
  // that title wins over chapter_title for the file name.
  req.metadata = {{"track_id", " t9 "}, {"title", "Chapter 1. Intro"}, {"chapter_title", "Ignored"}};
  req.quality = {{.name = "720p", .audio_bitrate = "96k"}, {.name = "480p", .audio_bitrate = "64k"}};
  models::MediaMetadata probe;
  probe.duration = 2.042;
  // The 480p playlist has no quality on purpose, so its name must supply it. With a public base
  // set, the store given here does not show up in the wanted URLs.
  MediaRecordInput in{.job_id = "job-1",
                      .request = &req,
                      .media_metadata = probe,
                      .files =
                          {
                              {.path = "titles/U/t9/hls/playlist_720p.m3u8", .size = 100, .quality = "720p", .format = "hls"},
                              {.path = "titles/U/t9/hls/segment_720p_000.ts", .size = 5000, .quality = "720p", .format = "hls"},
                              {.path = "titles/U/t9/hls/playlist_480p.m3u8", .size = 90, .quality = "", .format = "hls"},
                              {.path = "titles/U/t9/hls/master.m3u8", .size = 40, .quality = "master", .format = "hls"},
                              {.path = "titles/U/t9/hls/captions/en.vtt", .size = 7, .quality = "captions", .format = "vtt"},
                          },
                      .bucket = kBucket,
                      .title_uuid = "U",
                      .display_title = "The Book",
                      .public_base_url = "https://cdn.example",
                      .store = *s3::Endpoint::FromConfig("http://127.0.0.1:1", "", false),
                      .year = 2031};
  auto doc = buildVantyrMediaDocument(in);
  ASSERT_TRUE(doc) << doc.error().what();
  // The size counts the playlists the record points at: 100 + 90 + 40 = 230, without the segment's
  // 5000 and the caption's 7. The bitrate is the ladder's largest, 96k. "Chapter 1. Intro" is cut
  // at its last dot before the new ending is added, hence "Chapter 1.m3u8".
  Json want = {{"data",
                {{"type", "media"},
                 {"attributes",
                  {{"url", "/titles/U/t9"},
                   {"resourceUuid", "U"},
                   {"mediaType", "application/vnd.apple.mpegurl"},
                   {"meta",
                    {{"title", "The Book"},
                     {"artist", "The Book"},
                     {"album", "The Book"},
                     {"track_number", 1},
                     {"year", 2031},
                     {"genre", "Streaming"},
                     {"comment", "Generated by Tidemill"},
                     {"bitrate", 96000},
                     {"duration", 2.042},
                     {"filename", "Chapter 1.m3u8"},
                     {"size", 230},
                     {"quality",
                      {{"720p", "https://cdn.example/titles/U/t9/hls/playlist_720p.m3u8"},
                       {"480p", "https://cdn.example/titles/U/t9/hls/playlist_480p.m3u8"},
                       {"master", "https://cdn.example/titles/U/t9/hls/master.m3u8"}}},
                     {"subtitles",
                      {{{"language", "en"},
                        {"name", "English"},
                        {"url", "https://cdn.example/titles/U/t9/hls/captions/en.vtt"},
                        {"default", true},
                        {"auto_select", true}}}}}}}}}}};
  EXPECT_EQ(*doc, want) << doc->dump(2);
  // The written number forms: a whole duration is written without ".0".
  in.media_metadata->duration = 2;
  // Removes the caption, the last file in the list; without tracks the subtitles member must be
  // absent, not an empty array.
  in.files.pop_back();
  auto whole = buildVantyrMediaDocument(in);
  ASSERT_TRUE(whole);
  EXPECT_THAT(json::Dump(*whole), HasSubstr("\"duration\":2,"));
  EXPECT_FALSE(whole->at("data").at("attributes").at("meta").contains("subtitles"));
}

TEST(MediaDocumentTest, DisplayTitleFileNameAndSegmentRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> metadata;
    std::string format;
    std::vector<std::string> playlists;
    std::string display;  // passed in
    std::string want_file, want_title, want_url;
  };
  // The file name comes from title, then chapter_title, then a fixed name; title_name does not
  // feed it. The record's title is the display title passed in, and with that empty the metadata
  // is used. In "v1.2/intro" the last dot lies before the slash, so it is not an extension and
  // nothing is cut.
  std::vector<Case> cases = {
      {"title without extension", {{"title", "Chapter 1. Intro"}}, "hls", {"playlist_a.m3u8"}, "T",
       "Chapter 1.m3u8", "T", "/titles/U/job-1"},
      {"chapter title next", {{"chapter_title", "Two.mp4"}}, "hls", {"playlist_a.m3u8"}, "",
       "Two.m3u8", "Two.mp4", "/titles/U/job-1"},
      {"fallback name", {{"title_name", "Book"}}, "hls", {"playlist_a.m3u8"}, "", "converted_file.m3u8", "Book",
       "/titles/U/job-1"},
      {"dot before the last slash stays", {{"title", "v1.2/intro"}}, "hls", {"playlist_a.m3u8"}, "T",
       "v1.2/intro.m3u8", "T", "/titles/U/job-1"},
      {"dash manifests", {{"track_id", "t9"}}, "dash", {"manifest_a.mpd", "manifest_b.mpd"}, "T",
       "converted_file.mpd", "T", "/titles/U/t9"},
      {"master decides over the main playlist", {}, "dash", {"manifest_a.mpd", "master.m3u8"}, "T",
       "converted_file.m3u8", "T", "/titles/U/job-1"},
      {"mp4 format with playlists", {}, "mp4", {"playlist_a.m3u8"}, "T", "converted_file.mp4", "T",
       "/titles/U/job-1"},
  };
  for (const auto& c : cases) {
    models::TranscodeRequest req;
    req.format = c.format;
    req.metadata = c.metadata;
    MediaRecordInput in{.job_id = "job-1", .request = &req, .bucket = kBucket, .title_uuid = "U",
                        .display_title = c.display, .public_base_url = "https://cdn.example"};
    // The keys lie under x, yet the wanted urls end in job-1 or t9: the record's url is built from
    // the track id or the job id, not read back from the keys.
    for (const auto& p : c.playlists) in.files.push_back({.path = "titles/U/x/hls/" + p, .size = 1});
    auto doc = buildVantyrMediaDocument(in);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().what();
    const Json& attrs = doc->at("data").at("attributes");
    EXPECT_EQ(attrs.at("meta").at("filename"), c.want_file) << c.name;
    EXPECT_EQ(attrs.at("meta").at("title"), c.want_title) << c.name;
    EXPECT_EQ(attrs.at("url"), c.want_url) << c.name;
    // DASH records keep the HLS media type.
    EXPECT_EQ(attrs.at("mediaType"), "application/vnd.apple.mpegurl") << c.name;
  }
}

TEST(MediaDocumentTest, ManifestQualityComesFromItsRecord) {
  models::TranscodeRequest req;
  MediaRecordInput in{.job_id = "j", .request = &req, .bucket = kBucket, .title_uuid = "U", .display_title = "T",
                      .public_base_url = "https://cdn.example"};
  // The second manifest has no quality, and a manifest's name does not supply one, so it ends up
  // under "default" rather than 480p.
  in.files = {{.path = "titles/U/j/dash/manifest_720p.mpd", .size = 3, .quality = "720p", .format = "dash"},
              {.path = "titles/U/j/dash/manifest_480p.mpd", .size = 4, .quality = "", .format = "dash"}};
  auto doc = buildVantyrMediaDocument(in);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("data").at("attributes").at("meta").at("quality"),
            Json({{"720p", "https://cdn.example/titles/U/j/dash/manifest_720p.mpd"},
                  {"default", "https://cdn.example/titles/U/j/dash/manifest_480p.mpd"}}));
}

TEST(MediaDocumentTest, WithoutPlaylistsFails) {
  models::TranscodeRequest req;
  MediaRecordInput in{.job_id = "j", .request = &req, .bucket = kBucket, .title_uuid = "U"};
  // The upper-case ending still counts as MP4, which selects the longer message with its advice.
  // Captions alone, tried next, give the short one.
  in.files = {{.path = "titles/U/j/mp4/j_720p.MP4", .size = 3, .quality = "720p", .format = "mp4"}};
  auto doc = buildVantyrMediaDocument(in);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().what(),
            "no HLS/DASH playlist files found for Vantyr media record: job output is MP4 only — re-transcode with the "
            "streaming preset");
  in.files = {{.path = "titles/U/j/hls/captions/en.vtt", .size = 3, .quality = "captions", .format = "vtt"}};
  doc = buildVantyrMediaDocument(in);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().what(), "no HLS/DASH playlist files found for Vantyr media record");
}

// A job with HLS and DASH renditions has an HLS master: every level of the
// record points at its HLS playlist, never at a DASH manifest.
TEST(MediaDocumentTest, HLSAndDASHLevelsFollowTheMastersFormat) {
  models::TranscodeRequest req;
  MediaRecordInput in{.job_id = "j", .request = &req, .bucket = "b", .title_uuid = "t",
                      .public_base_url = "https://cdn.test"};
  for (const std::string q : {"720p", "480p"}) {
    in.files.push_back({.path = "titles/t/j/playlist_" + q + ".m3u8", .size = 10, .quality = q, .format = "hls"});
    // The manifests are made far larger than the playlists, so that one counted by mistake would
    // stand out in the size: the wanted 27 is 10 + 10 + 7.
    in.files.push_back({.path = "titles/t/j/manifest_" + q + ".mpd", .size = 1000, .quality = q, .format = "dash"});
    in.files.push_back({.path = "titles/t/j/chunk-stream0-00001.m4s", .size = 5, .quality = q, .format = "dash"});
  }
  in.files.push_back({.path = "titles/t/j/master.m3u8", .size = 7, .quality = "master", .format = "hls"});
  auto doc = buildVantyrMediaDocument(in);
  ASSERT_TRUE(doc) << doc.error().what();
  const auto& attrs = (*doc)["data"]["attributes"];
  EXPECT_EQ(attrs["mediaType"], "application/vnd.apple.mpegurl");
  EXPECT_EQ(attrs["meta"]["quality"],
            Json({{"480p", "https://cdn.test/titles/t/j/playlist_480p.m3u8"},
                  {"720p", "https://cdn.test/titles/t/j/playlist_720p.m3u8"},
                  {"master", "https://cdn.test/titles/t/j/master.m3u8"}}));
  // The request names no format or title here, so the ending follows the master.
  EXPECT_EQ(attrs["meta"]["filename"], "converted_file.m3u8");
  EXPECT_EQ(attrs["meta"]["size"], 27) << "the playlists the record points at";

  // A DASH-only job still gets its manifests.
  std::erase_if(in.files, [](const UploadedFileInfo& f) { return f.format == "hls"; });
  auto dash = buildVantyrMediaDocument(in);
  ASSERT_TRUE(dash) << dash.error().what();
  EXPECT_EQ((*dash)["data"]["attributes"]["meta"]["quality"]["720p"], "https://cdn.test/titles/t/j/manifest_720p.mpd");
}

// The file being sent is number N of M, never beyond M: the last report
// comes once every file is done.
TEST(UploadOperationTextTest, NeverCountsPastTheLastFile) {
  struct Case {
    int uploaded, total;
    double file_progress;
    std::string want;
  };
  // The number shown is one more than the files already done, capped at the total: 3 done of 7
  // shows 4/7, while 7 done stays at 7/7. The cap also keeps an empty upload at 0/0. The
  // percentage is rounded, so 49.6 shows as 50.
  std::vector<Case> cases = {
      {0, 7, 0, "Uploading f (1/7, 0%)"},
      {3, 7, 49.6, "Uploading f (4/7, 50%)"},
      {6, 7, 100, "Uploading f (7/7, 100%)"},
      {7, 7, 100, "Uploading f (7/7, 100%)"},
      {0, 0, 0, "Uploading f (0/0, 0%)"},
  };
  for (const auto& c : cases) {
    s3::UploadProgress p{.UploadedFiles = c.uploaded, .TotalFiles = c.total, .FileProgress = c.file_progress,
                         .CurrentFile = "f"};
    EXPECT_EQ(UploadOperationText(p), c.want) << c.uploaded << "/" << c.total;
  }
}

// Title UUIDs and track ids become key segments: a job that could never be
// published is refused when it is submitted, before anything runs.
TEST(KeySegmentsTest, RefusedWhenTheJobIsSubmitted) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::string want;  // "" = accepted
  };
  // The title_uuid need not have the form of a UUID, it just has to be usable as one segment. A
  // track id may have blanks around it, because they are trimmed before the check.
  std::vector<Case> cases = {
      {{}, ""},
      {{{"title_uuid", "3f1c-ab_9.x"}, {"track_id", " t-1 "}}, ""},
      {{{"title_uuid", "../x"}}, R"(invalid title_uuid "../x": it must be one key segment)"},
      {{{"title_uuid", "a b"}}, R"(invalid title_uuid "a b")"},
      {{{"track_id", "a/b"}}, R"(invalid track_id "a/b")"},
      {{{"track_id", ".."}}, R"(invalid track_id "..")"},
  };
  Env env;
  // The recording uploader takes the place of the one that talks to a store, so the accepted jobs
  // need no server.
  auto p = env.Make(ProcessorOptions{.uploader = std::make_shared<testutil::RecordingUploader>()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = CheckKeySegments(c.metadata);
    if (!c.want.empty()) {
      // A re-upload's metadata is refused before any job is looked up.
      auto again = p->ReuploadJobWithMetadata(testing::Jid(NewUUID()), "tok", c.metadata, "", "");
      ASSERT_FALSE(again);
      EXPECT_THAT(again.error().what(), HasSubstr(c.want));
    }
    auto req = testutil::Request(env.Input(), {testutil::Level("a")}, "mp4", c.metadata);
    auto started = p->StartJob(req);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(started);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Error::Kind::kInvalid));
    EXPECT_THAT(st.error().what(), HasSubstr(c.want));
    ASSERT_FALSE(started);
    // StartJob must pass on the text of CheckKeySegments unchanged, so that a submitter reads the
    // same reason in both places.
    EXPECT_EQ(started.error().what(), st.error().what());
    // A refused job leaves no entry in the table.
    EXPECT_EQ(StatusOf(*p, req.id), "<job not found>");
  }
}

TEST(RenditionsCompleteTest, Table) {
  testing::TempDir dir;
  const fs::path out = dir.path();
  auto a = WriteHLSLevel(out, "a");
  auto b = WriteHLSLevel(out, "b");
  // Kept in a folder of its own, since writing it beside the closed level b would overwrite that
  // playlist. The live DASH manifest below is set apart for the same reason.
  auto open_b = WriteHLSLevel(out / "open", "b", /*closed=*/false);
  auto master = WriteMaster(out, {"a", "b"});
  auto dash_a = WriteDASHManifest(out, "a");
  auto dash_live = WriteDASHManifest(out / "live", "a", /*final_form=*/false);
  testing::WriteFile(out / "j_a.mp4", "mp4");
  auto mp4_a = Rec(out / "j_a.mp4", "mp4", "a");

  models::TranscodeRequest hls;
  hls.streaming = models::StreamingConfig{.enable_hls = true};
  hls.quality = {{.name = "a"}, {.name = "b"}};
  // Copied from the HLS request, then given its own switch and a one-level ladder, so level b is
  // not asked for.
  models::TranscodeRequest dash = hls;
  dash.streaming = models::StreamingConfig{.enable_dash = true};
  dash.quality = {{.name = "a"}};
  models::TranscodeRequest mp4;
  mp4.quality = {{.name = "a"}, {.name = "b"}};
  models::TranscodeRequest rebuilt;  // a job rebuilt from its folder names no ladder
  rebuilt.format = "hls";

  // Builds one file list from several levels; a single record joins in when wrapped in braces.
  auto join = [](std::initializer_list<std::vector<models::OutputFile>> parts) {
    std::vector<models::OutputFile> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    std::string name;
    std::vector<models::OutputFile> files;
    const models::TranscodeRequest* request;
    std::string want_error;  // empty: complete
  };
  // The missing-level case uses the rebuilt request because it has no ladder, so the master's own
  // list is what gives the gap away. Where the files of level a are alone, the master is absent
  // too, but the error names playlist_b.m3u8: the ladder is checked before the master.
  std::vector<Case> cases = {
      {"whole hls ladder", join({a, b, {master}}), &hls, ""},
      {"unfinished playlist", join({a, open_b, {master}}), &hls, "playlist_b.m3u8 is unfinished"},
      {"segment not among the files", join({a, {b[0]}, {master}}), &hls,
       "playlist_b.m3u8 names segment_b_000.ts, which the job does not have"},
      {"master names a missing level", join({a, {master}}), &rebuilt,
       "master.m3u8 names playlist_b.m3u8, which the job does not have"},
      {"level of the ladder missing", join({a}), &hls, "playlist_b.m3u8 of the b rendition is missing"},
      {"master missing", join({a, b}), &hls, "master.m3u8 is missing"},
      {"final dash manifest", {dash_a}, &dash, ""},
      {"dash manifest still being written", {dash_live}, &dash, "manifest_a.mpd is unfinished"},
      {"mp4 level missing", {mp4_a}, &mp4, "the b rendition is missing"},
      {"rebuilt job with whole files", join({a, b, {master}}), &rebuilt, ""},
  };
  for (const auto& c : cases) {
    auto st = checkRenditionsComplete(c.files, *c.request);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Every refusal starts with the same words and then names the first file or level found at
      // fault.
      EXPECT_EQ(st.error().what(), "job output is incomplete, nothing was published: " + c.want_error) << c.name;
    }
  }
}

// --- the step against s3rver and the fake platform ---------------------------------

class UploadTest : public StoreTest<UploadTest> {
 protected:
  // The base has outer blanks and a trailing slash on purpose. The wanted URLs below contain
  // neither, so the whole upload path has to clean it, not just the conversion function.
  UploadTest() : StoreTest(" https://cdn.example.test/media/ ") {}

  void SetUp() override {
    StoreTest::SetUp();
    // One attempt and no pause, so that a step meant to fail shows its error at once.
    env_.cfg->processing.retry_attempts = 1;
    env_.cfg->processing.retry_delay = 0;
  }

  // A signed request of our own to the store.
  static net::Response Signed(const std::string& url) { return S3rver::SignedGet(url); }

  // Every key of the bucket, sorted.
  static std::set<std::string> Keys() { return server()->Keys(kBucket); }

  // The request of an uploading job with platform context.
  models::TranscodeRequest PlatformRequest(const std::string& format, std::vector<models::QualityProfile> ladder,
                                           std::map<std::string, std::string> extra = {}) {
    auto r = testutil::Request(testutil::Clip(), std::move(ladder), format,
                               {{"title_uuid", title_uuid_},
                                {"title_name", "The Book"},
                                {"track_id", track_id_},
                                {"app_id", "app-7"},
                                {"title", "Chapter 1. Intro"},
                                {models::kAuthTokenKey, kToken}});
    // Assignment replaces a value that is already there, so a test can override the defaults above
    // as well as add keys.
    for (auto& [k, v] : extra) r.metadata[k] = v;
    r.upload_to_s3 = true;
    return r;
  }

  std::string WaitFinal(Processor& p, const std::string& id) {
    // Running out of time is recorded as a failure but does not end the test here. The status is
    // read once more and returned, so the caller's own check shows where the job got stuck. The
    // limit is long because real clips are rendered.
    EXPECT_TRUE(WaitFor(
        [&] {
          auto s = StatusOf(p, id);
          return s == "completed" || s == "failed" || s == "cancelled";
        },
        180s));
    return StatusOf(p, id);
  }

  // A job registered as a finished run left it, with synthetic HLS files.
  std::string AddHLSJob(Processor& p, const std::string& status, double progress,
                        std::map<std::string, std::string> metadata, bool both_levels = true) {
    // The input path is invented, as the job is put straight into the table and not rendered. Its
    // ladder is empty, so completeness rests on what the master names.
    models::TranscodeRequest r = testutil::Request("/nowhere/in.mp4", {}, "hls", std::move(metadata));
    const fs::path out = env_.OutputDir(r.id);
    // With both levels this makes five files: a playlist and a segment for each, plus the master.
    // Tests that count keys expect that 5.
    std::map<std::string, std::vector<models::OutputFile>> streaming;
    streaming["a"] = WriteHLSLevel(out, "a");
    if (both_levels) streaming["b"] = WriteHLSLevel(out, "b");
    streaming["master"] = {WriteMaster(out, both_levels ? std::vector<std::string>{"a", "b"}
                                                        : std::vector<std::string>{"a"})};
    ProcessorTestPeer::AddJob(p, r, status, progress, std::move(streaming));
    return r.id;
  }

  std::map<std::string, std::string> FullMetadata() const {
    return {{"title_uuid", title_uuid_}, {"track_id", track_id_}, {"app_id", "app-7"}, {models::kAuthTokenKey, kToken}};
  }

  // Fresh for each test, like the title UUID. The suite shares one bucket, so this keeps the keys
  // of earlier tests out of the prefixes compared here.
  const std::string track_id_ = NewUUID();
};


TEST_F(UploadTest, RealClipGoesToTheTitleLayoutAndCreatesTheMediaRecord) {
  auto p = Make();
  std::vector<models::QualityProfile> ladder = {testutil::Level("360p", 160, 120), testutil::Level("240p", 96, 72)};
  // Sets the rate the record must show, 96 * 1000.
  ladder[1].audio_bitrate = "96k";
  auto req = PlatformRequest("hls", ladder);
  const std::string id = req.id;
  ASSERT_TRUE(p->StartJob(req));
  ASSERT_EQ(WaitFinal(*p, id), "completed") << Field(*p, id, "error");
  ASSERT_EQ(Field(*p, id, "upload_status"), "uploaded") << Field(*p, id, "upload_error");
  EXPECT_EQ(Field(*p, id, "progress"), "100");
  EXPECT_EQ(Field(*p, id, "media_record_status"), "created");
  EXPECT_EQ(Field(*p, id, "remote_media_id"), "m-1");
  auto job_meta = ProcessorTestPeer::Metadata(*p, id);
  ASSERT_TRUE(job_meta.contains("media_record_created_at"));
  EXPECT_TRUE(Time::Parse(job_meta["media_record_created_at"]));

  // Every file of the job's folder lies under titles/<uuid>/<track>/hls/.
  const fs::path out = env_.OutputDir(id);
  const std::string prefix = "titles/" + title_uuid_ + "/" + track_id_ + "/hls/";
  std::set<std::string> want_keys;
  int64_t playlist_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    // Only the file name follows the prefix, so the level folders disappear:
    // 240p/segment_240p_000.ts becomes segment_240p_000.ts under hls/. Playlist sizes are added up
    // on the way, because the size in the record covers playlists and not segments.
    want_keys.insert(prefix + e.path().filename().string());
    if (e.path().extension() == ".m3u8") playlist_bytes += static_cast<int64_t>(e.file_size());
  }
  ASSERT_TRUE(want_keys.contains(prefix + "master.m3u8"));
  ASSERT_TRUE(want_keys.contains(prefix + "segment_240p_000.ts"));
  // Compared for equality over the whole title, so a stray extra object fails the test just as a
  // missing one does.
  EXPECT_EQ(KeysUnder("titles/" + title_uuid_ + "/"), want_keys);
  auto master = Signed(server()->endpoint() + "/" + kBucket + "/" + prefix + "master.m3u8");
  EXPECT_EQ(master.body, testing::ReadFile(out / "master.m3u8"));
  EXPECT_EQ(master.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.Header("x-amz-meta-track_id"), track_id_);
  EXPECT_EQ(master.Header("x-amz-meta-job_id"), id);

  // Each export entry points at its own playlist.
  auto logs = p->file_tracker()->GetExportLogs(id, 1, 100);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->logs.size(), 2u);
  for (const auto& e : logs->logs) {
    EXPECT_EQ(e.status, "uploaded");
    // An entry has to name the playlist of its own level, not the master or its neighbour's.
    EXPECT_EQ(e.s3_location, "s3://media/" + prefix + "playlist_" + e.quality + ".m3u8");
  }

  auto posts = platform_.RequestsTo("POST", "media");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(posts[0].Header("X-App-ID"), "app-7");
  const std::string base = "https://cdn.example.test/media/" + prefix;
  // The clip's exact length depends on the rendering, so the record is held to the value the job
  // itself reports.
  const double duration = std::stod(Field(*p, id, "duration_seconds"));
  Json want = {{"data",
                {{"type", "media"},
                 {"attributes",
                  {{"url", "/titles/" + title_uuid_ + "/" + track_id_},
                   {"resourceUuid", title_uuid_},
                   {"mediaType", "application/vnd.apple.mpegurl"},
                   {"meta",
                    {{"title", "The Book"},
                     {"artist", "The Book"},
                     {"album", "The Book"},
                     {"track_number", 1},
                     {"year", ThisYear()},
                     {"genre", "Streaming"},
                     {"comment", "Generated by Tidemill"},
                     {"bitrate", 96000},
                     {"duration", duration},
                     {"filename", "Chapter 1.m3u8"},
                     {"size", playlist_bytes},
                     {"quality",
                      {{"360p", base + "playlist_360p.m3u8"},
                       {"240p", base + "playlist_240p.m3u8"},
                       {"master", base + "master.m3u8"}}}}}}}}}};
  // Compared as parsed JSON, so the order of members does not matter.
  EXPECT_EQ(Json::parse(posts[0].body), want) << posts[0].body;

  // Captions added beside the renditions, then uploaded again for an
  // existing record: the record is updated and lists the subtitles.
  testing::WriteFile(out / "captions" / "en.vtt", "WEBVTT\n");
  testing::WriteFile(out / "captions" / "fr.vtt", "WEBVTT\n");
  // The files are on disk already, but the upload works from the job's lists, so they have to be
  // added there too.
  ProcessorTestPeer::AddStreamingFiles(*p, id, "captions",
                                       {Rec(out / "captions" / "en.vtt", "vtt", "captions"),
                                        Rec(out / "captions" / "fr.vtt", "vtt", "captions")});
  // A known media id turns the next upload from creating a record into updating one. The blanks
  // must be trimmed, or the request would not go to media/m-1, where the fake platform has its
  // answer.
  ProcessorTestPeer::EditRequest(*p, id, [](models::TranscodeRequest& r) { r.metadata["remote_media_id"] = " m-1 "; });
  platform_.On("PATCH", "media/m-1", FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource("m-1", "media"))));
  auto st = ProcessorTestPeer::Upload(*p, id);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(StatusOf(*p, id), "completed");
  EXPECT_EQ(Field(*p, id, "upload_status"), "uploaded");
  // Still the single POST of the first upload, so no second record was created.
  EXPECT_EQ(platform_.RequestsTo("POST", "media").size(), 1u);
  auto patches = platform_.RequestsTo("PATCH", "media/m-1");
  ASSERT_EQ(patches.size(), 1u);
  Json patched = Json::parse(patches[0].body);
  EXPECT_EQ(patched["data"]["id"], "m-1");
  EXPECT_EQ(patched["data"]["type"], "media");
  EXPECT_EQ(patched["data"]["attributes"]["meta"]["subtitles"],
            Json::array({{{"language", "en"}, {"name", "English"}, {"url", base + "captions/en.vtt"},
                          {"default", true}, {"auto_select", true}},
                         {{"language", "fr"}, {"name", "French"}, {"url", base + "captions/fr.vtt"},
                          {"default", false}, {"auto_select", false}}}));
  // Unlike the level folders, the captions folder stays in the key.
  EXPECT_TRUE(Keys().contains(prefix + "captions/en.vtt"));

  // Stops the processor before the log is searched, so that its work is over and its last lines
  // are included.
  p->Shutdown();
  EXPECT_THAT(env_.Logs(), Not(HasSubstr(kToken)));
  EXPECT_THAT(env_.Logs(), HasSubstr("Using title UUID from frontend: " + title_uuid_ + " (Title: The Book)"));
}

TEST_F(UploadTest, RealDashClipWithRemoteMediaIdIsPatchedWithStoreURLs) {
  // Clears the base that SetUp has put into the config, before the processor is made from it.
  env_.cfg->storage.s3.public_base_url = "";
  auto p = Make();
  // The answer has an empty id, so the id the job shows afterwards must come from the request,
  // trimmed to 42.
  platform_.On("PATCH", "media/42", FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource("", "media"))));
  auto req = PlatformRequest("dash", {testutil::Level("360p", 160, 120)}, {{"remote_media_id", " 42 "}});
  const std::string id = req.id;
  ASSERT_TRUE(p->StartJob(req));
  ASSERT_EQ(WaitFinal(*p, id), "completed") << Field(*p, id, "error");
  ASSERT_EQ(Field(*p, id, "upload_status"), "uploaded") << Field(*p, id, "upload_error");
  // An updated record is reported with the same word as a new one.
  EXPECT_EQ(Field(*p, id, "media_record_status"), "created");
  EXPECT_EQ(Field(*p, id, "remote_media_id"), "42");
  EXPECT_TRUE(platform_.RequestsTo("POST", "media").empty());
  auto patches = platform_.RequestsTo("PATCH", "media/42");
  ASSERT_EQ(patches.size(), 1u);
  Json doc = Json::parse(patches[0].body);
  EXPECT_EQ(doc["data"]["id"], "42");
  const Json& attrs = doc["data"]["attributes"];
  EXPECT_EQ(attrs["mediaType"], "application/vnd.apple.mpegurl");
  EXPECT_EQ(attrs["meta"]["filename"], "Chapter 1.mpd");
  // No public base: the URL is the object's on the configured store.
  const std::string key = "titles/" + title_uuid_ + "/" + track_id_ + "/dash/manifest_360p.mpd";
  EXPECT_EQ(attrs["meta"]["quality"], Json({{"360p", server()->endpoint() + "/media/" + key}}));
  // Fetches the object through the very URL sent to the platform, which shows that it names the
  // right bucket and key.
  auto manifest = Signed(attrs["meta"]["quality"]["360p"].get<std::string>());
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, testing::ReadFile(env_.OutputDir(id) / "360p" / "manifest_360p.mpd"));
  // Both sets being equal means that nothing of this title lies outside its dash folder.
  EXPECT_EQ(KeysUnder("titles/" + title_uuid_ + "/" + track_id_ + "/dash/"), KeysUnder("titles/" + title_uuid_ + "/"));
}

// The outcome of a failed upload by the job's progress and the failing step.
TEST_F(UploadTest, FailureTableByProgress) {
  struct Case {
    std::string name;
    double progress;
    bool mp4_only;
    std::map<std::string, std::string> drop;  // metadata keys to leave out
    bool platform_refuses;
    std::string want_status, want_error_part;
  };
  const std::string mp4_text =
      "no HLS/DASH playlist files found for Vantyr media record: job output is MP4 only — re-transcode with the "
      "streaming preset";
  // The rows pair the same kind of failure with different progress. At 100 the rendering is done,
  // so the job stays completed and just the upload fails. Below 100 the job itself becomes failed
  // and takes over the upload's error, although it was registered as completed in both cases.
  std::vector<Case> cases = {
      {"mp4 only at 100", 100, true, {}, false, "completed", mp4_text},
      {"mp4 only below 100", 40, true, {}, false, "failed", mp4_text},
      {"no token", 100, false, {{models::kAuthTokenKey, ""}}, false, "completed",
       "authentication required to create Vantyr media record"},
      {"no app id", 60, false, {{"app_id", ""}}, false, "failed", "app id is required to create Vantyr media record"},
      {"platform refuses", 100, false, {}, true, "completed", "Vantyr denied create media record (403)"},
  };
  auto p = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with a clean platform, so the answer of the row before cannot decide this
    // one. The POST answer has to be set again afterwards.
    platform_.Reset();
    platform_.On("POST", "media",
                 c.platform_refuses ? FakeAnswer::Errors(403, "Forbidden", "no")
                                    : FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource("m-1", "media"))));
    auto meta = FullMetadata();
    // Only the key matters here; the value in the table is a filler.
    for (const auto& [k, v] : c.drop) meta.erase(k);
    std::string id;
    if (c.mp4_only) {
      auto r = testutil::Request("/nowhere/in.mp4", {testutil::Level("720p")}, "mp4", meta);
      id = r.id;
      // Plain text is enough, since neither the completeness check nor the upload looks inside an
      // MP4 file.
      testing::WriteFile(env_.OutputDir(id) / (id + "_720p.mp4"), "not really mp4");
      auto f = Rec(env_.OutputDir(id) / (id + "_720p.mp4"), "mp4", "720p");
      ProcessorTestPeer::AddJob(*p, r, "completed", c.progress, {}, {f});
      auto st = ProcessorTestPeer::Upload(*p, id, {f});
      ASSERT_FALSE(st);
      // The file is in the store although the step failed: the objects go up first and the record
      // comes after, and a refused record does not remove them.
      EXPECT_EQ(KeysUnder("titles/" + title_uuid_ + "/" + track_id_ + "/mp4/").count(
                    "titles/" + title_uuid_ + "/" + track_id_ + "/mp4/" + id + "_720p.mp4"),
                1u);
    } else {
      id = AddHLSJob(*p, "completed", c.progress, meta);
      ASSERT_FALSE(ProcessorTestPeer::Upload(*p, id));
    }
    const Time before = Time::Now();
    EXPECT_EQ(StatusOf(*p, id), c.want_status);
    EXPECT_EQ(Field(*p, id, "upload_status"), "failed");
    EXPECT_THAT(Field(*p, id, "upload_error"), HasSubstr(c.want_error_part));
    EXPECT_EQ(Field(*p, id, "media_record_status"), "failed");
    EXPECT_EQ(Field(*p, id, "media_record_error"), Field(*p, id, "upload_error"));
    if (c.want_status == "failed") {
      EXPECT_EQ(Field(*p, id, "error"), Field(*p, id, "upload_error"));
      EXPECT_FALSE(ProcessorTestPeer::CompletedAt(*p, id).IsZero());
    } else {
      // A job that had finished rendering keeps its completion time and has no job error.
      EXPECT_TRUE(ProcessorTestPeer::CompletedAt(*p, id).IsZero() || ProcessorTestPeer::CompletedAt(*p, id) < before);
      EXPECT_EQ(Field(*p, id, "error"), "");
    }
  }
}

TEST_F(UploadTest, TitleComesFromTheRequestOrThePlatformElseTheUploadGoesUnderTranscoded) {
  const std::string api_uuid = NewUUID();
  platform_.On("GET", "guest/titles/r-8",
               FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource(
                                         "r-8", "titles", {{"uuid", api_uuid}, {"title", "From API"}}))));
  platform_.On("GET", "guest/titles/r-9", FakeAnswer::Errors(404, "Not found"));
  auto p = Make();
  // Without a title UUID the title must be looked up by record id, and without a track id the
  // job's own id takes its place in keys and url.
  auto meta = FullMetadata();
  meta.erase("title_uuid");
  meta.erase("track_id");

  const std::string found = AddHLSJob(*p, "completed", 100, meta);
  ProcessorTestPeer::EditRequest(*p, found, [](models::TranscodeRequest& r) { r.record_id = "r-8"; });
  auto st = ProcessorTestPeer::Upload(*p, found);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(KeysUnder("titles/" + api_uuid + "/" + found + "/hls/").size(), 5u);
  auto posts = platform_.RequestsTo("POST", "media");
  ASSERT_EQ(posts.size(), 1u);
  Json doc = Json::parse(posts[0].body);
  EXPECT_EQ(doc["data"]["attributes"]["resourceUuid"], api_uuid);
  EXPECT_EQ(doc["data"]["attributes"]["url"], "/titles/" + api_uuid + "/" + found);
  EXPECT_EQ(doc["data"]["attributes"]["meta"]["title"], "From API");

  // A title UUID from the request names the title without a look-up.
  const std::string given = AddHLSJob(*p, "completed", 100, FullMetadata());
  st = ProcessorTestPeer::Upload(*p, given);
  ASSERT_TRUE(st) << st.error().what();
  posts = platform_.RequestsTo("POST", "media");
  ASSERT_EQ(posts.size(), 2u);
  doc = Json::parse(posts[1].body);
  EXPECT_EQ(doc["data"]["attributes"]["url"], "/titles/" + title_uuid_ + "/" + track_id_);
  // The request gives a UUID but no title_name, and no look-up is made that could supply a title,
  // so a fixed text fills all three members.
  for (const char* k : {"title", "artist", "album"}) EXPECT_EQ(doc["data"]["attributes"]["meta"][k], "Title from frontend");
  EXPECT_EQ(doc["data"]["attributes"]["meta"]["filename"], "converted_file.m3u8");
  // The job has no ladder and no probe result, so the default rate and a duration of 0 are
  // written.
  EXPECT_EQ(doc["data"]["attributes"]["meta"]["bitrate"], 128000);
  EXPECT_EQ(doc["data"]["attributes"]["meta"]["duration"], 0);

  const std::string lost = AddHLSJob(*p, "completed", 100, meta);
  ProcessorTestPeer::EditRequest(*p, lost, [](models::TranscodeRequest& r) { r.record_id = "r-9"; });
  st = ProcessorTestPeer::Upload(*p, lost);
  // The failed look-up does not stop the files, which go up under the job's id. The step then
  // fails at the media record, which cannot do without a title UUID. The job stays completed
  // because its progress is 100.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "title UUID is required to create Vantyr media record");
  EXPECT_EQ(KeysUnder("transcoded/" + lost + "/").size(), 5u);
  EXPECT_EQ(StatusOf(*p, lost), "completed");
  EXPECT_EQ(Field(*p, lost, "upload_status"), "failed");
  p->Shutdown();
  EXPECT_THAT(env_.Logs(), HasSubstr("Failed to lookup title for record ID r-9: "));
  EXPECT_THAT(env_.Logs(), HasSubstr("Uploading to S3 with title UUID from API: " + api_uuid + " (Title: From API)"));
}

TEST_F(UploadTest, IdsThatCannotBeOneKeySegmentUploadNothing) {
  struct Case {
    std::string key, value, want;
  };
  std::vector<Case> cases = {
      {"title_uuid", "../../other", "invalid title_uuid \"../../other\""},
      {"title_uuid", "a/b", "invalid title_uuid \"a/b\""},
      {"title_uuid", "..", "invalid title_uuid \"..\""},
      {"track_id", " .. ", "invalid track_id \"..\""},
      {"track_id", "x/../../y", "invalid track_id \"x/../../y\""},
      {"track_id", "a b", "invalid track_id \"a b\""},
  };
  platform_.On("GET", "guest/titles/r-1",
               FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource(
                                         "r-1", "titles", {{"uuid", "x/../y"}, {"title", "Odd"}}))));
  auto p = Make();
  // The whole bucket is compared, not one prefix, because a key with ".." in it could end up
  // anywhere. Other tests of the suite may have left objects, so the state before is the measure.
  const auto keys_before = Keys();
  for (const auto& c : cases) {
    auto meta = FullMetadata();
    meta[c.key] = c.value;
    // The job is put into the table directly and so skips the check StartJob makes. What is tested
    // is the upload's own check, which has to hold for jobs that arrive another way.
    const std::string id = AddHLSJob(*p, "completed", 100, meta);
    auto st = ProcessorTestPeer::Upload(*p, id);
    ASSERT_FALSE(st) << c.value;
    EXPECT_THAT(st.error().what(), HasSubstr(c.want)) << c.value;
    EXPECT_EQ(Field(*p, id, "upload_status"), "failed");
    EXPECT_EQ(Field(*p, id, "uploaded_files"), "0");
  }
  auto meta = FullMetadata();
  meta.erase("title_uuid");
  const std::string id = AddHLSJob(*p, "completed", 100, meta);
  // The UUID can also come from the platform's answer, and it is held to the same rule as one from
  // the request.
  ProcessorTestPeer::EditRequest(*p, id, [](models::TranscodeRequest& r) { r.record_id = "r-1"; });
  auto st = ProcessorTestPeer::Upload(*p, id);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), HasSubstr("unusable UUID \"x/../y\""));
  EXPECT_EQ(Keys(), keys_before);
  EXPECT_TRUE(platform_.RequestsTo("POST", "media").empty());
}

TEST_F(UploadTest, PartialFilesOfAFailedJobAreNotPublished) {
  auto p = Make();
  const auto keys_before = Keys();
  for (bool second_level_started : {true, false}) {
    SCOPED_TRACE(second_level_started ? "unfinished level" : "missing level");
    models::TranscodeRequest r =
        testutil::Request("/nowhere/in.mp4", {testutil::Level("a"), testutil::Level("b")}, "hls", FullMetadata());
    // Turns on HLS for the format, so that the request asks for playlists of both levels and the
    // missing one is noticed.
    ensureRequestStreaming(&r);
    const fs::path out = env_.OutputDir(r.id);
    std::map<std::string, std::vector<models::OutputFile>> streaming;
    streaming["a"] = WriteHLSLevel(out, "a");
    // In the second round the job has no files of level b at all; in the first it has a playlist
    // without its end tag. Neither round has a master.
    if (second_level_started) streaming["b"] = WriteHLSLevel(out, "b", /*closed=*/false);
    ProcessorTestPeer::AddJob(*p, r, "failed", 0, std::move(streaming));
    auto st = ProcessorTestPeer::Upload(*p, r.id);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().what(), HasSubstr("job output is incomplete, nothing was published"));
    EXPECT_EQ(StatusOf(*p, r.id), "failed");
    EXPECT_EQ(Field(*p, r.id, "progress"), "0");
    EXPECT_EQ(Field(*p, r.id, "upload_status"), "failed");
  }
  EXPECT_EQ(Keys(), keys_before);
  // Not even a title look-up was sent: the check for completeness comes before any contact with
  // the platform.
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(UploadTest, CancellationDuringTheUploadEndsTheJobAndRemovesItsFolder) {
  auto p = Make();
  models::TranscodeRequest r = testutil::Request("/nowhere/in.mp4", {}, "mp4", FullMetadata());
  const fs::path out = env_.OutputDir(r.id);
  std::vector<models::OutputFile> files;
  // Many small files make the upload last long enough for the cancellation to fall in the middle
  // of it.
  for (int i = 0; i < 400; ++i) {
    const fs::path f = out / fmt::format("part_{:03}.mp4", i);
    testing::WriteFile(f, std::string(32 << 10, 'x'));
    files.push_back(Rec(f, "mp4", "720p"));
  }
  ProcessorTestPeer::AddJob(*p, r, "completed", 100, {}, files);
  const size_t keys_before = Keys().size();
  Status result = Ok();
  // Declared after everything it refers to, so if a check below ends the test early, the thread is
  // joined before those objects are destroyed.
  std::jthread upload([&] { result = ProcessorTestPeer::Upload(*p, r.id, files); });
  // Waits for the first finished file, so that the cancellation meets a running upload and not one
  // that is yet to begin.
  ASSERT_TRUE(WaitFor([&] { return Field(*p, r.id, "uploaded_files") != "0"; }, 60s));
  ASSERT_TRUE(p->CancelJob(r.id));
  // The result is written by the other thread and may be read only after this join.
  upload.join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().what(), HasSubstr("failed to upload files to S3: "));
  // Cancellation outranks the rule for failed uploads: with progress at 100 the job would
  // otherwise stay completed.
  EXPECT_EQ(StatusOf(*p, r.id), "cancelled");
  EXPECT_EQ(Field(*p, r.id, "upload_status"), "failed");
  // The job shows the short word, while the step's own result carries the longer S3 message.
  EXPECT_EQ(Field(*p, r.id, "upload_error"), "cancelled");
  EXPECT_FALSE(fs::exists(out));
  // Fewer than 400 new keys means that the remaining files were given up. Those already sent may
  // stay in the bucket.
  EXPECT_LT(Keys().size() - keys_before, files.size());
  EXPECT_TRUE(platform_.RequestsTo("POST", "media").empty());
}

}  // namespace
}  // namespace tidemill::processor
