// Frees, on a thread of its own, what request threads made and the reactor
// is done with: answers and the connections they came on. Freeing memory
// another thread allocated takes that thread's allocator lock, and freeing a
// buffer of a few hundred KiB or more takes the process's memory map; dozens
// of busy request threads may hold either for milliseconds at a time, and
// the reactor must not wait for them.
//
// Thread-safety: Take from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tidemill::http {

class Disposer {
 public:
  // At most `max_bytes` wait to be freed; past that a thing is left to the
  // caller, so a thread that falls behind never holds more than that.
  explicit Disposer(size_t max_bytes);
  ~Disposer();
  Disposer(const Disposer&) = delete;
  Disposer& operator=(const Disposer&) = delete;

  // Takes `thing`, about `bytes` large, leaving it null, when there is
  // room; else leaves it where it is.
  template <class T>
  void Take(std::unique_ptr<T>& thing, size_t bytes) {
    if (!thing) return;
    if (Queue(Item{thing.get(), [](void* p) { delete static_cast<T*>(p); }, Weigh(bytes)})) (void)thing.release();
  }

 private:
  struct Item {
    void* thing;
    void (*destroy)(void*);
    size_t bytes;
  };
  // Small things count as at least this much, which bounds their number.
  static constexpr size_t kLeast = 4096;
  static size_t Weigh(size_t bytes) { return bytes < kLeast ? kLeast : bytes; }

  bool Queue(Item item);
  void Run(std::stop_token stop);

  const size_t max_bytes_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Item> waiting_ TM_GUARDED_BY(mu_);
  std::atomic<size_t> bytes_ = 0;  // taken and not yet freed
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace tidemill::http
