// The routes that read and change the service's own settings and state:
// GET /config (the configuration answer), POST /app/reset (empties the local
// folders and restarts the title services), PUT /config/ingest-path (the
// drop folder) and PUT /config/processing (the job limit, applied at once
// and kept across restarts).
//
// Thread-safety: the handlers run concurrently; the run-time settings are
// read and written through the configuration's settings lock, the job limit
// through the processor, and the reset through the function it is given.
#pragma once

#include <functional>
#include <memory>

#include "app/app_reset.h"
#include "http/router.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "logger/logger.h"

namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor

namespace tidemill::api {

struct SettingsRouteServices {
  std::shared_ptr<config::Config> config;
  logger::Logger logger;
  std::shared_ptr<processor::Processor> processor;
  // Starts the title services (the ingest-path route ignores its failure).
  std::function<Status()> init_title_services;
  // The app reset itself.
  std::function<Result<app::AppResetResult>()> reset_app;
  // Folder creation (bound and creating function).
  config::DirOptions dirs;
  // The working folder that relative settings are shown against.
  app::HostPaths host;
};

// Registers, in this order: GET /config, POST /app/reset,
// PUT /config/ingest-path, PUT /config/processing (paths relative to the
// /api/v1 group).
void registerSettingsRoutes(http::RouterGroup& api, SettingsRouteServices services);

// The processing settings object: the job limit, the configured and the
// effective ffmpeg threads, the processor count and the limit's bounds.
json::Json processingConfigPayload(const config::Config& cfg);

// The configuration answer of GET /config, with `ai_status` as its ai_tools
// member.
json::Json configPayload(const config::Config& cfg, const app::HostPaths& host, json::Json ai_status);

}  // namespace tidemill::api
