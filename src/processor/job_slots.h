// JobSlots bounds how many job runs are under way at once and starts the
// runs that wait for a slot in the order they were queued. A waiting run is
// an entry in a queue, not a thread: its start function is called only once
// a slot is taken for it. The size changes at run time; growing it starts as
// many waiting runs as the new room allows, shrinking it never stops a run
// that holds a slot (so `used` may exceed `max` for a while) and only keeps
// the queue waiting longer.
//
// Thread-safety: every method may be called from any thread. The slots have
// their own lock, which is never held while a start function runs; start
// functions run on the thread that queued a run, freed a slot or resized.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "base/mutex.h"

namespace tidemill::processor {

class JobSlots {
 public:
  // Called with a slot taken for the run; it starts the run's task and
  // returns at once. The task gives the slot back with Release when the run
  // ends. Returning false means nothing started: the slot is given back.
  using StartFn = std::function<bool()>;

  // `max` of 0 or less gives 1.
  explicit JobSlots(int64_t max);
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // Queues a run behind every run queued before; it starts here at once when
  // a slot is free. False once closed: nothing is queued.
  bool Enqueue(StartFn start);
  // Gives a slot back and starts the next waiting run, if any.
  void Release();
  // New size (0 or less gives 1); starts waiting runs the room allows.
  void SetMax(int64_t n);
  // Drops every waiting run (its start function is never called) and
  // refuses later ones. Runs holding a slot are not touched.
  void Close();

  int64_t max() const;
  int64_t used() const;
  // Runs queued and not started yet.
  int64_t waiting() const;

 private:
  // Takes slots for waiting runs while there is room and starts them,
  // outside the lock, in queue order.
  void Dispatch() TM_EXCLUDES(mu_);

  mutable Mutex mu_;
  int64_t max_ TM_GUARDED_BY(mu_);
  int64_t used_ TM_GUARDED_BY(mu_) = 0;
  bool closed_ TM_GUARDED_BY(mu_) = false;
  std::deque<StartFn> queue_ TM_GUARDED_BY(mu_);
};

// Holds one slot taken for a run until it goes out of scope.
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
