#include "api/server.h"

#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "api/auth_handlers.h"
#include "api/http_transport.h"
#include "api/job_routes.h"
#include "api/settings_routes.h"
#include "api/static_files.h"
#include "api/vantyr_proxy.h"
#include "base/strings.h"
#include "http/access_policy.h"
#include "presets/preset_manager.h"
#include "processor/processor.h"
#include "storage/storage.h"
#include "titles/manager.h"
#include "titles/queue_manager.h"
#include "titles/queue_processor.h"
#include "vantyr/client.h"

namespace tidemill::api {

namespace {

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
    if (IsTokenName(QueryPairName(pair))) {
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
  return [out = std::move(out)](RequestContext& c) {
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
  return [out = std::move(out)](RequestContext& c) {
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

HandlerFunc CORS(http::AccessSettings settings) {
  auto policy = std::make_shared<const http::AccessPolicy>(std::move(settings));
  return [policy](RequestContext& c) {
    const std::string host = c.Header("Host");
    const std::string origin = c.Header("Origin");
    const std::string fetch_site = c.Header("Sec-Fetch-Site");
    const std::string fetch_mode = c.Header("Sec-Fetch-Mode");
    http::AccessDecision d = policy->Decide({.method = c.method(),
                                             .path = c.path(),
                                             .host = host,
                                             .origin = origin,
                                             .fetch_site = fetch_site,
                                             .fetch_mode = fetch_mode});
    if (!d.allowed()) {
      c.JSON(http::kRefusalStatus, json::Json{{"error", d.error()}});
      c.Abort();
      return;
    }
    for (const auto& [name, value] : d.headers) c.SetHeader(name, value);
    if (c.method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

http::AccessSettings AccessSettingsOf(const config::Config& cfg) {
  return http::AccessSettings{
      .listen_host = cfg.host,
      .allowed_hosts = cfg.allowed_hosts,
      .cors_origins = cfg.cors_origins,
      // The UI may be linked to from anywhere, and the platform's sign-in
      // sends the browser back to its callback.
      .navigation_targets = {"/", "/web", "/web/*", "/assets/*", std::string(kBrowserAuthCallbackPath)},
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

ServerServices BuildServerServices(const std::shared_ptr<config::Config>& cfg, const logger::Logger& log) {
  ServerServices s;
  s.storage = storage::NewStorage(*cfg, log);
  s.processor = processor::NewProcessor(cfg, log, s.storage);
  if (auto pm = presets::NewPresetManager(cfg->presets.directory, log)) {
    s.presetManager = std::move(*pm);
  } else {
    log->warn("Failed to initialize preset manager: {}", pm.error());
  }
  s.vantyrClient = vantyr::NewVantyrClient(cfg->VYNAPIURL(), log);
  return s;
}

Server::Server(std::shared_ptr<config::Config> cfg, logger::Logger log, ServerServices services)
    : config(std::move(cfg)),
      logger(log ? std::move(log) : logger::Discard()),
      storage(services.storage ? std::move(services.storage) : storage::NewStorage(*config, logger)),
      processor(services.processor ? std::move(services.processor)
                                   : processor::NewProcessor(config, logger, storage)),
      presetManager(std::move(services.presetManager)),
      vantyrClient(services.vantyrClient ? std::move(services.vantyrClient)
                                         : vantyr::NewVantyrClient(config->VYNAPIURL(), logger)),
      host(std::move(services.host)),
      dirs(std::move(services.dirs)),
      api_v1(router.Group("/api/v1", {[this](RequestContext& c) { captureAuthTokenMiddleware(c); }})) {}

Server::~Server() {
  // The queue processor's token getter reads this server: it goes first.
  TitleServices title;
  {
    MutexLock lock(title_mu_);
    title = TitleServices{std::move(titleManager), std::move(titleQueues), std::move(titleQueueProcessor)};
  }
  if (title.queueProcessor) title.queueProcessor->Close();
  title = {};
  Stop();
  // A Start running on another thread still uses the members: wait for it.
  CondLock lock(http_mu_);
  lock.Wait(done_cv_, [this] {
    http_mu_.AssertHeld();
    return !started_ || done_;
  });
}

std::shared_ptr<Server> NewServer(std::shared_ptr<config::Config> cfg, logger::Logger log) {
  if (!log) log = logger::Discard();
  ServerServices services = BuildServerServices(cfg, log);
  return NewServer(std::move(cfg), std::move(log), std::move(services));
}

std::shared_ptr<Server> NewServer(std::shared_ptr<config::Config> cfg, logger::Logger log, ServerServices services) {
  auto s = std::make_shared<Server>(std::move(cfg), std::move(log), std::move(services));
  s->router.Use(RequestLogger(StdoutWriter()));
  s->router.Use(Recovery(StderrWriter()));
  s->router.Use(CORS(AccessSettingsOf(*s->config)));
  s->setupRoutes();
  return s;
}

void Server::setupRoutes() {
  // The browser UI, outside the API.
  auto to_ui = [](RequestContext& c) { c.Redirect(302, "/web/"); };
  router.Group("").Get("/", to_ui);
  router.Group("").Get("/web", to_ui);
  for (auto [prefix, root] : {std::pair{"/web", "./web"}, std::pair{"/assets", "./web/assets"}}) {
    std::string dir = root;
    auto serve = [dir](RequestContext& c) { ServeStatic(c, dir); };
    RouterGroup g = router.Group(prefix);
    g.Get("/*filepath", serve);
    g.Head("/*filepath", serve);
  }

  // The /api/v1 group, in the order of the route table.
  // Job API: transcode, jobs, health, metadata probe, presets, export log.
  registerJobRoutes(api_v1, JobRouteServices{
                                .config = config,
                                .logger = logger,
                                .processor = processor,
                                .presets = presetManager,
                                .request_token = [this](const RequestContext& c) { return getAuthTokenFromRequest(c); },
                            });

  // Settings and app reset.
  registerSettingsRoutes(api_v1, SettingsRouteServices{
                                     .config = config,
                                     .logger = logger,
                                     .processor = processor,
                                     .init_title_services = [this] { return initTitleServices(); },
                                     .reset_app = [this] { return resetLocalApp(); },
                                     .dirs = dirs,
                                     .host = host,
                                 });

  // Browser sign-in and the platform proxy.
  registerAuthRoutes(*this, api_v1);
  api_v1.Any("/remote/*path", proxyVantyrAPI(config->VYNAPIURL(), logger));

  // Still to join, each area in a unit of its own, registered here in this
  // order (every handler starts the title services with initTitleServices()
  // first, except GET /captions/config):
  //   titles:   /titles/activity, /titles/summaries, /titles/local-files...,
  //             GET /titles, /titles/by-isbn/:isbn
  //   drop:     /titles/drop/scan, /titles/drop/import, /titles/drop/upload
  //   titles:   POST /titles, /titles/import, /titles/catalogue/pull
  //   bulk:     /titles/sync/bulk
  //   push:     /titles/:slug/push; sync: /titles/:slug/sync
  //   titles:   /titles/:slug/... (paths, local files, input, project,
  //             cover, tracks, track captions and covers, queue/...)
  //   captions: GET /captions/config
  //   titles:   /titles/:slug/epub-lint, /titles/:slug/epub-normalize
  //   queues:   /queues/... (lists, process, cancel, retry,
  //             retry-attention, remove)
}

void Server::store_auth_token(std::string token) {
  MutexLock lock(token_mu_);
  last_auth_token_ = std::move(token);
}

std::string Server::last_auth_token() const {
  MutexLock lock(token_mu_);
  return last_auth_token_;
}

void Server::clear_auth_token() {
  MutexLock lock(token_mu_);
  last_auth_token_.clear();
}

std::string Server::getAuthTokenFromRequest(const RequestContext& c) const {
  std::string auth = c.Header("Authorization");
  if (str::HasPrefix(auth, "Bearer ")) return str::TrimSpace(std::string_view(auth).substr(7));
  return str::TrimSpace(c.Query("auth_token"));
}

void Server::captureAuthTokenMiddleware(RequestContext& c) {
  // Any page can send the browser here with a token of its choosing; the
  // sign-in callback remembers a token of its own only for a session it
  // started.
  if (http::IsCrossSiteNavigation(c.Header("Sec-Fetch-Site"), c.Header("Sec-Fetch-Mode"))) {
    c.Next();
    return;
  }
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

  TransportOptions options;
  // Answers the transport writes on its own (malformed or oversized
  // requests, before any Origin is judged) carry the CORS headers too; they
  // hold no data of the service.
  options.default_headers = http::AnyOriginCorsHeaders();
  // Whatever escapes the middleware gets an empty 500; the exception text
  // never reaches the client.
  options.on_crash = [](const httplib::Request& req, std::string_view what) {
    StderrWriter()(CrashReport(req, what));
  };

  HttpTransport* http = nullptr;
  {
    MutexLock lock(http_mu_);
    // Stopped, or started before: a server serves once.
    if (stopped_ || http_) return Fail(Error("http: Server closed"));
    http_ = std::make_unique<HttpTransport>(router, std::move(options));
    http = http_.get();
    started_ = true;
  }
  auto finish = [this] {
    MutexLock lock(http_mu_);
    done_ = true;
    done_cv_.notify_all();
  };

  auto bound = http->Bind(host, static_cast<int>(port));
  if (!bound) {
    finish();
    return Fail(Error::Wrap(fmt::format("listen tcp {}", addr), bound.error()));
  }
  {
    MutexLock lock(http_mu_);
    bound_port_ = *bound;
  }
  bool stopped = http->Serve();
  finish();
  if (stopped) return Fail(Error("http: Server closed"));
  return Fail(Error(fmt::format("accept tcp {}: listener failed", addr), Error::Kind::kIO));
}

void Server::Stop() {
  HttpTransport* http = nullptr;
  {
    MutexLock lock(http_mu_);
    stopped_ = true;
    http = http_.get();
  }
  // The transport lives until the server does; Stop is safe at any time.
  if (http != nullptr) http->Stop();
}

int Server::port() const {
  MutexLock lock(http_mu_);
  return bound_port_;
}

}  // namespace tidemill::api
