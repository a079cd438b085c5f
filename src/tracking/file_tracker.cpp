#include "tracking/file_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "base/files.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tidemill::tracking {

namespace {

// A fold waits for the changes to pause this long, but never lets the file
// lag behind the journal longer than kFoldMaxAge, nor let the journal grow
// past kFoldLines lines or half the log, whichever is more: so the cost of
// folds per change stays bounded however large the log grows.
constexpr auto kFoldAfterQuiet = std::chrono::seconds(1);
constexpr auto kFoldMaxAge = std::chrono::seconds(30);
constexpr int64_t kFoldLines = 1024;
// The journal's length at which a fold is due for a log of `entries`.
int64_t LinesDue(size_t entries) { return std::max<int64_t>(kFoldLines, static_cast<int64_t>(entries / 2)); }
// The pause after a fold that failed, so a full disk is not rewritten in a loop.
constexpr auto kFoldRetryPause = std::chrono::seconds(5);

bool CountsAsSuccess(const models::ExportLog& e) { return e.status == "exported" || e.status == "uploaded"; }

// One line of the journal. Removals name the entries they drop, not the
// job, so replaying a journal over a file that already holds some of its
// changes gives the same log as replaying it over the file before them.
struct JournalChange {
  static constexpr const char* kTypeName = "ExportJournalChange";

  std::string op{};  // "export", "upload", "remove"
  std::optional<models::ExportLog> entry{};
  std::string id{};
  std::string s3_location{};
  std::optional<Time> uploaded_at{};
  std::string job_id{};
  std::vector<std::string> ids{};

  template <class V>
  void Fields(V& v) {
    v("op", op);
    v("entry", entry, json::kOmitEmpty);
    v("id", id, json::kOmitEmpty);
    v("s3_location", s3_location, json::kOmitEmpty);
    v("uploaded_at", uploaded_at, json::kOmitEmpty);
    v("job_id", job_id, json::kOmitEmpty);
    v("ids", ids, json::kOmitEmpty);
  }
};

models::ExportLog Uploaded(const models::ExportLog& e, std::string_view location, Time at) {
  models::ExportLog out = e;
  out.s3_location = location;
  out.status = "uploaded";
  out.uploaded_at = at;
  return out;
}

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

Status SyncDir(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? "." : dir.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", name));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromErrno(e, "sync", name));
  return Ok();
}

// The file form of the log: a two-space indented list, null when empty.
template <class Entries>
std::string LogText(const Entries& entries) {
  if (entries.empty()) return "null";
  json::Json list = json::Json::array();
  for (const auto& e : entries) list.push_back(json::ToJson(*e));
  return json::Dump(list, true);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

FileTracker::FileTracker(logger::Logger log, std::string path) : path_(std::move(path)), log_(std::move(log)) {
  if (auto st = loadLogs(); !st) log_->warn("Failed to load existing logs: {}", st.error().what());
  writer_ = std::jthread([this](std::stop_token stop) { WriterLoop(stop); });
}

FileTracker::~FileTracker() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  if (auto st = fold(); !st) log_->error("Failed to save export log: {}", st.error().what());
}

std::unique_ptr<FileTracker> NewFileTracker(logger::Logger log, std::string path) {
  return std::make_unique<FileTracker>(std::move(log), std::move(path));
}

Status FileTracker::loadLogs() {
  // Temporary files of a writer that was killed would otherwise stay for good.
  files::RemoveStaleTemps(path_);
  std::vector<models::ExportLog> decoded;
  Status result = Ok();
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 || errno != ENOENT) {
    auto data = files::ReadFile(path_);
    if (data) {
      result = DecodeLogs(*data, decoded);
    } else {
      result = FailWrap("failed to read log file", data.error());
    }
  }

  // The changes not folded yet: the journal a fold was writing out when the
  // service stopped, then the journal after it.
  std::unordered_set<std::string> present;
  for (const auto& e : decoded) present.insert(e.id);
  bool replayed = false;
  int64_t applied = 0;
  for (const std::string& journal : {folding_journal_path(), journal_path()}) {
    if (!Exists(journal)) continue;
    replayed = true;
    auto text = files::ReadFile(journal);
    if (!text) {
      log_->warn("Failed to replay export journal: {}", text.error().what());
      continue;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      if (end == std::string_view::npos) {
        // Only the last change can be cut short: its writer died before it
        // was on disk, so it was never answered as done.
        log_->warn("Export journal {} ends in a change that was not written whole; it is left out", journal);
        break;
      }
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      JournalChange change;
      auto doc = json::ParseDocument(line);
      Status decoded_line = doc ? doc->Decode(change) : Fail(doc.error());
      if (!decoded_line) {
        log_->warn("Skipped a change of export journal {}: {}", journal, decoded_line.error().what());
        continue;
      }
      ++applied;
      if (change.op == "export" && change.entry) {
        if (present.insert(change.entry->id).second) decoded.push_back(std::move(*change.entry));
      } else if (change.op == "upload") {
        auto it = std::find_if(decoded.begin(), decoded.end(),
                               [&](const models::ExportLog& e) { return e.id == change.id; });
        if (it != decoded.end()) *it = Uploaded(*it, change.s3_location, change.uploaded_at.value_or(Time()));
      } else if (change.op == "remove") {
        const std::unordered_set<std::string> ids(change.ids.begin(), change.ids.end());
        std::erase_if(decoded, [&](const models::ExportLog& e) { return ids.contains(e.id); });
        for (const auto& id : change.ids) present.erase(id);
      } else {
        --applied;
        log_->warn("Skipped a change of export journal {}: unknown change {}", journal, change.op);
      }
    }
  }
  {
    MutexLock lock(mu_);
    logs_.clear();
    logs_.reserve(decoded.size());
    for (auto& e : decoded) logs_.push_back(std::make_shared<const models::ExportLog>(std::move(e)));
  }
  if (!replayed) return result;
  if (applied > 0) log_->info("Replayed {} export log changes from the journal", applied);

  // Folded at once, so the file is whole again before any new change.
  MutexLock fold_lock(fold_mu_);
  MutexLock journal_lock(journal_mu_);
  dirty_ = true;
  first_unfolded_ = Clock::now();
  last_change_ = Clock::now();
  std::string data;
  {
    ReaderLock lock(mu_);
    data = LogText(logs_);
  }
  Status written = files::WriteFileAtomic(path_, data, 0644);
  if (written) written = SyncDir(std::filesystem::path(path_).parent_path());
  if (written) {
    for (const std::string& journal : {folding_journal_path(), journal_path()}) {
      if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
        log_->warn("Failed to remove export journal {}: {}", journal, Error::FromErrno(errno, "unlink", journal).what());
      }
    }
    dirty_ = false;
    first_unfolded_.reset();
    return result;
  }
  log_->error("Failed to save export log: {}", written.error().what());
  // The journal stays for the writer's next fold; a change cut short at its
  // end goes, so the next change starts a line of its own.
  if (auto text = files::ReadFile(journal_path())) {
    const size_t keep = text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1;
    if (keep < text->size() && ::truncate(journal_path().c_str(), static_cast<off_t>(keep)) != 0) {
      log_->warn("Failed to cut the export journal short: {}",
                 Error::FromErrno(errno, "truncate", journal_path()).what());
    }
  }
  return result;
}

Status FileTracker::appendToJournal(std::string_view line) {
  const std::string journal = journal_path();
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  auto failed = [](const Error& cause) { return FailWrap("failed to write export journal", cause); };
  bool created = false;
  int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!dir.empty()) {
      if (auto st = files::MkdirAll(dir, 0755); !st) return FailWrap("failed to create log directory", st.error());
    }
    fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created = fd >= 0;
    if (created) (void)::fchmod(fd, 0644);
  }
  if (fd < 0) return failed(Error::FromErrno(errno, "open", journal));
  struct stat st;
  const off_t start = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  // A change that did not reach the disk whole is cut off again, so the
  // journal never holds half a line before a later one.
  auto undo = [&](const Error& cause) {
    if (created) {
      ::unlink(journal.c_str());
    } else if (start >= 0) {
      (void)::ftruncate(fd, start);
    }
    ::close(fd);
    return failed(cause);
  };
  std::string data(line);
  data.push_back('\n');
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(Error::FromErrno(errno, "write", journal));
    }
    off += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) return undo(Error::FromErrno(errno, "sync", journal));
  if (created) {
    // The new file's name must be on disk as well as its line.
    if (auto synced = SyncDir(dir); !synced) return undo(synced.error());
  }
  if (::close(fd) != 0) return failed(Error::FromErrno(errno, "close", journal));
  return Ok();
}

void FileTracker::noteChange(size_t entries) {
  ++journal_lines_;
  dirty_ = true;
  last_change_ = Clock::now();
  // The writer sleeps until a time it knows; only the first change and a
  // journal grown long change that time.
  if (!first_unfolded_) {
    first_unfolded_ = last_change_;
    signal_cv_.notify_one();
  } else if (journal_lines_ == LinesDue(entries)) {
    signal_cv_.notify_one();
  }
}

Status FileTracker::fold() {
  MutexLock fold_lock(fold_mu_);
  return foldOnce();
}

Status FileTracker::foldOnce() {
  const std::string journal = journal_path();
  const std::string folding = folding_journal_path();
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  std::vector<EntryPtr> snapshot;
  std::optional<Clock::time_point> first;
  {
    MutexLock journal_lock(journal_mu_);
    if (!dirty_) return Ok();
    {
      ReaderLock lock(mu_);
      snapshot = logs_;
    }
    // The changes the snapshot holds move aside, and the next change starts
    // a new journal. A journal left aside by a fold that failed stays
    // where it is: this snapshot holds its changes too.
    if (!Exists(folding)) {
      if (::rename(journal.c_str(), folding.c_str()) == 0) {
        if (auto st = SyncDir(dir); !st) log_->warn("Failed to sync the export log folder: {}", st.error().what());
      } else if (errno != ENOENT) {
        return FailWrap("failed to move export journal aside", Error::FromErrno(errno, "rename", journal));
      }
      journal_lines_ = 0;
    }
    first = first_unfolded_;
    dirty_ = false;
    first_unfolded_.reset();
  }
  auto restore = [&](const Error& err) {
    MutexLock journal_lock(journal_mu_);
    dirty_ = true;
    if (!first_unfolded_ || (first && *first < *first_unfolded_)) first_unfolded_ = first;
    return Fail(err);
  };

  std::string data;
  try {
    data = LogText(snapshot);
  } catch (const std::exception& e) {
    return restore(FailWrap("failed to marshal logs", Error(e.what())).error());
  }
  if (!dir.empty()) {
    if (auto st = files::MkdirAll(dir, 0755); !st) {
      return restore(FailWrap("failed to create log directory", st.error()).error());
    }
  }
  // Replaced whole and atomically: a crash leaves the old or the new log,
  // and the journal aside still holds what the old one lacks.
  if (auto st = files::WriteFileAtomic(path_, data, 0644); !st) {
    return restore(FailWrap("failed to write log file", st.error()).error());
  }
  if (auto st = SyncDir(dir); !st) return restore(FailWrap("failed to write log file", st.error()).error());
  if (::unlink(folding.c_str()) != 0 && errno != ENOENT) {
    log_->warn("Failed to remove export journal {}: {}", folding, Error::FromErrno(errno, "unlink", folding).what());
  }
  return Ok();
}

Status FileTracker::Flush() { return fold(); }

void FileTracker::WriterLoop(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    MutexLock lock(journal_mu_);
    signal_cv_.notify_all();
  });
  Clock::time_point not_before{};  // no fold before this, after one failed
  while (true) {
    {
      CondLock lock(journal_mu_);
      while (true) {
        if (stop.stop_requested()) return;  // the destructor folds what is left
        if (!dirty_ || !first_unfolded_) {
          lock.Wait(signal_cv_);
          continue;
        }
        size_t entries = 0;
        {
          ReaderLock entries_lock(mu_);
          entries = logs_.size();
        }
        const int64_t lines_due = LinesDue(entries);
        auto due = std::min(last_change_ + kFoldAfterQuiet, *first_unfolded_ + kFoldMaxAge);
        if (journal_lines_ >= lines_due) due = Clock::now();
        due = std::max(due, not_before);
        if (Clock::now() >= due) break;
        // Wakes at the time, for the stop or once the journal is long;
        // later changes may have moved the time on, so it is worked out again.
        lock.WaitUntil(signal_cv_, due, [&] {
          journal_mu_.AssertHeld();
          return stop.stop_requested() || journal_lines_ >= lines_due;
        });
      }
    }
    if (auto st = fold(); !st) {
      log_->error("Failed to save export log: {}", st.error().what());
      not_before = Clock::now() + kFoldRetryPause;
    }
  }
}

Result<std::string> FileTracker::LogFileExportWithTiming(std::string_view job_id, std::string_view input_path,
                                                         std::string_view output_path, std::string_view format,
                                                         std::string_view quality, int64_t size, double duration,
                                                         std::string_view checksum, Time processing_start,
                                                         Time processing_end,
                                                         std::map<std::string, std::string> metadata) {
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
  JournalChange change{.op = "export", .entry = std::move(entry)};
  const std::string line = json::ToText(change);
  size_t entries = 0;
  {
    MutexLock journal_lock(journal_mu_);
    if (auto st = appendToJournal(line); !st) {
      log_->error("Failed to save export log: {}", st.error().what());
      return Fail(st.error());
    }
    {
      MutexLock lock(mu_);
      logs_.push_back(std::make_shared<const models::ExportLog>(std::move(*change.entry)));
      entries = logs_.size();
    }
    noteChange(entries);
  }
  log_->info("Processed media: {} -> {} (ID: {}, Processing time: {:.2f}s)", input_path, output_path, id, seconds);
  return id;
}

Status FileTracker::LogFileUpload(std::string_view id, std::string_view location) {
  size_t entries = 0;
  {
    MutexLock journal_lock(journal_mu_);
    EntryPtr current;
    {
      ReaderLock lock(mu_);
      auto it = std::find_if(logs_.begin(), logs_.end(), [&](const EntryPtr& e) { return e->id == id; });
      if (it == logs_.end()) return Fail(Error::NotFound(fmt::format("export log not found: {}", id)));
      current = *it;
    }
    JournalChange change{.op = "upload", .id = std::string(id), .s3_location = std::string(location),
                         .uploaded_at = Time::Now()};
    if (auto st = appendToJournal(json::ToText(change)); !st) {
      log_->error("Failed to save upload log: {}", st.error().what());
      return Fail(st.error());
    }
    auto updated = std::make_shared<const models::ExportLog>(Uploaded(*current, location, *change.uploaded_at));
    {
      MutexLock lock(mu_);
      // Changes wait for one another on the journal's lock, so the entry
      // is still where it was found.
      auto it = std::find(logs_.begin(), logs_.end(), current);
      if (it != logs_.end()) *it = std::move(updated);
      entries = logs_.size();
    }
    noteChange(entries);
  }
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
    if (job_id.empty() || e->job_id == job_id) matching.push_back(e.get());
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
  for (const auto& p : logs_) {
    const auto& e = *p;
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
    if (!CountsAsSuccess(*e)) continue;
    if (!job_id.empty() && e->job_id != job_id) continue;
    out.push_back(*e);
  }
  return out;
}

Status FileTracker::RemoveJobLogs(std::string_view job_id) {
  size_t removed = 0;
  size_t entries = 0;
  {
    MutexLock journal_lock(journal_mu_);
    JournalChange change{.op = "remove", .job_id = std::string(job_id)};
    {
      ReaderLock lock(mu_);
      for (const auto& e : logs_) {
        if (e->job_id == job_id) change.ids.push_back(e->id);
      }
    }
    if (auto st = appendToJournal(json::ToText(change)); !st) {
      log_->error("Failed to save logs after removal: {}", st.error().what());
      return Fail(st.error());
    }
    {
      MutexLock lock(mu_);
      const size_t before = logs_.size();
      std::erase_if(logs_, [&](const EntryPtr& e) { return e->job_id == job_id; });
      removed = before - logs_.size();
      entries = logs_.size();
    }
    noteChange(entries);
  }
  log_->info("Removed {} export logs for job {}", removed, job_id);
  return Ok();
}

}  // namespace tidemill::tracking
