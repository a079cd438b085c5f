#include "http/thread_pool.h"

#include <algorithm>

namespace tidemill::http {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TM_HTTP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TM_HTTP_ASAN 1
#endif
#endif

// A request's handlers parse JSON, YAML and XML and call libcurl: room
// enough for those, a quarter of the default that thousands of threads
// would otherwise reserve. Sanitizer frames are larger.
#ifdef TM_HTTP_ASAN
constexpr size_t kThreadStackBytes = size_t{32} << 20;
#else
constexpr size_t kThreadStackBytes = size_t{2} << 20;
#endif

}  // namespace

ThreadsOnDemand::ThreadsOnDemand(size_t max_threads, std::chrono::milliseconds idle_retire)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_retire_(idle_retire) {}

ThreadsOnDemand::~ThreadsOnDemand() { Shutdown(); }

void ThreadsOnDemand::Enqueue(std::function<void()> fn) {
  std::vector<pthread_t> retired;
  {
    MutexLock lock(mu_);
    retired.swap(retired_);
    jobs_.push_back(std::move(fn));
    // Every idle thread may already be claimed by a queued task.
    if (jobs_.size() > idle_ && live_ < max_threads_) Spawn();
  }
  cv_.notify_one();
  for (pthread_t t : retired) ::pthread_join(t, nullptr);
}

void ThreadsOnDemand::Shutdown() {
  std::vector<pthread_t> all;
  {
    MutexLock lock(mu_);
    shutdown_ = true;
    all.swap(retired_);
    all.insert(all.end(), workers_.begin(), workers_.end());
    workers_.clear();
  }
  cv_.notify_all();
  for (pthread_t t : all) ::pthread_join(t, nullptr);
}

void* ThreadsOnDemand::Main(void* pool) {
  static_cast<ThreadsOnDemand*>(pool)->Run();
  return nullptr;
}

void ThreadsOnDemand::Spawn() {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t id{};
  int rc = ::pthread_create(&id, &attr, &ThreadsOnDemand::Main, this);
  ::pthread_attr_destroy(&attr);
  // No thread to be had now: the task waits for a busy one to free up.
  if (rc != 0) return;
  // Filed before the new thread can take mu_, so it always finds itself.
  workers_.push_back(id);
  ++live_;
  ++idle_;  // counted idle from the start, so a second task spawns anew
}

void ThreadsOnDemand::Run() {
  CondLock lock(mu_);
  for (;;) {
    bool woke = lock.WaitFor(cv_, idle_retire_, [this] {
      mu_.AssertHeld();
      return !jobs_.empty() || shutdown_;
    });
    mu_.AssertHeld();
    if (!jobs_.empty()) {
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.Unlock();
      fn();
      fn = nullptr;
      lock.Relock();
      ++idle_;
      continue;
    }
    if (shutdown_ || !woke) break;
  }
  --idle_;
  --live_;
  if (shutdown_) return;  // Shutdown joins every thread it listed
  const pthread_t self = ::pthread_self();
  retired_.push_back(self);
  std::erase_if(workers_, [self](pthread_t t) { return ::pthread_equal(t, self) != 0; });
}

}  // namespace tidemill::http
