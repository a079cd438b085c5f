// Local file clean-up and collection: clearing a project's sources and
// working files (its record reset so the work can be redone), collecting old
// archived input files, measuring local media, and the job ids whose outputs
// must stay or may go.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"
#include "titles/project_internal.h"

namespace tidemill::titles {

namespace fs = std::filesystem;
using internal::kArchiveDir;

namespace {

struct Usage {
  int64_t files = 0;
  int64_t bytes = 0;
};

// The files already counted, by device and inode: a file with several links
// (an archived input that is also a track's source) counts once.
using InodeSet = std::set<std::pair<dev_t, ino_t>>;

// Calls `file` with the status of the file at `path`, or of each file under
// it when it is a folder. Links are taken as themselves and never followed;
// what cannot be read is passed over.
template <class F>
void ForEachFile(const std::string& path, F file) {
  struct stat sb{};
  if (::lstat(path.c_str(), &sb) != 0) return;
  if (!S_ISDIR(sb.st_mode)) return file(sb);
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat eb{};
    if (::lstat(it->path().c_str(), &eb) != 0 || S_ISDIR(eb.st_mode)) continue;
    file(eb);
  }
}

// Files and bytes at `path`: a file its size, a folder the sizes of all the
// files under it, each file not yet in `seen` (which then holds it).
Usage Measure(const std::string& path, InodeSet& seen) {
  Usage u;
  ForEachFile(path, [&](const struct stat& sb) {
    if (!seen.emplace(sb.st_dev, sb.st_ino).second) return;
    ++u.files;
    u.bytes += static_cast<int64_t>(sb.st_size);
  });
  return u;
}

}  // namespace

namespace internal {

int64_t FreedByRemoving(const std::string& path) {
  struct Links {
    int64_t size = 0;
    nlink_t links = 0;
    nlink_t inside = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Links> files;
  ForEachFile(path, [&](const struct stat& sb) {
    Links& l = files[{sb.st_dev, sb.st_ino}];
    l.size = static_cast<int64_t>(sb.st_size);
    l.links = sb.st_nlink;
    ++l.inside;
  });
  int64_t freed = 0;
  for (const auto& [inode, l] : files) {
    if (l.inside >= l.links) freed += l.size;
  }
  return freed;
}

}  // namespace internal

namespace {

// A folder open by descriptor, closed with its owner.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Clearing works below the titles root through descriptors only: each
// folder is opened by its name in its parent, never through a link, and
// each removal names its entry in a folder already open. A link put in
// place of a folder (an input folder, a track folder), before or while it
// runs, is never entered, so nothing outside the root is removed.

// The titles root itself, as configured.
DirFd OpenFolder(const std::string& path) {
  return DirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder `name` in `parent`, when it is a folder itself and no link.
DirFd OpenFolderAt(int parent, const std::string& name) {
  return DirFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder at the relative path `rel` below `base`, element by element.
DirFd OpenFolderPathAt(int base, const std::string& rel) {
  DirFd dir(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (const auto& part : fs::path(rel)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || !dir) return DirFd();
    dir = OpenFolderAt(dir.fd(), name);
  }
  return dir;
}

// Entry names of an open folder in name order; empty when it cannot be read.
std::vector<std::string> SortedEntriesAt(int dir) {
  std::vector<std::string> names;
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return names;
  }
  ::rewinddir(d);
  while (const struct dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the entry `name` of `dir` is itself a folder (a link is not).
bool IsFolderAt(int dir, const std::string& name) {
  struct stat sb{};
  return ::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode);
}

// Removes the entry `name` of `dir` whole, a folder with all it holds and a
// link as itself: the bytes given back to the disk, or none when the entry
// did not go. A regular file's bytes count with its last link, so a file
// still linked from elsewhere (an archived input that is also a track's
// source) frees nothing.
std::optional<int64_t> RemoveAt(int dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  struct stat sb{};
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISDIR(sb.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::nullopt;
    return S_ISREG(sb.st_mode) && sb.st_nlink == 1 ? static_cast<int64_t>(sb.st_size) : 0;
  }
  int64_t freed = 0;
  if (DirFd sub = OpenFolderAt(dir, name)) {
    for (const auto& entry : SortedEntriesAt(sub.fd())) freed += RemoveAt(sub.fd(), entry).value_or(0);
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::nullopt;
  return freed;
}

// RemoveAt, counting nothing for an entry that did not go.
int64_t RemoveCountingAt(int dir, const std::string& name) { return RemoveAt(dir, name).value_or(0); }

bool IsFolder(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// The job-id rule of local need: the job's output still waits for upload.
bool NeedsJobOutput(const Track& t) {
  if (t.job_id.empty() || t.upload_status == models::kTrackCompleted || t.upload_status == models::kTrackSkipped) {
    return false;
  }
  return t.transcode_status == models::kTrackCompleted || t.transcode_status == models::kTrackProcessing ||
         t.transcode_status == models::kTrackQueued;
}

void AddOnce(std::vector<std::string>& list, std::unordered_set<std::string>& seen, const std::string& id) {
  if (!id.empty() && seen.insert(id).second) list.push_back(id);
}

}  // namespace

Result<ClearLocalFilesResult> Manager::ClearLocalFiles(const std::string& slug) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  ProjectLock lock(projectLock(slug));
  if (lock.reentered()) return Fail(internal::ReentryError(slug));
  return clearLocalFilesLocked(slug);
}

Result<ClearLocalFilesResult> Manager::clearLocalFilesLocked(const std::string& slug) {
  auto project = loadProjectUnlocked(slug);
  if (!project) return Fail(project.error());
  ClearLocalFilesResult result{.slug = slug, .title = project->title};
  const std::string dir = ProjectPath(slug);
  // A job still running keeps its folder: it is neither listed for
  // deletion nor unlinked from its track.
  const std::set<std::string> running = activeJobs();
  // A track with queue work still to run or running keeps its source and
  // its record: the work would fail on a missing file and its item would
  // no longer match the track.
  const std::set<std::string> live = liveTracks(slug);

  auto removed = WhileOpen([&]() -> Status {
    // Nothing is removed from a project folder that is itself a link.
    const DirFd root = OpenFolder(root_);
    const DirFd project_dir = root ? OpenFolderAt(root.fd(), slug) : DirFd();
    for (Track& t : project->tracks) {
      if (live.contains(t.id)) {
        result.spared_tracks.push_back(t.id);
        continue;
      }
      const bool had_source = !t.source_path.empty() || !t.source_filename.empty();
      int64_t freed = 0;
      if (!t.source_path.empty() && project_dir) {
        if (std::string source = GetTrackSourcePath(slug, t); !source.empty()) {
          const fs::path rel = fs::path(source).lexically_relative(dir);
          if (const DirFd parent = OpenFolderPathAt(project_dir.fd(), rel.parent_path().string())) {
            freed += RemoveCountingAt(parent.fd(), rel.filename().string());
          }
        }
      }
      if (files::IsSafePathElement(t.id) && project_dir) {
        if (const DirFd track_dir = OpenFolderPathAt(project_dir.fd(), TrackFolder(t.id))) {
          for (const auto& name : SortedEntriesAt(track_dir.fd())) {
            if (str::ToLowerUnicode(name).starts_with("source.") && !IsFolderAt(track_dir.fd(), name)) {
              freed += RemoveCountingAt(track_dir.fd(), name);
            }
          }
          freed += RemoveCountingAt(track_dir.fd(), "ai");
        }
      }
      if (!t.job_id.empty() && !running.contains(t.job_id)) {
        result.cleared_jobs.push_back(t.job_id);
        t.job_id.clear();
        t.output_path.clear();
      }
      t.source_path.clear();
      t.source_filename.clear();
      t.error.clear();
      RestartTrackWork(t);
      if (t.remote_media_id.empty()) t.upload_status = models::kTrackPending;
      t.updated_at = Time::Now();
      if (had_source || freed > 0) ++result.cleared_sources;
      result.bytes_freed += freed;
    }
    if (!project_dir) return Ok();
    result.bytes_freed += RemoveCountingAt(project_dir.fd(), "outputs");
    (void)::mkdirat(project_dir.fd(), "outputs", 0755);
    const DirFd input = OpenFolderAt(project_dir.fd(), "input");
    if (!input) return Ok();
    if (struct stat sb{}; ::fstatat(input.fd(), kArchiveDir, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
      result.bytes_freed += RemoveCountingAt(input.fd(), kArchiveDir);
      result.cleared_processed = ::fstatat(input.fd(), kArchiveDir, &sb, AT_SYMLINK_NOFOLLOW) != 0;
    }
    for (const auto& name : SortedEntriesAt(input.fd())) {
      if (name.starts_with(".") || str::EqualFoldUnicode(name, "README.txt") || IsFolderAt(input.fd(), name)) continue;
      result.bytes_freed += RemoveCountingAt(input.fd(), name);
    }
    return Ok();
  });
  if (!removed) return Fail(removed.error());
  (void)WriteInputReadme(slug);
  if (auto st = persistProjectUnlocked(*project); !st) return Fail(st.error());
  result.project = std::move(*project);
  return result;
}

Result<ClearAllLocalFilesResult> Manager::ClearAllLocalFiles() {
  auto projects = ListProjects();
  if (!projects) return Fail(projects.error());
  ClearAllLocalFilesResult all;
  std::unordered_set<std::string> seen;
  for (const auto& p : *projects) {
    auto r = ClearLocalFiles(p.slug);
    if (!r) {
      logger_->warn("Failed to clear local files for {}: {}", p.slug, r.error().what());
      continue;
    }
    ++all.titles_cleared;
    all.bytes_freed += r->bytes_freed;
    for (const auto& id : r->cleared_jobs) AddOnce(all.cleared_jobs, seen, id);
    r->project.reset();
    all.results.push_back(std::move(*r));
  }
  return all;
}

std::vector<Project> Manager::projectsForCleanup(const std::string& slug) const {
  if (!slug.empty()) {
    auto p = LoadProject(slug);
    if (!p) return {};
    return {std::move(*p)};
  }
  auto all = ListProjects();
  return all ? std::move(*all) : std::vector<Project>{};
}

CollectResult Manager::CollectProcessedArchives(const std::string& slug, std::chrono::nanoseconds max_age) {
  CollectResult out;
  const Time now = Time::Now();
  const DirFd root = OpenFolder(root_);
  if (!root) return out;
  for (const auto& p : projectsForCleanup(slug)) {
    if (!files::IsSafePathElement(p.slug)) continue;
    const DirFd archive = OpenFolderPathAt(root.fd(), filepath::Join(p.slug, "input", kArchiveDir));
    if (!archive) continue;
    (void)WhileOpen([&]() -> Status {
      for (const auto& name : SortedEntriesAt(archive.fd())) {
        struct stat sb{};
        if (::fstatat(archive.fd(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const Time modified = Time::FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
        if (max_age.count() > 0 && now.Sub(modified) < max_age) continue;
        if (const auto freed = RemoveAt(archive.fd(), name)) {
          ++out.removed;
          out.bytes += *freed;
        }
      }
      return Ok();
    });
  }
  return out;
}

LocalDiskUsage Manager::MeasureLocalMedia(const std::string& slug) const {
  LocalDiskUsage usage;
  const auto projects = projectsForCleanup(slug);
  // Sources first: an archived input linked as a track's source is a
  // source, and removing the archive would give none of its bytes back.
  InodeSet seen;
  for (const auto& p : projects) {
    for (const auto& t : p.tracks) {
      const std::string source = GetTrackSourcePath(p.slug, t);
      struct stat sb{};
      if (source.empty() || ::stat(source.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
      if (!seen.emplace(sb.st_dev, sb.st_ino).second) continue;
      ++usage.SourceFiles;
      usage.SourceBytes += static_cast<int64_t>(sb.st_size);
    }
  }
  for (const auto& p : projects) {
    const std::string processed = filepath::Join(ProjectPath(p.slug), "input", ".processed");
    if (!IsFolder(processed)) continue;
    const Usage u = Measure(processed, seen);
    usage.ProcessedFiles += u.files;
    usage.ProcessedBytes += u.bytes;
  }
  return usage;
}

Result<std::set<std::string>> Manager::JobIDsNeededLocally(const std::string& slug) const {
  std::vector<Project> projects;
  if (!slug.empty()) {
    auto p = LoadProject(slug);
    if (!p) return Fail(p.error());
    projects.push_back(std::move(*p));
  } else {
    auto all = ListProjects();
    if (!all) return Fail(all.error());
    projects = std::move(*all);
  }
  std::set<std::string> needed;
  for (const auto& p : projects) {
    for (const auto& t : p.tracks) {
      if (NeedsJobOutput(t)) needed.insert(t.job_id);
    }
  }
  return needed;
}

std::vector<std::string> Manager::ReclaimableOutputJobIDs(const std::string& slug) const {
  const auto projects = projectsForCleanup(slug);
  std::unordered_set<std::string> needed;
  for (const auto& p : projects) {
    for (const auto& t : p.tracks) {
      if (NeedsJobOutput(t)) needed.insert(t.job_id);
    }
  }
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& p : projects) {
    for (const auto& t : p.tracks) {
      if (!needed.contains(t.job_id)) AddOnce(ids, seen, t.job_id);
    }
  }
  return ids;
}

std::vector<std::string> Manager::TrackOutputJobIDs(const std::string& slug) const {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& p : projectsForCleanup(slug)) {
    for (const auto& t : p.tracks) AddOnce(ids, seen, t.job_id);
  }
  return ids;
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  double value = static_cast<double>(n);
  int unit = -1;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", value, kUnits[unit]);
}

}  // namespace tidemill::titles
