// Request bodies as framed on the connection: by Content-Length or in
// chunks, for every method. How a request frames its body is decided from
// its head before anything is read, so a malformed length or an unknown
// transfer coding is refused without waiting for a body.
//
// Thread-safety: a FramedBody belongs to the request's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/conn_stream.h"
#include "http/request.h"
#include "http/router.h"

namespace tidemill::http {

// How a request frames its body, or why it cannot be read.
struct Framing {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
  int refuse_status = 0;  // 400 or 501: refused before any body is read
};

Framing FrameOf(const Request& req);

// The request body as framed on the connection.
class FramedBody final : public BodyReader {
 public:
  FramedBody(ConnStream& stream, const Framing& framing);

  bool HasBody() const override;
  Status Read(const std::function<bool(const char* data, size_t len)>& receive) override;
  // Whether the body was read to its end (or there was none).
  bool complete() const { return complete_; }

 private:
  template <class Hand>
  bool ReadExactly(uint64_t n, Hand& hand);
  template <class Hand>
  bool ReadChunks(Hand& hand);
  bool Malformed();

  ConnStream& stream_;
  const Framing framing_;
  bool started_ = false;
  bool complete_;
  std::string error_;
};

}  // namespace tidemill::http
