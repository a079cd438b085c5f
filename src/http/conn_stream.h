// One client connection as the request in progress sees it: its socket and
// the bytes read ahead of the current request (the head and whatever came
// with it). Reads wait within deadlines: each wait at most the I/O time-out,
// and while a body is read the client must keep up a minimum rate, so a
// trickle cannot hold a request thread for ever. Consumed bytes are dropped
// as they are read, so a body of any length in pieces of any size costs one
// read buffer.
//
// Thread-safety: used by one thread at a time (the reactor while the
// connection waits for a head, then the thread serving the request).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidemill::http {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (or hung up) or the deadline.
bool WaitFd(int fd, short events, Clock::time_point deadline);

struct StreamLimits {
  // Each wait while a body is read.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(300)};
  // Each wait for the client to take more of an answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // While a body is read, each `min_rate_window` spent waiting for the
  // client must bring at least `min_rate_bytes`.
  std::chrono::milliseconds min_rate_window{std::chrono::seconds(10)};
  size_t min_rate_bytes = 4096;
};

class ConnStream {
 public:
  ConnStream(int fd, StreamLimits limits) : fd_(fd), limits_(limits) {}

  int fd() const { return fd_; }

  // --- read-ahead buffer, filled without blocking by the reactor ---
  // Appends what the socket holds now: bytes read, 0 at the end of the
  // stream, -1 when nothing is there yet (or on failure, with `failed`).
  ssize_t FillNow(bool* failed);
  // The unread bytes.
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) { pos_ += n; }
  // The memory the read buffer holds on to.
  size_t buffer_capacity() const { return buf_.capacity(); }
  // Drops consumed bytes and gives back a buffer grown by a large head.
  void Compact();

  // --- blocking use by the request's thread ---
  // A new body begins: its rate is counted afresh.
  void StartBody() {
    waited_ = {};
    window_bytes_ = 0;
  }
  // Waits for more bytes under the body deadlines and appends them: bytes
  // read, 0 at the end of the stream, -1 on time-out, a rate too low or
  // failure.
  ssize_t Fill();
  // Writes all of `data`; false when the client is gone or stalls.
  bool Write(std::string_view data);
  bool WaitWritable() const;

 private:
  // Waits for bytes: at most the I/O time-out, and no longer than the rate
  // window has left when the window has not yet brought its bytes.
  bool WaitReadable();
  void Count(size_t n) { window_bytes_ += n; }

  const int fd_;
  const StreamLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  Clock::duration waited_{};  // spent waiting in the current rate window
  size_t window_bytes_ = 0;
};

}  // namespace tidemill::http
