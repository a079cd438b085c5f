#include "epub/inflate_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "epub/zip_reader.h"

namespace tidemill::epub {

InflateLease::InflateLease(InflateLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

InflateLease& InflateLease::operator=(InflateLease&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Status InflateLease::GrowTo(int64_t total) {
  if (budget_ == nullptr || total <= bytes_) return Ok();
  if (auto st = budget_->TryTake(bytes_, total - bytes_); !st) return st;
  bytes_ = total;
  return Ok();
}

void InflateLease::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

InflateBudget& InflateBudget::Service() {
  static InflateBudget budget(kMaxArchiveReadBytes);
  return budget;
}

Result<InflateLease> InflateBudget::Reserve(int64_t bytes, const Context& ctx) {
  bytes = std::clamp<int64_t>(bytes, 0, capacity_);
  // The context's end wakes the wait; the registration goes before the
  // lock is taken again, as its callback takes it.
  const Context::Registration woken = ctx.OnDone([this] { Wake(); });
  const auto until = std::chrono::steady_clock::now() + max_wait_;
  bool fits = false;
  {
    CondLock lock(mu_);
    ++waiting_;
    fits = lock.WaitUntil(cv_, until, [&]() TM_NO_THREAD_SAFETY_ANALYSIS {
      return ctx.Done() || held_ + bytes <= capacity_;
    });
    --waiting_;
    fits = fits && !ctx.Done();
    if (fits) held_ += bytes;
  }
  if (ctx.Done()) return Fail(Error::Cancelled("EPUB work stopped"));
  if (!fits) return Fail(Busy());
  return InflateLease(this, bytes);
}

int64_t InflateBudget::held() {
  MutexLock lock(mu_);
  return held_;
}

int InflateBudget::waiting() {
  MutexLock lock(mu_);
  return waiting_;
}

Error InflateBudget::Busy() const {
  return Error::Unavailable(fmt::format(
      "EPUB work: the service's budget of {} bytes to decompress is taken by other books; try again later",
      capacity_));
}

Status InflateBudget::TryTake(int64_t own, int64_t bytes) {
  MutexLock lock(mu_);
  if (held_ + bytes <= capacity_) {
    held_ += bytes;
    return Ok();
  }
  // Alone, the book itself is larger than the budget: waiting would not help.
  if (held_ > own) return Fail(Busy());
  return Fail(Error::Invalid(
      fmt::format("EPUB work: the book decompresses to more than the limit of {} bytes", capacity_)));
}

void InflateBudget::Give(int64_t bytes) {
  {
    MutexLock lock(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

void InflateBudget::Wake() {
  // Taken and let go so that a waiter between its check and its wait does
  // not miss the news.
  { MutexLock lock(mu_); }
  cv_.notify_all();
}

}  // namespace tidemill::epub
