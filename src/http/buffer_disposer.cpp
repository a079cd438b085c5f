/*
 * Moves large strings from the calling thread to a worker that frees them in batches. The byte
 * count covers strings both waiting and being freed, so the limit bounds all the memory not yet
 * given back.
 */
#include "http/buffer_disposer.h"

#include <utility>

namespace tidemill::http {

BufferDisposer::BufferDisposer(size_t max_bytes)
    : max_bytes_(max_bytes), thread_([this](std::stop_token stop) { Run(stop); }) {}

BufferDisposer::~BufferDisposer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void BufferDisposer::Take(std::string& s) {
  const size_t bytes = s.capacity();
  // Capacity decides, not length: a short string with a large buffer is taken too.
  if (bytes < kLargeBytes) return;
  {
    MutexLock lock(mu_);
    if (bytes_ + bytes > max_bytes_) return;
    bytes_ += bytes;
    waiting_.push_back(std::move(s));
  }
  s = std::string();
  cv_.notify_one();
}

void BufferDisposer::Run(std::stop_token stop) {
  std::vector<std::string> batch;
  for (;;) {
    {
      CondLock lock(mu_);
      mu_.AssertHeld();
      lock.Wait(cv_, stop, [this] {
        mu_.AssertHeld();
        return !waiting_.empty();
      });
      mu_.AssertHeld();
      // What is still waiting at the stop is freed with the vector.
      if (waiting_.empty()) return;
      batch.swap(waiting_);
    }
    size_t freed = 0;
    for (const std::string& s : batch) freed += s.capacity();
    // Freed with the lock released, so that Take does not wait for it.
    batch.clear();
    MutexLock lock(mu_);
    bytes_ -= freed;
  }
}

}  // namespace tidemill::http
