#include "titles/folder_watch.h"

#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/filepath.h"

namespace tidemill::titles {

namespace {

#ifdef __linux__
int OpenNotes() { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

// Everything that can change which file the folder's entry names or what
// that file holds: writes, a replacement by rename, removal, a new link or
// mode, and the folder itself moving or going.
constexpr uint32_t kWatched = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
#else
int OpenNotes() { return -1; }
#endif

}  // namespace

FolderWatch::FolderWatch(std::string root, std::string file)
    : root_(std::move(root)), file_(std::move(file)), fd_(OpenNotes()) {}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::forgetLocked(std::map<std::string, Folder>::iterator it) {
#ifdef __linux__
  if (const auto owner = names_.find(it->second.wd); owner != names_.end() && owner->second == it->first) {
    names_.erase(owner);
    (void)::inotify_rm_watch(fd_, it->second.wd);
  }
#endif
  folders_.erase(it);
}

void FolderWatch::drainLocked() {
#ifdef __linux__
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more waits
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        // Notes were lost: nothing seen can be vouched for.
        for (auto& [_, f] : folders_) f.mark = 0;
        continue;
      }
      const auto owner = names_.find(ev.wd);
      if (owner == names_.end()) continue;
      auto folder = folders_.find(owner->second);
      if (ev.mask & IN_IGNORED) {
        // The kernel ended the watch (the folder went): watch it anew.
        if (folder != folders_.end()) folder->second = Folder{};
        names_.erase(owner);
        continue;
      }
      // Notes of other files in the folder (temporary files, sub-folders)
      // say nothing of ours.
      if (ev.len > 0 && std::strcmp(name, file_.c_str()) != 0) continue;
      if (folder != folders_.end()) folder->second.mark = 0;
    }
  }
#endif
}

std::vector<uint64_t> FolderWatch::Marks(const std::vector<std::string>& names) {
  std::vector<uint64_t> marks(names.size(), 0);
  MutexLock lock(mu_);
  drainLocked();
  auto it = folders_.begin();
  for (size_t i = 0; i < names.size() && it != folders_.end();) {
    if (it->first < names[i]) {
      auto gone = it++;
      forgetLocked(gone);
    } else if (names[i] < it->first) {
      ++i;
    } else {
      marks[i++] = (it++)->second.mark;
    }
  }
  while (it != folders_.end()) forgetLocked(it++);
  return marks;
}

uint64_t FolderWatch::Watch(const std::string& name) {
#ifdef __linux__
  if (fd_ < 0) return 0;
  MutexLock lock(mu_);
  const std::string path = filepath::Join(root_, name);
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatched | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (auto known = folders_.find(name); known != folders_.end() && known->second.wd != wd) {
    // Another folder took this name: the old one's watch is not ours now.
    forgetLocked(known);
  }
  if (wd < 0) return 0;  // no watch left, or the folder is gone
  if (const auto owner = names_.find(wd); owner != names_.end() && owner->second != name) {
    // The same folder under a new name: its old name no longer leads to it.
    if (auto old = folders_.find(owner->second); old != folders_.end()) folders_.erase(old);
  }
  names_[wd] = name;
  const uint64_t mark = ++next_mark_;
  folders_[name] = Folder{.wd = wd, .mark = mark};
  return mark;
#else
  (void)name;
  return 0;
#endif
}

}  // namespace tidemill::titles
