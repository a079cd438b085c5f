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
  if (!budget_->TryTake(total - bytes_)) {
    return Fail(
        Error::Invalid(fmt::format("EPUB work: the service's budget of {} bytes to decompress "
                                   "is taken by other books; try again later",
                                   budget_->capacity())));
  }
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

InflateLease InflateBudget::Reserve(int64_t bytes) {
  bytes = std::clamp<int64_t>(bytes, 0, capacity_);
  {
    CondLock lock(mu_);
    lock.Wait(cv_, [&]() TM_NO_THREAD_SAFETY_ANALYSIS { return held_ + bytes <= capacity_; });
    held_ += bytes;
  }
  return InflateLease(this, bytes);
}

int64_t InflateBudget::held() {
  MutexLock lock(mu_);
  return held_;
}

bool InflateBudget::TryTake(int64_t bytes) {
  MutexLock lock(mu_);
  if (held_ + bytes > capacity_) return false;
  held_ += bytes;
  return true;
}

void InflateBudget::Give(int64_t bytes) {
  {
    MutexLock lock(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

}  // namespace tidemill::epub
