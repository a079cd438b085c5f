#include "http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <climits>
#include <iterator>
#include <limits>

#include "base/strings.h"

namespace tidemill::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kHost = "Host";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
// A chunk line or the trailers may be at most this long.
constexpr uint32_t kMaxChunkHead = 64 * 1024;

// An absolute-form target ("http://host:port/path?query", as sent to a
// proxy) read as its origin form: its authority stands in for any Host
// sent, so every Host check sees the service the target names. False when
// the authority is empty or carries userinfo.
bool TakeAbsoluteForm(Request& req) {
  const std::string_view t = req.target;
  const size_t sep = t.find("://");
  if (sep == std::string_view::npos) return true;
  const std::string_view scheme = t.substr(0, sep);
  if (!str::EqualFold(scheme, "http") && !str::EqualFold(scheme, "https")) return true;
  const std::string_view rest = t.substr(sep + 3);
  const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string origin_form(rest.substr(end));
  if (!origin_form.starts_with('/')) origin_form.insert(0, "/");
  req.headers.erase(std::string(kHost));
  req.headers.emplace(std::string(kHost), std::string(authority));
  req.target = std::move(origin_form);
  return true;
}

}  // namespace

// Beast's parser, keeping what it reads in our request value. Field values
// arrive as sent, blanks around them dropped; none is decoded.
class RequestParser::Beast final : public bhttp::basic_parser<true> {
 public:
  Request* req = nullptr;
  const Hand* hand = nullptr;
  size_t hosts = 0;
  size_t codings = 0;
  std::string coding;
  bool bad_method = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    req->method.assign(method.data(), method.size());
    req->target.assign(target.data(), target.size());
    if (version == 11) {
      req->version = "HTTP/1.1";
    } else if (version == 10) {
      req->version = "HTTP/1.0";
    } else {
      ec = bhttp::error::bad_version;
    }
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Trailer fields come after the body the handler may already have
    // read, and are no part of the head: they never become headers.
    if (is_header_done()) return;
    const std::string_view n(name.data(), name.size());
    const std::string_view v(value.data(), value.size());
    if (str::EqualFold(n, kHost)) ++hosts;
    if (str::EqualFold(n, kTransferEncoding)) {
      ++codings;
      coding = str::ToLower(v);
    }
    // A field without a value says nothing a handler asks about.
    if (!v.empty()) req->headers.emplace(std::string(n), std::string(v));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    (*hand)(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    (*hand)(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

RequestParser::RequestParser(const HeadLimits& limits) : beast_(std::make_unique<Beast>()), limits_(limits) {}

RequestParser::~RequestParser() = default;

int RequestParser::Head(std::string_view head, Request& req) {
  // Our limits, before the parser sees anything: the request line, then
  // each header line and their number. A line that begins with a blank
  // folds onto the one before (obsolete, and read differently by peers).
  size_t nl = head.find('\n');
  if (nl == std::string_view::npos) return 400;
  if (nl + 1 > limits_.max_request_line) return 414;
  size_t lines = 0;
  for (size_t at = nl + 1; at < head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size() - 1;
    const size_t len = end + 1 - at;
    if (len > 2 || (len == 2 && head[at] != '\r')) {
      if (head[at] == ' ' || head[at] == '\t') return 400;
      if (len > limits_.max_header_line) return 400;
      if (++lines > limits_.max_header_lines) return 431;
    }
    at = end + 1;
  }

  Beast& p = *beast_;
  p.req = &req;
  p.eager(false);
  p.header_limit(static_cast<uint32_t>(std::min<size_t>(head.size() + 1, UINT32_MAX)));
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  const size_t used = p.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::bad_transfer_encoding) {
    // A length that is no number, or one beside chunks: the body's end is
    // unknown, so nothing after this head can be trusted.
    framing_.refuse_status = 400;
    return 400;
  }
  if (ec || !p.is_header_done() || used != head.size()) return 400;

  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  if (std::find(std::begin(kMethods), std::end(kMethods), req.method) == std::end(kMethods)) return 400;
  // One Host, and in HTTP/1.1 always one: a request may not name two
  // services, nor leave the choice to whoever reads it.
  if (p.hosts > 1 || (req.version == "HTTP/1.1" && p.hosts == 0)) return 400;
  if (!TakeAbsoluteForm(req) || !ReadTarget(req.target, req)) return 400;

  if (p.codings > 0) {
    if (p.codings != 1 || p.coding != "chunked" || !p.chunked()) {
      framing_.refuse_status = 501;
      return 501;
    }
    framing_.kind = Framing::Kind::kChunked;
    // An HTTP/1.0 client may not know chunks, and may have sent more than
    // the body we read: nothing after it is taken as a request.
    framing_.close_after = req.version == "HTTP/1.0";
  } else if (auto length = p.content_length()) {
    if (*length > static_cast<uint64_t>(INT64_MAX)) {
      framing_.refuse_status = 400;
      return 400;
    }
    framing_.kind = Framing::Kind::kLength;
    framing_.length = *length;
  }
  // A Range we cannot read (another unit, or a malformed byte range) is
  // ignored: the answer is the whole representation.
  if (req.HasHeader("Range")) ParseRanges(req.Header("Range"), req.ranges);
  p.eager(true);
  p.header_limit(kMaxChunkHead);
  return 0;
}

bool RequestParser::keep_alive() const { return beast_->is_header_done() && beast_->keep_alive(); }

ptrdiff_t RequestParser::Body(std::string_view data, const Hand& hand) {
  Beast& p = *beast_;
  p.hand = &hand;
  size_t used = 0;
  while (used < data.size() && !p.is_done()) {
    beast::error_code ec;
    const size_t n = p.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) break;
    if (ec) return -1;
    if (n == 0) break;
  }
  return static_cast<ptrdiff_t>(used);
}

bool RequestParser::done() const { return beast_->is_done(); }

}  // namespace tidemill::http
