#include "titles/find_index.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <chrono>
#include <cstdint>

#include "base/files.h"
#include "base/filepath.h"
#include "titles/folder_watch.h"
#include "titles/manager.h"
#include "titles/rules.h"

namespace tidemill::titles {

using Project = models::TitleProjectMetadata;

namespace {

// What a file's status says of its content: equal stamps of one path mean
// the same file, unchanged since, unless it was rewritten in place within
// one tick of the file system's clock (see kRacyWindow).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

int64_t Nanos(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

// A folder held open for lookups relative to it; fd is -1 when it could not
// be opened.
struct OpenFolder {
  explicit OpenFolder(const std::string& path) : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  const int fd;
};

// The stamp of `rel` under the open folder `dir` (-1: the working folder),
// of the file a link leads to; `plain` tells whether `rel` names a file
// itself, under that one name only, which is all a folder's change notes
// can speak for.
struct Stamped {
  FileStamp stamp;
  bool plain = false;
};
std::optional<Stamped> StampOf(int dir, const char* rel) {
  struct stat sb{};
  if (::fstatat(dir, rel, &sb, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool plain = S_ISREG(sb.st_mode) && sb.st_nlink == 1;
  if (S_ISLNK(sb.st_mode) && ::fstatat(dir, rel, &sb, 0) != 0) return std::nullopt;
  return Stamped{FileStamp{sb.st_dev, sb.st_ino, sb.st_size, Nanos(sb.st_mtim), Nanos(sb.st_ctim)}, plain};
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// File times are coarse: a file read within this window of its last change
// may change again in place without a new stamp, so its text is compared
// instead. On a share the times come from another machine's clock in steps
// of up to two seconds.
constexpr int64_t kRacyWindow = 2'000'000'000;
// On a local file system of this kernel they come from our own clock in
// steps of one tick (10 ms at most): a few ticks are enough. An import
// writes a project every few milliseconds, and every find compares the text
// of each project still inside its window.
constexpr int64_t kLocalRacyWindow = 50'000'000;

// The device of `root` when it is a local file system whose times have the
// kernel clock's parts of a second, else none.
std::optional<dev_t> LocalTimesDevice(const std::string& root) {
#ifdef __linux__
  struct statfs fs{};
  if (::statfs(root.c_str(), &fs) != 0) return std::nullopt;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      break;
    default:
      return std::nullopt;
  }
  struct stat sb{};
  if (::stat(root.c_str(), &sb) != 0) return std::nullopt;
  return sb.st_dev;
#else
  (void)root;
  return std::nullopt;
#endif
}

// The racy window of a file with this stamp. Only a file on the local
// device whose change time has a part of a second (some file systems keep
// whole seconds only) gets the short one.
int64_t RacyWindowOf(const FileStamp& stamp, std::optional<dev_t> local) {
  const bool fine = stamp.ctime_ns % 1'000'000'000 != 0;
  return local && stamp.dev == *local && fine ? kLocalRacyWindow : kRacyWindow;
}

}  // namespace

// The keys of one metadata.json as read, with the stamp taken before the
// read: a change after the stamp gives a new stamp, so a matching stamp never
// pairs old keys with new content. `text` is kept while the read lies within
// the racy window of the file's change time.
struct FindIndex::IndexedFile {
  FileStamp stamp;
  int64_t read_ns = 0;
  std::string text;
  FindKeys keys;
  int64_t window_ns = kRacyWindow;
  // The folder's watch mark when the read came after the watch started
  // (see FolderWatch), else 0.
  uint64_t watch_mark = 0;

  bool racy() const { return read_ns - stamp.ctime_ns <= window_ns; }
};

FolderWatch* FindIndex::folderWatch() const {
  MutexLock lock(watch_mu_);
  if (!watch_) watch_ = std::make_unique<FolderWatch>(root_, std::string(kMetadataFileName));
  return watch_.get();
}

FindIndex::FindIndex(std::string root, logger::Logger logger)
    : root_(std::move(root)), logger_(std::move(logger)) {}

FindIndex::~FindIndex() = default;

Result<std::optional<Project>> FindIndex::FindFirst(FindKey key, const std::string& want,
                                                    const std::vector<std::string>& names, const LoadProject& load,
                                                    const ParseProject& parse) const {
  auto matches = [&](const FindKeys& k) {
    switch (key) {
      case FindKey::kRemoteID:
        return k.remote_id == want;
      case FindKey::kRemoteUUID:
        return k.remote_uuid == want;
      case FindKey::kISBN:
        return k.isbn == want;
    }
    return false;
  };
  // Folders whose notes say their file is unchanged since it was read need
  // no look at the disk; only a local file system's notes cover every change.
  const std::optional<dev_t> local = LocalTimesDevice(root_);
  FolderWatch* const watch = local ? folderWatch() : nullptr;
  const std::vector<uint64_t> marks = watch ? watch->Marks(names) : std::vector<uint64_t>(names.size(), 0);
  // The index's entry of each listed folder, in the listing's order; folders
  // gone from the root leave the index. Both are sorted by name, so one walk
  // pairs them.
  std::vector<std::shared_ptr<const IndexedFile>> seen(names.size());
  {
    MutexLock lock(index_mu_);
    auto it = index_.begin();
    for (size_t i = 0; i < names.size() && it != index_.end();) {
      if (it->first < names[i]) {
        it = index_.erase(it);
      } else if (names[i] < it->first) {
        ++i;
      } else {
        seen[i++] = (it++)->second;
      }
    }
    index_.erase(it, index_.end());
  }
  auto remember = [this](const std::string& name, std::shared_ptr<IndexedFile> entry) {
    MutexLock lock(index_mu_);
    index_[name] = std::move(entry);
  };
  // A hit is read in full: the caller gets the record as it is now.
  auto hit = [&](const std::string& name) -> std::optional<Project> {
    auto p = load(name);
    if (p && matches(FindKeys{p->remote_id, p->remote_uuid, NormalizeISBN(p->isbn)})) return std::move(*p);
    return std::nullopt;
  };
  // Stamps are taken relative to the open root: a stat of each project the
  // notes do not vouch for is the bulk of such a find, and a short walk
  // makes it cheaper.
  const OpenFolder root(root_);
  std::string rel;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (seen[i] && seen[i]->watch_mark != 0 && seen[i]->watch_mark == marks[i]) {
      if (!matches(seen[i]->keys)) continue;
      if (auto p = hit(name)) return p;
      // Changed since the notes were read: read it as an unknown folder.
    }
    auto path = [&] { return filepath::Join(root_, name, kMetadataFileName); };
    rel.assign(name).append("/").append(kMetadataFileName);
    // The watch starts before the stamp and the read, so any change after
    // them ends its mark.
    const uint64_t mark = watch ? watch->Watch(name) : 0;
    const int64_t read_ns = NowNanos();
    const auto stamped = root.fd >= 0 ? StampOf(root.fd, rel.c_str()) : StampOf(AT_FDCWD, path().c_str());
    const std::optional<FileStamp> stamp = stamped ? std::optional(stamped->stamp) : std::nullopt;
    const uint64_t vouched = stamped && stamped->plain && local && stamp->dev == *local ? mark : 0;
    std::shared_ptr<const IndexedFile> known;
    if (stamp && seen[i] && seen[i]->stamp == *stamp) known = seen[i];
    if (known && !known->racy()) {
      if (vouched != 0 && known->watch_mark != vouched) {
        auto marked = std::make_shared<IndexedFile>(*known);
        marked->watch_mark = vouched;
        remember(name, std::move(marked));
      }
      if (!matches(known->keys)) continue;
      if (auto p = hit(name)) return p;
      // Changed since its stamp was taken: read it as an unknown folder.
    }
    auto text = files::ReadFile(path());
    if (!text) {
      logger_->warn("Skipping title project {}: {}", name, Error::Wrap("failed to read metadata", text.error()).what());
      continue;
    }
    // A racy entry is trusted only for the very bytes it was read from.
    std::optional<FindKeys> keys;
    if (known && known->racy() && *text == known->text) keys = known->keys;
    std::optional<Result<Project>> parsed;
    if (!keys) {
      parsed = parse(name, *text);
      if (!*parsed) {
        logger_->warn("Skipping title project {}: {}", name, parsed->error().what());
        continue;
      }
      keys = FindKeys{(*parsed)->remote_id, (*parsed)->remote_uuid, NormalizeISBN((*parsed)->isbn)};
    }
    if (stamp) {
      auto entry = std::make_shared<IndexedFile>(
          IndexedFile{*stamp, read_ns, {}, *keys, RacyWindowOf(*stamp, local), vouched});
      if (entry->racy()) entry->text = std::move(*text);
      remember(name, std::move(entry));
    }
    if (!matches(*keys)) continue;
    if (!parsed) parsed = parse(name, known->text);
    if (!*parsed) continue;
    return std::optional<Project>(std::move(**parsed));
  }
  return std::optional<Project>();
}

}  // namespace tidemill::titles
