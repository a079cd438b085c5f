#include "api/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "base/strings.h"

namespace tidemill::api {

namespace {

// Idle keep-alive connections and NDJSON streams each hold a worker.
constexpr size_t kWorkerThreads = 64;
// Long enough for a slow upload or a slow reader of a large answer.
constexpr time_t kReadTimeoutSec = 300;
constexpr time_t kWriteTimeoutSec = 300;
// An idle keep-alive connection gives its worker back after this long.
constexpr time_t kKeepAliveIdleSec = 15;
constexpr size_t kKeepAliveMaxRequests = 1000;

const char* const kAllowOrigin = "*";
const char* const kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
const char* const kAllowHeaders =
    "Origin, Content-Type, Content-Length, Accept, Accept-Encoding, Authorization, X-CSRF-Token, X-App-ID, "
    "X-App-No-Cache";

std::string LocalStamp(std::chrono::system_clock::time_point tp) {
  // Many requests share a second: format it once per thread and second.
  thread_local std::time_t cached_sec = -1;
  thread_local std::string cached;
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  if (t != cached_sec) {
    std::tm tm{};
    localtime_r(&t, &tm);
    cached = fmt::format("{:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = t;
  }
  return cached;
}

// A duration as Go prints it: "850ns", "12.3µs", "1.234567ms", "2.5s", "1m3s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) ns = 0;
  auto fraction = [](int64_t whole, int64_t frac, int digits) {
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::to_string(whole) : std::to_string(whole) + "." + f;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return fraction(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return fraction(ns / 1000000, ns % 1000000, 6) + "ms";
  int64_t secs = ns / 1000000000;
  std::string s = fraction(secs % 60, ns % 1000000000, 9) + "s";
  int64_t mins = secs / 60;
  if (mins == 0) return s;
  s = std::to_string(mins % 60) + "m" + s;
  if (mins >= 60) s = std::to_string(mins / 60) + "h" + s;
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the name of a query pair ends in `pair`, as cpp-httplib reads it:
// blanks around "="-separated pieces dropped and empty pieces skipped, so
// "\tauth_token=x" and "=auth_token=x" both name auth_token. 0 when the
// pair has no name.
size_t NameEnd(std::string_view pair) {
  size_t begin = 0;
  while (begin <= pair.size()) {
    size_t eq = pair.find('=', begin);
    size_t end = eq == std::string_view::npos ? pair.size() : eq;
    size_t b = begin;
    size_t e = end;
    while (b < e && IsBlank(pair[b])) ++b;
    while (e > b && IsBlank(pair[e - 1])) --e;
    if (b < e) return e;
    if (eq == std::string_view::npos) break;
    begin = eq + 1;
  }
  return 0;
}

bool IsTokenName(std::string_view name) { return name == "auth_token" || name == "access_token" || name == "token"; }

// The request target with token values masked: path as sent, masked query.
std::string MaskedTarget(const httplib::Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return std::string(t);
  return std::string(t.substr(0, q)) + "?" + MaskTokenQuery(t.substr(q + 1));
}

// Line breaks inside an error text would split the log line.
std::string OneLine(std::string_view s) { return str::ReplaceAll(str::ReplaceAll(s, "\r", "\\r"), "\n", "\\n"); }

std::string CrashReport(const httplib::Request& req, std::string_view what) {
  std::string r = "[Recovery] " + LocalStamp(std::chrono::system_clock::now()) + " panic recovered:\n";
  r += req.method + " " + MaskedTarget(req) + " " + req.version + "\n";
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib files the peer's address among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    r += name + ": " + (str::EqualFold(name, "Authorization") ? std::string("*") : value) + "\n";
  }
  r += "\n";
  r += what;
  return r;
}

// Go's path.Clean of "/" + p: the result begins with "/" and never climbs
// above it, whatever ".." segments p holds.
std::string CleanSlashPath(std::string_view p) {
  std::vector<std::string> out;
  for (const auto& seg : str::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return "/" + str::Join(out, "/");
}

// Serves the file below `root` that the catch-all names; a folder answers
// its index.html; nothing is ever listed.
void ServeStatic(Context& c, const std::string& root) {
  std::string rel = c.Param("filepath");
  if (rel.find('\0') != std::string::npos) {
    c.Data(404, "text/plain", std::string(kNotFoundBody));
    return;
  }
  std::string full = root + CleanSlashPath(rel);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    c.Data(404, "text/plain", std::string(kNotFoundBody));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    full += (full.back() == '/' ? "" : "/");
    full += "index.html";
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      c.Data(404, "text/plain", std::string(kNotFoundBody));
      return;
    }
  }
  c.File(full);
}

}  // namespace

LineWriter FdWriter(int fd) {
  return [fd](std::string_view line) {
    std::string s;
    s.reserve(line.size() + 1);
    s.append(line);
    s.push_back('\n');
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to log to: the request goes on
      done += static_cast<size_t>(n);
    }
  };
}

LineWriter StdoutWriter() { return FdWriter(STDOUT_FILENO); }
LineWriter StderrWriter() { return FdWriter(STDERR_FILENO); }

std::string MaskTokenQuery(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  // Pairs are judged by the name the server itself files them under, using
  // cpp-httplib's own query parser (its decoding takes "%uXXXX" too). A
  // further "?" splits pairs as well: the server drops empty pieces between
  // "?"s, so "??auth_token=x" carries a token.
  size_t start = 0;
  for (size_t i = 0; i <= raw_query.size(); ++i) {
    if (i < raw_query.size() && raw_query[i] != '&' && raw_query[i] != '?') continue;
    std::string_view pair = raw_query.substr(start, i - start);
    httplib::Params parsed;
    if (!pair.empty()) httplib::detail::parse_query_text(std::string(pair), parsed);
    if (!parsed.empty() && IsTokenName(parsed.begin()->first)) {
      out.append(pair.substr(0, NameEnd(pair)));
      out.push_back('=');
      out.append(kTokenMask);
    } else {
      out.append(pair);
    }
    if (i < raw_query.size()) out.push_back(raw_query[i]);
    start = i + 1;
  }
  return out;
}

HandlerFunc RequestLogger(LineWriter out) {
  return [out = std::move(out)](Context& c) {
    auto start = std::chrono::steady_clock::now();
    auto stamp = std::chrono::system_clock::now();
    c.Next();
    std::string path = c.path();
    if (std::string_view q = c.raw_query(); !q.empty()) path += "?" + MaskTokenQuery(q);
    std::string line_start = "[HTTP] " + LocalStamp(stamp) + " | ";
    std::string line_rest = fmt::format(" | {:>15} | {:<7} {}", c.client_ip(), c.method(), logger::Quote(path));
    for (size_t i = 0; i < c.errors().size(); ++i) {
      line_rest += fmt::format(" Error #{:02d}: {}", i + 1, OneLine(c.errors()[i]));
    }
    auto write = [out, start, line_start = std::move(line_start), line_rest = std::move(line_rest)](int status) {
      auto took = std::chrono::steady_clock::now() - start;
      out(line_start + fmt::format("{:3d} | {:>13}", status, FormatDuration(took)) + line_rest);
    };
    if (c.streaming()) {
      // The stream is written after the chain returns: log when it ends.
      int status = c.status();
      c.OnStreamEnd([write, status] { write(status); });
    } else {
      write(c.status());
    }
  };
}

HandlerFunc Recovery(LineWriter out) {
  return [out = std::move(out)](Context& c) {
    std::string what;
    try {
      c.Next();
    } catch (const std::exception& e) {
      what = e.what();
      if (what.empty()) what = "exception";
    } catch (...) {
      what = "unknown exception";
    }
    if (!what.empty()) {
      out(CrashReport(c.request(), what));
      c.ResetAnswer();
      c.AbortWithStatus(500);
      return;
    }
    if (c.streaming()) {
      std::string head = CrashReport(c.request(), "");
      c.OnStreamCrash([out, head](const std::string& failure) { out(head + failure); });
    }
  };
}

HandlerFunc CORS() {
  return [](Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", kAllowOrigin);
    c.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
    c.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
    if (c.method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = str::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

// ---------------------------------------------------------------- Server

Server::Server(std::shared_ptr<config::Config> cfg, logger::Logger log)
    : config(std::move(cfg)),
      logger(log ? std::move(log) : logger::Discard()),
      api_v1(router.Group("/api/v1", {[this](Context& c) { captureAuthTokenMiddleware(c); }})) {}

Server::~Server() {
  Stop();
  // A Start running on another thread still uses the members: wait for it.
  std::unique_lock lock(http_mu_);
  done_cv_.wait(lock, [this] { return !started_ || done_; });
}

std::shared_ptr<Server> NewServer(std::shared_ptr<config::Config> cfg, logger::Logger log) {
  auto s = std::make_shared<Server>(std::move(cfg), std::move(log));
  s->router.Use(RequestLogger(StdoutWriter()));
  s->router.Use(Recovery(StderrWriter()));
  s->router.Use(CORS());
  s->setupRoutes();
  return s;
}

void Server::setupRoutes() {
  // The browser UI, outside the API.
  auto to_ui = [](Context& c) { c.Redirect(302, "/web/"); };
  router.Group("").Get("/", to_ui);
  router.Group("").Get("/web", to_ui);
  for (auto [prefix, root] : {std::pair{"/web", "./web"}, std::pair{"/assets", "./web/assets"}}) {
    std::string dir = root;
    auto serve = [dir](Context& c) { ServeStatic(c, dir); };
    RouterGroup g = router.Group(prefix);
    g.Get("/*filepath", serve);
    g.Head("/*filepath", serve);
  }
}

void Server::store_auth_token(std::string token) {
  std::lock_guard lock(token_mu_);
  last_auth_token_ = std::move(token);
}

std::string Server::last_auth_token() const {
  std::lock_guard lock(token_mu_);
  return last_auth_token_;
}

void Server::clear_auth_token() {
  std::lock_guard lock(token_mu_);
  last_auth_token_.clear();
}

std::string Server::getAuthTokenFromRequest(const Context& c) const {
  std::string auth = c.Header("Authorization");
  if (str::HasPrefix(auth, "Bearer ")) return str::TrimSpace(std::string_view(auth).substr(7));
  return str::TrimSpace(c.Query("auth_token"));
}

void Server::captureAuthTokenMiddleware(Context& c) {
  std::string token = getAuthTokenFromRequest(c);
  if (!token.empty()) store_auth_token(std::move(token));
  c.Next();
}

Status Server::Start() {
  logger->info("Starting server on port {}", config->port);
  // A client that goes away mid-answer must end that answer, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Every interface only when asked for by name: a blank host keeps the
  // loopback default.
  std::string host = str::TrimSpace(config->host);
  if (host.empty()) host = "127.0.0.1";
  const std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + config->port;
  long long port = 0;
  if (!str::ParseInt(config->port, port) || port < 0 || port > 65535) {
    return Fail(Error::Invalid(fmt::format("listen tcp: address {}: invalid port", addr)));
  }

  httplib::Server* http = nullptr;
  {
    std::lock_guard lock(http_mu_);
    if (stopped_) return Fail(Error("http: Server closed"));
    http_ = std::make_unique<httplib::Server>();
    http = http_.get();
    started_ = true;
  }
  http->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Only SO_REUSEADDR: with SO_REUSEPORT a second process could share the port.
  http->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  http->set_tcp_nodelay(true);
  http->set_read_timeout(kReadTimeoutSec);
  http->set_write_timeout(kWriteTimeoutSec);
  http->set_keep_alive_timeout(kKeepAliveIdleSec);
  http->set_keep_alive_max_count(kKeepAliveMaxRequests);
  // Answers cpp-httplib writes on its own (malformed requests) carry the
  // CORS headers too.
  http->set_default_headers({{"Access-Control-Allow-Origin", kAllowOrigin},
                             {"Access-Control-Allow-Methods", kAllowMethods},
                             {"Access-Control-Allow-Headers", kAllowHeaders}});
  // Whatever escapes the middleware gets an empty 500; the exception text
  // never reaches the client.
  http->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    StderrWriter()(CrashReport(req, what));
    res.status = 500;
    res.body.clear();
    res.headers.erase("Content-Type");
    res.content_length_ = 0;
    res.content_provider_ = nullptr;
  });
  router.Install(*http);

  errno = 0;
  if (!http->bind_to_port(host, static_cast<int>(port))) {
    int err = errno;
    std::lock_guard lock(http_mu_);
    done_ = true;
    done_cv_.notify_all();
    if (err != 0) return Fail(Error::FromErrno(err, fmt::format("listen tcp {}: bind", addr)));
    return Fail(Error(fmt::format("listen tcp {}: cannot listen on this address", addr), Error::Kind::kIO));
  }
  {
    std::lock_guard lock(http_mu_);
    if (stopped_) {
      done_ = true;
      done_cv_.notify_all();
      return Fail(Error("http: Server closed"));
    }
    listening_ = true;
  }
  bool ok = http->listen_after_bind();
  std::lock_guard lock(http_mu_);
  done_ = true;
  done_cv_.notify_all();
  if (stopped_) return Fail(Error("http: Server closed"));
  (void)ok;
  return Fail(Error(fmt::format("accept tcp {}: listener failed", addr), Error::Kind::kIO));
}

void Server::Stop() {
  std::unique_lock lock(http_mu_);
  stopped_ = true;
  // Start may be between binding and accepting; cpp-httplib ignores a stop
  // that comes before its accept loop runs, so wait for the loop.
  while (listening_ && !done_) {
    if (http_->is_running()) {
      http_->stop();
      return;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

}  // namespace tidemill::api
