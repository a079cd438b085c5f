// A writer process that updates a queue in a loop is killed with SIGKILL at
// random moments; every time, the queue file must load and hold every change
// the writer saw confirmed before it died (and at most the one in flight).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "queues/queue_manager.h"
#include "support/test_paths.h"

namespace tidemill::queues {
namespace {

// Change n of the writer: every fifth enqueues track "tN", the others set
// the first item's progress to n. The state after change n is thus known
// from n alone.
Status Apply(QueueManager& q, int64_t n, const std::string& first_id) {
  if (n % 5 == 0) {
    auto r = q.EnqueueTranscode("book", "t" + std::to_string(n), "", false);
    return r ? Ok() : Status(Fail(r.error()));
  }
  return q.UpdateTranscodeItem(first_id, [n](TranscodeQueueItem& i) { i.progress = static_cast<double>(n); });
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

[[noreturn]] void Writer(const std::string& root, int out) {
  auto qm = NewQueueManager(root);
  if (!qm) _exit(2);
  const auto items = (*qm)->ListTranscodeItems();
  int64_t n = LastChange(items);
  if (n < 0) _exit(3);
  if (::write(out, &n, sizeof n) != sizeof n) _exit(4);
  while (true) {
    ++n;
    if (!Apply(**qm, n, items[0].id)) _exit(5);
    if (::write(out, &n, sizeof n) != sizeof n) _exit(4);
  }
}

TEST(QueueCrashTest, EveryConfirmedChangeSurvivesAKill) {
  tidemill::testing::TempDir tmp;
  const std::string root = (tmp / "titles").string();
  {
    auto qm = NewQueueManager(root);
    ASSERT_TRUE(qm);
    ASSERT_TRUE((*qm)->EnqueueTranscode("book", "t0", "", false));
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Most writes take a few milliseconds (the file and folder syncs), so
  // kills within 15 ms of a confirmed change land before, inside and after
  // the next ones.
  std::uniform_int_distribution<int> delay_us(0, 15000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  int64_t confirmed = 0;
  for (int kill = 0; kill < 200; ++kill) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << kill << " kills";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(root, fds[1]);
    }
    ::close(fds[1]);
    int64_t seen = -1;
    ASSERT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen)) << "writer did not start";
    EXPECT_GE(seen, confirmed) << "a confirmed change was lost before kill " << kill;
    // The kill waits for the writer's first change: on a loaded machine its
    // start alone can outlast the delay, and the kills would then meet no
    // write at all.
    ASSERT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen)) << "writer made no change";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited on its own with " << WEXITSTATUS(status);
    int64_t n = 0;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) seen = n;
    ::close(fds[0]);

    auto qm = NewQueueManager(root);
    ASSERT_TRUE(qm) << "kill " << kill << ": " << qm.error().what();
    const int64_t held = LastChange((*qm)->ListTranscodeItems());
    ASSERT_GE(held, 0) << "kill " << kill << ": the file holds a change out of order";
    // The change in flight may or may not have landed.
    ASSERT_TRUE(held == seen || held == seen + 1) << "kill " << kill << ": confirmed " << seen << ", file " << held;
    confirmed = held;
  }
  // The writer got on between kills, so kills met it at every stage.
  EXPECT_GT(confirmed, 100);
}

}  // namespace
}  // namespace tidemill::queues
