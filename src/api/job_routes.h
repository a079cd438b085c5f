// The job API under /api/v1: starting transcodes (a JSON request or an
// uploaded file), watching, cancelling, retrying, deleting, re-uploading and
// removing jobs, probing a media file, the presets, the export log and
// health. The handlers validate and translate; the work is done by the
// server's job processor and preset manager (none: the preset routes answer
// 503), never by globals.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; each service guards its own state.
#pragma once

#include <vector>

#include "api/route.h"
#include "models/job.h"

namespace tidemill::api {

// job_routes.cpp
void getJobStatus(Server& s, http::RequestContext& c);
void listJobs(Server& s, http::RequestContext& c);
void healthCheck(Server& s, http::RequestContext& c);
void extractMetadata(Server& s, http::RequestContext& c);
void cancelJobHandler(Server& s, http::RequestContext& c);
void retryJobHandler(Server& s, http::RequestContext& c);
void deleteJobHandler(Server& s, http::RequestContext& c);
void debugJobs(Server& s, http::RequestContext& c);
void reuploadJob(Server& s, http::RequestContext& c);
void removeJob(Server& s, http::RequestContext& c);
// transcode.cpp
void handleTranscode(Server& s, http::RequestContext& c);
// preset_routes.cpp
void listPresets(Server& s, http::RequestContext& c);
void getPreset(Server& s, http::RequestContext& c);
void createPreset(Server& s, http::RequestContext& c);
void updatePreset(Server& s, http::RequestContext& c);
void deletePreset(Server& s, http::RequestContext& c);
// export_routes.cpp
void getExportLogs(Server& s, http::RequestContext& c);
void getExportStats(Server& s, http::RequestContext& c);
void getJobExports(Server& s, http::RequestContext& c);

// The ladder a transcode gets when neither its body, its preset nor its
// query gave it one: 1080p, 720p and 480p.
std::vector<models::QualityProfile> getDefaultQualityProfiles();

}  // namespace tidemill::api
