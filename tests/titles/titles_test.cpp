/*
 * Runs NewManager against real temporary folders to check what it makes on disk, which roots it
 * turns down and with what message, and how the manager behaves once closed. One test replaces the
 * folder-making step with a function that fails, so a network failure can be had without a
 * network. Each result is tested before the manager or the error inside it is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/paths.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
  // folder with mode 040755 compares equal to 0755.
  return st.st_mode & 07777;
}

TEST(ManagerTest, CreatesTheRootAndItsQueuesFolder) {
  TempDir tmp;
  const fs::path root = tmp / "nested" / "titles";
  auto m = NewManager(root.string(), logger::Discard());
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ((*m)->root(), root.string());
  EXPECT_EQ(ModeOf(root), 0755u);
  EXPECT_EQ(ModeOf(root / ".queues"), 0755u);
}

TEST(ManagerTest, RefusesWhatCannotBeARoot) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  WriteFile(tmp / "root-with-file" / ".queues", "not a folder");
  struct Case {
    const char* name;
    std::string root;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"empty", "", "titles root path is required"},
      {"blank", "  ", "titles root path is required"},
      {"below a regular file", (tmp / "file" / "titles").string(), "failed to create titles root: "},
      {"queues folder is a file", (tmp / "root-with-file").string(), "failed to create queues directory: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = NewManager(tc.root, logger::Discard());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().what().starts_with(tc.want_prefix)) << m.error().what();
  }
}

TEST(ManagerTest, AnUnreachableShareKeepsItsCauseForTheCaller) {
  config::DirOptions dirs;
  dirs.mkdir = [](const std::string&) -> Status { return Fail(Error("mkdir /mnt/nas/titles: network is unreachable")); };
  auto m = NewManager("/mnt/nas/titles", logger::Discard(), dirs);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().what(), "failed to create titles root: mkdir /mnt/nas/titles: network is unreachable");
  // The prefix is put in front of the cause without replacing its kind, so a caller can still tell
  // an unreachable path from other failures.
  EXPECT_TRUE(config::IsPathUnavailable(m.error()));
}

TEST(ManagerTest, ClosedManagerRefusesWrites) {
  TempDir tmp;
  auto m = NewManager((tmp / "titles").string(), logger::Discard());
  ASSERT_TRUE(m);
  int runs = 0;
  auto write = [&runs]() -> Status {
    ++runs;
    return Ok();
  };
  EXPECT_TRUE((*m)->WhileOpen(write));
  (*m)->Close();
  EXPECT_TRUE((*m)->closed());
  auto st = (*m)->WhileOpen(write);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "title manager is closed");
  // One run from the open manager; the refused call returned its error without calling the
  // function.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tidemill::titles
