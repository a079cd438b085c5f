// Threads on demand: each task runs on a thread of its own, an idle one when
// there is one, else a new one up to a cap; past the cap tasks wait for a
// thread. Idle threads retire after a while, so a burst leaves nothing
// behind. Tasks of the HTTP transport are requests in progress; connections
// that only wait hold no thread.
//
// Thread-safety: Enqueue from any thread; Shutdown (also run by the
// destructor) joins every thread after the tasks already queued have run.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/mutex.h"

namespace tidemill::http {

class ThreadsOnDemand {
 public:
  ThreadsOnDemand(size_t max_threads, std::chrono::milliseconds idle_retire);
  ~ThreadsOnDemand();
  ThreadsOnDemand(const ThreadsOnDemand&) = delete;
  ThreadsOnDemand& operator=(const ThreadsOnDemand&) = delete;

  void Enqueue(std::function<void()> fn);
  void Shutdown();

 private:
  static void* Main(void* pool);
  void Spawn() TM_REQUIRES(mu_);
  void Run();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_retire_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ TM_GUARDED_BY(mu_);
  std::vector<pthread_t> workers_ TM_GUARDED_BY(mu_);
  std::vector<pthread_t> retired_ TM_GUARDED_BY(mu_);
  size_t live_ TM_GUARDED_BY(mu_) = 0;
  size_t idle_ TM_GUARDED_BY(mu_) = 0;
  bool shutdown_ TM_GUARDED_BY(mu_) = false;
};

}  // namespace tidemill::http
