// The in-memory job record of the processor and the small pure rules its
// status writers follow. Every mutable field of a Job is guarded by the job
// table's lock, which the record names as `mu` so the thread-safety analysis
// can check each access; the id is fixed at construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "models/job.h"
#include "models/job_id.h"

namespace tidemill::processor {

struct Job {
  // `table_mu` is the job table's lock; it guards this record.
  Job(SharedMutex& table_mu, models::JobId job_id, models::TranscodeRequest req, Context job_ctx)
      : mu(table_mu),
        id(std::move(job_id)),
        request(std::move(req)),
        created_at(request.created_at),
        updated_at(request.updated_at),
        ctx(std::move(job_ctx)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  SharedMutex& mu;
  const models::JobId id;

  models::TranscodeRequest request TM_GUARDED_BY(mu);
  std::string status TM_GUARDED_BY(mu) = models::kJobPending;
  double progress TM_GUARDED_BY(mu) = 0;
  std::vector<models::OutputFile> output_files TM_GUARDED_BY(mu);
  std::string error TM_GUARDED_BY(mu);
  Time created_at TM_GUARDED_BY(mu);
  Time updated_at TM_GUARDED_BY(mu);
  Time started_at TM_GUARDED_BY(mu);
  Time completed_at TM_GUARDED_BY(mu);
  std::string current_file TM_GUARDED_BY(mu);
  std::string current_quality TM_GUARDED_BY(mu);
  int64_t retry_count TM_GUARDED_BY(mu) = 0;
  int64_t max_retries TM_GUARDED_BY(mu) = 3;
  // Run information: the probe result of the first input ("media_metadata")
  // and the text entries ("current_operation", "file_progress",
  // "quality_progress" and the media-record keys).
  std::optional<models::MediaMetadata> media_metadata TM_GUARDED_BY(mu);
  std::map<std::string, std::string> metadata TM_GUARDED_BY(mu);
  std::string upload_status TM_GUARDED_BY(mu);
  double upload_progress TM_GUARDED_BY(mu) = 0;
  int64_t uploaded_files TM_GUARDED_BY(mu) = 0;
  int64_t total_files TM_GUARDED_BY(mu) = 0;
  std::string upload_error TM_GUARDED_BY(mu);
  // Per quality name its playlist, manifest and segments; "master" holds the
  // HLS master playlist alone.
  std::map<std::string, std::vector<models::OutputFile>> streaming_files TM_GUARDED_BY(mu);
  // The job's own context, a child of the processor's root; a new one for
  // every retried run.
  Context ctx TM_GUARDED_BY(mu);
  // A re-upload of this job runs: a second one would write a second
  // platform media record.
  bool reupload_running TM_GUARDED_BY(mu) = false;
};

// Whether a job may be uploaded again: "completed", "uploading" and "failed"
// jobs when their progress reached 100 or they have files, jobs still or no
// longer running ("pending", "retrying", "processing", "cancelled") never,
// any other status (such as "removed") when its progress reached 100. A
// "failed" job's files are checked for completeness besides.
bool ReadyForReupload(std::string_view status, double progress, bool has_files);

// "pending", "retrying", "uploading" and "processing" count as active.
bool IsActiveStatus(std::string_view status);

// Whether a "processing" update with a positive progress stores `next`
// over `stored`: when nothing is stored yet, on a rise of more than 0.25, when
// more than 300 ms passed since the last update, or at 100 and above.
bool StoresProcessingProgress(double stored, double next, std::chrono::nanoseconds since_update);
// Whether an upload-progress report is dropped: something is stored, the rise
// is below 0.25, less than 300 ms passed and the new value is below 100.
bool DropsUploadProgress(double stored, double next, std::chrono::nanoseconds since_update);

// The part of a path after its last "/" (the whole path when it has none).
std::string AfterLastSlash(std::string_view path);

// Where a rendition's progress lands in the job's: input `input` of
// `inputs`, quality `level` of `levels`, step `step` of `steps` (HLS then
// DASH), rendition progress `percent`. Always within 0 to 100.
double JobProgress(int64_t input, int64_t inputs, int64_t level, int64_t levels, int64_t step, int64_t steps,
                   double percent);

}  // namespace tidemill::processor
