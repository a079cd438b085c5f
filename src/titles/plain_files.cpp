/*
 * Checks and reads files without following a link in the last part of the path. The path checks
 * use lstat, while the read opens the file once and does its checks and reading on that
 * descriptor.
 */
#include "titles/plain_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace tidemill::titles {

bool IsPlainFile(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

Status EnsurePlainFolder(const std::string& path, std::string_view what) {
  if (IsSymlink(path)) return Fail(Error::Invalid(fmt::format("{} folder is a symbolic link", what)));
  return files::MkdirAll(path);
}

Result<std::string> ReadPlainFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO put in place of the file must not wait for a
  // writer; it is refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last path element makes open fail with ELOOP.
    if (errno == ELOOP) return Fail(Error::Invalid("not a regular file (symbolic link)"));
    return Fail(Error::FromErrno(errno, "open", path));
  }
  struct stat sb{};
  // Judges the opened descriptor, so a name swapped after the open cannot change which file is
  // read.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return Fail(Error::Invalid("not a regular file"));
  }
  if (static_cast<size_t>(sb.st_size) > max_bytes) {
    ::close(fd);
    return Fail(Error::Invalid(fmt::format("file is larger than {} bytes", max_bytes)));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    // The file can grow after fstat, so the limit is enforced again on the bytes actually read,
    // before they are appended.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Fail(Error::Invalid(fmt::format("file is larger than {} bytes", max_bytes)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tidemill::titles
