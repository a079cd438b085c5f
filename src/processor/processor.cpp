/*
 * Carries a transcode job from request to final status. StartJob and RetryJob set up a record
 * under the table's lock and queue a run; once a slot is taken, runTask calls processJob, which
 * probes and renders the input, uploads if asked, and checks the output files. A failed run goes
 * through handleJobFailure, whose answer decides whether runTask pauses and queues the job again.
 * Every job record shares the table's lock, so helpers ending in "Locked" expect it held, while
 * rendering, uploading and listener calls happen outside it. Shutdown cancels the context all jobs
 * descend from, and the run code checks shutting_down_ to tell that apart from a user's
 * cancellation.
 */
#include "processor/processor.h"

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/filepath.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "processor/upload.h"
#include "s3/s3_client.h"
#include "vantyr/client.h"

namespace tidemill::processor {

namespace {

constexpr int64_t kMinJobs = 1;
constexpr int64_t kMaxJobs = 16;

// An uploader given in the options wins over one built on the S3 client. With neither, the result
// is null and uploadToS3 refuses with "S3 client not initialized". The function moves out of
// `options`, so the constructor must have copied the clients it keeps before calling it; the clock
// is copied here because now_ still takes it afterwards.
std::shared_ptr<Uploader> MakeUploader(const std::shared_ptr<config::Config>& cfg, const logger::Logger& log,
                                       const std::shared_ptr<tracking::FileTracker>& tracker,
                                       ProcessorOptions& options) {
  if (options.uploader) return std::move(options.uploader);
  if (!options.s3_client) return nullptr;
  return std::make_shared<RenditionUploader>(RenditionUploaderOptions{.config = cfg,
                                                                      .logger = log,
                                                                      .s3 = std::move(options.s3_client),
                                                                      .vantyr = std::move(options.vantyr_client),
                                                                      .file_tracker = tracker,
                                                                      .now = options.now});
}

// Removes what atomic writes (the master playlist) left half-written in job
// output folders when the service was killed. Runs before any job of this
// process writes there; a live temporary file would be left alone anyway.
void RemoveStaleTempsInJobFolders(const std::string& outputs_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable outputs folder from throwing out of the
  // constructor: the loop simply does not run, or ends at the first failed step.
  for (fs::directory_iterator it(outputs_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows symbolic links, so the separate is_symlink test is what keeps the
    // cleanup from reaching through a link into a folder elsewhere.
    if (!files::IsCanonicalUUID(it->path().filename().string()) || !it->is_directory(type_ec) ||
        it->is_symlink(type_ec)) {
      continue;
    }
    files::RemoveStaleTempsIn(it->path(), "");
  }
}

// The default RetryWait: wrapping the stop token in a context lets a shutdown cut the sleep short.
bool WaitOnStop(std::chrono::nanoseconds delay, std::stop_token stop) {
  return Context::FromStopToken(Context::Background(), std::move(stop)).SleepFor(delay);
}

}  // namespace

// Members are initialised in the order the header declares them, and several steps rely on it:
// ffmpeg_ and file_tracker_ use config_ and logger_, the two clients are copied before
// MakeUploader moves them out of `options`, and uploader_ comes before now_ takes the clock.
Processor::Processor(std::shared_ptr<config::Config> cfg, logger::Logger log,
                     std::shared_ptr<storage::Storage> storage, ProcessorOptions options)
    : config_(std::move(cfg)),
      logger_(log ? std::move(log) : logger::Discard()),
      storage_(std::move(storage)),
      ffmpeg_(std::make_shared<const ffmpeg::FFmpeg>(config_, logger_)),
      file_tracker_(options.file_tracker
                        ? std::move(options.file_tracker)
                        : std::make_shared<tracking::FileTracker>(
                              logger_, filepath::Join(config_->storage.local_path, "export_logs.json"))),
      vantyr_client_(options.vantyr_client),
      s3_client_(options.s3_client),
      remote_fetch_max_bytes_(options.remote_fetch_max_bytes),
      uploader_(MakeUploader(config_, logger_, file_tracker_, options)),
      now_(options.now ? std::move(options.now) : [] { return Time::Now(); }),
      retry_delay_(options.retry_delay),
      retry_wait_(options.retry_wait ? std::move(options.retry_wait) : RetryWait(WaitOnStop)),
      slots_(config_->MaxConcurrentJobs()),
      root_ctx_(Context::WithCancel(Context::Background())) {
  RemoveStaleTempsInJobFolders(filepath::Join(config_->storage.local_path, "outputs"));
}

// Queued entries and running tasks capture `this`, so they have to be dropped or joined before any
// member is destroyed.
Processor::~Processor() { Shutdown(); }

std::shared_ptr<Processor> NewProcessor(std::shared_ptr<config::Config> cfg, logger::Logger log,
                                        std::shared_ptr<storage::Storage> storage) {
  // Replaced here as well as in the constructor, because the S3 failure below already logs through
  // it.
  if (!log) log = logger::Discard();
  ProcessorOptions options;
  if (auto client = s3::S3Client::NewS3Client(*cfg, log)) {
    options.s3_client = std::move(*client);
  } else {
    // Not fatal: the processor still transcodes, and a job that asks for an upload logs the failed
    // upload and goes on to its file check.
    log->warn("Failed to initialize S3 client: {}", client.error().what());
  }
  options.vantyr_client = vantyr::NewVantyrClient(cfg->vantyr.api_url, log);
  return std::make_shared<Processor>(std::move(cfg), std::move(log), std::move(storage), std::move(options));
}

// The order matters. The flag goes up first so that runs failing from the cancelled context leave
// their records alone instead of being treated as cancelled by a user. Closing the slots before
// the cancellation keeps queued jobs from starting as running ones end. The join comes last, when
// the tasks have been told to stop.
void Processor::Shutdown() {
  shutting_down_ = true;
  slots_.Close();
  root_ctx_.Cancel();
  tasks_.StopAndJoin();
}

void Processor::SetMaxConcurrentJobs(int64_t n) {
  // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 40 becomes 16. The
  // configuration and the slots both get the clamped value, so they agree.
  n = std::clamp(n, kMinJobs, kMaxJobs);
  config_->SetMaxConcurrentJobs(n);
  slots_.SetMax(n);
}

Processor::JobPtr Processor::FindJob(std::string_view job_id) const {
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

// The queue entry and then the task each hold the shared pointer, so the record outlives its
// removal from the table. The failure path below locks job.mu, which is the table's lock, so
// callers must release jobs_mu_ before queueing.
bool Processor::QueueRun(JobPtr job) {
  return slots_.Enqueue([this, job = std::move(job)] {
    try {
      return tasks_.Spawn([this, job](std::stop_token stop) { runTask(job, stop); });
    } catch (const std::system_error& e) {
      // No thread to run it on: the job fails rather than wait forever.
      const Error err(fmt::format("cannot start the job's run: {}", e.what()), Error::Kind::kUnavailable);
      logger_->error("Job {} failed to start: {}", job->id, err.what());
      updateJobStatus(*job, models::kJobFailed, 0, &err);
      return false;
    }
  });
}

// All checks on the request itself come before the record is made, so a refused request leaves
// nothing in the table. The duplicate check has to wait for the lock, where it and the insertion
// form one step.
Result<models::TranscodeResponse> Processor::StartJob(models::TranscodeRequest request) {
  auto parsed_id = models::JobId::Parse(request.id);
  if (!parsed_id) return Fail(Error::Invalid("invalid job id: " + textform::Quote(request.id)));
  if (request.input_paths.empty()) return Fail(Error::Invalid("at least one input path is required"));
  if (request.input_paths.size() > 1) {
    return Fail(Error::Invalid(fmt::format(
        "a job takes exactly one input path, got {}: start one job per input file", request.input_paths.size())));
  }
  // Both become segments of object keys: refused now, not after the transcode.
  if (auto st = CheckKeySegments(request.metadata); !st) return Fail(st.error());
  for (const auto& q : request.quality) {
    if (!files::IsSafeLevelName(q.name)) {
      return Fail(Error::Invalid(fmt::format("invalid quality level name {}", textform::Quote(q.name))));
    }
  }
  // Done before the switches are read below, so a request that only says format "hls" is
  // registered and logged with HLS on.
  ensureRequestStreaming(&request);
  const models::JobId id = *parsed_id;
  const bool has_streaming = request.streaming.has_value();
  // Copied because the request is moved into the record below, and the log line after the lock is
  // released should not read the shared record.
  const std::string preset = request.preset;
  const std::string format = request.format;
  const bool hls = has_streaming && request.streaming->enable_hls;
  const bool dash = has_streaming && request.streaming->enable_dash;

  // The record gets the table's own mutex as its lock. Its context is a child of root_ctx_, so the
  // job can be cancelled alone or together with all others by Shutdown.
  auto job = std::make_shared<Job>(jobs_mu_, id, std::move(request), Context::WithCancel(root_ctx_));
  models::TranscodeResponse resp;
  {
    MutexLock lock(jobs_mu_);
    // Two records under one id would mean two runs writing one folder.
    if (jobs_.contains(id)) return Fail(Error::Invalid(fmt::format("job {} already exists", id)));
    jobs_.emplace(id, job);
    Job& j = *job;
    j.mu.AssertHeld();  // the table's lock guards the record
    // The answer is filled in under the lock because other threads can reach the record as soon as
    // it is in the table.
    resp.id = id.str();
    resp.status = models::kJobPending;
    resp.progress = 0;
    resp.created_at = j.created_at;
    resp.updated_at = j.updated_at;
  }
  if (has_streaming) logger_->info("Job {} preset={} format={} hls={} dash={}", id, preset, format, hls, dash);
  if (!QueueRun(job)) {
    // Only while shutting down; the record stays as registered.
    logger_->warn("Job {} not started: the processor is shutting down", id);
  }
  return resp;
}

Status Processor::RetryJob(std::string_view job_id) {
  JobPtr job;
  {
    MutexLock lock(jobs_mu_);
    job = FindJob(job_id);
    if (!job) return Fail(Error::NotFound("job not found"));
    Job& j = *job;
    j.mu.AssertHeld();
    // The status test and the change to "pending" happen under one lock, so of two simultaneous
    // calls only one gets through.
    if (j.status != models::kJobFailed) {
      return Fail(Error::Invalid(fmt::format("job cannot be retried in status: {}", j.status)));
    }
    logger_->info("Manually retrying job {}", j.id);
    // Starting again from zero gives the job its full allowance: with max_retries at 3, up to four
    // more runs.
    j.retry_count = 0;
    j.progress = 0;
    j.error.clear();
    j.current_file.clear();
    j.current_quality.clear();
    j.ctx = Context::WithCancel(root_ctx_);
    // Shown as waiting (and so active and cancellable) until its run takes a
    // slot; a second retry is refused meanwhile, so one job never has two runs.
    j.status = models::kJobPending;
    j.updated_at = Now();
  }
  if (!QueueRun(job)) logger_->warn("Job {} not retried: the processor is shutting down", job->id);
  return Ok();
}

void Processor::runTask(const JobPtr& job, std::stop_token stop) {
  bool retry = false;
  {
    // The inner scope gives the slot back before the listeners are called and before the retry
    // pause, so a job that is only waiting does not keep another from running.
    SlotHold slot(slots_);
    retry = processJob(job);
  }
  notifyJobEnd(job->id);
  if (!retry) return;
  // The failed run has freed its slot; the next run queues again after the
  // pause, behind the jobs that came meanwhile.
  const bool waited = retry_wait_(retry_delay_, stop);
  // The flag is tested again because a shutdown may begin just as the wait ends. retryJob is
  // called even when the wait was cut short, and QueueRun only when it agrees.
  if (retryJob(job, waited && !shutting_down_) && !QueueRun(job)) {
    logger_->warn("Job {} not retried: the processor is shutting down", job->id);
  }
}

int64_t Processor::AddJobEndListener(JobEndListener fn) {
  MutexLock lock(listeners_mu_);
  // Ids start at 1 and are not reused, so a late removal with an old id cannot hit a newer
  // listener.
  const int64_t id = ++next_listener_;
  listeners_.emplace(id, std::move(fn));
  return id;
}

void Processor::RemoveJobEndListener(int64_t id) {
  MutexLock lock(listeners_mu_);
  listeners_.erase(id);
}

void Processor::notifyJobEnd(const models::JobId& job_id) {
  // The lock stays held during the calls, which is what makes a removal wait for them. A listener
  // therefore must not add or remove listeners itself, and a slow one delays the end of other
  // jobs' runs.
  MutexLock lock(listeners_mu_);
  for (const auto& [id, fn] : listeners_) fn(job_id);
}

bool Processor::retryJob(const JobPtr& job, bool go) {
  MutexLock lock(jobs_mu_);
  Job& j = *job;
  j.mu.AssertHeld();
  // Comparing pointers, not just looking the id up, also catches a job that was deleted and
  // registered anew under the same id during the pause: the old record must not start a second run
  // in that folder.
  if (FindJob(j.id) != job || j.status == models::kJobCancelled) {
    logger_->info("Job {} was cancelled or deleted, skipping retry", j.id);
    return false;
  }
  if (!go) return false;  // shutting down: the record stays "retrying"
  // Unlike RetryJob, this keeps retry_count, so the automatic retries stay bounded, and leaves the
  // status at "retrying" until the run starts.
  j.ctx = Context::WithCancel(root_ctx_);
  j.progress = 0;
  j.error.clear();
  j.current_file.clear();
  j.current_quality.clear();
  return true;
}

// Only the paths through handleJobFailure can ask for a retry; success, cancellation and shutdown
// return false.
bool Processor::processJob(const JobPtr& job) {
  RunView run{.job = job, .ctx = Context(), .request = {}};
  int64_t attempt = 0;
  int64_t attempts = 0;
  {
    // The run works on its own copies of the context and request, so the long steps need no lock.
    // The attempt counts the first run too: retry_count 0 and max_retries 3 log as "attempt 1/4".
    MutexLock lock(job->mu);
    run.ctx = job->ctx;
    ensureRequestStreaming(&job->request);
    run.request = job->request;
    attempt = job->retry_count + 1;
    attempts = job->max_retries + 1;
  }
  // Reached when the job was cancelled while it waited for its slot. Shutdown cancels the same
  // context, and then the outputs are left in place.
  if (run.ctx.Done()) {
    if (!shutting_down_) discardCancelledOutputs(job);
    return false;
  }
  logger_->info("Starting job {} (attempt {}/{})", job->id, attempt, attempts);
  {
    MutexLock lock(job->mu);
    job->started_at = Now();
    // Every run lists what it produces afresh: a failed run's files must not
    // be recorded, or uploaded, a second time.
    job->streaming_files.clear();
    updateJobStatusLocked(*job, models::kJobProcessing, 0);
  }

  if (run.request.quality.empty()) {
    // Nothing would be rendered, and a retry cannot change that: the job
    // must not read "completed" with an empty output folder.
    return handleJobFailure(job, Error::Invalid("the job has no quality levels, so it would write no rendition"),
                            /*retryable=*/false);
  }
  // A missing input counts as retryable, so a file that turns up during the pause can still be
  // rendered.
  if (auto st = validateInputFiles(run.request.input_paths); !st) return handleJobFailure(job, st.error());

  // The probe ignores the job's cancellation (the check before the first
  // input sees it); only a shutdown ends it.
  auto media = ffmpeg_->ExtractMetadata(root_ctx_, run.request.input_paths.front());
  // A failed probe does not fail the run; metadata found by an earlier run then stays in the
  // record.
  if (media) {
    MutexLock lock(job->mu);
    job->media_metadata = *media;
  } else {
    logger_->warn("Failed to extract metadata for job {}: {}", job->id, media.error().what());
  }

  std::vector<models::OutputFile> files;
  const int64_t n = static_cast<int64_t>(run.request.input_paths.size());
  for (int64_t i = 0; i < n; ++i) {
    const std::string& input = run.request.input_paths[static_cast<size_t>(i)];
    if (run.ctx.Done()) {
      if (shutting_down_) return false;
      logger_->info("Job {} cancelled", job->id);
      finishCancelled(job);
      return false;
    }
    {
      MutexLock lock(job->mu);
      job->current_file = AfterLastSlash(input);
      // Passing the record's own progress leaves the figure as it is and refreshes only the status
      // and the update time.
      updateJobStatusLocked(*job, models::kJobProcessing, job->progress);
    }
    auto out = transcodeFile(run, input, i, n);
    if (!out) return handleJobFailure(job, out.error());
    files.insert(files.end(), out->begin(), out->end());
  }
  if (run.ctx.Done()) {
    // Cancelled after the last rendition: its folders go as for any
    // cancellation while processing.
    if (shutting_down_) return false;
    logger_->info("Job {} cancelled", job->id);
    finishCancelled(job);
    return false;
  }

  // A failed upload does not fail the run: the renditions exist locally, and upload_status and
  // upload_error tell what happened once an upload was attempted.
  if (run.request.upload_to_s3) {
    if (auto st = uploadToS3(job, run.ctx, files, /*in_run=*/true); !st) {
      logger_->error("Failed to upload to S3 for job {}: {}", job->id, st.error().what());
    }
  }

  // Checked after the upload, because a cancellation during it may have removed the files.
  // handleJobFailure then sees the cancelled context and does not count a failure.
  if (auto st = verifyOutputFiles(files); !st) return handleJobFailure(job, st.error());

  {
    MutexLock lock(job->mu);
    job->output_files = files;
    // If the job was marked cancelled since the last check, this update is dropped and the status
    // stays "cancelled".
    updateJobStatusLocked(*job, models::kJobCompleted, 100);
  }
  logger_->info("Job {} completed successfully", job->id);
  return false;
}

bool Processor::handleJobFailure(const JobPtr& job, const Error& err, bool retryable) {
  // A shutdown is not the job's failure: its record stays as it was.
  if (shutting_down_) return false;
  bool cancelled = false;
  bool retry = false;
  int64_t count = 0;
  int64_t attempts = 0;
  {
    MutexLock lock(job->mu);
    // Cancelling a job can make its current step return an error, so the context is consulted
    // first; otherwise a cancellation would use up a retry and start the job again.
    cancelled = job->ctx.Done() || job->status == models::kJobCancelled;
    if (!cancelled) {
      count = ++job->retry_count;
      attempts = job->max_retries + 1;
      // With max_retries at 2, the first and second failures give counts 1 and 2 and are retried;
      // the third gives 3 and the job ends as "failed".
      retry = retryable && count <= job->max_retries;
      // Straight to the next state: a poller never sees "failed" on the way
      // to a retry.
      updateJobStatusLocked(*job, retry ? models::kJobRetrying : models::kJobFailed, 0, &err);
    }
  }
  if (cancelled) {
    finishCancelled(job);
    return false;
  }
  if (retry) {
    logger_->warn("Job {} failed (attempt {}/{}), retrying in 5 seconds: {}", job->id, count, attempts, err.what());
  } else {
    logger_->error("Job {} failed after {} attempts: {}", job->id, count, err.what());
  }
  return retry;
}

// Stops at the first problem and keeps a check that could not be made apart from a file that is
// absent. An empty list passes.
Status Processor::validateInputFiles(const std::vector<std::string>& input_paths) const {
  for (const auto& path : input_paths) {
    auto exists = storage_->FileExists(path);
    if (!exists) return FailWrap(fmt::format("error checking file {}", path), exists.error());
    if (!*exists) return Fail(Error::NotFound(fmt::format("file does not exist: {}", path)));
  }
  return Ok();
}

Status Processor::verifyOutputFiles(const std::vector<models::OutputFile>& files) const {
  for (const auto& f : files) {
    auto exists = storage_->FileExists(f.path);
    if (!exists) return FailWrap(fmt::format("error verifying file {}", f.path), exists.error());
    if (!*exists) return Fail(Error::NotFound(fmt::format("output file does not exist: {}", f.path)));
  }
  return Ok();
}

void Processor::updateJobStatus(Job& job, std::string_view status, double progress, const Error* err) {
  MutexLock lock(job.mu);
  updateJobStatusLocked(job, status, progress, err);
}

void Processor::updateJobStatusLocked(Job& job, std::string_view status, double progress, const Error* err) {
  // "cancelled" is final here: a late report from a run still winding down cannot bring the job
  // back to life.
  if (job.status == models::kJobCancelled && status != models::kJobCancelled) return;
  const Time now = Now();
  // Only a positive figure while processing is an ordinary report that the throttle may drop. A
  // zero, or any other status, is written as given, which lets a new run fall from 60 back to 0.
  if (status == models::kJobProcessing && progress > 0) {
    if (StoresProcessingProgress(job.progress, progress, now.Sub(job.updated_at))) job.progress = progress;
  } else {
    job.progress = progress;
  }
  job.status = status;
  job.updated_at = now;
  // Without an error the old text stays; retryJob and RetryJob clear it before the next run.
  if (err != nullptr) job.error = err->what();
  if (status == models::kJobCompleted || status == models::kJobFailed) job.completed_at = now;
}

void Processor::updateUploadProgress(Job& job, int64_t uploaded_files, double upload_progress,
                                     std::string_view operation) {
  MutexLock lock(job.mu);
  if (job.status == models::kJobCancelled) return;
  const Time now = Now();
  // A dropped report changes nothing, not even the file count, so the record can lag behind the
  // uploader. uploadToS3 writes the final count and 100 itself after a successful upload.
  if (DropsUploadProgress(job.upload_progress, upload_progress, now.Sub(job.updated_at))) return;
  job.upload_status = "uploading";
  job.uploaded_files = uploaded_files;
  job.upload_progress = upload_progress;
  job.updated_at = now;
  if (!operation.empty()) job.metadata["current_operation"] = std::string(operation);
}

// --- upload step seam --------------------------------------------------------

namespace {

// Lets an uploader write to the job record without knowing the processor. Each call takes the
// job's lock for itself, directly or through the progress function, so the caller must not hold
// it. The shared pointer keeps the record alive for the length of the upload.
class JobUploadSink : public UploadSink {
 public:
  using ProgressFn = std::function<void(int64_t, double, std::string_view)>;
  JobUploadSink(std::shared_ptr<Job> job, ProgressFn progress, std::function<Time()> now)
      : job_(std::move(job)), progress_(std::move(progress)), now_(std::move(now)) {}

  void Progress(int64_t uploaded_files, double overall, std::string_view operation) override {
    progress_(uploaded_files, overall, operation);
  }
  void SetMetadata(std::string_view key, std::string_view value) override {
    MutexLock lock(job_->mu);
    job_->metadata[std::string(key)] = std::string(value);
  }
  void Uploaded(std::string_view local_path, std::string_view location) override {
    MutexLock lock(job_->mu);
    // The loop does not stop at a match, so every entry with that local path is marked; a path
    // that is not listed is ignored.
    for (auto& f : job_->output_files) {
      if (f.local_path != local_path) continue;
      f.s3_location = location;
      f.uploaded_at = now_();
    }
  }

 private:
  std::shared_ptr<Job> job_;
  ProgressFn progress_;
  std::function<Time()> now_;
};

}  // namespace

Status Processor::uploadToS3(const JobPtr& job, const Context& ctx, const std::vector<models::OutputFile>& run_files,
                             bool in_run) {
  UploadInput input{.job_id = job->id};
  std::map<std::string, std::vector<models::OutputFile>> streaming;
  {
    // Everything the uploader needs is copied in one go, so it sees a consistent state and the
    // upload runs without the lock.
    ReaderLock lock(job->mu);
    streaming = job->streaming_files;
    input.request = job->request;
    input.job_created_at = job->created_at;
    input.media_metadata = job->media_metadata;
  }
  // Streaming files, when there are any, replace run_files altogether: two qualities with 12 and
  // 13 files give 25 uploads, and the caller's list is not consulted.
  if (!streaming.empty()) {
    for (const auto& [quality, list] : streaming) {
      logger_->info("=== UPLOAD DEBUG: Quality {} has {} files ===", quality, list.size());
      for (size_t k = 0; k < list.size(); ++k) {
        auto type = list[k].metadata.find("file_type");
        logger_->info("  File {}: {} (type: {})", k, list[k].path,
                      type == list[k].metadata.end() ? std::string() : type->second);
      }
      input.files.insert(input.files.end(), list.begin(), list.end());
    }
    logger_->info("=== UPLOAD DEBUG: Using {} files from job.StreamingFiles for upload ===", input.files.size());
  } else {
    input.files = run_files;
    logger_->info("Using {} files from outputFiles parameter for upload", input.files.size());
  }
  // Returns before any upload field or the status is touched, so a run without object storage can
  // go straight on to its file check.
  if (!uploader_) return Fail(Error::Unavailable("S3 client not initialized"));

  const int64_t total = static_cast<int64_t>(input.files.size());
  {
    MutexLock lock(job->mu);
    job->upload_status = "uploading";
    job->total_files = total;
    job->uploaded_files = 0;
    job->upload_progress = 0;
    job->upload_error.clear();
    updateJobStatusLocked(*job, models::kJobUploading, job->progress);
  }
  logger_->info("Starting S3 upload for job {}: {} files to upload", job->id, total);

  JobUploadSink sink(
      job,
      [this, job](int64_t done, double overall, std::string_view op) { updateUploadProgress(*job, done, overall, op); },
      now_);
  if (auto st = uploader_->Upload(ctx, input, sink); !st) {
    markUploadFailed(job, st.error(), in_run);
    return st;
  }
  {
    MutexLock lock(job->mu);
    job->upload_status = "uploaded";
    job->uploaded_files = total;
    job->upload_progress = 100;
    job->updated_at = Now();
    // Inside a run the run itself decides the final status once it has
    // checked its files; a re-upload ends here.
    if (!in_run) updateJobStatusLocked(*job, models::kJobCompleted, 100);
  }
  return Ok();
}

// Records the end of a failed upload. A cancellation also surfaces as an upload error, so it is
// told apart first and gets "cancelled" as its text instead of the uploader's message.
void Processor::markUploadFailed(const JobPtr& job, const Error& err, bool in_run) {
  bool cancelled = false;
  {
    MutexLock lock(job->mu);
    cancelled = job->ctx.Done() || job->status == models::kJobCancelled;
    job->upload_status = "failed";
    if (cancelled) {
      job->upload_error = "cancelled";
    } else {
      job->upload_error = err.what();
      job->updated_at = Now();
      // Inside a run the job still goes on to "completed" (or to a retry
      // when its files are gone): showing "failed" in between would make a
      // poller act on a failure that is not final.
      if (!in_run) {
        // Progress 100 means the job had finished before this re-upload, so it returns to
        // "completed" with the problem only in upload_error. Setting the status directly also
        // keeps the original completed_at.
        if (job->progress >= 100) {
          job->status = models::kJobCompleted;
        } else {
          updateJobStatusLocked(*job, models::kJobFailed, job->progress, &err);
        }
      }
    }
  }
  // Called once the lock is released, since that lock guards the whole table and must not be held
  // during file work.
  if (cancelled) finishCancelled(job);
}

}  // namespace tidemill::processor
