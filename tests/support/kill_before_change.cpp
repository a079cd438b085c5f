/*
 * Runs a piece of work in a forked child and follows it from system call to system call, to kill
 * it at the entry of a chosen one. The child asks to be traced and then stops itself, which lets
 * the parent set its ptrace options before the work begins. A loop then takes the stops of the
 * child and its threads, adds up the calls that change a name, and resumes the stopped thread
 * until the count reaches the chosen number or the work ends.
 */
#include "support/kill_before_change.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tidemill::testing {

namespace {

// The system calls that create, rename, link or remove a name.
bool ChangesAName(const __ptrace_syscall_info& info) {
  const auto& args = info.entry.args;
  switch (info.entry.nr) {
#ifdef SYS_open
    // Opens are judged by their flags alone, so one with O_CREAT counts even when the file already
    // exists. The flags are argument 1 here but argument 2 of openat, which takes a folder
    // descriptor first.
    case SYS_open:
      return (args[1] & O_CREAT) != 0;
#endif
    case SYS_openat:
      return (args[2] & O_CREAT) != 0;
#ifdef SYS_creat
    case SYS_creat:
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
#endif
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
#ifdef SYS_rmdir
    case SYS_rmdir:
#endif
#ifdef SYS_link
    case SYS_link:
#endif
#ifdef SYS_symlink
    case SYS_symlink:
#endif
#ifdef SYS_mknod
    case SYS_mknod:
#endif
    case SYS_mkdirat:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_linkat:
    case SYS_symlinkat:
    case SYS_mknodat:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool CanTraceChildren() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
    ::raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // Resumed with signal 0, the child never receives its SIGSTOP and goes on to exit 0. Where
  // tracing is refused it exits 1 without this stop, and the answer is false.
  if (WIFSTOPPED(status)) {
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    if (::waitpid(pid, &status, 0) != pid) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

KilledRun RunKilledBeforeChange(int64_t n, const std::function<bool()>& work) {
  KilledRun run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(90);
    ::raise(SIGSTOP);
    bool ok = false;
    // An exception that got out of here would unwind into the child's copy of the test runner.
    try {
      ok = work();
    } catch (...) {
      ok = false;
    }
    // No exit handlers: the child leaves the parent's state alone.
    _exit(ok ? 0 : 91);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    ADD_FAILURE() << "the traced child did not start";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return run;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  while (true) {
    // Threads made by clone are reported only with __WALL or __WCLONE. The -1 takes in any child
    // of this process, so the caller should have no others to wait for.
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "lost the traced child";
      return run;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid != pid) continue;  // one of its threads
      if (!run.killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the work failed: " << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                          : "signal " + std::to_string(WTERMSIG(status)));
      }
      return run;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    int pass = 0;
    // PTRACE_O_TRACESYSGOOD adds the bit 0x80 to system call stops, which tells them from a plain
    // SIGTRAP.
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      // A call stops on its way in and again on its way out, so only entries count. With n = 2,
      // work that creates a file and then renames it passes its open at count 1 and dies entering
      // the rename at count 2.
      if (!run.killed && ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && ChangesAName(info) && ++run.changes == n) {
        // The thread stays stopped on the way in: the change never happens.
        run.killed = true;
        ::kill(pid, SIGKILL);
        continue;
      }
    } else if (sig == SIGTRAP || sig == SIGSTOP) {
      // A new thread's start or the event of its creation: nothing to pass on.
    } else {
      pass = sig;
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, pass);
  }
}

}  // namespace tidemill::testing
