/*
 * Pins the exact output and the edge cases of the WebVTT caption helpers: language codes and
 * names, timestamps, the step from speech segments to cues, the finished text, and the caption
 * files in a folder. The pure functions are compared with literal tables. The tests that touch the
 * disk work in a TempDir of their own, so no state passes from one test to another and their order
 * does not matter. Calls that can fail return a result, which is tested with has_value before the
 * value or the error is read.
 */
#include "captions/webvtt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace tidemill::captions {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// A code is trimmed and matched without regard to case. An unknown code is not an error: it comes
// back in upper case, so "pt-br" gives "PT-BR", and a blank one gives an empty name.
TEST(DisplayNameTest, Table) {
  struct Case {
    std::string code, want;
  };
  for (const auto& c : std::vector<Case>{{"en", "English"},
                                         {" FR ", "French"},
                                         {"De", "German"},
                                         {"pl", "Polish"},
                                         {"ru", "Russian"},
                                         {"ar", "Arabic"},
                                         {"ja", "Japanese"},
                                         {"xx", "XX"},
                                         {"pt-br", "PT-BR"},
                                         {"  ", ""},
                                         {"", ""}}) {
    EXPECT_EQ(DisplayName(c.code), c.want) << "code " << c.code;
  }
  EXPECT_EQ(DefaultLanguages(), (std::vector<std::string>{"en", "fr", "de", "pl", "ru", "ar", "ja"}));
}

TEST(FormatTimestampTest, Table) {
  struct Case {
    double secs;
    std::string want;
  };
  // Rounding to milliseconds happens before the split into fields, so 59.9996 carries into
  // 00:01:00.000 instead of showing 60 seconds. Hours do not wrap at a day and may take three
  // digits: 360000 / 3600 = 100. A negative time becomes zero.
  for (const auto& c : std::vector<Case>{{0, "00:00:00.000"},
                                         {61.25, "00:01:01.250"},
                                         {3725.5, "01:02:05.500"},
                                         {0.0005, "00:00:00.001"},
                                         {59.9995, "00:00:59.999"},
                                         {59.9996, "00:01:00.000"},
                                         {3599.9996, "01:00:00.000"},
                                         {360000, "100:00:00.000"},
                                         {-2, "00:00:00.000"}}) {
    EXPECT_EQ(FormatTimestamp(c.secs), c.want) << c.secs;
  }
}

TEST(SegmentsToCuesTest, DropsBlankTextAndFixesEnd) {
  std::vector<Segment> segs = {
      {.start = 5, .end = 5, .text = " equal "},
      {.start = 1, .end = 2, .text = "   \n "},
      {.start = 7, .end = 6, .text = "backwards"},
      {.start = 8, .end = 9.5, .text = "fine"},
  };
  // An end that is not after its start is replaced by the start plus 0.01 s, so 7 to 6 becomes 7
  // to 7.01. The blank segment is dropped, which moves "backwards" up to cues[1]. Text is trimmed
  // on the way.
  auto cues = SegmentsToCues(segs);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0], (Cue{5, 5.01, "equal"}));
  EXPECT_DOUBLE_EQ(cues[1].end, 7.01);
  EXPECT_EQ(cues[2], (Cue{8, 9.5, "fine"}));
  EXPECT_EQ(BuildWebVTT({cues[0]}), "WEBVTT\n\n00:00:05.000 --> 00:00:05.010\nequal\n\n");
}

TEST(BuildWebVTTTest, ExactText) {
  // The header and its blank line are written even without cues, so an empty list still gives a
  // valid document.
  EXPECT_EQ(BuildWebVTT({}), "WEBVTT\n\n");
  EXPECT_EQ(BuildWebVTT({{1.5, 4, "Hello"}}), "WEBVTT\n\n00:00:01.500 --> 00:00:04.000\nHello\n\n");
  // Texts are written unchanged: no escaping, inner line feeds kept.
  EXPECT_EQ(BuildWebVTT({{-2, 1, "a <b> & c\nline two"}, {3661, 3662.001, "x"}}),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na <b> & c\nline two\n\n"
            "01:01:01.000 --> 01:01:02.001\nx\n\n");
}

TEST(SegmentTest, JsonKeys) {
  auto seg = json::FromText<Segment>(R"({"start":1.5,"end":2,"text":"hi"})");
  ASSERT_TRUE(seg.has_value()) << seg.error().what();
  EXPECT_EQ(seg->start, 1.5);
  EXPECT_EQ(seg->end, 2);
  EXPECT_EQ(seg->text, "hi");
  // Writing gives back the very text that was read: keys in the order start, end, text, and the
  // whole number as 2, not 2.0.
  EXPECT_EQ(json::ToText(*seg), R"({"start":1.5,"end":2,"text":"hi"})");
}

TEST(ListVTTLanguagesTest, FilesOnlySortedAnyCase) {
  TempDir dir;
  WriteFile(dir / "fr.vtt", "WEBVTT\n\n");
  WriteFile(dir / "en.vtt", "WEBVTT\n\n");
  WriteFile(dir / "notes.txt", "x");
  WriteFile(dir / "pt-BR.VTT", "x");
  WriteFile(dir / "en.fr.vtt", "x");
  WriteFile(dir / ".vtt", "x");
  // A folder with a matching name must not be listed, which is why "de" is missing from the result
  // below.
  fs::create_directory(dir / "de.vtt");
  auto langs = ListVTTLanguages(dir.path());
  ASSERT_TRUE(langs.has_value()) << langs.error().what();
  // Just the last extension is cut off, so en.fr.vtt gives "en.fr", and the code keeps its case.
  // The file named .vtt has no code in front of its extension and is left out.
  EXPECT_EQ(*langs, (std::vector<std::string>{"en", "en.fr", "fr", "pt-BR"}));
}

TEST(ListVTTLanguagesTest, MissingFolderIsEmpty) {
  TempDir dir;
  // A folder that does not exist yet counts as one without captions. A path that exists but is no
  // folder is an error, as the next test shows.
  auto langs = ListVTTLanguages(dir / "missing");
  ASSERT_TRUE(langs.has_value());
  EXPECT_TRUE(langs->empty());
}

TEST(ListVTTLanguagesTest, FileInPlaceOfFolderFails) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  EXPECT_FALSE(ListVTTLanguages(dir / "plain").has_value());
}

TEST(NormalizeJobLanguagesTest, Table) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // Codes are trimmed and lower-cased before duplicates are looked for, so " EN" and "en" are one
  // entry that keeps its first position. When nothing is left, the list falls back to "en".
  for (const auto& c : std::vector<Case>{{{" EN", "fr", "en", ""}, {"en", "fr"}},
                                         {{}, {"en"}},
                                         {{" ", ""}, {"en"}},
                                         {{"de", "FR", "de"}, {"de", "fr"}}}) {
    EXPECT_EQ(NormalizeJobLanguages(c.in), c.want);
  }
}

TEST(JobLanguagesTest, SttAndTargets) {
  // "en" is what JobIncludesSTT looks for, so it is no translation target. The remaining codes
  // keep their order, and blank ones are dropped.
  EXPECT_EQ(JobTranslateTargets({"en", "fr", "de"}), (std::vector<std::string>{"fr", "de"}));
  EXPECT_TRUE(JobIncludesSTT({"fr", "en"}));
  EXPECT_FALSE(JobIncludesSTT({"fr"}));
  EXPECT_TRUE(JobTranslateTargets({"en", ""}).empty());
}

TEST(EnsureVTTOutputPathTest, RemovesFolderKeepsFile) {
  TempDir dir;
  WriteFile(dir / "fr.vtt" / "inner" / "x.txt", "x");
  // A folder in place of the output file is removed with all it holds, so that a file can be
  // written there. An existing file is left as it is, and a missing or blank path succeeds with
  // nothing to do.
  ASSERT_TRUE(EnsureVTTOutputPath((dir / "fr.vtt").string()).has_value());
  EXPECT_FALSE(fs::exists(dir / "fr.vtt"));

  WriteFile(dir / "en.vtt", "WEBVTT\n\n");
  ASSERT_TRUE(EnsureVTTOutputPath((dir / "en.vtt").string()).has_value());
  EXPECT_EQ(tidemill::testing::ReadFile(dir / "en.vtt"), "WEBVTT\n\n");

  EXPECT_TRUE(EnsureVTTOutputPath((dir / "missing.vtt").string()).has_value());
  EXPECT_TRUE(EnsureVTTOutputPath("   ").has_value());
}

TEST(EnsureVTTOutputPathTest, UnremovableFolderNamesIt) {
  // Root passes over the permission bits, so the removal would succeed and the expected failure
  // would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes anything";
  TempDir dir;
  WriteFile(dir / "locked" / "de.vtt" / "x.txt", "x");
  // Without write permission on the folder its entry x.txt cannot be unlinked, so the recursive
  // removal fails.
  fs::permissions(dir / "locked" / "de.vtt", fs::perms::owner_read | fs::perms::owner_exec);
  auto st = EnsureVTTOutputPath((dir / "locked" / "de.vtt").string());
  // Restored before the assertions, because a failing ASSERT returns at once and the temporary
  // folder could then not be cleared away.
  fs::permissions(dir / "locked" / "de.vtt", fs::perms::owner_all);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().what().starts_with("remove mistaken directory de.vtt: ")) << st.error().what();
  EXPECT_NE(st.error().cause(), nullptr);
}

}  // namespace
}  // namespace tidemill::captions
