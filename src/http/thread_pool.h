// Threads on demand, in lanes: each task runs on a thread of its lane, an
// idle one when there is one, else a new one up to the lane's cap; past the
// cap tasks wait in the lane's queue. New threads are started by a thread of
// the pool's own, never by the caller of Enqueue, so queueing a task costs a
// short lock and nothing more. Idle threads retire after a while, so a burst
// leaves nothing behind. Tasks of the HTTP transport are requests in
// progress; connections that only wait hold no thread, quick requests have a
// small lane of their own, so they never queue behind heavy ones, and the
// producers of streamed answers that wait for their clients have another,
// so they never hold up a request.
//
// Thread-safety: Enqueue from any thread; Shutdown (also run by the
// destructor) runs every task already queued and joins every thread.
#pragma once

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tidemill::http {

// The scheduling slice the kernel gives the calling thread, in ns; 0 where
// it reports none. Threads of the quick lane ask for the shortest it grants.
uint64_t SchedulingSlice();

// Asks the scheduler to run the calling thread in the shortest slices it
// grants, so it runs at once when woken on a busy machine.
void RunInShortSlices();

class ThreadsOnDemand {
 public:
  enum class Lane { kMain, kQuick, kProducer };

  // `max_threads` for the main lane, `quick_threads` for the quick one,
  // `producer_threads` (0: as many as the main lane) for producers.
  ThreadsOnDemand(size_t max_threads, size_t quick_threads, std::chrono::milliseconds idle_retire,
                  size_t producer_threads = 0);
  ~ThreadsOnDemand();
  ThreadsOnDemand(const ThreadsOnDemand&) = delete;
  ThreadsOnDemand& operator=(const ThreadsOnDemand&) = delete;

  void Enqueue(std::function<void()> fn, Lane lane = Lane::kMain);
  void Shutdown();

 private:
  class WakeCall;
  struct LaneState {
    size_t max = 1;
    std::deque<std::function<void()>> jobs;
    size_t live = 0;  // started or being started
    size_t idle = 0;  // counted idle from their start
    // The idle threads asleep, the latest last: a task wakes exactly one
    // of them, by a call that never waits for the threads woken before.
    std::vector<WakeCall*> asleep;
    // Threads still to be started for queued tasks.
    size_t Wanted() const {
      const size_t short_of = jobs.size() > idle ? jobs.size() - idle : 0;
      return std::min(short_of, max - live);
    }
  };
  struct Start {
    ThreadsOnDemand* pool;
    Lane lane;
  };

  static void* Main(void* start);
  void Spawner(std::stop_token stop);
  void Run(Lane lane);
  LaneState& Of(Lane lane) TM_REQUIRES(mu_) { return lanes_[static_cast<size_t>(lane)]; }

  const std::chrono::milliseconds idle_retire_;
  Mutex mu_;
  std::condition_variable spawn_cv_;
  std::array<LaneState, 3> lanes_ TM_GUARDED_BY(mu_);
  std::vector<pthread_t> workers_ TM_GUARDED_BY(mu_);
  std::vector<pthread_t> retired_ TM_GUARDED_BY(mu_);
  bool shutdown_ TM_GUARDED_BY(mu_) = false;
  std::jthread spawner_;  // last: stopped and joined first
};

}  // namespace tidemill::http
