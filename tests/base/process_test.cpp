#include "base/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_watch.h"
#include "support/test_paths.h"

namespace tidemill {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Lines of a stream; callbacks run on reader threads.
using Lines = testing::Collected<std::string>;
using testing::ProcessAlive;
using testing::ProcessGoneWithin;

TEST(LineSplitter, SplitsAtEveryLineEnd) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\rb\r"}, {"a", "b"}},                   // progress lines end with a bare CR
      {{"a\r\nb\r\n"}, {"a", "b"}},               // CRLF is one line end
      {{"a\r", "\nb\r", "\n"}, {"a", "b"}},       // CRLF cut between reads
      {{"fra", "me=1\rfra", "me=2\r"}, {"frame=1", "frame=2"}},
      {{"a\n\nb"}, {"a", "", "b"}},               // empty line kept, last line without end
      {{"a\r\rb\n"}, {"a", "", "b"}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter s([&](std::string_view l) { got.emplace_back(l); });
    for (const auto& chunk : c.chunks) s.Feed(chunk);
    s.Finish();
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.chunks);
    EXPECT_FALSE(s.overflowed());
  }
}

TEST(LineSplitter, TooLongLineEndsTheLines) {
  std::vector<std::string> got;
  LineSplitter s([&](std::string_view l) { got.emplace_back(l); }, 8);
  s.Feed("12345678\n");   // exactly the limit
  s.Feed("123456789");    // one more, still without end
  s.Feed("\nlater\n");
  s.Finish();
  EXPECT_THAT(got, ElementsAre("12345678"));
  EXPECT_TRUE(s.overflowed());
}

TEST(LookPath, Texts) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().what();
  EXPECT_EQ((*sh)[0], '/');
  EXPECT_EQ(LookPath("./relative/x").value(), "./relative/x");
  auto missing = LookPath("tidemill-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "executable \"tidemill-no-such-program\" not found in $PATH");
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(WaitStatusText, Forms) {
  EXPECT_EQ(WaitStatusText(3 << 8), "exit status 3");
  EXPECT_EQ(WaitStatusText(SIGKILL), "signal: killed");
  EXPECT_EQ(WaitStatusText(SIGTERM), "signal: terminated");
  EXPECT_EQ(WaitStatusText(SIGABRT | 0x80), "signal: aborted (core dumped)");
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
  ProcessOptions o;
  o.program = "printf";
  o.args = {"%s|", "a b", "$HOME", "x;y", "`id`", "*"};
  o.out.capture = true;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p) << p.error().what();
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ((*p)->stdout_text(), "a b|$HOME|x;y|`id`|*|");
}

TEST(Process, LineCallbacksAndCaptureOnBothStreams) {
  Lines out, err;
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "printf 'one\\rtwo\\r\\nthree'; printf 'e1\\ne2\\n' >&2"};
  o.out = {true, out.Callback<std::string_view>()};
  o.err = {true, err.Callback<std::string_view>()};
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p) << p.error().what();
  ASSERT_TRUE((*p)->Wait());
  EXPECT_THAT(out.Get(), ElementsAre("one", "two", "three"));
  EXPECT_THAT(err.Get(), ElementsAre("e1", "e2"));
  EXPECT_EQ((*p)->stdout_text(), "one\rtwo\r\nthree");
  EXPECT_EQ((*p)->stderr_text(), "e1\ne2\n");
}

TEST(Process, CombinedOutputInterleaves) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "echo out1; echo err1 >&2; echo out2"};
  o.out.capture = true;
  o.combine_output = true;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ((*p)->stdout_text(), "out1\nerr1\nout2\n");
  EXPECT_EQ((*p)->stderr_text(), "");
}

TEST(Process, LargeOutputOnBothStreamsNeverBlocksTheChild) {
  // Far more than a pipe buffer on each stream, written alternately.
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "for i in 1 2 3 4; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; done"};
  o.out.capture = true;
  o.err.on_line = [](std::string_view) {};
  auto p = Process::Start(Context::WithTimeout(Context::Background(), 20s), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ((*p)->stdout_text().size(), 1200000u);
  EXPECT_TRUE((*p)->stderr_overflowed());  // one 1.2 MB "line" with no end
}

TEST(Process, TooLongLineStopsCallbacksButDrains) {
  Lines out;
  ProcessOptions o;
  o.program = "printf";
  o.args = {"short\\n0123456789abcdef0123\\nnext\\n"};
  o.out = {true, out.Callback<std::string_view>()};
  o.max_line = 16;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_THAT(out.Get(), ElementsAre("short"));
  EXPECT_TRUE((*p)->stdout_overflowed());
  EXPECT_EQ((*p)->stdout_text(), "short\n0123456789abcdef0123\nnext\n");
}

TEST(Process, CallbackExceptionReachesWaitAndTheStreamIsDrained) {
  // Thrown on a reader thread it would end the whole service.
  std::atomic<int> calls = 0;
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "i=0; while [ $i -lt 20000 ]; do echo line $i; i=$((i+1)); done; echo done >&2"};
  o.out.on_line = [&](std::string_view) {
    ++calls;
    throw std::runtime_error("callback failed");
  };
  o.err.capture = true;
  auto p = Process::Start(Context::WithTimeout(Context::Background(), 20s), o);
  ASSERT_TRUE(p);
  const pid_t pid = (*p)->pid();
  EXPECT_THROW(
      {
        try {
          (void)(*p)->Wait();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "callback failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*p)->stderr_text(), "done\n");  // the child ran to its end
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(Process, CallbackExceptionWithoutWaitIsDropped) {
  ProcessOptions o;
  o.program = "echo";
  o.args = {"x"};
  o.out.on_line = [](std::string_view) { throw std::runtime_error("callback failed"); };
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(50ms);
  p->reset();  // must neither throw nor terminate
}

TEST(Process, EnvironmentAddsAndReplaces) {
  ProcessOptions o;
  o.program = "env";
  o.env = {{"TIDEMILL_ADDED", "one"}, {"HOME", "/replaced"}, {"TIDEMILL_ADDED", "two"}};
  o.out.capture = true;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  const std::string& env = (*p)->stdout_text();
  EXPECT_THAT(env, HasSubstr("\nTIDEMILL_ADDED=two\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("TIDEMILL_ADDED=one")));
  EXPECT_THAT(env, HasSubstr("HOME=/replaced\n"));
  EXPECT_THAT(env, HasSubstr("PATH="));  // ours is inherited
}

TEST(Process, WorkingFolder) {
  testing::TempDir dir;
  ProcessOptions o;
  o.program = "pwd";
  o.args = {"-P"};
  o.dir = dir.path();
  o.out.capture = true;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ((*p)->stdout_text(), std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailures) {
  ProcessOptions o;
  o.program = "tidemill-no-such-program";
  auto missing = Process::Start(Context::Background(), o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "executable \"tidemill-no-such-program\" not found in $PATH");

  o.program = "/nonexistent/tidemill-prog";
  auto by_path = Process::Start(Context::Background(), o);
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().what(), "cannot run /nonexistent/tidemill-prog: no such file or directory");
  EXPECT_EQ(by_path.error().FindPayload<PipeFailure>(), nullptr);

  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  o.program = "true";
  auto cancelled = Process::Start(ctx, o);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().what(), "cancelled");
}

TEST(Process, NonZeroExitIsAnExitError) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "exit 3"};
  auto st = RunProcess(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "exit status 3");
  ASSERT_NE(st.error().FindPayload<ExitStatus>(), nullptr);
  EXPECT_EQ(st.error().FindPayload<ExitStatus>()->exit_code, 3);
  EXPECT_FALSE(st.error().IsCancelled());
}

TEST(Process, CancelKillsTheWholeGroupAndReturnsQuickly) {
  // The child starts a grandchild that would hold the pipes open.
  Lines out;
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "sleep 30 & echo $!; echo started >&2; wait"};
  o.out.on_line = out.Callback<std::string_view>();
  o.err.capture = true;
  auto ctx = Context::WithCancel(Context::Background());
  auto p = Process::Start(ctx, o);
  ASSERT_TRUE(p);
  pid_t child = (*p)->pid();
  std::thread canceller([&] {
    while (out.Get().empty()) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = (*p)->Wait();
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "signal: killed");
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_LT(took, 10s);  // not the child's whole sleep
  EXPECT_FALSE(ProcessAlive(child));  // reaped: no zombie left
  ASSERT_EQ(out.Get().size(), 1u);
  pid_t grandchild = std::stoi(out.Get()[0]);
  EXPECT_TRUE(ProcessGoneWithin(grandchild, 10s));
}

TEST(Process, DeadlineKillsWithTimeoutKind) {
  ProcessOptions o;
  o.program = "sleep";
  o.args = {"30"};
  auto t0 = std::chrono::steady_clock::now();
  auto st = RunProcess(Context::WithTimeout(Context::Background(), 150ms), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "signal: killed");
  EXPECT_TRUE(st.error().IsTimeout());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the 30 s of the sleep
}

TEST(Process, DroppedWithoutWaitKillsAndReaps) {
  ProcessOptions o;
  o.program = "sleep";
  o.args = {"30"};
  pid_t pid;
  {
    auto p = Process::Start(Context::Background(), o);
    ASSERT_TRUE(p);
    pid = (*p)->pid();
  }
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(Process, ChildEndsWithTheThreadThatStartedIt) {
  // What a killed service leaves: nobody kills or waits for the child. The
  // kernel ends it with the thread that started it.
  ProcessOptions o;
  o.program = "sleep";
  o.args = {"30"};
  std::unique_ptr<Process> orphan;
  std::thread([&] {
    auto p = Process::Start(Context::Background(), o);
    ASSERT_TRUE(p);
    orphan = std::move(*p);
  }).join();
  ASSERT_TRUE(orphan);
  const pid_t pid = orphan->pid();
  EXPECT_TRUE(ProcessGoneWithin(pid, 1000ms));
  auto st = orphan->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "signal: killed");
}

TEST(Process, SignalsBlockedOrIgnoredHereAreDefaultInTheChild) {
  // The service blocks its stop signals in every thread and ignores
  // SIGPIPE; its children must not inherit either.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"};
  o.out.capture = true;
  auto p = Process::Start(Context::Background(), o);
  std::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  // sh itself ignores nothing it was not told to; grep reports its own.
  // Signals 32 and 33 are glibc's own (thread cancel and set-id): no
  // library call can change them, so what the environment left there is
  // not ours to judge.
  auto mask = [&](std::string_view key) {
    const std::string& text = (*p)->stdout_text();
    size_t at = text.find(key);
    if (at == std::string::npos) return ~0ull;
    return std::stoull(text.substr(at + key.size(), 16), nullptr, 16) & ~(0x3ull << 31);
  };
  EXPECT_EQ(mask("SigBlk:\t"), 0u) << (*p)->stdout_text();
  EXPECT_EQ(mask("SigIgn:\t"), 0u) << (*p)->stdout_text();
}

TEST(Process, NiceValueFromTheFirstInstruction) {
  int ours = ::getpriority(PRIO_PROCESS, 0);
  int want = ours < 7 ? 7 : ours;
  ProcessOptions o;
  o.program = "nice";  // prints the niceness it runs at
  o.nice = want;
  o.out.capture = true;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ((*p)->stdout_text(), std::to_string(want) + "\n");
  // Our own priority is untouched.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ours);

  o.nice.reset();
  auto plain = Process::Start(Context::Background(), o);
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Wait());
  EXPECT_EQ((*plain)->stdout_text(), std::to_string(ours) + "\n");
}

// This test process adopts what its children leave behind, as the service
// does, for the length of one test.
struct AdoptOrphans {
  AdoptOrphans() : ok(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool ok;
};

// Children of Start end at once, on several threads, while orphans end
// around them and ReapOrphans runs without a pause: every Wait still gets
// its own child's status, and every orphan is reaped.
TEST(ReapOrphans, TakesWhatChildrenLeaveAndNeverAStatusOfStart) {
  AdoptOrphans adopt;
  ASSERT_TRUE(adopt.ok);
  constexpr int kLeavers = 30;  // each leaves two short-lived processes
  std::atomic<bool> stop{false};
  std::atomic<int> reaped{0};
  std::thread reaper([&] {
    while (!stop) reaped += ReapOrphans();
  });
  std::thread leavers([] {
    for (int i = 0; i < kLeavers; ++i) {
      ProcessOptions o;
      o.program = "sh";
      o.args = {"-c", "sleep 0.01 & sleep 0.03 & exit 0"};
      EXPECT_TRUE(RunProcess(Context::Background(), o));
    }
  });
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const int code = (t * 100 + i) % 5;
        ProcessOptions o;
        o.program = "sh";
        o.args = {"-c", "exit " + std::to_string(code)};
        const Status st = RunProcess(Context::Background(), o);
        const std::string got = st ? "ok" : st.error().what();
        const std::string want = code == 0 ? "ok" : "exit status " + std::to_string(code);
        if (got != want) {
          std::lock_guard lock(mu);
          wrong.push_back(want + " became " + got);
        }
      }
    });
  }
  for (auto& w : waiters) w.join();
  leavers.join();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (reaped < 2 * kLeavers && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  stop = true;
  reaper.join();

  EXPECT_THAT(wrong, ::testing::IsEmpty());
  EXPECT_EQ(reaped, 2 * kLeavers);
  EXPECT_THAT(testing::ZombieChildren(::getpid()), ::testing::IsEmpty());
}

// A child of Start that ended is left for its Wait, however long that comes
// after; an orphan beside it is still reaped.
TEST(ReapOrphans, LeavesAnEndedChildOfStartForItsWait) {
  AdoptOrphans adopt;
  ASSERT_TRUE(adopt.ok);
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "exit 7"};
  auto ours = Process::Start(Context::Background(), o);
  ASSERT_TRUE(ours);
  const pid_t pid = (*ours)->pid();
  // Started after ours, so it ends behind ours in the kernel's list.
  ProcessOptions leaver;
  leaver.program = "sh";
  leaver.args = {"-c", "sleep 0.05 & exit 0"};
  ASSERT_TRUE(RunProcess(Context::Background(), leaver));
  int reaped = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (reaped == 0 && std::chrono::steady_clock::now() < until) {
    reaped += ReapOrphans();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(reaped, 1);
  EXPECT_THAT(testing::ZombieChildren(::getpid()), ElementsAre(pid));
  auto st = (*ours)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "exit status 7");
}

}  // namespace
}  // namespace tidemill
