// Cancelling jobs, deleting them and clearing the folders they leave behind.
#include "base/files.h"
#include "processor/processor.h"

namespace tidemill::processor {

Status Processor::CancelJob(std::string_view job_id) {
  Context to_cancel;
  std::string id;
  {
    MutexLock lock(jobs_mu_);
    JobPtr job = FindJob(job_id);
    if (!job) {
      logger_->warn("Attempted to cancel non-existent job: {}", job_id);
      return Fail(Error::NotFound("job not found"));
    }
    Job& j = *job;
    j.mu.AssertHeld();  // the table's lock guards the record
    logger_->info("Attempting to cancel job {} with status: {}", j.id, j.status);
    if (!IsActiveStatus(j.status)) {
      return Fail(Error::Invalid(fmt::format("job cannot be cancelled in status: {}", j.status)));
    }
    // Checked and changed under one hold: no run can move the job on between.
    updateJobStatusLocked(j, models::kJobCancelled, j.progress);
    to_cancel = j.ctx;
    id = j.id;
  }
  // Outside the lock: ending the context kills the ffmpeg child from this
  // thread, and that child's progress reader may be waiting for the lock.
  to_cancel.Cancel();
  logger_->info("Job {} cancelled successfully", id);
  return Ok();
}

void Processor::CancelActiveJobs() {
  std::vector<models::JobId> ids;
  {
    ReaderLock lock(jobs_mu_);
    for (const auto& [id, job] : jobs_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    // Jobs that are not active refuse; that is expected here and logged.
    (void)CancelJob(id);
  }
}

void Processor::finishCancelled(const JobPtr& job) {
  // A shutdown ends every context, and no job of it was cancelled: above
  // all, a completed job whose re-upload it cut keeps its files.
  if (!job || shutting_down_) return;
  {
    MutexLock lock(job->mu);
    if (job->status != models::kJobCancelled) updateJobStatusLocked(*job, models::kJobCancelled, job->progress);
  }
  discardCancelledOutputs(job);
}

void Processor::discardCancelledOutputs(const JobPtr& job) {
  if (!job || !storage_) return;
  if (auto st = storage_->CleanupJob(job->id); !st) {
    logger_->warn("Failed to remove cancelled output for {}: {}", job->id, st.error().what());
  }
}

void Processor::forEachActiveJob(const std::function<void(const Job&)>& fn) const {
  ReaderLock lock(jobs_mu_);
  for (const auto& [id, job] : jobs_) {
    const Job& j = *job;
    j.mu.AssertHeld();
    if (IsActiveStatus(j.status)) fn(j);
  }
}

std::set<std::string> Processor::ActiveJobIDs() const {
  std::set<std::string> ids;
  forEachActiveJob([&](const Job& j) { ids.insert(j.id.str()); });
  return ids;
}

std::vector<std::string> Processor::ActiveInputPaths() const {
  std::vector<std::string> paths;
  forEachActiveJob([&](const Job& j) {
    j.mu.AssertHeld();
    paths.insert(paths.end(), j.request.input_paths.begin(), j.request.input_paths.end());
  });
  return paths;
}

storage::FolderTally Processor::CollectStaleOutputs(std::chrono::nanoseconds max_age,
                                                    const std::set<std::string>& keep) const {
  if (!storage_) return {};
  std::set<std::string> protected_ids = ActiveJobIDs();
  for (const auto& id : keep) {
    if (!id.empty()) protected_ids.insert(id);
  }
  return storage_->CollectStaleOutputs(max_age, protected_ids);
}

Status Processor::DeleteJob(std::string_view job_id, bool delete_files) {
  JobPtr job;
  Context to_cancel;
  bool cancel = false;
  std::vector<models::OutputFile> files;
  {
    MutexLock lock(jobs_mu_);
    job = FindJob(job_id);
    if (!job) return Fail(Error::NotFound("job not found"));
    Job& j = *job;
    j.mu.AssertHeld();
    if (IsActiveStatus(j.status)) {
      updateJobStatusLocked(j, models::kJobCancelled, j.progress);
      to_cancel = j.ctx;
      cancel = true;
    }
    if (delete_files) files = j.output_files;
  }
  if (cancel) to_cancel.Cancel();

  if (delete_files && !files.empty() && storage_) {
    const std::string out_dir = storage_->GetOutputPath(job->id);
    for (const auto& f : files) {
      // Only what lies inside the job's own folder is the job's to delete.
      if (f.path == out_dir || !files::IsWithin(out_dir, f.path)) {
        logger_->warn("Failed to delete output file {}: {}", f.path, "outside the job's output folder");
        continue;
      }
      if (auto st = storage_->DeleteFile(f.path); !st) {
        logger_->warn("Failed to delete output file {}: {}", f.path, st.error().what());
      }
    }
    if (auto st = storage_->DeleteDir(out_dir); !st) {
      logger_->warn("Failed to delete output directory {}: {}", out_dir, st.error().what());
    }
  }

  {
    MutexLock lock(jobs_mu_);
    // A record deleted and registered again under the same id stays.
    if (auto it = jobs_.find(job->id); it != jobs_.end() && it->second == job) jobs_.erase(it);
  }
  logger_->info("Job {} deleted (files deleted: {})", job->id, delete_files);
  return Ok();
}

}  // namespace tidemill::processor
