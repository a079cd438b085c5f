#include "titles/caption_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "titles/media.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

std::string formatCaptionElapsed(std::chrono::nanoseconds elapsed) {
  const double exact = std::chrono::duration<double>(elapsed).count();
  // Whole seconds, halves rounded away from zero (1.5 s reads "2s").
  const auto seconds = static_cast<int64_t>(std::llround(exact));
  if (seconds < 60) return fmt::format("{}s", seconds);
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return fmt::format("{}m", minutes);
  const int64_t hours = minutes / 60;
  if (minutes % 60 == 0) return fmt::format("{}h", hours);
  return fmt::format("{}h {}m", hours, minutes % 60);
}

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
  // Listed by name, byte by byte, whatever order the folder keeps them in.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path from = source / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", from.string()));
    // Only the folder's own files: no sub-folder, and nothing through a link.
    if (!S_ISREG(st.st_mode)) continue;
    if (auto copied = copyFile(from.string(), (target / name).string()); !copied) return copied;
  }
  return Ok();
}

}  // namespace tidemill::titles
