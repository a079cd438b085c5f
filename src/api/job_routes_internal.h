// Pieces the job API's units share: the names uploads are saved under, JSON
// body binding with the texts clients already know and the input path
// check.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/job_routes.h"
#include "http/router.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace tidemill::api::jobapi {

// The drop-folder paths that uploads are being saved under. An upload's
// path is taken from its choice until its job is registered, so no other
// upload replaces that file in between; after that, the job reading it keeps
// it from being chosen while the job is active.
//
// Thread-safety: every method may be called from any thread; `in_use` runs
// under the object's lock and must not call back into it.
class UploadNames {
 public:
  // The path in `folder` that an upload named `name` goes to: `name` itself
  // unless another upload has taken it or `in_use` says a file there is
  // read by a job, else the first free "stem (N).ext" from N = 2.
  // Taken until Release. Error: no free name (after many tries).
  Result<std::string> Take(const std::string& folder, const std::string& name,
                           const std::function<bool(const std::string& path)>& in_use) TM_EXCLUDES(mu_);
  void Release(const std::string& path) TM_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::set<std::string> taken_ TM_GUARDED_BY(mu_);
};

// The largest JSON body a handler of this API reads.
inline constexpr size_t kMaxJSONBody = 8u << 20;

// Reads the request body as one JSON document: an empty body is "request
// body is empty" (of kind kEmpty, so a route where the body is optional can
// tell it apart), a cut one "JSON body cut short", anything after the first
// value is ignored, other syntax errors read as the JSON reader words them.
Result<json::Document> ReadJSONBody(http::RequestContext& c);
// The last element of an uploaded file's name as the client sent it; both
// separators count, since browsers on Windows may send a whole path.
std::string UploadBaseName(std::string_view name);
// Whether a bound body set `key` (any case) to something other than null.
bool HasValue(const json::Json& root, std::string_view key);

// An input path from a request made absolute, once it names an existing
// regular file; else a client error saying which.
Result<std::string> CheckInputFile(const std::string& path);

}  // namespace tidemill::api::jobapi
