// Folder-tree helpers behind Storage: lexical path cleaning, a walk in name
// order that never follows symbolic links, tolerant measuring of sizes and
// modification times, and removal of a whole tree that stays inside the tree
// it was given even when entries are swapped for links while it runs.
// All functions are stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

#include "base/error.h"

namespace tidemill::storage::tree {

// Visits `root` and then, for a folder, every entry below it in byte order of
// names; links are reported, never followed. `st` is null when the entry
// could not be examined (then `err` says why); a folder that cannot be read
// is visited a second time with that error. A visitor that returns an error
// stops the walk with it.
using WalkFn = std::function<Status(const std::string& path, const struct stat* st, const Error* err)>;
Status Walk(const std::string& root, const WalkFn& fn);

// One entry of a folder: its name and whether it is a folder itself (a link
// to a folder is not).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// The entries of `path` ("." and ".." left out) sorted by name, byte by
// byte.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Sum of the sizes of every entry below `root` that is not a folder;
// whatever cannot be read is skipped.
int64_t TreeSize(const std::string& root);

// Latest modification time of any entry in the tree, `root` included;
// nothing when not a single entry could be examined.
std::optional<std::chrono::system_clock::time_point> NewestModTime(const std::string& root);

// Removes `path` with everything in it: a missing path is
// no error; a link is removed, not its target. Removes what it can and
// returns the first failure.
Status RemoveAll(const std::string& path);

}  // namespace tidemill::storage::tree
