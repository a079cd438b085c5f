/*
 * Checks the small rules behind job processing: when a progress report is stored, how progress
 * spreads over a job, what streaming settings a request ends up with, and how slots and background
 * tasks are handed out and shut down. The progress and streaming tests are plain calls with no
 * processor behind them. The slot tests run their start functions on the calling thread, so the
 * order of starts can be compared exactly. The last test builds a processor through the fixture,
 * to see that one call changes both the config and the slots.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "processor/job.h"
#include "processor/job_slots.h"
#include "processor/processor.h"
#include "processor/tasks.h"

namespace tidemill::processor {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

TEST(ProgressThrottle, ProcessingUpdates) {
  struct Case {
    double stored, next;
    std::chrono::milliseconds since;
    bool stores;
  } cases[] = {
      {0, 0.1, 10ms, true},     // nothing stored yet
      {10, 10.2, 100ms, false},  // small rise, soon after
      {10, 10.3, 100ms, true},   // rise above 0.25
      {10, 10.2, 301ms, true},   // more than 300 ms later
      {10, 10.2, 300ms, false},  // exactly 300 ms is not more
      {99.9, 100, 1ms, true},    // 100 always
      {50, 40, 1ms, false},      // a drop soon after is kept out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoresProcessingProgress(c.stored, c.next, c.since), c.stores)
        << c.stored << " -> " << c.next << " after " << c.since.count() << "ms";
  }
}

// True means dropped here, the reverse of the processing rule's result. The bounds differ too: a
// gap of exactly 300 ms is enough to store a report, and so is a rise of exactly 0.25.
TEST(ProgressThrottle, UploadUpdates) {
  struct Case {
    double stored, next;
    std::chrono::milliseconds since;
    bool drops;
  } cases[] = {
      {0, 0.1, 1ms, false},     // the first report is always stored
      {10, 10.2, 100ms, true},  // small and soon: dropped, UpdatedAt untouched
      {10, 10.25, 100ms, false},
      {10, 10.2, 300ms, false},
      {99.9, 100, 1ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DropsUploadProgress(c.stored, c.next, c.since), c.drops) << c.stored << " -> " << c.next;
  }
}

TEST(JobProgressMapping, SpreadsInputsLevelsAndSteps) {
  EXPECT_DOUBLE_EQ(JobProgress(0, 1, 0, 3, 0, 1, 0), 0);
  EXPECT_DOUBLE_EQ(JobProgress(0, 1, 0, 3, 0, 1, 100), 100.0 / 3);
  EXPECT_DOUBLE_EQ(JobProgress(0, 1, 2, 3, 0, 1, 100), 100);
  // Level 1 of two has its first step done and its second at 50 %: (1 + (1 + 0.5) / 2) / 2 =
  // 0.875.
  EXPECT_DOUBLE_EQ(JobProgress(0, 1, 1, 2, 1, 2, 50), 87.5);  // DASH half done on the last level
  EXPECT_DOUBLE_EQ(JobProgress(0, 1, 0, 1, 0, 1, 250), 100);  // cut to 100
  EXPECT_DOUBLE_EQ(JobProgress(0, 1, 0, 0, 0, 0, 50), 50);    // nothing to spread over
}

// The format matches whatever its case or a trailing blank. With no switch on, the format turns on
// its own and an unset segment_time becomes 10, while a given 4 stays. With enable_hls already set
// nothing is filled in, so "dash" adds no DASH and segment_time stays 0.
TEST(EnsureRequestStreaming, Cases) {
  struct Case {
    std::string format;
    std::optional<models::StreamingConfig> given;
    bool hls, dash;
    int64_t segment_time;
    bool has_streaming;
  } cases[] = {
      {"HLS ", std::nullopt, true, false, 10, true},
      {"dash", std::nullopt, false, true, 10, true},
      {"dash", models::StreamingConfig{.enable_hls = true}, true, false, 0, true},  // a switch on: untouched
      {"hls", models::StreamingConfig{.segment_time = 4}, true, false, 4, true},
      {"mp4", std::nullopt, false, false, 0, false},
  };
  for (const auto& c : cases) {
    models::TranscodeRequest r;
    r.format = c.format;
    r.streaming = c.given;
    ensureRequestStreaming(&r);
    ASSERT_EQ(r.streaming.has_value(), c.has_streaming) << c.format;
    if (!r.streaming) continue;
    EXPECT_EQ(r.streaming->enable_hls, c.hls) << c.format;
    EXPECT_EQ(r.streaming->enable_dash, c.dash) << c.format;
    EXPECT_EQ(r.streaming->segment_time, c.segment_time) << c.format;
  }
  ensureRequestStreaming(nullptr);
}

TEST(JobSlotsTest, GrowStartsWaitersShrinkKeepsRunnersInQueueOrder) {
  JobSlots slots(1);
  std::vector<int> started;  // start functions run on this thread here
  auto run = [&](int n) { return [&started, n] { started.push_back(n); return true; }; };
  ASSERT_TRUE(slots.Enqueue(run(0)));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(slots.Enqueue(run(i)));
  EXPECT_EQ(started, (std::vector<int>{0}));
  EXPECT_EQ(slots.waiting(), 4);

  slots.SetMax(3);  // room for two more, the first two in line
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(slots.used(), 3);

  slots.SetMax(1);  // the three holders keep their slots
  slots.Release();
  slots.Release();
  EXPECT_EQ(started.size(), 3u) << "used 1 is not below max 1";
  // Used falls to 0, below the maximum of 1, so number 3, now first in line, starts inside this
  // call.
  slots.Release();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
  slots.Close();  // the last waiter is dropped, never started
  EXPECT_EQ(slots.waiting(), 0);
  slots.Release();
  EXPECT_EQ(started.size(), 4u);
  EXPECT_FALSE(slots.Enqueue(run(5)));

  JobSlots floor(0);
  EXPECT_EQ(floor.max(), 1);
  floor.SetMax(-3);
  EXPECT_EQ(floor.max(), 1);
}

TEST(JobSlotsTest, AStartThatFailsGivesItsSlotToTheNext) {
  JobSlots slots(1);
  int ran = 0;
  ASSERT_TRUE(slots.Enqueue([] { return false; }));
  EXPECT_EQ(slots.used(), 0);
  // The comma counts the run and then returns true, which keeps the slot.
  ASSERT_TRUE(slots.Enqueue([&] { return ++ran, true; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(slots.used(), 1);
}

TEST(TaskGroupTest, StopAndJoinEndsEveryTaskAndRefusesNewOnes) {
  TaskGroup tasks;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Spawn([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended++;
    }));
  }
  // Finished tasks are reaped by later spawns.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tasks.Spawn([](std::stop_token) {}));
  // The count is read right after this returns, so a call that merely asked the tasks to stop
  // without waiting for them could leave it below 3.
  tasks.StopAndJoin();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(tasks.Spawn([](std::stop_token) {}));
}

TEST(SetMaxConcurrentJobsTest, ClampsAndStores) {
  testutil::Env env;
  auto p = env.Make();
  // The accepted range is 1 to 16; values outside it move to the nearer end.
  struct Case {
    int64_t given, want;
  } cases[] = {{0, 1}, {-4, 1}, {17, 16}, {3, 3}};
  for (const auto& c : cases) {
    p->SetMaxConcurrentJobs(c.given);
    EXPECT_EQ(env.cfg->MaxConcurrentJobs(), c.want) << c.given;
    EXPECT_EQ(p->slots().max(), c.want) << c.given;
  }
}

}  // namespace
}  // namespace tidemill::processor
