// A writer process that replaces a cover, or adds tracks from the operator's
// files, in a loop is killed with SIGKILL at random moments. After each kill
// the next start must find the cover whole (the last one confirmed or the
// one in flight, never a mix), and every operator's file either where the
// operator left it or the source of a track the record names.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;

// Runs `step` (n = the last change the disk holds + 1, + 2, ...) in a forked
// writer that reports each confirmed change on a pipe, and kills it `kills`
// times at random moments; after each kill `check` gets the last change the
// writer confirmed and returns the last change the disk holds.
void KillWhileWriting(int kills, const std::function<int64_t()>& start,
                      const std::function<bool(int64_t n)>& step,
                      const std::function<int64_t(int64_t confirmed)>& check) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  int64_t held = start();
  int64_t progress = 0;
  for (int kill = 0; kill < kills; ++kill) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << kill << " kills";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      int64_t n = held;
      if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      while (true) {
        ++n;
        if (!step(n)) _exit(5);
        if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      }
    }
    ::close(fds[1]);
    int64_t seen = -1;
    ASSERT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen)) << "writer did not start";
    // The kill waits for the writer's first change, so that it meets a
    // write even on a loaded machine.
    ASSERT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen)) << "writer made no change";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited on its own with " << WEXITSTATUS(status);
    int64_t n = 0;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) seen = n;
    ::close(fds[0]);
    const int64_t now = check(seen);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "kill " << kill;
    // The change in flight may or may not have landed.
    ASSERT_TRUE(now == seen || now == seen + 1) << "kill " << kill << ": confirmed " << seen << ", disk " << now;
    progress += now - held;
    held = now;
  }
  EXPECT_GT(progress, kills / 2) << "the writer hardly got on between kills";
}

std::shared_ptr<Manager> Open(const fs::path& root) {
  auto m = NewManager(root.string(), logger::Discard());
  if (!m) throw std::runtime_error(m.error().what());
  return *m;
}

// Cover n: 192 KiB, every byte telling n, so a mix of two shows.
std::string CoverBytes(int64_t n) { return std::string(192 * 1024, static_cast<char>('a' + n % 26)); }

TEST(TitleCrashTest, ACoverIsOldOrNewAfterAKill) {
  tidemill::testing::TempDir tmp;
  const fs::path root = tmp / "titles";
  std::string slug;
  {
    auto m = Open(root);
    auto p = m->CreateProject(CreateProjectInput{.Title = "Covers", .AppID = "a"});
    ASSERT_TRUE(p);
    slug = p->slug;
  }
  const fs::path cover = root / slug / "cover" / "cover.jpg";
  auto step = [&](int64_t n) {
    static std::shared_ptr<Manager> m = Open(root);
    std::istringstream in(CoverBytes(n));
    return static_cast<bool>(m->SaveCoverImage(slug, in, ".jpg"));
  };
  auto check = [&](int64_t confirmed) -> int64_t {
    auto m = Open(root);
    m->RecoverInterruptedWrites();
    if (!fs::exists(cover)) {
      EXPECT_EQ(confirmed, 0) << "a confirmed cover is gone";
      return 0;
    }
    const std::string bytes = ReadFile(cover);
    for (int64_t n : {confirmed, confirmed + 1}) {
      if (n > 0 && bytes == CoverBytes(n)) {
        EXPECT_EQ(m->LoadProject(slug)->cover_image, "cover/cover.jpg");
        EXPECT_EQ(fs::directory_iterator(cover.parent_path()) == fs::directory_iterator(), false);
        for (const auto& e : fs::directory_iterator(cover.parent_path())) {
          EXPECT_EQ(e.path().filename(), "cover.jpg") << "litter left";
        }
        return n;
      }
    }
    ADD_FAILURE() << "the cover is neither the one confirmed nor the next: " << bytes.size() << " bytes";
    return -1;
  };
  KillWhileWriting(60, [] { return int64_t{0}; }, step, check);
}

// Adds track n from the operator's file incoming/n.wav, moving it across
// file systems when `incoming` lies on another. Each source is put in place
// whole before the add that takes it begins (the one of n + 1 by step n), so
// after a kill the add in flight had its whole source.
void AddTracksUnderKills(const fs::path& root, const fs::path& incoming) {
  std::string slug;
  {
    auto m = Open(root);
    auto p = m->CreateProject(CreateProjectInput{.Title = "Adds", .AppID = "a"});
    ASSERT_TRUE(p);
    slug = p->slug;
  }
  fs::create_directories(incoming);
  auto source = [&](int64_t n) { return incoming / (std::to_string(n) + ".wav"); };
  auto content = [](int64_t n) { return "take " + std::to_string(n) + std::string(64 * 1024, '.'); };
  auto put = [&](int64_t n) { return static_cast<bool>(files::WriteFileAtomic(source(n), content(n), 0644, files::Flush::kNo)); };
  ASSERT_TRUE(put(1));
  auto step = [&](int64_t n) {
    static std::shared_ptr<Manager> m = Open(root);
    if (!fs::exists(source(n)) && !put(n)) return false;
    if (!m->AddTrack(slug, Track{.id = "t" + std::to_string(n)}, source(n).string())) return false;
    return put(n + 1);
  };
  auto check = [&](int64_t confirmed) -> int64_t {
    auto m = Open(root);
    m->RecoverInterruptedWrites();
    auto p = m->LoadProject(slug);
    EXPECT_TRUE(p);
    if (!p) return -1;
    std::map<std::string, std::string> ids;  // track id -> its source, absolute
    std::set<std::string> named;
    for (const auto& t : p->tracks) {
      ids[t.id] = (root / slug / t.source_path).string();
      named.insert(ids[t.id]);
    }
    // Every file under tracks is a source the record names.
    for (const auto& e : fs::recursive_directory_iterator(root / slug / "tracks")) {
      if (e.is_regular_file()) {
        EXPECT_TRUE(named.contains(e.path().string())) << "unreferenced " << e.path();
      }
    }
    int64_t last = 0;
    for (int64_t n = 1; n <= confirmed + 1; ++n) {
      const auto it = ids.find("t" + std::to_string(n));
      if (it != ids.end()) {
        EXPECT_EQ(ReadFile(it->second), content(n)) << n;
        EXPECT_FALSE(fs::exists(source(n))) << n;
        last = n;
        continue;
      }
      EXPECT_GT(n, confirmed) << "confirmed add " << n << " is gone";
      // The add in flight was undone: its file is back, whole.
      EXPECT_TRUE(fs::exists(source(n))) << "the operator's file " << n << " is lost";
      if (fs::exists(source(n))) {
        EXPECT_EQ(ReadFile(source(n)), content(n));
      }
    }
    return last;
  };
  KillWhileWriting(60, [] { return int64_t{0}; }, step, check);
}

TEST(TitleCrashTest, AKilledTrackAddLeavesNoOperatorFileUnreferenced) {
  tidemill::testing::TempDir tmp;
  AddTracksUnderKills(tmp / "titles", tmp / "incoming");
}

TEST(TitleCrashTest, AKilledTrackAddAcrossFileSystemsLeavesNoOperatorFileUnreferenced) {
  tidemill::testing::TempDir tmp;
  struct stat a{}, b{};
  if (::stat(tmp.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path incoming = fs::path("/dev/shm") / ("tidemill-crash-" + std::to_string(::getpid()));
  AddTracksUnderKills(tmp / "titles", incoming);
  std::error_code ec;
  fs::remove_all(incoming, ec);
}

}  // namespace
}  // namespace tidemill::titles
