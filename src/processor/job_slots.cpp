#include "processor/job_slots.h"

namespace tidemill::processor {

JobSlots::JobSlots(int64_t max) : max_(max > 0 ? max : 1) {}

bool JobSlots::Acquire() {
  CondLock lock(mu_);
  lock.Wait(cond_, [this] {
    mu_.AssertHeld();
    return closed_ || used_ < max_;
  });
  if (closed_) return false;
  ++used_;
  return true;
}

void JobSlots::Release() {
  {
    MutexLock lock(mu_);
    if (used_ > 0) --used_;
  }
  cond_.notify_all();
}

void JobSlots::SetMax(int64_t n) {
  {
    MutexLock lock(mu_);
    max_ = n > 0 ? n : 1;
  }
  cond_.notify_all();
}

void JobSlots::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cond_.notify_all();
}

int64_t JobSlots::max() const {
  MutexLock lock(mu_);
  return max_;
}

int64_t JobSlots::used() const {
  MutexLock lock(mu_);
  return used_;
}

}  // namespace tidemill::processor
