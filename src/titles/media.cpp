#include "titles/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/seam.h"
#include "base/strings.h"
#include "titles/rules.h"

namespace tidemill::titles {

const std::map<std::string, std::string, std::less<>> mediaExtensions = {
    {".mp4", "video"},  {".mov", "video"},  {".mkv", "video"},  {".webm", "video"},
    {".m4v", "video"},  {".avi", "video"},  {".mp3", "audio"},  {".wav", "audio"},
    {".flac", "audio"}, {".aac", "audio"},  {".m4a", "audio"},  {".ogg", "audio"},
    {".epub", "document"}, {".pdf", "document"},
};

const std::set<std::string, std::less<>> imageExtensions = {".jpg", ".jpeg", ".png", ".webp", ".gif"};

std::string PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string detectMediaType(std::string_view path) {
  const std::string ext = str::ToLower(PathExt(path));
  for (std::string_view a : {".mp3", ".wav", ".flac", ".aac", ".m4a", ".ogg"}) {
    if (ext == a) return "audio";
  }
  if (ext == ".pdf" || ext == ".epub") return "document";
  return "video";
}

bool IsDocumentMediaType(std::string_view value) {
  const std::string v = str::ToLowerUnicode(str::TrimSpace(value));
  return v == "ebook" || str::Contains(v, "document") || str::Contains(v, "epub") || str::Contains(v, "pdf");
}

std::string NormalizeMediaType(std::string_view value) {
  const std::string v = str::ToLowerUnicode(str::TrimSpace(value));
  if (str::Contains(v, "audio")) return "audio";
  if (IsDocumentMediaType(v)) return "document";
  return "video";
}

std::string DocumentFormatFromPath(std::string_view path) {
  const std::string ext = str::ToLowerUnicode(PathExt(path));
  if (ext == ".pdf") return "pdf";
  if (ext == ".epub") return "epub3";
  return "";
}

CoverServing CoverServingFor(std::string_view path) {
  const std::string ext = str::ToLowerUnicode(PathExt(path));
  if (ext == ".jpg" || ext == ".jpeg") return {"image/jpeg", false};
  if (imageExtensions.contains(ext)) return {"image/" + ext.substr(1), false};
  return {"application/octet-stream", true};
}

bool IsNotRegularFile(const Error& err) { return err.FindPayload<NotRegularFile>() != nullptr; }

Error NotRegularFileError(std::string_view name) {
  return Error::Invalid(fmt::format("{} is not a regular file", name))
      .WithPayload(std::make_shared<const NotRegularFile>());
}

namespace {

// A descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A file's name with the folder that holds it, open. The folders above the
// name are reached as its path names them, links included (they are the
// caller's to choose); the name itself is only ever used through the
// folder's descriptor and never followed.
struct Place {
  std::string path;
  std::string dir;
  std::string name;
  Fd dir_fd;
};

Result<Place> OpenPlace(const std::string& path, FolderLinks links = FolderLinks::kFollow) {
  const auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return Fail(Error::Invalid(fmt::format("{} names no file", path)));
  }
  const int nofollow = links == FolderLinks::kRefuse ? O_NOFOLLOW : 0;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", dir));
  return Place{.path = path, .dir = std::move(dir), .name = std::move(name), .dir_fd = std::move(fd)};
}

Error NotRegularName(const Place& p) { return NotRegularFileError(p.name); }

// Opens `name` in the folder open at `dir_fd` (AT_FDCWD: `name` is a path)
// for reading, only when the name itself is a regular file: a link is not
// followed, and a FIFO put in its place does not wait for a writer. A
// refusal names the file `shown`, other errors its `path`.
Result<Fd> OpenRegularAt(int dir_fd, const std::string& name, const std::string& path, std::string_view shown,
                         struct stat& sb) {
  Fd in(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP) return Fail(NotRegularFileError(shown));
    return Fail(Error::FromErrno(errno, "open", path));
  }
  if (::fstat(in.get(), &sb) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(sb.st_mode)) return Fail(NotRegularFileError(shown));
  return in;
}

Result<Fd> OpenPlainSource(const Place& from, struct stat& sb) {
  return OpenRegularAt(from.dir_fd.get(), from.name, from.path, from.name, sb);
}

Status CopyAll(int in, int out, const std::string& source, const std::string& destination) {
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", source));
    }
    if (n == 0) return Ok();
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write", destination));
      }
      off += w;
    }
  }
}

// Copies the regular file `from` names to `to`, whole or not at all: the
// copy is written under a temporary name beside `to` and renamed onto it.
// `sb` gets what the source was when it was opened.
Status CopyPlace(const Place& from, const Place& to, struct stat& sb) {
  auto in = OpenPlainSource(from, sb);
  if (!in) return Fail(in.error());
  return files::WriteFileAtomicAtWith(to.dir_fd.get(), to.dir, to.name, sb.st_mode & 0777, files::Flush::kNo,
                                      [&](int out) { return CopyAll(in->get(), out, from.path, to.path); });
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path) {
  std::string_view shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.remove_suffix(1);
  if (const size_t slash = shown.rfind('/'); slash != std::string_view::npos) shown.remove_prefix(slash + 1);
  struct stat sb{};
  auto in = OpenRegularAt(AT_FDCWD, path, path, shown, sb);
  if (!in) return Fail(in.error());
  return in->release();
}

Status copyFile(const std::string& source, const std::string& destination) {
  seam::Reach(seam::Point::kSourceTaken, source);
  auto from = OpenPlace(source);
  if (!from) return Fail(from.error());
  auto to = OpenPlace(destination);
  if (!to) return Fail(to.error());
  struct stat sb{};
  return CopyPlace(*from, *to, sb);
}

Status moveFile(const std::string& source, const std::string& destination, FolderLinks destination_folder) {
  auto from = OpenPlace(source);
  if (!from) return Fail(from.error());
  auto to = OpenPlace(destination, destination_folder);
  if (!to) return Fail(to.error());
  seam::Reach(seam::Point::kSourceTaken, source);
  const int fd_from = from->dir_fd.get(), fd_to = to->dir_fd.get();
  const char *name_from = from->name.c_str(), *name_to = to->name.c_str();
  // The name is renamed first and looked at after, in its new place: what
  // was renamed is exactly what is looked at, however the old name changes
  // meanwhile. Nothing in the destination's place is ever replaced by what
  // turns out to be no regular file: a regular file there goes first, as a
  // rename would have replaced it, once the source looks like one too.
  int moved = ::renameat2(fd_from, name_from, fd_to, name_to, RENAME_NOREPLACE);
  int err = moved == 0 ? 0 : errno;
  if (err == EEXIST) {
    struct stat there{}, source{};
    if (::fstatat(fd_to, name_to, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
        ::fstatat(fd_from, name_from, &source, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(source.st_mode) &&
        ::unlinkat(fd_to, name_to, 0) == 0) {
      moved = ::renameat2(fd_from, name_from, fd_to, name_to, RENAME_NOREPLACE);
      err = moved == 0 ? 0 : errno;
    }
  }
  if (err == EINVAL) {
    // A file system without the no-replace rename: the destination's place
    // is checked empty first.
    struct stat there{};
    if (::fstatat(fd_to, name_to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(Error::FromErrno(EEXIST, "rename", destination));
    }
    moved = ::renameat(fd_from, name_from, fd_to, name_to);
  }
  if (moved == 0) {
    struct stat sb{};
    if (::fstatat(fd_to, name_to, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode)) return Ok();
    // Not a regular file after all (swapped for a link or a folder since the
    // caller looked): it goes back under its name. Should that name be taken
    // again meanwhile, a link taken along is dropped rather than kept as a
    // source; anything else stays where it is, never read.
    if (::renameat2(fd_to, name_to, fd_from, name_from, RENAME_NOREPLACE) != 0 && S_ISLNK(sb.st_mode)) {
      (void)::unlinkat(fd_to, name_to, 0);
    }
    return Fail(NotRegularName(*from));
  }
  // Another file system, or a rename refused: a copy, then the source goes.
  struct stat sb{};
  if (auto st = CopyPlace(*from, *to, sb); !st) return st;
  // Only the file that was copied: a name that holds another file by now
  // stays as it is.
  struct stat now{};
  if (::fstatat(fd_from, name_from, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == sb.st_dev &&
      now.st_ino == sb.st_ino && ::unlinkat(fd_from, name_from, 0) != 0) {
    return Fail(Error::FromErrno(errno, "remove", source));
  }
  return Ok();
}

Status placeSourceFile(const std::string& source, const std::string& destination) {
  const auto slash = destination.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = files::MkdirAll(destination.substr(0, slash)); !st) return st;
  }
  return moveFile(source, destination);
}

}  // namespace tidemill::titles
