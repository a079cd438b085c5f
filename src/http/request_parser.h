// One request as read off the wire: its head and then its body, both by the
// HTTP/1.1 parser of Boost.Beast, strictly as RFC 9112 has it. Anything
// that could make us read the message differently from a peer in front of us
// (blanks before a colon, folded lines, bare LFs, NULs, a length beside
// chunks, two Hosts, no Host in HTTP/1.1) is refused, never mended. An
// absolute-form target is read as its origin form, its authority taking the
// place of Host. Our own limits come first: an over-long request line is
// answered 414, too many header lines 431.
//
// Thread-safety: a RequestParser belongs to the thread reading its request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "http/head_parser.h"
#include "http/request.h"

namespace tidemill::http {

// How a request frames its body, or why it cannot be read.
struct Framing {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
  int refuse_status = 0;  // 400 or 501: refused before any body is read
  // The body's end may not be where the client thinks it is: the
  // connection closes after the answer.
  bool close_after = false;
};

class RequestParser {
 public:
  explicit RequestParser(const HeadLimits& limits = {});
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses `head` (ending with its empty line) into `req`. Returns 0, or
  // the status to refuse the request with (400, 414, 431, or 501 for a
  // transfer coding other than chunked); `req` then holds what was read
  // before the fault.
  int Head(std::string_view head, Request& req);

  // After a head was taken: how its body is framed, and whether the client
  // lets the connection stay open after the answer.
  const Framing& framing() const { return framing_; }
  bool keep_alive() const;

  // Feeds bytes that follow the head; body bytes go to `hand` as they are
  // found (never decoded). Returns how many of `data` were used (the rest
  // is an unfinished chunk line, to be given again with more), or -1 when
  // the body is malformed. Bytes past the body's end are left unused;
  // trailer fields are read and dropped.
  using Hand = std::function<void(const char* data, size_t len)>;
  ptrdiff_t Body(std::string_view data, const Hand& hand);
  // Whether the body has ended (or there was none).
  bool done() const;

 private:
  class Beast;
  std::unique_ptr<Beast> beast_;
  HeadLimits limits_;
  Framing framing_;
};

}  // namespace tidemill::http
