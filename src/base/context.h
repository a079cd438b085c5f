// Context carries cancellation and an optional deadline to long operations.
// Cancelling a parent cancels every child derived
// from it. A Context is a cheap shared handle; every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tidemill {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that is cancelled when `parent` is, or when Cancel() is called.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that is cancelled when the stop token is requested (for jthreads).
  static Context FromStopToken(const Context& parent, std::stop_token token);

  Context();  // same as Background()

  void Cancel() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // The reason: Cancelled ("cancelled") or Timeout ("timed out"); an empty
  // optional while still live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d` or until the context ends; true when the full time passed.
  bool SleepFor(Clock::duration d) const;
  // Registers a callback that runs once when the context ends (at once if it
  // already has). Returns a handle; destroying it unregisters the callback
  // and, when the callback is running on another thread, waits for it to
  // return (so it must not be destroyed under a lock the callback takes).
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  // Unregisters the callback this handle held before taking the other's.
  Registration& operator=(Registration&&) noexcept;
  ~Registration();

 private:
  friend class Context;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace tidemill
