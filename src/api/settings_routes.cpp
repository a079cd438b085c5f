#include "api/settings_routes.h"

#include "aitools/client.h"
#include "api/job_routes_internal.h"
#include "api/server.h"
#include "base/filepath.h"
#include "base/mutex.h"
#include "config/paths.h"
#include "drop/scan.h"
#include "ffmpeg/ffmpeg.h"
#include "processor/processor.h"
#include "vantyr/client.h"

namespace tidemill::api {

namespace {

constexpr int64_t kMinConcurrentJobs = 1;
constexpr int64_t kMaxConcurrentJobsCap = 16;
struct ProcessingConfigRequest {
  static constexpr const char* kTypeName = "processingConfigRequest";
  json::GoInt max_concurrent_jobs = 0;
  template <class V>
  void Fields(V& v) {
    v("max_concurrent_jobs", max_concurrent_jobs);
  }
};

struct IngestPathRequest {
  static constexpr const char* kTypeName = "ingestPathRequest";
  std::string path;
  template <class V>
  void Fields(V& v) {
    v("path", path);
  }
};

// Binds the body into `out` as every JSON route of the API does; the error
// text is the binding's.
template <class T>
Status DecodeBody(http::RequestContext& c, T& out) {
  auto doc = jobapi::ReadJSONBody(c);
  if (!doc) return Fail(doc.error());
  return doc->Decode(out);
}

// A configured folder made absolute, else as configured.
std::string Shown(const std::string& p, const app::HostPaths& host) {
  auto abs = host.working_dir.empty() ? config::AbsStoragePath(p) : config::AbsStoragePath(p, host.working_dir);
  return abs && !abs->empty() ? *abs : p;
}

Status MkdirWithin(const std::string& dir, const config::DirOptions& dirs) {
  return dirs.mkdir ? config::mkdirAllWithin(dir, dirs.timeout, dirs.mkdir) : config::mkdirAllWithin(dir, dirs.timeout);
}

}  // namespace

json::Json processingConfigPayload(const config::Config& cfg) {
  const int64_t max_jobs = cfg.MaxConcurrentJobs();
  const int cpus = ffmpeg::CpuCount();
  // Keys in alphabetical order, as every map-built answer.
  json::Json p = json::Json::object();
  p["cpu_count"] = cpus;
  p["ffmpeg_threads"] = cfg.ffmpeg.threads;
  p["ffmpeg_threads_effective"] = ffmpeg::ThreadCount(cfg.ffmpeg.threads, max_jobs, cpus);
  p["max_concurrent_jobs"] = max_jobs;
  p["max_concurrent_jobs_cap"] = kMaxConcurrentJobsCap;
  p["min_concurrent_jobs"] = kMinConcurrentJobs;
  return p;
}

json::Json configPayload(const config::Config& cfg, const app::HostPaths& host, json::Json ai_status) {
  const std::string api_url = cfg.VYNAPIURL();
  std::string admin_url = cfg.VYNAdminURL();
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
  const config::Config& cfg = *s.config();
  Result<config::PersistedIngestPath> persisted = Fail(Error("ingest path not saved"));
  {
    MutexLock lock(s.settings_mu());
    persisted = config::PersistIngestPath(cfg.storage.local_path, req.path, s.dirs());
    if (persisted) s.config()->SetIngestPath(persisted->path);
  }
  if (!persisted) return ErrorAnswer(c, 400, persisted.error().what());
  std::string warning = persisted->warning ? persisted->warning->what() : std::string();
  // The title routes report a failure of their own when they need them.
  (void)s.app().initTitleServices();
  const std::string drop = config::DropInputPath(persisted->path, cfg.storage.local_path);
  // Prepared as a scan would find it, README included, so an operator who
  // opens the new folder sees what belongs there before the first scan.
  auto st = MkdirWithin(drop, s.dirs());
  if (st) st = drop::EnsureDropDir(drop);
  if (!st) {
    if (!config::IsPathUnavailable(st.error())) {
      s.logger()->warn("Ingest folder was saved but could not be prepared: {}", st.error());
    } else if (warning.empty()) {
      warning = config::NewUnavailablePathError(drop, st.error()).what();
    }
  }
  c.JSON(200, json::Json{{"data", json::Json{{"ingest_path", persisted->path},
                                             {"input_dir", persisted->path},
                                             {"warning", warning}}}});
}

void updateProcessingConfig(Server& s, http::RequestContext& c) {
  ProcessingConfigRequest req;
  if (auto st = DecodeBody(c, req); !st) return ErrorAnswer(c, 400, st.error().what());
  if (req.max_concurrent_jobs <= 0) return ErrorAnswer(c, 400, "max_concurrent_jobs is required");
  {
    MutexLock lock(s.settings_mu());
    auto stored = config::PersistMaxConcurrentJobs(s.config()->storage.local_path, req.max_concurrent_jobs, s.dirs());
    if (!stored) return ErrorAnswer(c, 500, stored.error().what());
    // Stores the value in the settings and resizes the job slots at once.
    s.processor()->SetMaxConcurrentJobs(*stored);
  }
  c.JSON(200, json::Json{{"data", processingConfigPayload(*s.config())}});
}

}  // namespace tidemill::api
