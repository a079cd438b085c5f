// FileTracker is the export log: every rendition the service produced, in the
// order logged, and whether it reached object storage. It is the only record
// of finished work that survives a restart, kept as one JSON file that is
// replaced atomically after every change by a background writer.
//
// Thread-safety: every operation may be called from any thread. A read-write
// lock guards the entries; callers always get copies. Holders of the job
// table's lock may call in (that lock comes first); the tracker never calls
// out while holding its own lock. Saves run one at a time on the writer
// thread, and an older state never replaces a newer one on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "logger/logger.h"
#include "models/job.h"

namespace tidemill::tracking {

class FileTracker {
 public:
  // Loads the entries of `path`; a missing file gives an empty log, a file
  // that cannot be read or decoded is logged as a warning and the log starts
  // with what could be decoded.
  FileTracker(logger::Logger log, std::string path);
  // Writes a change not yet on disk, then stops the writer.
  ~FileTracker();
  FileTracker(const FileTracker&) = delete;
  FileTracker& operator=(const FileTracker&) = delete;

  // Appends an entry with status "exported" and returns its new id.
  std::string LogFileExportWithTiming(std::string_view job_id, std::string_view input_path,
                                      std::string_view output_path, std::string_view format,
                                      std::string_view quality, int64_t size, double duration,
                                      std::string_view checksum, Time processing_start, Time processing_end,
                                      std::map<std::string, std::string> metadata);
  // Marks the first entry with `id` uploaded to `location`.
  Status LogFileUpload(std::string_view id, std::string_view location);

  // One page of the entries of `job_id` (all entries when empty). Pages count
  // from 1; a page or size below 1 is taken as 1. A page past the end is empty.
  Result<models::ExportLogsResponse> GetExportLogs(std::string_view job_id, int64_t page, int64_t per_page) const;
  Result<models::FileExportStats> GetExportStats() const;
  // Entries that are "exported" or "uploaded", of `job_id` when not empty.
  Result<std::vector<models::ExportLog>> GetExportedFiles(std::string_view job_id) const;
  // Drops every entry of `job_id`; never fails, also when there were none.
  Status RemoveJobLogs(std::string_view job_id);
  // Writes the log as it is now and returns once it is on disk; nothing
  // is written when no change was made since loading or the state is on
  // disk already. For the service's exit, which ends the writer's thread
  // without waiting for it.
  Status Flush();

  const std::string& path() const { return path_; }
  // The entries' lock, named only so callers can state their lock order in
  // thread-safety annotations; never lock it from outside.
  SharedMutex& mutex() const TM_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  enum class Change { kAppend, kUpload, kRemoval };

  Status loadLogs() TM_EXCLUDES(mu_);
  // Writes the current state unless a newer one is already on disk.
  Status saveLogs() TM_EXCLUDES(mu_, write_mu_);
  // Records a change for the writer.
  void MarkChangedLocked(Change change) TM_REQUIRES(mu_);
  void RequestSave();
  void WriterLoop(std::stop_token stop);

  const std::string path_;
  const logger::Logger log_;

  // Lock order: write_mu_ may be taken while mu_ is not held; mu_ is never
  // held while writing the file.
  mutable SharedMutex mu_;
  std::vector<models::ExportLog> logs_ TM_GUARDED_BY(mu_);
  uint64_t version_ TM_GUARDED_BY(mu_) = 0;  // raised by every change
  Change last_change_ TM_GUARDED_BY(mu_) = Change::kAppend;

  Mutex write_mu_;  // one write of the file at a time
  std::optional<uint64_t> written_version_ TM_GUARDED_BY(write_mu_);

  Mutex signal_mu_;
  std::condition_variable_any signal_cv_;
  bool save_pending_ TM_GUARDED_BY(signal_mu_) = false;

  std::jthread writer_;  // last member: joined before the state above goes
};

// The export log on `path`, loaded.
std::unique_ptr<FileTracker> NewFileTracker(logger::Logger log, std::string path);

}  // namespace tidemill::tracking
