// The run-time settings' changes: the ingest folder and the job limit.
#include "app/app.h"
#include "config/paths.h"
#include "drop/scan.h"
#include "processor/processor.h"

namespace tidemill::app {

Result<IngestPathChange> App::changeIngestPath(std::string_view path) {
  config::Config& cfg = *s_.config;
  Result<config::PersistedIngestPath> persisted = Fail(Error("ingest path not saved"));
  {
    MutexLock lock(settings_mu_);
    persisted = config::PersistIngestPath(cfg.storage.local_path, path, s_.dirs);
    if (persisted) cfg.SetIngestPath(persisted->path);
  }
  if (!persisted) return Fail(persisted.error());
  IngestPathChange out{.path = persisted->path,
                       .warning = persisted->warning ? persisted->warning->what() : std::string()};
  // The title routes report a failure of their own when they need them.
  (void)initTitleServices();
  const std::string drop = config::DropInputPath(persisted->path, cfg.storage.local_path);
  // Prepared as a scan would find it, README included, so an operator who
  // opens the new folder sees what belongs there before the first scan.
  auto st = config::mkdirAllWithin(drop, s_.dirs.timeout, s_.dirs.mkdir);
  if (st) st = drop::EnsureDropDir(drop);
  if (!st) {
    if (!config::IsPathUnavailable(st.error())) {
      s_.logger->warn("Ingest folder was saved but could not be prepared: {}", st.error());
    } else if (out.warning.empty()) {
      out.warning = config::NewUnavailablePathError(drop, st.error()).what();
    }
  }
  return out;
}

Result<int64_t> App::changeMaxConcurrentJobs(int64_t n) {
  MutexLock lock(settings_mu_);
  auto stored = config::PersistMaxConcurrentJobs(s_.config->storage.local_path, n, s_.dirs);
  if (!stored) return Fail(stored.error());
  // Stores the value in the settings and resizes the job slots at once.
  s_.processor->SetMaxConcurrentJobs(*stored);
  return stored;
}

}  // namespace tidemill::app
