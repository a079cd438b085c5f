// One client connection between the reactor and the request threads: its
// stream, where it came from, and the deadlines of the head it waits for.
// ServeConnection answers the requests whose heads have arrived.
//
// Thread-safety: a Connection is owned by the reactor while it waits and by
// one request thread while it is served, never by both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/conn_stream.h"
#include "http/transport.h"

namespace tidemill::http {

struct Connection {
  Connection(int fd, const StreamLimits& limits) : stream(fd, limits) {}

  ConnStream stream;
  std::string remote_addr;
  int remote_port = -1;
  size_t served = 0;  // requests answered
  // The head's first byte must come by `first_byte_by`, the whole of it by
  // `head_by`.
  Clock::time_point first_byte_by;
  Clock::time_point head_by;
  size_t scanned = 0;  // buffered bytes already searched for the head's end
  uint64_t timer = 0;  // which of the reactor's timers for it counts
  size_t held = 0;     // read-buffer bytes counted against the head budget

  // When the reactor gives up waiting: for the first byte while nothing is
  // buffered, else for the rest of the head.
  Clock::time_point Deadline() const {
    return stream.buffered().empty() ? std::min(first_byte_by, head_by) : head_by;
  }
};

enum class HeadState { kPartial, kReady, kTooLarge };

// Whether the buffered bytes hold a whole head (its length in `head_len`),
// not yet one, or more than `max_bytes` without its end.
HeadState ScanHead(Connection& conn, size_t max_bytes, size_t* head_len);

// Serves the requests whose heads are buffered, in order, on the calling
// thread. True when the connection stays open and goes back to waiting for
// its next head; false when it is over (the caller closes it).
bool ServeConnection(Connection& conn, const Router& router, const TransportOptions& options);

}  // namespace tidemill::http
