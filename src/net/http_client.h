// The service's HTTP client: one libcurl-based layer that the platform
// client, the proxy, TUS, downloads and object storage all send through.
// A request names its method, URL, headers, body source and time-out; the
// answer comes back whole (status, headers, body) or, for a successful
// download, streamed into a sink. Only http and https are spoken, redirects
// are followed only when a request asks, and a cancelled Context aborts the
// transfer at once with the context's error.
//
// Thread-safety: Client is thread-safe. It keeps a small pool of curl
// handles so connections are reused; a handle is used by one request at a
// time. Callbacks of a request (body reader, sink, byte counter) run on the
// calling thread, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tidemill::net {

struct Header {
  std::string name;
  std::string value;
};

// Reads up to `buf.size()` bytes of a request body; 0 means the end.
using BodyReader = std::function<Result<size_t>(std::span<char> buf)>;
// Takes the next piece of a successful answer's body.
using BodySink = std::function<Status(std::string_view data)>;

struct Request {
  std::string method = "GET";  // any token: GET, PUT, PATCH, DELETE, HEAD...
  std::string url;
  // Sent in this order. A name must be an HTTP token; a value holding CR, LF
  // or NUL is refused. An empty value sends the header empty.
  std::vector<Header> headers{};

  // The body comes from exactly one of these sources. With none of them,
  // POST, PUT and PATCH send an empty body and other methods send none.
  std::string body{};
  // A range of a file, read with positional reads (so several requests may
  // send parts of one file at once): `body_length` bytes from `body_offset`,
  // or to the end of the file when `body_length` is -1.
  std::filesystem::path body_file{};
  int64_t body_offset = 0;
  int64_t body_length = -1;
  // A reader; `body_length` gives the size (-1 sends it chunked).
  BodyReader body_reader{};
  // Called with the count of body bytes each time the body source handed
  // some to the transfer.
  std::function<void(size_t)> on_body_read{};

  // When set, the body of a 2xx answer goes here instead of
  // Response::body; other answers are kept in Response::body.
  BodySink sink{};
  // Largest body kept in Response::body; a longer one fails the request.
  size_t max_body = 64 << 20;

  // The whole exchange; 0 means no limit of its own (the context's deadline
  // still holds).
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // Fails a transfer that moved no byte for this long; 0 turns it off.
  std::chrono::seconds stall_timeout{0};
  bool follow_redirects = false;  // at most 10, http and https only
  // Sends the path as written, "/./" and "/../" included (object keys).
  bool path_as_is = false;

  // Signs the request with AWS Signature Version 4 when set, for example
  // "aws:amz:eu-west-2:s3", with these keys. The signature covers every
  // header of `headers`.
  std::string aws_sigv4{};
  std::string aws_access_key{};
  std::string aws_secret_key{};
};

struct Response {
  int status = 0;
  std::vector<net::Header> headers{};  // of the final answer, in order
  std::string body{};
  std::string effective_url{};  // after redirects

  // The value of the first header of that name (case-insensitive); empty when
  // there is none.
  std::string Header(std::string_view name) const;
};

// How far a transfer has got; totals are 0 while unknown.
struct Progress {
  int64_t upload_total = 0;
  int64_t uploaded = 0;
  int64_t download_total = 0;
  int64_t downloaded = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

class Client {
 public:
  // `max_idle` handles (with their open connections) are kept for reuse.
  explicit Client(size_t max_idle = 8);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the answer, whatever its status. Fails on
  // a bad request (refused header, scheme other than http or https), on a
  // transport failure ("GET URL: " and the cause), when the time-out
  // passes (a timeout error) or with the context's error when it ends first.
  Result<Response> Do(const Context& ctx, const Request& req, const ProgressFn* progress = nullptr);

  struct Handle;

 private:
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> h);

  const size_t max_idle_;
  Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ TM_GUARDED_BY(mu_);
};


// The origin of a URL: lower-case scheme and host, and the port (the
// scheme's default when the URL names none).
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};
Result<Origin> OriginOf(std::string_view url);

// An absolute URL in parts, as the transfer reads it: lower-case scheme and
// host, the authority as host[:port] (the port only when written), the port
// (the scheme's default when none is written) and the path, still escaped.
// Any scheme parses; callers that send check it.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string authority;
  int port = 0;
  std::string path;
};
Result<URLParts> ParseURL(std::string_view url);
// The absolute URL that `ref` names when read in the document at `base`
// (RFC 3986 reference resolution).
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

// True when the header value may be sent (no CR, LF or NUL).
bool ValidHeaderValue(std::string_view value);
// True when the name is a non-empty HTTP token.
bool ValidHeaderName(std::string_view name);

}  // namespace tidemill::net
