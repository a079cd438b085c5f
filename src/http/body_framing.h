// Request bodies as framed on the connection: by Content-Length or in
// chunks, for every method, read by the request's parser. How a request
// frames its body is decided from its head before anything is read, so a
// malformed length or an unknown transfer coding is refused without waiting
// for a body. A client that asked to be told before it sends its body
// ("Expect: 100-continue") is told when a handler first reads it, so a
// request refused earlier never has its body sent.
//
// Thread-safety: a FramedBody belongs to the request's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/conn_stream.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/router.h"

namespace tidemill::http {

// The request body as framed on the connection.
class FramedBody final : public BodyReader {
 public:
  // `parser` has taken the request's head; `expects_continue` when the
  // client waits for "100 Continue" before its body; `cut` when the body
  // already stopped short of its end (the client left or was too slow):
  // what is buffered is handed on, then reading fails.
  FramedBody(ConnStream& stream, RequestParser& parser, bool expects_continue = false, bool cut = false);

  bool HasBody() const override;
  Status Read(const std::function<bool(const char* data, size_t len)>& receive) override;
  bool HeldBack() const override { return expects_continue_ && !started_; }
  // Whether the body was read to its end (or there was none).
  bool complete() const { return complete_; }

 private:
  Status Failed(std::string message);

  ConnStream& stream_;
  RequestParser& parser_;
  const bool expects_continue_;
  const bool cut_;
  bool started_ = false;
  bool complete_;
};

}  // namespace tidemill::http
