// The export-log routes: pages of the log, its statistics and a job's
// exported files.
#include <cstdint>

#include "api/job_routes.h"
#include "api/server.h"
#include "base/strings.h"
#include "processor/processor.h"

namespace tidemill::api {

namespace {

constexpr int64_t kDefaultPerPage = 20;
constexpr int64_t kMaxPerPage = 100;

// A whole number within [lo, hi] from the query, else `fallback`.
int64_t QueryInt(http::RequestContext& c, const std::string& key, int64_t lo, int64_t hi, int64_t fallback) {
  long long n = 0;
  // A value out of range is replaced, not clamped: per_page=500 gives the default 20, not 100, and
  // page=0 gives 1. Text that does not parse is treated the same way, so a bad query never fails
  // the request.
  if (!str::ParseInt(c.Query(key), n) || n < lo || n > hi) return fallback;
  return n;
}

}  // namespace

void getExportLogs(Server& s, http::RequestContext& c) {
  const int64_t page = QueryInt(c, "page", 1, INT64_MAX, 1);
  const int64_t per_page = QueryInt(c, "per_page", 1, kMaxPerPage, kDefaultPerPage);
  auto logs = s.processor()->file_tracker()->GetExportLogs(c.Query("job_id"), page, per_page);
  if (!logs) {
    // The cause goes to the log only; the client gets a fixed text.
    s.logger()->error("Failed to get export logs: {}", logs.error().what());
    ErrorAnswer(c, 500, "Failed to get export logs");
    return;
  }
  c.JSON(200, json::ToJson(*logs));
}

void getExportStats(Server& s, http::RequestContext& c) {
  auto stats = s.processor()->file_tracker()->GetExportStats();
  if (!stats) {
    s.logger()->error("Failed to get export stats: {}", stats.error().what());
    ErrorAnswer(c, 500, "Failed to get export stats");
    return;
  }
  c.JSON(200, json::ToJson(*stats));
}

void getJobExports(Server& s, http::RequestContext& c) {
  // The id is passed on as it came, with no check here that such a job exists.
  auto exports = s.processor()->file_tracker()->GetExportedFiles(c.Param("jobId"));
  if (!exports) {
    s.logger()->error("Failed to get job exports: {}", exports.error().what());
    ErrorAnswer(c, 500, "Failed to get job exports");
    return;
  }
  // The files are wrapped under "exports", whereas the other two handlers send their result as the
  // whole body.
  c.JSON(200, json::Json{{"exports", json::ToJson(*exports)}});
}

}  // namespace tidemill::api
