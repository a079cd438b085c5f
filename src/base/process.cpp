#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/text_form.h"
#include "base/strings.h"

extern char** environ;

namespace tidemill {

// ---------------------------------------------------------------------------
// LineSplitter

void LineSplitter::Feed(std::string_view data) {
  if (overflowed_) return;
  size_t i = 0;
  if (after_cr_ && !data.empty()) {
    // The "\n" of a "\r\n" pair that was cut between two reads.
    if (data[0] == '\n') i = 1;
    after_cr_ = false;
  }
  while (i < data.size()) {
    size_t end = data.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      pending_.append(data.substr(i));
      if (pending_.size() > max_line_) {
        overflowed_ = true;
        pending_.clear();
      }
      return;
    }
    pending_.append(data.substr(i, end - i));
    if (pending_.size() > max_line_) {
      overflowed_ = true;
      pending_.clear();
      return;
    }
    if (on_line_) on_line_(pending_);
    pending_.clear();
    if (data[end] == '\r') {
      if (end + 1 < data.size()) {
        if (data[end + 1] == '\n') ++end;
      } else {
        after_cr_ = true;
      }
    }
    i = end + 1;
  }
}

void LineSplitter::Finish() {
  if (!overflowed_ && !pending_.empty() && on_line_) on_line_(pending_);
  pending_.clear();
}

// ---------------------------------------------------------------------------
// Exit texts and program look-up

namespace {

// The names of the Linux signals in exit texts ("signal: killed"): the
// system's descriptions, in lower case.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGABRT: return "aborted";
    case SIGALRM: return "alarm clock";
    case SIGBUS: return "bus error";
    case SIGCHLD: return "child exited";
    case SIGFPE: return "floating point exception";
    case SIGHUP: return "hangup";
    case SIGILL: return "illegal instruction";
    case SIGINT: return "interrupt";
    case SIGKILL: return "killed";
    case SIGPIPE: return "broken pipe";
    case SIGQUIT: return "quit";
    case SIGSEGV: return "segmentation fault";
    case SIGTERM: return "terminated";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return nullptr;
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string WaitStatusText(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* name = SignalName(sig);
    std::string text = name ? fmt::format("signal: {}", name) : fmt::format("signal: signal {}", sig);
#ifdef WCOREDUMP
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
#endif
    return text;
  }
  return fmt::format("exit status unknown ({})", wait_status);
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path_env = std::getenv("PATH");
  if (!name.empty() && path_env && *path_env) {
    for (std::string dir : str::Split(path_env, ":")) {
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + std::string(name);
      if (!IsExecutableFile(candidate)) continue;
      if (candidate[0] != '/') {
        return Fail(Error(fmt::format("executable {} found only in a relative $PATH folder: not run",
                                      textform::Quote(name)),
                          Error::Kind::kInvalid));
      }
      return candidate;
    }
  }
  return Fail(Error::NotFound(fmt::format("executable {} not found in $PATH", textform::Quote(name))));
}

// ---------------------------------------------------------------------------
// Process

namespace {

struct Stream {
  int fd = -1;  // our read end; -1 when the stream is not piped
  bool capture = false;
  std::string text;
  std::unique_ptr<LineSplitter> splitter;
  std::thread reader;
  // What a line callback threw on the reader thread; Wait throws it again.
  std::exception_ptr failure;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Drains one stream until its end, or until `wake_fd` turns readable (the
// context ended and the child was killed).
void ReadLoop(Stream* s, int wake_fd) {
  char buf[65536];
  pollfd fds[2] = {{s->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(s->fd, buf, sizeof buf);
    if (n > 0) {
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (s->capture) s->text.append(chunk);
      if (s->splitter && !s->failure) {
        // An exception must not end the process from this thread; the
        // stream is still drained so that the child never blocks on it.
        try {
          s->splitter->Feed(chunk);
        } catch (...) {
          s->failure = std::current_exception();
        }
      }
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of stream or a read failure
  }
  if (s->splitter && !s->failure) {
    try {
      s->splitter->Finish();
    } catch (...) {
      s->failure = std::current_exception();
    }
  }
}

}  // namespace

namespace {

// Every child not reaped yet, so that the service's exit can end their
// process groups: the kernel ends a child with its parent, but not what the
// child started in its group. The lock is held from a child's vfork until
// its registration here, and by whoever reaps a child that is not
// registered (ReapOrphans, EndDescendants): a child of Start that ends
// before it is registered is thus never taken for an orphan, and its status
// stays for its Wait.
std::mutex live_mu;
std::unordered_set<Process::State*>& LiveChildren() {
  static auto* live = new std::unordered_set<Process::State*>();  // outlives every exit path
  return *live;
}

}  // namespace

struct Process::State {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;         // guarded by mu
  bool killed_by_ctx = false;  // guarded by mu
  int wake_r = -1;
  int wake_w = -1;
  bool waited = false;
  Context ctx;
  Context::Registration registration;
  Stream out;
  Stream err;

  ~State() {
    {
      std::lock_guard lock(live_mu);
      LiveChildren().erase(this);
    }
    JoinReaders();
    CloseFd(out.fd);
    CloseFd(err.fd);
    CloseFd(wake_r);
    CloseFd(wake_w);
  }

  void JoinReaders() {
    if (out.reader.joinable()) out.reader.join();
    if (err.reader.joinable()) err.reader.join();
  }

  // Ends the child's process group and wakes the readers. The pid stays ours
  // until it is reaped, so it can be signalled without hitting a stranger.
  void Kill(bool by_ctx) {
    std::lock_guard lock(mu);
    if (!reaped && pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      if (by_ctx) killed_by_ctx = true;
    }
    if (wake_w >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_w, &b, 1);
    }
  }
};

namespace {

std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : overrides) {
    std::string entry = key + "=" + value;
    bool replaced = false;
    for (auto& existing : env) {
      if (existing.size() > key.size() && existing.compare(0, key.size(), key) == 0 &&
          existing[key.size()] == '=') {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Error PipeError(int e) {
  return Error::FromErrno(e, "pipe").WithPayload(std::make_shared<const PipeFailure>());
}

// Everything the child needs between vfork and exec, prepared before the
// vfork: until exec the child runs in the service's memory, so it may only
// make system calls (no allocation, no locks, nothing written outside its
// own frames).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null keeps ours
  int out_fd = -1;            // -1: /dev/null
  int err_fd = -1;            // -1: /dev/null
  bool has_nice = false;
  int nice = 0;
  pid_t parent = -1;
  int report_fd = -1;  // the child writes its errno here when it cannot exec
  int max_fd = 1024;   // highest descriptor to close when close_range is missing
};

// Puts `fd` onto `target` for the program; a descriptor already in place
// only loses its close-on-exec flag.
int MoveFd(int fd, int target) {
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  return ::dup2(fd, target) < 0 ? -1 : 0;
}

int OpenDevNullOn(int target, int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = MoveFd(fd, target);
  if (fd != target) ::close(fd);
  return rc;
}

[[noreturn]] void ChildFail(const ChildPlan& plan) {
  int e = errno;
  [[maybe_unused]] ssize_t n = ::write(plan.report_fd, &e, sizeof e);
  ::_exit(127);
}

// Runs in the child, between vfork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const ChildPlan& plan) {
  // Default handling of every signal, whatever the service installed; the
  // mask (all blocked since before the vfork) is emptied just before exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // A process group of its own, so a kill reaches whatever it starts too.
  if (::setpgid(0, 0) != 0) ChildFail(plan);
  // The child dies with the thread that started it, even when the service
  // is killed outright and never gets to end it. A parent that died before
  // this line was missed by the kernel: then the child ends here itself.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(plan);
  if (::getppid() != plan.parent) ::_exit(127);
  // Failing to lower the priority is not an error.
  if (plan.has_nice) (void)::setpriority(PRIO_PROCESS, 0, plan.nice);
  if (OpenDevNullOn(STDIN_FILENO, O_RDONLY) != 0) ChildFail(plan);
  if ((plan.out_fd >= 0 ? MoveFd(plan.out_fd, STDOUT_FILENO) : OpenDevNullOn(STDOUT_FILENO, O_WRONLY)) != 0) {
    ChildFail(plan);
  }
  if ((plan.err_fd >= 0 ? MoveFd(plan.err_fd, STDERR_FILENO) : OpenDevNullOn(STDERR_FILENO, O_WRONLY)) != 0) {
    ChildFail(plan);
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFail(plan);
  // Descriptors of the service opened without O_CLOEXEC stay ours; the
  // report pipe stays open until exec succeeds.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= plan.max_fd; ++fd) {
      if (fd != plan.report_fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan);
}

// Forks and executes the plan. Returns the child's pid, or the errno that
// kept the program from running (the child is reaped then).
Result<pid_t> ForkExec(ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  plan.report_fd = report[1];
  plan.parent = ::getpid();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  }

  // No handler of the service may run in the child before it resets them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The child borrows the service's memory until its exec, while this thread
  // waits: starting a program copies none of the service's page tables and
  // leaves none of its pages to be copied again when the service next
  // writes them, however large the service has grown.
  pid_t pid = ::vfork();
  if (pid == 0) ExecChild(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Error::FromErrno(fork_errno, "cannot run", plan.path));
  }

  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n <= 0) return pid;  // the pipe closed on exec: the program runs
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Fail(Error::FromErrno(child_errno, "cannot run", plan.path));
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, ProcessOptions options) {
  if (auto e = ctx.Err()) return Fail(*e);

  auto state = std::make_shared<State>();
  state->ctx = ctx;
  state->out.capture = options.out.capture;
  state->err.capture = options.err.capture;
  if (options.out.on_line) {
    state->out.splitter = std::make_unique<LineSplitter>(options.out.on_line, options.max_line);
  }
  if (options.err.on_line && !options.combine_output) {
    state->err.splitter = std::make_unique<LineSplitter>(options.err.on_line, options.max_line);
  }
  bool pipe_out = options.out.capture || options.out.on_line;
  bool pipe_err = !options.combine_output && (options.err.capture || options.err.on_line);

  int out_w = -1;
  int err_w = -1;
  auto close_child_ends = [&] {
    CloseFd(out_w);
    CloseFd(err_w);
  };
  int fds[2];
  if (pipe_out) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(PipeError(errno));
    state->out.fd = fds[0];
    out_w = fds[1];
  }
  if (pipe_err) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int e = errno;
      close_child_ends();
      return Fail(PipeError(e));
    }
    state->err.fd = fds[0];
    err_w = fds[1];
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    close_child_ends();
    return Fail(PipeError(e));
  }
  state->wake_r = fds[0];
  state->wake_w = fds[1];

  auto path = LookPath(options.program);
  if (!path) {
    close_child_ends();
    return Fail(path.error());
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.program);
  for (auto& a : options.args) argv_strings.push_back(a);
  std::vector<std::string> env_strings = BuildEnv(options.env);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);
  const std::string dir = options.dir.string();

  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = dir.empty() ? nullptr : dir.c_str();
  plan.out_fd = out_w;
  plan.err_fd = options.combine_output ? out_w : err_w;
  if (options.nice) {
    plan.has_nice = true;
    plan.nice = *options.nice;
  }
  std::unique_lock registry(live_mu);
  auto started = ForkExec(plan);
  if (started) {
    state->pid = *started;
    LiveChildren().insert(state.get());
  }
  registry.unlock();
  close_child_ends();
  if (!started) return Fail(started.error());
  auto process = std::unique_ptr<Process>(new Process(state));
  try {
    if (state->out.fd >= 0) state->out.reader = std::thread(ReadLoop, &state->out, state->wake_r);
    if (state->err.fd >= 0) state->err.reader = std::thread(ReadLoop, &state->err, state->wake_r);
  } catch (const std::system_error& e) {
    // The destructor kills and reaps the child.
    return Fail(Error(fmt::format("start output reader: {}", e.what()), Error::Kind::kIO));
  }
  std::weak_ptr<State> weak = state;
  state->registration = ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->Kill(true);
  });
  return process;
}

Process::~Process() {
  if (!state_ || state_->waited) return;
  state_->Kill(false);
  try {
    (void)Wait();
  } catch (...) {
    // A line callback's exception has nobody to go to here.
  }
}

Status Process::Wait() {
  State& s = *state_;
  if (s.waited) return Fail("the process was already waited for");
  s.waited = true;
  s.JoinReaders();

  // Wait for the end without reaping first, so that a cancellation racing
  // with the exit still signals our own child and never a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool killed;
  {
    std::lock_guard lock(s.mu);
    s.reaped = true;
    killed = s.killed_by_ctx;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(s.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  s.registration = Context::Registration();
  for (Stream* stream : {&s.out, &s.err}) {
    if (stream->failure) std::rethrow_exception(std::exchange(stream->failure, nullptr));
  }
  if (r < 0) return Fail(Error::FromErrno(errno, "wait"));

  std::optional<Error> ctx_err = killed ? s.ctx.Err() : std::nullopt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (ctx_err) return Fail(*ctx_err);
    return Ok();
  }
  auto exit = std::make_shared<ExitStatus>();
  if (WIFEXITED(status)) exit->exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit->signal = WTERMSIG(status);
  Error::Kind kind = ctx_err ? ctx_err->kind() : Error::Kind::kOther;
  return Fail(Error(WaitStatusText(status), kind).WithPayload<ExitStatus>(std::move(exit)));
}

pid_t Process::pid() const { return state_->pid; }
const std::string& Process::stdout_text() const { return state_->out.text; }
const std::string& Process::stderr_text() const { return state_->err.text; }
bool Process::stdout_overflowed() const { return state_->out.splitter && state_->out.splitter->overflowed(); }
bool Process::stderr_overflowed() const { return state_->err.splitter && state_->err.splitter->overflowed(); }

void EndChildProcessGroups() {
  std::lock_guard lock(live_mu);
  for (Process::State* s : LiveChildren()) s->Kill(false);
}

namespace {

struct ChildEntry {
  pid_t pid;
  bool zombie;
};

// The entry of process `pid` when its parent is `self`, read from its
// /proc stat line.
std::optional<ChildEntry> ReadChild(pid_t pid, pid_t self) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // gone meanwhile
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buf, static_cast<size_t>(n));
  // "pid (comm) S ppid ...": the name may hold anything, even ") ".
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(std::string(line.substr(close + 1)).c_str(), " %c %d", &state, &ppid) != 2) return std::nullopt;
  if (ppid != self) return std::nullopt;
  return ChildEntry{pid, state == 'Z'};
}

bool AllDigits(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The pids that may be children of this process: each thread's list of its
// children (a child hangs on the thread that started or adopted it), or,
// on a kernel without those lists, every process there is.
std::vector<pid_t> ChildCandidates() {
  std::vector<pid_t> out;
  bool listed = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = ::open((it->path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the thread ended meanwhile, or no lists at all
    listed = true;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (const std::string& word : str::Split(str::TrimSpace(text), " ")) {
      if (AllDigits(word)) out.push_back(static_cast<pid_t>(std::stoi(word)));
    }
  }
  if (listed) return out;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (AllDigits(name)) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// The processes whose parent is this process.
std::vector<ChildEntry> OwnChildren() {
  const pid_t self = ::getpid();
  std::vector<ChildEntry> out;
  for (const pid_t pid : ChildCandidates()) {
    if (auto child = ReadChild(pid, self)) out.push_back(*child);
  }
  return out;
}

// The pids of the children started by Start and not reaped yet.
std::unordered_set<pid_t> RegisteredPidsLocked() {
  std::unordered_set<pid_t> owned;
  for (const Process::State* s : LiveChildren()) owned.insert(s->pid);
  return owned;
}

// Reaps the child `pid` when it has ended; true when it did.
bool ReapIfEnded(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | __WALL)) != 0 && errno == EINTR) {
  }
  return r == 0 && info.si_pid == pid;
}

}  // namespace

bool BecomeChildSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

int ReapOrphans() {
  std::lock_guard lock(live_mu);
  const std::unordered_set<pid_t> registered = RegisteredPidsLocked();
  int reaped = 0;
  // Most passes find nothing, which one look without reaping tells without
  // reading /proc. An ended child of Start that Wait has not reaped yet
  // hides whatever ended after it from that look: then each child is tried.
  while (true) {
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL)) != 0 && errno == EINTR) {
    }
    if (r != 0 || info.si_pid == 0) return reaped;
    if (registered.contains(info.si_pid) || !ReapIfEnded(info.si_pid)) break;
    ++reaped;
  }
  for (const ChildEntry& child : OwnChildren()) {
    if (child.zombie && !registered.contains(child.pid) && ReapIfEnded(child.pid)) ++reaped;
  }
  return reaped;
}

OrphanReaper::OrphanReaper(std::chrono::milliseconds every)
    : task_([every](std::stop_token stop) {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        // Blocked here at least, so that sigtimedwait takes what is sent to
        // this thread; in the service every thread blocks it, and each
        // child's end wakes this one.
        ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(every);
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>(std::chrono::nanoseconds(every - seconds).count())};
        while (!stop.stop_requested()) {
          (void)ReapOrphans();
          (void)::sigtimedwait(&chld, nullptr, &wait);
        }
      }) {}

OrphanReaper::~OrphanReaper() {
  task_.request_stop();
  // Wakes the task from its wait; the signal stays pending for it when it
  // is not waiting yet.
  ::pthread_kill(task_.native_handle(), SIGCHLD);
  task_.join();
}

void EndDescendants(std::chrono::milliseconds limit) {
  EndChildProcessGroups();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool left = false;
    {
      // Under the lock no child of ours changes hands: a pid listed here is
      // still our child when it is signalled.
      std::lock_guard lock(live_mu);
      const std::unordered_set<pid_t> registered = RegisteredPidsLocked();
      for (const ChildEntry& child : OwnChildren()) {
        if (registered.contains(child.pid)) {
          // Killed above; what it started comes to us once it is dead.
          left = left || !child.zombie;
          continue;
        }
        ::kill(child.pid, SIGKILL);
        (void)ReapIfEnded(child.pid);  // or at the next round, once the kill landed
        left = true;                   // what it started is ours now
      }
    }
    if (!left || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status RunProcess(const Context& ctx, ProcessOptions options) {
  auto p = Process::Start(ctx, std::move(options));
  if (!p) return Fail(p.error());
  return (*p)->Wait();
}

}  // namespace tidemill
