// The answer budget's one rule, step by step on a clock of the test's own:
// what is held, what is set aside for answers being made, and when the next
// request may start.
#include "http/answer_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using Clock = AnswerBudget::Clock;

constexpr size_t kMiB = 1 << 20;

TEST(AnswerBudgetTest, TheThreadsShareTheLimitUntilTheLargestAnswerMadeSetsTheShare) {
  AnswerBudget b(12 * kMiB, 4);  // a thread's share: 3 MiB
  const auto t0 = Clock::now();
  std::vector<AnswerBudget::Ticket> admitted;
  for (int i = 0; i < 4; ++i) {
    admitted.push_back(b.Admit(t0));
    ASSERT_NE(admitted.back(), 0u) << i;
  }
  EXPECT_EQ(b.Admit(t0), 0u);
  EXPECT_EQ(b.Excess(true, t0), 3 * kMiB);  // what the next one lacks
  EXPECT_EQ(b.Excess(false, t0), 0u);       // nothing is held past the limit
  // The first leaves a 4 MiB answer held; the others made none.
  b.Made(admitted[0], 4 * kMiB, 4 * kMiB, t0 + 1ms);
  for (size_t i = 1; i < admitted.size(); ++i) b.Made(admitted[i], 0, 0, t0 + 1ms);
  EXPECT_EQ(b.held(), 4 * kMiB);
  // Now each request sets 4 MiB aside: 4 held + 2 x 4 fit in 12, a third
  // does not.
  const auto t1 = t0 + 2ms;
  EXPECT_NE(b.Admit(t1), 0u);
  EXPECT_NE(b.Admit(t1), 0u);
  EXPECT_EQ(b.Admit(t1), 0u);
  // Closing stalled clients must free what the next request lacks.
  EXPECT_EQ(b.Excess(true, t1), 4 * kMiB);
  EXPECT_EQ(b.Excess(false, t1), 0u);
}

TEST(AnswerBudgetTest, HeldAnswersAndRoomSetAsideCountUntilGivenBack) {
  AnswerBudget b(8 * kMiB, 4);  // a thread's share: 2 MiB
  const auto t0 = Clock::now();
  const auto a = b.Admit(t0);
  b.Made(a, 1000, 0, t0);  // sent whole by its thread: nothing held
  // Each request sets 2 MiB aside (the share is more than any answer made).
  std::vector<AnswerBudget::Ticket> admitted;
  for (int i = 0; i < 4; ++i) {
    admitted.push_back(b.Admit(t0));
    ASSERT_NE(admitted.back(), 0u) << i;
  }
  EXPECT_EQ(b.Admit(t0), 0u);
  // One made nothing to hold: its room comes back.
  b.Release(admitted[0]);
  const auto again = b.Admit(t0);
  EXPECT_NE(again, 0u);
  EXPECT_EQ(b.Admit(t0), 0u);
  // One leaves 5 MiB held: held 5 + set aside 3 x 2 is past the limit.
  b.Made(admitted[1], 5 * kMiB, 5 * kMiB, t0);
  EXPECT_EQ(b.held(), 5 * kMiB);
  EXPECT_EQ(b.Admit(t0), 0u);
  // The reactor sends it and frees it; the others give their room back.
  b.Hold(5 * kMiB, 0);
  for (auto t : {admitted[2], admitted[3], again}) b.Release(t);
  EXPECT_EQ(b.held(), 0u);
  EXPECT_EQ(b.Excess(true, t0), 0u);
  EXPECT_NE(b.Admit(t0), 0u);
}

TEST(AnswerBudgetTest, RoomSetAsideForALongHandlerLapses) {
  AnswerBudget b(4 * kMiB, 2);  // a thread's share: 2 MiB
  const auto t0 = Clock::now();
  b.Made(b.Admit(t0), 100, 0, t0);
  const auto upload = b.Admit(t0);
  const auto sync = b.Admit(t0);
  ASSERT_NE(upload, 0u);
  ASSERT_NE(sync, 0u);
  EXPECT_EQ(b.Admit(t0), 0u);
  // A request still waiting for its thread keeps its room however long.
  b.Started(upload, t0);
  EXPECT_EQ(b.Admit(t0 + AnswerBudget::kSetAsideFor - 1ms), 0u);
  EXPECT_NE(b.Admit(t0 + AnswerBudget::kSetAsideFor), 0u);
  EXPECT_EQ(b.Admit(t0 + AnswerBudget::kSetAsideFor + 1ms), 0u);  // `sync` never started
  // Its answer, made later, is still counted held.
  b.Made(upload, 1 * kMiB, 1 * kMiB, t0 + 3s);
  EXPECT_EQ(b.held(), 1 * kMiB);
}

TEST(AnswerBudgetTest, AnAnswerLargerThanTheLimitGoesOutAloneAndThePastIsForgotten) {
  AnswerBudget b(4 * kMiB, 4);  // a thread's share: 1 MiB
  const auto t0 = Clock::now();
  const auto big = b.Admit(t0);
  b.Made(big, 6 * kMiB, 6 * kMiB, t0);
  EXPECT_EQ(b.Excess(false, t0), 2 * kMiB);  // past the limit
  EXPECT_EQ(b.Admit(t0), 0u);
  b.Hold(6 * kMiB, 0);
  // Nothing held or set aside: one goes, however large the last was.
  const auto next = b.Admit(t0 + 1s);
  ASSERT_NE(next, 0u);
  EXPECT_EQ(b.Admit(t0 + 1s), 0u);
  b.Made(next, 100, 0, t0 + 1s);
  // Long after, the 6 MiB answer no longer sets the share: the threads'
  // share does again.
  const auto later = t0 + 2 * AnswerBudget::kRemember + 1s;
  for (int i = 0; i < 4; ++i) EXPECT_NE(b.Admit(later), 0u) << i;
  EXPECT_EQ(b.Admit(later), 0u);
}

}  // namespace
}  // namespace tidemill::http
