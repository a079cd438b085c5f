/*
 * Checks the edit that adds a subtitle group to an HLS master playlist, along with the language
 * code test and the writer of caption playlists. Most tests put a master in a temporary folder,
 * run InjectSubtitleGroup and compare the whole file with text put together by Media and
 * CaptionedMaster, so order, empty lines and attribute layout are all pinned. Running the edit
 * again on the same file shows what it keeps, adds or upgrades. Two tests make a real rendition
 * with ffmpeg and read it back with ffprobe, so both programs must be installed; their caption
 * files have to be in place before the probe.
 */
#include "captions/subtitle_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "captions/webvtt.h"
#include "support/test_paths.h"

namespace tidemill::captions {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// A master as the job's master playlist writer makes it: two video levels
// and an audio-only one.
constexpr const char* kMaster =
    "#EXTM3U\n"
    "#EXT-X-VERSION:3\n"
    "\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080,NAME=\"1080p\"\n"
    "playlist_1080p.m3u8\n"
    "\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2800000,RESOLUTION=1280x720,NAME=\"720p\"\n"
    "playlist_720p.m3u8\n"
    "\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\",NAME=\"audio\"\n"
    "playlist_audio.m3u8\n"
    "\n";

// Fixed head and tail of a media line in the group "subs". The tail carries the line's newline, so
// lines can be joined directly.
constexpr const char* kMedia = "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",";
constexpr const char* kTail = "CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog\"\n";

// The flags go in without a comma at either end. Media("en", "English", kYes) has
// URI="captions/en.m3u8" followed by DEFAULT=YES,AUTOSELECT=YES: the URI names the caption's
// playlist, not its .vtt file.
std::string Media(const std::string& lang, const std::string& name, const std::string& flags) {
  return std::string(kMedia) + "LANGUAGE=\"" + lang + "\",NAME=\"" + name + "\",URI=\"captions/" + lang +
         ".m3u8\"," + flags + "," + kTail;
}

// What kMaster becomes once captioned. Both video variants gain SUBTITLES="subs", while the
// audio-only one stays as it was. Of the two empty lines after the media lines, the first closes
// the inserted block and the second was in kMaster already.
std::string CaptionedMaster(const std::string& media_lines) {
  return "#EXTM3U\n"
         "#EXT-X-VERSION:3\n"
         "\n" +
         media_lines +
         "\n"
         "\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080,NAME=\"1080p\",SUBTITLES=\"subs\"\n"
         "playlist_1080p.m3u8\n"
         "\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2800000,RESOLUTION=1280x720,NAME=\"720p\",SUBTITLES=\"subs\"\n"
         "playlist_720p.m3u8\n"
         "\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\",NAME=\"audio\"\n"
         "playlist_audio.m3u8\n"
         "\n";
}

const std::string kYes = "DEFAULT=YES,AUTOSELECT=YES";
const std::string kNo = "DEFAULT=NO,AUTOSELECT=NO";

// The search goes on one character after each match, so overlapping matches count too: "aa" in
// "aaa" gives 2.
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(SubtitleGroupTest, GoldenOneLanguage) {
  TempDir dir;
  WriteFile(dir / "master.m3u8", kMaster);
  ASSERT_TRUE(InjectSubtitleGroup(dir / "master.m3u8", SubtitleTracksFor({"en"})));
  // The block (an empty line, the media lines, an empty line) comes before
  // the writer's own empty line.
  std::string want = CaptionedMaster(Media("en", "English", kYes));
  EXPECT_EQ(ReadFile(dir / "master.m3u8"), want);
}

TEST(SubtitleGroupTest, GoldenSeveralLanguagesOneDefaultAndIdempotent) {
  TempDir dir;
  fs::path master = dir / "master.m3u8";
  WriteFile(master, kMaster);
  ASSERT_TRUE(InjectSubtitleGroup(master, SubtitleTracksFor({"ar", "en", "fr"})));
  // Lines keep the order asked for, and English is the default although it comes second.
  std::string lines = Media("ar", "Arabic", kNo) + Media("en", "English", kYes) + Media("fr", "French", kNo);
  std::string want = CaptionedMaster(lines);
  EXPECT_EQ(ReadFile(master), want);
  EXPECT_EQ(CountOf(want, "DEFAULT=YES"), 1);
  EXPECT_EQ(CountOf(want, "AUTOSELECT=YES"), 1);

  // A second run finds every language there and leaves the file alone.
  struct stat before {};
  // The inode tells whether the file was replaced by a new one. Equal contents alone would not
  // show that, as a rewrite would produce the same text.
  ASSERT_EQ(::stat(master.c_str(), &before), 0);
  ASSERT_TRUE(InjectSubtitleGroup(master, SubtitleTracksFor({"ar", "en", "fr"})));
  struct stat after {};
  ASSERT_EQ(::stat(master.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(master), want);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(SubtitleGroupTest, LaterRunAddsItsNewLanguagesWithoutSecondDefault) {
  TempDir dir;
  fs::path master = dir / "master.m3u8";
  WriteFile(master, kMaster);
  ASSERT_TRUE(InjectSubtitleGroup(master, SubtitleTracksFor({"en"})));
  ASSERT_TRUE(InjectSubtitleGroup(master, SubtitleTracksFor({"de", "en", "pt-BR"})));
  // English keeps its place and its default mark; the new languages follow in the order asked for,
  // unmarked. A code without a known name is shown in upper case, so "pt-BR" is named "PT-BR".
  std::string lines = Media("en", "English", kYes) + Media("de", "German", kNo) + Media("pt-BR", "PT-BR", kNo);
  EXPECT_EQ(ReadFile(master), CaptionedMaster(lines));
}

TEST(SubtitleGroupTest, LaterRunMarksADefaultWhenTheGroupHasNone) {
  TempDir dir;
  fs::path master = dir / "master.m3u8";
  // Starts from a master that is already captioned, with Arabic alone and no default.
  std::string no_default = CaptionedMaster(Media("ar", "Arabic", kNo));
  WriteFile(master, no_default);
  ASSERT_TRUE(InjectSubtitleGroup(master, SubtitleTracksFor({"ar", "en"})));
  std::string text = ReadFile(master);
  // The Arabic line must stay as it was: the mark goes to the added English line, not to one
  // already in the file.
  EXPECT_NE(text.find(Media("ar", "Arabic", kNo) + Media("en", "English", kYes)), std::string::npos) << text;
  EXPECT_EQ(CountOf(text, "DEFAULT=YES"), 1);
}

TEST(SubtitleGroupTest, EdgeCases) {
  // The line expected for French in group "subs". A single track that nobody marked stays
  // DEFAULT=NO; being alone does not make it the default.
  const std::string fr_track =
      std::string(kMedia) + "LANGUAGE=\"fr\",NAME=\"French\",URI=\"captions/fr.m3u8\",DEFAULT=NO,AUTOSELECT=NO," + kTail;
  struct Case {
    std::string name;
    std::string before;
    std::vector<SubtitleTrack> tracks;
    // Passed on as it is. Two cases leave it empty and still get GROUP-ID="subs" in their media
    // line.
    std::string group;
    std::string want;  // empty: unchanged
  };
  // Some outcomes are easy to miss. The text TYPE=SUBTITLES anywhere, even in a comment, or a
  // group with another id leaves the master unchanged. CRLF input comes out with LF only. Without
  // a version line, "#EXT-X-VERSION:3" is added, and the track's own name and default mark are not
  // used: "Français" with Default set becomes "French" with DEFAULT=NO. Of "fr" and "FR" the first
  // spelling is kept.
  const std::vector<Case> cases = {
      {"subtitle text outside a media tag", "#EXTM3U\n#EXT-X-VERSION:3\n# TYPE=SUBTITLES\n", SubtitleTracksFor({"en"}),
       "subs", ""},
      {"another group is not extended",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"cc\",LANGUAGE=\"en\",NAME=\"E\",URI=\"e.vtt\"\n",
       SubtitleTracksFor({"fr"}), "subs", ""},
      {"CRLF line ends", "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2\r\np.m3u8\r\n",
       {{.Language = "fr"}}, "subs",
       "#EXTM3U\n#EXT-X-VERSION:3\n\n" + fr_track + "\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2,SUBTITLES=\"subs\"\np.m3u8\n"},
      {"two version lines: after the first only", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-VERSION:4\n",
       {{.Language = "fr"}}, "", "#EXTM3U\n#EXT-X-VERSION:3\n\n" + fr_track + "\n#EXT-X-VERSION:4\n"},
      {"variant lines other than plain video stay",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2,SUBTITLES=\"x\"\na\n"
       " #EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2\nb\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\",NAME=\"audio\"\nc\n",
       {{.Language = "fr"}}, "subs",
       "#EXTM3U\n#EXT-X-VERSION:3\n\n" + fr_track +
           "\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2,SUBTITLES=\"x\"\na\n"
           " #EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2\nb\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\",NAME=\"audio\"\nc\n"},
      {"own name, default URI, custom group", "#EXTM3U\n#EXT-X-VERSION:6\n",
       {{.Language = "fr", .Name = "Français", .AutoSelect = true}}, "cc",
       "#EXTM3U\n#EXT-X-VERSION:6\n\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"cc\",LANGUAGE=\"fr\",NAME=\"Français\","
       "URI=\"captions/fr.m3u8\",DEFAULT=NO,AUTOSELECT=YES," + std::string(kTail) + "\n"},
      {"fallback form without a version line", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2\np.m3u8\n",
       {{.Language = "fr", .Name = "Français", .Default = true}}, "",
       "#EXTM3U\n#EXT-X-VERSION:3\n\n" + fr_track + "\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2\np.m3u8\n"},
      {"marked tracks: first en wins", "#EXTM3U\n#EXT-X-VERSION:3\n",
       {{.Language = "ar", .Default = true}, {.Language = "en", .Default = true}}, "subs",
       "#EXTM3U\n#EXT-X-VERSION:3\n\n" + std::string(kMedia) +
           "LANGUAGE=\"ar\",NAME=\"Arabic\",URI=\"captions/ar.m3u8\",DEFAULT=NO,AUTOSELECT=NO," + kTail + kMedia +
           "LANGUAGE=\"en\",NAME=\"English\",URI=\"captions/en.m3u8\",DEFAULT=YES,AUTOSELECT=YES," + kTail + "\n"},
      {"a repeated language in another case is dropped", "#EXTM3U\n#EXT-X-VERSION:3\n",
       {{.Language = "fr"}, {.Language = "FR"}}, "subs", "#EXTM3U\n#EXT-X-VERSION:3\n\n" + fr_track + "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path master = dir / "master.m3u8";
    WriteFile(master, c.before);
    ASSERT_TRUE(InjectSubtitleGroup(master, c.tracks, c.group)) << c.name;
    // An unchanged case is compared with its input byte for byte, so even a tidied line end would
    // fail.
    EXPECT_EQ(ReadFile(master), c.want.empty() ? c.before : c.want) << c.name;
  }
}

TEST(SubtitleGroupTest, BadInputLeavesTheMasterAlone) {
  // One bad track refuses the whole call, even beside a good one, as "en" with "english" shows. A
  // quote in a name would end the attribute early, and a newline in a URI would start a playlist
  // line of its own.
  const std::vector<std::vector<SubtitleTrack>> bad = {
      {{.Language = "../x"}},
      {{.Language = "en"}, {.Language = "english"}},
      {{.Language = "fr", .Name = "a\"b"}},
      {{.Language = "fr", .URI = "captions/fr.vtt\n#EXT-X-ENDLIST"}},
  };
  for (const auto& tracks : bad) {
    TempDir dir;
    WriteFile(dir / "master.m3u8", kMaster);
    auto st = InjectSubtitleGroup(dir / "master.m3u8", tracks);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Error::Kind::kInvalid)) << st.error().what();
    EXPECT_EQ(ReadFile(dir / "master.m3u8"), kMaster);
    // The master must be the folder's only entry: a refused edit leaves no temporary or lock file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  TempDir dir;
  // A missing master is an error; the edit never creates one.
  auto missing = InjectSubtitleGroup(dir / "none.m3u8", SubtitleTracksFor({"en"}));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir / "none.m3u8"));
}

// Eight threads edit the same master at once. Each call must succeed, yet the result has to look
// like a single run, so a thread that comes late must see the group already written.
TEST(SubtitleGroupTest, ConcurrentEditsWriteOneGroup) {
  TempDir dir;
  fs::path master = dir / "master.m3u8";
  WriteFile(master, kMaster);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(InjectSubtitleGroup(master, SubtitleTracksFor({"en", "fr"}))); });
  }
  // Destroying a jthread joins it, so this waits for all the edits. Reading the file earlier could
  // catch it before the last one is done.
  threads.clear();
  std::string text = ReadFile(master);
  // Two media lines, one each for "en" and "fr".
  EXPECT_EQ(CountOf(text, "#EXT-X-MEDIA:"), 2) << text;
  // Two again, one for each video variant. The media lines do not count here, because they have
  // TYPE=SUBTITLES,GROUP-ID="subs" and so never hold the searched text.
  EXPECT_EQ(CountOf(text, "SUBTITLES=\"subs\""), 2) << text;
}

// The accepted form is two or three letters, then optionally a four-letter script, then optionally
// a region of two letters or three digits. "zh-Hant-TW" has all three parts; "zh-Hant-Hans" fails
// on its second script and "en-12" on its two digits. Letter case is free. Codes become file names
// under captions/, so dots, slashes and spaces must fail.
TEST(LanguageCodeTest, StrictForm) {
  for (const char* good : {"en", "EN", "pt-BR", "es-419", "zh-Hant", "zh-Hant-TW", "fil", "sr-Latn-RS"}) {
    EXPECT_TRUE(IsValidLanguageCode(good)) << good;
  }
  for (const char* bad : {"", "e", "engl", "en-", "-en", "en_US", "en-U", "en-1234", "en-12", "en-US-x",
                          "../en", "en/fr", "en.vtt", " en", "zh-Hant-Hans", "e1"}) {
    EXPECT_FALSE(IsValidLanguageCode(bad)) << bad;
  }
}

// Runs a program in `dir`, so the file names in its arguments are relative to that folder. `out`,
// when given, gets standard output followed by standard error, whatever order they were written
// in.
Status RunTool(const fs::path& dir, const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
  auto proc = Process::Start(Context::Background(), ProcessOptions{.program = program,
                                                                    .args = std::move(args),
                                                                    .dir = dir,
                                                                    .out = {.capture = true},
                                                                    .err = {.capture = true}});
  // A program that cannot be started returns here and leaves `out` untouched.
  if (!proc) return Fail(proc.error());
  auto st = (*proc)->Wait();
  // Filled in after the wait, when the output is complete, and before the status is looked at, so
  // a failed run still has its messages for the test to print.
  if (out != nullptr) *out = (*proc)->stdout_text() + (*proc)->stderr_text();
  return st;
}

// The captioned master of a real HLS rendition still opens and plays, and
// a player reads its subtitle group: ffprobe (which takes HLS subtitle
// groups only with -strict experimental) finds one WebVTT stream a language.
TEST(SubtitleGroupTest, CaptionedHLSOutputStillProbes) {
  TempDir dir;
  ASSERT_TRUE(RunTool(dir.path(), "ffmpeg",
                  {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-f", "lavfi", "-i", "sine",
                   "-t", "2", "-c:v", "libx264", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type",
                   "vod", "-hls_segment_filename", "segment_180p_%03d.ts", "playlist_180p.m3u8"}));
  // ffmpeg was asked only for the variant's own playlist, so the master is written by hand, in the
  // layout the edit expects.
  WriteFile(dir / "master.m3u8",
            "#EXTM3U\n#EXT-X-VERSION:3\n\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x180,NAME=\"180p\"\n"
            "playlist_180p.m3u8\n\n");
  WriteFile(dir / "captions/en.vtt", BuildWebVTT({{.start = 0, .end = 1, .text = "Hello"}}));
  WriteFile(dir / "captions/fr.vtt", BuildWebVTT({{.start = 0, .end = 1, .text = "Bonjour"}}));
  // The master is about to name captions/en.m3u8 and captions/fr.m3u8, and ffprobe opens what it
  // names. The length of 2 matches the two seconds of video.
  for (const char* code : {"en", "fr"}) ASSERT_TRUE(WriteCaptionPlaylist(dir / "captions", code, 2));
  ASSERT_TRUE(InjectSubtitleGroup(dir / "master.m3u8", SubtitleTracksFor({"en", "fr"})));

  std::string out;
  // First without the experimental flag, as an ordinary player would open it: the subtitle group
  // must not get in the way of picture and sound.
  auto st = RunTool(dir.path(), "ffprobe",
                {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", "master.m3u8"}, &out);
  ASSERT_TRUE(st) << out;
  EXPECT_NE(out.find("video"), std::string::npos) << out;
  EXPECT_NE(out.find("audio"), std::string::npos) << out;

  std::string subs;
  st = RunTool(dir.path(), "ffprobe",
               {"-v", "error", "-strict", "experimental", "-select_streams", "s", "-show_entries",
                "stream=codec_name:stream_tags=language", "-of", "csv=p=0", "master.m3u8"},
               &subs);
  ASSERT_TRUE(st) << subs;
  EXPECT_EQ(subs.find("Can't support the subtitle"), std::string::npos) << subs;
  // Each stream once, with its language: "webvtt,en".
  std::vector<std::string> lines;
  // The captured text also holds standard error, so only rows that begin with the codec name are
  // kept.
  for (const auto& line : str::Split(subs, "\n")) {
    if (line.starts_with("webvtt,")) lines.push_back(line);
  }
  // unique drops only equal neighbours, so the rows must be sorted first.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"webvtt,en", "webvtt,fr"})) << subs;
}

// A master captioned by an earlier version names the bare caption files. A
// later run names their media playlists instead, writes the missing one
// from the cues, keeps its own, and ffprobe then reads every language.
TEST(SubtitleGroupTest, OldMasterNamingCaptionFilesIsUpgraded) {
  TempDir dir;
  ASSERT_TRUE(RunTool(dir.path(), "ffmpeg",
                      {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-t", "2", "-c:v",
                       "libx264", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                       "-hls_segment_filename", "segment_180p_%03d.ts", "playlist_180p.m3u8"}));
  // Like Media, but the URI ends in .vtt instead of .m3u8. That is the one difference the upgrade
  // has to remove.
  auto old_line = [](const std::string& code, const std::string& name, const std::string& flags) {
    return std::string(kMedia) + "LANGUAGE=\"" + code + "\",NAME=\"" + name + "\",URI=\"captions/" + code +
           ".vtt\"," + flags + "," + kTail;
  };
  const std::string old_master =
      "#EXTM3U\n#EXT-X-VERSION:3\n\n" + old_line("en", "English", kYes) + old_line("fr", "French", kNo) +
      "\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x180,NAME=\"180p\",SUBTITLES=\"subs\"\n"
      "playlist_180p.m3u8\n\n";
  WriteFile(dir / "master.m3u8", old_master);
  WriteFile(dir / "captions/en.vtt", BuildWebVTT({{.start = 0, .end = 1.5, .text = "Hello"}}));
  WriteFile(dir / "captions/fr.vtt", BuildWebVTT({{.start = 0, .end = 1, .text = "Bonjour"}}));
  // The playlist a later run wrote for English stays as it is.
  ASSERT_TRUE(WriteCaptionPlaylist(dir / "captions", "en", 2));
  // This playlist was written with a length of 2, while the English cue ends at 1.5. If the
  // upgrade made it again from the cues, its length would change and the comparison below would
  // fail.
  const std::string en_playlist = ReadFile(dir / "captions/en.m3u8");

  // The subtitle streams ffprobe finds; `out` gets its whole output, with
  // the warning it gives for a playlist it cannot read.
  auto probe_subtitles = [&](std::string* out) {
    // A set, because a stream may be listed more than once.
    std::set<std::string> streams;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda returning a
    // set does not allow.
    EXPECT_TRUE(RunTool(dir.path(), "ffprobe",
                        {"-v", "warning", "-strict", "experimental", "-select_streams", "s", "-show_entries",
                         "stream=codec_name:stream_tags=language", "-of", "csv=p=0", "master.m3u8"},
                        out))
        << *out;
    for (const auto& line : str::Split(*out, "\n")) {
      if (line.starts_with("webvtt,")) streams.insert(line);
    }
    return streams;
  };
  std::string before;
  // Confirms the starting point: ffprobe takes a bare caption file for a playlist, cannot read it,
  // and finds no subtitles. Without this the upgrade would prove nothing.
  EXPECT_EQ(probe_subtitles(&before), std::set<std::string>{}) << before;
  EXPECT_NE(before.find("parse_playlist error"), std::string::npos) << before;

  // Nothing to add, yet the group is upgraded.
  ASSERT_TRUE(InjectSubtitleGroup(dir / "master.m3u8", SubtitleTracksFor({"en"})));
  std::string master = ReadFile(dir / "master.m3u8");
  // The names are the only change. The French line is upgraded too, although only English was
  // asked for.
  EXPECT_EQ(master, str::ReplaceAll(old_master, ".vtt\"", ".m3u8\""));
  EXPECT_EQ(ReadFile(dir / "captions/en.m3u8"), en_playlist);
  // The French playlist did not exist before. Its length of 1.000 comes from the end of its only
  // cue.
  EXPECT_NE(ReadFile(dir / "captions/fr.m3u8").find("#EXTINF:1.000,\nfr.vtt\n"), std::string::npos);

  std::string subs;
  EXPECT_EQ(probe_subtitles(&subs), (std::set<std::string>{"webvtt,en", "webvtt,fr"})) << subs;
  EXPECT_EQ(subs.find("parse_playlist error"), std::string::npos) << subs;

  // A language whose caption file is gone still names a playlist; none is
  // made up for it.
  WriteFile(dir / "master.m3u8", old_master);
  // The playlist has to go as well as the captions, since the run above has just written it and it
  // would hide whether a new one is made.
  fs::remove(dir / "captions/fr.m3u8");
  fs::remove(dir / "captions/fr.vtt");
  ASSERT_TRUE(InjectSubtitleGroup(dir / "master.m3u8", SubtitleTracksFor({"en"})));
  EXPECT_EQ(ReadFile(dir / "master.m3u8"), str::ReplaceAll(old_master, ".vtt\"", ".m3u8\""));
  EXPECT_FALSE(fs::exists(dir / "captions/fr.m3u8"));
}

// A caption's media playlist: one segment, the file, as long as asked, or
// without a length until the end of the last cue.
TEST(CaptionPlaylistTest, OneSegmentAsLongAsTheTrackOrItsCues) {
  TempDir dir;
  // The second cue starts past one hour: 3723 seconds is 1:02:03. Its end can be found again only
  // if the hours in the file are read.
  WriteFile(dir / "en.vtt", BuildWebVTT({{.start = 0, .end = 1.5, .text = "Hello"},
                                         {.start = 3723, .end = 3725.25, .text = "Later"}}));
  // A given length wins over the cues, which end much later. 12.4 is kept as the segment's length,
  // while the target duration must be a whole number and is rounded up to 13.
  ASSERT_TRUE(WriteCaptionPlaylist(dir.path(), "en", 12.4));
  EXPECT_EQ(ReadFile(dir / "en.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:13\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:12.400,\nen.vtt\n#EXT-X-ENDLIST\n");
  // Zero means no length, so the last cue's end counts: 3725.25 gives a segment of 3725.250 and a
  // target of 3726. The earlier playlist is overwritten.
  ASSERT_TRUE(WriteCaptionPlaylist(dir.path(), "en", 0));
  EXPECT_NE(ReadFile(dir / "en.m3u8").find("#EXT-X-TARGETDURATION:3726\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                           "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:3725.250,\nen.vtt\n"),
            std::string::npos)
      << ReadFile(dir / "en.m3u8");

  // A caption file without cues has no end to take, and a negative length counts as none, so the
  // segment gets one second rather than zero.
  WriteFile(dir / "fr.vtt", "WEBVTT\n\n");
  ASSERT_TRUE(WriteCaptionPlaylist(dir.path(), "fr", -1));
  EXPECT_NE(ReadFile(dir / "fr.m3u8").find("#EXTINF:1.000,\nfr.vtt\n"), std::string::npos);

  // de.vtt is never written. Without a length the file has to be read, so the call fails; with one
  // it is only named, so the next call succeeds.
  EXPECT_FALSE(WriteCaptionPlaylist(dir.path(), "de", 0)) << "no caption file and no length";
  EXPECT_TRUE(WriteCaptionPlaylist(dir.path(), "de", 5)) << "a length needs no file";
  auto bad = WriteCaptionPlaylist(dir.path(), "../x", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::kInvalid);
  // The refused code would have led to a file next to the folder, so that is where to look for
  // one.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.m3u8"));
}

}  // namespace
}  // namespace tidemill::captions
