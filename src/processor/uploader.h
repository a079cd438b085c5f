// The seam of the upload step. The processor decides what to upload (the
// job's streaming files, else the run's output files), keeps the job's upload
// state and reports it; an Uploader does the transfer to object storage and
// the platform media record. A processor without an Uploader has no object
// storage: its upload step fails with "S3 client not initialized" and leaves
// the job's upload fields untouched, so nothing ever reads as uploaded that
// was not.
//
// Thread-safety: Upload runs on a job's task, several jobs at once; the sink
// may be called from any thread until Upload returns, never after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "models/job.h"
#include "models/job_id.h"

namespace tidemill::processor {

// What one upload run works on; copies, owned by the run.
struct UploadInput {
  models::JobId job_id;
  // The job's request, its metadata with the bearer token included (for the
  // media record only; never logged).
  models::TranscodeRequest request{};
  Time job_created_at{};
  std::optional<models::MediaMetadata> media_metadata{};
  std::vector<models::OutputFile> files{};
};

// Where an Uploader reports while it works.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // Progress: files done, overall percent, and the operation text shown as
  // the job's "current_operation" (throttled by the processor).
  virtual void Progress(int64_t uploaded_files, double overall_percent, std::string_view operation) = 0;
  // One entry of the job's run information ("remote_media_id",
  // "media_record_status", "media_record_error", "media_record_created_at").
  virtual void SetMetadata(std::string_view key, std::string_view value) = 0;
  // The file at `local_path` now lies at `location` ("s3://bucket/key").
  virtual void Uploaded(std::string_view local_path, std::string_view location) = 0;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Uploads `input.files` under `ctx` (the job's context: a cancellation must
  // end the transfer) and creates or updates the media record. The error's
  // text becomes the job's upload error as it stands, so it carries its own
  // wording ("failed to upload files to S3: ...").
  virtual Status Upload(const Context& ctx, const UploadInput& input, UploadSink& sink) = 0;
};

}  // namespace tidemill::processor
