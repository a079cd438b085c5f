/*
 * Checks the lifecycle and settings of a QueueProcessor whose options name no manager, queues or
 * job processor, so the tests look at the state it reports and not at queue work. Three tests take
 * it through start, stop, close and destruction; the other two apply settings and read them back.
 * Each builds its own processors, so nothing carries over between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "queues/queue_processor.h"

namespace tidemill::queues {
namespace {

TEST(QueueProcessorTest, StartsOnceStopsOnceAndIsNeverRestarted) {
  // Counts how often it is asked.
  class CountedToken : public TokenSource {
   public:
    std::string lastAuthToken() override {
      ++reads;
      return "tok";
    }
    // Atomic because the processor's loop may ask for the token while the test thread reads the
    // count.
    std::atomic<int> reads{0};
  };
  auto counted = std::make_shared<CountedToken>();
  // Stays valid after the options are moved away, since `counted` keeps its own share of the
  // source.
  std::atomic<int>& token_reads = counted->reads;
  QueueProcessorOptions opts;
  opts.token = counted;
  // Zero here and -2 below must both read back as 1.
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
  // Two starts and one token() call together cost a single read of the source.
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
  // Close raises the stop signal even though no loop ever ran.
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
  qp.ApplyCaptionsConfig(captions);
  // The two spans differ, so swapping them would fail the checks below.
  qp.SetRetention(std::chrono::hours(48), std::chrono::hours(6));
  EXPECT_EQ(qp.captions_settings().languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(qp.processed_retention(), std::chrono::hours(48));
  EXPECT_EQ(qp.output_retention(), std::chrono::hours(6));
}

TEST(QueueProcessorTest, APositiveCaptionMaximumRaisesTheCaptionLimit) {
  // Maxima of 0 and -1 leave the limit at 1, while 3 raises it to 3. The first entry spells out
  // the pair type that the bare braces after it take on.
  for (auto [max_concurrent, limit] : {std::pair<int64_t, int64_t>{0, 1}, {-1, 1}, {3, 3}}) {
    QueueProcessor qp(QueueProcessorOptions{});
    config::CaptionsConfig captions;
    captions.max_concurrent = max_concurrent;
    qp.ApplyCaptionsConfig(captions);
    EXPECT_EQ(qp.caption_concurrency(), limit) << max_concurrent;
  }
}

}  // namespace
}  // namespace tidemill::queues
