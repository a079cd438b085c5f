// Local file clean-up and collection: clearing a project's sources and
// working files (its record reset so the work can be redone), collecting old
// archived input files, measuring local media, and the job ids whose outputs
// must stay or may go.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/project_internal.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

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

// Removes the path whole: the bytes given back to the disk, or none when it
// did not go (see FreedByRemoving).
std::optional<int64_t> removePath(const std::string& path) {
  const int64_t freed = internal::FreedByRemoving(path);
  std::error_code ec;
  const auto removed = fs::remove_all(path, ec);
  if (ec || removed == 0) return std::nullopt;
  return freed;
}

// removePath, counting nothing for a path that did not go.
int64_t removePathCounting(const std::string& path) { return removePath(path).value_or(0); }

// Entry names of a folder in name order; empty when it cannot be read.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
  const std::string input = filepath::Join(dir, "input");
  // A job still running keeps its folder: it is neither listed for
  // deletion nor unlinked from its track.
  const std::set<std::string> running = activeJobs();
  // A track with queue work still to run or running keeps its source and
  // its record: the work would fail on a missing file and its item would
  // no longer match the track.
  const std::set<std::string> live = liveTracks(slug);

  auto removed = WhileOpen([&]() -> Status {
    for (Track& t : project->tracks) {
      if (live.contains(t.id)) {
        result.spared_tracks.push_back(t.id);
        continue;
      }
      const bool had_source = !t.source_path.empty() || !t.source_filename.empty();
      int64_t freed = 0;
      if (!t.source_path.empty()) {
        if (std::string source = GetTrackSourcePath(slug, t); !source.empty()) freed += removePathCounting(source);
      }
      if (files::IsSafePathElement(t.id)) {
        const std::string track_dir = filepath::Join(dir, "tracks", t.id);
        for (const auto& name : SortedEntries(track_dir)) {
          const std::string path = filepath::Join(track_dir, name);
          if (str::ToLowerUnicode(name).starts_with("source.") && !IsFolder(path)) freed += removePathCounting(path);
        }
        freed += removePathCounting(filepath::Join(track_dir, "ai"));
      }
      if (!t.job_id.empty() && !running.contains(t.job_id)) {
        result.cleared_jobs.push_back(t.job_id);
        t.job_id.clear();
        t.output_path.clear();
      }
      t.source_path.clear();
      t.source_filename.clear();
      t.error.clear();
      const bool document = IsDocumentMediaType(t.media_type);
      t.transcode_status = document ? models::kTrackSkipped : models::kTrackPending;
      t.analyze_status = document ? models::kTrackSkipped : models::kTrackPending;
      if (t.remote_media_id.empty()) t.upload_status = models::kTrackPending;
      t.updated_at = Time::Now();
      if (had_source || freed > 0) ++result.cleared_sources;
      result.bytes_freed += freed;
    }
    const std::string outputs = filepath::Join(dir, "outputs");
    result.bytes_freed += removePathCounting(outputs);
    (void)files::MkdirAll(outputs);
    const std::string processed = filepath::Join(input, ".processed");
    if (struct stat sb{}; ::lstat(processed.c_str(), &sb) == 0) {
      result.bytes_freed += removePathCounting(processed);
      result.cleared_processed = ::lstat(processed.c_str(), &sb) != 0;
    }
    for (const auto& name : SortedEntries(input)) {
      const std::string path = filepath::Join(input, name);
      if (name.starts_with(".") || str::EqualFoldUnicode(name, "README.txt") || IsFolder(path)) continue;
      result.bytes_freed += removePathCounting(path);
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
  for (const auto& p : projectsForCleanup(slug)) {
    const std::string archive = filepath::Join(ProjectPath(p.slug), "input", ".processed");
    if (!IsFolder(archive)) continue;
    (void)WhileOpen([&]() -> Status {
      for (const auto& name : SortedEntries(archive)) {
        const std::string path = filepath::Join(archive, name);
        struct stat sb{};
        if (::lstat(path.c_str(), &sb) != 0) continue;
        const Time modified = Time::FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
        if (max_age.count() > 0 && now.Sub(modified) < max_age) continue;
        if (const auto freed = removePath(path)) {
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
