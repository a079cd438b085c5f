/*
 * Stores each title project as a folder under one root with its record in a JSON file, and
 * creates, lists, finds and updates those records. Reads parse the file afresh or go through the
 * find index, and drop repeated tracks on the way. Saves here meet in persistProjectUnlocked,
 * which runs under the project's lock and inside WhileOpen, so Close can wait for them and refuse
 * later ones. Locks are taken in the order create_mu_, then the project's lock, then mu_. Methods
 * with "Unlocked" in their name take no project lock and do not check the slug, which is their
 * caller's part.
 */
#include "base/text_form.h"
#include "titles/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "titles/media.h"
#include "titles/project_internal.h"
#include "titles/rules.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

namespace internal {

// Public operations that take a slug call this before they join it to the root or look up its
// lock, so a refused name leaves no entry in the lock table.
Status CheckPathElement(std::string_view what, const std::string& name) {
  if (files::IsSafePathElement(name)) return Ok();
  return Fail(Error::Invalid(fmt::format("invalid {} {}: must be a single path element", what, textform::Quote(name))));
}

// Returned when a ProjectLock reports that this thread already holds it; callers leave with it
// before they read or change the record.
Error ReentryError(const std::string& slug) {
  return Error(fmt::format("project {} is already locked by this thread", textform::Quote(slug)));
}

// Looks the track up again after a save, because the save runs DedupeTracks and may have dropped
// the track that was just appended. The answer is a copy, so it outlives changes to the project.
Result<Track> SavedTrack(const Project& project, const std::string& id) {
  if (const Track* t = project.FindTrack(id)) return *t;
  return Fail(Error(fmt::format("track {} repeats the source of another track", id)));
}

// Keeps the first track of each id and of each source path, in list order, with paths compared
// without regard to letter case. An empty id or path never counts as a repeat. A track dropped for
// its source still claims its id: of (a, X.epub), (b, x.epub), (b, y.mp4) only the first stays,
// the second for its source and the third for the id b.
void DedupeTracks(std::vector<Track>& tracks) {
  if (tracks.size() < 2) return;
  // Most lists hold no repeat: find that out without touching the list.
  std::vector<std::string_view> ids;
  // Lower-cased copies need strings of their own, while the ids are views into `tracks` and are
  // used only before any track is moved.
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
    // This test comes before the source is noted, so a track dropped for its id does not claim its
    // path: of (a, x), (a, y), (b, y) the first and third stay.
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

// Uses the same letter-case rule as DedupeTracks, so it tells beforehand whether a track with this
// path would be dropped at the save. An empty path repeats nothing.
bool RepeatsSource(const Project& project, const std::string& rel) {
  if (rel.empty()) return false;
  const std::string want = str::ToLowerUnicode(rel);
  return std::any_of(project.tracks.begin(), project.tracks.end(),
                     [&](const Track& t) { return !t.source_path.empty() && str::ToLowerUnicode(t.source_path) == want; });
}

}  // namespace internal

// The find index is built from the member root_, not from the parameter, which has been moved from
// by then; this relies on root_ and logger_ being declared before find_index_. A null logger
// becomes a discarding one, so the methods use logger_ without a test.
Manager::Manager(std::string root, logger::Logger log, const Context& stop)
    : root_(std::move(root)),
      logger_(log ? std::move(log) : logger::Discard()),
      work_(Context::WithCancel(stop)),
      find_index_(root_, logger_) {}

Manager::~Manager() = default;

// The shared lock spans both the test of closed_ and the whole write, so Close cannot slip in
// between. `write` must not call Close on the same manager: it would wait for the lock its own
// thread holds.
Status Manager::WhileOpen(const std::function<Status()>& write) const {
  ReaderLock lock(mu_);
  if (closed_) return Fail(Error("title manager is closed"));
  return write();
}

void Manager::Close() {
  // A write under way may be reading an EPUB: it ends that first.
  work_.Cancel();
  MutexLock lock(mu_);
  closed_ = true;
}

bool Manager::closed() const {
  ReaderLock lock(mu_);
  return closed_;
}

// The reference stays good after project_mu_ is released, because the map owns each lock through a
// pointer and entries stay for the manager's life. Only the lookup happens under project_mu_; the
// caller takes the slug's lock afterwards.
Manager::SlugLock& Manager::projectLock(const std::string& slug) {
  MutexLock lock(project_mu_);
  auto& entry = project_locks_[slug];
  if (!entry) entry = std::make_unique<SlugLock>();
  return *entry;
}

// Shares the table guard with projectLock but hands out a separate mutex, so holding a project's
// cover lock does not by itself hold its project lock.
Mutex& Manager::coverLock(const std::string& slug) {
  MutexLock lock(project_mu_);
  auto& entry = cover_locks_[slug];
  if (!entry) entry = std::make_unique<Mutex>();
  return *entry;
}

std::string Manager::ProjectPath(const std::string& slug) const { return filepath::Join(root_, slug); }

std::string Manager::TracksPath(const std::string& slug) const {
  return filepath::Join(ProjectPath(slug), kTracksDirName);
}

std::string Manager::TrackFolder(const std::string& track_id) { return filepath::Join(kTracksDirName, track_id); }

std::string Manager::TrackPath(const std::string& slug, const std::string& track_id) const {
  return filepath::Join(ProjectPath(slug), TrackFolder(track_id));
}

Result<Project> Manager::LoadProject(const std::string& slug) const {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  return loadProjectUnlocked(slug);
}

// Expects a checked slug or a name read from the root's own listing. It needs no lock against
// writers, since the record is replaced whole.
Result<Project> Manager::loadProjectUnlocked(const std::string& slug) const {
  auto text = files::ReadFile(filepath::Join(root_, slug, kMetadataFileName));
  if (!text) return FailWrap("failed to read metadata", text.error());
  return parseProject(slug, *text);
}

// Also handed to the find index, hence static and free of manager state. A record without a slug
// takes its folder's name, and repeated tracks are dropped in memory only; the file keeps them
// until the next save.
Result<Project> Manager::parseProject(const std::string& slug, const std::string& text) {
  auto project = json::FromText<Project>(text);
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
    // Leaves out "." and "..", and also the queues folder, which shares this root.
    if (name.empty() || name[0] == '.') continue;
    bool dir = ent->d_type == DT_DIR;
    // Some file systems report no entry type. lstat settles it without following links, so a link
    // to a folder stays out here too; a name that cannot be tested is left out.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat sb{};
      dir = ::lstat(filepath::Join(root, name).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    }
    if (dir) names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, and the finds answer with the first match, so sorting keeps their
  // answer the same from call to call.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> Manager::ProjectFolders() const { return ProjectFolderNames(root_); }

// The count includes folders that did not load and the one at which `visit` stopped, so a caller
// can go on from that offset. With five folders, the second unreadable and `visit` answering false
// on the third, it returns 3.
size_t Manager::ForEachProject(std::span<const std::string> folders,
                              const std::function<bool(Project&&)>& visit) const {
  size_t gone = 0;
  for (const auto& name : folders) {
    ++gone;
    auto p = loadProjectUnlocked(name);
    if (!p) {
      logger_->warn("Skipping title project {}: {}", name, p.error().what());
      continue;
    }
    if (!visit(std::move(*p))) break;
  }
  return gone;
}

Result<std::vector<Project>> Manager::ListProjects() const {
  auto folders = ProjectFolders();
  if (!folders) return Fail(folders.error());
  std::vector<Project> projects;
  projects.reserve(folders->size());
  ForEachProject(*folders, [&](Project&& p) {
    projects.push_back(std::move(p));
    return true;
  });
  return projects;
}

// Lists the folders anew on each call, so created and removed projects are noticed. The index gets
// two ways to a record: loading it by folder name, or parsing text it already has.
Result<std::optional<Project>> Manager::findFirst(FindKey key, const std::string& want) const {
  auto names = ProjectFolderNames(root_);
  if (!names) return Fail(names.error());
  return find_index_.FindFirst(
      key, want, *names, [this](const std::string& name) { return loadProjectUnlocked(name); }, parseProject);
}

Result<std::optional<Project>> Manager::FindByRemoteUUID(const std::string& remote_uuid) const {
  if (remote_uuid.empty()) return std::optional<Project>();
  return findFirst(FindKey::kRemoteUUID, remote_uuid);
}

// An id of nothing but blanks answers none without reading the disk; any other id is searched for
// exactly as given, blanks included.
Result<std::optional<Project>> Manager::FindByRemoteID(const std::string& remote_id) const {
  if (str::TrimSpace(remote_id).empty()) return std::optional<Project>();
  return findFirst(FindKey::kRemoteID, remote_id);
}

// Normalises the number first, as createProject does before it stores one, so differently written
// forms of one ISBN can meet.
Result<std::optional<Project>> Manager::FindByISBN(const std::string& isbn) const {
  const std::string want = NormalizeISBN(isbn);
  if (want.empty()) return std::optional<Project>();
  return findFirst(FindKey::kISBN, want);
}

// Tries base, base-1, base-2 and so on. If "dune" has a record and "dune-1" does not exist, the
// answer is "dune-1". Nothing is created here, so the name is only held by create_mu_ until the
// caller's save makes the folder.
std::string Manager::uniqueSlug(const std::string& base) const {
  for (long n = 0;; ++n) {
    const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
    if (IsReservedSlug(candidate)) continue;
    const std::string dir = filepath::Join(root_, candidate);
    struct stat sb{};
    // lstat also sees plain files and dangling links, and these take the name as a project would;
    // only a real folder can be taken over.
    if (::lstat(dir.c_str(), &sb) == 0) {
      if (S_ISDIR(sb.st_mode) && abandonedFolder(candidate)) return candidate;
      continue;
    }
    // Absent, or a root that cannot be tested at all: the save that follows
    // reports the real failure, so the search ends here either way.
    return candidate;
  }
}

bool Manager::abandonedFolder(const std::string& slug) const {
  const std::string dir = ProjectPath(slug);
  struct stat sb{};
  if (::lstat(filepath::Join(dir, kMetadataFileName).c_str(), &sb) == 0) return false;
  if (!internal::HoldsNothingOfTheOperators(dir, true)) return false;
  logger_->info("Taking over project folder {}: it has no metadata.json and holds nothing else", slug);
  return true;
}

// Passes no first track, so there is no track outcome to report, and gives back the project
// whether it was created or found.
Result<Project> Manager::CreateProject(const CreateProjectInput& in, const ProjectUpdate& init) {
  auto made = createProject(in, init, nullptr);
  if (!made) return Fail(made.error());
  return std::move(made->project);
}

Result<Manager::CreatedProject> Manager::CreateProject(const CreateProjectInput& in, const ProjectUpdate& init,
                                                       const FirstTrack& first) {
  return createProject(in, init, &first);
}

// Holds create_mu_ from the finds to the end of the first save; otherwise two creations for one
// platform id could both find nothing and make two projects. A failed track is reported in
// track_error and the project is still saved, while a failed `init` or save fails the whole
// creation.
Result<Manager::CreatedProject> Manager::createProject(const CreateProjectInput& in, const ProjectUpdate& init,
                                                       const FirstTrack* first) {
  if (in.Title.empty()) return Fail(Error::Invalid("title is required"));
  if (in.AppID.empty()) return Fail(Error::Invalid("app_id is required"));
  MutexLock creating(create_mu_);
  // Looks by platform id, then UUID, then ISBN. Each step returns on an error as well as on a
  // match, so a failed search is never taken for "no such project", which would create a
  // duplicate.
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
      // The check needs no files and comes first, so a refused track leaves its source where it
      // was.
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
        // An empty moved_to means the source was used where it lay and counts as already back. If
        // moving it back fails, the folder is kept, because the source file is still inside.
        const bool back = placed->moved_to.empty() || moveFile(placed->moved_to, placed->moved_from);
        std::error_code ec;
        if (back) fs::remove_all(ProjectPath(slug), ec);
      }
      return Fail(st.error());
    }
    if (placed) {
      // The add's note goes only after the save, since until the record names the track a restart
      // needs the note to undo the move.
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
  // The outcome of writing the README is dropped: the record is already on disk, so a failure
  // there does not fail the creation.
  made.project = std::move(p);
  made.created = true;
  return made;
}

// Replaces the whole record with the one given, so changes saved since the caller loaded it are
// lost; UpdateProject is the way to change a record that others may write. It works on its own
// copy, so the caller does not see the new timestamps.
Status Manager::SaveProject(Project project) {
  if (project.slug.empty()) return Fail(Error::Invalid("project slug is required"));
  if (auto st = internal::CheckPathElement("project slug", project.slug); !st) return st;
  ProjectLock lock(projectLock(project.slug));
  if (lock.reentered()) return Fail(internal::ReentryError(project.slug));
  return persistProjectUnlocked(project);
}

// Holds the lock from load to save, so two updates of one project cannot overwrite each other. The
// returned record is the saved one, with its new updated_at and without repeated tracks.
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

// Changes the caller's record in place before writing it: repeats go and the timestamps are set.
// On a closed manager the body never runs, so neither the record nor the disk is touched.
Status Manager::persistProjectUnlocked(Project& project) {
  return WhileOpen([&]() -> Status {
    internal::DedupeTracks(project.tracks);
    const Time now = Time::Now();
    project.updated_at = now;
    if (project.created_at.IsZero()) project.created_at = now;
    const std::string dir = filepath::Join(root_, project.slug);
    if (auto st = files::MkdirAll(dir); !st) return FailWrap("failed to create project directory", st.error());
    // Runs at every save, so a subfolder that was deleted comes back with the next one.
    for (const char* sub : internal::kProjectSubfolders) {
      if (auto st = files::MkdirAll(filepath::Join(dir, sub)); !st) {
        return FailWrap("failed to create project directory", st.error());
      }
    }
    std::string text;
    // Turns an exception into an error result. The text is complete before the file is opened, so
    // a record that cannot be written as JSON leaves the old file as it was.
    try {
      text = json::ToFileText(project);
    } catch (const std::exception& e) {
      return FailWrap("failed to marshal metadata", Error(e.what()));
    }
    auto st = files::WriteFileAtomic(filepath::Join(dir, kMetadataFileName), text, 0644);
    if (st) return Ok();
    // The error may carry the step that failed, which picks the message. Without one it is treated
    // as a failed rename and shares the message after the switch.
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

// Copies the callback under jobs_mu_ and calls it after release, so it may take its own locks, or
// even set a new callback, without a deadlock. With none set the answer is an empty set.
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

// Works as activeJobs does, with the call again outside jobs_mu_, but asks about one project.
std::set<std::string> Manager::liveTracks(const std::string& slug) const {
  std::function<std::set<std::string>(const std::string&)> get;
  {
    MutexLock lock(jobs_mu_);
    get = live_tracks_;
  }
  return get ? get(slug) : std::set<std::string>{};
}

// A blank root is refused before anything is created; any other is used untrimmed. Both folders
// must exist before the manager is built, so a failure leaves no manager, though the root may
// already have been made.
Result<std::shared_ptr<Manager>> NewManager(const std::string& root, logger::Logger log,
                                            const config::DirOptions& dirs, const Context& stop) {
  if (str::TrimSpace(root).empty()) return Fail(Error::Invalid("titles root path is required"));
  // The time bound is passed to each call, so it applies to the root and the queues folder
  // separately.
  auto mkdir = [&dirs](const std::string& dir) { return config::mkdirAllWithin(dir, dirs.timeout, dirs.mkdir); };
  if (auto st = mkdir(root); !st) return FailWrap("failed to create titles root", st.error());
  if (auto st = mkdir(filepath::Join(root, kQueuesDirName)); !st) {
    return FailWrap("failed to create queues directory", st.error());
  }
  return std::make_shared<Manager>(root, std::move(log), stop);
}

}  // namespace tidemill::titles
