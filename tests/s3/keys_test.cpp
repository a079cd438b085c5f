/*
 * Checks how a local file becomes an object in the store: its key, its content type and the
 * progress reported while it is read. A prefix is either a title or plain, and that choice, made
 * by Parse or by the Title and Plain makers, decides the layout of the key. Title keys sort files
 * into folders by track or job and by kind, while plain keys put the quality into the file name.
 * The progress tests feed byte counts straight into the reader, so no network is needed.
 */
#include "s3/keys.h"

#include <gtest/gtest.h>

#include <thread>

#include "s3/s3_client.h"

namespace tidemill::s3 {
namespace {

TEST(KeysTest, TitleAndPlainLayouts) {
  // The spaces are part of the test: ids are trimmed before they become folders, and a track id of
  // blanks counts as none, so the job id is used instead.
  const std::map<std::string, std::string> job_only = {{"job_id", " j1 "}};
  const std::map<std::string, std::string> with_track = {{"job_id", "j1"}, {"track_id", " t9 "}};
  const std::map<std::string, std::string> blank_track = {{"job_id", "j1"}, {"track_id", "  "}};
  struct Case {
    std::string prefix, path, quality;
    const std::map<std::string, std::string>* meta;
    std::string want;
  };
  // A title key is titles/, the uuid, the track id or else the job id, a folder for the kind, and
  // the file name. The extension picks the folder, except that the quality "captions", in any case
  // and with spaces around it, wins: en.vtt goes to hls/captions with it and to mp4 with "720p". A
  // plain key puts the quality before the last extension, so a.b.c with "hd" is a.b_hd.c, but
  // j1_720p.mp4 stays as it is for "720p".
  const Case cases[] = {
      {"titles/abc/", "/out/720p/segment_720p_000.ts", "720p", &job_only, "titles/abc/j1/hls/segment_720p_000.ts"},
      {"titles/abc/", "/out/master.m3u8", "master", &job_only, "titles/abc/j1/hls/master.m3u8"},
      {"titles/abc/", "/out/manifest_720p.mpd", "720p", &job_only, "titles/abc/j1/dash/manifest_720p.mpd"},
      {"titles/abc/", "/out/720p_init-stream0.m4s", "720p", &job_only, "titles/abc/j1/dash/720p_init-stream0.m4s"},
      {"titles/abc/", "/out/j1_720p.mp4", "720p", &job_only, "titles/abc/j1/mp4/j1_720p.mp4"},
      {"titles/abc/", "/out/PLAYLIST.M3U8", "720p", &job_only, "titles/abc/j1/hls/PLAYLIST.M3U8"},
      {"titles/abc/", "/out/720p/segment_720p_000.ts", "720p", &with_track, "titles/abc/t9/hls/segment_720p_000.ts"},
      {"titles/abc/", "/out/master.m3u8", "", &with_track, "titles/abc/t9/hls/master.m3u8"},
      {"titles/abc/", "/out/j1_720p.mp4", "720p", &with_track, "titles/abc/t9/mp4/j1_720p.mp4"},
      {"titles/abc/", "/out/x.ts", "720p", &blank_track, "titles/abc/j1/hls/x.ts"},
      {"titles/abc/", "/c/en.vtt", "Captions", &with_track, "titles/abc/t9/hls/captions/en.vtt"},
      {"titles/abc/", "/c/en.vtt", " captions ", &with_track, "titles/abc/t9/hls/captions/en.vtt"},
      {"titles/abc/", "/c/en.vtt", "720p", &with_track, "titles/abc/t9/mp4/en.vtt"},
      {"titles/abc/", "/out/captions/en.m3u8", "captions", &with_track, "titles/abc/t9/hls/captions/en.m3u8"},
      {"titles/abc", "/c/x.mp4", "720p", &with_track, "titles/abc/x_720p.mp4"},  // one "/" only: plain layout
      {"titles/abc/def", "/c/x.ts", "720p", &with_track, "titles/abc/t9/hls/x.ts"},
      {"transcoded/j1", "/o/j1_720p.mp4", "720p", &job_only, "transcoded/j1/j1_720p.mp4"},
      {"transcoded/j1", "/o/movie.mp4", "720p", &job_only, "transcoded/j1/movie_720p.mp4"},
      {"transcoded/j1/", "/o/j1_720p.mp4", "720p", &job_only, "transcoded/j1/j1_720p.mp4"},
      {"transcoded/j1/", "/o/movie.mp4", "720p", &job_only, "transcoded/j1/movie_720p.mp4"},
      {"", "/o/movie.mp4", "720p", &job_only, "movie_720p.mp4"},
      {"p", "/o/README", "hd", &job_only, "p/README_hd"},
      {"p", "/o/a.b.c", "hd", &job_only, "p/a.b_hd.c"},
      {"p", "/o/movie.mp4", "", &job_only, "p/movie.mp4"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(generateS3KeyWithMetadata(KeyPrefix::Parse(tc.prefix), tc.path, tc.quality, *tc.meta), tc.want)
        << tc.prefix << " " << tc.path << " " << tc.quality;
  }
}

TEST(KeysTest, TypedPrefixesGiveTheKeysOfTheirText) {
  const std::map<std::string, std::string> meta = {{"job_id", "j1"}};
  // Built as a value, a title prefix needs no text read back; it still names
  // the folder its text would.
  const KeyPrefix title = KeyPrefix::Title("abc");
  EXPECT_TRUE(title.is_title());
  EXPECT_EQ(title.title_uuid(), "abc");
  EXPECT_EQ(title.text(), "titles/abc/");
  EXPECT_EQ(generateS3KeyWithMetadata(title, "/o/seg.ts", "720p", meta), "titles/abc/j1/hls/seg.ts");
  // A plain prefix is never taken for a title, whatever its text.
  const KeyPrefix plain = KeyPrefix::Plain("titles/abc/");
  EXPECT_FALSE(plain.is_title());
  EXPECT_EQ(plain.text(), "titles/abc/");
  EXPECT_EQ(generateS3KeyWithMetadata(plain, "/o/seg.ts", "720p", meta), "titles/abc/seg_720p.ts");

  struct Case {
    std::string text;
    bool title;
    std::string uuid;
  };
  // The uuid ends at the second slash, so that slash must be there: "titles/abc" is plain, while
  // "titles//x" is a title with an empty uuid. The first word is matched with its case.
  const Case cases[] = {
      {"titles/abc/", true, "abc"},   {"titles/abc/def", true, "abc"}, {"titles/abc", false, ""},
      {"titles//x", true, ""},        {"transcoded/j1", false, ""},    {"", false, ""},
      {"Titles/abc/", false, ""},
  };
  for (const auto& tc : cases) {
    const KeyPrefix p = KeyPrefix::Parse(tc.text);
    EXPECT_EQ(p.is_title(), tc.title) << tc.text;
    EXPECT_EQ(p.title_uuid(), tc.uuid) << tc.text;
    // What follows the uuid in "titles/abc/def" has no place in the key, so the text is compared
    // for plain prefixes only.
    if (!tc.title) {
      EXPECT_EQ(p.text(), tc.text);
    }
  }
}

TEST(KeysTest, ContentTypes) {
  // The extension is read without regard to case and from the last path element only, so
  // dir.mp4/noext has none. An extension that is not known falls back to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.avi", "video/x-msvideo"},
      {"a.mov", "video/quicktime"},
      {"a.mkv", "video/x-matroska"},
      {"/x/a.m3u8", "application/vnd.apple.mpegurl"},
      {"/x/MASTER.M3U8", "application/vnd.apple.mpegurl"},
      {"a.ts", "video/mp2t"},
      {"a.m4s", "video/iso.segment"},
      {"a.epub", "application/epub+zip"},
      {"a.PDF", "application/pdf"},
      {"en.vtt", "application/octet-stream"},
      {"m.mpd", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.mp4/noext", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(getContentType(path), want) << path;
}

TEST(ProgressReaderTest, ReportsOnQuarterPercentStepsAndAtTheEnd) {
  std::vector<double> got;
  // With a total of 10000 each byte is 0.01%. The step is measured from the last reported value,
  // not the last read: at 0.35% the distance to 0.1 counts, not the one to 0.2.
  progressReader pr(10000, [&](double p) { got.push_back(p); });
  pr.Read(10);   // 0.1%: the first count always reports
  pr.Read(10);   // 0.2%: below 0.25 above the last, within 200 ms
  pr.Read(15);   // 0.35%: 0.25 above 0.1
  pr.Read(0);    // nothing read: no report
  pr.Read(9965);  // 100%
  const std::vector<double> want = {0.1, 0.35, 100};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9);
  EXPECT_EQ(pr.read(), 10000);

  got.clear();
  // Three bytes of a million are far below the 0.25 step, so the second report can only come from
  // the time that has passed.
  progressReader slow(1000000, [&](double p) { got.push_back(p); });
  slow.Read(1);
  slow.Read(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(210));
  slow.Read(1);  // 200 ms since the last report
  ASSERT_EQ(got.size(), 2u);

  got.clear();
  // A total of zero has no percentage, so even bytes that do arrive are not reported.
  progressReader zero(0, [&](double p) { got.push_back(p); });
  zero.Read(5);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace tidemill::s3
