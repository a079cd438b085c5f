#include "http/disposer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;

// Records the thread that destroyed it.
struct Tracked {
  Tracked(std::atomic<int>* f, std::atomic<std::thread::id>* b) : freed(f), by(b) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  std::atomic<int>* freed;
  std::atomic<std::thread::id>* by;
  ~Tracked() {
    by->store(std::this_thread::get_id());
    ++*freed;
  }
};

bool WaitFor(const std::atomic<int>& n, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (n.load() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DisposerTest, FreesWhatItTakesOnItsOwnThread) {
  std::atomic<int> freed = 0;
  std::atomic<std::thread::id> by;
  Disposer disposer(1 << 20);
  for (int i = 0; i < 3; ++i) {
    auto thing = std::make_unique<Tracked>(&freed, &by);
    disposer.Take(thing, 1000);
    EXPECT_EQ(thing, nullptr);
  }
  ASSERT_TRUE(WaitFor(freed, 3));
  EXPECT_NE(by.load(), std::this_thread::get_id());
}

TEST(DisposerTest, PastItsBoundLeavesTheThingToTheCaller) {
  std::atomic<int> freed = 0;
  std::atomic<std::thread::id> by;
  // A small thing counts as 4 KiB: two fit in 8 KiB while none is freed
  // yet, a large one never does.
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
  ASSERT_TRUE(WaitFor(freed, 2));
  // Once freed, the room is there again.
  auto again = std::make_unique<Tracked>(&freed, &by);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (again && std::chrono::steady_clock::now() < deadline) {
    disposer.Take(again, 8 << 10);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(again, nullptr);
  ASSERT_TRUE(WaitFor(freed, 3));
}

TEST(DisposerTest, WhatIsStillWaitingIsFreedWhenItEnds) {
  std::atomic<int> freed = 0;
  std::atomic<std::thread::id> by;
  {
    Disposer disposer(64 << 20);
    for (int i = 0; i < 1000; ++i) {
      auto thing = std::make_unique<Tracked>(&freed, &by);
      disposer.Take(thing, 100);
    }
  }
  EXPECT_EQ(freed.load(), 1000);
}

}  // namespace
}  // namespace tidemill::http
