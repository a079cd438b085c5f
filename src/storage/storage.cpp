/*
 * Answers questions about files and removes per-job folders, leaving the tree work to the tree
 * helpers. Calls on one path or one job hand failures back to the caller, while the sweep and
 * usage calls pass over what they cannot read or remove and return a tally. CleanupJob and
 * DeleteOutputDirs go from a job id to its folders; the stale sweep goes the other way, from the
 * folder names found under a root.
 */
#include "base/filepath.h"
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "storage/tree.h"

namespace tidemill::storage {

namespace {

// lstat sees a link itself, so a link whose target is gone still counts as present here, unlike in
// FileExists.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Stale-folder rule for one root; see CollectStaleOutputs.
FolderTally CollectStaleIn(const std::string& root, std::chrono::nanoseconds max_age,
                           const std::set<std::string>& protected_ids) {
  FolderTally tally;
  auto entries = tree::ReadDir(root);
  if (!entries) return tally;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : *entries) {
    if (!entry.is_dir || protected_ids.contains(entry.name)) continue;
    std::string dir = filepath::Join(root, entry.name);
    if (max_age > std::chrono::nanoseconds::zero()) {
      auto newest = tree::NewestModTime(dir);
      // No time could be read, for instance because the folder has just vanished, so its age is
      // unknown and it is left alone.
      if (!newest) continue;
      // An age equal to the limit is stale: with a max_age of 60 minutes, a newest change 59
      // minutes ago keeps the folder and one exactly 60 minutes ago does not. A time in the future
      // gives a negative age and keeps it too.
      if (now - *newest < max_age) continue;
    }
    // Measured first because nothing is left to measure after the removal.
    int64_t size = tree::TreeSize(dir);
    if (tree::RemoveAll(dir)) {
      tally.folders++;
      tally.bytes += size;
    }
  }
  return tally;
}

}  // namespace

Storage::Storage(std::string local_path, std::string temp_dir, logger::Logger log)
    : local_path_(std::move(local_path)), temp_dir_(std::move(temp_dir)), log_(std::move(log)) {}

std::shared_ptr<Storage> NewStorage(const config::Config& cfg, logger::Logger log) {
  return std::make_shared<Storage>(cfg.storage.local_path, cfg.processing.temp_dir, std::move(log));
}

std::string Storage::OutputsRoot() const { return filepath::Join(local_path_, "outputs"); }

std::string Storage::GetOutputPath(const models::JobId& job_id) const {
  return filepath::Join(local_path_, "outputs", job_id.str());
}

std::string Storage::GetTempPath(const models::JobId& job_id) const { return filepath::Join(temp_dir_, job_id.str()); }

Status Storage::CreateDir(const std::string& path) const { return files::MkdirAll(path, 0755); }

Status Storage::DeleteDir(const std::string& path) const { return tree::RemoveAll(path); }

Status Storage::DeleteFile(const std::string& path) const {
  if (::unlink(path.c_str()) == 0) return Ok();
  int unlink_err = errno;
  // unlink refuses folders, so rmdir gets a second try; a folder that still has entries fails here
  // and stays whole.
  if (::rmdir(path.c_str()) == 0) return Ok();
  int rmdir_err = errno;
  // Report why the entry could not go: the folder error unless it was no folder.
  return Fail(Error::FromErrno(rmdir_err != ENOTDIR ? rmdir_err : unlink_err, "remove", path));
}

Result<bool> Storage::FileExists(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. stat follows links, so a dangling link gives false, while a denied
  // parent folder is an error.
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno(errno, "stat", path));
}

Result<FileInfo> Storage::GetFileInfo(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return FileInfo{static_cast<int64_t>(st.st_size), path};
}

Result<std::string> Storage::CalculateChecksum(const std::string& path) const { return files::MD5Hex(path); }

Result<std::vector<std::string>> Storage::ListFiles(const std::string& folder) const {
  std::vector<std::string> paths;
  auto st = tree::Walk(folder, [&paths](const std::string& path, const struct stat* s, const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (!S_ISDIR(s->st_mode)) paths.push_back(path);
    return Ok();
  });
  if (!st) {
    auto partial = std::make_shared<PartialListing>();
    partial->paths = std::move(paths);
    return Fail(st.error().WithPayload<PartialListing>(std::move(partial)));
  }
  return paths;
}

Status Storage::CleanupJob(const models::JobId& job_id) const {
  std::vector<std::string> errors;
  if (auto st = tree::RemoveAll(GetOutputPath(job_id)); !st) {
    errors.push_back("failed to delete output dir: " + st.error().what());
  }
  // Runs even when the output folder could not be removed, so one failure does not leave the other
  // folder untried.
  if (auto st = tree::RemoveAll(GetTempPath(job_id)); !st) {
    errors.push_back("failed to delete temp dir: " + st.error().what());
  }
  if (!errors.empty()) return Fail(Error("cleanup errors: " + str::Join(errors, "; "), Error::Kind::kIO));
  return Ok();
}

FolderTally Storage::CollectStaleOutputs(std::chrono::nanoseconds max_age,
                                         const std::set<std::string>& protected_ids) const {
  FolderTally total;
  // Without the check, an empty local_path_ would make OutputsRoot() the relative path "outputs",
  // and the sweep would delete folders under the working directory.
  for (const std::string& root : {local_path_.empty() ? std::string() : OutputsRoot(), temp_dir_}) {
    if (root.empty()) continue;
    FolderTally t = CollectStaleIn(root, max_age, protected_ids);
    total.folders += t.folders;
    total.bytes += t.bytes;
  }
  return total;
}

FolderTally Storage::OutputUsage() const {
  FolderTally tally;
  if (local_path_.empty()) return tally;
  const std::string root = OutputsRoot();
  auto entries = tree::ReadDir(root);
  if (!entries) return tally;
  for (const auto& entry : *entries) {
    if (!entry.is_dir) continue;
    tally.folders++;
    tally.bytes += tree::TreeSize(filepath::Join(root, entry.name));
  }
  return tally;
}

FolderTally Storage::DeleteOutputDirs(const std::vector<std::string>& job_ids) const {
  FolderTally tally;
  std::unordered_set<std::string> seen;
  for (const auto& id : job_ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    // A name that is not a job id could reach outside the job folders.
    auto job_id = models::JobId::Parse(id);
    if (!job_id) continue;
    for (const std::string& dir : {GetOutputPath(*job_id), GetTempPath(*job_id)}) {
      // RemoveAll also succeeds on a missing path, so without this check absent folders would be
      // counted. An id listed twice whose two folders hold 10 and 5 bytes adds 2 folders and 15
      // bytes in total.
      if (!PathExists(dir)) continue;
      int64_t size = tree::TreeSize(dir);
      if (tree::RemoveAll(dir)) {
        tally.folders++;
        tally.bytes += size;
      }
    }
  }
  return tally;
}

}  // namespace tidemill::storage
