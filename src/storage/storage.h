// Storage answers questions about files on local disk and removes the
// per-job folders that transcoding leaves behind: every job owns its output
// folder <data folder>/outputs/<job id> and its scratch folder
// <scratch folder>/<job id>. Storage holds no mutable state and takes no
// locks, so any thread may call it; keeping the folders of running jobs out
// of clean-up is the caller's duty (pass their ids as protected).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filepath.h"
#include "logger/logger.h"
#include "models/job_id.h"

namespace tidemill::config {
class Config;
}

namespace tidemill::storage {

// Size and the path asked for of one file.
struct FileInfo {
  int64_t size = 0;
  std::string path;
};

// Job folders counted and the bytes of the regular files inside them.
struct FolderTally {
  int64_t folders = 0;
  int64_t bytes = 0;
};

// Carried by a ListFiles failure: the paths found before the walk stopped.
struct PartialListing : Error::Payload {
  std::vector<std::string> paths;
};

class Storage {
 public:
  // `local_path` is the data folder (storage.local_path), `temp_dir` the
  // scratch folder (processing.temp_dir). An empty root counts as not
  // configured: the clean-up and usage questions leave it out.
  Storage(std::string local_path, std::string temp_dir, logger::Logger log);

  const std::string& local_path() const { return local_path_; }
  const std::string& temp_dir() const { return temp_dir_; }

  std::string GetOutputPath(const models::JobId& job_id) const;
  std::string GetTempPath(const models::JobId& job_id) const;
  // The elements joined with "/" and cleaned; empty elements are skipped.
  template <class... S>
  std::string JoinPath(const S&... elems) const {
    return filepath::Join(elems...);
  }

  // Creates the folder and its parents (mode 0755); an existing folder is fine.
  Status CreateDir(const std::string& path) const;
  // Removes the folder with everything in it; a missing folder is fine.
  Status DeleteDir(const std::string& path) const;
  // Removes one file or one empty folder.
  Status DeleteFile(const std::string& path) const;
  // false without error when the path does not exist.
  Result<bool> FileExists(const std::string& path) const;
  Result<FileInfo> GetFileInfo(const std::string& path) const;
  // MD5 of the whole file as 32 lower-case hex digits.
  Result<std::string> CalculateChecksum(const std::string& path) const;
  // Full paths of every entry below `folder` that is not a folder, in
  // lexical order of names, links not followed. On failure the error carries
  // a PartialListing with the paths found before it.
  Result<std::vector<std::string>> ListFiles(const std::string& folder) const;

  // Removes the job's output and scratch folders.
  Status CleanupJob(const models::JobId& job_id) const;

  // Removes every folder directly under <data folder>/outputs and the
  // scratch folder whose name is not protected and that is stale: always
  // when `max_age` <= 0, otherwise when nothing in its tree changed within
  // `max_age`. Plain files and links are never touched. Never fails.
  FolderTally CollectStaleOutputs(std::chrono::nanoseconds max_age,
                                  const std::set<std::string>& protected_ids = {}) const;
  // Number of folders directly under <data folder>/outputs and their bytes.
  FolderTally OutputUsage() const;
  // Removes the output and scratch folders of each distinct canonical job id
  // of the list; only successful removals count. Never fails.
  FolderTally DeleteOutputDirs(const std::vector<std::string>& job_ids) const;

 private:
  std::string OutputsRoot() const;

  std::string local_path_;
  std::string temp_dir_;
  logger::Logger log_;
};

// The service's Storage on the loaded configuration's data folder
// (storage.local_path) and scratch folder (processing.temp_dir); both are
// fixed once the configuration is loaded.
std::shared_ptr<Storage> NewStorage(const config::Config& cfg, logger::Logger log);

}  // namespace tidemill::storage
