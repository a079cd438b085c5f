// Which sub-folders of one folder may have changed one file of theirs since
// they were last looked at, from the kernel's change notes (inotify), so a
// walk over thousands of folders need not ask the disk about each of them.
//
// A folder counts as unchanged only while its watch has reported nothing of
// the watched file, nor of the folder itself, since the Watch that gave its
// mark. An overflowing note queue makes every folder changed; a watch that
// ends makes its folder changed. Where no notes can be had (another system,
// no inotify instance or watch left) every folder always counts as changed.
//
// The notes only speak of changes made through this machine's kernel to the
// folder's own entry for the file: the caller trusts a mark only for a plain
// file (not a link, one name) on a local file system.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace tidemill::titles {

class FolderWatch {
 public:
  // Watches sub-folders of `root` for changes to their file named `file`.
  FolderWatch(std::string root, std::string file);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The mark of each of `names` (sorted, as a listing of the root gives
  // them) once the notes waiting now are taken in: the mark Watch gave the
  // folder while nothing has changed since, else 0. Folders not named are
  // forgotten and their watches ended.
  std::vector<uint64_t> Marks(const std::vector<std::string>& names) TM_EXCLUDES(mu_);
  // Starts or renews the watch of the folder `name`, to be called before
  // its file is read: a change after the call ends the mark it returns (a
  // note still waiting from before may end it too, which costs only a new
  // look). 0 when the folder cannot be watched.
  uint64_t Watch(const std::string& name) TM_EXCLUDES(mu_);

 private:
  struct Folder {
    int wd = -1;
    uint64_t mark = 0;  // 0: changed since its last Watch
  };
  void drainLocked() TM_REQUIRES(mu_);
  void forgetLocked(std::map<std::string, Folder>::iterator it) TM_REQUIRES(mu_);

  const std::string root_;
  const std::string file_;
  const int fd_;
  Mutex mu_;
  uint64_t next_mark_ TM_GUARDED_BY(mu_) = 0;
  std::map<std::string, Folder> folders_ TM_GUARDED_BY(mu_);
  std::map<int, std::string> names_ TM_GUARDED_BY(mu_);  // watch -> folder name
};

}  // namespace tidemill::titles
