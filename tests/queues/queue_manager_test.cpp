#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "support/test_paths.h"

namespace tidemill::queues {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class QueueManagerTest : public ::testing::Test {
 protected:
  fs::path Root() const { return tmp_.path() / "titles"; }
  fs::path QueueFile(const char* name) const { return Root() / ".queues" / name; }
  TempDir tmp_;
};

TEST_F(QueueManagerTest, MissingFilesAreEmptyQueues) {
  fs::create_directories(Root() / ".queues");
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm) << qm.error().what();
  EXPECT_TRUE((*qm)->Transcode().items.empty());
  EXPECT_TRUE((*qm)->Upload().items.empty());
  EXPECT_TRUE((*qm)->Analyze().items.empty());
  EXPECT_TRUE((*qm)->Caption().items.empty());
}

TEST_F(QueueManagerTest, ReadsTheFourQueueFiles) {
  WriteFile(QueueFile("transcode.json"), R"({"items":[{"id":"t1","title_slug":"book"}],"updated_at":"2026-01-02T03:04:05Z"})");
  WriteFile(QueueFile("upload.json"), R"({"items":[{"id":"u1"},{"id":"u2"}]})");
  WriteFile(QueueFile("analyze.json"), R"({"items":[{"id":"a1"}]})");
  WriteFile(QueueFile("caption.json"), R"({"items":null})");
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm) << qm.error().what();
  ASSERT_EQ((*qm)->Transcode().items.size(), 1u);
  EXPECT_EQ((*qm)->Transcode().items[0].id, "t1");
  EXPECT_EQ((*qm)->Upload().items.size(), 2u);
  EXPECT_EQ((*qm)->Analyze().items.size(), 1u);
  EXPECT_TRUE((*qm)->Caption().items.empty());
}

TEST_F(QueueManagerTest, UnreadableOrBadFilesFailTheBuild) {
  struct Case {
    const char* name;
    const char* file;
    bool as_folder;
    std::string content;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"bad JSON", "upload.json", false, "{\"items\": [", "failed to parse queue file "},
      {"wrong type", "analyze.json", false, "{\"items\": 3}", "failed to parse queue file "},
      {"a folder in place of the file", "caption.json", true, "", "failed to read queue file "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(Root());
    fs::create_directories(Root() / ".queues");
    if (tc.as_folder) {
      fs::create_directories(QueueFile(tc.file));
    } else {
      WriteFile(QueueFile(tc.file), tc.content);
    }
    auto qm = NewQueueManager(Root().string());
    ASSERT_FALSE(qm);
    EXPECT_TRUE(qm.error().what().starts_with(tc.want_prefix + QueueFile(tc.file).string() + ": "))
        << qm.error().what();
  }
}

TEST_F(QueueManagerTest, SavesWholeFilesUntilClosed) {
  fs::create_directories(Root() / ".queues");
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  models::PersistentQueue q;
  q.items.push_back(models::TranscodeQueueItem{});
  q.items.back().id = "first";
  ASSERT_TRUE((*qm)->SaveTranscode(q));
  const std::string saved = ReadFile(QueueFile("transcode.json"));
  EXPECT_NE(saved.find("\n  \"items\": ["), std::string::npos) << saved;
  EXPECT_EQ(ModeOf(QueueFile("transcode.json")), 0644u);

  // A queue manager that was replaced must not write into the new tree.
  (*qm)->Close();
  q.items.back().id = "late";
  auto st = (*qm)->SaveTranscode(q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "queue manager is closed");
  EXPECT_EQ(ReadFile(QueueFile("transcode.json")), saved);
  EXPECT_EQ((*qm)->Transcode().items.at(0).id, "first");

  auto again = NewQueueManager(Root().string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Transcode().items.at(0).id, "first");
}

TEST(QueueProcessorTest, StartsOnceStopsOnceAndIsNeverRestarted) {
  std::atomic<int> token_reads{0};
  QueueProcessorOptions opts;
  opts.token = [&token_reads] {
    ++token_reads;
    return std::string("tok");
  };
  opts.analysis_concurrency = 0;
  opts.caption_concurrency = -2;
  QueueProcessor qp(std::move(opts));
  EXPECT_EQ(qp.analysis_concurrency(), 1);
  EXPECT_EQ(qp.caption_concurrency(), 1);
  EXPECT_FALSE(qp.running());
  EXPECT_FALSE(qp.stop_requested());

  qp.Start();
  qp.Start();
  EXPECT_TRUE(qp.running());
  EXPECT_EQ(qp.token(), "tok");
  EXPECT_EQ(token_reads.load(), 1);

  qp.Stop();
  EXPECT_FALSE(qp.running());
  EXPECT_TRUE(qp.stop_requested());
  qp.Stop();
  qp.Start();  // a stopped processor stays stopped
  EXPECT_FALSE(qp.running());

  // Closed, it no longer asks for the token.
  qp.Close();
  EXPECT_EQ(qp.token(), "");
  EXPECT_EQ(token_reads.load(), 1);
}

TEST(QueueProcessorTest, ClosedBeforeStartNeverRuns) {
  QueueProcessor qp(QueueProcessorOptions{});
  qp.Close();
  qp.Start();
  EXPECT_FALSE(qp.running());
  EXPECT_TRUE(qp.stop_requested());
  EXPECT_EQ(qp.token(), "");
}

TEST(QueueProcessorTest, DroppingARunningProcessorEndsItsLoop) {
  // The destructor raises the stop signal and joins the loop; under the
  // sanitizers a loop left behind would be reported.
  for (int i = 0; i < 20; ++i) {
    QueueProcessor qp(QueueProcessorOptions{});
    qp.Start();
  }
}

TEST(QueueProcessorTest, KeepsItsCaptionAndRetentionSettings) {
  QueueProcessor qp(QueueProcessorOptions{});
  config::CaptionsConfig captions;
  captions.languages = {"en", "de"};
  captions.max_concurrent = 3;
  qp.ApplyCaptionsSettings(captions);
  qp.SetRetention(std::chrono::hours(48), std::chrono::hours(6));
  EXPECT_EQ(qp.captions_settings().languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(qp.processed_retention(), std::chrono::hours(48));
  EXPECT_EQ(qp.output_retention(), std::chrono::hours(6));
}

}  // namespace
}  // namespace tidemill::queues
