#include "api/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "api/auth_handlers.h"
#include "api/job_routes_internal.h"
#include "ffmpeg/ffmpeg.h"
#include "base/strings.h"
#include "config/paths.h"
#include "http/access_policy.h"
#include "http/middleware.h"
#include "base/files.h"
#include "http/multipart.h"
#include "http/transport.h"
#include "presets/preset_manager.h"
#include "processor/processor.h"
#include "storage/storage.h"
#include "titles/manager.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "vantyr/client.h"

namespace tidemill::api {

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

// ---------------------------------------------------------------- Server

ServerServices BuildServerServices(const std::shared_ptr<config::Config>& cfg, const logger::Logger& log) {
  // Uploads cut off by a killed service left their temporary files in the
  // drop folder; no form is read yet, so none of them is live.
  files::RemoveStaleUploadTemps(config::DropInputPath(cfg->IngestPath(), cfg->storage.local_path));
  ServerServices s;
  s.storage = storage::NewStorage(*cfg, log);
  s.processor = processor::NewProcessor(cfg, log, s.storage);
  if (auto pm = presets::NewPresetManager(cfg->presets.directory, log)) {
    s.preset_manager = std::move(*pm);
  } else {
    log->warn("Failed to initialize preset manager: {}", pm.error());
  }
  s.vantyr_client = vantyr::NewVantyrClient(cfg->VYNAPIURL(), log);
  return s;
}

namespace {

logger::Logger LoggerOr(logger::Logger log) { return log ? std::move(log) : logger::Discard(); }

// The use cases' services: those handed in, the processor (on `storage`)
// and the platform client built on the configuration when they are not.
app::AppServices AppServicesOf(std::shared_ptr<config::Config> cfg, logger::Logger log,
                               const std::shared_ptr<storage::Storage>& storage, ServerServices& services) {
  std::shared_ptr<processor::Processor> processor =
      services.processor ? std::move(services.processor) : processor::NewProcessor(cfg, log, storage);
  std::shared_ptr<vantyr::VantyrClient> vantyr_client =
      services.vantyr_client ? std::move(services.vantyr_client) : vantyr::NewVantyrClient(cfg->VYNAPIURL(), log);
  return app::AppServices{
      .config = std::move(cfg),
      .logger = std::move(log),
      .processor = std::move(processor),
      .preset_manager = std::move(services.preset_manager),
      .vantyr_client = std::move(vantyr_client),
      .host = std::move(services.host),
      .dirs = std::move(services.dirs),
  };
}

}  // namespace

Server::Server(std::shared_ptr<config::Config> cfg, logger::Logger log, ServerServices services)
    : storage_(services.storage ? std::move(services.storage) : storage::NewStorage(*cfg, LoggerOr(log))),
      api_v1_(router_.Group("/api/v1", {[this](http::RequestContext& c) { captureAuthTokenMiddleware(c); }})),
      access_policy_(AccessSettingsOf(*cfg)),
      app_(std::make_unique<app::App>(AppServicesOf(cfg, LoggerOr(std::move(log)), storage_, services))),
      ffmpeg_(std::make_shared<const ffmpeg::FFmpeg>(app_->config(), app_->logger())),
      upload_names_(std::make_shared<jobapi::UploadNames>()) {}

Server::~Server() {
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
  s->router().Use(http::RequestLogger(http::StdoutWriter()));
  s->router().Use(http::Recovery(http::StderrWriter()));
  s->router().Use(http::CORS(AccessSettingsOf(*s->config())));
  s->setupRoutes();
  return s;
}

void Server::captureAuthTokenMiddleware(http::RequestContext& c) {
  // Any page can make the browser send a query of its choosing (a link, an
  // image): the sign-in callback remembers a token of its own only for a
  // session it started, and elsewhere a query token counts only on a
  // request shown to come from our own pages or the user.
  std::string token;
  if (str::HasPrefix(c.Header("Authorization"), "Bearer ")) {
    token = http::getAuthTokenFromRequest(c);
  } else {
    const std::string host = c.Header("Host");
    const std::string origin = c.Header("Origin");
    const std::string fetch_site = c.Header("Sec-Fetch-Site");
    const std::string referer = c.Header("Referer");
    const bool shown = access_policy_.ShownSameOrigin(
        {.method = c.method(), .path = c.path(), .host = host, .origin = origin, .fetch_site = fetch_site, .referer = referer});
    if (shown) token = http::getAuthTokenFromRequest(c);
  }
  if (!token.empty()) app_->session_token().Store(std::move(token));
  c.Next();
}

Status Server::Start() {
  logger()->info("Starting server on port {}", config()->port);
  // A client that goes away mid-answer must end that answer, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Every interface only when asked for by name: a blank host keeps the
  // loopback default.
  std::string host = str::TrimSpace(config()->host);
  if (host.empty()) host = "127.0.0.1";
  const std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + config()->port;
  long long port = 0;
  if (!str::ParseInt(config()->port, port) || port < 0 || port > 65535) {
    return Fail(Error::Invalid(fmt::format("cannot listen on {}: invalid port", addr)));
  }

  http::TransportOptions options;
  // Answers the transport writes on its own (malformed or oversized
  // requests, before any Origin is judged) carry the CORS headers too; they
  // hold no data of the service.
  options.default_headers = http::AnyOriginCorsHeaders();
  options.max_connections = static_cast<size_t>(std::max<int64_t>(1, config()->max_connections));
  options.max_answer_bytes = static_cast<size_t>(std::min<int64_t>(config()->answer_memory_mib, int64_t{1} << 30)) << 20;
  // Probes and polls answered from memory never wait behind heavy
  // requests.
  options.quick = [](const http::Request& req) {
    return req.method == "GET" &&
           (req.path == "/api/v1/health" || str::HasPrefix(req.path, "/api/v1/auth/browser/status/"));
  };
  // Whatever escapes the middleware gets an empty 500; the exception text
  // never reaches the client.
  options.on_crash = [](const http::Request& req, std::string_view what) {
    http::StderrWriter()(http::CrashReport(req, what));
  };

  http::HttpTransport* http = nullptr;
  {
    MutexLock lock(http_mu_);
    // Stopped, or started before: a server serves once.
    if (stopped_ || http_) return Fail(Error("server closed"));
    http_ = std::make_unique<http::HttpTransport>(router_, std::move(options));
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
    return Fail(Error::Wrap(fmt::format("cannot listen on {}", addr), bound.error()));
  }
  {
    MutexLock lock(http_mu_);
    bound_port_ = *bound;
  }
  bool stopped = http->Serve();
  finish();
  if (stopped) return Fail(Error("server closed"));
  return Fail(Error(fmt::format("accept tcp {}: listener failed", addr), Error::Kind::kIO));
}

void Server::Stop() {
  // A request reading an EPUB would hold up the transport's stop, which
  // waits for every request under way.
  app_->StopWork();
  http::HttpTransport* http = nullptr;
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
