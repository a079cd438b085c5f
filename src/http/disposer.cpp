#include "http/disposer.h"

#include <utility>

namespace tidemill::http {

Disposer::Disposer(size_t max_bytes)
    : max_bytes_(max_bytes), thread_([this](std::stop_token stop) { Run(stop); }) {}

Disposer::~Disposer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mu_);
  for (const Item& item : waiting_) item.destroy(item.thing);
}

bool Disposer::Queue(Item item) {
  // One taker at a time in practice: several racing may pass the bound by
  // a little, never by much.
  if (bytes_.load(std::memory_order_relaxed) + item.bytes > max_bytes_) return false;
  bytes_ += item.bytes;
  bool first = false;
  {
    MutexLock lock(mu_);
    first = waiting_.empty();
    waiting_.push_back(item);
  }
  // A thread already at work takes the rest with its next batch: waking it
  // again would only put the taker aside for it.
  if (first) cv_.notify_one();
  return true;
}

void Disposer::Run(std::stop_token stop) {
  std::vector<Item> batch;
  for (;;) {
    {
      CondLock lock(mu_);
      mu_.AssertHeld();
      lock.Wait(cv_, stop, [this] {
        mu_.AssertHeld();
        return !waiting_.empty();
      });
      mu_.AssertHeld();
      if (stop.stop_requested()) return;  // the destructor frees what waits
      batch.swap(waiting_);
    }
    size_t freed = 0;
    for (const Item& item : batch) {
      item.destroy(item.thing);
      freed += item.bytes;
    }
    batch.clear();
    bytes_ -= freed;
  }
}

}  // namespace tidemill::http
