// Work on a job after its transcode: its output folder, whether its outputs
// can be published again, a second upload of them with new platform metadata
// (also for a job of an earlier run, rebuilt from its folder), the document
// upload to a title, and the removal of a finished job's files and export-log
// entries.
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "processor/logged_output.h"
#include "processor/processor.h"
#include "processor/upload.h"
#include "vantyr/client.h"

namespace tidemill::processor {

namespace {

// Job ids become folder names: any other form is a job that cannot exist.
Error JobNotFound(std::string_view job_id) {
  return Error::NotFound(fmt::format("job not found: {}", job_id));
}

Error NotWhole(const Error& err) { return err.WithPayload(std::make_shared<const OutputNotWhole>()); }

// The keys every export entry carries of its own; the rest of an entry's
// metadata is the platform context of the job's request.
bool IsEntryOwnKey(const std::string& key) {
  return key == "preset" || key == "format" || key == "job_id" || key == "quality" || key == "input_file";
}

// What the upload step would publish: the streaming lists when there are
// any, else the output files.
std::vector<models::OutputFile> PublishedFiles(const std::map<std::string, std::vector<models::OutputFile>>& streaming,
                                               const std::vector<models::OutputFile>& outputs) {
  if (streaming.empty()) return outputs;
  std::vector<models::OutputFile> files;
  for (const auto& [quality, list] : streaming) files.insert(files.end(), list.begin(), list.end());
  return files;
}

// The quality of a file by the folder it lies in below the output folder.
std::string FolderQuality(std::string_view rel) {
  auto parts = str::Split(rel, "/");
  if (parts.size() >= 2 && !parts[0].empty()) return parts[0];
  return "default";
}

struct Classified {
  std::string format;
  std::string file_type;
  std::string quality;
};

Classified Classify(std::string_view rel) {
  const std::string lower = str::ToLower(rel);
  std::string ext;
  const std::string base = AfterLastSlash(lower);
  if (auto dot = base.rfind('.'); dot != std::string::npos) ext = base.substr(dot);
  if (ext == ".m3u8") return {"hls", "playlist", FolderQuality(rel)};
  if (ext == ".mpd") return {"dash", "playlist", FolderQuality(rel)};
  if (ext == ".mp4") return {"mp4", "segment", FolderQuality(rel)};
  if (ext == ".vtt") return {"vtt", "subtitle", str::Contains(rel, "captions") ? "captions" : FolderQuality(rel)};
  return {"hls", "segment", FolderQuality(rel)};
}

}  // namespace

bool IsOutputNotWhole(const Error& err) { return err.FindPayload<OutputNotWhole>() != nullptr; }

std::string Processor::OutputPathForJob(const models::JobId& job_id) const {
  if (!storage_) return "";
  return storage_->GetOutputPath(job_id);
}

Result<vantyr::DocumentUploadResult> Processor::UploadDocumentFile(const Context& ctx, const std::string& file_path,
                                                                   std::string_view title_uuid,
                                                                   std::string_view token, std::string_view app_id,
                                                                   std::function<void(double percent)> progress) {
  if (!vantyr_client_) return Fail(Error::Unavailable("Vantyr client not initialized"));
  return vantyr_client_->UploadDocument(ctx, file_path, title_uuid, token, app_id, progress);
}

Status Processor::DiscardJobOutput(std::string_view job_id) {
  auto id = models::JobId::Parse(job_id);
  if (!id || !storage_) return Ok();
  return storage_->CleanupJob(*id);
}

Status Processor::JobOutputReusable(std::string_view text) {
  if (text.empty()) return Fail(Error::Invalid("job id is required"));
  auto parsed = models::JobId::Parse(text);
  if (!parsed) return Fail(JobNotFound(text));
  const models::JobId& job_id = *parsed;
  JobPtr job;
  std::string status;
  std::vector<models::OutputFile> published;
  models::TranscodeRequest request;
  {
    ReaderLock lock(jobs_mu_);
    job = FindJob(job_id);
    if (job) {
      const Job& j = *job;
      j.mu.AssertHeld();
      status = j.status;
      published = PublishedFiles(j.streaming_files, j.output_files);
      request = j.request;
    }
  }
  if (!job) {
    // A rebuilt job is checked whole before it is stored.
    auto rebuilt = getOrRebuildJobForReupload(job_id);
    if (!rebuilt) return Fail(rebuilt.error());
    return Ok();
  }
  // A failed, cancelled or removed job's files are partial or gone.
  if (status != models::kJobCompleted) {
    return Fail(Error::Invalid(fmt::format("job output is not reusable (status: {})", status)));
  }
  if (published.empty()) return Fail(Error::NotFound(fmt::format("no output files found for job {}", job_id)));
  return checkRenditionsComplete(published, request);
}

Result<Processor::JobPtr> Processor::getOrRebuildJobForReupload(const models::JobId& job_id) {
  {
    ReaderLock lock(jobs_mu_);
    if (JobPtr job = FindJob(job_id)) return job;
  }
  auto rebuilt = rebuildJobForReupload(job_id);
  if (!rebuilt) return Fail(rebuilt.error());
  MutexLock lock(jobs_mu_);
  // Another caller may have rebuilt it meanwhile: one record per id.
  auto [it, inserted] = jobs_.emplace(job_id, *rebuilt);
  return it->second;
}

Result<Processor::JobPtr> Processor::rebuildJobForReupload(const models::JobId& job_id) {
  if (!storage_) return Fail(JobNotFound(job_id));
  const std::string out_dir = storage_->GetOutputPath(job_id);
  auto exists = storage_->FileExists(out_dir);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Fail(JobNotFound(job_id));

  models::TranscodeRequest request;
  request.id = job_id.str();
  request.format = "hls";
  // The request's platform context as the job's first run logged it, so the
  // objects go where its first upload put them.
  if (auto logs = file_tracker_->GetExportLogs(job_id, 1, kExportLogWindow)) {
    for (const auto& e : logs->logs) {
      for (const auto& [key, value] : e.metadata) {
        if (!IsEntryOwnKey(key) && key != models::kAuthTokenKey) request.metadata.emplace(key, value);
      }
    }
  }
  auto job = std::make_shared<Job>(jobs_mu_, job_id, std::move(request), Context::WithCancel(root_ctx_));
  {
    const Time now = Now();
    MutexLock lock(jobs_mu_);
    Job& j = *job;
    j.mu.AssertHeld();
    j.status = models::kJobCompleted;
    j.progress = 100;
    j.created_at = now;
    j.completed_at = now;
  }
  if (auto st = loadOutputFilesIntoJob(*job); !st) return Fail(NotWhole(st.error()));

  // The folder may hold what a failed or cancelled run left: only whole
  // renditions may stand as a completed job.
  std::vector<models::OutputFile> published;
  models::TranscodeRequest req;
  {
    ReaderLock lock(jobs_mu_);
    const Job& j = *job;
    j.mu.AssertHeld();
    published = PublishedFiles(j.streaming_files, j.output_files);
    req = j.request;
  }
  if (auto st = checkRenditionsComplete(published, req); !st) return Fail(NotWhole(st.error()));
  return job;
}

Status Processor::loadOutputFilesIntoJob(Job& job) {
  if (!storage_) return Fail(JobNotFound(job.id));
  const std::string out_dir = storage_->GetOutputPath(job.id);
  auto listing = storage_->ListFiles(out_dir);
  if (!listing) return Fail(listing.error());
  if (listing->empty()) return Fail(Error::NotFound(fmt::format("no output files found for job {}", job.id)));

  std::vector<models::OutputFile> mp4s;
  std::vector<std::pair<std::string, models::OutputFile>> records;
  const std::string dir_prefix = out_dir + "/";
  for (const auto& path : *listing) {
    auto info = storage_->GetFileInfo(path);
    if (!info) continue;
    const std::string rel = str::HasPrefix(path, dir_prefix) ? path.substr(dir_prefix.size()) : AfterLastSlash(path);
    Classified c = Classify(rel);
    models::OutputFile f;
    f.path = path;
    f.local_path = path;
    f.size = info->size;
    f.format = c.format;
    f.quality = c.quality;
    f.metadata = {{"job_id", job.id.str()}, {"quality", c.quality}, {"file_type", c.file_type}};
    if (c.format == "mp4") mp4s.push_back(f);
    records.emplace_back(c.quality, std::move(f));
  }

  MutexLock lock(job.mu);
  // Two re-uploads that both found the lists empty may load the folder at
  // once: the first fills the lists, the second must not list every file twice.
  if (job.output_files.empty() && job.streaming_files.empty()) {
    job.output_files.insert(job.output_files.end(), mp4s.begin(), mp4s.end());
    for (auto& [quality, f] : records) job.streaming_files[quality].push_back(std::move(f));
  }
  if (job.output_files.empty() && job.streaming_files.empty()) {
    return Fail(Error::NotFound(fmt::format("no output files found for job {}", job.id)));
  }
  return Ok();
}

Status Processor::ReuploadJobWithMetadata(const models::JobId& job_id, std::string_view token,
                                          const std::map<std::string, std::string>& metadata,
                                          std::string_view record_id, std::string_view app_id) {
  if (!uploader_) return Fail(Error::Unavailable("S3 client not initialized"));
  if (auto st = CheckKeySegments(metadata); !st) return st;
  auto found = getOrRebuildJobForReupload(job_id);
  if (!found) return Fail(found.error());
  JobPtr job = *found;

  auto not_ready = [](std::string_view status) {
    return Error::Invalid(fmt::format("job is not ready for upload (status: {})", status));
  };
  auto snapshot = [&] {
    struct View {
      std::string status;
      double progress = 0;
      bool has_files = false;
      std::vector<models::OutputFile> published;
      models::TranscodeRequest request;
    } v;
    ReaderLock lock(jobs_mu_);
    const Job& j = *job;
    j.mu.AssertHeld();
    v.status = j.status;
    v.progress = j.progress;
    v.has_files = !j.output_files.empty() || !j.streaming_files.empty();
    v.published = PublishedFiles(j.streaming_files, j.output_files);
    v.request = j.request;
    return v;
  };

  auto view = snapshot();
  // A job that is (or was cancelled while) running is never uploaded again;
  // loading its folder into the record would mix with what its run lists.
  if (!ReadyForReupload(view.status, view.progress, /*has_files=*/true)) {
    return Fail(not_ready(view.status));
  }
  if (!view.has_files) {
    if (auto st = loadOutputFilesIntoJob(*job); !st) return Fail(NotWhole(st.error()));
    view = snapshot();
  }
  if (!ReadyForReupload(view.status, view.progress, view.has_files)) return Fail(not_ready(view.status));
  if (view.status == models::kJobFailed) {
    // A failed run leaves partial renditions; only whole ones are published.
    if (auto st = checkRenditionsComplete(view.published, view.request); !st) {
      logger_->warn("Job {} cannot be uploaded again: {}", job->id, st.error().what());
      return Fail(not_ready(view.status));
    }
  }

  {
    MutexLock lock(jobs_mu_);
    Job& j = *job;
    j.mu.AssertHeld();
    if (j.reupload_running) {
      return Fail(Error::Invalid(fmt::format("reupload already running for job {}", j.id)));
    }
    if (!ReadyForReupload(j.status, j.progress, !j.output_files.empty() || !j.streaming_files.empty())) {
      return Fail(not_ready(j.status));
    }
    models::TranscodeRequest& req = j.request;
    if (req.id.empty()) req.id = j.id.str();
    for (const auto& [key, value] : metadata) {
      if (!value.empty()) req.metadata[key] = value;
    }
    if (auto it = req.metadata.find("remote_media_id"); it != req.metadata.end()) {
      if (std::string remote = str::TrimSpace(it->second); !remote.empty()) j.metadata["remote_media_id"] = remote;
    }
    if (!token.empty()) req.metadata[models::kAuthTokenKey] = std::string(token);
    if (!record_id.empty()) req.record_id = std::string(record_id);
    if (!app_id.empty()) req.app_name = std::string(app_id);
    j.status = models::kJobCompleted;
    j.error.clear();
    j.upload_error.clear();
    j.upload_status = "pending";
    if (j.ctx.Done()) j.ctx = Context::WithCancel(root_ctx_);
    j.reupload_running = true;
    // A record registered anew under this id meanwhile is not replaced.
    jobs_.emplace(j.id, job);
  }
  if (!tasks_.Spawn([this, job](std::stop_token) { performReupload(job); })) {
    MutexLock lock(jobs_mu_);
    Job& j = *job;
    j.mu.AssertHeld();
    j.reupload_running = false;
    return Fail(Error::Unavailable("the processor is shutting down"));
  }
  return Ok();
}

void Processor::probeRenditionDuration(const JobPtr& job) {
  std::vector<models::OutputFile> files;
  {
    ReaderLock lock(jobs_mu_);
    const Job& j = *job;
    j.mu.AssertHeld();
    if (j.media_metadata && j.media_metadata->duration > 0) return;
    files = PublishedFiles(j.streaming_files, j.output_files);
  }
  // An MP4 rendition, else a level's media playlist; never a master.
  const models::OutputFile* pick = nullptr;
  for (const auto& f : files) {
    if (str::HasSuffix(str::ToLower(f.path), ".mp4")) {
      pick = &f;
      break;
    }
  }
  if (pick == nullptr) {
    for (const auto& f : files) {
      const std::string lower = str::ToLower(f.path);
      if (str::HasSuffix(lower, ".m3u8") && f.quality != "master" && AfterLastSlash(lower) != "master.m3u8") {
        pick = &f;
        break;
      }
    }
  }
  if (pick == nullptr) return;
  auto md = ffmpeg_->ExtractMetadata(root_ctx_, pick->path);
  if (!md || md->duration <= 0) return;
  MutexLock lock(jobs_mu_);
  Job& j = *job;
  j.mu.AssertHeld();
  if (!j.media_metadata || j.media_metadata->duration <= 0) j.media_metadata = *md;
}

void Processor::performReupload(const JobPtr& job) {
  logger_->info("Starting reupload for job {}", job->id);
  probeRenditionDuration(job);
  std::vector<models::OutputFile> outputs;
  Context ctx;
  {
    ReaderLock lock(jobs_mu_);
    const Job& j = *job;
    j.mu.AssertHeld();
    outputs = j.output_files;
    ctx = j.ctx;
  }
  if (auto st = uploadToS3(job, ctx, outputs, /*in_run=*/false); !st) {
    logger_->error("Failed to reupload files for job {}: {}", job->id, st.error().what());
  }
  {
    MutexLock lock(jobs_mu_);
    Job& j = *job;
    j.mu.AssertHeld();
    j.reupload_running = false;
  }
  notifyJobEnd(job->id);
}

Status Processor::RemoveJob(const models::JobId& job_id) {
  JobPtr job;
  std::vector<models::ExportLog> logged;
  {
    MutexLock lock(jobs_mu_);
    job = FindJob(job_id);
    if (job) {
      Job& j = *job;
      j.mu.AssertHeld();
      if (j.status != models::kJobCompleted) return Fail(Error::Invalid("job must be completed to remove"));
    } else {
      auto logs = file_tracker_->GetExportLogs(job_id, 1, kExportLogWindow);
      if (!logs) return Fail(logs.error());
      if (logs->logs.empty()) return Fail(JobNotFound(job_id));
      bool finished = false;
      for (const auto& e : logs->logs) {
        if (e.status == "exported" || e.status == "uploaded") finished = true;
      }
      if (!finished) return Fail(Error::Invalid("job must be completed to remove"));
      logged = std::move(logs->logs);
    }
  }
  if (!job) {
    // Known only by its export-log entries: what they name inside the job's
    // own folder goes, and nothing else. The folder is read without the
    // table's lock.
    std::vector<const models::ExportLog*> entries;
    for (const auto& e : logged) entries.push_back(&e);
    const LoggedOutput output = storage_ ? InspectLoggedOutput(*storage_, job_id, entries) : LoggedOutput{};
    if (output.files.empty()) {
      return Fail(Error::NotFound(
          fmt::format("nothing to remove for job {}: none of its logged files is in its output folder", job_id)));
    }
    // Not stored: the job is known only by its export-log entries.
    job = std::make_shared<Job>(jobs_mu_, job_id, models::TranscodeRequest{}, Context());
    MutexLock lock(jobs_mu_);
    Job& j = *job;
    j.mu.AssertHeld();
    j.status = models::kJobCompleted;
    for (const auto& path : output.files) {
      models::OutputFile f;
      f.path = path;
      f.local_path = path;
      j.output_files.push_back(std::move(f));
    }
  }
  if (!tasks_.Spawn([this, job](std::stop_token) { performRemoval(job); })) {
    return Fail(Error::Unavailable("the processor is shutting down"));
  }
  return Ok();
}

void Processor::performRemoval(const JobPtr& job) {
  const models::JobId& id = job->id;
  std::vector<models::OutputFile> outputs;
  std::map<std::string, std::vector<models::OutputFile>> streaming;
  {
    ReaderLock lock(jobs_mu_);
    const Job& j = *job;
    j.mu.AssertHeld();
    outputs = j.output_files;
    streaming = j.streaming_files;
  }
  logger_->info("Starting removal for job {}", id);
  logger_->info("Removing {} output files for job {}", outputs.size(), id);
  for (const auto& f : outputs) {
    if (f.path.empty()) continue;
    logger_->info("Deleting output file: {}", f.path);
    if (auto st = storage_->DeleteFile(f.path); !st) {
      logger_->warn("Failed to delete local file {}: {}", f.path, st.error().what());
    }
  }
  logger_->info("Removing streaming files for job {}", id);
  for (const auto& [quality, list] : streaming) {
    logger_->info("Removing {} files for quality {}", list.size(), quality);
    for (const auto& f : list) {
      if (f.path.empty()) continue;
      logger_->info("Deleting streaming file: {}", f.path);
      if (auto st = storage_->DeleteFile(f.path); !st) {
        logger_->warn("Failed to delete streaming file {}: {}", f.path, st.error().what());
      }
    }
  }
  logger_->info("Removing export logs for job {}", id);
  if (auto st = file_tracker_->RemoveJobLogs(id); !st) {
    logger_->warn("Failed to remove export logs for job {}: {}", id, st.error().what());
  } else {
    logger_->info("Successfully removed export logs for job {}", id);
  }
  {
    MutexLock lock(jobs_mu_);
    Job& j = *job;
    j.mu.AssertHeld();
    j.status = models::kJobRemoved;
    j.output_files.clear();
    j.streaming_files.clear();
  }
  logger_->info("Successfully removed job {} and all associated files", id);
}

}  // namespace tidemill::processor
