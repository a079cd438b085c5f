/*
 * Exercises path resolution, the sorting of errors into unreachable storage or not, the choice of
 * the drop folder, and folder creation under a time bound. The path and error parts are mostly
 * tables of inputs with expected results. The creation tests pass in their own creating function
 * where storage has to hang or fail: one that blocks until the test opens it, or one that fails at
 * once. A creation may outlive the call that started it, so the fixture opens the share and waits
 * for leftovers after each test. Tests with several callers run them in a scope of joining threads
 * and read the results only after it closes.
 */
#include "base/filepath.h"
#include "config/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "support/test_paths.h"

namespace tidemill::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tidemill::testing::TempDir;

// ---------------------------------------------------------------------------
// AbsStoragePath

struct AbsCase {
  // Becomes the suffix of the generated test name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  const char* in;
  const char* want;  // nullptr when an error is expected
  // Read only when want is nullptr; the success cases leave it nullptr.
  const char* err;
};

class AbsStoragePathTest : public ::testing::TestWithParam<AbsCase> {};

TEST_P(AbsStoragePathTest, ResolvesAgainstWorkingFolder) {
  const AbsCase& c = GetParam();
  // The working folder is given explicitly, so the expected results do not depend on where the
  // test binary runs.
  auto got = AbsStoragePath(c.in, "/opt/tm");
  if (c.want != nullptr) {
    // Must be an ASSERT: the next line dereferences the result, which holds no value on an error.
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, c.want);
  } else {
    // The streamed value is evaluated only when the assertion fails, which is exactly when a value
    // exists.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().what(), c.err);
  }
}

// The argument must be a string literal, because it is joined to its neighbours by literal
// concatenation. The tests pass the path as it looks after blanks and quotes are removed.
#define WINDOWS_TEXT(p)                                                                                  \
  "Windows network paths such as " p " are not a Linux folder. Mount the share and choose that folder, " \
  "for example /mnt/share or a GVFS path under /run/user"

// Blanks are trimmed, one matching pair of quotes is removed, and blanks are trimmed again, so the
// quoted drive case reports E:\in without its padding. Relative input is then joined to the
// working folder and cleaned: ./data/../temp//x/. becomes /opt/tm/temp/x. A drive is a single
// letter followed by a colon, which is why 1:x and ab:c stay ordinary relative names. An input
// that is empty after trimming is an error, not the working folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, AbsStoragePathTest,
    ::testing::Values(
        AbsCase{"absolute", "/srv/media/data", "/srv/media/data", nullptr},
        AbsCase{"blanks_and_trailing_slash", "  /srv/data/  ", "/srv/data", nullptr},
        AbsCase{"double_quotes_with_blanks_inside", "  \"  /srv/my data  \" ", "/srv/my data", nullptr},
        AbsCase{"single_quotes", "'/srv/x'", "/srv/x", nullptr},
        AbsCase{"unbalanced_quote_kept", "\"/srv/x'", "/opt/tm/\"/srv/x'", nullptr},
        AbsCase{"relative", "data", "/opt/tm/data", nullptr},
        AbsCase{"dot_dot_cleaned", "./data/../temp//x/.", "/opt/tm/temp/x", nullptr},
        AbsCase{"dot_dot_above_root", "../../../x", "/x", nullptr},
        AbsCase{"absolute_cleaned", "/srv//a/./b/../c/", "/srv/a/c", nullptr},
        AbsCase{"tilde_is_literal", "~/data", "/opt/tm/~/data", nullptr},
        AbsCase{"no_env_expansion", "$HOME/x", "/opt/tm/$HOME/x", nullptr},
        AbsCase{"colon_elsewhere", "/mnt/share:1/x", "/mnt/share:1/x", nullptr},
        AbsCase{"colon_after_digit", "1:x", "/opt/tm/1:x", nullptr},
        AbsCase{"colon_third", "ab:c", "/opt/tm/ab:c", nullptr},
        AbsCase{"empty", "", nullptr, "path is required"},
        AbsCase{"blanks", "   ", nullptr, "path is required"},
        AbsCase{"empty_quotes", " \"\" ", nullptr, "path is required"},
        AbsCase{"quoted_blanks", "'   '", nullptr, "path is required"},
        AbsCase{"unc_backslashes", "\\\\server\\share", nullptr, WINDOWS_TEXT("\\\\server\\share")},
        AbsCase{"unc_slashes", "//server/share", nullptr, WINDOWS_TEXT("//server/share")},
        AbsCase{"drive_upper", "C:\\media", nullptr, WINDOWS_TEXT("C:\\media")},
        AbsCase{"drive_lower", "d:/media", nullptr, WINDOWS_TEXT("d:/media")},
        AbsCase{"drive_quoted", " \" E:\\in \" ", nullptr, WINDOWS_TEXT("E:\\in")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AbsStoragePathProcessTest, UsesTheProcessWorkingFolder) {
  // The call without a second argument resolves against the current folder of the process; rel/..
  // cancels out and leaves some/dir.
  auto got = AbsStoragePath("some/rel/../dir");
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(*got, (fs::current_path() / "some/dir").string());
}

// Cleaning works on the text alone, so none of these folders need to exist. In a/../.. the first
// .. cancels a and the second has nothing left to cancel, so it stays; at the root, as in /.., it
// is dropped.
TEST(PathHelpersTest, CleanAndJoinLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {"a/../..", ".."}, {"/..", "/"}, {"a//b/", "a/b"}, {"./", "."}, {"../a/../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(filepath::Clean(c.in), c.want) << c.in;
  // Joining two empty parts stays empty, although cleaning an empty path gives a dot.
  EXPECT_EQ(filepath::Join("", ""), "");
  EXPECT_EQ(filepath::Join("", "input"), "input");
  EXPECT_EQ(filepath::Join("/data/", "input"), "/data/input");
}

// ---------------------------------------------------------------------------
// IsPathUnavailable and UnavailablePathError

TEST(IsPathUnavailableTest, Table) {
  // Wrapping matters. A bare ENOENT or time-out counts as unavailable, but the same error inside a
  // wrapper does not, while a wrapped EIO still does. An unavailable path error counts whatever
  // its cause: the one here is built on EACCES, which is rejected on its own.
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"not_exist", Error::FromErrno(ENOENT, "mkdir", "/x"), true},
      {"os_timeout", Error::FromErrno(ETIMEDOUT, "mkdir", "/x"), true},
      {"context_timeout", Error::Timeout(), true},
      {"our_timeout", Error("timed out waiting for /x"), true},
      {"network_unreachable", Error::FromErrno(ENETUNREACH, "mkdir", "/x"), true},
      {"host_down", Error::FromErrno(EHOSTDOWN, "mkdir", "/x"), true},
      {"stale_handle", Error::FromErrno(ESTALE, "stat", "/x"), true},
      {"io_error", Error::FromErrno(EIO, "mkdir", "/x"), true},
      {"not_connected", Error::FromErrno(ENOTCONN, "mkdir", "/x"), true},
      {"phrase_any_case", Error("Device Not Configured"), true},
      {"windows_phrase", Error("The network path was not found."), true},
      {"no_such_host", Error("dial tcp: lookup nas: no such host"), true},
      {"permission", Error::FromErrno(EACCES, "mkdir", "/x"), false},
      {"file_in_the_way", Error::FromErrno(ENOTDIR, "mkdir", "/x"), false},
      {"wrapped_not_exist", Error::Wrap("failed to create titles root", Error::FromErrno(ENOENT, "mkdir", "/x")),
       false},
      {"wrapped_deadline", Error::Wrap("request", Error::Timeout()), false},
      {"wrapped_phrase", Error::Wrap("outer", Error::FromErrno(EIO, "mkdir", "/x")), true},
      {"unavailable_path_error", NewUnavailablePathError("/x", Error::FromErrno(EACCES, "mkdir", "/x")), true},
      {"plain", Error("something else"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathUnavailable(c.err), c.want) << c.name << ": " << c.err.what();
}

TEST(IsPathUnavailableTest, EveryPhraseInAnyCase) {
  for (const char* phrase :
       {"timed out waiting", "network", "not ready", "unreachable", "no such host", "host is down",
        "stale file handle", "input/output error", "device not configured", "not connected",
        "the system cannot find the path", "the network path was not found", "the specified network name",
        "no connection"}) {
    // The upper-case copy checks that matching ignores case, and the wrapper below checks that a
    // phrase is found in the combined text.
    std::string upper = phrase;
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(IsPathUnavailable(Error("mkdir /x: " + std::string(phrase) + " (code 7)"))) << phrase;
    EXPECT_TRUE(IsPathUnavailable(Error::Wrap("outer", Error(upper)))) << upper;
  }
  // Near misses that must not match: "timed out" lacks the word "waiting", and "cannot find the
  // file" differs from the listed "cannot find the path". A looser phrase would turn such failures
  // into mere warnings in EnsureDirectories.
  for (const char* other : {"permission denied", "read-only file system", "no space left on device",
                            "file exists", "timed out", "the system cannot find the file"}) {
    EXPECT_FALSE(IsPathUnavailable(Error(std::string("mkdir /x: ") + other))) << other;
  }
}

TEST(UnavailablePathErrorTest, TextPayloadAndCause) {
  // The cause already names the operation and folder, so the path appears twice in the final
  // message: once as the subject and once inside the brackets.
  Error cause = Error::FromErrno(EHOSTDOWN, "mkdir", "/mnt/nas/in");
  Error err = NewUnavailablePathError("/mnt/nas/in", cause);
  EXPECT_EQ(err.what(),
            "/mnt/nas/in is not reachable (mkdir /mnt/nas/in: host is down). Connect the network drive or mount, "
            "then try again.");
  const UnavailablePathError* p = AsUnavailablePathError(err);
  // Stops the test before the pointer is dereferenced below.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->path, "/mnt/nas/in");
  EXPECT_EQ(p->err.what(), cause.what());
  // The original error stays reachable through the cause, so callers can still read its errno.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->sys_errno(), EHOSTDOWN);
  // The type is recognised through an outer wrapper. The bare cause is not of this type, even
  // though EHOSTDOWN by itself counts as unavailable.
  EXPECT_TRUE(IsUnavailablePathError(Error::Wrap("outer", err)));
  EXPECT_FALSE(IsUnavailablePathError(cause));
}

// ---------------------------------------------------------------------------
// DropInputPath

TEST(DropInputPathTest, Table) {
  // An ingest path with any non-blank character wins and comes back unchanged, blanks included.
  // Otherwise the result is "input" below the local folder, so an empty local folder yields the
  // relative path "input".
  struct Case {
    const char* ingest;
    const char* local;
    const char* want;
  } cases[] = {
      {" /mnt/in ", "/data", " /mnt/in "},  // returned untrimmed
      {"/mnt/in", "/data", "/mnt/in"},
      {"", "/data", "/data/input"},
      {"  \t", "/data/", "/data/input"},
      {"", "rel/data", "rel/data/input"},
      {"", "", "input"},
  };
  for (const auto& c : cases) EXPECT_EQ(DropInputPath(c.ingest, c.local), c.want) << c.ingest << "|" << c.local;
}

// ---------------------------------------------------------------------------
// Folder creation with a stand-in for a share that hangs or fails.

// A fake share: creations of folders below `root` block until Open(), then
// create the folder for real (or return `result` when set). Calls are
// counted per folder. Shared by pointer so that a background creation that
// outlives the test still finds it.
class FakeShare {
 public:
  explicit FakeShare(std::string root) : s_(std::make_shared<State>()) { s_->root = std::move(root); }

  // When set, an opened share answers this instead of creating the folder.
  void AnswerWith(Error err) {
    // Waiting creations read the result after they wake, so this has to be called before Open()
    // for them to see it.
    std::lock_guard g(s_->mu);
    s_->result = std::move(err);
  }
  // Opening is one way: nothing closes the share again, and later creations pass the wait at once.
  // All waiters are woken because several folders may be blocked together.
  void Open() {
    std::lock_guard g(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }
  // Counts creations that were started, including those still blocked or failed; a folder never
  // asked for gives 0.
  int Calls(const std::string& dir) const {
    std::lock_guard g(s_->mu);
    auto it = s_->calls.find(dir);
    return it == s_->calls.end() ? 0 : it->second;
  }
  // Returns a copy made under the lock, since background creations may still be appending.
  std::vector<std::string> Order() const {
    std::lock_guard g(s_->mu);
    return s_->order;
  }

  // The function holds its own reference to the state and none to the FakeShare object, so it can
  // still run after the fixture is gone.
  MkdirFunc Func() const {
    return [s = s_](const std::string& dir) -> Status {
      std::unique_lock lock(s->mu);
      // Recorded before the wait, so a hanging creation is already visible to Calls() and Order().
      ++s->calls[dir];
      s->order.push_back(dir);
      // A plain text prefix: the root itself matches, and so would a sibling such as "share2".
      // Folders meant to be reachable need names that do not begin with the root.
      if (dir.starts_with(s->root)) {
        // The wait releases the mutex, so Open(), Calls() and further creations can proceed
        // meanwhile. The predicate covers spurious wake-ups and a share opened beforehand.
        s->cv.wait(lock, [&] { return s->open; });
        if (s->result) return Fail(*s->result);
      }
      // The real creation runs without the lock, so creations of different folders can overlap and
      // do not hold up the counters.
      lock.unlock();
      return files::MkdirAll(dir, 0755);
    };
  }

 private:
  // The mutex guards every other member except root, which is set before the state is shared and
  // not changed afterwards.
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string root;
    bool open = false;
    std::optional<Error> result;
    std::map<std::string, int> calls;
    std::vector<std::string> order;
  };
  std::shared_ptr<State> s_;
};

// A share that answers at once with a failure for every folder below root.
MkdirFunc FailingBelow(std::string root, int sys_errno) {
  // Both values are held by the function itself, so it stays usable in a creation that outlives
  // the caller.
  return [root = std::move(root), sys_errno](const std::string& dir) -> Status {
    if (dir.starts_with(root)) return Fail(Error::FromErrno(sys_errno, "mkdir", dir));
    return files::MkdirAll(dir, 0755);
  };
}

// Must follow the wording that UnavailablePathErrorTest pins down, since the warnings are compared
// as whole strings.
std::string Unreachable(const std::string& dir, const std::string& cause) {
  return dir + " is not reachable (" + cause + "). Connect the network drive or mount, then try again.";
}

// The time-out text of a folder.
std::string TimedOut(const std::string& dir) { return "timed out waiting for " + dir; }

// Tests take their folders from Dir(), which records each one so that TearDown can wait for it. A
// folder used without being recorded could leave a creation running into the next test.
class MkdirWithinTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Let every background creation of this test end before the next one.
    share_.Open();
    // This has to come after Open(): a creation still blocked on the share could not end, and the
    // wait would run into its deadline.
    for (const auto& dir : used_) WaitForCreationsToEnd(dir);
  }
  std::string Dir(const std::string& rel) {
    std::string d = (tmp_.path() / rel).string();
    used_.push_back(d);
    return d;
  }
  // After the share has answered: waits until no overrun creation of `dir`
  // is left, which a new call tells by not failing at once with the time-out.
  void WaitForCreationsToEnd(const std::string& dir) {
    // Limits when a new probe may start; one begun just before the deadline can still take its own
    // 5 s.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The probe is a real call and may itself start a creation, so it can raise the count in
      // Calls(). Tests that expect an exact count check it before waiting.
      auto st = mkdirAllWithin(dir, 5s, share_.Func());
      // Success or any other failure means the old creation is gone; only the time-out text leaves
      // that open.
      if (st || st.error().what() != TimedOut(dir)) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "a creation of " << dir << " never ended";
  }

  // Declared before share_, whose initializer reads the path; members are initialized in
  // declaration order.
  TempDir tmp_;
  FakeShare share_{(tmp_.path() / "share").string()};
  std::vector<std::string> used_;
};

TEST_F(MkdirWithinTest, CreatesFolderWithParents) {
  std::string dir = Dir("a/b/c");
  ASSERT_TRUE(mkdirAllWithin(dir, 1s).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(mkdirAllWithin(dir, 1s).has_value()) << "an existing folder is fine";
}

TEST_F(MkdirWithinTest, ReturnsTheCreationFailureUnchanged) {
  // A regular file where the folder should be gives ENOTDIR, a lasting fault rather than missing
  // storage, so it must not count as unavailable.
  tidemill::testing::WriteFile(tmp_ / "file", "x");
  std::string dir = Dir("file");
  auto st = mkdirAllWithin(dir, 1s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "mkdir " + dir + ": not a directory");
  EXPECT_FALSE(IsPathUnavailable(st.error()));
}

// Two callers of one folder, the second arriving while the first creation
// runs. The share answers (creating the folder) after `opens_after`, or
// never within the test when it is zero.
struct TwoCallersCase {
  const char* name;
  // The bound of the caller that starts the creation. It also limits how long a later caller may
  // wait for the same creation.
  std::chrono::milliseconds first_timeout;
  std::chrono::milliseconds second_starts_after;  // counted from the first call
  std::chrono::milliseconds second_timeout;
  std::chrono::milliseconds opens_after;  // 0: the share hangs
  bool first_ok;
  bool second_ok;
  // Bounds of the second caller's wait, counted from its own call.
  std::chrono::milliseconds second_waits_at_least;
  // Where the second caller must stop early, this lies well below its own 5 s bound; in the case
  // with a 100 ms bound it lies below the rest of the first caller's 1 s.
  std::chrono::milliseconds second_waits_less_than;
};

// The base is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class MkdirTwoCallersTest : public MkdirWithinTest, public ::testing::WithParamInterface<TwoCallersCase> {};

TEST_P(MkdirTwoCallersTest, SecondCallerSharesTheRunningCreationWithinItsBound) {
  const TwoCallersCase& c = GetParam();
  std::string dir = Dir("share/data");
  // Both callers and the opening are timed from this one point, so slow thread start-up does not
  // add to the planned delays.
  const auto start = std::chrono::steady_clock::now();
  Status first, second;
  std::chrono::steady_clock::duration first_waited{}, second_waited{};
  {
    // The threads join at the end of this scope, so their writes to the locals are complete before
    // the checks below read them.
    std::jthread t1([&] {
      first = mkdirAllWithin(dir, c.first_timeout, share_.Func());
      first_waited = std::chrono::steady_clock::now() - start;
    });
    std::jthread t2([&] {
      std::this_thread::sleep_until(start + c.second_starts_after);
      auto own_start = std::chrono::steady_clock::now();
      second = mkdirAllWithin(dir, c.second_timeout, share_.Func());
      second_waited = std::chrono::steady_clock::now() - own_start;
    });
    // With zero the share stays closed, and TearDown releases the stuck creation later.
    if (c.opens_after.count() > 0) {
      std::this_thread::sleep_until(start + c.opens_after);
      share_.Open();
    }
  }
  EXPECT_EQ(first.has_value(), c.first_ok) << (first ? "" : first.error().what());
  EXPECT_EQ(second.has_value(), c.second_ok) << (second ? "" : second.error().what());
  if (!first) {
    EXPECT_EQ(first.error().what(), TimedOut(dir));
  }
  if (!second) {
    EXPECT_EQ(second.error().what(), TimedOut(dir));
    EXPECT_TRUE(IsPathUnavailable(second.error()));
  }
  if (!c.first_ok) {
    EXPECT_GE(first_waited, c.first_timeout) << "the first caller waits its whole bound";
  }
  EXPECT_GE(second_waited, c.second_waits_at_least);
  EXPECT_LT(second_waited, c.second_waits_less_than);
  // Checked while no probe has run yet, so the count covers these two callers only.
  EXPECT_EQ(share_.Calls(dir), 1) << "never a second creation of the same folder";
  if (c.first_ok || c.second_ok) {
    EXPECT_TRUE(fs::is_directory(dir));
  }
}

// In the first case the share opens at 200 ms, so the second caller, arriving at 50 ms, waits
// about 150 ms. In the third it stops when the first bound ends at 300 ms, after about 250 ms. In
// the last it gives up at about 150 ms while the first waits until 1 s.
INSTANTIATE_TEST_SUITE_P(
    Creation, MkdirTwoCallersTest,
    ::testing::Values(
        // A slow but healthy disk: both callers get the one creation's result.
        TwoCallersCase{"healthy_disk_both_succeed", 5s, 50ms, 5s, 200ms, true, true, 0ms, 4s},
        // A hanging share: the first caller times out after its bound; the
        // next, arriving after that, fails at once instead of waiting its own.
        TwoCallersCase{"overrun_creation_fails_the_next_at_once", 100ms, 300ms, 5s, 0ms, false, false, 0ms, 1s},
        // The second arrives in time but the creation overruns the first
        // caller's bound: the second stops waiting there, not at its own.
        TwoCallersCase{"second_waits_no_longer_than_the_first_bound", 300ms, 50ms, 5s, 0ms, false, false, 0ms, 2s},
        // A second caller with a shorter bound times out on its own.
        TwoCallersCase{"second_times_out_on_its_own_bound", 1s, 50ms, 100ms, 0ms, false, false, 100ms, 900ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MkdirWithinTest, HangingShareTimesOutWithinTheBound) {
  std::string dir = Dir("share/data");
  auto start = std::chrono::steady_clock::now();
  auto st = mkdirAllWithin(dir, 100ms, share_.Func());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), TimedOut(dir));
  EXPECT_TRUE(IsPathUnavailable(st.error()));
  EXPECT_GE(waited, 100ms);
  // Far above the 100 ms bound, leaving room for a busy machine while still catching a call that
  // never gives up.
  EXPECT_LT(waited, 2s);
}

TEST_F(MkdirWithinTest, SecondCallerInTimeGetsTheFirstCreationsFailure) {
  std::string dir = Dir("share/data");
  // Set before any caller starts. The distinctive text shows that both callers receive this one
  // answer.
  share_.AnswerWith(Error("mkdir " + dir + ": answer of the first creation"));
  Status first, second;
  {
    std::jthread t1([&] { first = mkdirAllWithin(dir, 5s, share_.Func()); });
    // Lets the first caller start its creation; the later pause lets the second one join before
    // the share opens. Without them the second could arrive after the end and start its own.
    std::this_thread::sleep_for(50ms);
    std::jthread t2([&] { second = mkdirAllWithin(dir, 5s, share_.Func()); });
    std::this_thread::sleep_for(100ms);
    share_.Open();
  }
  for (const Status* st : {&first, &second}) {
    ASSERT_FALSE(st->has_value());
    EXPECT_EQ(st->error().what(), "mkdir " + dir + ": answer of the first creation");
  }
  EXPECT_EQ(share_.Calls(dir), 1) << "no second creation of the same folder";
}

TEST_F(MkdirWithinTest, ManyCallersOnAHealthyDiskAllSucceed) {
  std::vector<std::string> dirs;
  // The four folders have a common parent, so concurrent creations also meet on the missing
  // "healthy" folder.
  for (int i = 0; i < 4; ++i) dirs.push_back(Dir("healthy/" + std::to_string(i) + "/x"));
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    // Eight threads make 20 rounds over 4 folders, 640 calls in all, mixing first creations,
    // shared ones and folders that already exist.
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          for (const auto& d : dirs) {
            if (!mkdirAllWithin(d, 5s)) ++failures;
          }
        }
      });
    }
  }
  // Read after the threads have joined, so no increment is still outstanding.
  EXPECT_EQ(failures.load(), 0);
  for (const auto& d : dirs) EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST_F(MkdirWithinTest, TimedOutCreationGoesOnInTheBackground) {
  std::string dir = Dir("share/late");
  {
    // The creating function is gone from the caller's side once it returns.
    MkdirFunc f = share_.Func();
    ASSERT_FALSE(mkdirAllWithin(dir, 50ms, f).has_value());
  }
  // The creation is blocked ahead of the real mkdir, so nothing can exist on disk yet.
  EXPECT_FALSE(fs::exists(dir));
  share_.Open();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::is_directory(dir) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fs::is_directory(dir)) << "the background creation finished the folder";

  // Once it has ended, a new call starts a creation of its own.
  WaitForCreationsToEnd(dir);
  ASSERT_TRUE(mkdirAllWithin(dir, 5s, share_.Func()).has_value());
  // One call timed out and at least one came after it. The probes while waiting may add more, so
  // the count is a lower bound.
  EXPECT_GE(share_.Calls(dir), 2);
}

// ---------------------------------------------------------------------------
// EnsureDirectories

class EnsureDirectoriesTest : public MkdirWithinTest {
 protected:
  // A configuration whose folders all lie below `base`.
  void Configure(const std::string& base) {
    // Only the data folder and its children follow base. With "share" they block or fail, while
    // the temp and titles folders stay reachable; with "local" nothing lies below the share.
    data_ = Dir(base + "/data");
    temp_ = Dir("scratch");
    titles_ = Dir("titles");
    cfg_.storage.local_path = data_;
    cfg_.processing.temp_dir = temp_;
    cfg_.titles_root = titles_;
    cfg_.SetIngestPath(data_ + "/input");
    // EnsureDirectories derives these folders itself, so they are recorded here for TearDown to
    // wait on.
    for (const char* sub : {"/uploads", "/outputs", "/temp", "/input"}) used_.push_back(data_ + sub);
    used_.push_back(titles_ + "/.queues");
  }

  Config cfg_;
  std::string data_, temp_, titles_;
};

TEST_F(EnsureDirectoriesTest, CreatesEveryFolderInOrder) {
  Configure("local");
  // A leftover warning, so that an empty list at the end shows replacement and not just that
  // nothing was added.
  cfg_.SetPathWarnings({"old warning"});
  ASSERT_TRUE(EnsureDirectories(&cfg_, DirOptions{1s, share_.Func()}).has_value());
  // The three configured folders come first, then the children. The error tests rely on this order
  // to know what has been tried when a call stops.
  std::vector<std::string> want = {data_,           temp_,           titles_,      titles_ + "/.queues",
                                   data_ + "/uploads", data_ + "/outputs", data_ + "/temp", data_ + "/input"};
  EXPECT_EQ(share_.Order(), want);
  for (const auto& d : want) EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_TRUE(cfg_.PathWarnings().empty()) << "the warnings are replaced";
}

TEST_F(EnsureDirectoriesTest, SkipsBlankFoldersAndTheirChildren) {
  Configure("local");
  // A blank titles root also drops its .queues child, and a blank ingest path does not fall back
  // to the data folder's "input".
  cfg_.titles_root = "  ";
  cfg_.SetIngestPath(" ");
  ASSERT_TRUE(EnsureDirectories(&cfg_, DirOptions{1s, share_.Func()}).has_value());
  std::vector<std::string> want = {data_, temp_, data_ + "/uploads", data_ + "/outputs", data_ + "/temp"};
  EXPECT_EQ(share_.Order(), want);
}

TEST_F(EnsureDirectoriesTest, UnreachableFoldersBecomeWarnings) {
  Configure("share");
  cfg_.SetIngestPath(data_);  // same place as the data folder: tried once, warned once
  // Owns what it uses: a creation may outlive the call that started it.
  auto data_calls = std::make_shared<std::atomic<int>>(0);
  MkdirFunc counting = [failing = FailingBelow((tmp_.path() / "share").string(), EHOSTDOWN), data = data_,
                        data_calls](const std::string& dir) {
    if (dir == data) ++*data_calls;
    return failing(dir);
  };
  // Unreachable folders do not fail the call; they only show up in the warnings, in the order they
  // were tried.
  ASSERT_TRUE(EnsureDirectories(&cfg_, DirOptions{1s, counting}).has_value());
  std::vector<std::string> want;
  for (const std::string& d : {data_, data_ + "/uploads", data_ + "/outputs", data_ + "/temp"}) {
    want.push_back(Unreachable(d, "mkdir " + d + ": host is down"));
  }
  EXPECT_EQ(cfg_.PathWarnings(), want);
  // The data folder appears in the configuration twice but is created once, which is also why it
  // gives a single warning.
  EXPECT_EQ(*data_calls, 1);
  EXPECT_TRUE(fs::is_directory(temp_));
  EXPECT_TRUE(fs::is_directory(titles_ + "/.queues"));
}

TEST_F(EnsureDirectoriesTest, HangingShareWarnsPerFolderAndLaterCallsFailAtOnce) {
  Configure("share");
  DirOptions bound{100ms, share_.Func()};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(EnsureDirectories(&cfg_, bound).has_value());
  auto first_took = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> hanging = {data_, data_ + "/uploads", data_ + "/outputs", data_ + "/temp",
                                            data_ + "/input"};
  std::vector<std::string> want;
  for (const auto& d : hanging) want.push_back(Unreachable(d, TimedOut(d)));
  EXPECT_EQ(cfg_.PathWarnings(), want);
  // Five hanging folders, tried one after another at 100 ms each, take at least 500 ms.
  EXPECT_GE(first_took, 500ms) << "each hanging folder waits its own bound";
  EXPECT_TRUE(fs::is_directory(temp_));
  EXPECT_TRUE(fs::is_directory(titles_ + "/.queues"));

  // While those creations still hang, a later call, even with a generous
  // bound, fails them at once and warns again without starting second
  // creations.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(EnsureDirectories(&cfg_, DirOptions{5s, share_.Func()}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the 5 s bound
  EXPECT_EQ(cfg_.PathWarnings(), want);
  // Still one each after two calls: the second call found the first creations running and added
  // none.
  for (const auto& d : hanging) EXPECT_EQ(share_.Calls(d), 1) << d;

  // Once the share answers and the stuck creations end, the folders are
  // there and the warnings go.
  share_.Open();
  // Without this wait a creation that has not quite ended would make the next call fail at once
  // and warn again.
  for (const auto& d : hanging) WaitForCreationsToEnd(d);
  ASSERT_TRUE(EnsureDirectories(&cfg_, DirOptions{5s, share_.Func()}).has_value());
  EXPECT_TRUE(cfg_.PathWarnings().empty());
  for (const auto& d : hanging) EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST_F(EnsureDirectoriesTest, TwoCallersOnAHealthyDiskBothSucceed) {
  Configure("local");
  share_.Open();
  Status first, second;
  {
    // Both callers use the same configuration, so their folder creations and their replacing of
    // the warnings overlap.
    std::jthread t1([&] { first = EnsureDirectories(&cfg_, DirOptions{5s, share_.Func()}); });
    std::jthread t2([&] { second = EnsureDirectories(&cfg_, DirOptions{5s, share_.Func()}); });
  }
  ASSERT_TRUE(first.has_value()) << first.error().what();
  ASSERT_TRUE(second.has_value()) << second.error().what();
  EXPECT_TRUE(cfg_.PathWarnings().empty());
  for (const std::string& d : {data_, temp_, titles_, titles_ + "/.queues", data_ + "/uploads", data_ + "/outputs",
                               data_ + "/temp", data_ + "/input"}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
}

TEST_F(EnsureDirectoriesTest, RegularFileStopsAtThatFolderAndKeepsEarlierWarnings) {
  Configure("local");
  tidemill::testing::WriteFile(titles_, "not a folder");
  // The temp folder is tried before the titles folder, so this run collects a warning first and
  // then meets the hard failure.
  MkdirFunc mkdir = FailingBelow(temp_, ENETUNREACH);
  auto st = EnsureDirectories(&cfg_, DirOptions{1s, mkdir});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "failed to create directory " + titles_ + ": mkdir " + titles_ + ": not a directory");
  EXPECT_TRUE(fs::is_directory(data_));
  // The children come after the titles folder in the order, so none of them may have been tried.
  for (const char* later : {"/uploads", "/outputs", "/temp", "/input"}) {
    EXPECT_FALSE(fs::exists(data_ + later)) << later;
  }
  // The warning gathered before the failure is stored even though the call returns an error.
  EXPECT_EQ(cfg_.PathWarnings(),
            std::vector<std::string>{Unreachable(temp_, "mkdir " + temp_ + ": network is unreachable")});
}

TEST(EnsureDirectoriesNullTest, RequiresAConfig) {
  // A null configuration is reported as an error and not dereferenced; the options are left at
  // their defaults.
  auto st = EnsureDirectories(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "config is required");
}

}  // namespace
}  // namespace tidemill::config
