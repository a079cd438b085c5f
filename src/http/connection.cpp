#include "http/connection.h"

#include <poll.h>

#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "http/answer_writer.h"
#include "http/body_framing.h"
#include "http/head_parser.h"
#include "http/request_parser.h"

namespace tidemill::http {

HeadState ScanHead(Connection& conn, size_t max_bytes, size_t* head_len) {
  std::string_view buf = conn.stream.buffered();
  // A head ends with an empty line: "\r\n" right after a line's "\n".
  size_t from = conn.scanned >= 2 ? conn.scanned - 2 : 0;
  size_t end = buf.find("\n\r\n", from);
  if (end != std::string_view::npos) {
    *head_len = end + 3;
    return *head_len > max_bytes ? HeadState::kTooLarge : HeadState::kReady;
  }
  conn.scanned = buf.size();
  return buf.size() > max_bytes ? HeadState::kTooLarge : HeadState::kPartial;
}

namespace {

AnswerOptions AnswerOptionsOf(const TransportOptions& options) {
  AnswerOptions a;
  a.default_headers = &options.default_headers;
  a.idle_timeout = options.idle_timeout;
  a.max_requests = std::max<size_t>(1, options.max_requests_per_connection);
  return a;
}

void Crashed(const TransportOptions& options, RequestContext& c, const Request& req, std::string_view what) {
  if (options.on_crash) options.on_crash(req, what);
  c.ResetAnswer();
  c.SetStatus(500);
  // The chain's own headers (CORS for an admitted origin) stay; the
  // defaults fill in the rest, as on every answer the transport writes.
  auto& set = c.answer().headers;
  for (const auto& [k, v] : options.default_headers) {
    bool present = std::any_of(set.begin(), set.end(), [&](const auto& h) { return str::EqualFold(h.first, k); });
    if (!present) set.emplace_back(k, v);
  }
}

enum class After { kNext, kClose, kLingerAndClose };

// Answers one request whose head of `head_len` bytes is buffered.
After ServeOne(Connection& conn, size_t head_len, const Router& router, const TransportOptions& options,
               const AnswerOptions& answer_options) {
  ConnStream& stream = conn.stream;
  Request req;
  HeadLimits limits;
  limits.max_header_lines = options.max_header_lines;
  RequestParser parser(limits);
  const int refused = parser.Head(stream.buffered().substr(0, head_len), req);
  stream.Consume(head_len);
  conn.scanned = 0;
  req.remote_addr = conn.remote_addr;
  req.remote_port = conn.remote_port;
  if (refused == 431) {
    WriteRefusal(stream, refused, answer_options);
    return After::kLingerAndClose;
  }
  if (const int framing = parser.framing().refuse_status; framing != 0) {
    // Where the body ends is unknown: nothing after this head is read.
    Answer answer;
    answer.status = framing;
    answer.headers = options.default_headers;
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    answer.body = RefusalBody(framing);
    (void)WriteAnswer(stream, req, answer, true, answer_options);
    return After::kLingerAndClose;
  }
  if (refused != 0) {
    Answer answer;
    answer.status = refused;
    answer.headers = options.default_headers;
    (void)WriteAnswer(stream, req, answer, true, answer_options);
    return After::kLingerAndClose;
  }

  const bool last = ++conn.served >= answer_options.max_requests;
  const bool client_closes = !parser.keep_alive();
  // "100 Continue" goes out only when a handler asks for the body: by then
  // the access checks and the route have let the request through.
  const bool expects_continue = str::EqualFold(req.Header("Expect"), "100-continue");

  FramedBody body(stream, parser, expects_continue);
  RequestContext c(req, &body);
  try {
    router.Serve(c);
  } catch (const std::exception& e) {
    Crashed(options, c, req, e.what());
  } catch (...) {
    Crashed(options, c, req, "unknown exception");
  }
  const bool close = !body.complete();
  const bool ok = WriteAnswer(stream, req, c.answer(), close || last || client_closes, answer_options);
  if (!ok || client_closes || last) return After::kClose;
  if (close) return After::kLingerAndClose;
  return After::kNext;
}

}  // namespace

bool ServeConnection(Connection& conn, const Router& router, const TransportOptions& options) {
  const AnswerOptions answer_options = AnswerOptionsOf(options);
  try {
    bool answered = false;
    for (;;) {
      size_t head_len = 0;
      HeadState state = ScanHead(conn, options.max_header_bytes, &head_len);
      if (state == HeadState::kPartial && answered && options.next_request_wait.count() > 0) {
        // A busy client sends its next request at once: taking it here
        // spares the round trip through the reactor and another thread.
        answered = false;
        if (WaitFd(conn.stream.fd(), POLLIN, Clock::now() + options.next_request_wait)) {
          bool failed = false;
          ssize_t n = 0;
          while ((n = conn.stream.FillNow(&failed)) > 0 && conn.stream.buffered().size() <= options.max_header_bytes) {
          }
          if (failed) return false;
          // The client closed its side: what it sent before is still answered.
          if (n == 0 && ScanHead(conn, options.max_header_bytes, &head_len) == HeadState::kPartial) return false;
          continue;
        }
      }
      if (state == HeadState::kPartial) {
        conn.stream.Compact();
        return true;
      }
      if (state == HeadState::kTooLarge) {
        WriteRefusal(conn.stream, 431, answer_options);
        conn.stream.Linger();
        return false;
      }
      switch (ServeOne(conn, head_len, router, options, answer_options)) {
        case After::kNext: answered = true; break;
        case After::kClose: return false;
        case After::kLingerAndClose: conn.stream.Linger(); return false;
      }
    }
  } catch (...) {
    return false;  // whatever broke, the connection cannot be trusted to be in step
  }
}

}  // namespace tidemill::http
