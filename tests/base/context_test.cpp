/*
 * Exercises contexts that end by cancel, deadline or stop token: the end flows from parent to
 * child, fixes one lasting reason, wakes SleepFor and runs OnDone callbacks. A callback stays
 * armed only while its registration is held, so the tests keep that object in a variable even when
 * they do not use it again. Where timers or other threads take part, the checks rely on polling
 * and wide time bounds, as exact timing would make them flaky.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tidemill {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Polls `pred` for up to `limit`; true once it holds.
template <class Pred>
bool Eventually(Pred pred, Clock::duration limit = 5s) {
  // The condition is tried before the clock is read, so one that already holds passes whatever the
  // limit.
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The kernel lists one entry per live thread in this directory. The count is 0 if it cannot be
// opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The callback is registered after the Cancel, and OnDone runs at once on an ended context, so a
// count of 0 also shows that the cancel left the root alive.
TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
  bg.Cancel();  // no effect on the root
  EXPECT_FALSE(bg.Done());
  int runs = 0;
  auto reg = bg.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(parent);

  // Cancelling the middle of the tree first separates the directions: the grandchild ends, while
  // the parent above and the sibling beside it go on.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  ASSERT_TRUE(sibling.Err().has_value());
  EXPECT_TRUE(sibling.Err()->IsCancelled());
  EXPECT_EQ(sibling.Err()->what(), "cancelled");
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  EXPECT_TRUE(Context::WithCancel(parent).Done());
  // The child reports the parent's reason, cancelled, although it was given a timeout of its own.
  EXPECT_TRUE(Context::WithTimeout(parent, 1h).Err()->IsCancelled());
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithCancel(ctx);
  EXPECT_FALSE(Context::WithTimeout(Context::Background(), 1h).Done());
  // Waiting on the child covers the parent too, since the child has no timer and can only end
  // through it.
  ASSERT_TRUE(Eventually([&] { return child.Done(); }));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->IsTimeout());
  EXPECT_FALSE(ctx.Err()->IsCancelled());
  EXPECT_EQ(ctx.Err()->what(), "timed out");
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->IsTimeout());
  // A later cancel does not change the reason.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err()->IsTimeout());
}

TEST(Context, CancelAfterDeadlineBeforeTimerKeepsTimeout) {
  // A deadline in the past: Err answers Timeout at once, before the timer
  // thread has had a chance to run, and a cancel must not turn it around.
  for (int i = 0; i < 50; ++i) {
    // The deadline is the present moment, so any later reading of the clock is at or past it.
    Context ctx = Context::WithDeadline(Context::Background(), Clock::now());
    Context child = Context::WithCancel(ctx);
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(ctx.Err()->IsTimeout());
    ctx.Cancel();
    EXPECT_TRUE(ctx.Err()->IsTimeout());
    EXPECT_TRUE(child.Err()->IsTimeout());
  }
}

TEST(Context, CancelBeforeDeadlineStaysCancelled) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  ctx.Cancel();
  // 50 ms runs past the 30 ms deadline, giving a timer the chance to overwrite the reason if it
  // wrongly could.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->IsCancelled());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  Context ctx = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->IsTimeout());
  // An ended context must not wait at all; a real sleep would hold the test for an hour.
  EXPECT_FALSE(ctx.SleepFor(1h));
}

// The earlier deadline wins: under a parent due in 1h, a child asking for 2h still gets 1h, and
// one asking for 30 minutes gets 30 minutes. A child without a deadline reports its parent's.
TEST(Context, ChildTakesTheEarlierDeadline) {
  auto soon = Clock::now() + 1h;
  Context parent = Context::WithDeadline(Context::Background(), soon);
  EXPECT_EQ(Context::WithTimeout(parent, 2h).Deadline(), soon);
  auto sooner = Clock::now() + 30min;
  EXPECT_EQ(Context::WithDeadline(parent, sooner).Deadline(), sooner);
  EXPECT_EQ(Context::WithCancel(parent).Deadline(), soon);
}

TEST(Context, ChildWithLaterDeadlineEndsWithParentTimeout) {
  Context parent = Context::WithTimeout(Context::Background(), 10ms);
  Context child = Context::WithTimeout(parent, 1h);
  // The child's own hour plays no part: the parent's 10 ms deadline cuts the 5 s sleep short,
  // hence false.
  EXPECT_FALSE(child.SleepFor(5s));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->IsTimeout());
}

TEST(Context, SleepForRunsFullTimeOrWakesOnCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  auto start = Clock::now();
  EXPECT_TRUE(ctx.SleepFor(10ms));
  EXPECT_GE(Clock::now() - start, 10ms);

  // Declared after ctx, the thread is joined before ctx is destroyed, so its reference stays
  // valid.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(30s));
  // The cancel comes after about 20 ms and the full sleep is 30 s, so 10 s tells the two apart
  // even on a slow machine.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(ctx.SleepFor(30s));  // already ended: returns at once
}

TEST(Context, SleepForWakesWhenParentIsCancelled) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    parent.Cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(child.SleepFor(30s));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Context, OnDoneRunsOnce) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> runs = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  ctx.Cancel();
  ctx.Cancel();
  // Read without polling, because Cancel runs the callback before it returns; the second Cancel
  // finds nothing left to run.
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyDone) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  int runs = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneRunsAtTimeout) {
  Context ctx = Context::WithTimeout(Context::Background(), 10ms);
  std::atomic<bool> ran = false;
  // No thread here calls Cancel, so the callback arrives from elsewhere at the deadline; that is
  // why the flag is atomic and polled.
  auto reg = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(Context, DestroyedRegistrationNeverRuns) {
  Context ctx = Context::WithCancel(Context::Background());
  int runs = 0;
  { auto reg = ctx.OnDone([&] { ++runs; }); }
  ctx.Cancel();
  EXPECT_EQ(runs, 0);
}

TEST(Context, MoveAssignedRegistrationDropsTheOldCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  int first = 0, second = 0;
  Context::Registration reg = ctx.OnDone([&] { ++first; });
  // Assigning over a registration disarms the callback it held, while the move below carries the
  // new one along still armed.
  reg = ctx.OnDone([&] { ++second; });
  Context::Registration moved = std::move(reg);
  ctx.Cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// Dropping a registration blocks until a callback already running on another thread has returned,
// so captured objects can then be destroyed.
TEST(Context, DestroyingRegistrationWaitsForItsRunningCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false, finished = false;
  std::optional<Context::Registration> reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread canceller([&] { ctx.Cancel(); });
  // The reset must land inside the callback's 50 ms sleep; without this wait it could come before
  // the cancel and simply disarm it.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  reg.reset();
  // Whatever the callback touches may be destroyed now.
  EXPECT_TRUE(finished);
}

// The exception to that wait: a callback that drops its own registration would wait for itself
// forever, so on its own thread the reset has to return at once.
TEST(Context, CallbackMayDropItsOwnRegistration) {
  Context ctx = Context::WithCancel(Context::Background());
  std::optional<Context::Registration> reg;
  int runs = 0;
  reg = ctx.OnDone([&] {
    ++runs;
    reg.reset();
  });
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.has_value());
}

// Callbacks may re-enter the context. Calling Err, Cancel or OnDone here would deadlock if
// callbacks ran under a non-recursive lock those calls also take.
TEST(Context, CallbackMayUseTheContext) {
  Context ctx = Context::WithCancel(Context::Background());
  bool saw_err = false;
  int inner_runs = 0;
  // Kept outside the callback so that the inner registration outlives it; the inner callback runs
  // at once, as the context has ended.
  std::optional<Context::Registration> inner;
  auto reg = ctx.OnDone([&] {
    saw_err = ctx.Err().has_value() && ctx.Done();
    ctx.Cancel();
    inner = ctx.OnDone([&] { ++inner_runs; });
  });
  ctx.Cancel();
  EXPECT_TRUE(saw_err);
  EXPECT_EQ(inner_runs, 1);
}

TEST(Context, FromStopTokenEndsWithTheJthread) {
  // Both flags start opposite to what is expected, so the worker has to change them.
  std::atomic<bool> slept_fully = true;
  std::atomic<bool> cancelled = false;
  {
    std::jthread worker([&](std::stop_token st) {
      Context ctx = Context::FromStopToken(Context::Background(), st);
      slept_fully = ctx.SleepFor(30s);
      cancelled = ctx.Err().has_value() && ctx.Err()->IsCancelled();
    });
    // Lets the worker usually reach its sleep first; if the stop comes sooner, the context is made
    // from a stopped token and the result is the same.
    std::this_thread::sleep_for(10ms);
  }  // request_stop + join
  EXPECT_FALSE(slept_fully);
  EXPECT_TRUE(cancelled);
}

// Either source is enough to end it: here the parent is cancelled while the token is never
// stopped, and below a token stopped beforehand ends the context from the start.
TEST(Context, FromStopTokenFollowsParentAndStoppedToken) {
  std::stop_source source;
  Context parent = Context::WithCancel(Context::Background());
  Context ctx = Context::FromStopToken(parent, source.get_token());
  EXPECT_FALSE(ctx.Done());
  parent.Cancel();
  EXPECT_TRUE(ctx.Done());

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(Context::FromStopToken(Context::Background(), stopped.get_token()).Done());
}

TEST(Context, ContextDroppedInsideItsStopCallback) {
  // The stop callback may hold the last reference to the context it ends.
  for (int i = 0; i < 200; ++i) {
    std::stop_source source;
    std::optional<Context> ctx = Context::FromStopToken(Context::Background(), source.get_token());
    std::jthread stopper([&] { source.request_stop(); });
    // Races with request_stop on the other thread. There is nothing to expect afterwards: the loop
    // passes by not crashing or hanging.
    ctx.reset();
  }
}

TEST(Context, DestroyingContextsWithPendingTimersNeitherHangsNorLeaks) {
  // Let the timers of earlier tests finish before taking the baseline.
  std::this_thread::sleep_for(20ms);
  int baseline = ThreadCount();
  auto start = Clock::now();
  for (int i = 0; i < 300; ++i) {
    // Timers that fire around the moment the last handle goes, so that the
    // timer thread is sometimes the one that drops the last reference.
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::microseconds(i % 40));
    Context child = Context::WithTimeout(ctx, std::chrono::microseconds(i % 7));
    // The slow callback widens the window in which the registration is destroyed while its
    // callback still runs.
    auto reg = ctx.OnDone([] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    if (i % 5 == 0) child.Cancel();
  }
  for (int i = 0; i < 100; ++i) {
    Context far = Context::WithTimeout(Context::Background(), 1h);  // destroyed long before it fires
  }
  EXPECT_LT(Clock::now() - start, 10s);
  // Threads may take a moment to exit, so the count is polled. Had the hour-long timers kept
  // threads until their deadlines, it could not fall back in time.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline; })) << ThreadCount() << " > " << baseline;
}

TEST(Context, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::WithCancel(Context::Background());
    std::atomic<int> runs = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
          auto reg = ctx.OnDone([&] { ++runs; });
          if (k == 10) ctx.Cancel();
        }
      });
    }
    // Clearing the vector joins the threads, so the count is final when it is read.
    threads.clear();
    EXPECT_TRUE(ctx.Done());
    // Callbacks registered after the end ran at once; earlier ones ran once or were dropped.
    EXPECT_GE(runs, 1);
    // Four threads with 20 registrations each make 80, and each callback runs at most once. At
    // least one runs, because every thread cancels while holding its registration for k of 10.
    EXPECT_LE(runs, 80);
  }
}

TEST(Context, ParentCancelWhileDeadlineChildIsBuilt) {
  // The parent's end may finish a child on another thread while WithTimeout
  // is still setting that child up (a data race the thread sanitizer sees).
  for (int round = 0; round < 50; ++round) {
    Context parent = Context::WithCancel(Context::Background());
    std::jthread canceller([&] { parent.Cancel(); });
    for (int k = 0; k < 20; ++k) {
      Context child = Context::WithTimeout(parent, 1h);
      // The deadline must be there whether the parent ended before, during or after the child's
      // construction.
      ASSERT_TRUE(child.Deadline().has_value());
    }
    // After the join the parent has surely ended, so the late child must be born cancelled rather
    // than merely be likely to be.
    canceller.join();
    Context late = Context::WithTimeout(parent, 1h);
    ASSERT_TRUE(late.Done());
    EXPECT_TRUE(late.Err()->IsCancelled());
  }
}

}  // namespace
}  // namespace tidemill
