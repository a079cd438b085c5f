// Pieces the units of the title manager share and nothing else calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <cassert>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "models/title.h"
#include "titles/manager.h"

namespace tidemill::titles {

// One project's lock and the thread that holds it, so that a re-entry from
// an update callback is caught instead of hanging forever.
struct Manager::SlugLock {
  Mutex mu;
  std::atomic<std::thread::id> owner{};
};

// Holds a project's lock for its scope; a thread that already holds it gets
// reentered() instead (debug builds abort there).
class Manager::ProjectLock {
 public:
  explicit ProjectLock(SlugLock& lock) TM_NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
    const bool reentry = lock_.owner.load() == std::this_thread::get_id();
    assert(!reentry && "project lock re-entered: an update callback called a locking operation of its project");
    if (reentry) return;
    lock_.mu.Lock();
    lock_.owner.store(std::this_thread::get_id());
    held_ = true;
  }
  ~ProjectLock() TM_NO_THREAD_SAFETY_ANALYSIS {
    if (!held_) return;
    lock_.owner.store(std::thread::id{});
    lock_.mu.Unlock();
  }
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

  bool reentered() const { return !held_; }

 private:
  SlugLock& lock_;
  bool held_ = false;
};

}  // namespace tidemill::titles

namespace tidemill::titles::internal {

// The input folder's archive of the files it imported.
inline constexpr char kArchiveDir[] = ".processed";

// Refuses a slug or track id that is not a single path element.
Status CheckPathElement(std::string_view what, const std::string& name);
// The refusal of a locking call made while this thread holds the lock.
Error ReentryError(const std::string& slug);
// The track `id` as a save left the project, or the failure of one that
// the save dropped as a repeat of another.
Result<Track> SavedTrack(const Project& project, const std::string& id);
// Keeps the first track of each non-empty id and of each non-empty source
// path (compared lower-cased); a track dropped for its source still counts
// as seen under its id.
void DedupeTracks(std::vector<models::TitleTrack>& tracks);
// Whether a track of the project has the source path `rel` by the rule of
// DedupeTracks, so that a track with it would be dropped at the save.
bool RepeatsSource(const Project& project, const std::string& rel);
// The bytes that removing `path` whole would give back to the disk: a
// file's bytes count only when every link of it lies under the path, so a
// file still linked from elsewhere (an archived input that is also a track's
// source) frees nothing.
int64_t FreedByRemoving(const std::string& path);
// The sub-folders the service makes in every project's folder.
inline constexpr const char* kProjectSubfolders[] = {"assets", kTracksDirName, "outputs", "cover", "input"};
// Whether the project folder at `dir` holds nothing but what the service
// makes for every project (its sub-folders, the input folder's README.txt)
// and temporary files of writes that never ended; an empty folder counts
// only with `empty_ok`.
bool HoldsNothingOfTheOperators(const std::string& dir, bool empty_ok = false);

}  // namespace tidemill::titles::internal
