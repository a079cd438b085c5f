// What is known about jobs: the table first, the export log for jobs of an
// earlier run of the service.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "processor/logged_output.h"
#include "processor/processor.h"

namespace tidemill::processor {

namespace {

// A missing key reads as an empty string, so callers can't tell it from a key stored with an empty
// value.
std::string TextOf(const std::map<std::string, std::string>& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() ? it->second : std::string();
}

// Both states count because an uploaded entry was exported first. Whatever else the log holds
// counts as not exported when the job's outcome is worked out below.
bool Exported(const models::ExportLog& e) { return e.status == "exported" || e.status == "uploaded"; }

std::string PresetOf(const models::ExportLog& e) {
  auto it = e.metadata.find("preset");
  return it != e.metadata.end() && !it->second.empty() ? it->second : "Custom";
}

// The newest entries of the export log, at most kExportLogWindow, in log
// order. The log pages from its oldest entry, so the window comes from its
// last one or two pages.
Result<std::vector<models::ExportLog>> NewestEntries(const tracking::FileTracker& tracker) {
  // Page 1 is read first because it also tells how many pages there are. With one page or none it
  // is already the whole answer.
  auto head = tracker.GetExportLogs("", 1, kExportLogWindow);
  if (!head) return Fail(head.error());
  if (head->total_pages <= 1) return std::move(head->logs);
  auto last = tracker.GetExportLogs("", head->total_pages, kExportLogWindow);
  if (!last) return Fail(last.error());
  std::vector<models::ExportLog> out;
  // A short last page is topped up from the page before it. With a window of 100 and 250 entries,
  // page 3 holds 50 and page 2 adds 100. The 150 joined entries are then cut to the newest 100,
  // entries 151 to 250.
  if (static_cast<int64_t>(last->logs.size()) < kExportLogWindow && head->total_pages > 1) {
    auto before = tracker.GetExportLogs("", head->total_pages - 1, kExportLogWindow);
    if (!before) return Fail(before.error());
    out = std::move(before->logs);
  }
  // The older page has to be in front already: the trim below drops entries from the front, and
  // callers take a group's first entry as its oldest in log order.
  out.insert(out.end(), std::make_move_iterator(last->logs.begin()), std::make_move_iterator(last->logs.end()));
  if (static_cast<int64_t>(out.size()) > kExportLogWindow) {
    out.erase(out.begin(), out.end() - kExportLogWindow);
  }
  return out;
}

}  // namespace

// A job in the table is answered from its record alone, and the copy is complete before the reader
// lock goes. Only an id the table lacks reaches the export log and the disk, both read without
// that lock.
Result<JobSnapshot> Processor::GetDetailedJobStatus(std::string_view job_id) const {
  JobSnapshot m;
  {
    ReaderLock lock(jobs_mu_);
    if (JobPtr job = FindJob(job_id)) {
      const Job& j = *job;
      j.mu.AssertHeld();  // the table's lock guards the record
      m.id = j.id.str();
      m.status = j.status;
      m.progress = j.progress;
      m.error = j.error;
      m.created_at = j.created_at;
      m.updated_at = j.updated_at;
      m.started_at = j.started_at;
      m.completed_at = j.completed_at;
      m.current_file = j.current_file;
      m.current_quality = j.current_quality;
      m.current_operation = TextOf(j.metadata, "current_operation");
      m.retry_count = j.retry_count;
      m.max_retries = j.max_retries;
      m.output_files = j.output_files;
      m.upload_status = j.upload_status;
      m.upload_progress = j.upload_progress;
      m.uploaded_files = j.uploaded_files;
      m.total_files = j.total_files;
      m.upload_error = j.upload_error;
      m.remote_media_id = TextOf(j.metadata, "remote_media_id");
      m.media_record_status = TextOf(j.metadata, "media_record_status");
      m.media_record_error = TextOf(j.metadata, "media_record_error");
      // Unknown or zero durations leave the snapshot's own default in place.
      if (j.media_metadata && j.media_metadata->duration > 0) m.duration_seconds = j.media_metadata->duration;
      // Both ends must be set, so a job that is still running gets no processing time.
      if (!j.started_at.IsZero() && !j.completed_at.IsZero()) {
        m.processing_duration_seconds = std::chrono::duration<double>(j.completed_at.Sub(j.started_at)).count();
      }
      return m;
    }
  }

  // A failed read of the log and an empty result give the caller the same not-found answer.
  auto page = file_tracker_->GetExportLogs(job_id, 1, kExportLogWindow);
  if (!page || page->logs.empty()) return Fail(Error::NotFound("job not found"));
  // A job of an earlier run is known while its output folder is there.
  auto id = models::JobId::Parse(job_id);
  if (!id || !storage_) return Fail(Error::NotFound("job not found"));
  const auto& logs = page->logs;
  // These pointers refer into the page read above, so the page has to stay alive and unchanged
  // until the inspection is done.
  std::vector<const models::ExportLog*> entries;
  for (const auto& e : logs) entries.push_back(&e);
  const LoggedOutput output = InspectLoggedOutput(*storage_, *id, entries);
  if (!output.folder) return Fail(Error::NotFound("job not found"));
  const auto& first = logs.front();
  // Starts at the first entry's time and only moves forward, so the result is right even when the
  // entries are not in time order.
  Time latest = first.exported_at;
  bool any_exported = false;
  for (const auto& e : logs) {
    if (e.exported_at.After(latest)) latest = e.exported_at;
    if (Exported(e)) any_exported = true;
  }
  m.from_export_log = true;
  m.id = std::string(job_id);
  // One exported entry is enough here, provided the output folder is whole. If entries were
  // exported but the folder is not whole, the job reads as failed and carries the
  // incomplete-output error.
  m.status = any_exported && output.whole ? models::kJobCompleted : models::kJobFailed;
  if (any_exported && !output.whole) m.error = kOutputIncomplete;
  m.progress = 100;
  m.created_at = first.exported_at;
  m.updated_at = latest;
  m.completed_at = latest;
  m.preset = PresetOf(first);
  m.file_name = AfterLastSlash(first.input_path);
  if (first.duration > 0) m.duration_seconds = first.duration;
  if (first.processing_duration > 0) m.processing_duration_seconds = first.processing_duration;
  return m;
}

// Builds one list from two sources: a row for each job in the table, then a row for each logged
// job that the table does not hold and whose output folder still exists. The table wins when both
// know a job, as its record is the live one.
Result<std::vector<models::JobStatus>> Processor::ListJobs() const {
  std::vector<models::JobStatus> rows;
  size_t from_table = 0;
  size_t from_log = 0;
  std::unordered_set<std::string> listed;
  std::vector<models::ExportLog> entries;
  {
    // Held over the export log's read: the table's lock comes before the
    // export log's.
    ReaderLock lock(jobs_mu_);
    for (const auto& [id, job] : jobs_) {
      const Job& j = *job;
      j.mu.AssertHeld();
      models::JobStatus row;
      row.id = j.id.str();
      row.status = j.status;
      row.progress = j.progress;
      row.error = j.error;
      row.created_at = j.created_at;
      row.updated_at = j.updated_at;
      row.started_at = j.started_at;
      row.completed_at = j.completed_at;
      row.current_file = j.current_file;
      row.current_quality = j.current_quality;
      if (auto op = j.metadata.find("current_operation"); op != j.metadata.end()) row.current_operation = op->second;
      row.preset = j.request.preset;
      // A request without input paths leaves the file name empty.
      if (!j.request.input_paths.empty()) row.file_name = AfterLastSlash(j.request.input_paths.front());
      row.upload_status = j.upload_status;
      row.upload_progress = j.upload_progress;
      row.uploaded_files = j.uploaded_files;
      row.total_files = j.total_files;
      row.upload_error = j.upload_error;
      rows.push_back(std::move(row));
      listed.insert(id.str());
    }
    from_table = rows.size();

    auto read = NewestEntries(*file_tracker_);
    // A log that can't be read costs only the rows of earlier runs; the table's rows are still
    // returned.
    if (!read) {
      logger_->warn("Failed to get export logs for jobs: {}", read.error().what());
    } else {
      entries = std::move(*read);
    }
  }

  // The disk is read without the table's lock: whether a job of an earlier
  // run is still there, and whole.
  std::vector<std::string> order;
  // The groups point into entries, which must not grow or move from here on. The map has no order
  // of its own, so the ids are also kept in order of first appearance.
  std::unordered_map<std::string, std::vector<const models::ExportLog*>> groups;
  for (const auto& e : entries) {
    if (listed.contains(e.job_id)) continue;
    // The insert succeeds only for the first entry of a job, so each id enters the order once.
    auto [it, fresh] = groups.try_emplace(e.job_id);
    if (fresh) order.push_back(e.job_id);
    it->second.push_back(&e);
  }
  for (const auto& id : order) {
    const auto& group = groups[id];
    auto job_id = models::JobId::Parse(id);
    if (!job_id || !storage_) continue;
    const LoggedOutput output = InspectLoggedOutput(*storage_, *job_id, group);
    if (!output.folder) continue;
    const auto& first = *group.front();
    size_t exported = 0;
    Time latest = first.exported_at;
    for (const auto* e : group) {
      if (Exported(*e)) ++exported;
      if (e->exported_at.After(latest)) latest = e->exported_at;
    }
    models::JobStatus row;
    row.id = id;
    // With three entries: three exported and a whole folder give completed at 100, three exported
    // and a folder with gaps give failed at 50, one or two exported give failed at 50, and none
    // gives failed at 0.
    if (exported == group.size() && output.whole) {
      row.status = models::kJobCompleted;
      row.progress = 100;
    } else if (exported == group.size()) {
      row.status = models::kJobFailed;
      row.progress = 50;
      row.error = kOutputIncomplete;
    } else if (exported > 0) {
      row.status = models::kJobFailed;
      row.progress = 50;
      row.error = "Partial failure - some files were not exported";
    } else {
      row.status = models::kJobFailed;
      row.progress = 0;
      row.error = "Export failed - no files were exported";
    }
    row.created_at = first.created_at;
    row.updated_at = latest;
    row.completed_at = latest;
    row.preset = PresetOf(first);
    row.file_name = AfterLastSlash(first.input_path);
    rows.push_back(std::move(row));
    ++from_log;
    logger_->debug("Added job {} from export logs to jobs list", id);
  }

  // Completed jobs come first, latest completion on top; the rest follow by latest creation. Mixed
  // pairs are settled by status before any time is compared, which keeps the ordering consistent
  // as std::sort requires.
  std::sort(rows.begin(), rows.end(), [](const models::JobStatus& a, const models::JobStatus& b) {
    const bool ac = a.status == models::kJobCompleted;
    const bool bc = b.status == models::kJobCompleted;
    if (ac != bc) return ac;
    if (ac) return a.completed_at > b.completed_at;
    return a.created_at > b.created_at;
  });
  logger_->debug("ListJobs: Found {} jobs ({} active, {} completed)", rows.size(), from_table, from_log);
  return rows;
}

}  // namespace tidemill::processor
