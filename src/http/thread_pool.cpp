#include "http/thread_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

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

// After the system refused a new thread, the next try waits this long.
constexpr std::chrono::milliseconds kRetryStart{10};

// The kernel's scheduling attributes of a thread (sched_setattr(2)); the C
// library has no wrapper for them.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime_ns;
  uint64_t deadline_ns;
  uint64_t period_ns;
  uint32_t util_min;
  uint32_t util_max;
};

bool OwnSchedAttr(SchedAttr& attr) { return ::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) == 0; }

}  // namespace

// One sleeping thread's wake-up call: a word it sleeps on in the kernel.
// A condition variable's notify may wait for threads it woke earlier that
// the scheduler has not run yet, and the reactor hands tasks over with
// this; setting the word and waking its one sleeper never waits. A call
// made before the thread sleeps is kept. Health p99 against a minimal
// responder's, under 500 clients of a 2 MiB answer: 3.7x with this, 21x
// with one condition variable a lane (bench_http_connections, "2 MiB
// answers").
//
// The call is made under the pool's lock, so the sleeper cannot leave
// before it; the wake-up follows once the lock is released, so the thread
// woken does not at once wait for the lock its caller still holds. The
// sleeper may have left by then: a word nobody sleeps on is woken for
// nothing, or a futex sleeper that took its place wakes early, which
// every futex sleeper is ready for (this one goes round again).
class ThreadsOnDemand::WakeCall {
 public:
  // True when called, false when `timeout` passed first; either way the
  // call is used up.
  bool Await(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (word_.exchange(0) != 0) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(secs.count()),
                          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
      // Returns at once when the word is no longer 0; a signal or a
      // spurious return goes round again.
      (void)::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
    }
  }
  // Makes the call; the word to Ring.
  const void* Call() {
    word_.store(1);
    return &word_;
  }
  static void Ring(const void* word) {
    (void)::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  // The futex word: 32 bits, as the kernel reads it.
  std::atomic<uint32_t> word_{0};
};

// Asks the scheduler to run the calling thread in short slices. When every
// core is busy with long-running request threads, a thread woken for a
// short task then runs within a fraction of a millisecond instead of after
// the running thread's whole slice: health p99 against a minimal
// responder's, under 500 clients of a 2 MiB answer, 3.7x with short slices
// for the quick lane, 8.2x without (bench_http_connections, "2 MiB
// answers"). Its share of the CPU, its policy and its nice value stay as
// they were; a kernel without custom slices ignores or refuses the
// request, which changes nothing else.
void RunInShortSlices() {
  SchedAttr attr{};
  if (!OwnSchedAttr(attr)) return;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  attr.size = sizeof(attr);
  attr.runtime_ns = 100'000;  // the shortest slice the kernel grants
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

uint64_t SchedulingSlice() {
  SchedAttr attr{};
  return OwnSchedAttr(attr) ? attr.runtime_ns : 0;
}

ThreadsOnDemand::ThreadsOnDemand(size_t max_threads, size_t quick_threads, std::chrono::milliseconds idle_retire,
                                 size_t producer_threads)
    : idle_retire_(idle_retire) {
  {
    MutexLock lock(mu_);
    Of(Lane::kMain).max = std::max<size_t>(1, max_threads);
    Of(Lane::kQuick).max = std::max<size_t>(1, quick_threads);
    Of(Lane::kProducer).max = std::max<size_t>(1, producer_threads > 0 ? producer_threads : max_threads);
  }
  spawner_ = std::jthread([this](std::stop_token stop) { Spawner(stop); });
}

ThreadsOnDemand::~ThreadsOnDemand() { Shutdown(); }

void ThreadsOnDemand::Enqueue(std::function<void()> fn, Lane lane) {
  bool queued = false;
  const void* ring = nullptr;
  {
    MutexLock lock(mu_);
    if (!shutdown_) {
      LaneState& l = Of(lane);
      l.jobs.push_back(std::move(fn));
      queued = true;
      // Every idle thread may already be claimed by a queued task.
      if (l.Wanted() > 0) spawn_cv_.notify_one();
      if (!l.asleep.empty()) {
        ring = l.asleep.back()->Call();
        l.asleep.pop_back();
      }
    }
  }
  if (!queued) {
    fn();  // shut down: nothing would run it later
    return;
  }
  if (ring != nullptr) WakeCall::Ring(ring);
}

void ThreadsOnDemand::Shutdown() {
  {
    MutexLock lock(mu_);
    shutdown_ = true;
  }
  spawn_cv_.notify_all();
  if (spawner_.joinable()) spawner_.join();
  std::vector<pthread_t> all;
  {
    MutexLock lock(mu_);
    all.swap(retired_);
    all.insert(all.end(), workers_.begin(), workers_.end());
    workers_.clear();
    for (LaneState& l : lanes_) {
      for (WakeCall* sleeper : l.asleep) WakeCall::Ring(sleeper->Call());
      l.asleep.clear();
    }
  }
  for (pthread_t t : all) ::pthread_join(t, nullptr);
  // Tasks no thread was started for still run: each owns what it serves.
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      for (LaneState& l : lanes_) {
        if (l.jobs.empty()) continue;
        fn = std::move(l.jobs.front());
        l.jobs.pop_front();
        break;
      }
    }
    if (!fn) return;
    fn();
  }
}

void* ThreadsOnDemand::Main(void* start) {
  std::unique_ptr<Start> s(static_cast<Start*>(start));
  if (s->lane == Lane::kQuick) RunInShortSlices();
  s->pool->Run(s->lane);
  return nullptr;
}

void ThreadsOnDemand::Spawner(std::stop_token stop) {
  CondLock lock(mu_);
  for (;;) {
    lock.Wait(spawn_cv_, [this] {
      mu_.AssertHeld();
      return shutdown_ || !retired_.empty() ||
             std::any_of(lanes_.begin(), lanes_.end(), [](const LaneState& l) { return l.Wanted() > 0; });
    });
    mu_.AssertHeld();
    std::vector<pthread_t> done;
    done.swap(retired_);
    // Counted live and idle before they run, so a task queued meanwhile
    // does not ask for another.
    std::vector<Lane> starts;
    for (Lane lane : {Lane::kQuick, Lane::kMain, Lane::kProducer}) {
      LaneState& l = Of(lane);
      const size_t n = shutdown_ ? 0 : l.Wanted();
      l.live += n;
      l.idle += n;
      starts.insert(starts.end(), n, lane);
    }
    const bool over = shutdown_ || stop.stop_requested();
    lock.Unlock();
    for (pthread_t t : done) ::pthread_join(t, nullptr);
    std::vector<pthread_t> started;
    std::vector<Lane> failed;
    for (Lane lane : starts) {
      pthread_attr_t attr;
      ::pthread_attr_init(&attr);
      ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
      pthread_t id{};
      auto* s = new Start{this, lane};
      const int rc = ::pthread_create(&id, &attr, &ThreadsOnDemand::Main, s);
      ::pthread_attr_destroy(&attr);
      if (rc == 0) {
        started.push_back(id);
      } else {
        delete s;
        failed.push_back(lane);
      }
    }
    lock.Relock();
    mu_.AssertHeld();
    workers_.insert(workers_.end(), started.begin(), started.end());
    for (Lane lane : failed) {
      --Of(lane).live;
      --Of(lane).idle;
    }
    if (over) return;
    // No thread to be had now: queued tasks wait for a busy one to free up
    // or for the next try.
    if (!failed.empty()) lock.WaitFor(spawn_cv_, kRetryStart);
  }
}

void ThreadsOnDemand::Run(Lane lane) {
  const pthread_t self = ::pthread_self();
  CondLock lock(mu_);
  mu_.AssertHeld();
  LaneState& l = Of(lane);
  WakeCall wake;
  for (;;) {
    bool woke = true;
    if (l.jobs.empty() && !shutdown_) {
      l.asleep.push_back(&wake);
      lock.Unlock();
      woke = wake.Await(idle_retire_);
      lock.Relock();
      mu_.AssertHeld();
      // Still listed when it timed out, or when a call left over from an
      // earlier race woke it: a thread leaves no call behind for a task to
      // make after it is gone.
      std::erase(l.asleep, &wake);
    }
    if (!l.jobs.empty()) {
      std::function<void()> fn = std::move(l.jobs.front());
      l.jobs.pop_front();
      --l.idle;
      lock.Unlock();
      fn();
      fn = nullptr;
      lock.Relock();
      mu_.AssertHeld();
      ++l.idle;
      continue;
    }
    if (shutdown_) break;
    // Retires once filed by the spawner, so it is joined exactly once.
    const bool filed =
        std::any_of(workers_.begin(), workers_.end(), [self](pthread_t t) { return ::pthread_equal(t, self) != 0; });
    if (!woke && filed) break;
  }
  --l.idle;
  --l.live;
  if (shutdown_) return;  // Shutdown joins every thread it listed
  retired_.push_back(self);
  std::erase_if(workers_, [self](pthread_t t) { return ::pthread_equal(t, self) != 0; });
  spawn_cv_.notify_one();
}

}  // namespace tidemill::http
