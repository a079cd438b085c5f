// The HTTP/1.1 transport under the router. cpp-httplib parses request heads
// and writes answers; this unit owns each connection. Every connection runs
// on a thread of its own, from a pool that grows on demand up to a cap in
// the thousands (idle threads are reused and retire after a while), so idle
// or slow clients never hold a thread that a new request needs. A request's
// line and headers must arrive whole within one total deadline, however the
// bytes dribble in; keep-alive connections wait a short time for the next
// request. Bodies are framed here for every method (Content-Length or
// chunks, handed to handlers as sent); a malformed length or encoding is
// refused before any body is read. A malformed request, an oversized head or
// a body left unread closes the connection after its answer.
//
// This is the one unit that leans on cpp-httplib beyond its public routing
// API: its protected request parser and per-connection hook, its listening
// socket, and the request object it hands the pre-routing handler (answers
// are never compressed nor cut by its range code). tests/api/transport_test.cpp
// pins each of those uses.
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

#include "api/router.h"
#include "base/error.h"

namespace httplib {
struct Request;
}

namespace tidemill::api {

struct TransportOptions {
  // The request line and headers arrive within this, counted from the
  // connection's start for its first request and from the first byte for
  // later ones.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A keep-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  // Each wait while a body is read or an answer is written.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(300)};
  // The request line and headers together: the 1 MiB (and slack) that
  // clients of the service have always been allowed.
  size_t max_header_bytes = (1 << 20) + 4096;
  size_t max_requests_per_connection = 1000;
  // Connection threads: at most this many at once (further connections
  // wait for one); an idle one retires after `thread_idle_retire`.
  size_t max_threads = 4096;
  std::chrono::milliseconds thread_idle_retire{std::chrono::seconds(30)};
  // Headers on the answers the transport writes itself (refused requests).
  std::vector<std::pair<std::string, std::string>> default_headers;
  // A failure that escaped the router's middleware goes here; the answer
  // is an empty 500.
  std::function<void(const httplib::Request& req, std::string_view what)> on_crash;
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
  // Ends Serve: the listener closes, open connections are cut and their
  // threads joined before Serve returns.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The name the server files the query pair "name=value" (one piece between
// "&"s) under, decoded as its query parser decodes it; "" when it has none.
std::string QueryPairName(std::string_view pair);

}  // namespace tidemill::api
