// Mutex types that carry Clang's thread-safety attributes, so `make analyze`
// (clang -Wthread-safety) checks that guarded state is only touched under its
// lock. Under g++ the attributes compile to nothing. Members guarded by a
// mutex say so with TM_GUARDED_BY(mu_); functions that expect the caller to
// hold it say TM_REQUIRES(mu_). The types are thin wrappers over std::mutex and
// std::shared_mutex and are as thread-safe as those.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#if defined(__clang__)
#define TM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TM_THREAD_ANNOTATION(x)
#endif

#define TM_CAPABILITY(x) TM_THREAD_ANNOTATION(capability(x))
#define TM_SCOPED_CAPABILITY TM_THREAD_ANNOTATION(scoped_lockable)
#define TM_GUARDED_BY(x) TM_THREAD_ANNOTATION(guarded_by(x))
#define TM_PT_GUARDED_BY(x) TM_THREAD_ANNOTATION(pt_guarded_by(x))
#define TM_ACQUIRED_BEFORE(...) TM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TM_ACQUIRED_AFTER(...) TM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TM_REQUIRES(...) TM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TM_REQUIRES_SHARED(...) TM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TM_ACQUIRE(...) TM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TM_ACQUIRE_SHARED(...) TM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TM_RELEASE(...) TM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TM_RELEASE_SHARED(...) TM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TM_RELEASE_GENERIC(...) TM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TM_TRY_ACQUIRE(...) TM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TM_EXCLUDES(...) TM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TM_ASSERT_CAPABILITY(x) TM_THREAD_ANNOTATION(assert_capability(x))
#define TM_RETURN_CAPABILITY(x) TM_THREAD_ANNOTATION(lock_returned(x))
#define TM_NO_THREAD_SAFETY_ANALYSIS TM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tidemill {

// An exclusive lock.
class TM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TM_ACQUIRE() { mu_.lock(); }
  void Unlock() TM_RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds the lock (for callbacks it cannot see
  // through); checks nothing at run time.
  void AssertHeld() const TM_ASSERT_CAPABILITY(this) {}

  // The standard lockable names, so std::unique_lock and
  // std::condition_variable_any work with it.
  void lock() TM_ACQUIRE() { mu_.lock(); }
  void unlock() TM_RELEASE() { mu_.unlock(); }
  bool try_lock() TM_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// A read-write lock.
class TM_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() TM_ACQUIRE() { mu_.lock(); }
  void Unlock() TM_RELEASE() { mu_.unlock(); }
  void ReaderLock() TM_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() TM_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const TM_ASSERT_CAPABILITY(this) {}

  void lock() TM_ACQUIRE() { mu_.lock(); }
  void unlock() TM_RELEASE() { mu_.unlock(); }
  void lock_shared() TM_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TM_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope.
class TM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TM_ACQUIRE(mu) : mu_(&mu), shared_(nullptr) { mu.Lock(); }
  explicit MutexLock(SharedMutex& mu) TM_ACQUIRE(mu) : mu_(nullptr), shared_(&mu) { mu.Lock(); }
  ~MutexLock() TM_RELEASE() {
    if (mu_ != nullptr) mu_->Unlock();
    if (shared_ != nullptr) shared_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
  SharedMutex* shared_;
};

// Holds a SharedMutex shared for its scope.
class TM_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) TM_ACQUIRE_SHARED(mu) : mu_(mu) { mu.ReaderLock(); }
  ~ReaderLock() TM_RELEASE() { mu_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A lock that a condition variable can release while it waits. Wait and
// WaitFor keep the analysis' view that the lock is held across the call,
// which is true again whenever they return.
class TM_SCOPED_CAPABILITY CondLock {
 public:
  explicit CondLock(Mutex& mu) TM_ACQUIRE(mu) : lock_(mu.native()) {}
  ~CondLock() TM_RELEASE() {}
  CondLock(const CondLock&) = delete;
  CondLock& operator=(const CondLock&) = delete;

  // CV is std::condition_variable or std::condition_variable_any.
  template <class CV>
  void Wait(CV& cv) {
    cv.wait(lock_);
  }
  template <class CV, class Pred>
  void Wait(CV& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  // Waits until pred holds or stop is requested; returns pred's last value.
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::stop_token stop, Pred pred) {
    return cv.wait(lock_, std::move(stop), std::move(pred));
  }
  template <class CV, class Duration>
  std::cv_status WaitFor(CV& cv, Duration d) {
    return cv.wait_for(lock_, d);
  }
  template <class CV, class Duration, class Pred>
  bool WaitFor(CV& cv, Duration d, Pred pred) {
    return cv.wait_for(lock_, d, std::move(pred));
  }
  template <class CV, class TimePoint, class Pred>
  bool WaitUntil(CV& cv, TimePoint t, Pred pred) {
    return cv.wait_until(lock_, t, std::move(pred));
  }
  // Releases the lock early (before the scope ends).
  void Unlock() TM_RELEASE() { lock_.unlock(); }
  void Relock() TM_ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tidemill
