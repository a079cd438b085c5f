// FileTracker is the export log: every rendition the service produced, in the
// order logged, and whether it reached object storage. It is the only record
// of finished work that survives a restart. Each change is appended as one
// line to a journal beside the log file and flushed to disk before the call
// returns, so its cost does not grow with the log; a background writer folds
// the journal into the log file (one JSON list, replaced atomically) once the
// changes pause or pile up, and loading replays what was not folded yet.
//
// Thread-safety: every operation may be called from any thread. A read-write
// lock guards the entries; callers always get copies. Holders of the job
// table's lock may call in (that lock comes first); the tracker never calls
// out while holding its own lock. Changes reach the journal one at a time,
// in the order they take effect; readers see a change only once it is on
// disk.
#pragma once

#include <chrono>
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
  // Loads the entries of `path` and replays the journal beside it; a missing
  // file gives an empty log, a file that cannot be read or decoded is logged
  // as a warning and the log starts with what could be decoded. Replayed
  // changes are folded into the file at once.
  FileTracker(logger::Logger log, std::string path);
  // Stops the writer, then folds what the journal holds into the file.
  ~FileTracker();
  FileTracker(const FileTracker&) = delete;
  FileTracker& operator=(const FileTracker&) = delete;

  // Appends an entry with status "exported" and returns its new id once the
  // entry is on disk. An error means nothing was logged.
  Result<std::string> LogFileExportWithTiming(std::string_view job_id, std::string_view input_path,
                                              std::string_view output_path, std::string_view format,
                                              std::string_view quality, int64_t size, double duration,
                                              std::string_view checksum, Time processing_start, Time processing_end,
                                              std::map<std::string, std::string> metadata);
  // Marks the first entry with `id` uploaded to `location`, on disk when it
  // returns.
  Status LogFileUpload(std::string_view id, std::string_view location);

  // One page of the entries of `job_id` (all entries when empty). Pages count
  // from 1; a page or size below 1 is taken as 1. A page past the end is empty.
  Result<models::ExportLogsResponse> GetExportLogs(std::string_view job_id, int64_t page, int64_t per_page) const;
  Result<models::FileExportStats> GetExportStats() const;
  // Entries that are "exported" or "uploaded", of `job_id` when not empty.
  Result<std::vector<models::ExportLog>> GetExportedFiles(std::string_view job_id) const;
  // Drops every entry of `job_id`, also when there were none; an error means
  // the removal could not be recorded and nothing was dropped.
  Status RemoveJobLogs(std::string_view job_id);
  // Folds every change into the log file and returns once it is on disk;
  // nothing is written when no change was made since loading or the file
  // holds every change already. For the service's exit.
  Status Flush();

  const std::string& path() const { return path_; }
  // The journal beside the log file, and the journal being folded.
  std::string journal_path() const { return path_ + ".journal"; }
  std::string folding_journal_path() const { return path_ + ".journal.old"; }
  // The entries' lock, named only so callers can state their lock order in
  // thread-safety annotations; never lock it from outside.
  SharedMutex& mutex() const TM_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  using EntryPtr = std::shared_ptr<const models::ExportLog>;
  using Clock = std::chrono::steady_clock;

  Status loadLogs() TM_EXCLUDES(mu_, journal_mu_);
  // Appends one change to the journal and flushes it to disk.
  Status appendToJournal(std::string_view line) TM_REQUIRES(journal_mu_);
  // Counts an appended change, the log now holding `entries`, and wakes the
  // writer when that changes when a fold is due.
  void noteChange(size_t entries) TM_REQUIRES(journal_mu_);
  // Writes the entries as they are now to the log file and drops the
  // journal lines this covers (also those of an earlier fold that failed).
  Status fold() TM_EXCLUDES(mu_, journal_mu_, fold_mu_);
  Status foldOnce() TM_EXCLUDES(mu_, journal_mu_) TM_REQUIRES(fold_mu_);
  void WriterLoop(std::stop_token stop);

  const std::string path_;
  const logger::Logger log_;

  // Lock order: fold_mu_, then journal_mu_, then mu_. mu_ is never held
  // while the disk is written.
  mutable SharedMutex mu_;
  std::vector<EntryPtr> logs_ TM_GUARDED_BY(mu_);

  Mutex journal_mu_;  // one change at a time, in journal order
  int64_t journal_lines_ TM_GUARDED_BY(journal_mu_) = 0;  // changes since the last rotation
  bool dirty_ TM_GUARDED_BY(journal_mu_) = false;          // the file lacks a change
  std::optional<Clock::time_point> first_unfolded_ TM_GUARDED_BY(journal_mu_);
  Clock::time_point last_change_ TM_GUARDED_BY(journal_mu_){};

  Mutex fold_mu_;  // one fold at a time

  std::condition_variable_any signal_cv_;  // waits under journal_mu_

  std::jthread writer_;  // last member: joined before the state above goes
};

// The export log on `path`, loaded.
std::unique_ptr<FileTracker> NewFileTracker(logger::Logger log, std::string path);

}  // namespace tidemill::tracking
