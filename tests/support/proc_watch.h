// Helpers for tests that watch child processes and collect what callbacks
// deliver on reader threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tidemill::testing {

// True while a process with this pid exists and is not a zombie.
bool ProcessAlive(pid_t pid);
// Polls until the process is gone or the limit passes; true when gone.
bool ProcessGoneWithin(pid_t pid, std::chrono::milliseconds limit);
// Pids of the processes whose /proc/<pid>/`file` text `match` accepts.
std::vector<pid_t> ProcessesWhere(const char* file, const std::function<bool(const std::string&)>& match);
// The zombies whose parent is `parent`: children that ended and that nobody
// reaped yet.
std::vector<pid_t> ZombieChildren(pid_t parent);
// Whether `pid` is a child of `parent` (alive or a zombie).
bool IsChildOf(pid_t pid, pid_t parent);

// Values handed to a callback from another thread, read back under a lock.
template <class T>
class Collected {
 public:
  template <class Arg>
  auto Callback() {
    return [this](Arg v) {
      std::lock_guard lock(mu_);
      values_.emplace_back(v);
    };
  }
  std::vector<T> Get() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::vector<T> values_;  // guarded by mu_
};

}  // namespace tidemill::testing
