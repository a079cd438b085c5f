// Frees large buffers on a thread of its own. A buffer of a few hundred KiB
// or more is a mapping of its own, and handing it back to the system takes
// the process's memory map, which dozens of busy request threads may hold
// for milliseconds at a time: the reactor, which sends the answers and so
// ends with their bodies, must not wait for that.
//
// Thread-safety: Take from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tidemill::http {

class BufferDisposer {
 public:
  // Buffers at least this large are taken; smaller ones cost nothing to
  // free where they are.
  static constexpr size_t kLargeBytes = 128 << 10;

  // At most `max_bytes` wait to be freed; past that a buffer is left to the
  // caller, so a thread that falls behind never holds more than that.
  explicit BufferDisposer(size_t max_bytes);
  ~BufferDisposer();
  BufferDisposer(const BufferDisposer&) = delete;
  BufferDisposer& operator=(const BufferDisposer&) = delete;

  // Takes `s`'s buffer, leaving `s` empty, when it is large and there is
  // room; else leaves it where it is.
  void Take(std::string& s);

 private:
  void Run(std::stop_token stop);

  const size_t max_bytes_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> waiting_ TM_GUARDED_BY(mu_);
  size_t bytes_ TM_GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace tidemill::http
