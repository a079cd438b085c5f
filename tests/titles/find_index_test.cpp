// The finds remember what they read of each project; these tests change the
// projects on disk behind the manager's back, as an operator may, and check
// that every find still answers from the files as they stand.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::WriteFile;

// `text` with its one `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string FoundSlug(const Result<std::optional<Project>>& found) {
  EXPECT_TRUE(found) << found.error().what();
  return found && *found ? (*found)->slug : "";
}

class FindIndexTest : public TitlesFixture {
 protected:
  // Creates the projects, reads them all through the finds, changes them on
  // disk and checks the answers. `aged`: the finds first read the files
  // when their last change lies well in the past, so that their status
  // alone tells them apart.
  void EditBehindTheManagersBack(bool aged) {
    for (const char* t : {"Edited", "Replaced", "Deleted", "Broken", "Later"}) Create(t);
    ASSERT_TRUE(m_->UpdateProject("edited", [](Project& p) { return p.isbn = "9790000000011", Ok(); }));
    ASSERT_TRUE(m_->UpdateProject("replaced", [](Project& p) { return p.remote_uuid = "uuid-1", Ok(); }));
    ASSERT_TRUE(m_->UpdateProject("deleted", [](Project& p) { return p.remote_id = "41", Ok(); }));
    ASSERT_TRUE(m_->UpdateProject("broken", [](Project& p) { return p.isbn = "9790000000028", Ok(); }));
    ASSERT_TRUE(m_->UpdateProject("later", [](Project& p) { return p.isbn = "9790000000035", Ok(); }));
    if (aged) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000011")), "edited");
    EXPECT_EQ(FoundSlug(m_->FindByRemoteUUID("uuid-1")), "replaced");
    EXPECT_EQ(FoundSlug(m_->FindByRemoteID("41")), "deleted");
    EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000028")), "broken");
    EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000035")), "later");

    // In place, same size: only the content tells.
    WriteFile(Dir("edited") / kMetadataFileName,
              Replaced(MetadataText("edited"), "9790000000011", "9790000000042"));
    // A new file renamed over the old one.
    WriteFile(Root() / "replaced.tmp", Replaced(MetadataText("replaced"), "uuid-1", "uuid-2"));
    fs::rename(Root() / "replaced.tmp", Dir("replaced") / kMetadataFileName);
    fs::remove_all(Dir("deleted"));
    WriteFile(Dir("broken") / kMetadataFileName, "{");
    // A copy that comes first in folder-name order.
    fs::create_directories(Dir("a-copy"));
    WriteFile(Dir("a-copy") / kMetadataFileName,
              Replaced(MetadataText("later"), "\"title\": \"Later\"", "\"title\": \"Copy\""));

    EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000011")), "");
    EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000042")), "edited");
    EXPECT_EQ(FoundSlug(m_->FindByRemoteUUID("uuid-1")), "");
    EXPECT_EQ(FoundSlug(m_->FindByRemoteUUID("uuid-2")), "replaced");
    EXPECT_EQ(FoundSlug(m_->FindByRemoteID("41")), "");
    EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000028")), "");
    EXPECT_NE(Log().find("Skipping title project broken: failed to parse metadata"), std::string::npos) << Log();
    auto copy = m_->FindByISBN("9790000000035");
    ASSERT_TRUE(copy && *copy);
    EXPECT_EQ((*copy)->title, "Copy");

    // Creation sees the same: no duplicate of the edited project, a new one
    // for the deleted project's platform id.
    auto again = m_->CreateProject({.Title = "Other", .ISBN = "979-0-00-000004-2", .AppID = "1"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slug, "edited");
    auto recreated = m_->CreateProject({.Title = "Deleted", .AppID = "1", .RemoteID = "41"});
    ASSERT_TRUE(recreated);
    EXPECT_EQ(recreated->slug, "deleted");
    EXPECT_EQ(FoundSlug(m_->FindByRemoteID("41")), "deleted");
  }
};

TEST_F(FindIndexTest, EditsRightAfterTheRead) { EditBehindTheManagersBack(false); }

TEST_F(FindIndexTest, EditsLongAfterTheLastChange) { EditBehindTheManagersBack(true); }

// The finds learn of changes from each project folder's change notes; the
// cases below are changes such notes do not carry, or lose.

TEST_F(FindIndexTest, MetadataLinkedFromElsewhereIsReadAsItStands) {
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::string slug = hard ? "hard" : "soft";
    const std::string isbn = hard ? "9790000000011" : "9790000000028";
    const std::string edited = hard ? "9790000000042" : "9790000000035";
    Create(hard ? "Hard" : "Soft", isbn);
    const fs::path outside = tmp_.path() / (slug + ".json");
    fs::rename(Dir(slug) / kMetadataFileName, outside);
    if (hard) {
      fs::create_hard_link(outside, Dir(slug) / kMetadataFileName);
    } else {
      fs::create_symlink(outside, Dir(slug) / kMetadataFileName);
    }
    EXPECT_EQ(FoundSlug(m_->FindByISBN(isbn)), slug);
    // Written in place through the other name: nothing happens in the
    // project's folder.
    WriteFile(outside, Replaced(tidemill::testing::ReadFile(outside), isbn, edited));
    EXPECT_EQ(FoundSlug(m_->FindByISBN(edited)), slug);
    EXPECT_EQ(FoundSlug(m_->FindByISBN(isbn)), "");
  }
}

TEST_F(FindIndexTest, FolderRenamedAndReplacedUnderItsName) {
  // The records keep the slug they were made with: the titles tell the
  // folders apart. The new name comes first, so the folder is met under it
  // while its old name is still listed.
  auto title = [](const Result<std::optional<Project>>& found) {
    EXPECT_TRUE(found) << found.error().what();
    return found && *found ? (*found)->title : "";
  };
  Create("Moved", "9790000000011");
  EXPECT_EQ(title(m_->FindByISBN("9790000000011")), "Moved");
  fs::rename(Dir("moved"), Dir("a-moved"));
  fs::create_directories(Dir("moved"));
  WriteFile(Dir("moved") / kMetadataFileName,
            Replaced(Replaced(MetadataText("a-moved"), "9790000000011", "9790000000028"), "\"title\": \"Moved\"",
                     "\"title\": \"Newer\""));
  EXPECT_EQ(title(m_->FindByISBN("9790000000028")), "Newer");
  EXPECT_EQ(title(m_->FindByISBN("9790000000011")), "Moved");

  // Each folder's later edits are noticed under the name it has now.
  WriteFile(Dir("a-moved") / kMetadataFileName,
            Replaced(MetadataText("a-moved"), "9790000000011", "9790000000035"));
  EXPECT_EQ(title(m_->FindByISBN("9790000000035")), "Moved");
  WriteFile(Dir("moved") / kMetadataFileName, Replaced(MetadataText("moved"), "9790000000028", "9790000000042"));
  EXPECT_EQ(title(m_->FindByISBN("9790000000042")), "Newer");
  EXPECT_EQ(title(m_->FindByISBN("9790000000011")), "");
  EXPECT_EQ(title(m_->FindByISBN("9790000000028")), "");
}

TEST_F(FindIndexTest, EditAfterTheNotesOverflowIsFound) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "no inotify queue limit to fill";
  Create("Busy");
  Create("Quiet", "9790000000011");
  EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000011")), "quiet");
  // More notes than the queue holds, of files no find looks at (taking
  // turns, since a note just like the last one is merged into it), and
  // then the edit whose note is lost.
  {
    std::ofstream a(Dir("busy") / "a.txt"), b(Dir("busy") / "b.txt");
    for (int i = 0; i < limit; ++i) {
      a << 'a' << std::flush;
      b << 'b' << std::flush;
    }
  }
  WriteFile(Dir("quiet") / kMetadataFileName,
            Replaced(MetadataText("quiet"), "9790000000011", "9790000000042"));
  EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000042")), "quiet");
  EXPECT_EQ(FoundSlug(m_->FindByISBN("9790000000011")), "");
}

TEST_F(FindIndexTest, ConcurrentCreationsAndFindsGiveOneProjectAnISBN) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  auto isbn = [](int n) { return "97900000" + std::to_string(10000 + n); };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Every thread asks for every ISBN, in its own order.
        for (int i = 0; i < kEach * kThreads; ++i) {
          const int n = (i + t * kEach) % (kEach * kThreads);
          auto p = m_->CreateProject({.Title = "Book " + std::to_string(t), .ISBN = isbn(n), .AppID = "1"});
          EXPECT_TRUE(p) << p.error().what();
          EXPECT_TRUE(m_->FindByISBN(isbn(n)).value_or(std::nullopt));
        }
      });
    }
  }
  auto all = m_->ListProjects();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(kEach * kThreads));
}

}  // namespace
}  // namespace tidemill::titles
