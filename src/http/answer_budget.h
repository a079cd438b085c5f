// The memory answers take, as one budget with one rule. It counts the
// answers the reactor holds for clients still taking them, and sets room
// aside for each answer being made on a request thread, from the moment its
// request may start until the answer is made: as much as the largest answer
// made lately, and no less than the limit's share of one request thread
// (so that, before any answer's size is known, the request threads together
// set aside the whole limit). A request starts only when what is held, what
// is set aside and its own share fit within the limit, or when nothing at
// all is held or set aside (so that one answer larger than the limit still
// goes out, alone). A request that does not fit waits, holding no thread and no
// answer, and the answers already held are never cut for it while their
// clients take them.
//
// Room set aside for a request whose handler has run for `kSetAsideFor`
// no longer counts: such a handler is at work of its own (an upload, a
// sync), and a few of them must not keep every other request waiting.
//
// Thread-safety: every operation from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "base/mutex.h"

namespace tidemill::http {

class AnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // Which room set aside a request holds; 0: none.
  using Ticket = uint64_t;

  static constexpr std::chrono::milliseconds kSetAsideFor{std::chrono::seconds(2)};
  // How long the largest answer made is remembered, at least.
  static constexpr std::chrono::milliseconds kRemember{std::chrono::seconds(10)};

  // `limit` bytes in all; each request thread's share is `limit / threads`.
  AnswerBudget(size_t limit, size_t threads);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Sets room aside for a request about to make its answer; 0 when it
  // does not fit now.
  Ticket Admit(Clock::time_point now);
  // The request of `ticket` begins its handler: the room set aside for it
  // counts for `kSetAsideFor` from now.
  void Started(Ticket ticket, Clock::time_point now);
  // The request of `ticket` (0: one that had none set aside) is done: its
  // answers took up to `made` bytes, and it left `held` of them for the
  // reactor to hold. Its room set aside is given back and what is left
  // counted as held.
  void Made(Ticket ticket, size_t made, size_t held, Clock::time_point now);
  // Gives back the room set aside for a request that made no answer.
  void Release(Ticket ticket);
  // What the reactor holds went from `before` to `after` bytes.
  void Hold(size_t before, size_t after);

  // Bytes held past the limit, or past what lets the next request start
  // (when `for_next`): what closing stalled clients must free; 0 when
  // nothing need go.
  size_t Excess(bool for_next, Clock::time_point now);
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  struct SetAside {
    size_t bytes;
    Clock::time_point started;  // max() until the handler begins
  };
  // Room set aside that still counts; drops what has lapsed.
  size_t Reserved(Clock::time_point now) TM_REQUIRES(mu_);
  // The rule: what the next request lacks to start (0: it may start).
  size_t Lacking(Clock::time_point now) TM_REQUIRES(mu_);
  size_t Share(Clock::time_point now) TM_REQUIRES(mu_);

  const size_t limit_;
  const size_t least_share_;
  std::atomic<size_t> held_{0};
  Mutex mu_;
  std::map<Ticket, SetAside> set_aside_ TM_GUARDED_BY(mu_);
  size_t reserved_ TM_GUARDED_BY(mu_) = 0;  // the sum of set_aside_
  Ticket next_ticket_ TM_GUARDED_BY(mu_) = 0;
  // The largest answers made in the current and the last period of
  // `kRemember`.
  size_t largest_ TM_GUARDED_BY(mu_) = 0;
  size_t largest_before_ TM_GUARDED_BY(mu_) = 0;
  Clock::time_point period_start_ TM_GUARDED_BY(mu_){};
};

}  // namespace tidemill::http
