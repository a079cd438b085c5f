/*
 * Sends HTTP requests through libcurl, and parses and resolves URLs with curl's URL parser.
 * Client::Do checks the request, takes a curl handle from a pool, runs the transfer and gives the
 * handle back before it sorts out the result. While curl runs, callbacks feed it the body, collect
 * headers and answer, and watch for cancellation and stalls. They share state structs on Do's
 * stack, where they leave their own errors, since curl itself reports only that a callback stopped
 * the transfer.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace tidemill::net {

namespace {

void GlobalInit() {
  // curl's global set-up must run once before other curl calls, so the Client, its handles and the
  // URL functions all come through here; call_once makes racing first callers wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transport failure names its request as it would read in a request line,
// method and URL ("GET https://...: ..."), a prefix callers' texts carry.
std::string OpPrefix(const Request& req) { return fmt::format("{} {}", str::ToUpper(req.method), req.url); }

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the string's closing NUL, so c != 0 is needed to keep a zero byte out.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// The body source of one transfer; lives on the caller's stack.
struct Upload {
  const Request* req = nullptr;
  int fd = -1;
  int64_t pos = 0;        // next file offset, or offset into req->body
  int64_t remaining = -1;  // bytes left of a file range; -1 when unbounded
  std::optional<Error> error;
};

// Curl's read callback: fills buf from the reader, the file or the in-memory body, in that order
// of preference. Returning 0 ends the body; an abort leaves the real reason in up->error for Do to
// report.
size_t ReadBody(char* buf, size_t size, size_t nitems, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  const size_t want = size * nitems;
  size_t n = 0;
  if (up->req->body_reader) {
    auto r = up->req->body_reader(std::span<char>(buf, want));
    if (!r) {
      up->error = r.error();
      return CURL_READFUNC_ABORT;
    }
    // A reader that claims more than the buffer holds is cut to the buffer size, as curl must not
    // be told of bytes beyond it.
    n = std::min(*r, want);
  } else if (up->fd >= 0) {
    size_t ask = want;
    // Keeps a range from running on into the rest of the file: with 10 bytes remaining and room
    // for 512, only 10 are asked for.
    if (up->remaining >= 0) ask = static_cast<size_t>(std::min<int64_t>(up->remaining, static_cast<int64_t>(want)));
    if (ask == 0) return 0;
    ssize_t got;
    do {
      // pread takes its own offset, so progress lives in up->pos and the descriptor's position,
      // left at the end by Do's lseek, does not matter.
      got = ::pread(up->fd, buf, ask, up->pos);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      up->error = Error::FromErrno(errno, "read", up->req->body_file.string());
      return CURL_READFUNC_ABORT;
    }
    // The file is shorter than the length announced to the server, for example when it shrank
    // after Do measured it. Ending quietly here would pass off a cut body as a whole one.
    if (got == 0 && up->remaining > 0) {
      up->error = Error(fmt::format("read {}: file ended early", up->req->body_file.string()), Error::Kind::kIO);
      return CURL_READFUNC_ABORT;
    }
    n = static_cast<size_t>(got);
    up->pos += got;
    if (up->remaining > 0) up->remaining -= got;
  } else {
    const std::string& body = up->req->body;
    // pos grows only by what was copied, so it never passes body.size() and the subtraction cannot
    // wrap; at the end n is 0, which finishes the body.
    n = std::min(want, body.size() - static_cast<size_t>(up->pos));
    std::memcpy(buf, body.data() + up->pos, n);
    up->pos += static_cast<int64_t>(n);
  }
  // Counts bytes handed to curl, which may not have reached the network yet.
  if (n > 0 && up->req->on_body_read) up->req->on_body_read(n);
  return n;
}

struct Download {
  const Request* req = nullptr;
  Response* resp = nullptr;
  long status = 0;  // of the answer whose headers were read last
  std::optional<Error> error;
};

// Curl's write callback. Only a 2xx answer goes to the sink; any other is gathered in resp->body,
// so an error page does not end up in the caller's output and can still be read.
size_t WriteBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* down = static_cast<Download*>(userp);
  const size_t n = size * nmemb;
  std::string_view chunk(data, n);
  if (down->req->sink && down->status >= 200 && down->status < 300) {
    auto st = down->req->sink(chunk);
    if (!st) {
      down->error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // The limit is inclusive and applies only to gathered bodies, not to the sink. With max_body 10
  // and 8 bytes held, a chunk of 2 fits and a chunk of 3 stops the transfer.
  if (down->resp->body.size() + n > down->req->max_body) {
    down->error = Error::Invalid(fmt::format("response body exceeds {} bytes", down->req->max_body));
    return CURL_WRITEFUNC_ERROR;
  }
  down->resp->body.append(chunk);
  return n;
}

// Curl's header callback, called once per header line, status lines included. It sets down->status
// before the body arrives, which WriteBody relies on to choose between sink and body.
size_t ReadHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* down = static_cast<Download*>(userp);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (str::HasPrefix(line, "HTTP/")) {
    // A new answer (after 100 Continue or a redirect): start its headers over.
    down->resp->headers.clear();
    auto sp = line.find(' ');
    long code = 0;
    // In "HTTP/1.1 200 OK" the space is at 8, so the code is the three characters from 9 and the
    // line needs at least 12. A status line that does not fit leaves the code 0, which WriteBody
    // treats as not 2xx.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      long long v = 0;
      if (str::ParseInt(line.substr(sp + 1, 3), v)) code = static_cast<long>(v);
    }
    down->status = code;
    return n;
  }
  // The blank line that closes the headers, and lines without a colon, are skipped without failing
  // the transfer.
  if (line.empty()) return n;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  down->resp->headers.push_back(
      {std::string(line.substr(0, colon)), str::TrimSpace(line.substr(colon + 1))});
  return n;
}

struct Transfer {
  const Context* ctx = nullptr;
  const ProgressFn* progress = nullptr;
  std::chrono::seconds stall_timeout{0};
  bool cancelled = false;
  bool stalled = false;
  // Starting at -1 makes the first progress call count as a change, even with 0 bytes moved.
  curl_off_t last_moved = -1;  // bytes moved both ways at the last change
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
};

// Curl's progress callback; a non-zero return aborts the transfer. The flags set here tell Do
// whether a cancellation or a stall was the cause.
int XferInfo(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->ctx->Done()) {
    t->cancelled = true;
    return 1;
  }
  if (t->stall_timeout.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t->last_moved) {
      t->last_moved = dlnow + ulnow;
      // The clock restarts on each change in the byte total. With a 30 s limit and the last change
      // at 5 s, the first call at or after 35 s aborts. Time spent waiting for the server's answer
      // counts too; a limit of 0 turns the check off.
      t->last_change = now;
    } else if (now - t->last_change >= t->stall_timeout) {
      t->stalled = true;
      return 1;
    }
  }
  if (t->progress != nullptr && *t->progress) {
    (*t->progress)(Progress{.upload_total = ultotal, .uploaded = ulnow, .download_total = dltotal, .downloaded = dlnow});
  }
  return 0;
}

// Runs before any file or handle is opened. Method and headers are placed in the request as they
// stand, so a line break in one could start a new header line.
Status CheckRequest(const Request& req) {
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return Fail(Error::Invalid(fmt::format("invalid HTTP method \"{}\"", req.method)));
  }
  for (const auto& h : req.headers) {
    if (!ValidHeaderName(h.name)) {
      return Fail(Error::Invalid(fmt::format("invalid HTTP header name \"{}\"", h.name)));
    }
    if (!ValidHeaderValue(h.value)) {
      return Fail(Error::Invalid(fmt::format("invalid HTTP header value for \"{}\"", h.name)));
    }
  }
  auto origin = OriginOf(req.url);
  if (!origin) return FailWrap(OpPrefix(req), origin.error());
  return Ok();
}

struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    // Curl allocates the part, so it is copied and then released with curl_free; nothing is
    // returned when the URL lacks that part.
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

// An easy handle paired with its own multi. The multi keeps the open connections, so reusing the
// pair reuses them, and curl_easy_reset does not close them.
struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() {
    GlobalInit();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Handle() {
    // The easy handle goes first, before the multi whose connections it may use.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Client::Client(size_t max_idle) : max_idle_(max_idle) { GlobalInit(); }

Client::~Client() = default;

// Hands out the handle released last, or a new one if none is idle. The caller owns it alone until
// Release, so a transfer needs no lock and parallel calls to Do each get their own. A new handle
// is built outside the lock.
std::unique_ptr<Client::Handle> Client::Acquire() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Client::Release(std::unique_ptr<Handle> h) {
  MutexLock lock(mu_);
  // Beyond max_idle_ handles the surplus one is destroyed, which closes its connections.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(h));
}

std::string Response::Header(std::string_view name) const {
  // The first match wins, whatever its letter case; an absent header and an empty one both give
  // empty text.
  for (const auto& h : headers) {
    if (str::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Any HTTP answer counts as success here, 404 and 500 included, so callers must look at status. An
// error means the request was invalid, was cancelled or got no complete answer.
Result<Response> Client::Do(const Context& ctx, const Request& req, const ProgressFn* progress) {
  if (auto st = CheckRequest(req); !st) return Fail(st.error());
  if (auto err = ctx.Err()) return FailWrap(OpPrefix(req), *err);

  Upload up;
  up.req = &req;
  // Refers to up.fd rather than copying it, so a file opened later is closed on every return path.
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{up.fd};
  const bool file_body = !req.body_file.empty();
  // POST, PUT and PATCH count as having a body even when it is empty, so they go out with a length
  // of 0.
  const bool has_body = file_body || static_cast<bool>(req.body_reader) || !req.body.empty() ||
                        req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  int64_t upload_size = static_cast<int64_t>(req.body.size());
  if (file_body) {
    up.fd = ::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (up.fd < 0) return Fail(Error::FromErrno(errno, "open", req.body_file.string()));
    off_t end = ::lseek(up.fd, 0, SEEK_END);
    if (end < 0) return Fail(Error::FromErrno(errno, "seek", req.body_file.string()));
    if (req.body_offset < 0 || req.body_offset > end) {
      return Fail(Error::Invalid(fmt::format("body offset {} outside {}", req.body_offset, req.body_file.string())));
    }
    up.pos = req.body_offset;
    // A negative length means up to the end of the file: offset 100 in a 150-byte file sends 50. A
    // given length is not compared with the file here; ReadBody fails if the file runs out first.
    upload_size = req.body_length >= 0 ? req.body_length : end - req.body_offset;
    up.remaining = upload_size;
  } else if (req.body_reader) {
    // For a reader, -1 tells curl that the size is not known in advance.
    upload_size = req.body_length;
  }

  Response resp;
  Download down;
  down.req = &req;
  down.resp = &resp;
  Transfer xfer;
  xfer.ctx = &ctx;
  xfer.progress = progress;
  xfer.stall_timeout = req.stall_timeout;

  auto handle = Acquire();
  CURL* e = handle->easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Limits the first URL and, on the next line, redirects too, so a server cannot send the client
  // on to a file: or ftp: URL.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which do not work well in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, req.path_as_is ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // Curl calls XferInfo only when this is 0; without it stalls would go unnoticed.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &XferInfo);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &xfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &down);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &down);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);

  if (req.method == "HEAD") {
    // An answer to HEAD has no body even if it states a length; NOBODY keeps curl from waiting for
    // one. A request body set on HEAD is not sent.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &up);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_size));
    // CURLOPT_UPLOAD alone would make the request a PUT, so the real method is named here.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_expect = false;
  bool has_accept = false;
  for (const auto& h : req.headers) {
    // In curl's list "Name;" sends a header with an empty value, while "Name:" would remove the
    // header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
    has_expect = has_expect || str::EqualFold(h.name, "Expect");
    has_accept = has_accept || str::EqualFold(h.name, "Accept");
  }
  // Bodies go out at once instead of waiting on "100 Continue".
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // Curl does not copy the list, so it must live until the transfer is over; this frees it when Do
  // returns.
  struct SlistFree {
    curl_slist* l;
    ~SlistFree() { curl_slist_free_all(l); }
  } free_headers{headers};

  if (!req.aws_sigv4.empty()) {
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, req.aws_sigv4.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, req.aws_access_key.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.aws_secret_key.c_str());
  }

  // Run on the handle's own multi so a cancelled context can wake the wait
  // at once instead of at curl's next progress tick.
  CURLM* m = handle->multi;
  curl_multi_add_handle(m, e);
  CURLcode rc = CURLE_OK;
  {
    // curl_multi_wakeup may be called from another thread. The registration lives only in this
    // block, so it ends before the multi goes back to the pool.
    auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          // The transfer's own result arrives as a message; curl_multi_perform reports only faults
          // of the multi itself.
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        xfer.cancelled = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Sleeps until there is network activity or a wake-up, for at most 1000 ms, so the loop
      // comes round to check for stalls even on a silent connection.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(m, e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  // Copied now because the text belongs to the handle and is lost at the reset.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) resp.effective_url = eff;
  // Secrets must not stay in an idle handle.
  curl_easy_reset(e);
  Release(std::move(handle));

  const std::string op = OpPrefix(req);
  if (rc != CURLE_OK) {
    // The order matters: cancellation and stalls both reach this point as curl's abort code, and
    // errors kept by the callbacks say more than curl's text, so each is tried before rc is read.
    if (xfer.cancelled || ctx.Done()) {
      auto err = ctx.Err();
      return FailWrap(op, err ? *err : Error::Cancelled());
    }
    if (xfer.stalled) {
      return Fail(Error::Timeout(fmt::format("{}: no data moved for {} s", op, req.stall_timeout.count())));
    }
    if (up.error) return FailWrap(op, *up.error);
    if (down.error) return FailWrap(op, *down.error);
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return Fail(Error::Timeout(fmt::format("{}: {}", op, text)));
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Fail(Error::Unavailable(fmt::format("{}: {}", op, text)));
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Fail(Error::Invalid(fmt::format("{}: {}", op, text)));
      default:
        return Fail(Error(fmt::format("{}: {}", op, text), Error::Kind::kIO));
    }
  }
  resp.status = static_cast<int>(status);
  return resp;
}

bool ValidHeaderValue(std::string_view value) {
  // The length 3 is given because a plain literal would end at its NUL, and zero bytes would then
  // pass.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

namespace {

bool SetURL(CurlUrl& u, std::string_view url) {
  std::string text(url);
  // c_str() would cut the URL at a NUL and curl would accept the shorter text, so such a URL is
  // refused. Unknown schemes are let through here; OriginOf turns them down with a clearer
  // message.
  return text.find('\0') == std::string::npos &&
         curl_url_set(u.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  GlobalInit();
  CurlUrl u;
  if (!SetURL(u, url)) return Fail(Error::Invalid(fmt::format("invalid URL \"{}\"", url)));
  URLParts p;
  p.scheme = str::ToLower(u.Get(CURLUPART_SCHEME).value_or(""));
  p.host = str::ToLower(u.Get(CURLUPART_HOST).value_or(""));
  p.authority = p.host;
  if (auto port = u.Get(CURLUPART_PORT)) p.authority += ":" + *port;
  long long port = 0;
  if (auto dp = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT); dp && str::ParseInt(*dp, port)) {
    p.port = static_cast<int>(port);
  }
  p.path = u.Get(CURLUPART_PATH).value_or("");
  return p;
}

Result<Origin> OriginOf(std::string_view url) {
  auto p = ParseURL(url);
  if (!p) return Fail(p.error());
  if (p->scheme != "http" && p->scheme != "https") {
    return Fail(Error::Invalid(fmt::format("unsupported URL scheme \"{}\" (only http and https)", p->scheme)));
  }
  if (p->host.empty()) return Fail(Error::Invalid(fmt::format("URL \"{}\" names no host", url)));
  // ParseURL leaves the port at 0 when it finds none it can use; http and https have defaults, so
  // 0 here comes from the URL itself.
  if (p->port == 0) return Fail(Error::Invalid(fmt::format("URL \"{}\" has an invalid port", url)));
  return Origin{.scheme = p->scheme, .host = p->host, .port = p->port};
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  GlobalInit();
  CurlUrl u;
  if (!SetURL(u, base)) return Fail(Error::Invalid(fmt::format("invalid URL \"{}\"", base)));
  // Setting a URL on a handle that holds one resolves it against that one.
  if (!SetURL(u, ref)) return Fail(Error::Invalid(fmt::format("invalid URL \"{}\"", ref)));
  auto out = u.Get(CURLUPART_URL);
  if (!out) return Fail(Error::Invalid(fmt::format("invalid URL \"{}\"", ref)));
  return *out;
}

}  // namespace tidemill::net
