/*
 * Walks folder trees and removes them, treating a symbolic link inside a tree as an entry of its
 * own. Walk reports to a callback, and TreeSize and NewestModTime use callbacks that skip errors
 * to get a best-effort answer. RemoveAll works down through open folder descriptors and keeps
 * going past failures. Both read a folder's names in full before acting on them, so no directory
 * stream is open while entries are visited or deleted.
 */
#include "base/filepath.h"
#include "storage/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tidemill::storage::tree {

namespace {

std::string JoinName(const std::string& dir, const std::string& name) {
  return filepath::Clean(dir + "/" + name);
}

// Names of a folder's entries without "." and "..", from an open folder
// descriptor (which stays open; the stream works on a duplicate).
Result<std::vector<std::string>> ReadNamesAt(int dir_fd, const std::string& display_path) {
  // closedir also closes the descriptor under the stream, and callers may still need dir_fd
  // afterwards. The duplicate shares its read position with dir_fd, hence the rewind before
  // reading.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Fail(Error::FromErrno(errno, "open", display_path));
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    int e = errno;
    ::close(dup_fd);
    return Fail(Error::FromErrno(e, "open", display_path));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return Fail(Error::FromErrno(e, "readdirent", display_path));
      }
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Result<std::vector<std::string>> ReadNames(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  auto names = ReadNamesAt(fd, path);
  ::close(fd);
  return names;
}

// Calls fn for a folder before its contents. If the names cannot be read, fn gets the same folder
// a second time, with the error: returning Ok passes over the contents, and a failure from any
// call ends the whole walk.
Status WalkFrom(const std::string& path, const struct stat& st, const WalkFn& fn) {
  if (!S_ISDIR(st.st_mode)) return fn(path, &st, nullptr);
  if (auto s = fn(path, &st, nullptr); !s) return s;
  auto names = ReadNames(path);
  if (!names) {
    const Error err = names.error();
    return fn(path, &st, &err);
  }
  // The order is by name within one folder, not by full path: a folder a holding z, beside a file
  // a.txt, gives a, a/z, a.txt, although "a.txt" sorts before "a/z" as text.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::string child = JoinName(path, name);
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) {
      const Error err = Error::FromErrno(errno, "lstat", child);
      if (auto s = fn(child, nullptr, &err); !s) return s;
      continue;
    }
    if (auto s = WalkFrom(child, cst, fn); !s) return s;
  }
  return Ok();
}

// Empties the folder open as `dir_fd`. Every step goes through descriptors
// and refuses to follow links, so a sub-folder replaced by a link while we
// work is unlinked rather than entered.
Status RemoveContentsAt(int dir_fd, const std::string& display_path) {
  auto names = ReadNamesAt(dir_fd, display_path);
  if (!names) return Fail(names.error());
  Status first = Ok();
  // Keeps the first failure only; the loop goes on to the remaining entries.
  auto keep = [&first](Error e) {
    if (first) first = Fail(std::move(e));
  };
  for (const auto& name : *names) {
    std::string child_path = JoinName(display_path, name);
    // Removes files and links, and an entry already gone counts as done. A folder makes it fail,
    // which leads on to opening and emptying it.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    int unlink_err = errno;
    int child_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
      if (errno == ENOENT) continue;
      // Not a folder after all: the unlink failure is the one to report.
      keep(Error::FromErrno(errno == ENOTDIR || errno == ELOOP ? unlink_err : errno,
                            errno == ENOTDIR || errno == ELOOP ? "unlinkat" : "open", child_path));
      continue;
    }
    auto st = RemoveContentsAt(child_fd, child_path);
    ::close(child_fd);
    if (!st) keep(st.error());
    // Tried even when the contents failed; the error of a folder that is still not empty is then
    // dropped in favour of the earlier one.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      keep(Error::FromErrno(errno, "unlinkat", child_path));
    }
  }
  return first;
}

}  // namespace


Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  auto names = ReadNamesAt(fd, path);
  if (!names) {
    ::close(fd);
    return Fail(names.error());
  }
  std::sort(names->begin(), names->end());
  std::vector<DirEntry> entries;
  entries.reserve(names->size());
  for (auto& name : *names) {
    struct stat st;
    // An entry that vanished since the listing is simply no folder.
    bool is_dir = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(DirEntry{std::move(name), is_dir});
  }
  ::close(fd);
  return entries;
}

Status Walk(const std::string& root, const WalkFn& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    const Error err = Error::FromErrno(errno, "lstat", root);
    return fn(root, nullptr, &err);
  }
  return WalkFrom(root, st, fn);
}

int64_t TreeSize(const std::string& root) {
  int64_t total = 0;
  (void)Walk(root, [&total](const std::string&, const struct stat* st, const Error* err) -> Status {
    // Links count with their own length, not their target's, and folders add nothing.
    if (err == nullptr && st != nullptr && !S_ISDIR(st->st_mode)) total += st->st_size;
    return Ok();
  });
  return total;
}

// Folder times count too, the root's own included, so an empty folder has a time, and adding or
// deleting an entry makes the tree newer.
std::optional<std::chrono::system_clock::time_point> NewestModTime(const std::string& root) {
  std::optional<std::chrono::system_clock::time_point> newest;
  (void)Walk(root, [&newest](const std::string&, const struct stat* st, const Error* err) -> Status {
    if (err != nullptr || st == nullptr) return Ok();
    auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
    if (!newest || t > *newest) newest = t;
    return Ok();
  });
  return newest;
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  int unlink_err = errno;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    if (errno == ENOTDIR || errno == ELOOP) return Fail(Error::FromErrno(unlink_err, "unlinkat", path));
    return Fail(Error::FromErrno(errno, "open", path));
  }
  auto contents = RemoveContentsAt(fd, path);
  ::close(fd);
  // rmdir decides the outcome. If a/b could not be deleted, rmdir on a fails as not empty and the
  // error for a/b is returned; if a is gone in the end, failures inside no longer matter.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    // The first failure inside explains why the folder is not empty.
    if (!contents) return contents;
    return Fail(Error::FromErrno(e, "unlinkat", path));
  }
  return Ok();
}

}  // namespace tidemill::storage::tree
