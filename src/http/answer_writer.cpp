/*
 * Turns an Answer into HTTP/1.1 bytes by one of two routes: AnswerWire returns the head, body and
 * file range for someone else to send, while WriteAnswer writes them to the connection itself.
 * WritesItself tells which answers can take the first route. Both get their head from HeadOf,
 * which also clears the in-memory body of a streamed or sized answer, so it has to run before the
 * body is sent or moved. Refusals and the interim 100 are built without HeadOf.
 */
#include "http/answer_writer.h"

#include <algorithm>

#include "base/strings.h"

namespace tidemill::http {

namespace {

// Bodies up to this size go out in one write with the head.
constexpr size_t kCoalesceBytes = 16 * 1024;

// Lowercase hex without leading zeros, built from the last digit forwards: 300 gives c, then 2,
// then 1, so "12c". The loop runs at least once, so 0 gives "0".
std::string Hex(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n > 0);
  return out;
}

// A StreamWriter over the connection: sized bodies as they are, streamed
// ones in chunks. Stops for good at the first failed write.
class ConnWriter final : public StreamWriter {
 public:
  ConnWriter(ConnStream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  bool Write(std::string_view data) override {
    if (!ok_) return false;
    // An empty write must not reach ChunkOf: a chunk of size zero would end the body early.
    if (data.empty()) return true;
    if (chunked_) {
      ok_ = stream_.Write(ChunkOf(data));
    } else {
      ok_ = stream_.Write(data);
    }
    // Counts body bytes only, without chunk framing, because WriteAnswer uses the count as the
    // next offset into the content.
    if (ok_) written_ += data.size();
    return ok_;
  }

  bool ok() const { return ok_; }
  uint64_t written() const { return written_; }

 private:
  ConnStream& stream_;
  const bool chunked_;
  bool ok_ = true;
  uint64_t written_ = 0;
};

// Also writes the blank line that ends the head, so no header can be added after this.
void AppendHeaders(std::string& out, const Headers& headers) {
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
}

std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
}

}  // namespace

// A code that is not listed, 500 among them, gets "Internal Server Error", so the phrase is never
// empty.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choice";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "unused";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Internal Server Error";
  }
}

// A 400 reads "400 Bad Request", but a 404 reads just "404 Error".
std::string RefusalBody(int status) {
  if (status == 501) return "501 Not Implemented: unsupported transfer encoding";
  if (status == 400 || status == 431) return std::to_string(status) + " " + std::string(StatusText(status));
  return std::to_string(status) + " Error";
}

namespace {

// The status line and headers of `answer`; a streamed or sized answer's
// in-memory body is dropped.
std::string HeadOf(const Request& req, Answer& answer, bool close, const AnswerOptions& options) {
  // A status of -1 means that none was set and goes out as 200.
  const int status = answer.status == -1 ? 200 : answer.status;
  const bool head = req.method == "HEAD";
  const bool streamed = answer.stream != nullptr;
  // A stream wins over content, and content of length zero counts as no content at all.
  const bool sized = !streamed && answer.content && answer.content_length > 0;
  if (streamed || sized) answer.body.clear();

  // Default headers belong to the answers the transport writes on its own
  // (refusals, crashes): a routed answer carries what its chain set, so the
  // access check alone decides which origins see the CORS headers.
  Headers headers;
  for (const auto& [k, v] : answer.headers) headers.emplace(k, v);

  if (sized) {
    headers.emplace("Content-Length", std::to_string(answer.content_length));
  } else if (streamed) {
    headers.emplace("Transfer-Encoding", "chunked");
  } else if (!answer.body.empty()) {
    headers.emplace("Content-Length", std::to_string(answer.body.size()));
  }
  if (close || req.Header("Connection") == "close") {
    headers.emplace("Connection", "close");
  } else {
    // Whole seconds, rounded down but at least 1: 2500 ms is announced as 2, and 300 ms as 1
    // rather than 0.
    auto secs = std::max<int64_t>(1, options.idle_timeout.count() / 1000);
    headers.emplace("Keep-Alive", "timeout=" + std::to_string(secs) + ", max=" + std::to_string(options.max_requests));
  }
  if (!headers.contains("Content-Type") && (!answer.body.empty() || sized || streamed)) {
    headers.emplace("Content-Type", "text/plain");
  }
  // On a connection that stays open, the client needs a stated length of zero to know that no body
  // follows.
  if (!headers.contains("Content-Length") && answer.body.empty() && !sized && !streamed) {
    headers.emplace("Content-Length", "0");
  }
  if (head && !headers.contains("Accept-Ranges")) headers.emplace("Accept-Ranges", "bytes");

  std::string out = StatusLine(status);
  AppendHeaders(out, headers);
  return out;
}

}  // namespace

// A stream is turned down even for HEAD, because its End must still be called and AnswerWire does
// not do that. Content without an open file passes only for HEAD, where its bytes are not needed.
bool WritesItself(const Request& req, const Answer& answer) {
  if (answer.stream != nullptr) return false;
  if (!answer.content || answer.content_length == 0) return true;
  return answer.file != nullptr || req.method == "HEAD";
}

// Call it only when WritesItself holds: the file is dereferenced unchecked once there is content
// to send. The body is moved out of the answer, after HeadOf has taken its size for
// Content-Length.
Wire AnswerWire(const Request& req, Answer& answer, bool close, const AnswerOptions& options) {
  Wire wire;
  wire.bytes = HeadOf(req, answer, close, options);
  // HEAD returns before the file is looked at, since such an answer may have content and no file.
  if (req.method == "HEAD") return wire;
  if (answer.content && answer.content_length > 0) {
    wire.file = answer.file;
    wire.offset = answer.file->first;
    wire.length = answer.content_length;
  } else {
    wire.body = std::move(answer.body);
  }
  return wire;
}

bool WriteAnswer(ConnStream& stream, const Request& req, Answer& answer, bool close, const AnswerOptions& options) {
  const bool head = req.method == "HEAD";
  const bool streamed = answer.stream != nullptr;
  const bool sized = !streamed && answer.content && answer.content_length > 0;
  std::string out = HeadOf(req, answer, close, options);
  bool ok = true;
  // A body of 16384 bytes still joins the head in one write, and one byte more makes it two. HEAD
  // takes this branch whatever the size, so that its body is not appended.
  if (head || streamed || sized || answer.body.size() > kCoalesceBytes) {
    ok = stream.Write(out);
    if (ok && !head && !answer.body.empty()) ok = stream.Write(answer.body);
  } else {
    out += answer.body;
    ok = stream.Write(out);
  }

  if (ok && !head && sized) {
    ConnWriter writer(stream, false);
    // One call of content may write less than asked: with a length of 100 and 60 written, the next
    // call asks for 40 from offset 60. A call that writes nothing counts as a failure, or the loop
    // would not end.
    while (ok && writer.written() < answer.content_length) {
      const uint64_t before = writer.written();
      ok = answer.content(before, answer.content_length - before, writer) && writer.ok() && writer.written() > before;
    }
  }
  // End is called even for HEAD or after a failed write, while the producer runs only once the
  // head is out. The last chunk is left off after a failed write, so a cut stream does not look
  // whole to the client.
  if (streamed) {
    if (ok && !head) {
      ConnWriter writer(stream, true);
      answer.stream->Run(writer);
      ok = writer.ok() && stream.Write(kLastChunk);
    }
    answer.stream->End();
  }
  return ok;
}

// "hello" becomes "5\r\nhello\r\n". Empty data would give the same bytes as kLastChunk, which is
// why the stream writers drop empty writes before calling this.
std::string ChunkOf(std::string_view data) {
  std::string chunk = Hex(data.size()) + "\r\n";
  chunk.reserve(chunk.size() + data.size() + 2);
  chunk.append(data);
  chunk.append("\r\n");
  return chunk;
}

// Unlike HeadOf, this adds the default headers, with a null pointer meaning none. The length is
// that of the body text, so a 404 announces 9 bytes.
std::string RefusalBytes(int status, const AnswerOptions& options) {
  std::string body = RefusalBody(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  if (options.default_headers != nullptr) {
    for (const auto& [k, v] : *options.default_headers) out += k + ": " + v + "\r\n";
  }
  out += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

bool WriteContinue(ConnStream& stream) { return stream.Write("HTTP/1.1 100 Continue\r\n\r\n"); }

}  // namespace tidemill::http
