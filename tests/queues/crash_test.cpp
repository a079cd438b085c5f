// A writer process that updates a queue in a loop is killed with SIGKILL at
// random moments; every time, the queue file must load and hold every change
// the writer saw confirmed before it died (and at most the one in flight).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "queues/queue_manager.h"
#include "support/kill_while_writing.h"
#include "support/test_paths.h"

namespace tidemill::queues {
namespace {

// Change n of the writer: every fifth enqueues track "tN", the others set
// the first item's progress to n. The state after change n is thus known
// from n alone.
Status Apply(QueueManager& q, int64_t n, const std::string& first_id) {
  if (n % 5 == 0) {
    auto r = q.transcode().Enqueue("book", "t" + std::to_string(n), "", false);
    return r ? Ok() : Status(Fail(r.error()));
  }
  return q.transcode().Update(first_id, [n](TranscodeQueueItem& i) { i.progress = static_cast<double>(n); });
}

// The last change the queue holds, checking that it holds exactly changes
// 1 to that one; -1 when it does not.
int64_t LastChange(const std::vector<TranscodeQueueItem>& items) {
  if (items.empty() || items[0].track_id != "t0") return -1;
  int64_t n = static_cast<int64_t>(items[0].progress);
  for (size_t i = 1; i < items.size(); ++i) {
    const int64_t want = static_cast<int64_t>(i) * 5;
    if (items[i].track_id != "t" + std::to_string(want)) return -1;
    n = std::max(n, want);
  }
  // Every change up to n is in: the enqueues by the count, the last update
  // by the progress.
  if (static_cast<int64_t>(items.size()) != 1 + n / 5) return -1;
  int64_t last_update = n;
  while (last_update > 0 && last_update % 5 == 0) --last_update;
  if (static_cast<int64_t>(items[0].progress) != last_update) return -1;
  return n;
}

TEST(QueueCrashTest, EveryConfirmedChangeSurvivesAKill) {
  tidemill::testing::TempDir tmp;
  const std::string root = (tmp / "titles").string();
  {
    auto qm = NewQueueManager(root);
    ASSERT_TRUE(qm);
    ASSERT_TRUE((*qm)->transcode().Enqueue("book", "t0", "", false));
  }
  // Each writer opens the queue afresh, as a restarted service would; the
  // manager lives in the forked child only.
  std::shared_ptr<QueueManager> writer;
  std::string first_id;
  auto step = [&](int64_t n) {
    if (!writer) {
      auto qm = NewQueueManager(root);
      if (!qm) return false;
      writer = *qm;
      const auto items = writer->transcode().List();
      if (items.empty()) return false;
      first_id = items[0].id;
    }
    return static_cast<bool>(Apply(*writer, n, first_id));
  };
  auto check = [&](int64_t confirmed) -> int64_t {
    auto qm = NewQueueManager(root);
    EXPECT_TRUE(qm) << qm.error().what();
    if (!qm) return -1;
    const int64_t held = LastChange((*qm)->transcode().List());
    EXPECT_GE(held, 0) << "the file holds a change out of order after confirmed " << confirmed;
    return held;
  };
  tidemill::testing::KillWhileWriting(200, [] { return int64_t{0}; }, step, check);
}

}  // namespace
}  // namespace tidemill::queues
