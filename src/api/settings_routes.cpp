/*
 * Answers the configuration read and the app reset, and applies the two run-time settings an
 * operator can change. The handlers take configuration, host paths and logger from the Server
 * passed in and leave the changes themselves to its app object. Both setting changes check the
 * body first and answer 400 before anything is touched, then build the answer from the resulting
 * state rather than from the request. The job limit has its own decoding path, so that a wrong
 * value is answered with the permitted range instead of a general decoder error.
 */
#include "api/settings_routes.h"

#include <limits>

#include <fmt/format.h>

#include "aitools/client.h"
#include "api/job_routes_internal.h"
#include "api/server.h"
#include "base/filepath.h"
#include "config/paths.h"
#include "ffmpeg/ffmpeg.h"
#include "vantyr/client.h"

namespace tidemill::api {

namespace {

struct ProcessingConfigRequest {
  static constexpr const char* kTypeName = "processingConfigRequest";
  // Any value: one that is no integer is answered with the setting's range.
  json::Json max_concurrent_jobs;
  // The key here must match the one RequestedJobLimit looks up in the raw document.
  template <class V>
  void Fields(V& v) {
    v("max_concurrent_jobs", max_concurrent_jobs);
  }
};

struct IngestPathRequest {
  static constexpr const char* kTypeName = "ingestPathRequest";
  // An absent path and an empty one look the same after decoding; updateIngestPath refuses both as
  // a missing field.
  std::string path;
  template <class V>
  void Fields(V& v) {
    v("path", path);
  }
};

// Reads the body into `out` as every JSON route of the API does; the error
// text is the body reader's or the decoder's.
template <class T>
Status DecodeBody(http::RequestContext& c, T& out) {
  auto doc = jobapi::ReadJSONBody(c);
  if (!doc) return Fail(doc.error());
  return doc->Decode(out);
}

// The job limit the body asks for, 0 when it names none. A value that is no
// 64-bit integer is refused with the setting's own range, which is what the
// operator can choose from.
Result<int64_t> RequestedJobLimit(const json::Document& doc) {
  // The decoded struct serves just to learn whether the body decodes; the number itself is read
  // from the raw member below.
  ProcessingConfigRequest req;
  const Status decoded = doc.Decode(req);
  const json::Json* given = json::FindMember(doc.root(), "max_concurrent_jobs");
  // Without the member, a decode error is the best explanation available and is passed on. A body
  // that decodes but lacks the key gives 0.
  if (given == nullptr) {
    if (!decoded) return Fail(decoded.error());
    return 0;
  }
  if (given->is_null()) return 0;
  // Unsigned values are tested first because is_number_integer is true for them too.
  // 9223372036854775808 is one above the int64_t maximum, so it falls through to the error below
  // instead of wrapping to a negative number. Only the form is judged here: an integer outside the
  // bounds is returned as it stands.
  if (given->is_number_unsigned()) {
    if (given->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(given->get<uint64_t>());
    }
  } else if (given->is_number_integer()) {
    return given->get<int64_t>();
  }
  // A string is reported by its kind, a number by its text: 2.5 ends the message with "got number
  // 2.5".
  std::string found(json::KindName(given->type()));
  if (given->is_number()) {
    const std::string* written = doc.WrittenForm(*given);
    found = "number " + (written != nullptr ? *written : json::Dump(*given));
  }
  return Fail(Error::Invalid(fmt::format("field \"max_concurrent_jobs\" must be an integer from {} to {}, got {}",
                                         config::kMinConcurrentJobs, config::kMaxConcurrentJobs, found)));
}

// A configured folder made absolute, else as configured.
std::string Shown(const std::string& p, const app::HostPaths& host) {
  // A path that cannot be resolved is shown as configured, so one bad folder does not fail the
  // whole answer.
  auto abs = host.working_dir.empty() ? config::AbsStoragePath(p) : config::AbsStoragePath(p, host.working_dir);
  return abs && !abs->empty() ? *abs : p;
}

}  // namespace

json::Json processingConfigPayload(const config::Config& cfg) {
  // Read once, so the reported limit and the effective thread count derived from it agree within
  // one answer.
  const int64_t max_jobs = cfg.MaxConcurrentJobs();
  const int cpus = ffmpeg::CpuCount();
  // Keys in alphabetical order, as every map-built answer.
  json::Json p = json::Json::object();
  p["cpu_count"] = cpus;
  p["ffmpeg_threads"] = cfg.ffmpeg.threads;
  p["ffmpeg_threads_effective"] = ffmpeg::ThreadCount(cfg.ffmpeg.threads, max_jobs, cpus);
  p["max_concurrent_jobs"] = max_jobs;
  p["max_concurrent_jobs_cap"] = config::kMaxConcurrentJobs;
  p["min_concurrent_jobs"] = config::kMinConcurrentJobs;
  return p;
}

json::Json configPayload(const config::Config& cfg, const app::HostPaths& host, json::Json ai_status) {
  const std::string api_url = cfg.VYNAPIURL();
  std::string admin_url = cfg.VYNAdminURL();
  // Taken before the fallback fills admin_url, so the flag tells a configured address from a
  // derived one.
  const bool admin_configured = !admin_url.empty();
  if (!admin_configured) admin_url = vantyr::DeriveAdminURL(api_url);

  const std::string local = Shown(cfg.storage.local_path, host);
  const std::string drop = Shown(config::DropInputPath(cfg.IngestPath(), cfg.storage.local_path), host);
  json::Json storage = json::Json::object();
  storage["ingest_path"] = drop;
  storage["input_dir"] = drop;
  storage["local_path"] = local;
  storage["outputs_dir"] = filepath::Join(local, "outputs");
  storage["temp_dir"] = Shown(cfg.processing.temp_dir, host);
  storage["titles_root"] = Shown(cfg.titles_root, host);
  storage["uploads_dir"] = filepath::Join(local, "uploads");

  // Stays JSON null when there are no warnings; the first push_back turns it into an array.
  json::Json warnings = nullptr;
  for (const auto& w : cfg.PathWarnings()) warnings.push_back(w);

  json::Json vyn = json::Json::object();
  vyn["admin_url"] = admin_url;
  vyn["admin_url_configured"] = admin_configured;
  vyn["api_url"] = api_url;
  vyn["auth_client_id"] = cfg.VYNAuthClientID();
  vyn["auth_login_path"] = cfg.VYNAuthLoginPath();
  vyn["tv_app_id"] = cfg.VYNTVAppID();

  json::Json out = json::Json::object();
  out["ai_tools"] = std::move(ai_status);
  out["auth"] = json::Json{{"browser_login", true}, {"mode", "admin"}};
  out["path_warnings"] = std::move(warnings);
  out["processing"] = processingConfigPayload(cfg);
  out["storage"] = std::move(storage);
  out["vantyr"] = json::Json{{"api_url", cfg.vantyr.api_url}};
  out["vyn"] = std::move(vyn);
  return out;
}

void getConfig(Server& s, http::RequestContext& c) {
  // A folder that cannot be created is logged and the configuration is still answered.
  if (auto st = config::EnsureDirectories(s.config().get(), s.dirs()); !st) {
    s.logger()->warn("Storage folders are incomplete: {}", st.error());
  }
  // A client of its own each time: the status probes the tool as it is now.
  auto ai = aitools::NewClient(s.config()->ai_tools, s.config()->VYNAPIURL(), aitools::Host{.cwd = s.host().working_dir});
  c.JSON(200, configPayload(*s.config(), s.host(), aitools::Status(ai.get())));
}

void resetApp(Server& s, http::RequestContext& c) {
  auto result = s.app().resetLocalApp();
  if (!result) {
    s.logger()->error("App reset failed: {}", result.error());
    return ErrorAnswer(c, 500, result.error().what());
  }
  s.logger()->info("Local app data reset (ingest kept: {})", result->ingest_kept);
  c.JSON(200, json::Json{{"data", json::ToJson(*result)}});
}

void updateIngestPath(Server& s, http::RequestContext& c) {
  IngestPathRequest req;
  if (auto st = DecodeBody(c, req); !st) return ErrorAnswer(c, 400, st.error().what());
  if (req.path.empty()) return ErrorAnswer(c, 400, json::RequiredFieldError(IngestPathRequest::kTypeName, "Path"));
  auto changed = s.app().changeIngestPath(req.path);
  if (!changed) return ErrorAnswer(c, 400, changed.error().what());
  // Both keys carry the path the app reports back, not the text of the request.
  c.JSON(200, json::Json{{"data", json::Json{{"ingest_path", changed->path},
                                             {"input_dir", changed->path},
                                             {"warning", changed->warning}}}});
}

void updateProcessingConfig(Server& s, http::RequestContext& c) {
  auto doc = jobapi::ReadJSONBody(c);
  if (!doc) return ErrorAnswer(c, 400, doc.error().what());
  auto requested = RequestedJobLimit(*doc);
  if (!requested) return ErrorAnswer(c, 400, requested.error().what());
  // Catches the 0 that stands for an absent or null member, and also an explicit zero or negative
  // number such as -3.
  if (*requested <= 0) return ErrorAnswer(c, 400, "max_concurrent_jobs is required");
  if (auto stored = s.app().changeMaxConcurrentJobs(*requested); !stored) {
    return ErrorAnswer(c, 500, stored.error().what());
  }
  // Built after the change, so the effective thread count already reflects the new limit.
  c.JSON(200, json::Json{{"data", processingConfigPayload(*s.config())}});
}

}  // namespace tidemill::api
