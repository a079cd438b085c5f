/*
 * Decides whether another request may start, weighing an atomic count of held bytes and a locked
 * table of reservations against the limit. A ticket from Admit passes through Started and ends in
 * Made, which turns the reservation into held bytes and remembers the answer's size, or in
 * Release, which only drops it. Admit and Excess both ask Lacking about the next request, so they
 * go by the same sum.
 */
#include "http/answer_budget.h"

#include <algorithm>

namespace tidemill::http {

AnswerBudget::AnswerBudget(size_t limit, size_t threads)
    : limit_(limit), least_share_(limit / std::max<size_t>(1, threads)) {}

size_t AnswerBudget::Reserved(Clock::time_point now) {
  for (auto it = set_aside_.begin(); it != set_aside_.end();) {
    const auto& s = it->second;
    // A reservation whose handler has not begun keeps its max() mark and does not lapse, however
    // long it waits.
    if (s.started != Clock::time_point::max() && now - s.started >= kSetAsideFor) {
      reserved_ -= s.bytes;
      it = set_aside_.erase(it);
    } else {
      ++it;
    }
  }
  return reserved_;
}

size_t AnswerBudget::Share(Clock::time_point now) {
  if (now - period_start_ >= kRemember) {
    // With the 10 s period, a call 12 s after its start keeps the largest size as the previous
    // one; a call 25 s after it forgets both.
    largest_before_ = now - period_start_ < 2 * kRemember ? largest_ : 0;
    largest_ = 0;
    period_start_ = now;
  }
  return std::max({least_share_, largest_, largest_before_});
}

size_t AnswerBudget::Lacking(Clock::time_point now) {
  const size_t taken = held_.load(std::memory_order_relaxed) + Reserved(now);
  const size_t need = taken + Share(now);
  // With nothing held or set aside, any answer goes, however large.
  if (taken == 0 || need <= limit_) return 0;
  // With a limit of 100, 60 held, 20 set aside and a share of 30, need is 110 and 10 are lacking.
  return need - limit_;
}

AnswerBudget::Ticket AnswerBudget::Admit(Clock::time_point now) {
  MutexLock lock(mu_);
  if (Lacking(now) > 0) return 0;
  const size_t share = Share(now);
  const Ticket ticket = ++next_ticket_;
  set_aside_.emplace(ticket, SetAside{share, Clock::time_point::max()});
  reserved_ += share;
  return ticket;
}

void AnswerBudget::Started(Ticket ticket, Clock::time_point now) {
  if (ticket == 0) return;
  MutexLock lock(mu_);
  if (auto it = set_aside_.find(ticket); it != set_aside_.end()) it->second.started = now;
}

void AnswerBudget::Made(Ticket ticket, size_t made, size_t held, Clock::time_point now) {
  // Counted held before the room set aside goes, so that the answer never
  // looks like room.
  held_.fetch_add(held, std::memory_order_relaxed);
  MutexLock lock(mu_);
  (void)Share(now);
  largest_ = std::max(largest_, made);
  // A lapsed ticket is no longer in the map, and Reserved has already taken its bytes off.
  if (auto it = set_aside_.find(ticket); ticket != 0 && it != set_aside_.end()) {
    reserved_ -= it->second.bytes;
    set_aside_.erase(it);
  }
}

void AnswerBudget::Release(Ticket ticket) {
  if (ticket == 0) return;
  MutexLock lock(mu_);
  if (auto it = set_aside_.find(ticket); it != set_aside_.end()) {
    reserved_ -= it->second.bytes;
    set_aside_.erase(it);
  }
}

void AnswerBudget::Hold(size_t before, size_t after) {
  if (after >= before) {
    held_.fetch_add(after - before, std::memory_order_relaxed);
  } else {
    held_.fetch_sub(before - after, std::memory_order_relaxed);
  }
}

size_t AnswerBudget::Excess(bool for_next, Clock::time_point now) {
  const size_t held = held_.load(std::memory_order_relaxed);
  if (!for_next) return held > limit_ ? held - limit_ : 0;
  MutexLock lock(mu_);
  return Lacking(now);
}

}  // namespace tidemill::http
