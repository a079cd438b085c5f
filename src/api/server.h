// The HTTP server shell and the composition root: the services of start-up,
// the use cases on them (app::App: the title services, the remembered token,
// the caption sync), the global middleware (request log, crash recovery,
// CORS with the check of who may call, see http/access_policy.h), the static
// browser UI and the /api/v1 group with its bearer-token capture.
//
// The services of start-up are built once by BuildServerServices and handed
// in; every route is a row of the one route table (routes.cpp), its handler
// in the unit of its area under src/api.
//
// Thread-safety: NewServer builds the record and registers every route
// before serving; after that the router and the fixed members are
// read-only.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth_sessions.h"
#include "app/app.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "http/access_policy.h"
#include "http/router.h"
#include "logger/logger.h"
#include "models/title.h"

namespace tidemill::storage {
class Storage;
}  // namespace tidemill::storage

namespace tidemill::http {
class HttpTransport;
}  // namespace tidemill::http
namespace tidemill::ffmpeg {
class FFmpeg;
}  // namespace tidemill::ffmpeg

namespace tidemill::api::jobapi {
class UploadNames;
}  // namespace tidemill::api::jobapi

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
  app::HostPaths host = app::ProcessHostPaths();
  // How the server's routes create folders (bound and creating function).
  config::DirOptions dirs;
};

// The composition root: storage, the job processor, the preset manager (on
// failure the warning "Failed to initialize preset manager: <error>" and none)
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
  // Ends a running Start: the title services' EPUB work ends, the listener
  // closes, and the requests under way are cut and waited for. Safe at any
  // time, from any thread.
  void Stop();
  // The port Start listens on once it has bound, else 0.
  int port() const;

  // The use cases: title services, remembered token, caption sync.
  app::App& app() const { return *app_; }

  // The services of start-up the handlers use.
  const std::shared_ptr<config::Config>& config() const { return app_->config(); }
  const logger::Logger& logger() const { return app_->logger(); }
  const std::shared_ptr<storage::Storage>& storage() const { return storage_; }
  const std::shared_ptr<processor::Processor>& processor() const { return app_->processor(); }
  // Absent when the presets failed to load.
  const std::shared_ptr<presets::PresetManager>& preset_manager() const { return app_->preset_manager(); }
  // The platform client on the partner network's API URL (30 s per call).
  const std::shared_ptr<vantyr::VantyrClient>& vantyr_client() const { return app_->vantyr_client(); }
  const app::HostPaths& host() const { return app_->host(); }
  const config::DirOptions& dirs() const { return app_->dirs(); }

  // The job API's ffmpeg: the metadata probe.
  const ffmpeg::FFmpeg& ffmpeg() const { return *ffmpeg_; }
  // The drop-folder names that uploads of this server are being saved under.
  const std::shared_ptr<jobapi::UploadNames>& upload_names() const { return upload_names_; }
  // The browser sign-in sessions.
  BrowserAuthStore& browser_auth() { return browser_auth_; }

  // The router every route joins, and its /api/v1 group (token capture).
  http::Router& router() { return router_; }
  http::RouterGroup& api_v1() { return api_v1_; }

 private:
  friend std::shared_ptr<Server> NewServer(std::shared_ptr<config::Config> cfg, logger::Logger log,
                                          ServerServices services);
  // Registers every route (routes.cpp): the UI outside the API, then the
  // /api/v1 group.
  void setupRoutes();
  // Remembers the request's token only on proof that its owner sent it: an
  // Authorization header (no page can set one on another site's request),
  // or ?auth_token= on a request shown to be same-origin (see
  // AccessPolicy::ShownSameOrigin). A query token without that proof
  // still authorises its own request. Never refuses.
  void captureAuthTokenMiddleware(http::RequestContext& c);

  const std::shared_ptr<storage::Storage> storage_;
  BrowserAuthStore browser_auth_;
  http::Router router_;
  http::RouterGroup api_v1_;
  // Who may call; the token capture asks it whether a request is shown to
  // be same-origin.
  const http::AccessPolicy access_policy_;
  const std::unique_ptr<app::App> app_;
  const std::shared_ptr<const ffmpeg::FFmpeg> ffmpeg_;
  const std::shared_ptr<jobapi::UploadNames> upload_names_;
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
