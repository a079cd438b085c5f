// The HTTP/1.1 transport under the router. A front thread accepts
// connections and reads their first bytes: a quick request (health) that is
// whole in them goes straight to its lane, so a reactor busy with heavy
// answers never delays it. One reactor thread owns every other connection
// that is only waiting: idle between
// requests, still sending its request line, headers or a small body, taking
// its answer slowly, or lingering after a refusal. It reads and writes
// without blocking and hands a connection to a request thread only for the
// handler's work; threads come from a pool that grows on demand up to a cap
// sized for the machine and shrinks when idle, started by a thread of the
// pool's own, so the reactor never waits for one; quick requests (health)
// have a small lane of threads of their own. Bodies too large to read first
// (or of unknown length) are read by their handler's thread, and only a few
// such at once, so slow uploads hold up other uploads only. Answers held in
// memory or sent from a file go out from the reactor, and so do streamed
// answers, from a small buffer their producer fills and waits on while it
// is full. Producers run in a lane of threads of their own: one given in
// steps gives its thread back meanwhile, one that writes in one go waits on
// its thread. So idle or slow clients cost a little memory and no request
// thread, and never hold up a new request.
//
// A request's line and headers must arrive whole within one total deadline,
// however the bytes dribble in; keep-alive connections wait a short time for
// the next request; all unfinished heads together have a memory budget, and
// past it the connections holding the most are closed; so have all answers,
// those waiting to be sent and those being made (answer_budget.h): a request
// whose answer finds no room waits, holding no thread, while clients that
// have taken nothing for a while are closed to make room; a client whose
// kernel still acknowledges what it is sent is never closed for it. Bodies
// are framed for
// every method (Content-Length or chunks, handed to handlers as sent) and
// must keep up a minimum rate; a malformed length or encoding is refused
// before any body is read. A client that takes none of its answer for a
// while is closed. A malformed request, an oversized head or a body left
// unread closes the connection after its answer. The number of open
// connections and what the kernel buffers for each are bounded.
//
// Threads. Every thread of the service that touches the transport or
// answers a request, what it does, and what it may block on:
//   - front (one): accepts, reads each new connection's first bytes
//     (waiting at most 50 ms for them), hands a quick request whole in them
//     to the quick lane and every other connection to the reactor. Blocks
//     in epoll_wait and on the state lock and the pool's lock; runs in
//     short slices, so it is woken at once even when every core is busy.
//   - reactor: the thread that calls Serve (the server's Start, on main's
//     thread). Reads heads and small bodies; sends answers held in memory,
//     from files and from stream pipes; runs deadlines and the budgets.
//     Blocks only in epoll_wait, at most 50 ms at a time, and on the short
//     locks below.
//   - spawner (one, ThreadsOnDemand): starts request threads and joins
//     retired ones. Blocks on the pool's condition variable, in
//     pthread_create and in joining a thread that is on its way out.
//   - main lane (up to `max_threads`; default 8 a core, at least 32): a
//     request's middleware and handler, its body read and its answer
//     written. Blocks on whatever a handler waits for (disk, the platform
//     through libcurl, a child process, the service's locks) and on its
//     client: each body wait at most `io_timeout` and under the body rate,
//     each answer write at most `write_stall_timeout`, and
//     `next_request_wait` for a next request.
//   - quick lane (up to `quick_threads`): the same for the requests
//     `quick` names (health, sign-in status polls), in short slices.
//   - producer lane (as many as the main lane): streamed answers'
//     producers (bulk sync, drop import). One that writes in one go blocks
//     in AnswerPipe::Write while its pipe is full, until the reactor takes
//     the bytes or the connection goes; one given in steps never waits for
//     its client: it returns, and is queued again once there is room.
//   - disposer (one, Disposer): frees the answers and connections the
//     reactor is done with. Blocks on its condition variable and in the
//     allocator.
//   - EPUB helpers (up to four a book): started by the request or queue
//     thread that analyses, lints or normalises a book, joined before that
//     call returns. Compute only.
//   - deadline timers (one for each Context given a deadline before its
//     parent's: the AI tool's probe, an S3 upload's abort): sleep until the
//     deadline or the context's end, then cancel it (end the child, abort
//     the transfer).
//   - child readers (two for each child started with its output piped:
//     ffprobe, ffmpeg, the AI tool): poll the pipes until the child or its
//     context ends.
//   - orphan reaper (one, main): waits for SIGCHLD, at most a second, and
//     reaps what children left behind.
//   - signal waiter (one, main): waits for SIGTERM or SIGINT, then stops
//     the app's work and this transport (Stop).
//   - title start (one, main): starts the title services once, holding the
//     title-services lock, for which a title request meanwhile waits.
//   - folder creation (detached, one for each folder being made on a
//     share that may hang): a request waits for it only within its time.
// The service's other threads answer no request but share locks with the
// handlers: the queue processor's loop, clean-up and background passes,
// caption pulses, a task for each running job, the export log's writer and
// an S3 upload's part workers.
//
// Locks, in the order they are taken. Of the transport's own, only two are
// ever held together: the transport's state lock (`Impl::mu_`: stopping,
// connections being served, connections and streams handed back) is taken
// before the answer budget's (a stop gives back the room of a connection it
// cuts). The pool's (ThreadsOnDemand), a pipe's (AnswerPipe), the
// disposer's and the budget's are leaves: nothing is taken under them, and
// the callbacks they hold (a pipe's `on_data` and `on_room`, what the
// disposer frees) run once the lock is released. The
// body slots and the count of open connections are atomics. No transport
// lock is held while a handler, a producer or a free runs, so the lock a
// callback takes (the state lock from a producer, the pool's from the
// disposer, the reactor or the front thread) is never nested in another of
// the transport's.
// On the handlers' path, the route layer has two locks of its own: the
// browser sign-in sessions' (a leaf) and the upload names', taken before
// the job table's (a name is free only when no job reads its file); neither
// is held while a body is read or an answer written, and a streamed
// answer's producer holds no lock while it writes. Below the
// routes, each owner states its order where it declares its locks: the
// title-services lock before the remembered token's (app.h); the job
// table's before the export log's, whose own go fold, journal, entries
// (processor.h, file_tracker.h); in a title library, a cover's lock
// before its project's, before the library's own, which each write holds
// shared (titles/manager.h).
//
// Thread-safety: Bind, then Serve on one thread; Stop from any thread at any
// time, as often as wanted. The owner joins Serve before destroying.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "http/router.h"

namespace tidemill::http {

struct TransportOptions {
  // The request line and headers arrive within this, counted from the
  // connection's start for its first request and from the first byte for
  // later ones.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A keep-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  // After an answer, the request's thread waits this long for the client's
  // next request before the connection goes back to the reactor.
  std::chrono::milliseconds next_request_wait{2};
  // Each wait while a body is read, and for a body slot.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(300)};
  // A client that takes no bytes of its answer for this long is closed.
  std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(60)};
  // While a body is read, every `body_rate_window` spent waiting for the
  // client must bring at least `body_min_bytes`, or the request fails.
  std::chrono::milliseconds body_rate_window{std::chrono::seconds(10)};
  size_t body_min_bytes = 4096;
  // Bodies up to this size are read by the reactor before a thread is
  // taken, while all such bodies together stay under
  // `max_waiting_body_bytes`; others are read as they come by a thread
  // holding one of `body_slots`.
  size_t preread_body_bytes = 1 << 20;
  size_t max_waiting_body_bytes = 256u << 20;
  size_t body_slots = 64;
  // The request line and headers together: 1 MiB, and slack for the
  // request line, which covers any client of the service.
  size_t max_header_bytes = (1 << 20) + 4096;
  // Header lines in one head.
  size_t max_header_lines = 1000;
  // All unfinished heads together; past it, the connections holding the
  // most are closed.
  size_t max_waiting_head_bytes = 64u << 20;
  // Open connections; past it, a new connection is closed at once.
  size_t max_connections = 10000;
  // What the kernel may buffer for one connection, each way (0: the
  // kernel's own tuning): thousands of clients that never read must stay
  // well within what the kernel has for all sockets of the machine, and
  // bytes the kernel holds are outside the answer budget. Under 500
  // clients that never read a 2 MiB answer, the kernel's TCP memory
  // peaked at 12 MiB with 64 KiB and at 785 to 872 MiB with the kernel's
  // own tuning (bench_http_connections, "never-read 2 MiB answers", TCP
  // "mem" of /proc/net/sockstat); under 500 clients reading it, health p99
  // against a minimal responder's was 3.7x and 8.5x ("2 MiB answers").
  int socket_buffer_bytes = 64 << 10;
  size_t max_requests_per_connection = 1000;
  // Request threads: at most this many at once (0: sized for the
  // machine); further requests wait for one in a queue the reactor never
  // waits on. An idle one retires after `thread_idle_retire`.
  size_t max_threads = 0;
  std::chrono::milliseconds thread_idle_retire{std::chrono::seconds(30)};
  // Requests `quick` names (cheap ones, such as a health probe) have
  // threads of their own, at most `quick_threads`, so they never wait
  // behind heavy ones.
  std::function<bool(const Request& req)> quick;
  size_t quick_threads = 4;
  // Answer bytes held for clients still to take them and set aside for
  // answers being made, all together; past it, new requests wait for room
  // and the clients that took nothing for a while, holding the most for the
  // longest, are closed.
  size_t max_answer_bytes = 256u << 20;
  // Headers on every answer unless the handler sets its own, and on the
  // answers the transport writes itself (refused requests).
  std::vector<std::pair<std::string, std::string>> default_headers;
  // A failure that escaped the router's middleware goes here; the answer
  // is an empty 500.
  std::function<void(const Request& req, std::string_view what)> on_crash;
};

class HttpTransport {
 public:
  // Serves `router`, which must outlive the transport.
  explicit HttpTransport(const Router& router, TransportOptions options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds host:port and listens (port 0: a free port); returns the port.
  Result<int> Bind(const std::string& host, int port);
  // Accepts and serves connections until Stop (true) or until the listener
  // fails (false). Returns at once, true, when Stop came first.
  bool Serve();
  // Ends Serve: the listener closes, open connections are cut and request
  // threads joined before Serve returns.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidemill::http
