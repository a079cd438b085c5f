// Processor runs transcode jobs: each job is one request rendered by ffmpeg
// into a quality ladder in its own output folder, within a bounded number of
// job slots, retried automatically after a failed run, recorded in the
// export log and optionally handed to the upload step. Jobs live in memory;
// after a restart a job is known again through its export-log entries while
// its output folder is there, and reads completed only when that folder
// holds every logged file and no rendition the log does not name.
//
// Thread-safety: every public method may be called from any thread. One
// read-write lock guards the job table and every job record; it is never held
// while waiting for a slot, running ffmpeg, probing, walking files, uploading
// or sleeping, and it comes before the export log's lock. A job waiting for
// a slot is an entry in the slots' queue and holds no thread; each run is a
// task of the processor, started once its slot is taken, that holds the job
// record it works on. Shutdown (and the destructor) drops the queue, stops
// the tasks, ends their ffmpeg children and joins them, so no task outlives
// the processor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "ffmpeg/ffmpeg.h"
#include "logger/logger.h"
#include "models/job.h"
#include "processor/job_snapshot.h"
#include "processor/captions.h"
#include "processor/job.h"
#include "processor/job_slots.h"
#include "processor/tasks.h"
#include "processor/uploader.h"
#include "storage/storage.h"
#include "tracking/file_tracker.h"
#include "vantyr/tus.h"

namespace tidemill::s3 {
class S3Client;
}
namespace tidemill::vantyr {
class VantyrClient;
}

namespace tidemill::processor {

// Waits out the pause before an automatic retry. Returns true when the full
// time passed, false when `stop` (the processor shutting down) came first. A
// job's cancellation does not end the wait.
using RetryWait = std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)>;

// What sets an HLS rendition apart from a DASH one (pipeline.cpp).
struct StreamingForm;

struct ProcessorOptions {
  // The clock of every job time and of the progress throttles.
  std::function<Time()> now{};
  // The pause before an automatic retry and what waits it out.
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(5);
  RetryWait retry_wait{};
  // The upload step; absent means no object storage (see uploader.h).
  std::shared_ptr<Uploader> uploader{};
  // Without an uploader of its own, a processor given an object storage
  // client uploads through it (upload.h); the platform client, when given,
  // looks titles up and writes the media record.
  std::shared_ptr<s3::S3Client> s3_client{};
  std::shared_ptr<vantyr::VantyrClient> vantyr_client{};
  // The export log; opened on <storage.local_path>/export_logs.json when absent.
  std::shared_ptr<tracking::FileTracker> file_tracker{};
  // The most a remote playback fetch writes (all segments of an HLS copy
  // together).
  int64_t remote_fetch_max_bytes = int64_t{8} << 30;
};

// Carried by an error that says a job's output is missing or not whole, so
// nothing could be published again (IsOutputNotWhole).
struct OutputNotWhole : Error::Payload {};
bool IsOutputNotWhole(const Error& err);

// What the listing and the detailed status read of the export log: the
// newest entries, at most this many.
inline constexpr int64_t kExportLogWindow = 1000;

class Processor {
 public:
  Processor(std::shared_ptr<config::Config> cfg, logger::Logger log, std::shared_ptr<storage::Storage> storage,
            ProcessorOptions options = {});
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Stops every task: waiting runs give up their wait, running ffmpeg
  // children end, retry waits end, and the call returns once all tasks have
  // returned. Jobs keep their records; nothing on disk is removed.
  void Shutdown();

  // Clamps n to 1..16, stores it as processing.max_concurrent_jobs and
  // resizes the slots.
  void SetMaxConcurrentJobs(int64_t n);

  // Registers the job and starts its run in the background; the answer says
  // "pending". Refused (kind invalid, before anything starts) for an id that
  // is no job id (models::JobId) or is already in the table, for a level name that
  // cannot be a file name, and for a request without exactly one input path:
  // renditions are named by job id and level only, so a second input would
  // overwrite the first one's.
  Result<models::TranscodeResponse> StartJob(models::TranscodeRequest request);
  // Runs a "failed" job again with its full retries; the job shows "pending"
  // until its run takes a slot. Errors: "job not found", "job cannot be
  // retried in status: %s".
  Status RetryJob(std::string_view job_id);

  // Cancels an active job. Errors: "job not found", "job cannot be
  // cancelled in status: %s".
  Status CancelJob(std::string_view job_id);
  // Cancels every active job of the table at the time of the call.
  void CancelActiveJobs();
  std::set<std::string> ActiveJobIDs() const;
  // The input paths of every active job: files a run reads or will read.
  std::vector<std::string> ActiveInputPaths() const;
  // Removes stale job folders (see storage::Storage::CollectStaleOutputs)
  // except those of active jobs and of `keep`.
  storage::FolderTally CollectStaleOutputs(std::chrono::nanoseconds max_age,
                                           const std::set<std::string>& keep = {}) const;
  // Stops an active job and takes it out of the table; with `delete_files`
  // also removes its listed output files and output folder (never anything
  // outside that folder). Error: "job not found".
  Status DeleteJob(std::string_view job_id, bool delete_files);

  // What is known of one job now, from the table or, for a
  // job of an earlier run of the service, from the export log and its output
  // folder ("failed" with an "Output incomplete ..." error when the folder
  // is not whole). Error: "job not found", also for a job of an earlier run
  // whose folder is gone.
  Result<JobSnapshot> GetDetailedJobStatus(std::string_view job_id) const;
  // Every job of the table and of the newest export-log entries, completed
  // jobs first (latest completion first), then the others (latest creation
  // first).
  Result<std::vector<models::JobStatus>> ListJobs() const;

  // Re-upload, document upload and removal (reupload.cpp).

  // The job's output folder (<storage.local_path>/outputs/<job id>). No
  // file access.
  std::string OutputPathForJob(const models::JobId& job_id) const;
  // Ok when the job's outputs can be published again without transcoding: a
  // job of the table must be "completed" with whole renditions; a job of an
  // earlier run is rebuilt from a folder of whole renditions and stays in the
  // table. Errors: "job id is required" (empty text), "job not found: %s"
  // (also for text that is no job id), "job output is not reusable (status:
  // %s)", "no output files found for job %s", the completeness check's "job
  // output is incomplete, ...".
  Status JobOutputReusable(std::string_view job_id);
  // Removes the job's output and scratch folders (storage's CleanupJob);
  // nothing for text that is no job id or without a storage service.
  Status DiscardJobOutput(std::string_view job_id);
  // Forwards to the platform client's TUS document upload; without one:
  // "Vantyr client not initialized".
  Result<vantyr::DocumentUploadResult> UploadDocumentFile(const Context& ctx, const std::string& file_path,
                                                          std::string_view title_uuid, std::string_view token,
                                                          std::string_view app_id,
                                                          std::function<void(double percent)> progress);
  // Uploads a job's outputs again on a task of its own, the non-empty
  // metadata values, the token, record id and app id merged into its request
  // first; a job of an earlier run is rebuilt from its folder, its request
  // metadata taken from its export-log entries. An error means nothing
  // started: "S3 client not initialized", "job not found: %s", "job is not
  // ready for upload (status: %s)", "reupload already running for job %s",
  // or the rebuild's error.
  Status ReuploadJobWithMetadata(const models::JobId& job_id, std::string_view token,
                                 const std::map<std::string, std::string>& metadata, std::string_view record_id,
                                 std::string_view app_id);
  // Removes a completed job's listed files and its export-log entries on a
  // task of its own (folders stay); the job becomes "removed". A job known
  // only from the export log loses the files its entries name inside its own
  // output folder, and its entries. Errors: "job must be completed to
  // remove", "job not found: %s", "nothing to remove for job %s: none of its
  // logged files is in its output folder" (kind not found).
  Status RemoveJob(const models::JobId& job_id);

  // Captions (remote_fetch.cpp, caption_sync.cpp).

  // Fetches the platform's playback copy of a media record into
  // `dest_dir`/remote<ext>: from object storage when the URL is one of our
  // own objects, else over HTTP, the bearer token sent only to URLs under
  // vantyr.api_url. An HLS playlist is fetched with its segments and remuxed
  // into one local file (remote.mkv). An empty `playback_url` is read from
  // the media record. The file appears whole or not at all. Errors:
  // "fetch media <id>: <cause>", "no playback URL for media <id>", the download's.
  Result<std::string> FetchRemotePlayback(const Context& ctx, std::string_view media_id, std::string_view app_id,
                                          std::string_view token, std::string_view playback_url,
                                          const std::string& dest_dir);
  // Uploads the <code>.vtt files of in.CaptionsDir beside the track's media,
  // captions and uploads the job's HLS master when the media is HLS, and
  // merges the caption list into the media record's meta.subtitles.
  Status SyncCaptionsToMediaRecord(const Context& ctx, CaptionsMediaSyncInput in);

  const std::shared_ptr<tracking::FileTracker>& file_tracker() const { return file_tracker_; }
  const JobSlots& slots() const { return slots_; }

  // Followers of a job's ends: `fn` gets the job's id on the job's own task,
  // with no lock of the processor held, each time a run of the job (one that
  // is retried later too) or a re-upload of it ends, so a follower can look
  // at the job at once rather than at its next poll. RemoveJobEndListener
  // waits for a call under way: once it returns, `fn` is never called again.
  using JobEndListener = std::function<void(const models::JobId& job_id)>;
  int64_t AddJobEndListener(JobEndListener fn) TM_EXCLUDES(listeners_mu_);
  void RemoveJobEndListener(int64_t id) TM_EXCLUDES(listeners_mu_);

 private:
  friend class ProcessorTestPeer;  // tests reach job records directly
  using JobPtr = std::shared_ptr<Job>;

  Time Now() const { return now_(); }
  JobPtr FindJob(std::string_view job_id) const TM_REQUIRES_SHARED(jobs_mu_);
  // Queues a run of the job behind the runs waiting for a slot; its task
  // starts only once a slot is taken for it. False while shutting down.
  bool QueueRun(JobPtr job);

  // The task of one run, started with its slot taken: the run, then, when
  // one is due, the pause before the automatic retry, which queues again.
  void runTask(const JobPtr& job, std::stop_token stop);
  // One run from slot to final status (the caller holds the slot); true
  // when an automatic retry is due.
  bool processJob(const JobPtr& job);
  // The end of a failed run; true when an automatic retry is due (never for
  // a failure that is not `retryable`).
  bool handleJobFailure(const JobPtr& job, const Error& err, bool retryable = true);
  // Readies the next automatic run; false when the job was cancelled or
  // deleted meanwhile, or when `go` is false (the processor shuts down).
  bool retryJob(const JobPtr& job, bool go);
  Status validateInputFiles(const std::vector<std::string>& input_paths) const;
  Status verifyOutputFiles(const std::vector<models::OutputFile>& files) const;

  void updateJobStatus(Job& job, std::string_view status, double progress, const Error* err = nullptr)
      TM_EXCLUDES(job.mu);
  void updateJobStatusLocked(Job& job, std::string_view status, double progress, const Error* err = nullptr)
      TM_REQUIRES(job.mu);
  void updateUploadProgress(Job& job, int64_t uploaded_files, double upload_progress, std::string_view operation)
      TM_EXCLUDES(job.mu);

  // Rendition pipeline (pipeline.cpp).
  // What a run's pipeline works with: the job, the run's context and the
  // run's own copy of the request.
  struct RunView {
    JobPtr job;
    Context ctx;
    models::TranscodeRequest request;
  };
  Result<std::vector<models::OutputFile>> transcodeFile(const RunView& run, const std::string& input, int64_t i,
                                                        int64_t n);
  Result<models::OutputFile> transcodeWithQuality(const RunView& run, const std::string& input,
                                                  const models::QualityProfile& quality, int64_t level,
                                                  const std::string& out_dir, int64_t i, int64_t n);
  Result<models::OutputFile> transcodeForStreaming(const RunView& run, const std::string& input,
                                                   const models::QualityProfile& quality, int64_t level,
                                                   const std::string& out_dir, int64_t i, int64_t n);
  // One HLS or DASH rendition (generateHLS, generateDASH): the two take the
  // same course and differ only in the data of their StreamingForm.
  Result<models::OutputFile> generateStreaming(const StreamingForm& form, const RunView& run, const std::string& input,
                                               const models::QualityProfile& quality, int64_t level,
                                               const std::string& quality_dir, int64_t i, int64_t n, int64_t step,
                                               int64_t steps);
  Result<models::OutputFile> attachHLSMasterPlaylist(const RunView& run, const std::string& out_dir);
  double mediaDurationFromJob(Job& job) TM_EXCLUDES(job.mu);

  // Upload step seam (processor.cpp).
  Status uploadToS3(const JobPtr& job, const Context& ctx, const std::vector<models::OutputFile>& run_files,
                    bool in_run);
  void markUploadFailed(const JobPtr& job, const Error& err, bool in_run);

  // Re-upload and removal (reupload.cpp).
  Result<JobPtr> getOrRebuildJobForReupload(const models::JobId& job_id) TM_EXCLUDES(jobs_mu_);
  Result<JobPtr> rebuildJobForReupload(const models::JobId& job_id) TM_EXCLUDES(jobs_mu_);
  Status loadOutputFilesIntoJob(Job& job) TM_EXCLUDES(job.mu);
  void performReupload(const JobPtr& job) TM_EXCLUDES(jobs_mu_);
  void performRemoval(const JobPtr& job) TM_EXCLUDES(jobs_mu_);
  // Fills in the duration of a job that has no probe result (one rebuilt
  // from its folder) from one of its renditions.
  void probeRenditionDuration(const JobPtr& job) TM_EXCLUDES(jobs_mu_);

  // Calls `fn` for every active job under the table's lock, held shared.
  void forEachActiveJob(const std::function<void(const Job&)>& fn) const TM_EXCLUDES(jobs_mu_);

  void notifyJobEnd(const models::JobId& job_id) TM_EXCLUDES(listeners_mu_);

  // Cancellation (cancel.cpp).
  void finishCancelled(const JobPtr& job);
  void discardCancelledOutputs(const JobPtr& job);

  const std::shared_ptr<config::Config> config_;
  const logger::Logger logger_;
  const std::shared_ptr<storage::Storage> storage_;
  const std::shared_ptr<const ffmpeg::FFmpeg> ffmpeg_;
  const std::shared_ptr<tracking::FileTracker> file_tracker_;
  // The platform client as given; the document upload goes through it.
  const std::shared_ptr<vantyr::VantyrClient> vantyr_client_;
  // The object storage client as given; the caption operations use it.
  const std::shared_ptr<s3::S3Client> s3_client_;
  const int64_t remote_fetch_max_bytes_;
  const std::shared_ptr<Uploader> uploader_;
  const std::function<Time()> now_;
  const std::chrono::nanoseconds retry_delay_;
  const RetryWait retry_wait_;

  // The job table's lock: it guards the table and every job record, and is
  // taken before the export log's lock, never after.
  mutable SharedMutex jobs_mu_ TM_ACQUIRED_BEFORE(file_tracker_->mutex());
  std::map<models::JobId, JobPtr, models::JobIdLess> jobs_ TM_GUARDED_BY(jobs_mu_);

  // Held while the listeners are called: a removal waits for them.
  Mutex listeners_mu_;
  std::map<int64_t, JobEndListener> listeners_ TM_GUARDED_BY(listeners_mu_);
  int64_t next_listener_ TM_GUARDED_BY(listeners_mu_) = 0;

  JobSlots slots_;
  // Parent of every job context; cancelled only by Shutdown.
  const Context root_ctx_;
  std::atomic<bool> shutting_down_{false};
  // Last member: its tasks are joined before anything above goes.
  TaskGroup tasks_;
};

// The service's processor: object storage from storage.s3 (without it, when
// the client cannot be built: "Failed to initialize S3 client: <error>") and the
// platform client on vantyr.api_url.
std::shared_ptr<Processor> NewProcessor(std::shared_ptr<config::Config> cfg, logger::Logger log,
                                        std::shared_ptr<storage::Storage> storage);

// Normalises a request's streaming switches: a format "hls" or "dash"
// (trimmed, any case) with neither switch on gets that switch and, when
// unset, a 10-second segment time. Other requests stay as they are.
void ensureRequestStreaming(models::TranscodeRequest* request);

}  // namespace tidemill::processor
