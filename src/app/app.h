// The use cases behind the routes: the title services (title manager, queue
// manager and queue processor), which start on first use or at start-up and
// are rebuilt by the app reset; the remembered bearer token that background
// work uses when no request is at hand; and the caption sync of a track to
// its platform media record.
//
// Knows nothing of HTTP: the routes hand in what a request carries (a token,
// a slug) and turn what comes back into answers.
//
// Thread-safety: the fixed services are read-only after construction. The
// three title-service handles are guarded together by the title-services
// lock; the remembered token has a lock of its own (SessionToken), which is
// taken after the title-services lock, never before.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_reset.h"
#include "app/session_token.h"
#include "app/title_queueing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "logger/logger.h"
#include "models/title.h"

namespace tidemill::vantyr {
class VantyrClient;
}  // namespace tidemill::vantyr
namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor
namespace tidemill::presets {
class PresetManager;
}  // namespace tidemill::presets
namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles
namespace tidemill::queues {
class QueueManager;
class QueueProcessor;
}  // namespace tidemill::queues
namespace tidemill::publish {
struct PublisherOptions;
class Publisher;
class SlugLocks;
}  // namespace tidemill::publish

namespace tidemill::app {

class SessionHooks;
class ChapterCaptionSync;

// What the use cases run on; built once by the composition root.
struct AppServices {
  std::shared_ptr<config::Config> config;
  logger::Logger logger;
  std::shared_ptr<processor::Processor> processor;
  // Absent when the presets failed to load.
  std::shared_ptr<presets::PresetManager> preset_manager;
  std::shared_ptr<vantyr::VantyrClient> vantyr_client;
  // The home and working folders the app reset guards; the AI tools are
  // looked for in the working folder.
  HostPaths host;
  // How the title library creates folders.
  config::DirOptions dirs;
};

// A changed ingest folder: its absolute path, and the reason the folder
// cannot be reached now when it cannot (the change stands all the same).
struct IngestPathChange {
  std::string path;
  std::string warning;
};

// The three title services as one snapshot (all absent or all present).
struct TitleServices {
  std::shared_ptr<titles::Manager> manager;
  std::shared_ptr<queues::QueueManager> queues;
  std::shared_ptr<queues::QueueProcessor> queue_processor;
};

class App {
 public:
  explicit App(AppServices services);
  // Closes the queue processor first: its token source reads this record.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::shared_ptr<config::Config>& config() const { return s_.config; }
  const logger::Logger& logger() const { return s_.logger; }
  const std::shared_ptr<processor::Processor>& processor() const { return s_.processor; }
  const std::shared_ptr<presets::PresetManager>& preset_manager() const { return s_.preset_manager; }
  const std::shared_ptr<vantyr::VantyrClient>& vantyr_client() const { return s_.vantyr_client; }
  const HostPaths& host() const { return s_.host; }
  const config::DirOptions& dirs() const { return s_.dirs; }

  // The remembered bearer token.
  SessionToken& session_token() { return token_; }
  const SessionToken& session_token() const { return token_; }

  // Starts the title services when they are absent: the title manager on
  // the titles root, the queue manager, the AI-tools client and the queue
  // processor, which is started. Concurrent callers build them once. A titles
  // root that cannot be reached now fails with "cannot use project folder <root>
  // yet. Connect the network drive or mount, then try again: <cause>".
  Status initTitleServices() TM_EXCLUDES(title_mu_);
  TitleServices titleServices() const TM_EXCLUDES(title_mu_);
  // initTitleServices, then the snapshot; a reset that failed to build them
  // again leaves none: "title services are not available".
  Result<TitleServices> startedTitleServices() TM_EXCLUDES(title_mu_);

  // The work queues of the title services as they stand now (unwired when
  // they are absent), or the ones setTitleQueueing put in their place.
  std::shared_ptr<TitleQueueing> titleQueueing() const TM_EXCLUDES(title_mu_);
  // Sends every enqueue of the use cases to `queueing` instead (tests record
  // with it); null goes back to the title services' work queues.
  void setTitleQueueing(std::shared_ptr<TitleQueueing> queueing) TM_EXCLUDES(title_mu_);

  // A publisher on `manager` (the started title manager) with the caption
  // sync, the remembered token and the slug locks every publisher of the app
  // shares, so that two syncs of one title never run side by side.
  publish::Publisher publisher(std::shared_ptr<titles::Manager> manager) const;
  // Why analyses and captions cannot run now (AI tools off, with `disabled`
  // as the reason, or not runnable), or none.
  std::optional<Error> analysisUnavailable(std::string_view disabled = kAIToolsDisabledInSettings) const;

  // The app reset: cancels the active jobs, stops and closes the title
  // services, empties the titles root, the data folder and the scratch
  // folder, clears the remembered token and builds the title services again.
  Result<AppResetResult> resetLocalApp() TM_EXCLUDES(title_mu_);

  // The run-time settings. Each change is written to its override file in
  // the data folder and then to the settings in memory; changes go one at a
  // time, so file and memory end with the same value.
  //
  // The ingest folder: made absolute, created and saved, then the title
  // services are started if they are not (their own routes report a
  // failure) and the folder is prepared as a scan finds it, README
  // included. Errors: the path's refusal or the save's failure (kInvalid).
  Result<IngestPathChange> changeIngestPath(std::string_view path) TM_EXCLUDES(settings_mu_, title_mu_);
  // The job limit: `n` clamped to 1..16, saved, stored and handed to the job
  // processor, which resizes its slots at once; returns the stored value.
  // Errors: the save's failure, with nothing changed in memory.
  Result<int64_t> changeMaxConcurrentJobs(int64_t n) TM_EXCLUDES(settings_mu_);

  // Ends the work that would hold up the service's stop: the EPUB work of
  // the title services, now and of any built later. Takes no lock.
  void StopWork() const { stop_.Cancel(); }
  // For the service's stop, once requests are no longer taken: the queue
  // processor is shut down (QueueProcessor::Shutdown with `limit`), so the
  // runs the stop cuts short stay "processing" for the next start.
  void endTitleWork(std::chrono::milliseconds limit) TM_EXCLUDES(title_mu_);

  // Pushes a track's local caption files to its platform media record; writes
  // no track state (callers record the outcome). Runs on a context of its own
  // so a client that goes away does not stop it. Errors: what the track or
  // title lacks (a token, remote ids) is kInvalid, object storage or the
  // sync not set up kUnconfigured, anything else failed at the platform or
  // in object storage (kUpstream).
  Status syncTrackCaptionsToVantyr(const models::TitleProjectMetadata& project, const models::TitleTrack& track,
                                   std::string_view token) const TM_EXCLUDES(title_mu_);

 private:
  friend class ChapterCaptionSync;
  // The same on a given title manager, without the title-services lock.
  Status syncTrackCaptionsToVantyr(const titles::Manager& manager, const models::TitleProjectMetadata& project,
                                   const models::TitleTrack& track, std::string_view token) const;
  // Builds and stores the title services; the lock is held by the caller.
  Status buildTitleServicesLocked() TM_REQUIRES(title_mu_);
  publish::PublisherOptions chapterPublisherOptions() const TM_REQUIRES(title_mu_);

  const AppServices s_;
  // Ended by StopWork; the title managers' work contexts derive from it.
  const Context stop_ = Context::WithCancel(Context::Background());
  SessionToken token_;
  const std::shared_ptr<publish::SlugLocks> slug_locks_;
  const std::shared_ptr<SessionHooks> hooks_;

  // Held while a run-time setting is saved and stored.
  mutable Mutex settings_mu_;

  // Guards the three title-service fields; held by the app reset from
  // stopping the queue processor until the services are built again.
  mutable Mutex title_mu_ TM_ACQUIRED_BEFORE(token_.mu_);
  std::shared_ptr<titles::Manager> title_manager_ TM_GUARDED_BY(title_mu_);
  std::shared_ptr<queues::QueueManager> title_queues_ TM_GUARDED_BY(title_mu_);
  std::shared_ptr<queues::QueueProcessor> title_queue_processor_ TM_GUARDED_BY(title_mu_);
  std::shared_ptr<TitleQueueing> queueing_override_ TM_GUARDED_BY(title_mu_);
};

}  // namespace tidemill::app
