#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/goform.h"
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

// Go's names of the Linux signals (syscall.Signal.String).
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
        return Fail(Error(fmt::format("exec: {}: cannot run executable found relative to current directory",
                                      goform::Quote(name)),
                          Error::Kind::kInvalid));
      }
      return candidate;
    }
  }
  return Fail(Error::NotFound(fmt::format("exec: {}: executable file not found in $PATH", goform::Quote(name))));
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

class SpawnGuard {
 public:
  SpawnGuard() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnGuard() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
};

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

  SpawnGuard g;
  posix_spawn_file_actions_addopen(&g.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_w >= 0) {
    posix_spawn_file_actions_adddup2(&g.fa, out_w, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&g.fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.combine_output && out_w >= 0) {
    posix_spawn_file_actions_adddup2(&g.fa, out_w, STDERR_FILENO);
  } else if (err_w >= 0) {
    posix_spawn_file_actions_adddup2(&g.fa, err_w, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&g.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&g.fa, options.dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors of the service opened without O_CLOEXEC stay ours.
  posix_spawn_file_actions_addclosefrom_np(&g.fa, 3);
#endif

  // Default signal handling and an empty mask whatever the spawning thread
  // had; a process group of its own, so a kill reaches its children too.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&g.attr, &all);
  posix_spawnattr_setsigmask(&g.attr, &none);
  posix_spawnattr_setpgroup(&g.attr, 0);
  posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.program);
  for (auto& a : options.args) argv_strings.push_back(a);
  std::vector<std::string> env_strings = BuildEnv(options.env);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  pid_t pid = -1;
  int rc = 0;
  auto spawn = [&] { rc = ::posix_spawn(&pid, path->c_str(), &g.fa, &g.attr, argv.data(), envp.data()); };
  try {
    if (options.nice) {
#ifdef __linux__
      // Linux keeps the nice value per thread and a child inherits its
      // creator's: spawning from a thread that lowered only its own priority
      // makes the child run at that value from its first instruction.
      std::thread spawner([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *options.nice);
        spawn();
      });
      spawner.join();
#else
      spawn();
#endif
      if (rc == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), *options.nice);
    } else {
      spawn();
    }
  } catch (const std::system_error& e) {
    close_child_ends();
    return Fail(Error(fmt::format("fork/exec {}: {}", *path, e.what()), Error::Kind::kIO));
  }
  close_child_ends();
  if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec", *path));

  state->pid = pid;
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
  if (s.waited) return Fail("exec: Wait was already called");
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

Status RunProcess(const Context& ctx, ProcessOptions options) {
  auto p = Process::Start(ctx, std::move(options));
  if (!p) return Fail(p.error());
  return (*p)->Wait();
}

}  // namespace tidemill
