/*
 * Checks that a disposer takes over objects and destroys them on a thread of its own, up to a
 * bound on the bytes waiting. Each test hands it Tracked objects, whose destructor reports to
 * atomics in the test, and then looks at the count and the thread.
 */
#include "http/disposer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "http_fixture.h"

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Records the thread that destroyed it.
struct Tracked {
  // Both pointers are borrowed, so the atomics must be declared before the disposer and outlive
  // it.
  Tracked(std::atomic<int>* f, std::atomic<std::thread::id>* b) : freed(f), by(b) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  std::atomic<int>* freed;
  std::atomic<std::thread::id>* by;
  // The thread is stored before the count rises, so a test that has seen the count can read the
  // matching thread.
  ~Tracked() {
    by->store(std::this_thread::get_id());
    ++*freed;
  }
};

TEST(DisposerTest, FreesWhatItTakesOnItsOwnThread) {
  std::atomic<int> freed = 0;
  std::atomic<std::thread::id> by;
  Disposer disposer(1 << 20);
  for (int i = 0; i < 3; ++i) {
    auto thing = std::make_unique<Tracked>(&freed, &by);
    disposer.Take(thing, 1000);
    // Take works on the caller's pointer: null afterwards means accepted, unchanged means refused.
    EXPECT_EQ(thing, nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return freed == 3; }, 10s));
  EXPECT_NE(by.load(), std::this_thread::get_id());
}

TEST(DisposerTest, PastItsBoundLeavesTheThingToTheCaller) {
  std::atomic<int> freed = 0;
  std::atomic<std::thread::id> by;
  // A thing larger than the bound never fits; a small one counts as 4 KiB.
  Disposer disposer(8 << 10);
  auto large = std::make_unique<Tracked>(&freed, &by);
  disposer.Take(large, 9 << 10);
  ASSERT_NE(large, nullptr);
  large.reset();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(by.load(), std::this_thread::get_id());
  auto small = std::make_unique<Tracked>(&freed, &by);
  disposer.Take(small, 1);
  EXPECT_EQ(small, nullptr);
  ASSERT_TRUE(Eventually([&] { return freed == 2; }, 10s));
  // Once freed, the room is there again.
  auto again = std::make_unique<Tracked>(&freed, &by);
  // The count reaching 2 shows only that the destructor ran, not that the room is back, so Take is
  // retried; a refusal leaves `again` intact.
  EXPECT_TRUE(Eventually(
      [&] {
        disposer.Take(again, 8 << 10);
        return again == nullptr;
      },
      10s));
  ASSERT_TRUE(Eventually([&] { return freed == 3; }, 10s));
}

TEST(DisposerTest, WhatIsStillWaitingIsFreedWhenItEnds) {
  std::atomic<int> freed = 0;
  std::atomic<std::thread::id> by;
  {
    // At 4 KiB each, 1000 things count as about 4 MiB, well below 64 MiB, so none is refused and
    // freed by the loop instead.
    Disposer disposer(64 << 20);
    for (int i = 0; i < 1000; ++i) {
      auto thing = std::make_unique<Tracked>(&freed, &by);
      disposer.Take(thing, 100);
    }
  }
  // No waiting here: the disposer's destructor must have freed everything before it returned.
  EXPECT_EQ(freed.load(), 1000);
}

}  // namespace
}  // namespace tidemill::http
