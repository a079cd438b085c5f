#include "http/body_framing.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace tidemill::http {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 64 * 1024;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Framing FrameOf(const Request& req) {
  Framing f;
  if (req.HasHeader("Transfer-Encoding")) {
    std::vector<std::string> codings;
    auto [tb, te] = req.headers.equal_range("Transfer-Encoding");
    for (auto it = tb; it != te; ++it) codings.push_back(str::ToLower(str::TrimSpace(it->second)));
    if (codings.size() != 1 || codings[0] != "chunked") {
      f.refuse_status = 501;
      return f;
    }
    f.kind = Framing::Kind::kChunked;  // a Content-Length beside chunks is ignored
    return f;
  }
  auto [lb, le] = req.headers.equal_range("Content-Length");
  std::optional<uint64_t> length;
  for (auto it = lb; it != le; ++it) {
    std::string v = str::TrimSpace(it->second);
    // Digits only, within 63 bits: no sign, no blank, nothing beyond.
    if (!AllDigits(v) || v.size() > 19) {
      f.refuse_status = 400;
      return f;
    }
    uint64_t n = std::stoull(v);
    if (n > static_cast<uint64_t>(INT64_MAX) || (length && *length != n)) {
      f.refuse_status = 400;
      return f;
    }
    length = n;
  }
  if (length) {
    f.kind = Framing::Kind::kLength;
    f.length = *length;
  }
  return f;
}

FramedBody::FramedBody(ConnStream& stream, const Framing& framing)
    : stream_(stream), framing_(framing), complete_(!HasBody()) {
  stream_.StartBody();
}

bool FramedBody::HasBody() const {
  return framing_.kind == Framing::Kind::kChunked || (framing_.kind == Framing::Kind::kLength && framing_.length > 0);
}

Status FramedBody::Read(const std::function<bool(const char* data, size_t len)>& receive) {
  if (started_) return Fail(Error::Invalid("http: request body already read"));
  started_ = true;
  if (!HasBody()) return Ok();
  bool handing = true;
  auto hand = [&](const char* data, size_t len) {
    if (handing && !receive(data, len)) handing = false;
  };
  bool ok = framing_.kind == Framing::Kind::kLength ? ReadExactly(framing_.length, hand) : ReadChunks(hand);
  if (!ok) return Fail(Error(error_, Error::Kind::kIO));
  complete_ = true;
  return Ok();
}

template <class Hand>
bool FramedBody::ReadExactly(uint64_t n, Hand& hand) {
  char buf[kReadChunk];
  while (n > 0) {
    ssize_t got = stream_.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof(buf))));
    if (got <= 0) {
      error_ = "unexpected EOF";
      return false;
    }
    hand(buf, static_cast<size_t>(got));
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

template <class Hand>
bool FramedBody::ReadChunks(Hand& hand) {
  std::string line;
  for (;;) {
    if (!stream_.ReadLine(line, kMaxChunkLine)) return Malformed();
    std::string_view size_text = line;
    size_text = size_text.substr(0, size_text.find(';'));
    std::string hex = str::TrimSpace(size_text);
    if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return Malformed();
    }
    uint64_t size = std::stoull(hex, nullptr, 16);
    if (size == 0) break;
    if (!ReadExactly(size, hand)) return false;
    char crlf[2];
    if (stream_.Read(crlf, 1) != 1 || (crlf[0] == '\r' && stream_.Read(crlf + 1, 1) != 1) ||
        (crlf[0] == '\r' ? crlf[1] != '\n' : crlf[0] != '\n')) {
      return Malformed();
    }
  }
  // Trailers, dropped, up to the empty line.
  size_t trailer_bytes = 0;
  for (;;) {
    if (!stream_.ReadLine(line, kMaxChunkLine)) return Malformed();
    trailer_bytes += line.size();
    if (trailer_bytes > kMaxTrailerBytes) return Malformed();
    if (line == "\r\n" || line == "\n") return true;
  }
}

bool FramedBody::Malformed() {
  error_ = "http: malformed chunked encoding";
  return false;
}

}  // namespace tidemill::http
