// The finds remember what they read of each project; these tests change the
// projects on disk behind the manager's back, as an operator may, and check
// that every find still answers from the files as they stand.
#include <gtest/gtest.h>

#include <chrono>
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
