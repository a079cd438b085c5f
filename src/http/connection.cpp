#include "http/connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/strings.h"
#include "http/body_framing.h"
#include "http/head_parser.h"

namespace tidemill::http {

HeadState ScanHead(Connection& conn, size_t max_bytes, size_t* head_len) {
  std::string_view buf = conn.stream.buffered();
  // A head ends with an empty line: "\r\n" right after a line's "\n".
  size_t from = conn.scanned >= 2 ? conn.scanned - 2 : 0;
  // One that ends in bare LFs ("\n\n") is malformed: it is taken as it is,
  // to be refused at once rather than waited on.
  size_t len = buf.find("\n\r\n", from);
  if (len != std::string_view::npos) len += 3;
  if (size_t bare = buf.find("\n\n", from); bare != std::string_view::npos) len = std::min(len, bare + 2);
  if (len != std::string_view::npos) {
    *head_len = len;
    return len > max_bytes ? HeadState::kTooLarge : HeadState::kReady;
  }
  conn.scanned = buf.size();
  return buf.size() > max_bytes ? HeadState::kTooLarge : HeadState::kPartial;
}

namespace {

// What a streamed answer's producer may write ahead of its client.
constexpr size_t kStreamBufferBytes = 64 * 1024;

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

Wire BytesOnly(std::string bytes) {
  Wire wire;
  wire.bytes = std::move(bytes);
  return wire;
}

Ready Refuse(Connection& conn, Wire wire) {
  conn.parsed.reset();
  conn.out = std::make_unique<Outgoing>();
  conn.out->wire = std::move(wire);
  conn.out->after = After::kLingerAndClose;
  return Ready::kRefused;
}

// An HTTP/1.0 client may not know interim answers: it is never told.
bool ExpectsContinue(const Request& req) {
  return req.version == "HTTP/1.1" && str::EqualFold(req.Header("Expect"), "100-continue");
}

// Answers the request in `conn.parsed`, whose body is buffered or read as
// it comes. Answers held in memory or in a file are left in `conn.out`, and
// so are streamed ones, whose producer is left in `conn.pending`; others
// are written here.
After ServeOne(Connection& conn, const ServeSetup& setup, const AnswerOptions& answer_options) {
  const Router& router = setup.router;
  const TransportOptions& options = setup.options;
  BodySlots& slots = setup.slots;
  std::unique_ptr<ParsedRequest> parsed = std::move(conn.parsed);
  const Request& req = parsed->req;
  RequestParser& parser = *parsed->parser;
  const bool last = ++conn.served >= answer_options.max_requests;
  const bool client_closes = !parser.keep_alive();
  // "100 Continue" goes out only when a handler asks for the body: by then
  // the access checks and the route have let the request through.
  FramedBody body(conn.stream, parser, ExpectsContinue(req), parsed->cut);
  RequestContext c(req, &body);
  try {
    router.Serve(c);
  } catch (const std::exception& e) {
    Crashed(options, c, req, e.what());
  } catch (...) {
    Crashed(options, c, req, "unknown exception");
  }
  if (conn.slot) {
    conn.slot = false;
    slots.Release();
  }
  const bool close = !body.complete() || parser.framing().close_after;
  const bool closing = close || last || client_closes;
  const After after = (client_closes || last) ? After::kClose : close ? After::kLingerAndClose : After::kNext;
  Answer& answer = c.answer();
  if (answer.stream != nullptr && req.method != "HEAD" && setup.stream_ready) {
    conn.out = std::make_unique<Outgoing>();
    conn.out->wire = AnswerWire(req, answer, closing, answer_options);
    conn.out->after = after;
    conn.out->pipe_capacity = kStreamBufferBytes;
    conn.out->pipe = std::make_shared<AnswerPipe>(
        kStreamBufferBytes, [ready = setup.stream_ready, fd = conn.stream.fd()](const AnswerPipe* pipe) { ready(fd, pipe); });
    conn.pending = PendingStream{answer.stream, conn.out->pipe, setup.run_later};
    return after;
  }
  if (!WritesItself(req, answer)) {
    // Bodies written on demand without a file are the handler's own work,
    // written from here.
    return WriteAnswer(conn.stream, req, answer, closing, answer_options) ? after : After::kClose;
  }
  conn.out = std::make_unique<Outgoing>();
  conn.out->wire = AnswerWire(req, c.answer(), closing, answer_options);
  conn.out->after = after;
  return after;
}

}  // namespace

Ready Prepare(Connection& conn, const TransportOptions& options) {
  if (!conn.parsed) {
    size_t head_len = 0;
    const HeadState state = ScanHead(conn, options.max_header_bytes, &head_len);
    if (state == HeadState::kPartial) return Ready::kPartial;
    const AnswerOptions answer_options = AnswerOptionsOf(options);
    if (state == HeadState::kTooLarge) return Refuse(conn, BytesOnly(RefusalBytes(431, answer_options)));
    auto parsed = std::make_unique<ParsedRequest>();
    HeadLimits limits;
    limits.max_header_lines = options.max_header_lines;
    parsed->parser = std::make_unique<RequestParser>(limits);
    Request& req = parsed->req;
    const int refused = parsed->parser->Head(conn.stream.buffered().substr(0, head_len), req);
    conn.stream.Consume(head_len);
    conn.scanned = 0;
    req.remote_addr = conn.remote_addr;
    req.remote_port = conn.remote_port;
    if (refused == 431) return Refuse(conn, BytesOnly(RefusalBytes(refused, answer_options)));
    const Framing& framing = parsed->parser->framing();
    if (framing.refuse_status != 0) {
      // Where the body ends is unknown: nothing after this head is read.
      Answer answer;
      answer.status = framing.refuse_status;
      answer.headers = options.default_headers;
      answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      answer.body = RefusalBody(framing.refuse_status);
      return Refuse(conn, AnswerWire(req, answer, true, answer_options));
    }
    if (refused != 0) {
      Answer answer;
      answer.status = refused;
      answer.headers = options.default_headers;
      return Refuse(conn, AnswerWire(req, answer, true, answer_options));
    }
    // Small bodies are read whole before a thread is taken. Uploads are
    // written out by their handler as they arrive, and a client that waits
    // for "100 Continue" sends its body only when a handler asks.
    if (framing.kind == Framing::Kind::kChunked) {
      parsed->streamed = true;
    } else if (framing.kind == Framing::Kind::kLength && framing.length > 0) {
      parsed->streamed = ExpectsContinue(req) || framing.length > options.preread_body_bytes ||
                         str::HasPrefix(str::ToLower(req.Header("Content-Type")), "multipart/");
      if (!parsed->streamed) parsed->need = static_cast<size_t>(framing.length);
    }
    conn.parsed = std::move(parsed);
  }
  if (conn.parsed->streamed) return Ready::kStreamed;
  return conn.parsed->cut || conn.stream.buffered().size() >= conn.parsed->need ? Ready::kServe : Ready::kBody;
}

Sent SendNow(Connection& conn, bool files, uint64_t limit) {
  Outgoing& o = *conn.out;
  const int fd = conn.stream.fd();
  const uint64_t start = o.moved;
  auto room = [&] { return limit - (o.moved - start); };
  for (;;) {
    // The head and the body go out together, each from where it lies.
    const std::string& head = o.wire.bytes;
    const std::string& body = o.wire.body;
    while (o.sent < head.size() + body.size()) {
      if (room() == 0) return Sent::kMore;
      iovec iov[2];
      size_t count = 0;
      if (o.sent < head.size()) {
        iov[count++] = {const_cast<char*>(head.data()) + o.sent, head.size() - o.sent};
        if (!body.empty()) iov[count++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        const size_t at = o.sent - head.size();
        iov[count++] = {const_cast<char*>(body.data()) + at, body.size() - at};
      }
      uint64_t left = room();
      for (size_t i = 0; i < count; ++i) {
        iov[i].iov_len = std::min<uint64_t>(iov[i].iov_len, left);
        left -= iov[i].iov_len;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        o.sent += static_cast<size_t>(n);
        o.moved += static_cast<uint64_t>(n);
        conn.written += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kMore;
      return Sent::kFailed;
    }
    if (!o.pipe) break;
    // A streamed answer: what its producer wrote meanwhile comes next.
    o.sent = 0;
    if (!o.wire.bytes.empty()) std::string().swap(o.wire.bytes);
    const AnswerPipe::Take take = o.pipe->TakeInto(o.wire.body);
    if (take == AnswerPipe::Take::kData) continue;
    std::string().swap(o.wire.body);
    if (take == AnswerPipe::Take::kWaiting) return Sent::kProducer;
    break;
  }
  if (o.wire.length > 0 && !files) return Sent::kMore;
  while (o.wire.length > 0) {
    if (room() == 0) return Sent::kMore;
    off_t offset = static_cast<off_t>(o.wire.offset);
    ssize_t n = ::sendfile(fd, o.wire.file->fd, &offset, std::min<uint64_t>({o.wire.length, 1u << 30, room()}));
    if (n > 0) {
      o.wire.offset += static_cast<uint64_t>(n);
      o.wire.length -= static_cast<uint64_t>(n);
      o.moved += static_cast<uint64_t>(n);
      conn.written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kMore;
    return Sent::kFailed;  // failed, or the file shrank: the answer cannot be finished
  }
  return Sent::kAll;
}

bool ServeConnection(Connection& conn, const ServeSetup& setup, bool one_request) {
  const TransportOptions& options = setup.options;
  BodySlots& slots = setup.slots;
  const AnswerOptions answer_options = AnswerOptionsOf(options);
  try {
    bool answered = false;
    for (;;) {
      Ready ready = Prepare(conn, options);
      if (ready == Ready::kPartial && answered && options.next_request_wait.count() > 0) {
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
          if (n == 0 && Prepare(conn, options) == Ready::kPartial) return false;
          continue;
        }
      }
      if (ready == Ready::kStreamed && !conn.slot) {
        if (!slots.TryTake()) {
          conn.MoveTo(ConnState::kAwaitingHead);  // the reactor waits for a slot
          return true;
        }
        conn.slot = true;
      }
      if (ready == Ready::kPartial) conn.stream.Compact();
      // The reactor waits for the rest, or sends the refusal.
      if (ready == Ready::kRefused) {
        conn.MoveTo(ConnState::kSending);
        return true;
      }
      if (ready == Ready::kPartial || ready == Ready::kBody) {
        conn.MoveTo(ConnState::kAwaitingHead);
        return true;
      }
      const After after = ServeOne(conn, setup, answer_options);
      if (conn.out) {
        conn.made = std::max(conn.made, conn.out->Held());
        // What the client does not take now, the reactor sends.
        switch (SendNow(conn, false)) {
          case Sent::kAll: conn.out.reset(); break;
          case Sent::kMore: conn.MoveTo(ConnState::kSending); return true;
          case Sent::kProducer: conn.MoveTo(ConnState::kAwaitingProducer); return true;
          case Sent::kFailed: return false;
        }
      }
      switch (after) {
        case After::kNext:
          if (one_request) {
            conn.MoveTo(ConnState::kAwaitingHead);  // the reactor takes the next one
            return true;
          }
          answered = true;
          break;
        case After::kClose: return false;
        case After::kLingerAndClose: conn.MoveTo(ConnState::kLingering); return true;
      }
    }
  } catch (...) {
    if (conn.slot) {
      conn.slot = false;
      slots.Release();
    }
    return false;  // whatever broke, the connection cannot be trusted to be in step
  }
}

}  // namespace tidemill::http
