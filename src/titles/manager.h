// The title library's manager: the title projects kept in the titles root,
// one folder per project (named by its slug) with its record in
// metadata.json, its tracks with their source files and covers, the merge of
// platform titles into projects and the clean-up of local files. There is no
// cache: every read goes to disk, and metadata.json is only ever replaced
// whole, so readers never see half a record. The finds keep the keys they
// compare per folder and reuse them only while the file on disk is provably
// the one they were read from, so operator edits are always seen.
//
// Thread-safety: every method may be called from any thread. Writers of one
// project are serialised by that project's lock (one per slug, never
// removed), held from the load to the end of the save; creations are
// serialised across the manager. The project lock is not re-entrant: an
// update callback runs under it and must not call an operation that takes
// the same project's lock (debug builds abort on such a call, others refuse
// it with an error). Readers take no lock. Close marks the manager closed;
// once Close has returned no write of this manager is under way and every
// later write is refused, so a manager that was replaced (after an app reset)
// never writes into the new tree. Its EPUB work (analysis and normalised
// copies) runs on the manager's work context, which ends with the context
// it was built with (the service's stop) or at Close, so neither waits long
// for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "models/title.h"
#include "titles/epub_analysis.h"
#include "titles/find_index.h"
#include "titles/input_folder.h"

namespace tidemill::titles {

// The folder of the four queue files inside the titles root.
inline constexpr const char* kQueuesDirName = ".queues";
inline constexpr const char* kMetadataFileName = "metadata.json";
// The folder of a project's track folders, inside the project's folder.
inline constexpr const char* kTracksDirName = "tracks";

using Project = models::TitleProjectMetadata;
using Track = models::TitleTrack;
using ProjectUpdate = std::function<Status(Project&)>;
using TrackUpdate = std::function<Status(Track&)>;

// What CreateProject takes; not serialised.
struct CreateProjectInput {
  std::string Title{};
  std::string Status{};
  std::string Description{};
  std::string ISBN{};
  std::string AppID{};
  std::string AppName{};
  std::string ContentType{};
  std::string ContentTypeID{};
  bool IsPurchasable = false;
  bool IsSubscription = false;
  std::string RemoteID{};
  std::string RemoteUUID{};
  std::string Preset{};
  bool UploadOnTranscode = false;
};

// The outcome of clearing one project's local files.
struct ClearLocalFilesResult {
  static constexpr const char* kTypeName = "ClearLocalFilesResult";

  std::string slug{};
  std::string title{};
  json::Tally cleared_sources = 0;
  std::vector<std::string> cleared_jobs{};
  // Tracks left whole because queue work on them is still live.
  std::vector<std::string> spared_tracks{};
  bool cleared_processed = false;
  int64_t bytes_freed = 0;
  std::optional<Project> project{};

  template <class V>
  void Fields(V& v) {
    v("slug", slug);
    v("title", title, json::kOmitEmpty);
    v("cleared_sources", cleared_sources);
    v("cleared_jobs", cleared_jobs, json::kEmptyArray);
    v("spared_tracks", spared_tracks, json::kOmitEmpty);
    v("cleared_processed", cleared_processed);
    v("bytes_freed", bytes_freed);
    v("project", project, json::kOmitEmpty);
  }
};

// The outcome of clearing every project's local files.
struct ClearAllLocalFilesResult {
  static constexpr const char* kTypeName = "ClearAllLocalFilesResult";

  json::Tally titles_cleared = 0;
  int64_t bytes_freed = 0;
  std::vector<std::string> cleared_jobs{};
  std::vector<ClearLocalFilesResult> results{};

  template <class V>
  void Fields(V& v) {
    v("titles_cleared", titles_cleared);
    v("bytes_freed", bytes_freed);
    v("cleared_jobs", cleared_jobs, json::kEmptyArray);
    v("results", results, json::kEmptyArray);
  }
};

// What local media occupies; the usage route writes its own keys.
struct LocalDiskUsage {
  int64_t ProcessedFiles = 0;
  int64_t ProcessedBytes = 0;
  int64_t SourceFiles = 0;
  int64_t SourceBytes = 0;
};

// What a collection of archived input files removed.
struct CollectResult {
  int64_t removed = 0;
  int64_t bytes = 0;
};

class Manager {
 public:
  // `stop` ends the manager's EPUB work when it ends.
  Manager(std::string root, logger::Logger log, const Context& stop = Context::Background());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& root() const { return root_; }

  // Runs `write` (a change to the files under the root) unless the manager
  // is closed, then fails with "title manager is closed" without running it.
  // Close waits for a write under way.
  Status WhileOpen(const std::function<Status()>& write) const;

  // Refuses every later write; ends the EPUB work under way and waits for a
  // write under way to end.
  void Close();
  bool closed() const;
  // The context of the manager's EPUB work, for callers that normalise a
  // track's EPUB inside an update callback.
  const Context& work_context() const { return work_; }

  // ---- Projects.

  // root/slug; touches nothing.
  std::string ProjectPath(const std::string& slug) const;
  // The folder of a project's track folders (root/slug/tracks); the folder
  // of a track within its project's folder ("tracks/<id>"), and that folder
  // under the titles root (root/slug/tracks/<id>). Touch nothing; the caller
  // has checked the slug and id as path elements.
  std::string TracksPath(const std::string& slug) const;
  static std::string TrackFolder(const std::string& track_id);
  std::string TrackPath(const std::string& slug, const std::string& track_id) const;
  // Reads the project without a lock. Errors: "failed to read metadata: <cause>",
  // "failed to parse metadata: <cause>", or the refusal of a slug that is not a
  // single path element.
  Result<Project> LoadProject(const std::string& slug) const;
  // Every project in folder-name order; a folder that does not load is
  // skipped with a warning. A root that cannot be read fails unchanged.
  Result<std::vector<Project>> ListProjects() const;
  // The names of the project folders, in the order ListProjects lists
  // them; a root that cannot be read fails unchanged.
  Result<std::vector<std::string>> ProjectFolders() const;
  // The projects of `folders`, each handed to `visit` as soon as it is
  // read, until `visit` answers false: a long list need not stand in
  // memory whole. Skips a folder as ListProjects does. Returns how many of
  // `folders` it went through.
  size_t ForEachProject(std::span<const std::string> folders,
                        const std::function<bool(Project&& project)>& visit) const;
  // The first project (in folder-name order) that matches, or none.
  Result<std::optional<Project>> FindByRemoteID(const std::string& remote_id) const;
  Result<std::optional<Project>> FindByRemoteUUID(const std::string& remote_uuid) const;
  Result<std::optional<Project>> FindByISBN(const std::string& isbn) const;
  // Creates a project, or returns unchanged the one that already carries
  // the platform id, UUID or ISBN. `init`, when given, finishes a new
  // record before its first save, so that a caller with more to set saves
  // once; it runs under the new project's lock (and so must not call the
  // manager's locking operations), never for a project returned unchanged,
  // and an error from it creates nothing and is returned.
  Result<Project> CreateProject(const CreateProjectInput& in, const ProjectUpdate& init = nullptr);
  // A track for CreateProject to add to a project it creates, as AddTrack
  // would and in the creation's one save: `make` builds it from the record
  // as `init` left it, under the same lock as `init`.
  struct FirstTrack {
    std::function<Track(const Project&)> make;
    std::string source_path;
  };
  struct CreatedProject {
    Project project;
    // False: an existing project was returned unchanged and nothing added.
    bool created = false;
    // The first track as saved, or why it is missing: a track that cannot
    // be added leaves the project created without it.
    std::optional<Track> track;
    std::optional<Error> track_error;
  };
  Result<CreatedProject> CreateProject(const CreateProjectInput& in, const ProjectUpdate& init,
                                       const FirstTrack& first);
  Status SaveProject(Project project);
  // Loads, runs `update` on the record, and saves it unless `update` fails.
  Result<Project> UpdateProject(const std::string& slug, const ProjectUpdate& update);

  // ---- Tracks, sources and covers.

  // Adds the track, moving its source file into tracks/<id>/source<ext>.
  // The move is noted in the track folder before it happens, so a restart
  // finishes or undoes an add that was killed (RecoverInterruptedWrites);
  // a failed save moves the file back.
  Result<Track> AddTrack(const std::string& slug, Track track, const std::string& source_path);
  // Notes that tracks/<id>/ (which the caller made) receives an upload for
  // a track to add: until AddTrack saves the track, a restart removes the
  // folder whole.
  Status NoteTrackUpload(const std::string& slug, const std::string& track_id);
  // For start-up, before any write: finishes or undoes the track adds that
  // a killed service left in flight (the record names the track: the add
  // stands; else the source goes back where it came from, an upload goes),
  // and removes the temporary files of uploads, copies and whole-file
  // writes that never ended, and the empty track folders no track names.
  void RecoverInterruptedWrites();
  Result<Track> UpdateTrack(const std::string& slug, const std::string& track_id, const TrackUpdate& update);
  // Notes `message` as the error of a document track; never reports.
  void NoteDocumentTrackIssue(const std::string& slug, const std::string& track_id, const std::string& message);
  std::string GetTrackSourcePath(const std::string& slug, const Track& track) const;
  // The file a document upload sends: the track's normalised copy while it
  // is whole (not empty, and with the hash the track records for it), else
  // the source; empty for a track without a source.
  std::string GetTrackDocumentUploadPath(const std::string& slug, const Track& track) const;
  std::string GetTrackAIOutputDir(const std::string& slug, const std::string& track_id) const;
  std::string GetTrackCaptionsDir(const std::string& slug, const std::string& track_id) const;
  std::string GetTrackCoverPath(const std::string& slug, const Track& track) const;
  // The project's stored cover as a path inside its folder; empty when it
  // has none or the stored path would lead outside.
  std::string GetProjectCoverPath(const std::string& slug, const Project& project) const;
  // Stores the title cover as cover/cover<ext>; returns that relative path.
  Result<std::string> SaveCoverImage(const std::string& slug, std::istream& source, std::string ext);
  Result<std::string> SaveTrackCover(const std::string& slug, const std::string& track_id, std::istream& source,
                                     std::string ext);
  Status importCoverFromPath(const std::string& slug, const std::string& path);
  Status importTrackCoverFromPath(const std::string& slug, const std::string& track_id, const std::string& path);

  // Records on the track whether its captions reached the platform media
  // record: "1" and no error when synced, else "0" with the sync error, the
  // skip reason or a default text.
  Status ApplyCaptionVantyrSyncMetadata(const std::string& slug, const std::string& track_id, bool synced,
                                        std::string_view sync_error, std::string_view skip_reason);

  // ---- Merge of platform titles and chapters.

  Result<Project> ImportFromRemote(const Project& remote);
  // The saved project and whether it was created.
  Result<std::pair<bool, Project>> UpsertCatalogueShell(const Project& remote);
  std::optional<Project> findExistingForRemote(const Project& remote) const;
  Result<Project> applyRemoteShell(const std::string& slug, bool is_new, const Project& remote);
  Result<Project> MergeRemoteTracks(const std::string& slug, const std::vector<Track>& remote_tracks);
  // Updates the tracks matching a remote track by chapter or media id and
  // adds the others. An empty remote media type keeps the local one (a new
  // track takes "video").
  Result<Project> SyncRemoteTrackMetadata(const std::string& slug, const std::vector<Track>& remote_tracks);

  // ---- Local file clean-up and collection. An empty slug means every
  // project.

  Result<ClearLocalFilesResult> ClearLocalFiles(const std::string& slug);
  Result<ClearAllLocalFilesResult> ClearAllLocalFiles();
  CollectResult CollectProcessedArchives(const std::string& slug, std::chrono::nanoseconds max_age);
  LocalDiskUsage MeasureLocalMedia(const std::string& slug) const;
  // The job ids whose local output a track still needs. Fails when the
  // projects cannot be listed (or the one project cannot be loaded): an
  // empty set would let a caller delete every output still waiting for
  // upload.
  Result<std::set<std::string>> JobIDsNeededLocally(const std::string& slug) const;
  std::vector<std::string> ReclaimableOutputJobIDs(const std::string& slug) const;
  std::vector<std::string> TrackOutputJobIDs(const std::string& slug) const;
  // Project folders without metadata.json (left by creations that were
  // killed or failed) that hold nothing but what the service makes for a
  // project: removed, so their slugs are free again. Of `slug` only, or of
  // every folder when it is empty; the names removed, and the bytes given
  // back added to `bytes_freed`.
  std::vector<std::string> ReclaimAbandonedProjectFolders(const std::string& slug, int64_t* bytes_freed);
  // Jobs still running whose folders a clearing must spare; set by the
  // caller that knows the job processor (none: every job counts as ended).
  void SetActiveJobs(std::function<std::set<std::string>()> active_jobs);
  // The ids of the tracks of a project that have live (pending or
  // processing) queue items, whose files a clearing must spare; set by the
  // caller that knows the queues (none: no track has any).
  void SetLiveTracks(std::function<std::set<std::string>(const std::string& slug)> live_tracks);

  // ---- EPUB analysis of document tracks. Measuring and project-wide
  // normalisation run outside the project's lock; applyEPUBNormalize runs
  // the normaliser inside its track update.

  Status applyEPUBWordCount(const std::string& slug, const std::string& track_id, const std::string& src);
  EPUBReanalysis ReanalyzeProjectEPUBs(const std::string& slug);
  Result<std::vector<EPUBTrackLint>> LintProjectEPUBs(const std::string& slug);
  // The saved track, or none (not an EPUB, no project, no such track).
  std::optional<Track> applyEPUBNormalize(const std::string& slug, const std::string& track_id, const std::string& src);
  void ensureProjectLocalEPUBsNormalized(const std::string& slug);
  Result<std::vector<EPUBTrackNormalize>> NormalizeProjectEPUBs(const std::string& slug);

  // ---- Input folder.

  // Creates the project's input folder and its README.txt when missing or
  // empty.
  Status WriteInputReadme(const std::string& slug);
  // root/slug/input; touches nothing.
  std::string InputPath(const std::string& slug) const;
  Status EnsureInputDir(const std::string& slug);
  // What the input folder holds and which tracks its files would fill.
  // Reads without a lock; creates the folder when missing.
  Result<InputScanResult> ScanInput(const std::string& slug);
  // Applies the folder's YAML and cover, attaches or adds its media files
  // and archives what it used into ".processed"; each change takes the
  // project's lock on its own, so other writers may interleave.
  Result<ImportInputResult> ImportInput(const std::string& slug, const ImportInputOptions& options);
  // Copies the file into the track as its source (the file stays), then
  // measures and normalises a document.
  Result<Track> AttachTrackSource(const std::string& slug, const std::string& track_id, const std::string& source,
                                  const AttachTrackOptions& options);
  // Moves folder/name into folder/.processed, never replacing an archived
  // file.
  Status archiveInputFile(const std::string& folder, const std::string& name);

 private:
  class ProjectLock;
  struct SlugLock;

  SlugLock& projectLock(const std::string& slug);
  Mutex& coverLock(const std::string& slug);
  Result<Project> loadProjectUnlocked(const std::string& slug) const;
  // The record of `slug` from the text of its metadata.json.
  static Result<Project> parseProject(const std::string& slug, const std::string& text);
  // The caller holds the slug's lock.
  Status persistProjectUnlocked(Project& project);
  Result<CreatedProject> createProject(const CreateProjectInput& in, const ProjectUpdate& init,
                                       const FirstTrack* first);
  // The refusals of a track to add that need no project.
  static Status checkNewTrack(const Track& track, const std::string& source_path);
  // Refuses a source that belongs to a track of `project` (the record
  // before the add) or of any other project: a file or folder in that
  // track's folder, or its source file, whichever of `paths` (spellings of
  // the source) leads there. Moving it, or clearing it later, would take
  // that track's files from under its record. `in_place` is the source's
  // path in the project when it is taken where it lies (a repeat of that
  // path is refused by its own rule), else empty.
  Status checkSourceOwner(const Project& project, const std::vector<std::string>& paths,
                          const std::string& in_place) const;
  // Where placeTrackLocked moved the source from and to; both empty when it
  // stayed where it was.
  struct PlacedTrack {
    std::string id;
    std::string moved_from;
    std::string moved_to;
    std::string track_dir;
    bool made_track_dir = false;
  };
  // Undoes a placement whose save failed: the source goes back, and the
  // track folder the placement made goes unless the source could not leave.
  void unplaceTrack(const PlacedTrack& placed);
  // Places the track's source in the project folder of `slug`, analyses a
  // document, and appends the track to `project`, which the caller saves.
  // The caller holds the slug's lock.
  Result<PlacedTrack> placeTrackLocked(const std::string& slug, Project& project, Track track,
                                       const std::string& source_path);
  Result<ClearLocalFilesResult> clearLocalFilesLocked(const std::string& slug);
  // What a track add is about to do, noted in the track folder first.
  struct AddNote {
    std::string from{};  // the operator's file, absolute
    std::string to{};    // where it goes, absolute
    bool new_folder = false;  // the add made the track folder
    bool upload = false;      // the folder receives an upload instead
  };
  static std::string addNotePath(const std::string& track_dir);
  Status noteTrackAdd(const std::string& track_dir, const AddNote& note);
  // The add is done (or undone): its note goes.
  static void endTrackAdd(const std::string& track_dir);
  // Finishes or undoes the noted add of `track_id`; `named` holds the
  // track ids the record names. The caller holds the slug's lock.
  void finishTrackAddLocked(const std::string& slug, const std::set<std::string>& named,
                            const std::string& track_id);
  std::vector<Project> projectsForCleanup(const std::string& slug) const;
  // The first of base, base-1, base-2, ... that names no folder, or a
  // folder that a killed or failed creation left without a record and that
  // holds nothing of the operator's: the new project takes that folder as it
  // is, so a creation tried again gets the name the first try chose.
  std::string uniqueSlug(const std::string& base) const TM_REQUIRES(create_mu_);
  // Whether the project folder of `slug` has no record and holds nothing of
  // the operator's (an empty folder counts as such).
  bool abandonedFolder(const std::string& slug) const TM_REQUIRES(create_mu_);
  // Where a stored relative path leads inside the project, or empty when it
  // would lead outside it.
  std::string insideProject(const std::string& slug, const std::string& rel) const;
  Result<std::string> writeCoverFile(const std::string& dir, std::istream& source, const std::string& name);
  std::set<std::string> activeJobs() const;
  std::set<std::string> liveTracks(const std::string& slug) const;
  // The first project in folder-name order whose key equals `want` (see
  // FindIndex).
  Result<std::optional<Project>> findFirst(FindKey key, const std::string& want) const;

  const std::string root_;
  const logger::Logger logger_;
  // Ends with the stop context given at construction, or at Close.
  const Context work_;
  // Held shared by writers for the whole write, exclusively by Close.
  mutable SharedMutex mu_;
  bool closed_ TM_GUARDED_BY(mu_) = false;
  // Guards the table of per-slug locks only.
  mutable Mutex project_mu_;
  std::map<std::string, std::unique_ptr<SlugLock>> project_locks_ TM_GUARDED_BY(project_mu_);
  // Cover writes of one project never interleave: held from the file write
  // to the record's update, and taken before the project's lock.
  std::map<std::string, std::unique_ptr<Mutex>> cover_locks_ TM_GUARDED_BY(project_mu_);
  // Serialises creations: the finds, the choice of the slug and the first
  // save.
  Mutex create_mu_;
  // The find keys of every project folder last seen, by folder name.
  FindIndex find_index_;
  mutable Mutex jobs_mu_;
  std::function<std::set<std::string>()> active_jobs_ TM_GUARDED_BY(jobs_mu_);
  std::function<std::set<std::string>(const std::string&)> live_tracks_ TM_GUARDED_BY(jobs_mu_);
};

// Builds the manager on `root`, creating the root and its ".queues" (mode
// 0755) within the bound of `dirs` (the root may lie on a network share).
// Errors: "titles root path is required", "failed to create titles root:
// <cause>", "failed to create queues directory: <cause>".
// `stop` ends the manager's EPUB work when it ends (see Manager).
Result<std::shared_ptr<Manager>> NewManager(const std::string& root, logger::Logger log,
                                            const config::DirOptions& dirs = {},
                                            const Context& stop = Context::Background());

// Byte counts for logs and answers: "1023 B", "1.5 KB", "1.0 MB".
std::string FormatBytes(int64_t n);

}  // namespace tidemill::titles
