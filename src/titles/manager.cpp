#include "base/goform.h"
#include "titles/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "titles/folder_watch.h"
#include "titles/media.h"
#include "titles/project_internal.h"
#include "titles/rules.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

namespace internal {

Status CheckPathElement(std::string_view what, const std::string& name) {
  if (files::IsSafePathElement(name)) return Ok();
  return Fail(Error::Invalid(fmt::format("invalid {} {}: must be a single path element", what, goform::Quote(name))));
}

Error ReentryError(const std::string& slug) {
  return Error(fmt::format("project {} is already locked by this thread", goform::Quote(slug)));
}

Result<Track> SavedTrack(const Project& project, const std::string& id) {
  if (const Track* t = project.FindTrack(id)) return *t;
  return Fail(Error(fmt::format("track {} repeats the source of another track", id)));
}

void DedupeTracks(std::vector<Track>& tracks) {
  if (tracks.size() < 2) return;
  // Most lists hold no repeat: find that out without touching the list.
  std::vector<std::string_view> ids;
  std::vector<std::string> sources;
  for (const auto& t : tracks) {
    if (!t.id.empty()) ids.push_back(t.id);
    if (!t.source_path.empty()) sources.push_back(str::ToLowerUnicode(t.source_path));
  }
  std::sort(ids.begin(), ids.end());
  std::sort(sources.begin(), sources.end());
  if (std::adjacent_find(ids.begin(), ids.end()) == ids.end() &&
      std::adjacent_find(sources.begin(), sources.end()) == sources.end()) {
    return;
  }
  std::unordered_set<std::string> seen_ids, seen_sources;
  std::vector<Track> kept;
  kept.reserve(tracks.size());
  for (auto& t : tracks) {
    if (!t.id.empty() && seen_ids.contains(t.id)) continue;
    if (!t.source_path.empty()) {
      const bool repeated = !seen_sources.insert(str::ToLowerUnicode(t.source_path)).second;
      if (repeated) {
        if (!t.id.empty()) seen_ids.insert(t.id);
        continue;
      }
    }
    if (!t.id.empty()) seen_ids.insert(t.id);
    kept.push_back(std::move(t));
  }
  tracks = std::move(kept);
}

bool RepeatsSource(const Project& project, const std::string& rel) {
  if (rel.empty()) return false;
  const std::string want = str::ToLowerUnicode(rel);
  return std::any_of(project.tracks.begin(), project.tracks.end(),
                     [&](const Track& t) { return !t.source_path.empty() && str::ToLowerUnicode(t.source_path) == want; });
}

}  // namespace internal

Manager::Manager(std::string root, logger::Logger log)
    : root_(std::move(root)), logger_(log ? std::move(log) : logger::Discard()) {}

Manager::~Manager() = default;

Status Manager::WhileOpen(const std::function<Status()>& write) const {
  ReaderLock lock(mu_);
  if (closed_) return Fail(Error("title manager is closed"));
  return write();
}

void Manager::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

bool Manager::closed() const {
  ReaderLock lock(mu_);
  return closed_;
}

Manager::SlugLock& Manager::projectLock(const std::string& slug) {
  MutexLock lock(project_mu_);
  auto& entry = project_locks_[slug];
  if (!entry) entry = std::make_unique<SlugLock>();
  return *entry;
}

Mutex& Manager::coverLock(const std::string& slug) {
  MutexLock lock(project_mu_);
  auto& entry = cover_locks_[slug];
  if (!entry) entry = std::make_unique<Mutex>();
  return *entry;
}

std::string Manager::ProjectPath(const std::string& slug) const { return filepath::Join(root_, slug); }

Result<Project> Manager::LoadProject(const std::string& slug) const {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  return loadProjectUnlocked(slug);
}

Result<Project> Manager::loadProjectUnlocked(const std::string& slug) const {
  auto text = files::ReadFile(filepath::Join(root_, slug, kMetadataFileName));
  if (!text) return FailWrap("failed to read metadata", text.error());
  return parseProject(slug, *text);
}

Result<Project> Manager::parseProject(const std::string& slug, const std::string& text) {
  auto project = json::Unmarshal<Project>(text);
  if (!project) return FailWrap("failed to parse metadata", project.error());
  if (project->slug.empty()) project->slug = slug;
  internal::DedupeTracks(project->tracks);
  return project;
}

namespace {

// The names of the project folders under `root`, in byte order: folders
// (not links to them) whose names do not begin with ".".
Result<std::vector<std::string>> ProjectFolderNames(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open", root));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name.empty() || name[0] == '.') continue;
    bool dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat sb{};
      dir = ::lstat(filepath::Join(root, name).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    }
    if (dir) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status Manager::ForEachProject(const std::function<void(Project&&, size_t)>& visit) const {
  auto names = ProjectFolderNames(root_);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    auto p = loadProjectUnlocked(name);
    if (!p) {
      logger_->warn("Skipping title project {}: {}", name, p.error().what());
      continue;
    }
    visit(std::move(*p), names->size());
  }
  return Ok();
}

Result<std::vector<Project>> Manager::ListProjects() const {
  std::vector<Project> projects;
  auto listed = ForEachProject([&](Project&& p, size_t folders) {
    if (projects.empty()) projects.reserve(folders);
    projects.push_back(std::move(p));
  });
  if (!listed) return Fail(listed.error());
  return projects;
}

namespace {

// What a file's status says of its content: equal stamps of one path mean
// the same file, unchanged since, unless it was rewritten in place within
// one tick of the file system's clock (see kRacyWindow).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

int64_t Nanos(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

// A folder held open for lookups relative to it; fd is -1 when it could not
// be opened.
struct OpenFolder {
  explicit OpenFolder(const std::string& path) : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  const int fd;
};

// The stamp of `rel` under the open folder `dir` (-1: the working folder),
// of the file a link leads to; `plain` tells whether `rel` names a file
// itself, under that one name only, which is all a folder's change notes
// can speak for.
struct Stamped {
  FileStamp stamp;
  bool plain = false;
};
std::optional<Stamped> StampOf(int dir, const char* rel) {
  struct stat sb{};
  if (::fstatat(dir, rel, &sb, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool plain = S_ISREG(sb.st_mode) && sb.st_nlink == 1;
  if (S_ISLNK(sb.st_mode) && ::fstatat(dir, rel, &sb, 0) != 0) return std::nullopt;
  return Stamped{FileStamp{sb.st_dev, sb.st_ino, sb.st_size, Nanos(sb.st_mtim), Nanos(sb.st_ctim)}, plain};
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// File times are coarse: a file read within this window of its last change
// may change again in place without a new stamp, so its text is compared
// instead. On a share the times come from another machine's clock in steps
// of up to two seconds.
constexpr int64_t kRacyWindow = 2'000'000'000;
// On a local file system of this kernel they come from our own clock in
// steps of one tick (10 ms at most): a few ticks are enough. An import
// writes a project every few milliseconds, and every find compares the text
// of each project still inside its window.
constexpr int64_t kLocalRacyWindow = 50'000'000;

// The device of `root` when it is a local file system whose times have the
// kernel clock's parts of a second, else none.
std::optional<dev_t> LocalTimesDevice(const std::string& root) {
#ifdef __linux__
  struct statfs fs{};
  if (::statfs(root.c_str(), &fs) != 0) return std::nullopt;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      break;
    default:
      return std::nullopt;
  }
  struct stat sb{};
  if (::stat(root.c_str(), &sb) != 0) return std::nullopt;
  return sb.st_dev;
#else
  (void)root;
  return std::nullopt;
#endif
}

// The racy window of a file with this stamp. Only a file on the local
// device whose change time has a part of a second (some file systems keep
// whole seconds only) gets the short one.
int64_t RacyWindowOf(const FileStamp& stamp, std::optional<dev_t> local) {
  const bool fine = stamp.ctime_ns % 1'000'000'000 != 0;
  return local && stamp.dev == *local && fine ? kLocalRacyWindow : kRacyWindow;
}

}  // namespace

// The keys of one metadata.json as read, with the stamp taken before the
// read: a change after the stamp gives a new stamp, so a matching stamp never
// pairs old keys with new content. `text` is kept while the read lies within
// the racy window of the file's change time.
struct Manager::IndexedFile {
  FileStamp stamp;
  int64_t read_ns = 0;
  std::string text;
  FindKeys keys;
  int64_t window_ns = kRacyWindow;
  // The folder's watch mark when the read came after the watch started
  // (see FolderWatch), else 0.
  uint64_t watch_mark = 0;

  bool racy() const { return read_ns - stamp.ctime_ns <= window_ns; }
};

FolderWatch* Manager::folderWatch() const {
  MutexLock lock(watch_mu_);
  if (!watch_) watch_ = std::make_unique<FolderWatch>(root_, std::string(kMetadataFileName));
  return watch_.get();
}

Result<std::optional<Project>> Manager::findFirst(FindKey key, const std::string& want) const {
  auto names = ProjectFolderNames(root_);
  if (!names) return Fail(names.error());
  auto matches = [&](const FindKeys& k) {
    switch (key) {
      case FindKey::kRemoteID:
        return k.remote_id == want;
      case FindKey::kRemoteUUID:
        return k.remote_uuid == want;
      case FindKey::kISBN:
        return k.isbn == want;
    }
    return false;
  };
  // Folders whose notes say their file is unchanged since it was read need
  // no look at the disk; only a local file system's notes cover every change.
  const std::optional<dev_t> local = LocalTimesDevice(root_);
  FolderWatch* const watch = local ? folderWatch() : nullptr;
  const std::vector<uint64_t> marks = watch ? watch->Marks(*names) : std::vector<uint64_t>(names->size(), 0);
  // The index's entry of each listed folder, in the listing's order; folders
  // gone from the root leave the index. Both are sorted by name, so one walk
  // pairs them.
  std::vector<std::shared_ptr<const IndexedFile>> seen(names->size());
  {
    MutexLock lock(index_mu_);
    auto it = index_.begin();
    for (size_t i = 0; i < names->size() && it != index_.end();) {
      if (it->first < (*names)[i]) {
        it = index_.erase(it);
      } else if ((*names)[i] < it->first) {
        ++i;
      } else {
        seen[i++] = (it++)->second;
      }
    }
    index_.erase(it, index_.end());
  }
  auto remember = [this](const std::string& name, std::shared_ptr<IndexedFile> entry) {
    MutexLock lock(index_mu_);
    index_[name] = std::move(entry);
  };
  // A hit is read in full: the caller gets the record as it is now.
  auto hit = [&](const std::string& name) -> std::optional<Project> {
    auto p = loadProjectUnlocked(name);
    if (p && matches(FindKeys{p->remote_id, p->remote_uuid, NormalizeISBN(p->isbn)})) return std::move(*p);
    return std::nullopt;
  };
  // Stamps are taken relative to the open root: a stat of each project the
  // notes do not vouch for is the bulk of such a find, and a short walk
  // makes it cheaper.
  const OpenFolder root(root_);
  std::string rel;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (seen[i] && seen[i]->watch_mark != 0 && seen[i]->watch_mark == marks[i]) {
      if (!matches(seen[i]->keys)) continue;
      if (auto p = hit(name)) return p;
      // Changed since the notes were read: read it as an unknown folder.
    }
    auto path = [&] { return filepath::Join(root_, name, kMetadataFileName); };
    rel.assign(name).append("/").append(kMetadataFileName);
    // The watch starts before the stamp and the read, so any change after
    // them ends its mark.
    const uint64_t mark = watch ? watch->Watch(name) : 0;
    const int64_t read_ns = NowNanos();
    const auto stamped = root.fd >= 0 ? StampOf(root.fd, rel.c_str()) : StampOf(AT_FDCWD, path().c_str());
    const std::optional<FileStamp> stamp = stamped ? std::optional(stamped->stamp) : std::nullopt;
    const uint64_t vouched = stamped && stamped->plain && local && stamp->dev == *local ? mark : 0;
    std::shared_ptr<const IndexedFile> known;
    if (stamp && seen[i] && seen[i]->stamp == *stamp) known = seen[i];
    if (known && !known->racy()) {
      if (vouched != 0 && known->watch_mark != vouched) {
        auto marked = std::make_shared<IndexedFile>(*known);
        marked->watch_mark = vouched;
        remember(name, std::move(marked));
      }
      if (!matches(known->keys)) continue;
      if (auto p = hit(name)) return p;
      // Changed since its stamp was taken: read it as an unknown folder.
    }
    auto text = files::ReadFile(path());
    if (!text) {
      logger_->warn("Skipping title project {}: {}", name, Error::Wrap("failed to read metadata", text.error()).what());
      continue;
    }
    // A racy entry is trusted only for the very bytes it was read from.
    std::optional<FindKeys> keys;
    if (known && known->racy() && *text == known->text) keys = known->keys;
    std::optional<Result<Project>> parsed;
    if (!keys) {
      parsed = parseProject(name, *text);
      if (!*parsed) {
        logger_->warn("Skipping title project {}: {}", name, parsed->error().what());
        continue;
      }
      keys = FindKeys{(*parsed)->remote_id, (*parsed)->remote_uuid, NormalizeISBN((*parsed)->isbn)};
    }
    if (stamp) {
      auto entry = std::make_shared<IndexedFile>(
          IndexedFile{*stamp, read_ns, {}, *keys, RacyWindowOf(*stamp, local), vouched});
      if (entry->racy()) entry->text = std::move(*text);
      remember(name, std::move(entry));
    }
    if (!matches(*keys)) continue;
    if (!parsed) parsed = parseProject(name, known->text);
    if (!*parsed) continue;
    return std::optional<Project>(std::move(**parsed));
  }
  return std::optional<Project>();
}

Result<std::optional<Project>> Manager::FindByRemoteUUID(const std::string& remote_uuid) const {
  if (remote_uuid.empty()) return std::optional<Project>();
  return findFirst(FindKey::kRemoteUUID, remote_uuid);
}

Result<std::optional<Project>> Manager::FindByRemoteID(const std::string& remote_id) const {
  if (str::TrimSpace(remote_id).empty()) return std::optional<Project>();
  return findFirst(FindKey::kRemoteID, remote_id);
}

Result<std::optional<Project>> Manager::FindByISBN(const std::string& isbn) const {
  const std::string want = NormalizeISBN(isbn);
  if (want.empty()) return std::optional<Project>();
  return findFirst(FindKey::kISBN, want);
}

std::string Manager::uniqueSlug(const std::string& base) const {
  for (long n = 0;; ++n) {
    const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
    if (IsReservedSlug(candidate)) continue;
    struct stat sb{};
    if (::lstat(filepath::Join(root_, candidate).c_str(), &sb) == 0) continue;
    // Absent, or a root that cannot be tested at all: the save that follows
    // reports the real failure, so the search ends here either way.
    return candidate;
  }
}

Result<Project> Manager::CreateProject(const CreateProjectInput& in, const ProjectUpdate& init) {
  auto made = createProject(in, init, nullptr);
  if (!made) return Fail(made.error());
  return std::move(made->project);
}

Result<Manager::CreatedProject> Manager::CreateProject(const CreateProjectInput& in, const ProjectUpdate& init,
                                                       const FirstTrack& first) {
  return createProject(in, init, &first);
}

Result<Manager::CreatedProject> Manager::createProject(const CreateProjectInput& in, const ProjectUpdate& init,
                                                       const FirstTrack* first) {
  if (in.Title.empty()) return Fail(Error::Invalid("title is required"));
  if (in.AppID.empty()) return Fail(Error::Invalid("app_id is required"));
  MutexLock creating(create_mu_);
  auto existing = [&]() -> Result<std::optional<Project>> {
    if (!in.RemoteID.empty()) {
      auto p = FindByRemoteID(in.RemoteID);
      if (!p || *p) return p;
    }
    if (!in.RemoteUUID.empty()) {
      auto p = FindByRemoteUUID(in.RemoteUUID);
      if (!p || *p) return p;
    }
    if (!NormalizeISBN(in.ISBN).empty()) return FindByISBN(in.ISBN);
    return std::optional<Project>();
  }();
  if (!existing) return Fail(existing.error());
  if (*existing) {
    CreatedProject found;
    found.project = std::move(**existing);
    return found;
  }

  const Time now = Time::Now();
  CreatedProject made;
  Project p;
  p.id = NewUUID();
  const std::string slug = uniqueSlug(slugify(in.Title));
  p.slug = slug;
  p.remote_id = in.RemoteID;
  p.remote_uuid = in.RemoteUUID;
  p.app_id = in.AppID;
  p.app_name = in.AppName;
  p.title = in.Title;
  p.status = DefaultTitleStatus(in.Status);
  p.description = in.Description;
  p.isbn = NormalizeISBN(in.ISBN);
  p.content_type = in.ContentType;
  p.content_type_id = in.ContentTypeID;
  p.is_purchasable = in.IsPurchasable;
  p.is_subscription = in.IsSubscription;
  p.preset = defaultPreset(in.ContentType, in.Preset);
  p.upload_on_transcode = in.UploadOnTranscode;
  p.created_at = now;
  p.updated_at = now;
  {
    ProjectLock lock(projectLock(p.slug));
    if (lock.reentered()) return Fail(internal::ReentryError(p.slug));
    if (init) {
      if (auto st = init(p); !st) return Fail(st.error());
      // The folder was chosen for this record, whatever `init` did to it.
      p.slug = slug;
    }
    // A first track joins the record before its first save: each save is
    // flushed to disk, and an import that creates a project for each file
    // it brings in would otherwise pay for two.
    std::optional<PlacedTrack> placed;
    if (first != nullptr) {
      Track track = first->make(p);
      if (auto st = checkNewTrack(track, first->source_path); !st) {
        made.track_error = st.error();
      } else if (auto done = placeTrackLocked(slug, p, std::move(track), first->source_path); !done) {
        made.track_error = done.error();
      } else {
        placed = std::move(*done);
      }
    }
    if (auto st = persistProjectUnlocked(p); !st) {
      // Nothing was created: the source goes back where it came from, and
      // the folder made for the record goes with what was placed in it,
      // unless the source could not leave it.
      if (placed) {
        const bool back = placed->moved_to.empty() || moveFile(placed->moved_to, placed->moved_from);
        std::error_code ec;
        if (back) fs::remove_all(ProjectPath(slug), ec);
      }
      return Fail(st.error());
    }
    if (placed) {
      endTrackAdd(placed->track_dir);
      auto saved = internal::SavedTrack(p, placed->id);
      if (saved) {
        made.track = std::move(*saved);
      } else {
        made.track_error = saved.error();
      }
    }
  }
  (void)WriteInputReadme(p.slug);
  made.project = std::move(p);
  made.created = true;
  return made;
}

Status Manager::SaveProject(Project project) {
  if (project.slug.empty()) return Fail(Error::Invalid("project slug is required"));
  if (auto st = internal::CheckPathElement("project slug", project.slug); !st) return st;
  ProjectLock lock(projectLock(project.slug));
  if (lock.reentered()) return Fail(internal::ReentryError(project.slug));
  return persistProjectUnlocked(project);
}

Result<Project> Manager::UpdateProject(const std::string& slug, const ProjectUpdate& update) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  ProjectLock lock(projectLock(slug));
  if (lock.reentered()) return Fail(internal::ReentryError(slug));
  auto project = loadProjectUnlocked(slug);
  if (!project) return project;
  if (auto st = update(*project); !st) return Fail(st.error());
  // The record lives in the folder that was locked, whatever the callback
  // did to its slug.
  project->slug = slug;
  if (auto st = persistProjectUnlocked(*project); !st) return Fail(st.error());
  return project;
}

Status Manager::persistProjectUnlocked(Project& project) {
  return WhileOpen([&]() -> Status {
    internal::DedupeTracks(project.tracks);
    const Time now = Time::Now();
    project.updated_at = now;
    if (project.created_at.IsZero()) project.created_at = now;
    const std::string dir = filepath::Join(root_, project.slug);
    for (const char* sub : {"", "assets", "tracks", "outputs", "cover", "input"}) {
      if (auto st = files::MkdirAll(filepath::Join(dir, sub)); !st) {
        return FailWrap("failed to create project directory", st.error());
      }
    }
    std::string text;
    try {
      text = json::MarshalIndent(project);
    } catch (const std::exception& e) {
      return FailWrap("failed to marshal metadata", Error(e.what()));
    }
    auto st = files::WriteFileAtomic(filepath::Join(dir, kMetadataFileName), text, 0644);
    if (st) return Ok();
    const auto* step = st.error().FindPayload<files::AtomicWriteStep>();
    switch (step != nullptr ? step->step : files::AtomicWriteStep::kRename) {
      case files::AtomicWriteStep::kCreate:
        return FailWrap("failed to create temp metadata file", st.error());
      case files::AtomicWriteStep::kWrite:
        return FailWrap("failed to write temp metadata", st.error());
      case files::AtomicWriteStep::kMode:
        return FailWrap("failed to set temp metadata permissions", st.error());
      case files::AtomicWriteStep::kClose:
        return FailWrap("failed to close temp metadata", st.error());
      case files::AtomicWriteStep::kRename:
        break;
    }
    return FailWrap("failed to replace metadata file", st.error());
  });
}

void Manager::SetActiveJobs(std::function<std::set<std::string>()> active_jobs) {
  MutexLock lock(jobs_mu_);
  active_jobs_ = std::move(active_jobs);
}

std::set<std::string> Manager::activeJobs() const {
  std::function<std::set<std::string>()> get;
  {
    MutexLock lock(jobs_mu_);
    get = active_jobs_;
  }
  return get ? get() : std::set<std::string>{};
}

void Manager::SetLiveTracks(std::function<std::set<std::string>(const std::string& slug)> live_tracks) {
  MutexLock lock(jobs_mu_);
  live_tracks_ = std::move(live_tracks);
}

std::set<std::string> Manager::liveTracks(const std::string& slug) const {
  std::function<std::set<std::string>(const std::string&)> get;
  {
    MutexLock lock(jobs_mu_);
    get = live_tracks_;
  }
  return get ? get(slug) : std::set<std::string>{};
}

Result<std::shared_ptr<Manager>> NewManager(const std::string& root, logger::Logger log,
                                            const config::DirOptions& dirs) {
  if (str::TrimSpace(root).empty()) return Fail(Error::Invalid("titles root path is required"));
  auto mkdir = [&dirs](const std::string& dir) {
    return dirs.mkdir ? config::mkdirAllWithin(dir, dirs.timeout, dirs.mkdir) : config::mkdirAllWithin(dir, dirs.timeout);
  };
  if (auto st = mkdir(root); !st) return FailWrap("failed to create titles root", st.error());
  if (auto st = mkdir(filepath::Join(root, kQueuesDirName)); !st) {
    return FailWrap("failed to create queues directory", st.error());
  }
  return std::make_shared<Manager>(root, std::move(log));
}

}  // namespace tidemill::titles
