// One client connection between the reactor and the request threads: its
// stream, where it came from, the request whose head has been read, and the
// answer bytes still to be sent. Prepare reads the next head off the buffer;
// ServeConnection answers the requests that are ready, on a request thread.
//
// Thread-safety: a Connection is owned by the front thread until its first
// bytes come, by the reactor while it waits and by one request thread while
// it is served, never by two at once. BodySlots may be
// used from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/answer_pipe.h"
#include "http/answer_writer.h"
#include "http/conn_stream.h"
#include "http/request_parser.h"
#include "http/transport.h"

namespace tidemill::http {

// What becomes of a connection once its answer is out.
enum class After { kNext, kClose, kLingerAndClose };

// Where a connection is in its life. A new one waits for its head; once the
// head is read it waits, with the reactor, for its body, for a body slot or
// for answer room, and then a request thread serves it. The thread writes
// the answer, or leaves the rest to the reactor to send (a streamed one as
// its producer writes it), and hands the connection back to wait for its
// next head, or to linger after a refusal. Any state may close.
//
//   kAwaitingHead     ─► kReadingBody | kAwaitingSlot | kAwaitingRoom | kServed
//                        | kSending (a refusal)
//   kReadingBody      ─► kAwaitingSlot (too many bodies held) | kAwaitingRoom | kServed
//   kAwaitingSlot     ─► kServed
//   kAwaitingRoom     ─► kServed
//   kServed           ─► kAwaitingHead | kSending | kAwaitingProducer | kLingering
//   kSending          ─► kAwaitingProducer | kAwaitingHead (next request) | kLingering
//   kAwaitingProducer ─► kSending
//   any               ─► kClosed
//
// The reactor holds it in every state but kServed; the front thread holds
// a new one, in kAwaitingHead, until its first bytes come.
enum class ConnState {
  kAwaitingHead,      // the request line and headers are arriving
  kReadingBody,       // a small body is read before a thread is taken
  kAwaitingSlot,      // a body read as it comes waits for a body slot
  kAwaitingRoom,      // the request waits in turn for answer room
  kServed,            // a request thread has it
  kSending,           // the answer goes out as the client takes it
  kAwaitingProducer,  // a streamed answer waits for its producer's next bytes
  kLingering,         // a refusal went out; what the client still sends is dropped
  kClosed,
};

// Whether a connection may go from `from` to `to`: the moves listed above.
constexpr bool CanMove(ConnState from, ConnState to) {
  using S = ConnState;
  if (from == to || to == S::kClosed) return from != S::kClosed;
  switch (from) {
    case S::kAwaitingHead:
      return to == S::kReadingBody || to == S::kAwaitingSlot || to == S::kAwaitingRoom || to == S::kServed ||
             to == S::kSending;
    case S::kReadingBody: return to == S::kAwaitingSlot || to == S::kAwaitingRoom || to == S::kServed;
    case S::kAwaitingSlot:
    case S::kAwaitingRoom: return to == S::kServed;
    case S::kServed:
      return to == S::kAwaitingHead || to == S::kSending || to == S::kAwaitingProducer || to == S::kLingering;
    case S::kSending: return to == S::kAwaitingProducer || to == S::kAwaitingHead || to == S::kLingering;
    case S::kAwaitingProducer: return to == S::kSending;
    case S::kLingering:
    case S::kClosed: return false;
  }
  return false;
}

// A request whose head was read, waiting for its body or its turn.
struct ParsedRequest {
  Request req;
  std::unique_ptr<RequestParser> parser;
  // Bytes the buffer must hold (the body) before a thread takes it; read
  // by a thread as it comes when `streamed`.
  size_t need = 0;
  bool streamed = false;
  // The body stopped short (the client left or was too slow): the handler
  // sees it fail.
  bool cut = false;
};

// Answer bytes the reactor sends when the request's thread could not.
struct Outgoing {
  Outgoing() = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  // A producer still writing into `pipe` learns that its reader is gone.
  ~Outgoing() {
    if (pipe) pipe->Close();
  }

  // The memory the answer holds while it waits to be sent.
  size_t Held() const { return wire.bytes.capacity() + wire.body.capacity() + (pipe ? pipe_capacity : 0); }

  Wire wire;
  size_t sent = 0;     // of wire.bytes, then of wire.body
  uint64_t moved = 0;  // all bytes sent so far
  After after = After::kNext;
  // A streamed answer: once the head is out, the body comes from here.
  std::shared_ptr<AnswerPipe> pipe;
  size_t pipe_capacity = 0;
};

// Called from a producer's thread when a streamed answer of the connection
// on `fd` has bytes again for the reactor to send; `pipe` tells a later
// connection on the same descriptor apart.
using StreamReady = std::function<void(int fd, const AnswerPipe* pipe)>;

struct Connection {
  Connection(int fd, const StreamLimits& limits) : stream(fd, limits) {}

  ConnState state() const { return state_; }
  // Every change of state goes through here, and only along the moves
  // CanMove allows.
  void MoveTo(ConnState next) {
    assert(CanMove(state_, next));
    state_ = next;
  }

  ConnStream stream;
  std::string remote_addr;
  int remote_port = -1;
  size_t served = 0;  // requests answered
  // The head's first byte must come by `first_byte_by`, the whole of it by
  // `head_by`.
  Clock::time_point first_byte_by;
  Clock::time_point head_by;
  size_t scanned = 0;  // buffered bytes already searched for the head's end
  std::unique_ptr<ParsedRequest> parsed;
  std::unique_ptr<Outgoing> out;
  bool slot = false;  // holds a body slot
  // A streamed answer's producer, to run once the connection is back with
  // the reactor.
  PendingStream pending;

  // --- the reactor's bookkeeping ---
  uint64_t timer = 0;  // which of the reactor's timers for it counts
  size_t held = 0;     // read-buffer bytes counted against the head budget
  size_t body_held = 0;  // body bytes counted against the body budget
  size_t answer_held = 0;  // answer bytes counted against the answer budget
  uint64_t ticket = 0;  // the answer room set aside for the request being served
  size_t made = 0;  // the largest answer it made, as held before sending
  uint32_t events = 0;
  bool registered = false;
  Clock::time_point phase_by;  // the deadline of the current wait
  Clock::time_point progress_at;  // the last bytes moved
  // Answer bytes written with SendNow, and of those the client's kernel
  // had acknowledged when last asked.
  uint64_t written = 0;
  int64_t acked = 0;
  size_t window_bytes = 0;  // body bytes in the current rate window

  // When the reactor gives up waiting for a head: for the first byte while
  // nothing is buffered, else for the rest of the head.
  Clock::time_point HeadDeadline() const {
    return stream.buffered().empty() ? std::min(first_byte_by, head_by) : head_by;
  }

 private:
  ConnState state_ = ConnState::kAwaitingHead;
};

// A bounded number of streamed bodies read at once, each by a thread.
class BodySlots {
 public:
  BodySlots(size_t count, std::function<void()> on_release)
      : free_(static_cast<int64_t>(count)), on_release_(std::move(on_release)) {}
  bool TryTake() {
    int64_t n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void Release() {
    ++free_;
    if (on_release_) on_release_();
  }

 private:
  std::atomic<int64_t> free_;
  const std::function<void()> on_release_;
};

enum class HeadState { kPartial, kReady, kTooLarge };

// Whether the buffered bytes hold a whole head (its length in `head_len`),
// not yet one, or more than `max_bytes` without its end.
HeadState ScanHead(Connection& conn, size_t max_bytes, size_t* head_len);

enum class Ready {
  kPartial,   // no whole head yet
  kBody,      // the head is read; its body is still arriving
  kStreamed,  // the body is read as it comes, by a thread holding a slot
  kServe,     // head and body are in the buffer
  kRefused,   // `out` holds the refusal
};

// Reads the next head off the buffer (when not already read) and says what
// the request waits for.
Ready Prepare(Connection& conn, const TransportOptions& options);

// How far SendNow got.
enum class Sent {
  kAll,       // the whole answer is out
  kMore,      // the client takes no more now, or the limit was reached
  kProducer,  // a streamed answer waits for its producer's next bytes
  kFailed,    // the client is gone, or the answer cannot be finished
};

// Sends what `conn.out` still holds without waiting (its file part only
// with `files`: a thread with SIGPIPE blocked), at most about `limit` bytes.
Sent SendNow(Connection& conn, bool files, uint64_t limit = UINT64_MAX);

// What serving a connection needs besides the connection.
struct ServeSetup {
  const Router& router;
  const TransportOptions& options;
  BodySlots& slots;
  StreamReady stream_ready;
  // Runs a task on a producer's thread later (a stepped answer's next
  // steps).
  std::function<void(std::function<void()>)> run_later;
};

// Serves the requests that are ready, in order, on the calling thread (only
// the first with `one_request`). True when the connection goes back to the
// reactor, in the state it is to go on from (waiting for a head or a body,
// sending `out` or waiting for its producer, or lingering); false when it
// is over (the caller closes it). A streamed answer leaves
// its producer in `conn.pending`, for the caller to run once the
// connection is handed back.
bool ServeConnection(Connection& conn, const ServeSetup& setup, bool one_request);

}  // namespace tidemill::http
