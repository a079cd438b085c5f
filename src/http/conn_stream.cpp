/*
 * Moves bytes between a socket and one string buffer whose unread part starts at pos_. Each recv
 * and send passes MSG_DONTWAIT, so blocking happens only in WaitFd's poll, where a deadline bounds
 * it. Fill adds its waiting time and received bytes to waited_ and window_bytes_, from which
 * WaitReadable judges the client's rate; FillNow touches neither.
 */
#include "http/conn_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tidemill::http {

namespace {

constexpr size_t kRecvChunk = 16 * 1024;

int MillisUntil(Clock::time_point deadline) {
  // Rounded up, so 0.4 ms left polls for 1 ms instead of returning at once as a time-out.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    // The deadline is absolute, so a signal restarts the poll with only the time left.
    if (errno != EINTR) return false;
  }
}

ssize_t ConnStream::FillNow(bool* failed) {
  *failed = false;
  char chunk[kRecvChunk];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) *failed = true;
    return n;
  }
}

void ConnStream::Compact() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (buf_.empty()) {
    // Unlike clear(), the swap releases the capacity too.
    std::string().swap(buf_);
  } else if (buf_.capacity() > 4 * kRecvChunk && buf_.size() < kRecvChunk) {
    std::string keep(buf_);
    buf_.swap(keep);
  }
}

bool ConnStream::WaitReadable() {
  const auto start = Clock::now();
  auto deadline = start + limits_.io_timeout;
  const bool short_of_rate = window_bytes_ < limits_.min_rate_bytes;
  // With a 10 s window, 4 s already waited and too few bytes so far, this wait ends after 6 s at
  // most.
  if (short_of_rate) deadline = std::min(deadline, start + (limits_.min_rate_window - waited_));
  bool ready = WaitFd(fd_, POLLIN, deadline);
  // Only time spent in the wait counts, so a slow handler is not charged to the client.
  waited_ += Clock::now() - start;
  if (waited_ >= limits_.min_rate_window) {
    if (window_bytes_ < limits_.min_rate_bytes) return false;  // too slow: give up the request
    waited_ = {};
    window_bytes_ = 0;
  }
  return ready;
}

ssize_t ConnStream::Fill() {
  // Consumed bytes go first, so the buffer never holds more than one
  // receive and a partial line, however many small pieces a body comes in.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!WaitReadable()) return -1;
  char chunk[kRecvChunk];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReadable()) return -1;
      continue;
    }
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      Count(static_cast<size_t>(n));
    }
    return n;
  }
}

bool ConnStream::WaitWritable() const { return WaitFd(fd_, POLLOUT, Clock::now() + limits_.write_timeout); }

bool ConnStream::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Each wait gets a fresh write time-out; it does not cover the whole of the data.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable()) continue;
    return false;
  }
  return true;
}

}  // namespace tidemill::http
