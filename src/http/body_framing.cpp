/*
 * Reads a request body once, passing what the connection has buffered through the parser to the
 * handler's callback. Each round parses and consumes the buffered bytes before asking for more, so
 * a body that has already arrived whole needs no further read. The body counts as complete only
 * when the parser reaches its end or there was none.
 */
#include "http/body_framing.h"

#include "http/answer_writer.h"

namespace tidemill::http {

namespace {

// An unfinished chunk line or trailer may hold at most this much.
constexpr size_t kMaxChunkHead = 64 * 1024;

}  // namespace

// HasBody uses parser_, which must stay declared before complete_ so that it is set first.
FramedBody::FramedBody(ConnStream& stream, RequestParser& parser, bool expects_continue, bool cut)
    : stream_(stream), parser_(parser), expects_continue_(expects_continue), cut_(cut), complete_(!HasBody()) {
  stream_.StartBody();
}

bool FramedBody::HasBody() const {
  const Framing& f = parser_.framing();
  return f.kind == Framing::Kind::kChunked || (f.kind == Framing::Kind::kLength && f.length > 0);
}

Status FramedBody::Read(const std::function<bool(const char* data, size_t len)>& receive) {
  if (started_) return Fail(Error::Invalid("request body already read"));
  started_ = true;
  if (!HasBody()) return Ok();
  if (expects_continue_) {
    if (!WriteContinue(stream_)) return Failed("request body cut short");
  }
  const bool chunked = parser_.framing().kind == Framing::Kind::kChunked;
  // Once the handler returns false it gets no more data, but the body is still read to its end and
  // Read still succeeds.
  bool handing = true;
  const RequestParser::Hand hand = [&](const char* data, size_t len) {
    if (handing && !receive(data, len)) handing = false;
  };
  for (;;) {
    if (std::string_view buffered = stream_.buffered(); !buffered.empty()) {
      const ptrdiff_t used = parser_.Body(buffered, hand);
      if (used < 0) return Failed("malformed chunked body");
      stream_.Consume(static_cast<size_t>(used));
    }
    if (parser_.done()) break;
    if (stream_.buffered().size() > kMaxChunkHead) return Failed("malformed chunked body");
    if (cut_ || stream_.Fill() <= 0) return Failed(chunked ? "malformed chunked body" : "request body cut short");
  }
  complete_ = true;
  return Ok();
}

Status FramedBody::Failed(std::string message) { return Fail(Error(std::move(message), Error::Kind::kIO)); }

}  // namespace tidemill::http
