// File helpers shared by every package: whole-file reads, atomic whole-file
// writes (temporary file in the same folder, flush, rename) and the strict
// forms that ids and names must have before they become paths. All functions
// are thread-safe; concurrent atomic writes of one path leave one whole file.
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tidemill::files {

Result<std::string> ReadFile(const std::filesystem::path& path);
// Reads the file from start to end and hands each chunk to `chunk` as it
// arrives, so a large file never sits whole in memory. Fails with the open or
// read error ("open PATH: ...", "read PATH: ...").
Status ReadChunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& chunk);
// The digest of the whole file as lower-case hex digits (32 for MD5, 64 for
// SHA-256), read chunk by chunk. Fails with the read error of ReadChunks.
Result<std::string> MD5Hex(const std::filesystem::path& path);
Result<std::string> SHA256Hex(const std::filesystem::path& path);
// Whether WriteFileAtomic flushes the data to stable storage before the
// rename. Without the flush a power loss may leave the file empty or cut
// short, though never half old and half new: only files that are rebuilt
// from their sources when they are found damaged, and that no reader trusts
// unchecked, go without it. kGrouped flushes as kYes unless a SyncGroup is
// open on the thread, which then flushes the file (still there) at its
// commit: for short-lived files whose reader copes with one cut short, such
// as a note that a restart reads only when its writer was killed.
enum class Flush { kYes, kNo, kGrouped };
// Replaces `path` atomically with `data`. The file gets `mode` (0644 unless
// told otherwise); a crash leaves either the old or the new file, never half
// (with Flush::kNo only while the system keeps running: see Flush).
// The data goes first to a temporary file ".NAME.tmp-XXXXXXXX" beside it;
// such files left by writers that were killed are removed here too (see
// RemoveStaleTemps).
// Its errors carry an AtomicWriteStep payload naming the step that failed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
                       Flush flush = Flush::kYes);
// WriteFileAtomic of `name` inside the folder open at `dir_fd`: the
// temporary file is created without following a link, and every step names
// its file through the descriptor, so the write never leaves that folder,
// whatever its path names by then. `dir` is the folder's path, used in
// messages and by sync groups.
Status WriteFileAtomicAt(int dir_fd, const std::filesystem::path& dir, const std::string& name, std::string_view data,
                         mode_t mode = 0644, Flush flush = Flush::kYes);
// WriteFileAtomicAt for data that `fill` writes to the open temporary file;
// a failed `fill` replaces nothing.
Status WriteFileAtomicAtWith(int dir_fd, const std::filesystem::path& dir, const std::string& name, mode_t mode,
                             Flush flush, const std::function<Status(int fd)>& fill);
// WriteFileAtomic for data read from `source` to its end, piece by piece, and
// always flushed: a source that fails before its end replaces nothing.
Status WriteFileAtomicFrom(const std::filesystem::path& path, std::istream& source, mode_t mode = 0644);
// Flushes the folder's entries to stable storage, so that a rename in it
// outlives a power loss. Best effort: a folder that cannot be synced is left.
// Inside a SyncGroup the folder is only noted for the group's commit.
void SyncFolder(const std::filesystem::path& dir);
// Gathers the syncs of a run of writes made on one thread (an import of
// many books), so that the run pays for one pass of syncs instead of a
// few for each write. While a group is open on a thread, SyncFolder there
// notes its folder, WriteFileAtomic with Flush::kGrouped notes its file,
// and every flushed WriteFileAtomic notes its folder, so that its rename
// lasts too. Commit syncs the noted files, then the noted folders, or, when
// there are many, their whole file system at once; whoever opened the group
// commits before it reports the writes as done, and fails what it reports
// when the commit fails: a sync that fails means the disk may not hold what
// was written. A noted path that is gone or cannot be opened is passed over
// (best effort, as SyncFolder). The group commits what is left when it
// closes, where no one hears of a failure. A group opened inside another
// joins it. Belongs to the thread that made it.
class SyncGroup {
 public:
  SyncGroup();
  ~SyncGroup();
  SyncGroup(const SyncGroup&) = delete;
  SyncGroup& operator=(const SyncGroup&) = delete;
  // Every noted path is synced even after a failure; the first failure
  // ("sync PATH: ...") is returned.
  [[nodiscard]] Status Commit();
};
// How a group's commit flushes an open file or folder: fsync, or, with
// `whole_file_system`, syncfs of the file system it lies on. Answers 0 or
// -1 with errno set, as those calls do. A write-back error cannot be made
// on demand, so tests put in a function that fails; none restores the
// system calls. Returns the function that was in place (null: the system
// calls).
using GroupSyncFunction = int (*)(int fd, bool whole_file_system);
GroupSyncFunction SetGroupSyncFunction(GroupSyncFunction sync);
// Which step of WriteFileAtomic failed, for callers that word each step.
struct AtomicWriteStep : Error::Payload {
  enum Step { kCreate, kWrite, kMode, kClose, kRename };
  explicit AtomicWriteStep(Step s) : step(s) {}
  Step step;
};
// Removes the temporary files that WriteFileAtomic leaves beside `path` when
// its writer dies mid-write: exactly ".NAME.tmp-" plus eight hex digits, and
// regular files only; a temporary file that a writer of this process is
// writing now is left alone. Loaders of files written with WriteFileAtomic
// call it, so litter goes at the next load as well as at the next write.
// Best effort: a folder that cannot be read is left as it is.
void RemoveStaleTemps(const std::filesystem::path& path);
// RemoveStaleTemps for the file `name` of the folder open at `dir_fd`.
void RemoveStaleTempsAt(int dir_fd, std::string_view name);
// RemoveStaleTemps for every file name in `dir` ending in `suffix`, also
// files that were never written whole (a first write that died).
void RemoveStaleTempsIn(const std::filesystem::path& dir, std::string_view suffix);
// Creates the folder and its missing parents with mode 0755; a folder that
// is already there is success, anything else in the way is an error.
Status MkdirAll(const std::filesystem::path& path, mode_t mode = 0755);

// True for a canonical lower-case version-4-style UUID text
// (8-4-4-4-12 hex digits); job and track ids must have this form.
bool IsCanonicalUUID(std::string_view s);
// True for a name that may stand as one path element: not empty, not "." or
// "..", no "/" or "\\" and no NUL, and not longer than a file name may be
// (255 bytes), so that it never fails later as a name too long.
bool IsSafePathElement(std::string_view s);
// True for a quality-level name: 1 to 64 letters, digits, '-' or '_'.
bool IsSafeLevelName(std::string_view s);
// True when `child` (made absolute and clean) lies inside `parent` or is it.
bool IsWithin(const std::filesystem::path& parent, const std::filesystem::path& child);

// A fresh name for a file an upload streams into before it takes its own
// name: ".upload-<uuid>.tmp".
std::string UploadTempName();
// Removes the upload temporaries (regular files named ".upload-<uuid>.tmp")
// that a service killed mid-upload left in `folder`. For start-up, before
// any upload is read: an upload being read has such a name too.
void RemoveStaleUploadTemps(const std::string& folder);

}  // namespace tidemill::files
