#include "epub/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace tidemill::epub {
namespace {

TEST(ForEachIndexInParallel, HandlesEveryItemOnce) {
  for (size_t count : {0, 1, 15, 200}) {
    std::vector<std::atomic<int>> seen(count);
    forEachIndexInParallel(count, [&](size_t i) { ++seen[i]; });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << "item " << i << " of " << count;
  }
}

// Items fail on helper threads as well as on the caller's: the caller gets
// the failure of the lowest item once every item has run, and the process
// goes on.
TEST(ForEachIndexInParallel, AnItemsFailureReachesTheCallerAfterAllItems) {
  constexpr size_t kCount = 200;
  std::atomic<size_t> ran{0};
  try {
    forEachIndexInParallel(kCount, [&](size_t i) {
      ++ran;
      if (i % 10 == 3) throw std::runtime_error(std::to_string(i));
    });
    FAIL() << "no failure came back";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "3");
  }
  EXPECT_EQ(ran, kCount);
}

}  // namespace
}  // namespace tidemill::epub
