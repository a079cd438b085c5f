// TaskGroup runs background tasks on threads of their own and can stop and
// join them all, so no task outlives the object whose work it does. Finished
// threads are joined when the next task starts and at StopAndJoin.
//
// Thread-safety: Spawn may be called from any thread, tasks of the group
// included; StopAndJoin must not be called from one of the group's tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tidemill::processor {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread with the group's stop signal. False (and
  // nothing started) once the group is stopping.
  bool Spawn(std::function<void(std::stop_token)> fn);
  // Signals every task to stop, refuses new ones and waits for all to end.
  void StopAndJoin();

 private:
  Mutex mu_;
  bool stopped_ TM_GUARDED_BY(mu_) = false;
  uint64_t next_id_ TM_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::jthread> running_ TM_GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::processor
