/*
 * Checks the elapsed-time text against a table, and the folder copy against real files in
 * temporary folders, including what it leaves when it fails.
 */
#include "titles/caption_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// Rounding to whole seconds comes first and smaller units are then cut: 59.6 s becomes 60 s and so
// "1m", while 150 s shows "2m". After an hour a zero minute part is left out, so 7259 s is "2h".
TEST(FormatCaptionElapsed, RoundsToSecondsAndShowsTheLargestUnits) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {std::chrono::milliseconds(59400), "59s"},
      {std::chrono::milliseconds(59600), "1m"},
      {150s, "2m"},
      {3599s, "59m"},
      {3600s, "1h"},
      {3720s, "1h 2m"},
      {7200s + 59s, "2h"},
      {std::chrono::milliseconds(500), "1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatCaptionElapsed(c.elapsed), c.text) << c.elapsed.count();
  }
}

TEST(CopyDir, CopiesFilesSkipsFoldersAndReplacesTargets) {
  TempDir tmp;
  const fs::path from = tmp.path() / "captions";
  const fs::path to = tmp.path() / "out/job/captions";
  WriteFile(from / "en.vtt", "WEBVTT\n\nhello\n");
  WriteFile(from / "fr.vtt", "WEBVTT\n\nbonjour\n");
  WriteFile(from / "nested/de.vtt", "WEBVTT\n");
  // Longer than its replacement, so a copy that didn't truncate would leave a tail.
  WriteFile(to / "fr.vtt", "an older and longer French file\n");

  ASSERT_TRUE(copyDir(from, to));
  EXPECT_EQ(ReadFile(to / "en.vtt"), "WEBVTT\n\nhello\n");
  EXPECT_EQ(ReadFile(to / "fr.vtt"), "WEBVTT\n\nbonjour\n");
  EXPECT_FALSE(fs::exists(to / "nested"));
  struct stat st {};
  ASSERT_EQ(::stat((to / "en.vtt").c_str(), &st), 0);
  // The umask can be read only by setting it, so the second call puts it back. With 022 the
  // expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(CopyDir, TheFirstErrorIsReturned) {
  TempDir tmp;
  auto missing = copyDir(tmp.path() / "none", tmp.path() / "to");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(), ::testing::HasSubstr("none"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "to"));  // the target comes first

  // A target that is a file cannot become a folder.
  WriteFile(tmp.path() / "src/en.vtt", "WEBVTT\n");
  // A regular file in the middle of the target path makes creating the folder fail.
  WriteFile(tmp.path() / "blocked", "x");
  EXPECT_FALSE(copyDir(tmp.path() / "src", tmp.path() / "blocked/captions"));
}

}  // namespace
}  // namespace tidemill::titles
