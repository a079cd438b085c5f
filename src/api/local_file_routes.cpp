// The local-file routes: a project's folders, the usage of local media, the
// clearing of one or every project's local files and the collection of
// leftovers by scope.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/local_file_routes.h"
#include "api/title_routes_internal.h"
#include "base/strings.h"
#include "models/job_id.h"
#include "processor/processor.h"
#include "storage/storage.h"
#include "storage/tree.h"
#include "titles/manager.h"

namespace tidemill::api {

using namespace titleapi;

namespace {

using titles::Manager;

struct localGCRequest {
  static constexpr const char* kTypeName = "localGCRequest";
  std::string scope, slug;
  template <class V>
  void Fields(V& v) {
    v("scope", scope);
    v("slug", slug);
  }
};

struct localGCResult {
  static constexpr const char* kTypeName = "localGCResult";
  json::Tally processed_files = 0;
  int64_t processed_bytes = 0;
  json::Tally output_dirs = 0;
  int64_t output_bytes = 0;
  int64_t bytes_freed = 0;
  // Project folders without a record that held nothing of the operator's.
  std::vector<std::string> reclaimed_projects;
  template <class V>
  void Fields(V& v) {
    v("processed_files", processed_files);
    v("processed_bytes", processed_bytes);
    v("output_dirs", output_dirs);
    v("output_bytes", output_bytes);
    v("bytes_freed", bytes_freed);
    v("reclaimed_projects", reclaimed_projects, json::kOmitEmpty);
  }
};

struct localFileUsageAnswer {
  static constexpr const char* kTypeName = "localFileUsage";
  json::Tally processed_files = 0;
  int64_t processed_bytes = 0;
  json::Tally source_files = 0;
  int64_t source_bytes = 0;
  json::Tally output_dirs = 0;
  int64_t output_bytes = 0;
  template <class V>
  void Fields(V& v) {
    v("processed_files", processed_files);
    v("processed_bytes", processed_bytes);
    v("source_files", source_files);
    v("source_bytes", source_bytes);
    v("output_dirs", output_dirs);
    v("output_bytes", output_bytes);
  }
};

constexpr std::chrono::nanoseconds kNoMinimumAge{0};

std::set<std::string> ActiveJobs(const Server& s) {
  return s.processor() ? s.processor()->ActiveJobIDs() : std::set<std::string>{};
}

// Removes the output and scratch folders of the listed jobs, sparing jobs
// that are active now.
storage::FolderTally deleteOutputDirs(const Server& s, const std::vector<std::string>& job_ids) {
  if (!s.storage()) return {};
  const std::set<std::string> active = ActiveJobs(s);
  std::vector<std::string> ids;
  for (const auto& id : job_ids) {
    if (!id.empty() && !active.contains(id)) ids.push_back(id);
  }
  return s.storage()->DeleteOutputDirs(ids);
}

// Job folders whose outputs no track needs any more: of one project, or
// every stale folder but those of active jobs and of tracks still waiting
// for their upload.
storage::FolderTally deleteReclaimableOutputs(const Server& s, Manager& m, const std::string& slug) {
  if (!slug.empty()) return deleteOutputDirs(s, m.ReclaimableOutputJobIDs(slug));
  if (!s.processor()) return {};
  // Without the keep set every output still waiting for upload would go.
  auto keep = m.JobIDsNeededLocally("");
  if (!keep) {
    s.logger()->warn("Local GC kept every job output: {}", keep.error().what());
    return {};
  }
  return s.processor()->CollectStaleOutputs(kNoMinimumAge, *keep);
}

// Job folders of jobs that are not active: those the project's tracks
// name, or every one when no project is named.
storage::FolderTally deleteIdleOutputs(const Server& s, Manager& m, const std::string& slug) {
  if (!slug.empty()) return deleteOutputDirs(s, m.TrackOutputJobIDs(slug));
  if (!s.processor()) return {};
  return s.processor()->CollectStaleOutputs(kNoMinimumAge);
}

// Removes the folders of the jobs a clearing unlinked from their tracks;
// the bytes of the output folders removed. A job that became active since
// the clearing keeps its folders.
int64_t cleanupClearedJobs(const Server& s, const std::vector<std::string>& job_ids) {
  if (!s.storage()) return 0;
  const std::set<std::string> active = ActiveJobs(s);
  int64_t bytes = 0;
  for (const auto& id : job_ids) {
    if (id.empty() || active.contains(id)) continue;
    // A stored id that is no job id names no job folder, and could name a
    // path outside them.
    auto job_id = models::JobId::Parse(id);
    if (!job_id) continue;
    const int64_t size = storage::tree::TreeSize(s.storage()->GetOutputPath(*job_id));
    if (auto st = s.storage()->CleanupJob(*job_id); !st) {
      s.logger()->warn("Failed to cleanup job outputs for {}: {}", id, st.error().what());
      continue;
    }
    bytes += size;
  }
  return bytes;
}

// ---------------------------------------------------------------- handlers

}  // namespace

void getTitleProjectPaths(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  if (RefusePathElement(c, "project slug", slug)) return;
  if (!m.LoadProject(slug)) return ErrorAnswer(c, 404, "Title project not found");
  (void)m.EnsureInputDir(slug);
  c.JSON(200, json::Json{{"project_path", m.ProjectPath(slug)}, {"input_path", m.InputPath(slug)}});
}

void clearTitleLocalFiles(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  if (RefusePathElement(c, "project slug", slug)) return;
  auto result = m.ClearLocalFiles(slug);
  if (!result) return ErrorAnswer(c, 404, result.error().what());
  result->bytes_freed += cleanupClearedJobs(s, result->cleared_jobs);
  s.logger()->info("Cleared local files for title {} ({} freed)", result->slug,
                   titles::FormatBytes(result->bytes_freed));
  DataAnswer(c, 200, *result);
}

void clearAllTitleLocalFiles(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  auto result = m.ClearAllLocalFiles();
  if (!result) return ErrorAnswer(c, 500, result.error().what());
  result->bytes_freed += cleanupClearedJobs(s, result->cleared_jobs);
  s.logger()->info("Cleared local files for {} titles ({} freed)", result->titles_cleared,
                   titles::FormatBytes(result->bytes_freed));
  DataAnswer(c, 200, *result);
}

void localFileUsage(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const titles::LocalDiskUsage media = m.MeasureLocalMedia("");
  const storage::FolderTally outputs = s.storage() ? s.storage()->OutputUsage() : storage::FolderTally{};
  DataAnswer(c, 200,
             localFileUsageAnswer{
                 .processed_files = media.ProcessedFiles,
                 .processed_bytes = media.ProcessedBytes,
                 .source_files = media.SourceFiles,
                 .source_bytes = media.SourceBytes,
                 .output_dirs = outputs.folders,
                 .output_bytes = outputs.bytes,
             });
}

namespace {

// Whether the request declares a body length above zero; a body sent
// without one is not read.
bool DeclaresBody(const http::RequestContext& c) {
  long long length = 0;
  return str::ParseInt(str::TrimSpace(c.Header("Content-Length")), length) && length > 0;
}

}  // namespace

void garbageCollectLocalFiles(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  localGCRequest req;
  if (DeclaresBody(c) && !BindBody(c, req)) return;
  if (!req.slug.empty() && RefusePathElement(c, "project slug", req.slug)) return;
  if (req.scope.empty()) req.scope = "leftovers";

  const bool archives = req.scope == "leftovers" || req.scope == "processed";
  storage::FolderTally (*outputs)(const Server&, Manager&, const std::string&) = nullptr;
  if (req.scope == "leftovers" || req.scope == "uploaded-outputs") {
    outputs = deleteReclaimableOutputs;
  } else if (req.scope == "idle-outputs") {
    outputs = deleteIdleOutputs;
  } else if (req.scope != "processed") {
    return ErrorAnswer(c, 400, "scope must be processed, uploaded-outputs, idle-outputs, or leftovers");
  }

  localGCResult result;
  if (archives) {
    const titles::CollectResult collected = m.CollectProcessedArchives(req.slug, kNoMinimumAge);
    result.processed_files = collected.removed;
    result.processed_bytes = collected.bytes;
  }
  if (outputs != nullptr) {
    const storage::FolderTally removed = outputs(s, m, req.slug);
    result.output_dirs = removed.folders;
    result.output_bytes = removed.bytes;
  }
  result.bytes_freed = result.processed_bytes + result.output_bytes;
  if (req.scope == "leftovers") {
    result.reclaimed_projects = m.ReclaimAbandonedProjectFolders(req.slug, &result.bytes_freed);
  }
  s.logger()->info("Local GC {} ({} freed)", req.scope, titles::FormatBytes(result.bytes_freed));
  DataAnswer(c, 200, result);
}

}  // namespace tidemill::api
