/*
 * Runs Storage against real folders and checks both what it returns and what is left on disk. Each
 * test gets a fresh fixture in which a job's output lives in data/outputs/<id> and its scratch
 * files in scratch/<id>. MakeJobFolder fills such folders with an exact number of bytes and
 * AgeTree moves their times back, so the tests can predict which folders are collected and how
 * many bytes are counted. Stray files, links and unrelated jobs are placed beside them to show
 * what must survive.
 */
#include "storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/uuid.h"
#include "config/config.h"
#include "support/job_id.h"
#include "support/test_paths.h"

namespace tidemill::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tidemill::testing::Jid;

// Sets the modification time of every entry of the tree, the root included.
void AgeTree(const fs::path& root, std::chrono::hours age) {
  const auto when = fs::file_time_type::clock::now() - age;
  // The iterator yields what lies below the root but not the root itself, which therefore gets its
  // own call. Files must be written before this runs, since creating an entry renews its folder's
  // time.
  for (const auto& e : fs::recursive_directory_iterator(root)) fs::last_write_time(e.path(), when);
  fs::last_write_time(root, when);
}

// A data folder and a scratch folder in a temp folder, with a Storage on them.
class StorageTest : public ::testing::Test {
 protected:
  // Declared first because the paths and the Storage below are built from it, in this order.
  testing::TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path scratch_ = tmp_ / "scratch";
  // Built before SetUp creates the folders, so constructing a Storage must not depend on their
  // being there.
  Storage storage_{data_.string(), scratch_.string(), logger::Discard()};

  void SetUp() override {
    fs::create_directories(data_ / "outputs");
    fs::create_directories(scratch_);
  }

  // A job folder holding `bytes` bytes in two files, one of them nested.
  fs::path MakeJobFolder(const fs::path& root, const std::string& id, size_t bytes) {
    // The second file takes the remainder, so odd sizes add up as well: 7 bytes become 3 here and
    // 4 in the playlist. Tests rely on the exact total.
    testing::WriteFile(root / id / "720p" / "segment_720p_000.ts", std::string(bytes / 2, 's'));
    testing::WriteFile(root / id / "master.m3u8", std::string(bytes - bytes / 2, 'm'));
    return root / id;
  }
};

TEST_F(StorageTest, JobFolderPaths) {
  const std::string id = "0b6f1c2e-8d4a-4c7e-9f3b-2a1d5e6c7b80";
  EXPECT_EQ(storage_.GetOutputPath(Jid(id)), (data_ / "outputs" / id).string());
  EXPECT_EQ(storage_.GetTempPath(Jid(id)), (scratch_ / id).string());
  // Relative folders stay relative and are cleaned as text: "./data/" loses its dot and slash, and
  // "temp//x/.." shrinks to "temp" although no folder x exists.
  Storage relative("./data/", "temp//x/..", logger::Discard());
  EXPECT_EQ(relative.GetOutputPath(Jid(id)), "data/outputs/" + id);
  EXPECT_EQ(relative.GetTempPath(Jid(id)), "temp/" + id);
}

// Empty pieces are skipped and dots are resolved after joining: "a", "../b" and "./c//" make
// a/../b/./c//, which cleans to "b/c". Nothing but empty pieces gives an empty text, not ".".
TEST_F(StorageTest, JoinPathJoinsAndCleans) {
  EXPECT_EQ(storage_.JoinPath("/data/", "outputs", "", "job"), "/data/outputs/job");
  EXPECT_EQ(storage_.JoinPath("a", "../b", "./c//"), "b/c");
  EXPECT_EQ(storage_.JoinPath("", ""), "");
}

TEST_F(StorageTest, NewStorageTakesTheConfiguredFolders) {
  config::Config cfg;
  cfg.storage.local_path = data_.string();
  cfg.processing.temp_dir = scratch_.string();
  // The two job paths reveal which configured folder went where, so swapping them would fail here.
  auto s = NewStorage(cfg, logger::Discard());
  const std::string id = NewUUID();
  EXPECT_EQ(s->GetOutputPath(Jid(id)), (data_ / "outputs" / id).string());
  EXPECT_EQ(s->GetTempPath(Jid(id)), (scratch_ / id).string());
}

TEST_F(StorageTest, CreateDirMakesParentsAndAcceptsExisting) {
  const fs::path dir = tmp_ / "a" / "b" / "c";
  ASSERT_TRUE(storage_.CreateDir(dir.string()));
  EXPECT_TRUE(fs::is_directory(dir));
  // Repeating the call is no error, so callers need not check first. A plain file in the folder's
  // place is one, as the last lines show.
  EXPECT_TRUE(storage_.CreateDir(dir.string()));
  testing::WriteFile(tmp_ / "plain", "x");
  EXPECT_FALSE(storage_.CreateDir((tmp_ / "plain").string()));
}

TEST_F(StorageTest, DeleteDirRemovesTreeAndToleratesMissing) {
  const fs::path job = MakeJobFolder(tmp_.path(), "job", 10);
  ASSERT_TRUE(storage_.DeleteDir(job.string()));
  EXPECT_FALSE(fs::exists(job));
  // The folder is already gone by now; deleting it again still counts as success, so cleanup can
  // be repeated.
  EXPECT_TRUE(storage_.DeleteDir(job.string()));
}

// Unlike DeleteDir, this call does not descend into a folder that has entries, and it reports a
// missing path as an error.
TEST_F(StorageTest, DeleteFileRemovesFileOrEmptyFolderOnly) {
  testing::WriteFile(tmp_ / "f.txt", "x");
  fs::create_directories(tmp_ / "empty");
  testing::WriteFile(tmp_ / "full" / "x", "x");
  EXPECT_TRUE(storage_.DeleteFile((tmp_ / "f.txt").string()));
  EXPECT_TRUE(storage_.DeleteFile((tmp_ / "empty").string()));
  EXPECT_FALSE(fs::exists(tmp_ / "f.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "empty"));

  auto full = storage_.DeleteFile((tmp_ / "full").string());
  ASSERT_FALSE(full);
  // The whole text is compared: operation, path, then the reason in lower case. Rewording any of
  // these in Storage breaks this test.
  EXPECT_EQ(full.error().what(), "remove " + (tmp_ / "full").string() + ": directory not empty");
  auto missing = storage_.DeleteFile((tmp_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "remove " + (tmp_ / "nope").string() + ": no such file or directory");
  // Lets a caller recognise a missing path without reading the message.
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(StorageTest, FileExistsAndFileInfo) {
  testing::WriteFile(tmp_ / "f.bin", std::string(1234, 'x'));
  const std::string f = (tmp_ / "f.bin").string();

  // The result has two layers: `yes` says whether the question could be answered, and `*yes` is
  // the answer. Testing just the outer one would take a missing file for an existing one.
  auto yes = storage_.FileExists(f);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  auto no = storage_.FileExists((tmp_ / "nope").string());
  ASSERT_TRUE(no) << "a missing path is no error";
  EXPECT_FALSE(*no);
  // A path that cannot be examined for another reason is an error.
  auto broken = storage_.FileExists(f + "/child");
  // A path below a plain file fails with "not a directory" rather than "no such file", so it is
  // not reported as a plain no.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "stat " + f + "/child: not a directory");

  auto info = storage_.GetFileInfo(f);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 1234);
  EXPECT_EQ(info->path, f);
  // Here a missing path is an error, since there is no size to return.
  auto gone = storage_.GetFileInfo((tmp_ / "nope").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), "stat " + (tmp_ / "nope").string() + ": no such file or directory");
}

TEST_F(StorageTest, ChecksumIsLowerHexMD5OfTheWholeFile) {
  struct Case {
    std::string content;
    std::string md5;
  };
  // Builds 256,000 bytes that run through all 256 values, zero and those above 127 included, so
  // stopping at a zero byte or altering bytes while reading would change the sum.
  std::string bytes;
  for (int i = 0; i < 1000; ++i)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      // Larger than one read buffer.
      {std::string(200000, 'a'), "561b1994f6baacd6e5eaf4baaa12849f"},
      {bytes, "1da708a75e25110b1341d16814feb52d"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(tmp_ / "f", c.content);
    auto sum = storage_.CalculateChecksum((tmp_ / "f").string());
    ASSERT_TRUE(sum) << sum.error().what();
    EXPECT_EQ(*sum, c.md5);
  }
  auto missing = storage_.CalculateChecksum((tmp_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open " + (tmp_ / "nope").string() + ": no such file or directory");
  // A folder can be opened but not read, so the message starts with "read", while the missing file
  // above already fails at "open".
  auto folder = storage_.CalculateChecksum(tmp_.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().what(), "read " + tmp_.path().string() + ": is a directory");
}

TEST_F(StorageTest, ListFilesInNameOrderWithoutFolders) {
  const fs::path q = tmp_ / "720p";
  // Written out of order on purpose, so that the sorted result cannot come from the order of
  // creation.
  testing::WriteFile(q / "segment_720p_001.ts", "1");
  testing::WriteFile(q / "playlist_720p.m3u8", "p");
  testing::WriteFile(q / "segment_720p_000.ts", "0");
  auto files = storage_.ListFiles(q.string());
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, ElementsAre((q / "playlist_720p.m3u8").string(), (q / "segment_720p_000.ts").string(),
                                  (q / "segment_720p_001.ts").string()));

  // Nested folders are walked in place; a link is listed, never followed.
  const fs::path job = tmp_ / "job";
  testing::WriteFile(job / "b.txt", "b");
  testing::WriteFile(job / "a" / "z.txt", "z");
  testing::WriteFile(job / "C.txt", "c");
  fs::create_directory_symlink(q, job / "link");
  auto nested = storage_.ListFiles(job.string());
  ASSERT_TRUE(nested);
  // Names sort by byte value, so "C.txt" comes before "a". Folder a is walked where its own name
  // falls, which puts a/z.txt ahead of b.txt, and a itself is not listed. The link appears as one
  // entry, without the three files of the folder it points to.
  EXPECT_THAT(*nested, ElementsAre((job / "C.txt").string(), (job / "a" / "z.txt").string(),
                                   (job / "b.txt").string(), (job / "link").string()));
}

TEST_F(StorageTest, ListFilesOfMissingFolderFails) {
  const std::string missing = (tmp_ / "nope").string();
  auto files = storage_.ListFiles(missing);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().what(), "lstat " + missing + ": no such file or directory");
  // The error carries the list of paths as a payload, which must be present even when it is empty,
  // as it is here because the root itself could not be examined.
  const auto* partial = files.error().FindPayload<PartialListing>();
  ASSERT_NE(partial, nullptr);
  EXPECT_TRUE(partial->paths.empty());
}

TEST_F(StorageTest, CleanupJobRemovesBothFolders) {
  const std::string id = NewUUID();
  const std::string other = NewUUID();
  MakeJobFolder(data_ / "outputs", id, 100);
  MakeJobFolder(scratch_, id, 100);
  // A second job's folder shows that removal goes by id and does not empty the whole root.
  MakeJobFolder(data_ / "outputs", other, 100);

  ASSERT_TRUE(storage_.CleanupJob(Jid(id)));
  EXPECT_FALSE(fs::exists(data_ / "outputs" / id));
  EXPECT_FALSE(fs::exists(scratch_ / id));
  EXPECT_TRUE(fs::exists(data_ / "outputs" / other));
  // A job that never ran has nothing to remove.
  EXPECT_TRUE(storage_.CleanupJob(Jid(NewUUID())));
}

TEST_F(StorageTest, CleanupJobCollectsFailures) {
  // The data folder is a plain file, so the output folder cannot be reached.
  testing::WriteFile(tmp_ / "datafile", "x");
  // Only the data side is broken here; the scratch folder is real, so its removal can be seen to
  // go on after the first failure.
  Storage broken((tmp_ / "datafile").string(), scratch_.string(), logger::Discard());
  const std::string id = NewUUID();
  MakeJobFolder(scratch_, id, 10);
  auto st = broken.CleanupJob(Jid(id));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), StartsWith("cleanup errors: failed to delete output dir: "));
  EXPECT_THAT(st.error().what(), HasSubstr("not a directory"));
  // "; " separates collected errors, so its absence means that a single failure was reported.
  EXPECT_THAT(st.error().what(), ::testing::Not(HasSubstr("; ")));
  EXPECT_FALSE(fs::exists(scratch_ / id)) << "the scratch folder still goes";

  // Now both roots are a plain file, so both removals fail and one message holds the two reasons,
  // output folder first.
  Storage both((tmp_ / "datafile").string(), (tmp_ / "datafile").string(), logger::Discard());
  auto two = both.CleanupJob(Jid(id));
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().what(), HasSubstr("; failed to delete temp dir: "));
}

TEST_F(StorageTest, CleanupNeverFollowsLinksOutOfTheJobFolder) {
  testing::WriteFile(tmp_ / "elsewhere" / "precious.mp4", "p");
  const std::string id = NewUUID();
  MakeJobFolder(data_ / "outputs", id, 10);
  // Two cases at once: a link inside the job folder, and below it a link standing in for the job
  // folder. In both the link must go and its target must stay.
  fs::create_directory_symlink(tmp_ / "elsewhere", data_ / "outputs" / id / "escape");
  fs::create_directory_symlink(tmp_ / "elsewhere", scratch_ / id);  // the scratch folder itself a link

  ASSERT_TRUE(storage_.CleanupJob(Jid(id)));
  // symlink_status looks at the link itself. A plain exists would follow it and miss a leftover
  // link whose target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "outputs" / id)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / id)));
  EXPECT_EQ(testing::ReadFile(tmp_ / "elsewhere" / "precious.mp4"), "p");
}

TEST_F(StorageTest, CollectStaleOutputsWithNoAgeTakesEveryUnprotectedFolder) {
  const std::string a = NewUUID(), b = NewUUID(), kept = NewUUID();
  MakeJobFolder(data_ / "outputs", a, 100);
  MakeJobFolder(scratch_, a, 30);
  MakeJobFolder(scratch_, b, 7);
  MakeJobFolder(data_ / "outputs", kept, 50);
  testing::WriteFile(data_ / "outputs" / "stray.txt", "plain files stay");
  testing::WriteFile(tmp_ / "elsewhere" / "x", "x");
  fs::create_directory_symlink(tmp_ / "elsewhere", data_ / "outputs" / "linked");

  // An age of 0 makes even folders created a moment ago stale. Folders are counted, not jobs: a
  // has one in each root and b has one in scratch, which gives 3 folders and 100 + 30 + 7 = 137
  // bytes.
  auto all = storage_.CollectStaleOutputs(0ns, {kept});
  EXPECT_EQ(all.folders, 3);
  EXPECT_EQ(all.bytes, 137);
  EXPECT_FALSE(fs::exists(data_ / "outputs" / a));
  EXPECT_FALSE(fs::exists(scratch_ / a));
  EXPECT_FALSE(fs::exists(scratch_ / b));
  EXPECT_TRUE(fs::exists(data_ / "outputs" / kept));
  EXPECT_TRUE(fs::exists(data_ / "outputs" / "stray.txt"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(data_ / "outputs" / "linked")));
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere" / "x"));

  // Without a protected set nothing is protected; a negative age counts as 0.
  auto rest = storage_.CollectStaleOutputs(-5s);
  // What is left is the folder protected before, with its 50 bytes. The count of 1 also shows that
  // the stray file and the link are passed over again.
  EXPECT_EQ(rest.folders, 1);
  EXPECT_EQ(rest.bytes, 50);
}

// A folder's age is that of its newest change, whether in a nested file or on the folder itself.
// One folder is old throughout, and the other two each have a single recent time.
TEST_F(StorageTest, CollectStaleOutputsByNewestChange) {
  const std::string old_job = NewUUID(), fresh_job = NewUUID(), fresh_tmp = NewUUID();
  AgeTree(MakeJobFolder(data_ / "outputs", old_job, 40), 48h);
  // Everything two days old except one file touched an hour ago.
  const fs::path fresh = MakeJobFolder(data_ / "outputs", fresh_job, 40);
  AgeTree(fresh, 48h);
  // Must follow AgeTree, which would otherwise set this file back to 48 hours as well.
  fs::last_write_time(fresh / "720p" / "segment_720p_000.ts", fs::file_time_type::clock::now() - 1h);
  // Only the folder itself is recent.
  const fs::path recent_dir = MakeJobFolder(scratch_, fresh_tmp, 40);
  AgeTree(recent_dir, 48h);
  fs::last_write_time(recent_dir, fs::file_time_type::clock::now() - 1h);

  // The limit lies far from both ages used, 1 and 48 hours, so a slow run cannot change the
  // outcome. Just the old job qualifies, with 40 bytes.
  auto got = storage_.CollectStaleOutputs(24h);
  EXPECT_EQ(got.folders, 1);
  EXPECT_EQ(got.bytes, 40);
  EXPECT_FALSE(fs::exists(data_ / "outputs" / old_job));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(recent_dir));
}

TEST_F(StorageTest, CollectStaleOutputsWithoutRootsIsZero) {
  // Empty folder names and folders that do not exist both count as nothing to collect, giving zero
  // totals.
  Storage none("", "", logger::Discard());
  auto got = none.CollectStaleOutputs(0ns);
  EXPECT_EQ(got.folders, 0);
  EXPECT_EQ(got.bytes, 0);
  Storage missing((tmp_ / "no-data").string(), (tmp_ / "no-scratch").string(), logger::Discard());
  got = missing.CollectStaleOutputs(0ns);
  EXPECT_EQ(got.folders, 0);
  EXPECT_EQ(got.bytes, 0);
}

TEST_F(StorageTest, OutputUsageCountsJobFoldersOnly) {
  MakeJobFolder(data_ / "outputs", NewUUID(), 100);
  MakeJobFolder(data_ / "outputs", NewUUID(), 23);
  MakeJobFolder(scratch_, NewUUID(), 1000);  // scratch folders are not output
  testing::WriteFile(data_ / "outputs" / "stray.txt", std::string(500, 'x'));
  auto usage = storage_.OutputUsage();
  // The total is 100 + 23 = 123. The sizes of the scratch folder and the stray file, 1000 and 500,
  // differ enough that counting either by mistake would show at once.
  EXPECT_EQ(usage.folders, 2);
  EXPECT_EQ(usage.bytes, 123);
  EXPECT_TRUE(fs::exists(data_ / "outputs" / "stray.txt"));

  Storage missing((tmp_ / "no-data").string(), scratch_.string(), logger::Discard());
  EXPECT_EQ(missing.OutputUsage().folders, 0);
  Storage none("", "", logger::Discard());
  EXPECT_EQ(none.OutputUsage().folders, 0);
}

TEST_F(StorageTest, DeleteOutputDirsHandlesEachIdOnce) {
  const std::string id = NewUUID(), only_output = NewUUID(), untouched = NewUUID();
  MakeJobFolder(data_ / "outputs", id, 60);
  MakeJobFolder(scratch_, id, 40);
  MakeJobFolder(data_ / "outputs", only_output, 5);
  MakeJobFolder(data_ / "outputs", untouched, 5);
  testing::WriteFile(data_ / "keep.txt", "x");

  // The repeated id is handled once: 60 bytes of output, 40 of scratch and 5 for only_output give
  // 3 folders and 105 bytes. Empty and unknown ids add nothing. Joined to the outputs root, ".."
  // would name the data folder and "../outputs" the root of all jobs, so keep.txt and the
  // untouched job prove that both were skipped.
  auto got = storage_.DeleteOutputDirs({id, "", id, only_output, NewUUID(), "..", "../outputs", ""});
  EXPECT_EQ(got.folders, 3);
  EXPECT_EQ(got.bytes, 105);
  EXPECT_FALSE(fs::exists(data_ / "outputs" / id));
  EXPECT_FALSE(fs::exists(scratch_ / id));
  EXPECT_FALSE(fs::exists(data_ / "outputs" / only_output));
  EXPECT_TRUE(fs::exists(data_ / "outputs" / untouched));
  EXPECT_TRUE(fs::exists(data_ / "keep.txt"));

  // An empty list deletes nothing; it does not stand for all jobs.
  auto nothing = storage_.DeleteOutputDirs({});
  EXPECT_EQ(nothing.folders, 0);
  EXPECT_EQ(nothing.bytes, 0);
}

}  // namespace
}  // namespace tidemill::storage
