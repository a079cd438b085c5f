// A budget of decompressed bytes shared by everything that holds a whole
// archive in memory at once (the normaliser), so that any number of hostile
// books at the same time cost no more than one budget. A reader reserves
// what its archive declares before it starts, waiting while others hold the
// budget (clamped to the capacity, so one book always fits once it is
// alone), and grows its lease without waiting when the archive inflates
// beyond what it declared; a growth that does not fit is refused.
//
// A wait is bounded: it ends when the caller's context ends, and past the
// budget's longest wait it fails with the advice to try again later (a
// reservation waits only while other books hold the budget). A holder never
// reserves again: it grows its lease, or lets it go first, so no book ever
// waits for budget it holds itself.
//
// Thread-safety: an InflateBudget is shared by any number of threads; an
// InflateLease belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tidemill::epub {

class InflateBudget;

// Bytes held from a budget until Release or destruction.
class InflateLease {
 public:
  InflateLease() = default;
  InflateLease(InflateLease&& other) noexcept;
  InflateLease& operator=(InflateLease&& other) noexcept;
  InflateLease(const InflateLease&) = delete;
  InflateLease& operator=(const InflateLease&) = delete;
  ~InflateLease() { Release(); }

  int64_t bytes() const { return bytes_; }
  // Holds `total` bytes in all, taking the difference from the budget
  // without waiting. Refused (nothing changes) when the budget has not that
  // much left: with the advice to try again later while other leases hold
  // part of it, else as a book larger than the whole budget. A lease of no
  // budget holds anything.
  [[nodiscard]] Status GrowTo(int64_t total);
  void Release();

 private:
  friend class InflateBudget;
  InflateLease(InflateBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
  InflateBudget* budget_ = nullptr;
  int64_t bytes_ = 0;
};

class InflateBudget {
 public:
  // How long a reservation waits for room at most, unless told otherwise.
  static constexpr std::chrono::milliseconds kMaxWait = std::chrono::seconds(60);

  explicit InflateBudget(int64_t capacity, std::chrono::milliseconds max_wait = kMaxWait)
      : capacity_(capacity), max_wait_(max_wait) {}
  InflateBudget(const InflateBudget&) = delete;
  InflateBudget& operator=(const InflateBudget&) = delete;

  // The service's one budget: as much as one archive may decompress.
  static InflateBudget& Service();

  // Waits until `bytes` (at most the capacity) are free and holds them.
  // Errors: the context's end, as a cancellation ("EPUB work stopped"), and
  // "... is taken by other books; try again later" past the longest wait.
  [[nodiscard]] Result<InflateLease> Reserve(int64_t bytes, const Context& ctx);

  int64_t capacity() const { return capacity_; }
  // Bytes held by leases now.
  int64_t held();
  // Reservations waiting for room now.
  int waiting();

 private:
  friend class InflateLease;
  // Takes `bytes` more for a lease of `own` bytes; the refusal says whose
  // fault it is.
  Status TryTake(int64_t own, int64_t bytes);
  void Give(int64_t bytes);
  void Wake();
  Error Busy() const;

  const int64_t capacity_;
  const std::chrono::milliseconds max_wait_;
  Mutex mu_;
  std::condition_variable cv_;
  int64_t held_ TM_GUARDED_BY(mu_) = 0;
  int waiting_ TM_GUARDED_BY(mu_) = 0;
};

}  // namespace tidemill::epub
