/*
 * Exercises the file helpers against real temporary folders: digests, atomic writes, grouped
 * syncs, sweeps of leftover temporaries, reads, folder creation and name checks. A typical test
 * writes through the helper, then compares content, mode and the full folder listing, so a
 * temporary file left behind shows up as an extra name. Errors are compared by errno and by
 * message text. Some tests change state of the whole process (umask, working folder, the group
 * sync function) and put it back before they end, so they must not overlap with others in one
 * process.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.h"

namespace tidemill {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits alone, including set-id and sticky; the mask 07777 drops the file type
// bits. A failed stat records a test failure and yields 0, because the struct starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  return sb.st_mode & 07777;
}

// Lists hidden names too, which is how leftover temporaries are noticed. The sort is needed
// because directory iteration comes in no set order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the process umask for one test.
class UmaskGuard {
 public:
  // umask can only be read by setting it, so the constructor installs the new mask and keeps the
  // returned old one in a single call.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DigestHex, MD5AndSHA256OfTheWholeFile) {
  struct Case {
    std::string content;
    std::string md5;
    std::string sha256;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      // Larger than one read buffer.
      {std::string(200000, 'a'), "561b1994f6baacd6e5eaf4baaa12849f",
       "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
  };
  testing::TempDir dir;
  // The same path is rewritten for each case, so a digest must come from the current content. The
  // 200000-byte case needs at least four reads if a read takes up to 65536 bytes, the bound that
  // the ReadChunks test sets.
  for (const auto& c : cases) {
    testing::WriteFile(dir.path() / "f", c.content);
    auto md5 = files::MD5Hex(dir.path() / "f");
    auto sha = files::SHA256Hex(dir.path() / "f");
    ASSERT_TRUE(md5 && sha);
    EXPECT_EQ(*md5, c.md5);
    EXPECT_EQ(*sha, c.sha256);
  }
  auto missing = files::SHA256Hex(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open " + (dir.path() / "nope").string() + ": no such file or directory");
  // A folder can be opened for reading, so the failure comes at the first read and the message
  // starts with "read" instead of "open".
  auto folder = files::MD5Hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().what(), "read " + dir.path().string() + ": is a directory");
}

TEST(WriteFileAtomic, CreatesWithModeWhateverTheUmask) {
  testing::TempDir dir;
  // A mask of 077 would cut a requested 0644 down to 0600. Seeing 0644 below proves that the mode
  // is set apart from what the umask leaves at creation.
  UmaskGuard mask(077);
  ASSERT_TRUE(files::WriteFileAtomic(dir / "a.json", "{}").has_value());
  EXPECT_EQ(ModeOf(dir / "a.json"), 0644u);
  ASSERT_TRUE(files::WriteFileAtomic(dir / "secret", "x", 0600).has_value());
  EXPECT_EQ(ModeOf(dir / "secret"), 0600u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.json", "secret"}));
}

TEST(WriteFileAtomic, ReplacesContentAndMode) {
  testing::TempDir dir;
  auto path = dir / "queue.json";
  // The old content is far longer than the new, so a write that failed to cut the file would leave
  // a tail of x characters.
  testing::WriteFile(path, std::string(10000, 'x'));
  ::chmod(path.c_str(), 0600);
  // The explicit length of 13 keeps the NUL inside the string: 5 letters, the NUL, 6 letters and a
  // newline. Without it the string would end at "short".
  std::string data("short\0binary\n", 13);
  ASSERT_TRUE(files::WriteFileAtomic(path, data).has_value());
  EXPECT_EQ(testing::ReadFile(path), data);
  // The file was 0600 before the write, so the default mode replaces the old one instead of being
  // inherited from it.
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_TRUE(files::WriteFileAtomic(path, "").has_value());
  EXPECT_EQ(testing::ReadFile(path), "");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"queue.json"});
}

TEST(WriteFileAtomic, RelativePathInWorkingFolder) {
  testing::TempDir dir;
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // A bare file name has no folder part, so the temporary must go into the working folder itself.
  auto st = files::WriteFileAtomic("plain.txt", "data");
  // The working folder is restored before the assertion, since a failing ASSERT returns at once
  // and would leave later tests inside a deleted folder.
  fs::current_path(cwd);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(testing::ReadFile(dir / "plain.txt"), "data");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"plain.txt"});
}

TEST(WriteFileAtomic, MissingFolderFailsWithNotFoundAndLeavesNothing) {
  testing::TempDir dir;
  auto st = files::WriteFileAtomic(dir / "missing" / "a.json", "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsNotFound());
  EXPECT_EQ(st.error().FindErrno(), ENOENT);
  // Just the start and the end of the message are compared; the path between them is left open.
  EXPECT_TRUE(st.error().what().starts_with("open ")) << st.error().what();
  EXPECT_TRUE(st.error().what().ends_with(": no such file or directory")) << st.error().what();
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(WriteFileAtomic, FailedRenameLeavesNoTemporaryFile) {
  testing::TempDir dir;
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "inside");  // a non-empty folder cannot be replaced by a file
  auto st = files::WriteFileAtomic(dir / "taken", "data");
  ASSERT_FALSE(st.has_value());
  // The exact errno is not fixed here; what matters is that the error carries one and that the
  // folder still holds a single entry.
  EXPECT_NE(st.error().FindErrno(), 0);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

// A write through a folder's descriptor stays in that folder when its
// path has since become a link to another: the file, its temporary and the
// sweep of stale temporaries all keep to the folder that was opened, and a
// link in the file's place is replaced, never written through.
TEST(WriteFileAtomicAt, StaysInTheOpenedFolderWhateverItsPathNamesNow) {
  testing::TempDir dir;
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "outside");
  // The descriptor is taken before the rename, so it keeps naming the original folder after the
  // path "folder" has become a link to "outside".
  const int fd = ::open((dir / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(dir / "folder", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "folder");
  testing::WriteFile(dir / "moved" / ".note.txt.tmp-0123abcd", "stale");
  testing::WriteFile(dir / "outside" / ".note.txt.tmp-89abcdef", "not ours to sweep");
  // The link's target does not exist. A write that followed the link would create target.txt in
  // "outside", which the last listing would show.
  fs::create_symlink(dir / "outside" / "target.txt", dir / "moved" / "note.txt");

  // The folder is given twice: the descriptor decides where the write lands, while the path by now
  // leads to "outside". The listings below tell which of the two was followed.
  auto st = files::WriteFileAtomicAt(fd, dir / "folder", "note.txt", "text", 0644, files::Flush::kNo);
  ::close(fd);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(Names(dir / "moved"), std::vector<std::string>{"note.txt"});
  EXPECT_FALSE(fs::is_symlink(dir / "moved" / "note.txt"));
  EXPECT_EQ(testing::ReadFile(dir / "moved" / "note.txt"), "text");
  EXPECT_EQ(ModeOf(dir / "moved" / "note.txt"), 0644u);
  EXPECT_EQ(Names(dir / "outside"), std::vector<std::string>{".note.txt.tmp-89abcdef"});
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeVersion) {
  testing::TempDir dir;
  auto path = dir / "state.json";
  constexpr int kWriters = 6;
  constexpr size_t kSize = 256 * 1024;
  ASSERT_TRUE(files::WriteFileAtomic(path, std::string(kSize, 'a')).has_value());
  // The flag and both counters are atomic because the reader and the writers touch them from
  // different threads.
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0, failures = 0;
  // Reads in a loop for as long as the writers run. The file exists before this thread starts, so
  // a failed read means that a replacement left a moment with no file.
  std::jthread reader([&] {
    while (!stop) {
      auto data = files::ReadFile(path);
      if (!data) {
        ++failures;
        continue;
      }
      // Every version is one letter repeated 262144 times, so a different length or a second
      // letter means that the reader saw a mix of versions.
      if (data->size() != kSize || data->find_first_not_of(data->front()) != std::string::npos) ++torn;
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Writers use the letters b to g and the first version uses a, which keeps the versions
        // apart.
        std::string data(kSize, static_cast<char>('b' + w));
        for (int k = 0; k < 15; ++k)
          if (!files::WriteFileAtomic(path, data)) ++failures;
      });
    }
  }
  // The writers were joined when the block above closed. The flag must be set before the join, or
  // the reader would loop forever.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  auto final_data = testing::ReadFile(path);
  ASSERT_EQ(final_data.size(), kSize);
  EXPECT_EQ(final_data.find_first_not_of(final_data.front()), std::string::npos);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

// What a writer killed mid-write leaves beside the file, and names that only
// look like it.
// A sync group whose syncs fail the way a write-back error makes them fail.
struct FailingSyncs {
  // The state is static because Sync is passed by address as a static function, with no object to
  // hold it.
  static inline int calls = 0;
  static inline int whole_file_system = 0;
  static inline bool fail_files = false;  // else only folders and whole file systems fail
  static int Sync(int fd, bool whole) {
    ++calls;
    whole_file_system += whole ? 1 : 0;
    struct stat sb{};
    // If fstat fails the descriptor counts as a file, so its sync then fails only when fail_files
    // is set.
    const bool folder = ::fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode);
    if (whole || folder || fail_files) {
      // Follows the system call convention of -1 with errno set, so the caller can build its error
      // from errno.
      errno = EIO;
      return -1;
    }
    return 0;
  }
};

class SyncSeam {
 public:
  // Installs the failing function, keeps the previous one for the destructor and clears both
  // counters. It leaves fail_files as it was, so a test sets that itself.
  SyncSeam() : old_(files::SetGroupSyncFunction(&FailingSyncs::Sync)) {
    FailingSyncs::calls = 0;
    FailingSyncs::whole_file_system = 0;
  }
  ~SyncSeam() { files::SetGroupSyncFunction(old_); }

 private:
  files::GroupSyncFunction old_;
};

// Counts the syncs of a commit and checks its error. Three writes in three folders give 3 file
// syncs and 3 folder syncs, 6 calls, even when the first fails. With twenty writes the commit
// makes one sync of the whole file system instead.
TEST(SyncGroup, CommitReportsAFailedSyncAfterSyncingEveryPath) {
  struct Case {
    const char* name;
    int writes;       // grouped writes, each in a folder of its own
    bool fail_files;
    int want_whole;   // syncs of a whole file system
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"a file's sync", 3, true, 0, "sync "},
      {"a folder's sync", 3, false, 0, "sync "},
      {"the whole file system's sync", 20, false, 1, "sync "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    // Declared before the group so that it is destroyed after it: the system's function does not
    // come back while the group still exists.
    SyncSeam seam;
    FailingSyncs::fail_files = c.fail_files;
    files::SyncGroup group;
    for (int i = 0; i < c.writes; ++i) {
      const fs::path dir = tmp / ("d" + std::to_string(i));
      fs::create_directories(dir);
      // The group is not passed in; a kGrouped write finds the one that is open, so the group has
      // to exist before the first write.
      ASSERT_TRUE(files::WriteFileAtomic(dir / "f", "x", 0644, files::Flush::kGrouped));
    }
    auto st = group.Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().FindErrno(), EIO);
    EXPECT_TRUE(st.error().what().starts_with(c.want_prefix)) << st.error().what();
    // The message must name a path at or below the temporary folder, also when a whole file system
    // was synced.
    EXPECT_NE(st.error().what().find(tmp.path().string()), std::string::npos) << st.error().what();
    EXPECT_EQ(FailingSyncs::whole_file_system, c.want_whole);
    // One failure stops none of the other syncs: each file and its folder.
    if (c.want_whole == 0) {
      EXPECT_EQ(FailingSyncs::calls, 2 * c.writes);
    }
    // What was committed is not committed again.
    FailingSyncs::calls = 0;
    // Syncs would still fail at this point, so a success with zero calls shows that the group is
    // empty after a commit, even after one that failed.
    EXPECT_TRUE(group.Commit());
    EXPECT_EQ(FailingSyncs::calls, 0);
  }
}

TEST(SyncGroup, CommitPassesOverANotedFileThatIsGoneAndSucceedsWhenEverySyncDoes) {
  testing::TempDir tmp;
  {
    SyncSeam seam;
    FailingSyncs::fail_files = true;
    files::SyncGroup group;
    ASSERT_TRUE(files::WriteFileAtomic(tmp / "note", "x", 0644, files::Flush::kGrouped));
    // The file goes away between the grouped write and the commit, so the commit holds a path that
    // it can no longer open.
    fs::remove(tmp / "note");
    // Only the folder is left to sync, and folders fail here: the folder's
    // failure is the one reported.
    auto st = group.Commit();
    ASSERT_FALSE(st);
    // The errno text is taken from Error itself, so this test fixes the "sync path: reason" shape
    // without spelling the system's wording.
    EXPECT_EQ(st.error().what(), "sync " + tmp.path().string() + ": " + Error::FromErrno(EIO, "").what());
    EXPECT_EQ(FailingSyncs::calls, 1);
  }
  // The system calls again: a group of good syncs commits.
  files::SyncGroup good;
  // The seam has gone out of scope, so this write and its commit use the real sync calls.
  ASSERT_TRUE(files::WriteFileAtomic(tmp / "kept", "x", 0644, files::Flush::kGrouped));
  EXPECT_TRUE(good.Commit());
}

TEST(RemoveStaleTemps, RemovesOnlyOurLeftoversOfThatFile) {
  testing::TempDir dir;
  // The form that is swept is a dot, the file's name, ".tmp-" and eight lower-case hex digits. The
  // near misses below each break one part of it or belong to another file.
  const std::vector<std::string> removed = {".log.json.tmp-0123abcd", ".log.json.tmp-ffffffff"};
  const std::vector<std::string> kept_files = {
      "log.json",
      ".log.json.tmp-0123ABCD",     // upper-case digits: not a name we make
      ".log.json.tmp-0123abc",      // too short
      ".log.json.tmp-0123abcde",    // too long
      ".log.json.tmp-0123abcx",     // not hex
      "log.json.tmp-0123abcd",      // no leading dot
      ".other.json.tmp-0123abcd",   // another file's
      ".log.json.bak.tmp-0123abcd", // another file's
      ".log.json.tmp-0123abcd.x",   // something else
      ".xlog.json.tmp-0123abcd",    // another file's
  };
  for (const auto& n : removed) testing::WriteFile(dir / n, "partial");
  for (const auto& n : kept_files) testing::WriteFile(dir / n, "keep");
  // This name and the next one match the pattern exactly, so they survive because of what they
  // are, not because of how they are spelled.
  fs::create_directory(dir / ".log.json.tmp-deadbeef");  // not a regular file
  fs::create_symlink(dir / "log.json", dir / ".log.json.tmp-feedf00d");

  files::RemoveStaleTemps(dir / "log.json");
  std::vector<std::string> want = kept_files;
  want.push_back(".log.json.tmp-deadbeef");
  want.push_back(".log.json.tmp-feedf00d");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
  EXPECT_EQ(testing::ReadFile(dir / "log.json"), "keep") << "a symlink's target is never touched";

  // A folder that cannot be read is no failure.
  files::RemoveStaleTemps(dir / "missing" / "log.json");
}

TEST(RemoveStaleTemps, WriteSweepsTheLitterOfKilledWriters) {
  testing::TempDir dir;
  const fs::path path = dir / "export_logs.json";
  for (const char* n : {".export_logs.json.tmp-00000000", ".export_logs.json.tmp-a1b2c3d4"}) {
    testing::WriteFile(dir / n, std::string(1024, 'x'));
  }
  testing::WriteFile(dir / ".queue.json.tmp-a1b2c3d4", "another file's");
  // No sweep is called here: the write itself clears old leftovers of its own target. The one for
  // queue.json stays, because it belongs to another file.
  ASSERT_TRUE(files::WriteFileAtomic(path, "[]").has_value());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".queue.json.tmp-a1b2c3d4", "export_logs.json"}));
  EXPECT_EQ(testing::ReadFile(path), "[]");
}

TEST(RemoveStaleTemps, InFolderTakesEveryFileWithTheSuffix) {
  testing::TempDir dir;
  for (const char* n : {".a.yaml.tmp-00000001", ".new.yaml.tmp-00000002", ".b.json.tmp-00000003", "a.yaml"}) {
    testing::WriteFile(dir / n, "x");
  }
  // Matches on the ending of the target's name, so leftovers of both a.yaml and new.yaml go. The
  // finished a.yaml stays, although it has the suffix too.
  files::RemoveStaleTempsIn(dir.path(), ".yaml");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".b.json.tmp-00000003", "a.yaml"}));
}

// Sweeps running beside writers of the same file in this process never take
// a temporary file that is being written.
TEST(RemoveStaleTemps, LeavesLiveWritersAlone) {
  testing::TempDir dir;
  const fs::path path = dir / "state.json";
  const std::string data(512 * 1024, 'z');
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  {
    // Sweeps without a pause while three writers make 90 writes. Taking a live temporary would
    // make that writer's rename fail and raise the failure count.
    std::jthread sweeper([&] {
      while (!stop) files::RemoveStaleTemps(path);
    });
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&] {
        for (int k = 0; k < 30; ++k) {
          if (!files::WriteFileAtomic(path, data)) ++failures;
        }
      });
    }
    // The writers are joined by hand so that the flag is set only after their last write. Leaving
    // the block then joins the sweeper, which needs the flag to end.
    for (auto& w : writers) w.join();
    stop = true;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testing::ReadFile(path), data);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(ReadFile, ReadsWholeBinaryFile) {
  testing::TempDir dir;
  std::string data;
  // Stepping by 7, an odd number, runs through all 256 byte values in each 256 steps, so NUL,
  // newline and high bytes all occur.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  testing::WriteFile(dir / "blob", data);
  auto got = files::ReadFile(dir / "blob");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data);
}

TEST(ReadFile, MissingFileIsNotFoundWithTheSystemText) {
  testing::TempDir dir;
  auto path = dir / "nope.json";
  auto got = files::ReadFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotFound());
  EXPECT_EQ(got.error().FindErrno(), ENOENT);
  EXPECT_EQ(got.error().what(), "open " + path.string() + ": no such file or directory");
  // Adding context must keep the cause reachable, so that callers can still test for a missing
  // file after wrapping.
  auto wrapped = Error::Wrap("failed to load queue", got.error());
  EXPECT_TRUE(wrapped.IsNotFound());
}

TEST(ReadFile, FolderIsAnError) {
  testing::TempDir dir;
  auto got = files::ReadFile(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().FindErrno(), EISDIR);
  EXPECT_FALSE(got.error().IsNotFound());
  EXPECT_EQ(got.error().what(), "read " + dir.path().string() + ": is a directory");
}

TEST(ReadChunks, HandsOverTheFileInBoundedPieces) {
  testing::TempDir dir;
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 13);
  testing::WriteFile(dir / "blob", data);
  std::string joined;
  size_t largest = 0;
  auto st = files::ReadChunks(dir / "blob", [&](std::string_view chunk) {
    // Tracks the largest piece while the pieces are joined in the order received. With a bound of
    // 65536, 300000 bytes need at least five of them.
    largest = std::max(largest, chunk.size());
    joined.append(chunk);
  });
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(joined, data);
  EXPECT_LE(largest, size_t{65536});
}

TEST(MkdirAll, CreatesNestedFoldersAndAcceptsExisting) {
  testing::TempDir dir;
  // Fixes the umask so that the expected 0755 does not depend on the environment of the test run.
  UmaskGuard mask(022);
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(files::MkdirAll(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(deep), 0755u);
  // Existing folders count as success, both for a path made by an earlier call and for the
  // temporary folder itself.
  EXPECT_TRUE(files::MkdirAll(deep).has_value());
  EXPECT_TRUE(files::MkdirAll(dir.path()).has_value());
  EXPECT_TRUE(files::MkdirAll(dir / "a" / "x" / "").has_value());  // trailing slash
  EXPECT_TRUE(fs::is_directory(dir / "a" / "x"));
}

TEST(MkdirAll, FileInTheWayFails) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  // Whether the file is the target, its parent or further up, the error names the file in the way
  // and not the deeper path that was asked for.
  for (const auto& target : {dir / "file", dir / "file" / "sub", dir / "file" / "sub" / "deeper"}) {
    auto st = files::MkdirAll(target);
    ASSERT_FALSE(st.has_value()) << target;
    EXPECT_EQ(st.error().FindErrno(), ENOTDIR) << target;
    EXPECT_EQ(st.error().what(), "mkdir " + (dir / "file").string() + ": not a directory");
  }
}

TEST(Names, CanonicalUUID) {
  // The accepted form is 36 characters: lower-case hex digits with hyphens at fixed places.
  // Braces, missing hyphens, an underscore for a hyphen, or one character more or less are
  // refused.
  struct {
    const char* s;
    bool ok;
  } cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", false},  // upper case is not canonical
      {"3f2504e04f8941d39a0c0305e82c3301", false},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false},
      {"3f2504e0-4f89-41d3-9a0c_0305e82c3301", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},
      {"../../../../../../../../../../etc/pas", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::IsCanonicalUUID(c.s), c.ok) << c.s;
}

// An element may hold spaces, non-ASCII text and leading dots, but not a slash, a backslash or a
// NUL, and it may not be exactly "." or "..". Length counts in bytes: 255 passes and 256 does not.
TEST(Names, SafePathElement) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"book.epub", true}, {"my title", true}, {"..hidden", true}, {"a..b", true}, {"é", true},
      {"", false},         {".", false},       {"..", false},      {"a/b", false}, {"/", false},
      {"a\\b", false},     {std::string("a\0b", 3), false},
      {std::string(255, 'x'), true}, {std::string(256, 'x'), false}, {std::string(3000, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::IsSafePathElement(c.s), c.ok) << c.s;
}

// Stricter than a path element: letters, digits, hyphen and underscore pass, up to 64 characters.
// Even a single dot inside the name is refused.
TEST(Names, SafeLevelName) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"720p", true},   {"high-1_X", true}, {std::string(64, 'a'), true}, {"", false},
      {std::string(65, 'a'), false},        {"a b", false},               {"a.b", false},
      {"..", false},    {"é", false},       {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::IsSafeLevelName(c.s), c.ok) << c.s;
}

// Paths are compared by whole elements after "." and ".." are resolved. "/data/outside" shares the
// text "/data/out" but is another folder, "/data/out/a/../../x" comes to "/data/x", and "..hidden"
// is an ordinary name.
TEST(Names, IsWithin) {
  struct {
    const char* parent;
    const char* child;
    bool ok;
  } cases[] = {
      {"/data/out", "/data/out", true},
      {"/data/out", "/data/out/", true},
      {"/data/out/", "/data/out/job/x.mp4", true},
      {"/data/out", "/data/out/./a/../b", true},
      {"/data/out", "/data/out/..", false},
      {"/data/out", "/data/out/a/../../x", false},
      {"/data/out", "/data/outside", false},
      {"/data/out", "/data", false},
      {"/data/out", "/etc/passwd", false},
      {"/data/out", "/data/out/..hidden", true},
      {"/", "/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(files::IsWithin(c.parent, c.child), c.ok) << c.parent << " " << c.child;
  // Relative paths are taken from the working folder.
  EXPECT_TRUE(files::IsWithin(".", "sub/file"));
  EXPECT_FALSE(files::IsWithin(".", "../file"));
}

}  // namespace
}  // namespace tidemill
