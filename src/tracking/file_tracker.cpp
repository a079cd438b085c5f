#include "tracking/file_tracker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tidemill::tracking {

namespace {

bool CountsAsSuccess(const models::ExportLog& e) { return e.status == "exported" || e.status == "uploaded"; }

// Decodes the file's list as far as it goes: a value that is not a list gives
// nothing, while an entry with a bad field is kept with what it holds and the
// first such failure is reported.
Status DecodeLogs(std::string_view text, std::vector<models::ExportLog>& out) {
  // Read as a document, so that a number out of place costs only its entry
  // and is named as the file wrote it.
  auto doc = json::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  const json::Json& root = doc->root();
  if (root.is_null()) return Ok();
  if (!root.is_array()) {
    std::vector<models::ExportLog> ignored;
    return doc->Decode(ignored);
  }
  Status first = Ok();
  for (const auto& item : root) {
    models::ExportLog entry;
    auto st = doc->Decode(item, entry, models::ExportLog::kTypeName);
    if (!st && first) first = st;
    out.push_back(std::move(entry));
  }
  return first;
}

}  // namespace

FileTracker::FileTracker(logger::Logger log, std::string path) : path_(std::move(path)), log_(std::move(log)) {
  if (auto st = loadLogs(); !st) log_->warn("Failed to load existing logs: {}", st.error().what());
  writer_ = std::jthread([this](std::stop_token stop) { WriterLoop(stop); });
}

FileTracker::~FileTracker() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

std::unique_ptr<FileTracker> NewFileTracker(logger::Logger log, std::string path) {
  return std::make_unique<FileTracker>(std::move(log), std::move(path));
}

Status FileTracker::loadLogs() {
  // Temporary files of a writer that was killed would otherwise stay for good.
  files::RemoveStaleTemps(path_);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  auto data = files::ReadFile(path_);
  if (!data) return FailWrap("failed to read log file", data.error());
  std::vector<models::ExportLog> decoded;
  Status result = DecodeLogs(*data, decoded);
  MutexLock lock(mu_);
  logs_ = std::move(decoded);
  return result;
}

Status FileTracker::saveLogs() {
  std::string data;
  uint64_t version = 0;
  try {
    ReaderLock lock(mu_);
    data = json::MarshalIndent(logs_);
    version = version_;
  } catch (const std::exception& e) {
    return FailWrap("failed to marshal logs", Error(e.what()));
  }
  MutexLock write_lock(write_mu_);
  // A later save may already have written a newer state.
  if (written_version_ && *written_version_ >= version) return Ok();
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) {
    if (auto st = files::MkdirAll(dir, 0755); !st) return FailWrap("failed to create log directory", st.error());
  }
  // Replaced whole and atomically: a crash leaves the old or the new log.
  if (auto st = files::WriteFileAtomic(path_, data, 0644); !st) {
    return FailWrap("failed to write log file", st.error());
  }
  written_version_ = version;
  return Ok();
}

Status FileTracker::Flush() {
  {
    ReaderLock lock(mu_);
    if (version_ == 0) return Ok();
  }
  return saveLogs();
}

void FileTracker::MarkChangedLocked(Change change) {
  ++version_;
  last_change_ = change;
}

void FileTracker::RequestSave() {
  {
    MutexLock lock(signal_mu_);
    save_pending_ = true;
  }
  signal_cv_.notify_one();
}

void FileTracker::WriterLoop(std::stop_token stop) {
  while (true) {
    {
      CondLock lock(signal_mu_);
      // Wakes for a change or for the stop; a change pending at the stop is
      // still written.
      lock.Wait(signal_cv_, stop, [this] {
        signal_mu_.AssertHeld();
        return save_pending_;
      });
      if (!save_pending_) return;
      save_pending_ = false;
    }
    Change change;
    {
      ReaderLock lock(mu_);
      change = last_change_;
    }
    if (auto st = saveLogs(); !st) {
      switch (change) {
        case Change::kAppend:
          log_->error("Failed to save export log: {}", st.error().what());
          break;
        case Change::kUpload:
          log_->error("Failed to save upload log: {}", st.error().what());
          break;
        case Change::kRemoval:
          log_->error("Failed to save logs after removal: {}", st.error().what());
          break;
      }
    }
  }
}

std::string FileTracker::LogFileExportWithTiming(std::string_view job_id, std::string_view input_path,
                                                 std::string_view output_path, std::string_view format,
                                                 std::string_view quality, int64_t size, double duration,
                                                 std::string_view checksum, Time processing_start,
                                                 Time processing_end, std::map<std::string, std::string> metadata) {
  models::ExportLog entry;
  entry.id = NewUUID();
  entry.job_id = job_id;
  entry.input_path = input_path;
  entry.output_path = output_path;
  entry.format = format;
  entry.quality = quality;
  entry.size = size;
  entry.duration = duration;
  entry.checksum = checksum;
  entry.status = "exported";
  const Time now = Time::Now();
  entry.created_at = now;
  entry.exported_at = now;
  entry.processing_started_at = processing_start;
  entry.processing_ended_at = processing_end;
  entry.processing_duration =
      std::chrono::duration<double>(processing_end.Sub(processing_start)).count();
  entry.metadata = std::move(metadata);
  const std::string id = entry.id;
  const double seconds = entry.processing_duration;
  {
    MutexLock lock(mu_);
    logs_.push_back(std::move(entry));
    MarkChangedLocked(Change::kAppend);
  }
  RequestSave();
  log_->info("Processed media: {} -> {} (ID: {}, Processing time: {:.2f}s)", input_path, output_path, id, seconds);
  return id;
}

Status FileTracker::LogFileUpload(std::string_view id, std::string_view location) {
  {
    MutexLock lock(mu_);
    auto it = std::find_if(logs_.begin(), logs_.end(), [&](const models::ExportLog& e) { return e.id == id; });
    if (it == logs_.end()) return Fail(Error::NotFound(fmt::format("export log not found: {}", id)));
    it->s3_location = location;
    it->status = "uploaded";
    it->uploaded_at = Time::Now();
    MarkChangedLocked(Change::kUpload);
  }
  RequestSave();
  log_->info("Processed media uploaded to S3: {} (ID: {})", location, id);
  return Ok();
}

Result<models::ExportLogsResponse> FileTracker::GetExportLogs(std::string_view job_id, int64_t page,
                                                              int64_t per_page) const {
  page = std::max<int64_t>(page, 1);
  per_page = std::max<int64_t>(per_page, 1);
  std::vector<const models::ExportLog*> matching;
  models::ExportLogsResponse resp;
  resp.page = page;
  resp.per_page = per_page;
  ReaderLock lock(mu_);
  for (const auto& e : logs_) {
    if (job_id.empty() || e.job_id == job_id) matching.push_back(&e);
  }
  const int64_t total = static_cast<int64_t>(matching.size());
  resp.total = total;
  resp.total_pages = total / per_page + (total % per_page != 0 ? 1 : 0);
  // Compared as page numbers, so no product of page and size can overflow.
  if (page - 1 < resp.total_pages) {
    const int64_t start = (page - 1) * per_page;  // < total here
    const int64_t end = per_page >= total - start ? total : start + per_page;
    resp.logs.reserve(static_cast<size_t>(end - start));
    for (int64_t i = start; i < end; ++i) resp.logs.push_back(*matching[static_cast<size_t>(i)]);
  }
  return resp;
}

Result<models::FileExportStats> FileTracker::GetExportStats() const {
  models::FileExportStats stats;
  int64_t successes = 0;
  ReaderLock lock(mu_);
  for (const auto& e : logs_) {
    stats.total_files++;
    stats.total_size += e.size;
    stats.total_duration += e.duration;
    stats.formats[e.format]++;
    stats.qualities[e.quality]++;
    if (e.exported_at.After(stats.last_exported)) stats.last_exported = e.exported_at;
    if (CountsAsSuccess(e)) successes++;
  }
  if (stats.total_files > 0) {
    stats.success_rate = static_cast<double>(successes) / static_cast<double>(stats.total_files) * 100;
  }
  return stats;
}

Result<std::vector<models::ExportLog>> FileTracker::GetExportedFiles(std::string_view job_id) const {
  std::vector<models::ExportLog> out;
  ReaderLock lock(mu_);
  for (const auto& e : logs_) {
    if (!CountsAsSuccess(e)) continue;
    if (!job_id.empty() && e.job_id != job_id) continue;
    out.push_back(e);
  }
  return out;
}

Status FileTracker::RemoveJobLogs(std::string_view job_id) {
  size_t removed = 0;
  {
    MutexLock lock(mu_);
    const size_t before = logs_.size();
    std::erase_if(logs_, [&](const models::ExportLog& e) { return e.job_id == job_id; });
    removed = before - logs_.size();
    MarkChangedLocked(Change::kRemoval);
  }
  RequestSave();
  log_->info("Removed {} export logs for job {}", removed, job_id);
  return Ok();
}

}  // namespace tidemill::tracking
