// What a job of an earlier run of the service left in its output folder, as
// far as its export-log entries tell: entries exist only for renditions that
// finished, and a cancelled or deleted job's folder may be gone, so the log
// alone cannot say that a job is whole. Storage answers the rest.
//
// Thread-safety: pure functions over the disk; call without holding locks.
#pragma once

#include <string>
#include <vector>

#include "models/job.h"
#include "models/job_id.h"
#include "storage/storage.h"

namespace tidemill::processor {

struct LoggedOutput {
  // The job's output folder exists.
  bool folder = false;
  // Every file the entries name lies in the folder, the HLS master too when
  // a rendition is HLS, and the folder holds no rendition the log does not
  // name (what a run that failed mid-ladder leaves).
  bool whole = false;
  // The files of the logged renditions that are there: each named playlist,
  // manifest or MP4 file, the segments beside a playlist or manifest, the
  // HLS master.
  std::vector<std::string> files;
};

LoggedOutput InspectLoggedOutput(const storage::Storage& storage, const models::JobId& job_id,
                                 const std::vector<const models::ExportLog*>& entries);

// The text a job of an earlier run shows when its folder is not whole.
inline constexpr const char* kOutputIncomplete =
    "Output incomplete - files of the job are missing from its output folder";

}  // namespace tidemill::processor
