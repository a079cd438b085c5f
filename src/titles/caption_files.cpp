#include "titles/caption_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

std::string formatCaptionElapsed(std::chrono::nanoseconds elapsed) {
  const double exact = std::chrono::duration<double>(elapsed).count();
  // Halves round away from zero, as Go's Duration.Round does.
  const auto seconds = static_cast<int64_t>(std::llround(exact));
  if (seconds < 60) return fmt::format("{}s", seconds);
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return fmt::format("{}m", minutes);
  const int64_t hours = minutes / 60;
  if (minutes % 60 == 0) return fmt::format("{}h", hours);
  return fmt::format("{}h {}m", hours, minutes % 60);
}

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status CopyFile(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(Error::FromErrno(errno, "open", from.string()));
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return Fail(Error::FromErrno(errno, "open", to.string()));
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", from.string()));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write", to.string()));
      }
      done += w;
    }
  }
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return Fail(Error::FromErrno(errno, "close", to.string()));
  return Ok();
}

}  // namespace

Status copyDir(const fs::path& source, const fs::path& target) {
  if (auto st = files::MkdirAll(target, 0755); !st) return st;
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return Fail(Error::FromErrno(errno, "open", source.string()));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return Fail(Error::FromErrno(read_errno, "readdirent", source.string()));
  // Listing order is the names' order, as Go's directory read gives it.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path from = source / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", from.string()));
    if (S_ISDIR(st.st_mode)) continue;
    if (auto copied = CopyFile(from, target / name); !copied) return copied;
  }
  return Ok();
}

}  // namespace tidemill::titles
