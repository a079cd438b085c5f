/*
 * Answers questions about processes from the text files under /proc. A process can vanish between
 * any two steps, so a failed read is taken as a process that is gone, not as an error.
 * ProcessesWhere scans the process folders and leaves the choice to its callback, which
 * ZombieChildren uses to pick by state and parent; ProcessGoneWithin polls ProcessAlive.
 */
#include "support/proc_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_paths.h"

namespace tidemill::testing {

bool ProcessAlive(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Signal 0 sends nothing and only asks the kernel whether the pid can be signalled.
  if (fd < 0) return ::kill(pid, 0) == 0;
  // The process may be reaped between the open and the read, which then
  // fails with ESRCH: it is gone.
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<size_t>(n));
  // The command name may itself hold spaces and brackets, so the last ')' is the one that ends it.
  // In "42 (a) b) Z 1" that is index 8, and the state is at index 10. A zombie counts as not
  // alive, so a child is gone here even before its parent reaps it.
  auto close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

namespace {

struct StatLine {
  char state = 0;
  pid_t ppid = 0;
};

// State and parent from a /proc stat line ("pid (comm) S ppid ...").
std::optional<StatLine> ParseStat(const std::string& text) {
  const size_t close = text.rfind(')');
  StatLine line;
  int ppid = 0;
  if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %d", &line.state, &ppid) != 2) {
    return std::nullopt;
  }
  line.ppid = ppid;
  return line;
}

// State and parent of `pid`; none once it is gone.
std::optional<StatLine> ReadStat(pid_t pid) {
  try {
    return ParseStat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<pid_t> ProcessesWhere(const char* file, const std::function<bool(const std::string&)>& match) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* ent = ::readdir(proc)) {
    // atoi gives 0 for names that do not start with a number, such as "self" or "meminfo", which
    // leaves the process folders.
    const pid_t pid = static_cast<pid_t>(std::atoi(ent->d_name));
    if (pid <= 0) continue;
    std::string text;
    try {
      text = ReadFile(std::filesystem::path("/proc") / ent->d_name / file);
    } catch (...) {
      continue;  // gone meanwhile
    }
    if (match(text)) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

std::vector<pid_t> ZombieChildren(pid_t parent) {
  return ProcessesWhere("stat", [parent](const std::string& text) {
    auto stat = ParseStat(text);
    return stat && stat->ppid == parent && stat->state == 'Z';
  });
}

// A pid that is already gone and reaped gives false, the same as one with another parent.
bool IsChildOf(pid_t pid, pid_t parent) {
  auto stat = ReadStat(pid);
  return stat && stat->ppid == parent;
}

bool ProcessGoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the limit catches an end during the final sleep, and makes a limit of zero
  // check once.
  return !ProcessAlive(pid);
}

}  // namespace tidemill::testing
