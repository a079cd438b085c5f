#include "processor/tasks.h"

#include <utility>

namespace tidemill::processor {

bool TaskGroup::Spawn(std::function<void(std::stop_token)> fn) {
  std::vector<std::jthread> reaped;
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    for (uint64_t id : finished_) {
      auto it = running_.find(id);
      if (it == running_.end()) continue;
      reaped.push_back(std::move(it->second));
      running_.erase(it);
    }
    finished_.clear();
    const uint64_t id = next_id_++;
    // The new thread reports its end under mu_, which is held here until it
    // is in the map, so its id is always found when reaped.
    running_.emplace(id, std::jthread([this, id, fn = std::move(fn)](std::stop_token stop) {
                       fn(stop);
                       MutexLock done(mu_);
                       finished_.push_back(id);
                     }));
  }
  // These threads have returned from their task (or are about to): joining
  // outside the lock lets them report their end.
  for (auto& t : reaped) t.join();
  return true;
}

void TaskGroup::StopAndJoin() {
  std::map<uint64_t, std::jthread> all;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    all.swap(running_);
  }
  for (auto& [id, t] : all) t.request_stop();
  for (auto& [id, t] : all) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tidemill::processor
