// JobSlots is the counting semaphore that bounds how many job runs are under
// way at once. Its size changes at run time; growing it lets waiting runs
// start at once, shrinking it never stops a run that holds a slot (so `used`
// may exceed `max` for a while) and only keeps waiting runs waiting.
//
// Thread-safety: every method may be called from any thread. The slots have
// their own lock; callers must not hold the job table's lock while they wait.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "base/mutex.h"

namespace tidemill::processor {

class JobSlots {
 public:
  // `max` of 0 or less gives 1.
  explicit JobSlots(int64_t max);
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // Waits until a slot is free and takes it. There is no time-out and a job's
  // cancellation does not end the wait; only Close does, and then the answer
  // is false and no slot was taken.
  bool Acquire();
  // Gives a slot back and wakes every waiter.
  void Release();
  // New size (0 or less gives 1); wakes every waiter.
  void SetMax(int64_t n);
  // Wakes every waiter for good: waiting and later Acquire calls fail.
  void Close();

  int64_t max() const;
  int64_t used() const;

 private:
  mutable Mutex mu_;
  std::condition_variable cond_;
  int64_t max_ TM_GUARDED_BY(mu_);
  int64_t used_ TM_GUARDED_BY(mu_) = 0;
  bool closed_ TM_GUARDED_BY(mu_) = false;
};

// Holds one slot taken by Acquire until it goes out of scope.
class SlotHold {
 public:
  explicit SlotHold(JobSlots& slots) : slots_(slots) {}
  ~SlotHold() { slots_.Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  JobSlots& slots_;
};

}  // namespace tidemill::processor
