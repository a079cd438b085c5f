/*
 * Runs the tree functions on real files and links, each test in a TempDir of its own. The removal
 * tests look at what is left on disk afterwards, and the others compare sizes, times and listings
 * with files they have just written. Links matter most here: they have to be handled as entries in
 * their own right, not as the things they point at.
 */
#include "storage/tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_paths.h"

namespace tidemill::storage::tree {
namespace {

namespace fs = std::filesystem;


// RemoveAll must take links away, never what they point at.
TEST(RemoveAllTest, RemovesLinksNotTheirTargets) {
  testing::TempDir tmp;
  const fs::path outside = tmp / "outside";
  testing::WriteFile(outside / "keep.txt", "precious");
  const fs::path job = tmp / "job";
  testing::WriteFile(job / "a" / "b" / "seg.ts", "x");
  fs::create_directory_symlink(outside, job / "a" / "link_to_outside");
  fs::create_symlink(outside / "keep.txt", job / "file_link");

  ASSERT_TRUE(RemoveAll(job.string()));
  // symlink_status looks at the path itself without following a link, so even a link left dangling
  // would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
  EXPECT_EQ(testing::ReadFile(outside / "keep.txt"), "precious");

  // A link given as the folder itself goes, its target stays.
  fs::create_directory_symlink(outside, tmp / "root_link");
  ASSERT_TRUE(RemoveAll((tmp / "root_link").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "root_link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(RemoveAllTest, MissingPathIsNoError) {
  testing::TempDir tmp;
  EXPECT_TRUE(RemoveAll((tmp / "nope").string()));
  EXPECT_TRUE(RemoveAll((tmp / "nope" / "deeper").string()));
}

TEST(RemoveAllTest, PathThroughAFileFails) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "file", "x");
  // A regular file stands where a folder is needed, so this is an error, unlike the plainly
  // missing paths of the test above.
  auto st = RemoveAll((tmp / "file" / "child").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("not a directory"), std::string::npos) << st.error().what();
}

TEST(WalkTest, SizesAndTimesSkipWhatCannotBeRead) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "t" / "a.bin", std::string(10, 'a'));
  testing::WriteFile(tmp / "t" / "sub" / "b.bin", std::string(32, 'b'));
  // 10 bytes at the top plus 32 in the subfolder give 42, so only file contents count and nested
  // folders are included.
  EXPECT_EQ(TreeSize((tmp / "t").string()), 42);
  EXPECT_EQ(TreeSize((tmp / "missing").string()), 0);
  EXPECT_TRUE(NewestModTime((tmp / "t").string()).has_value());
  EXPECT_FALSE(NewestModTime((tmp / "missing").string()).has_value());
}

TEST(ReadDirTest, SortedAndLinksAreNoFolders) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "b");
  testing::WriteFile(tmp / "a", "x");
  // "c" points at a folder, yet is_dir must be false: the entry is judged by the link itself.
  fs::create_directory_symlink(tmp / "b", tmp / "c");
  auto entries = ReadDir(tmp.path().string());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_FALSE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].name, "b");
  EXPECT_TRUE((*entries)[1].is_dir);
  EXPECT_EQ((*entries)[2].name, "c");
  EXPECT_FALSE((*entries)[2].is_dir);
}

}  // namespace
}  // namespace tidemill::storage::tree
