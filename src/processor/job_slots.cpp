#include "processor/job_slots.h"

#include <utility>
#include <vector>

namespace tidemill::processor {

JobSlots::JobSlots(int64_t max) : max_(max > 0 ? max : 1) {}

bool JobSlots::Enqueue(StartFn start) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(start));
  }
  Dispatch();
  return true;
}

void JobSlots::Release() {
  {
    MutexLock lock(mu_);
    if (used_ > 0) --used_;
  }
  Dispatch();
}

void JobSlots::SetMax(int64_t n) {
  {
    MutexLock lock(mu_);
    max_ = n > 0 ? n : 1;
  }
  Dispatch();
}

void JobSlots::Close() {
  std::deque<StartFn> dropped;
  {
    MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // The start functions go outside the lock: what they hold may take locks
  // of its own when it is destroyed.
}

void JobSlots::Dispatch() {
  while (true) {
    std::vector<StartFn> starts;
    {
      MutexLock lock(mu_);
      while (!closed_ && used_ < max_ && !queue_.empty()) {
        ++used_;
        starts.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (starts.empty()) return;
    bool gave_back = false;
    for (auto& start : starts) {
      if (start()) continue;
      MutexLock lock(mu_);
      if (used_ > 0) --used_;
      gave_back = true;
    }
    // A start that failed freed its slot for the next in line.
    if (!gave_back) return;
  }
}

int64_t JobSlots::max() const {
  MutexLock lock(mu_);
  return max_;
}

int64_t JobSlots::used() const {
  MutexLock lock(mu_);
  return used_;
}

int64_t JobSlots::waiting() const {
  MutexLock lock(mu_);
  return static_cast<int64_t>(queue_.size());
}

}  // namespace tidemill::processor
