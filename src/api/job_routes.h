// The job API under /api/v1: starting transcodes (a JSON request or an
// uploaded file), watching, cancelling, retrying, deleting, re-uploading and
// removing jobs, probing a media file, the presets, the export log and
// health. The handlers validate and translate; the work is done by the
// services they are given, never by globals.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; each service guards its own state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/router.h"
#include "config/config.h"
#include "logger/logger.h"
#include "models/job.h"
#include "presets/preset_manager.h"
#include "processor/processor.h"

namespace tidemill::api {

struct JobRouteServices {
  std::shared_ptr<config::Config> config;
  logger::Logger logger;
  std::shared_ptr<processor::Processor> processor;
  std::shared_ptr<presets::PresetManager> presets;  // null: preset routes answer 503
  // The operator's bearer token of a request (header, else query).
  std::function<std::string(const http::RequestContext&)> request_token;
};

// Registers, in this order: POST /transcode, GET /jobs/:id, GET /jobs,
// GET /health, POST /metadata, GET /presets, GET /presets/:name,
// POST /presets, PUT /presets/:name, DELETE /presets/:name, GET /exports,
// GET /exports/stats, GET /exports/job/:jobId, POST /jobs/:id/cancel,
// POST /jobs/:id/retry, DELETE /jobs/:id, GET /debug/jobs,
// POST /jobs/:id/reupload, DELETE /jobs/:id/remove.
void registerJobRoutes(http::RouterGroup& api, JobRouteServices services);

// The ladder a transcode gets when neither its body, its preset nor its
// query gave it one: 1080p, 720p and 480p.
std::vector<models::QualityProfile> getDefaultQualityProfiles();

}  // namespace tidemill::api
