// Pieces the job API's units share: the services with the probe built on
// them, JSON body binding with the texts clients already know, the input
// path check and the handlers each unit defines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/job_routes.h"
#include "http/router.h"
#include "base/error.h"
#include "base/json.h"
#include "ffmpeg/ffmpeg.h"

namespace tidemill::api::jobapi {

struct Services {
  JobRouteServices s;
  std::shared_ptr<const ffmpeg::FFmpeg> ffmpeg;
};
using ServicesPtr = std::shared_ptr<const Services>;

// The largest JSON body a handler of this API reads.
inline constexpr size_t kMaxJSONBody = 8u << 20;

// Reads the request body as one JSON document the way the binding always
// has: an empty body is "EOF", a cut one "unexpected EOF", anything after
// the first value is ignored, other syntax errors read as the JSON reader
// words them.
Result<json::Document> ReadJSONBody(http::RequestContext& c);
// Whether a bound body set `key` (any case) to something other than null.
bool HasValue(const json::Json& root, std::string_view key);

// An input path from a request made absolute, once it names an existing
// regular file; else a client error saying which.
Result<std::string> CheckInputFile(const std::string& path);

void Error400(http::RequestContext& c, const std::string& text);

// transcode.cpp
void handleTranscode(const Services& s, http::RequestContext& c);
// preset_routes.cpp
void listPresets(const Services& s, http::RequestContext& c);
void getPreset(const Services& s, http::RequestContext& c);
void createPreset(const Services& s, http::RequestContext& c);
void updatePreset(const Services& s, http::RequestContext& c);
void deletePreset(const Services& s, http::RequestContext& c);
// export_routes.cpp
void getExportLogs(const Services& s, http::RequestContext& c);
void getExportStats(const Services& s, http::RequestContext& c);
void getJobExports(const Services& s, http::RequestContext& c);

}  // namespace tidemill::api::jobapi
