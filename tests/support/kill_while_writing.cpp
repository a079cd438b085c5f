#include "support/kill_while_writing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace tidemill::testing {

void KillWhileWriting(int kills, const std::function<int64_t()>& start, const std::function<bool(int64_t n)>& step,
                      const std::function<int64_t(int64_t confirmed)>& check, int max_delay_us) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Most writes take a few milliseconds (the file and folder syncs), so
  // kills within 15 ms of a confirmed change land before, inside and after
  // the next ones.
  std::uniform_int_distribution<int> delay_us(0, max_delay_us);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  int64_t held = start();
  int64_t progress = 0;
  for (int kill = 0; kill < kills; ++kill) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << kill << " kills";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      int64_t n = held;
      if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      while (true) {
        ++n;
        if (!step(n)) _exit(5);
        if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      }
    }
    ::close(fds[1]);
    int64_t seen = -1;
    ASSERT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen)) << "writer did not start";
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
    const int64_t now = check(seen);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "kill " << kill;
    // The change in flight may or may not have landed.
    ASSERT_TRUE(now == seen || now == seen + 1) << "kill " << kill << ": confirmed " << seen << ", disk " << now;
    progress += now - held;
    held = now;
  }
  EXPECT_GT(progress, kills / 2) << "the writer hardly got on between kills";
}

}  // namespace tidemill::testing
