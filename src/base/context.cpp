#include "base/context.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace tidemill {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;          // guarded by mu
  bool timed_out = false;     // guarded by mu
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  // The callback Finish is running outside the lock, and on which thread, so
  // that unregistering it can wait for it to return.
  uint64_t running_id = 0;                              // guarded by mu
  std::thread::id running_thread;                       // guarded by mu
  std::shared_ptr<State> parent;
  uint64_t parent_registration = 0;
  std::jthread timer;  // ends the context at its deadline
  std::stop_callback<std::function<void()>>* stop_cb = nullptr;

  ~State() {
    delete stop_cb;
    if (timer.joinable()) {
      // The last reference may be dropped by the timer thread itself.
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.request_stop();
        timer.join();
      }
    }
    if (parent) parent->Unregister(parent_registration);
  }

  void Finish(bool by_timeout) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    // Err has reported the deadline since it passed, even if the timer thread
    // has not run yet: a cancel arriving in between must not change the reason.
    timed_out = by_timeout || (deadline && Clock::now() >= *deadline);
    cv.notify_all();
    // One at a time, so that a callback unregistered meanwhile never starts
    // and one unregistered while it runs is waited for.
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      running_thread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      node.mapped() = nullptr;  // drop what it captured before others look again
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  bool IsDone() {
    std::lock_guard lock(mu);
    if (!done && deadline && Clock::now() >= *deadline) {
      // The timer thread may lag; report the deadline as soon as it passes.
      return true;
    }
    return done;
  }

  uint64_t Register(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (done) {
      lock.unlock();
      fn();
      return 0;
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // Once it returns, the callback is neither running nor going to run
  // (unless it is the caller itself, running on this thread).
  void Unregister(uint64_t id) {
    if (id == 0) return;
    std::unique_lock lock(mu);
    callbacks.erase(id);
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }
};

Context::Context() : state_(nullptr) {}

Context Context::Background() { return Context(); }

namespace {

// The child's deadline is fixed before it is registered with the parent:
// from then on the parent's end may finish it on another thread.
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> own_deadline = std::nullopt) {
  auto child = std::make_shared<Context::State>();
  if (parent) child->deadline = parent->deadline;
  if (own_deadline && (!child->deadline || *own_deadline < *child->deadline)) child->deadline = own_deadline;
  if (parent) {
    std::weak_ptr<Context::State> weak = child;
    child->parent = parent;
    child->parent_registration = parent->Register([weak] {
      if (auto c = weak.lock()) {
        bool by_timeout;
        {
          std::lock_guard lock(c->parent->mu);
          by_timeout = c->parent->timed_out;
        }
        c->Finish(by_timeout);
      }
    });
  }
  return child;
}

}  // namespace

Context Context::WithCancel(const Context& parent) { return Context(NewChild(parent.state_)); }

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  const bool earlier = !parent.state_ || !parent.state_->deadline || deadline < *parent.state_->deadline;
  auto child = NewChild(parent.state_, deadline);
  if (earlier) {
    std::weak_ptr<State> weak = child;
    child->timer = std::jthread([weak, deadline](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_until(lock, st, deadline, [] { return false; });
      if (st.stop_requested()) return;
      if (auto c = weak.lock()) c->Finish(true);
    });
  }
  return Context(child);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::FromStopToken(const Context& parent, std::stop_token token) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<State> weak = child;
  child->stop_cb = new std::stop_callback<std::function<void()>>(token, std::function<void()>([weak] {
    if (auto c = weak.lock()) c->Finish(false);
  }));
  return Context(child);
}

void Context::Cancel() const {
  if (state_) state_->Finish(false);
}

bool Context::Done() const { return state_ && state_->IsDone(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->done) return state_->timed_out ? Error::Timeout() : Error::Cancelled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::Timeout();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock lock(state_->mu);
  auto limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return state_->done; });
  return !state_->done && Clock::now() >= until;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;
  r.id_ = state_->Register(std::move(fn));
  if (r.id_ != 0) r.state_ = state_;
  return r;
}

Context::Registration::~Registration() {
  if (state_) state_->Unregister(id_);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Unregister(id_);
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

}  // namespace tidemill
