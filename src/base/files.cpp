#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <unordered_set>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/uuid.h"

namespace tidemill::files {

namespace fs = std::filesystem;

Status ReadChunks(const fs::path& path, const std::function<void(std::string_view)>& chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  // Closed however we leave, a throwing `chunk` included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path.string()));
    }
    if (n == 0) return Ok();
    chunk(std::string_view(buf, static_cast<size_t>(n)));
  }
}

Result<std::string> ReadFile(const fs::path& path) {
  std::string out;
  auto st = ReadChunks(path, [&out](std::string_view part) { out.append(part); });
  if (!st) return Fail(std::move(st).error());
  return out;
}

namespace {

Result<std::string> DigestHex(const fs::path& path, const EVP_MD* md, std::string_view name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail(fmt::format("{}: cannot start digest", name));
  bool updated = true;
  auto st = ReadChunks(path, [&](std::string_view chunk) {
    updated = updated && EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) == 1;
  });
  if (!st) return Fail(std::move(st).error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!updated || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail(fmt::format("{}: cannot finish digest", name));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

Result<std::string> MD5Hex(const fs::path& path) { return DigestHex(path, EVP_md5(), "md5"); }

Result<std::string> SHA256Hex(const fs::path& path) { return DigestHex(path, EVP_sha256(), "sha256"); }

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixLen = 8;

// The names of the temporary files that writers of this process are writing
// now. Kept by name alone (the random suffix makes it unique), so another
// spelling of the same folder cannot hide a live one from the sweep. Never
// destroyed: writers may still run while the process exits.
struct LiveTemps {
  Mutex mu;
  std::unordered_set<std::string> names TM_GUARDED_BY(mu);
};

LiveTemps& Live() {
  static LiveTemps* live = new LiveTemps();
  return *live;
}

// Holds a temporary file's name in the live set from before the file exists
// until after it is gone (renamed or removed).
class LiveTemp {
 public:
  explicit LiveTemp(std::string name) : name_(std::move(name)) {
    MutexLock lock(Live().mu);
    Live().names.insert(name_);
  }
  ~LiveTemp() {
    MutexLock lock(Live().mu);
    Live().names.erase(name_);
  }
  LiveTemp(const LiveTemp&) = delete;
  LiveTemp& operator=(const LiveTemp&) = delete;

 private:
  std::string name_;
};

fs::path DirOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file name a temporary name stands for (".NAME.tmp-XXXXXXXX" gives
// "NAME"), or empty when `entry` is no temporary name of ours.
std::string_view TempTarget(std::string_view entry) {
  if (entry.size() < 1 + 1 + kTempMarker.size() + kTempSuffixLen || entry.front() != '.') return {};
  std::string_view suffix = entry.substr(entry.size() - kTempSuffixLen);
  std::string_view rest = entry.substr(1, entry.size() - 1 - kTempSuffixLen);
  if (!IsLowerHex(suffix) || !rest.ends_with(kTempMarker)) return {};
  return rest.substr(0, rest.size() - kTempMarker.size());
}

// Removes the temporary files in the folder open at `dir_fd` whose target
// name `wanted` accepts; the descriptor stays open.
template <class Pred>
void SweepTempsAt(int dir_fd, Pred wanted) {
  const int fd = ::dup(dir_fd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    std::string_view target = TempTarget(name);
    if (target.empty() || !wanted(target)) continue;
    const std::string entry(name);
    // Held across the removal, so no writer of this process can take this
    // name in between (it could not anyway while the file exists).
    MutexLock lock(Live().mu);
    if (Live().names.contains(entry)) continue;
    struct stat sb;
    if (::fstatat(dir_fd, entry.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) continue;
    (void)::unlinkat(dir_fd, entry.c_str(), 0);  // best effort: litter stays when it cannot go
  }
  ::closedir(d);
}

// SweepTempsAt for the folder at `dir`; one that cannot be opened is left.
template <class Pred>
void SweepTemps(const fs::path& dir, Pred wanted) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  SweepTempsAt(fd, wanted);
  ::close(fd);
}

}  // namespace

void RemoveStaleTemps(const fs::path& path) {
  const std::string file = path.filename().string();
  if (file.empty()) return;
  SweepTemps(DirOf(path), [&](std::string_view target) { return target == file; });
}

void RemoveStaleTempsAt(int dir_fd, std::string_view name) {
  if (name.empty()) return;
  SweepTempsAt(dir_fd, [&](std::string_view target) { return target == name; });
}

void RemoveStaleTempsIn(const fs::path& dir, std::string_view suffix) {
  SweepTemps(dir, [&](std::string_view target) { return target.ends_with(suffix); });
}

namespace {

// What the open sync groups of this thread have noted.
struct PendingSyncs {
  int depth = 0;
  std::set<std::string> files;
  std::set<std::string> folders;
};
thread_local PendingSyncs pending_syncs;

void SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::atomic<GroupSyncFunction> group_sync{nullptr};

int GroupSync(int fd, bool whole_file_system) {
  if (GroupSyncFunction sync = group_sync.load()) return sync(fd, whole_file_system);
  return whole_file_system ? ::syncfs(fd) : ::fsync(fd);
}

// Syncs what `path` names (a file or a folder, by `flags`); one that cannot
// be opened is passed over. Keeps the first failure in `first`.
void SyncNoted(const std::string& path, int flags, Status& first) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return;
  if (GroupSync(fd, false) != 0 && first) first = Fail(Error::FromErrno(errno, "sync", path));
  ::close(fd);
}

}  // namespace

GroupSyncFunction SetGroupSyncFunction(GroupSyncFunction sync) { return group_sync.exchange(sync); }

SyncGroup::SyncGroup() { ++pending_syncs.depth; }

SyncGroup::~SyncGroup() {
  if (--pending_syncs.depth == 0) (void)Commit();
}

Status SyncGroup::Commit() {
  const auto files = std::exchange(pending_syncs.files, {});
  const auto folders = std::exchange(pending_syncs.folders, {});
  Status first = Ok();
  // Each sync of a path ends in a flush of the disk's cache, even when the
  // journal holds nothing new for it: many paths cost more than one sync of
  // their whole file system, which writes out and flushes everything once.
  constexpr size_t kFewPaths = 16;
  if (files.size() + folders.size() <= kFewPaths) {
    // A noted file gone since (a note its writer removed) needs no sync.
    for (const auto& file : files) SyncNoted(file, O_NOFOLLOW, first);
    for (const auto& dir : folders) SyncNoted(dir, O_DIRECTORY, first);
    return first;
  }
  std::set<dev_t> synced;
  for (const auto& dir : folders) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat sb{};
    if (::fstat(fd, &sb) == 0 && synced.insert(sb.st_dev).second && GroupSync(fd, true) != 0 && first) {
      first = Fail(Error::FromErrno(errno, "sync", dir));
    }
    ::close(fd);
  }
  for (const auto& file : files) {
    struct stat sb{};
    if (::lstat(file.c_str(), &sb) != 0 || synced.contains(sb.st_dev)) continue;
    SyncNoted(file, O_NOFOLLOW, first);
  }
  return first;
}

namespace {

// The steps of an atomic replacement of `name` in the folder open at
// `dir_fd` around `fill`, which writes the data to the open temporary file;
// its failure removes the temporary file and is returned as a failed write.
// Every step names the file through the folder's descriptor, so none of
// them leaves that folder whatever its path names meanwhile. `dir` is the
// folder's path, for messages and the sync group's notes.
Status WriteAtomicAtWith(int dir_fd, const fs::path& dir, const std::string& name, mode_t mode, Flush flush,
                         const std::function<Status(int fd, const fs::path& tmp)>& fill) {
  const fs::path path = dir / name;
  // The litter of writers that died goes before we add a file of our own.
  RemoveStaleTempsAt(dir_fd, name);
  const std::string tmp_name = "." + name + std::string(kTempMarker) + NewUUID().substr(0, kTempSuffixLen);
  const LiveTemp live(tmp_name);
  const fs::path tmp = dir / tmp_name;
  auto failed = [](AtomicWriteStep::Step step, Error e) {
    return Fail(e.WithPayload(std::make_shared<const AtomicWriteStep>(step)));
  };
  int fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed(AtomicWriteStep::kCreate, Error::FromErrno(errno, "open", tmp.string()));
  auto fail = [&](AtomicWriteStep::Step step, const char* op) {
    int e = errno;
    ::close(fd);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return failed(step, Error::FromErrno(e, op, tmp.string()));
  };
  if (auto st = fill(fd, tmp); !st) {
    ::close(fd);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return failed(AtomicWriteStep::kWrite, st.error());
  }
  // The umask may have narrowed the mode given to open.
  if (::fchmod(fd, mode) != 0) return fail(AtomicWriteStep::kMode, "chmod");
  const bool grouped = pending_syncs.depth > 0;
  const bool flush_now = flush == Flush::kYes || (flush == Flush::kGrouped && !grouped);
  if (flush_now && ::fsync(fd) != 0) return fail(AtomicWriteStep::kWrite, "sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return failed(AtomicWriteStep::kClose, Error::FromErrno(e, "close", tmp.string()));
  }
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return failed(AtomicWriteStep::kRename, Error::FromErrno(e, "rename", path.string()));
  }
  if (grouped && flush != Flush::kNo) {
    if (!flush_now) pending_syncs.files.insert(path.string());
    pending_syncs.folders.insert(dir.string());
  }
  return Ok();
}

// WriteAtomicAtWith for `path`, its folder reached as the path names it.
Status WriteAtomicWith(const fs::path& path, mode_t mode, Flush flush,
                       const std::function<Status(int fd, const fs::path& tmp)>& fill) {
  const fs::path dir = DirOf(path);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return Fail(Error::FromErrno(errno, "open", dir.string())
                    .WithPayload(std::make_shared<const AtomicWriteStep>(AtomicWriteStep::kCreate)));
  }
  auto st = WriteAtomicAtWith(dir_fd, dir, path.filename().string(), mode, flush, fill);
  ::close(dir_fd);
  return st;
}

Status WriteAllTo(int fd, std::string_view data, const fs::path& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path.string()));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode, Flush flush) {
  return WriteAtomicWith(path, mode, flush, [&](int fd, const fs::path& tmp) { return WriteAllTo(fd, data, tmp); });
}

Status WriteFileAtomicAt(int dir_fd, const fs::path& dir, const std::string& name, std::string_view data, mode_t mode,
                         Flush flush) {
  return WriteAtomicAtWith(dir_fd, dir, name, mode, flush,
                           [&](int fd, const fs::path& tmp) { return WriteAllTo(fd, data, tmp); });
}

Status WriteFileAtomicAtWith(int dir_fd, const fs::path& dir, const std::string& name, mode_t mode, Flush flush,
                             const std::function<Status(int fd)>& fill) {
  return WriteAtomicAtWith(dir_fd, dir, name, mode, flush, [&](int fd, const fs::path&) { return fill(fd); });
}

Status WriteFileAtomicFrom(const fs::path& path, std::istream& source, mode_t mode) {
  return WriteAtomicWith(path, mode, Flush::kYes, [&](int fd, const fs::path& tmp) -> Status {
    char buf[1 << 16];
    while (true) {
      source.read(buf, sizeof buf);
      const auto n = source.gcount();
      if (n > 0) {
        if (auto st = WriteAllTo(fd, std::string_view(buf, static_cast<size_t>(n)), tmp); !st) return st;
      }
      // Only a stream read to its end is the whole copy.
      if (source.eof() && !source.bad()) return Ok();
      if (!source) return Fail(Error::FromErrno(EIO, "read source of", path.filename().string()));
    }
  });
}

void SyncFolder(const fs::path& dir) {
  if (pending_syncs.depth > 0) {
    pending_syncs.folders.insert(dir.string());
    return;
  }
  SyncPath(dir.string(), O_DIRECTORY);
}

Status MkdirAll(const fs::path& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Ok();
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    auto st = MkdirAll(parent, mode);
    if (!st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST) {
      struct stat sb;
      if (::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return Ok();
      return Fail(Error::FromErrno(ENOTDIR, "mkdir", path.string()));
    }
    return Fail(Error::FromErrno(e, "mkdir", path.string()));
  }
  return Ok();
}

bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {
// NAME_MAX of the file systems we write to.
constexpr size_t kMaxNameBytes = 255;
}  // namespace

bool IsSafePathElement(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > kMaxNameBytes) return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

bool IsSafeLevelName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsWithin(const fs::path& parent, const fs::path& child) {
  fs::path p = fs::absolute(parent).lexically_normal();
  fs::path c = fs::absolute(child).lexically_normal();
  auto rel = c.lexically_relative(p);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return *first != "..";
}

namespace {
constexpr std::string_view kUploadTempPrefix = ".upload-";
constexpr std::string_view kUploadTempSuffix = ".tmp";
}  // namespace

std::string UploadTempName() {
  return std::string(kUploadTempPrefix) + NewUUID() + std::string(kUploadTempSuffix);
}

void RemoveStaleUploadTemps(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (!name.starts_with(kUploadTempPrefix) || !name.ends_with(kUploadTempSuffix) ||
        !IsCanonicalUUID(name.substr(kUploadTempPrefix.size(),
                                     name.size() - kUploadTempPrefix.size() - kUploadTempSuffix.size()))) {
      continue;
    }
    const std::string path = (std::filesystem::path(folder) / std::string(name)).string();
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    (void)::unlink(path.c_str());  // best effort: what cannot go stays
  }
  ::closedir(d);
}

}  // namespace tidemill::files
