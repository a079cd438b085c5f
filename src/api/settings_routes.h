// The routes that read and change the service's own settings and state:
// GET /config (the configuration answer), POST /app/reset (empties the local
// folders and restarts the title services), PUT /config/ingest-path (the
// drop folder) and PUT /config/processing (the job limit, applied at once
// and kept across restarts).
//
// Thread-safety: the handlers run concurrently; the run-time settings are
// read and written through the configuration's settings lock, the job limit
// through the processor, and the reset through the app.
#pragma once

#include "api/route.h"
#include "app/app_reset.h"
#include "base/json.h"
#include "config/config.h"

namespace tidemill::api {

void getConfig(Server& s, http::RequestContext& c);
// Empties the local folders and restarts the title services.
void resetApp(Server& s, http::RequestContext& c);
void updateIngestPath(Server& s, http::RequestContext& c);
void updateProcessingConfig(Server& s, http::RequestContext& c);

// The processing settings object: the job limit, the configured and the
// effective ffmpeg threads, the processor count and the limit's bounds.
json::Json processingConfigPayload(const config::Config& cfg);

// The configuration answer of GET /config, with `ai_status` as its ai_tools
// member.
json::Json configPayload(const config::Config& cfg, const app::HostPaths& host, json::Json ai_status);

}  // namespace tidemill::api
