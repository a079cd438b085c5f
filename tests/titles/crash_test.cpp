// A writer process that replaces a cover, or adds tracks from the operator's
// files, in a loop is killed with SIGKILL at random moments. After each kill
// the next start must find the cover whole (the last one confirmed or the
// one in flight, never a mix), and every operator's file either where the
// operator left it or the source of a track the record names.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/files.h"
#include "support/kill_while_writing.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::KillWhileWriting;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;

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
