#include "api/job_routes.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "api/job_routes_internal.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/time.h"
#include "models/job_id.h"
#include "processor/processor.h"

namespace tidemill::api {

namespace jobapi {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the first JSON value of `text`, starting at `i`, ends. Only called
// once the reader found that value whole.
size_t FirstValueEnd(std::string_view text, size_t i) {
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char ch = text[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                             text[i] == '+' || text[i] == '.')) {
    ++i;
  }
  return i;
}

}  // namespace

Result<json::Document> ReadJSONBody(http::RequestContext& c) {
  auto body = c.Body(kMaxJSONBody);
  if (!body) return Fail(body.error());
  std::string_view text = *body;
  size_t start = 0;
  while (start < text.size() && IsJSONSpace(text[start])) ++start;
  if (start == text.size()) return Fail(Error::Invalid("EOF"));
  auto doc = json::ParseDocument(text);
  if (doc) return doc;
  const std::string& msg = doc.error().what();
  if (msg == "unexpected end of JSON input") return Fail(Error::Invalid("unexpected EOF"));
  // A stream reader stops after the first value; what follows is not read.
  if (msg.ends_with("after top-level value")) return json::ParseDocument(text.substr(0, FirstValueEnd(text, start)));
  return doc;
}

bool HasValue(const json::Json& root, std::string_view key) {
  const json::Json* v = json::detail::FindKey(root, key);
  return v != nullptr && !v->is_null();
}

Result<std::string> CheckInputFile(const std::string& path) {
  if (path.empty()) return Fail(Error::Invalid("input path is empty"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Error::Invalid(fmt::format("input path {} cannot be resolved: {}", path, ec.message())));
  abs = abs.lexically_normal();
  struct stat sb;
  if (::stat(abs.c_str(), &sb) != 0) {
    return Fail(Error::Invalid(fmt::format("input file not found: {}", path)));
  }
  if (!S_ISREG(sb.st_mode)) return Fail(Error::Invalid(fmt::format("input path is not a regular file: {}", path)));
  return abs.string();
}

void Error400(http::RequestContext& c, const std::string& text) { c.JSON(400, json::Json{{"error", text}}); }

bool IsServerWriteFailure(const Error& err) {
  switch (err.FindErrno()) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void Error400Or500(http::RequestContext& c, const Error& err) {
  c.JSON(IsServerWriteFailure(err) ? 500 : 400, json::Json{{"error", err.what()}});
}

namespace {

void NotFound(http::RequestContext& c) { c.JSON(404, json::Json{{"error", "Job not found"}}); }

void getJobStatus(const Services& s, http::RequestContext& c) {
  auto status = s.s.processor->GetDetailedJobStatus(c.Param("id"));
  if (!status) return NotFound(c);
  c.JSON(200, processor::SnapshotJson(*status));
}

void listJobs(const Services& s, http::RequestContext& c) {
  auto jobs = s.s.processor->ListJobs();
  if (!jobs) {
    c.JSON(500, json::Json{{"error", "Failed to list jobs"}});
    return;
  }
  c.JSON(200, json::Json{{"jobs", json::ToJson(*jobs)}});
}

void debugJobs(const Services& s, http::RequestContext& c) {
  auto jobs = s.s.processor->ListJobs();
  if (!jobs) {
    s.s.logger->error("Failed to list jobs: {}", jobs.error().what());
    c.JSON(500, json::Json{{"error", "Failed to list jobs"}});
    return;
  }
  json::Json rows = nullptr;
  for (const auto& j : *jobs) {
    if (rows.is_null()) rows = json::Json::array();
    rows.push_back(json::Json{{"created_at", json::ToJson(j.created_at)},
                              {"error", j.error},
                              {"id", j.id},
                              {"progress", j.progress},
                              {"status", j.status},
                              {"updated_at", json::ToJson(j.updated_at)}});
  }
  c.JSON(200, json::Json{{"jobs", rows}, {"total_jobs", jobs->size()}});
}

void healthCheck(const Services&, http::RequestContext& c) {
  c.JSON(200, json::Json{{"capabilities", json::Json{{"browser_auth", true}}},
                         {"status", "healthy"},
                         {"timestamp", Time::Now().UTC().Format()}});
}

struct MetadataRequest {
  static constexpr const char* kTypeName = "MetadataRequest";
  std::string input_path;
  template <class V>
  void Fields(V& v) {
    v("input_path", input_path);
  }
};

void extractMetadata(const Services& s, http::RequestContext& c) {
  auto doc = ReadJSONBody(c);
  if (!doc) return Error400(c, doc.error().what());
  MetadataRequest req;
  if (auto st = doc->Decode(req); !st) return Error400(c, st.error().what());
  if (req.input_path.empty()) return Error400(c, json::RequiredFieldError("MetadataRequest", "InputPath"));
  auto path = CheckInputFile(req.input_path);
  if (!path) return Error400(c, path.error().what());
  auto media = s.ffmpeg->ExtractMetadata(Context::Background(), *path);
  if (!media) {
    s.s.logger->error("Failed to extract metadata: {}", media.error().what());
    c.JSON(500, json::Json{{"error", "Failed to extract metadata"}});
    return;
  }
  c.JSON(200, json::ToJson(*media));
}

void cancelJobHandler(const Services& s, http::RequestContext& c) {
  const std::string id = c.Param("id");
  if (auto st = s.s.processor->CancelJob(id); !st) {
    s.s.logger->error("Failed to cancel job {}: {}", id, st.error().what());
    return Error400(c, st.error().what());
  }
  c.JSON(200, json::Json{{"message", "Job cancelled successfully"}});
}

void retryJobHandler(const Services& s, http::RequestContext& c) {
  const std::string id = c.Param("id");
  if (auto st = s.s.processor->RetryJob(id); !st) {
    s.s.logger->error("Failed to retry job {}: {}", id, st.error().what());
    return Error400(c, st.error().what());
  }
  c.JSON(200, json::Json{{"message", "Job retry started successfully"}});
}

void deleteJobHandler(const Services& s, http::RequestContext& c) {
  const std::string id = c.Param("id");
  if (auto st = s.s.processor->DeleteJob(id, c.Query("delete_files") == "true"); !st) {
    s.s.logger->error("Failed to delete job {}: {}", id, st.error().what());
    return Error400(c, st.error().what());
  }
  c.JSON(200, json::Json{{"message", "Job deleted successfully"}});
}

void reuploadJob(const Services& s, http::RequestContext& c) {
  const std::string text = c.Param("id");
  // Ids name folders: text that is no job id is no job.
  auto id = models::JobId::Parse(text);
  if (!id) return NotFound(c);
  auto status = s.s.processor->GetDetailedJobStatus(*id);
  if (!status) return NotFound(c);
  if (status->status != models::kJobCompleted) return Error400(c, "Job must be completed to reupload");
  // Whether there is whole output to publish is the processor's to find:
  // a job known only from the export log lists no output files, and one
  // rebuilt from its folder lists only its MP4 files. Output that is missing
  // or not whole answers as a job without output files.
  const std::string token = s.s.request_token ? s.s.request_token(c) : std::string();
  if (auto st = s.s.processor->ReuploadJobWithMetadata(*id, token, {}, "", ""); !st) {
    s.s.logger->error("Failed to reupload job {}: {}", text, st.error().what());
    if (processor::IsOutputNotWhole(st.error())) return Error400(c, "No output files found for this job");
    c.JSON(500, json::Json{{"error", "Failed to reupload job"}});
    return;
  }
  c.JSON(200, json::Json{{"message", "Reupload started successfully"}});
}

void removeJob(const Services& s, http::RequestContext& c) {
  const std::string text = c.Param("id");
  auto id = models::JobId::Parse(text);
  if (!id) return NotFound(c);
  auto status = s.s.processor->GetDetailedJobStatus(*id);
  if (!status) return NotFound(c);
  if (status->status != models::kJobCompleted) return Error400(c, "Job must be completed to remove");
  if (auto st = s.s.processor->RemoveJob(*id); !st) {
    s.s.logger->error("Failed to remove job {}: {}", text, st.error().what());
    // A job of an earlier run whose logged files are gone: nothing removed.
    if (st.error().IsNotFound()) return Error400(c, st.error().what());
    c.JSON(500, json::Json{{"error", "Failed to remove job"}});
    return;
  }
  c.JSON(200, json::Json{{"message", "Job and files removed successfully"}});
}

}  // namespace

}  // namespace jobapi

void registerJobRoutes(http::RouterGroup& api, JobRouteServices services) {
  auto shared = std::make_shared<jobapi::Services>();
  shared->ffmpeg = std::make_shared<const ffmpeg::FFmpeg>(services.config, services.logger);
  shared->s = std::move(services);
  jobapi::ServicesPtr s = shared;
  auto bind = [s](void (*handler)(const jobapi::Services&, http::RequestContext&)) {
    return [s, handler](http::RequestContext& c) { handler(*s, c); };
  };
  using namespace jobapi;
  api.Post("/transcode", bind(handleTranscode));
  api.Get("/jobs/:id", bind(getJobStatus));
  api.Get("/jobs", bind(listJobs));
  api.Get("/health", bind(healthCheck));
  api.Post("/metadata", bind(extractMetadata));
  api.Get("/presets", bind(listPresets));
  api.Get("/presets/:name", bind(getPreset));
  api.Post("/presets", bind(createPreset));
  api.Put("/presets/:name", bind(updatePreset));
  api.Delete("/presets/:name", bind(deletePreset));
  api.Get("/exports", bind(getExportLogs));
  api.Get("/exports/stats", bind(getExportStats));
  api.Get("/exports/job/:jobId", bind(getJobExports));
  api.Post("/jobs/:id/cancel", bind(cancelJobHandler));
  api.Post("/jobs/:id/retry", bind(retryJobHandler));
  api.Delete("/jobs/:id", bind(deleteJobHandler));
  api.Get("/debug/jobs", bind(debugJobs));
  api.Post("/jobs/:id/reupload", bind(reuploadJob));
  api.Delete("/jobs/:id/remove", bind(removeJob));
}

}  // namespace tidemill::api
