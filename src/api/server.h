// The HTTP server shell: the Server record every route handler hangs off, its
// global middleware (request log, crash recovery, CORS with the check of who
// may call, see http/access_policy.h), the static browser
// UI, the /api/v1 group with its bearer-token capture, the remembered
// bearer token that background work uses when no request is at hand, and the
// title services (title manager, queue manager, queue processor), which start
// on first use and are rebuilt by the app reset.
//
// The services of start-up are built once by BuildServerServices (the
// composition root) and handed in; each route area is registered by a unit of
// its own under src/api and reaches only the services it is given.
//
// Thread-safety: NewServer builds the record and registers every route
// before serving; after that the router and the fixed members are
// read-only. The remembered token is guarded by its own lock and is copied
// out by readers. It lives in memory only and never reaches a log line. The
// three title-service fields are guarded together by the title-services
// lock, which is taken before the token lock, never after.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "api/app_reset.h"
#include "api/auth_sessions.h"
#include "http/access_policy.h"
#include "http/router.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "http/access_policy.h"
#include "logger/logger.h"
#include "models/title.h"

namespace tidemill::vantyr {
class VantyrClient;
}  // namespace tidemill::vantyr
namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor
namespace tidemill::presets {
class PresetManager;
}  // namespace tidemill::presets
namespace tidemill::storage {
class Storage;
}  // namespace tidemill::storage
namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles
namespace tidemill::queues {
class QueueManager;
class QueueProcessor;
}  // namespace tidemill::queues
namespace tidemill::publish {
struct PublisherOptions;
}  // namespace tidemill::publish

namespace tidemill::http {
class HttpTransport;
}  // namespace tidemill::http

namespace tidemill::api {

// The services start-up builds and hands to the server. A server given no
// storage or processor builds its own on the configuration.
struct ServerServices {
  std::shared_ptr<storage::Storage> storage;
  // The job processor, on that storage.
  std::shared_ptr<processor::Processor> processor;
  // Absent when the presets failed to load: the preset routes answer 503.
  std::shared_ptr<presets::PresetManager> preset_manager;
  // The platform client on the partner network's API URL (30 s per call).
  std::shared_ptr<vantyr::VantyrClient> vantyr_client;
  // The home and working folders the app reset guards.
  HostPaths host = ProcessHostPaths();
  // How the server's routes create folders (bound and creating function).
  config::DirOptions dirs;
};

// The composition root: storage, the job processor, the preset manager (on
// failure the warning "Failed to initialize preset manager: %v" and none)
// and the platform client.
ServerServices BuildServerServices(const std::shared_ptr<config::Config>& cfg, const logger::Logger& log);

class Server {
 public:
  Server(std::shared_ptr<config::Config> cfg, logger::Logger log, ServerServices services);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves HTTP on the configured host and port until the listener fails,
  // and returns that failure. Port "0" takes a free port (see port()).
  Status Start();
  // Ends a running Start (tests and tools; the service itself never stops).
  void Stop();
  // The port Start listens on once it has bound, else 0.
  int port() const;

  // The remembered bearer token: store replaces it, clear empties it.
  void store_auth_token(std::string token);
  std::string last_auth_token() const;
  void clear_auth_token();

  // The request's bearer token: the rest of an Authorization header that
  // begins with "Bearer " (trimmed, possibly empty), else the trimmed query
  // parameter auth_token, else "".
  std::string getAuthTokenFromRequest(const http::RequestContext& c) const;
  // Remembers the request's token only on proof that its owner sent it: an
  // Authorization header (no page can set one on another site's request),
  // or ?auth_token= on a request shown to be same-origin (see
  // AccessPolicy::ShownSameOrigin). A query token without that proof
  // still authorises its own request. Never refuses.
  void captureAuthTokenMiddleware(http::RequestContext& c);

  // Starts the title services when they are absent: the title manager on
  // the titles root, the queue manager, the AI-tools client and the queue
  // processor, which is started. Concurrent callers build them once. A titles
  // root that cannot be reached now fails with "cannot use project folder %s
  // yet. Connect the network drive or mount, then try again: %w".
  Status initTitleServices() TM_EXCLUDES(title_mu_);

  // The app reset: cancels the active jobs, stops and closes the title
  // services, empties the titles root, the data folder and the scratch
  // folder, clears the remembered token and builds the title services again.
  Result<AppResetResult> resetLocalApp() TM_EXCLUDES(title_mu_);

  // Pushes a track's local caption files to its platform media record; writes
  // no track state (callers record the outcome). Runs on a context of its own
  // so a client that goes away does not stop it.
  Status syncTrackCaptionsToVantyr(const models::TitleProjectMetadata& project, const models::TitleTrack& track,
                                   std::string_view token) const TM_EXCLUDES(title_mu_);
  // The same on a given title manager, without the title-services lock.
  Status syncTrackCaptionsToVantyr(const titles::Manager& manager, const models::TitleProjectMetadata& project,
                                   const models::TitleTrack& track, std::string_view token) const;

  // The three title services as one snapshot (all absent or all present).
  struct TitleServices {
    std::shared_ptr<titles::Manager> manager;
    std::shared_ptr<queues::QueueManager> queues;
    std::shared_ptr<queues::QueueProcessor> queue_processor;
  };
  TitleServices titleServices() const TM_EXCLUDES(title_mu_);

  const std::shared_ptr<config::Config> config;
  const logger::Logger logger;
  const std::shared_ptr<storage::Storage> storage;
  const std::shared_ptr<processor::Processor> processor;
  const std::shared_ptr<presets::PresetManager> preset_manager;
  // The platform client on the partner network's API URL (30 s per call).
  const std::shared_ptr<vantyr::VantyrClient> vantyr_client;
  const HostPaths host;
  const config::DirOptions dirs;
  // The browser sign-in sessions.
  BrowserAuthStore browser_auth;
  http::Router router;
  // Who may call; the token capture asks it whether a request is shown to
  // be same-origin.
  const http::AccessPolicy access_policy;
  // The /api/v1 group (token capture); routes of every subsystem join it.
  http::RouterGroup api_v1;

 private:
  friend std::shared_ptr<Server> NewServer(std::shared_ptr<config::Config> cfg, logger::Logger log,
                                          ServerServices services);
  // Registers every route: the UI outside the API, then the /api/v1 group.
  void setupRoutes();
  // Builds and stores the title services; the lock is held by the caller.
  Status buildTitleServicesLocked() TM_REQUIRES(title_mu_);
  publish::PublisherOptions chapterPublisherOptions() const TM_REQUIRES(title_mu_);

  // Guards the three title-service fields; held by the app reset from
  // stopping the queue processor until the services are built again.
  mutable Mutex title_mu_ TM_ACQUIRED_BEFORE(token_mu_);
  std::shared_ptr<titles::Manager> title_manager_ TM_GUARDED_BY(title_mu_);
  std::shared_ptr<queues::QueueManager> title_queues_ TM_GUARDED_BY(title_mu_);
  std::shared_ptr<queues::QueueProcessor> title_queue_processor_ TM_GUARDED_BY(title_mu_);

  mutable Mutex token_mu_;
  std::string last_auth_token_ TM_GUARDED_BY(token_mu_);

  mutable Mutex http_mu_;
  std::unique_ptr<http::HttpTransport> http_ TM_GUARDED_BY(http_mu_);
  int bound_port_ TM_GUARDED_BY(http_mu_) = 0;
  bool stopped_ TM_GUARDED_BY(http_mu_) = false;
  bool done_ TM_GUARDED_BY(http_mu_) = false;
  bool started_ TM_GUARDED_BY(http_mu_) = false;  // Start got past its first check
  std::condition_variable done_cv_;                // done_ turned true
};

// Builds the server with its middleware and routes on the given services;
// never fails.
std::shared_ptr<Server> NewServer(std::shared_ptr<config::Config> cfg, logger::Logger log, ServerServices services);
// The same on the services BuildServerServices builds.
std::shared_ptr<Server> NewServer(std::shared_ptr<config::Config> cfg, logger::Logger log);

// The access settings of the service: its listening host, allowed hosts and
// origins, and the UI and sign-in callback as navigation targets.
http::AccessSettings AccessSettingsOf(const config::Config& cfg);

}  // namespace tidemill::api
