// The background worker of the four persistent queues. Built only when the
// title services start; never restarted after a stop (a new one is built).
// Start resets the items a stopped run left processing, then its loop runs
// on a task of its own until the stop signal is raised: every 500 ms, and at
// once when a job of the job processor ends, it copies job progress and
// outcomes onto items and tracks, every 2 seconds it runs a
// processing pass, and at its start and every 30 minutes it cleans up old
// processed inputs and job outputs. Queue control
// (queue_control.cpp) steers items from outside: cancel, retry, removal and
// the track notes that go with them.
//
// Thread-safety: every method may be called from any thread. Start and Close
// return at once; Stop and the destructor raise the stop signal and wait for
// the processor's tasks. Every task holds the shared parts it touches (the
// options' shared pointers), so none outlives what it writes to. Analysis
// and caption runs outlive Stop (work under way is not cut short); the
// destructor cancels them and waits, leaving their items "processing" for
// the recovery of the next start.
// Queue control takes one component's lock at a time (queue manager, a
// project, the job table, the cancel registries), never two at once, so a
// cancel may interleave with a worker's updates; the queue rules keep the
// outcome consistent.
// The token source is asked under the processor's lock, so once Close has
// returned it is never asked again: a closed processor may outlive the app
// whose token the source reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <optional>
#include <vector>

#include <map>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "config/config.h"
#include "logger/logger.h"
#include "models/queue.h"
#include "models/job.h"
#include "models/title.h"
#include "queues/job_control.h"
#include "queues/worker_util.h"

namespace tidemill::aitools {
class Client;
}  // namespace tidemill::aitools
namespace tidemill::presets {
class PresetManager;
}  // namespace tidemill::presets
namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor
namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles

namespace tidemill::queues {

class QueueManager;

// The app's remembered bearer token.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // "" when nobody signed in.
  virtual std::string lastAuthToken() = 0;
};

// Creates or updates a track's platform chapter after its upload.
class ChapterPusher {
 public:
  virtual ~ChapterPusher() = default;
  virtual Status pushChapter(std::string_view title_slug, std::string_view track_id) = 0;
};

// A small status change of one track that cancel, retry and recovery write.
using TrackNote = std::function<void(models::TitleTrack&)>;
TrackNote noteTranscodeRequeued(bool clear_job_id);
TrackNote noteUploadRequeued();
TrackNote noteAnalyzeRequeued();
TrackNote noteCaptionRequeued();
TrackNote noteTranscodeCancelled();
TrackNote noteUploadCancelled();
TrackNote noteAnalyzeCancelled();
TrackNote noteCaptionCancelled();

// True for a context's cancellation, or an error whose text says so.
bool isCancelErr(const Error& err);
// True when a job's upload_error says "cancelled".
bool uploadErrLooksCancelled(const processor::JobSnapshot& status);

using CancelFunc = std::function<void()>;

struct QueueProcessorOptions {
  std::shared_ptr<titles::Manager> manager;  // may be absent: no notes, no clean-up
  std::shared_ptr<QueueManager> queues;
  std::shared_ptr<processor::Processor> processor;
  // The job processor as queue control uses it; JobsOf(processor) when
  // absent.
  std::shared_ptr<JobControl> jobs;
  std::shared_ptr<presets::PresetManager> presets;  // may be absent
  std::shared_ptr<aitools::Client> ai_tools;
  int64_t analysis_concurrency = 1;  // 0 or less gives 1
  int64_t caption_concurrency = 1;   // 0 or less gives 1
  // Absent: no token.
  std::shared_ptr<TokenSource> token;
  // Absent: no chapter is pushed after an upload.
  std::shared_ptr<ChapterPusher> push_chapter;
  logger::Logger logger;
  // The clock of the caption run's start times and elapsed texts; Time::Now
  // when empty.
  std::function<Time()> now;
  // How often a long caption step moves its item's progress.
  std::chrono::milliseconds caption_pulse_every{std::chrono::seconds(15)};
};

class QueueProcessor {
 public:
  explicit QueueProcessor(QueueProcessorOptions options);
  ~QueueProcessor();
  QueueProcessor(const QueueProcessor&) = delete;
  QueueProcessor& operator=(const QueueProcessor&) = delete;

  // One processing pass (transcode, upload, analysis, captions) on the
  // caller's task. Passes may overlap; an item starts only through the flip
  // of a pending item under the queue lock, so none starts twice. Does
  // nothing once the processor is stopped.
  void ProcessNow();
  // Runs ProcessNow on a task the processor owns and returns at once; the
  // destructor joins it.
  void ProcessNowInBackground();

  // Resets the items a stopped run left processing, then starts the loop
  // when not yet running and not stopped before; returns at once. A second
  // call does nothing.
  void Start();
  // Raises the stop signal (once), clears the running flag and waits for the
  // processor's own tasks (the loop, background passes) to end; a pass ends
  // before its next item. Jobs of the job processor are not cancelled.
  void Stop();
  // Raises the stop signal and refuses every later start without waiting:
  // safe under a lock that a pass may need (the chapter pusher's). Dropping
  // the processor then waits for its tasks.
  void Close();
  // For the service's stop: Close, then the analysis and caption runs are
  // cancelled and waited for, up to `limit`. A run ended this way (or by
  // anything else once closed, such as the stop killing the AI tool) leaves
  // its item "processing" for the next start; passes are not waited for.
  void Shutdown(std::chrono::milliseconds limit);

  bool running() const;
  bool stop_requested() const;
  // The remembered token, through the token source ("" without one, and once
  // closed: a replaced processor acts for nobody).
  std::string token() const;

  // Stores the caption settings; a positive max_concurrent becomes the
  // caption limit, and the AI tool gets the whisper settings. Call before
  // Start.
  void ApplyCaptionsConfig(const config::CaptionsConfig& captions);
  config::CaptionsConfig captions_settings() const;
  void SetRetention(std::chrono::hours processed, std::chrono::hours outputs);
  std::chrono::hours processed_retention() const;
  std::chrono::hours output_retention() const;

  int64_t analysis_concurrency() const { return analysis_concurrency_; }
  int64_t caption_concurrency() const { return caption_concurrency_.load(); }
  const std::shared_ptr<aitools::Client>& ai_tools() const { return options_.ai_tools; }
  const std::shared_ptr<QueueManager>& queues() const { return options_.queues; }

  // Queue control. Cancel marks the item, stops its registered run, cancels
  // its job (transcode and upload) and notes the track; the mark's refusal
  // is returned and nothing else happens.
  Status CancelTranscode(const std::string& id);
  Status CancelUpload(const std::string& id);
  Status CancelAnalyze(const std::string& id);
  Status CancelCaption(const std::string& id);
  // Cancels a live (pending or processing) item first, then removes the
  // item; a finished item's job is left alone, since a later re-upload of
  // the same job may be running. The removal's error is returned.
  Status RemoveTranscode(const std::string& id);
  Status RemoveUpload(const std::string& id);
  Status RemoveAnalyze(const std::string& id);
  Status RemoveCaption(const std::string& id);
  // Requeues a failed or cancelled item and notes the track.
  Status RetryUpload(const std::string& id);
  Status RetryAnalyze(const std::string& id);
  Status RetryCaption(const std::string& id);
  // Requeues a failed or cancelled transcode item: with discard_output the
  // job's folders go first; otherwise a completed job's output is kept for
  // reuse.
  Status RetryTranscodeWithOptions(const std::string& id, models::QueueRetryOptions options);
  // Retries every failed or cancelled transcode, upload and analyze item;
  // counts those retried. Never fails.
  Result<models::BulkRetryResult> RetryAllAttention(models::QueueRetryOptions options);
  // Resets the items a stopped run left processing (transcode and upload
  // ones only when their job is not active); the number reset. Start runs
  // it; public for the restart tests, which check the number.
  int64_t RecoverInterruptedQueueItems();
  // Removes old processed-input archives and job output folders, as the
  // retention settings say. Public so tests run a pass at once rather than
  // wait for the loop's.
  void collectGarbage();

  // Cancel registries of running document uploads, analyses and caption
  // runs. A second registration under an id cancels the older run first.
  // Public so tests can stand in for a running worker.
  enum class RegistryKind { kUpload, kAnalyze, kCaption };
  void setCancel(RegistryKind kind, const std::string& id, CancelFunc cancel) TM_EXCLUDES(cancel_mu_);
  void clearCancel(RegistryKind kind, const std::string& id) TM_EXCLUDES(cancel_mu_);
  void invokeCancel(RegistryKind kind, const std::string& id) TM_EXCLUDES(cancel_mu_);

 private:
  using Registry = std::map<std::string, CancelFunc>;
  Registry& registryLocked(RegistryKind kind) TM_REQUIRES(cancel_mu_);
  // Keeps a context's cancel in a registry until it goes.
  class CancelRegistration {
   public:
    CancelRegistration(QueueProcessor* qp, RegistryKind kind, std::string id)
        : qp_(qp), kind_(kind), id_(std::move(id)) {}
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { qp_->clearCancel(kind_, id_); }

   private:
    QueueProcessor* qp_;
    RegistryKind kind_;
    std::string id_;
  };
  [[nodiscard]] CancelRegistration registerCancel(RegistryKind kind, const std::string& id, const Context& ctx);
  void loop();
  void joinTasks() TM_EXCLUDES(mu_);
  void stopListening() TM_EXCLUDES(mu_);

  // Workers (transcode_worker.cpp, upload_worker.cpp).
  bool captionsBusy() const;
  void processTranscodeQueue();
  void syncTranscodeProgress();
  void completeTranscode(const models::TranscodeQueueItem& item, const processor::JobSnapshot& status);
  // The upload a transcode queued with upload_after asks for once its job
  // has ended: the job's own media record linked, or an upload item.
  void startUploadAfterTranscode(const models::TranscodeQueueItem& item, const processor::JobSnapshot& status);
  models::TranscodeRequest ensureAudioHLSRequest(models::TranscodeRequest request, std::string& preset_name) const;
  std::optional<models::TranscodeQueueItem> findTranscodeItem(const std::string& id) const;
  void processUploadQueue();
  void uploadDocumentTrack(const models::UploadQueueItem& item, const models::TitleProjectMetadata& project,
                           std::optional<models::TitleTrack> track);
  void syncUploadProgress();
  // Analysis and caption workers (analysis_worker.cpp, caption_worker.cpp).
  void processAnalyzeQueue();
  void runAnalyzeJob(const std::string& item_id, const std::string& title_slug, const std::string& track_id,
                     const models::TitleProjectMetadata& project, const models::TitleTrack& track,
                     const std::string& source_path);
  void processCaptionQueue();
  void runCaptionJob(const std::string& item_id, const std::string& title_slug, const std::string& track_id,
                     const models::TitleProjectMetadata& project, const models::TitleTrack& track,
                     const std::string& media_path);
  void pulseCaptionProgress(const std::string& item_id, const Context& stop, Time start, double from, double to,
                            const std::string& operation);
  std::optional<models::CaptionQueueItem> findCaptionItem(const std::string& id) const;
  Time now() const { return options_.now ? options_.now() : Time::Now(); }
  // Runs `run` on a task the processor owns; the destructor cancels the
  // registered analysis and caption runs and joins these tasks. Refused
  // (false) once the processor is closed.
  bool startRun(std::function<void()> run) TM_EXCLUDES(mu_);
  // Cancels every registered analysis and caption run (and a caption
  // pass's download).
  void cancelRegisteredRuns() TM_EXCLUDES(cancel_mu_);
  void joinRuns() TM_EXCLUDES(mu_);
  // Whether Close ran (the destructor's first step): runs cut short then
  // leave their items for the recovery of the next start.
  bool closed() const TM_EXCLUDES(mu_);
  // RepairTrackStates over this processor's library and queues, logged; run
  // by Start after the recovery.
  int64_t repairTrackStates();
  void noteTrackCancelled(const std::string& title_slug, const std::string& track_id, const TrackNote& note);
  // The link of an uploaded media record to the track's chapter; an error
  // says what failed ("chapter link failed: ..." or "Vantyr media record was
  // not created").
  Status applyPostUpload(const std::string& title_slug, const std::string& track_id, const std::string& media_id);
  void failTranscodeItem(const std::string& id, const std::string& error);
  void failUploadItem(const std::string& id, const std::string& error);
  void failAnalyzeItem(const std::string& id, const std::string& error);
  void failCaptionItem(const std::string& id, const std::string& error);
  // The failure of an item: failed unless cancelled, then the track's
  // status field "failed" with the error; `status` names the field (a member
  // pointer, or a callable that returns it). Once the processor is closed
  // nothing is failed: a failure then may be the stop's own doing (the AI
  // tool or a job ended under the run), so the item stays as it is for the
  // next start to run again.
  template <class Item, class Field, class Update>
  void failItem(const std::vector<Item>& items, const std::string& id, const std::string& error, Field&& status,
                Update&& update) {
    if (closed()) return;
    auto failed = FailItem(items, id, error, update);
    if (!failed) return;
    (void)updateTrack(failed->title_slug, failed->track_id, [&](models::TitleTrack& t) {
      std::invoke(status, t) = "failed";
      t.error = error;
    });
  }
  // Calls fn(item, job snapshot) for each processing item that names a
  // job the job processor can report on, in list order, until stopped.
  template <class Item, class Fn>
  void followJobs(const std::vector<Item>& items, Fn&& fn);
  // The first pending item of a pass with its project loaded fresh; a
  // project that does not load fails the item through `fail`.
  template <class Item, class Fail>
  std::optional<std::pair<Item, models::TitleProjectMetadata>> takeItem(std::optional<Item> next, Fail&& fail);
  Result<models::TitleProjectMetadata> loadProject(const std::string& slug) const;
  Result<processor::JobSnapshot> jobStatus(const std::string& job_id) const;
  Status updateTrack(const std::string& slug, const std::string& track_id,
                     const std::function<void(models::TitleTrack&)>& change);

  const QueueProcessorOptions options_;
  const std::shared_ptr<JobControl> jobs_;  // may be absent
  const int64_t analysis_concurrency_;
  std::atomic<int64_t> caption_concurrency_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  bool running_ TM_GUARDED_BY(mu_) = false;
  bool stop_ TM_GUARDED_BY(mu_) = false;  // the stop signal, raised once
  bool closed_ TM_GUARDED_BY(mu_) = false;
  config::CaptionsConfig captions_ TM_GUARDED_BY(mu_);
  std::chrono::hours processed_retention_ TM_GUARDED_BY(mu_){24};
  std::chrono::hours output_retention_ TM_GUARDED_BY(mu_){24};
  bool starting_ TM_GUARDED_BY(mu_) = false;
  // A job ended: the loop syncs at once rather than at its next sync tick.
  bool sync_due_ TM_GUARDED_BY(mu_) = false;
  int64_t job_listener_ = 0;  // set by the constructor only
  std::jthread loop_ TM_GUARDED_BY(mu_);
  std::jthread first_cleanup_ TM_GUARDED_BY(mu_);
  struct BackgroundPass {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  // Starts `fn` on a new task of `tasks`, dropping the finished ones.
  static void spawn(std::vector<BackgroundPass>& tasks, std::function<void()> fn);
  // Detaches the task of `tasks` that is the calling thread, if any.
  static void detachSelf(std::vector<BackgroundPass>& tasks);
  std::vector<BackgroundPass> passes_ TM_GUARDED_BY(mu_);  // ProcessNowInBackground
  std::vector<BackgroundPass> runs_ TM_GUARDED_BY(mu_);    // analysis and caption runs

  // Upload items between their flip and the job processor's taking of the
  // re-upload: until then the job's status still tells of its last upload,
  // which the progress sync must not take for this one's outcome.
  std::set<std::string> upload_handoffs_ TM_GUARDED_BY(mu_);

  Mutex cancel_mu_;
  Registry upload_cancels_ TM_GUARDED_BY(cancel_mu_);
  Registry analyze_cancels_ TM_GUARDED_BY(cancel_mu_);
  Registry caption_cancels_ TM_GUARDED_BY(cancel_mu_);
};

template <class Item, class Fail>
std::optional<std::pair<Item, models::TitleProjectMetadata>> QueueProcessor::takeItem(std::optional<Item> next,
                                                                                       Fail&& fail) {
  if (!next) return std::nullopt;
  auto project = loadProject(next->title_slug);
  if (!project) {
    fail(next->id, project.error().what());
    return std::nullopt;
  }
  return std::pair{std::move(*next), std::move(*project)};
}

template <class Item, class Fn>
void QueueProcessor::followJobs(const std::vector<Item>& items, Fn&& fn) {
  for (const auto& item : items) {
    if (stop_requested()) return;
    if (item.status != models::kQueueProcessing || item.job_id.empty()) continue;
    auto status = jobStatus(item.job_id);
    if (!status) continue;  // not known (yet): the item stays as it is
    // A status read once the stop was raised may tell of the stop's own
    // cancel of the job (the service ends its jobs after its queues).
    if (stop_requested()) return;
    fn(item, *status);
  }
}

// Sets each track's transcode, upload, analyze and captions status where it
// disagrees with its latest queue item of the kind, since a crash can land
// between the item's write and the track's: the queue file is the truth.
// The number of tracks changed; failures to list or save are skipped.
int64_t RepairTrackStates(titles::Manager& manager, const QueueManager& queues);

// Repairs the track states, then enqueues the work of tracks that read
// "queued" but have no live item of that kind in `queues`, unless their
// latest item of the kind was cancelled; the counts enqueued. Only the
// project listing's error is returned.
Result<models::ReconcileQueuesResult> ReconcileQueuedTracks(titles::Manager& manager, QueueManager& queues);

}  // namespace tidemill::queues
