// What a restart does with the litter of a killed service: track adds in
// flight finished or undone, temporary files of writes and uploads removed,
// and project folders left without a record reclaimed when they hold
// nothing of the operator's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "fixture.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;

class RecoveryTest : public TitlesFixture {
 protected:
  void SetUp() override {
    TitlesFixture::SetUp();
    slug_ = Create("Tides").slug;
    ASSERT_TRUE(m_->AddTrack(slug_, Track{.id = "kept"}, Incoming("kept.mp3")));
  }
  std::string Incoming(const std::string& name) const {
    const fs::path p = tmp_ / "incoming" / name;
    WriteFile(p, "operator's " + name);
    return p.string();
  }
  fs::path Tracks() const { return Dir(slug_) / "tracks"; }
  // A note as an add writes it before it moves its source.
  void Note(const fs::path& track_dir, const std::string& text) { WriteFile(track_dir / ".track-add.json", text); }
  static std::string MoveNote(const fs::path& from, const fs::path& to, bool new_folder) {
    return json::Dump(json::Json{{"from", from.string()}, {"to", to.string()}, {"new_folder", new_folder}});
  }

  std::string slug_;
};

TEST_F(RecoveryTest, AnAddKilledAfterItsMoveIsUndone) {
  const fs::path from = tmp_ / "incoming" / "lost.mp3";
  const fs::path to = Tracks() / "lost" / "source.mp3";
  WriteFile(to, "operator's lost.mp3");
  Note(to.parent_path(), MoveNote(from, to, true));
  m_->RecoverInterruptedWrites();
  EXPECT_EQ(ReadFile(from), "operator's lost.mp3");
  EXPECT_FALSE(fs::exists(to.parent_path()));
  EXPECT_EQ(Entries(Tracks()), (std::vector<std::string>{"kept"}));
  EXPECT_NE(Log().find("Moved the source of an interrupted track add back to " + from.string()), std::string::npos)
      << Log();
}

TEST_F(RecoveryTest, ACopyCutShortGoesAndTheOriginalStays) {
  const fs::path from = Incoming("big.mp3");
  const fs::path to = Tracks() / "big" / "source.mp3";
  WriteFile(to, "operator's b");
  Note(to.parent_path(), MoveNote(from, to, true));
  m_->RecoverInterruptedWrites();
  EXPECT_EQ(ReadFile(from), "operator's big.mp3");
  EXPECT_FALSE(fs::exists(to.parent_path()));
}

TEST_F(RecoveryTest, AnAddTheRecordNamesStands) {
  const Track kept = StoredTrack(slug_, "kept");
  const fs::path to = Dir(slug_) / kept.source_path;
  Note(to.parent_path(), MoveNote(tmp_ / "incoming" / "kept.mp3", to, true));
  m_->RecoverInterruptedWrites();
  EXPECT_EQ(ReadFile(to), "operator's kept.mp3");
  EXPECT_FALSE(fs::exists(tmp_ / "incoming" / "kept.mp3"));
  EXPECT_EQ(Entries(to.parent_path()), (std::vector<std::string>{"source.mp3"}));
}

TEST_F(RecoveryTest, AnUploadWhoseTrackWasNeverSavedGoes) {
  const std::string id = NewUUID();
  ASSERT_TRUE(fs::create_directories(Tracks() / id));
  ASSERT_TRUE(m_->NoteTrackUpload(slug_, id));
  WriteFile(Tracks() / id / "source.mp4", "upload");
  m_->RecoverInterruptedWrites();
  EXPECT_EQ(Entries(Tracks()), (std::vector<std::string>{"kept"}));
}

TEST_F(RecoveryTest, AProjectWhoseFirstSaveNeverHappenedGivesItsSourceBack) {
  const fs::path from = tmp_ / "incoming" / "first.epub";
  const fs::path to = Dir("unsaved") / "tracks" / "t1" / "source.epub";
  WriteFile(to, "operator's first.epub");
  WriteFile(to.parent_path() / "normalized.epub", "copy");
  Note(to.parent_path(), MoveNote(from, to, true));
  m_->RecoverInterruptedWrites();
  EXPECT_EQ(ReadFile(from), "operator's first.epub");
  EXPECT_EQ(Entries(Dir("unsaved") / "tracks"), std::vector<std::string>{});
}

TEST_F(RecoveryTest, LitterOfUnfinishedWritesIsSwept) {
  const fs::path kept = Tracks() / "kept";
  const std::vector<fs::path> litter = {
      kept / (".upload-" + NewUUID() + ".tmp"),
      kept / (".source-" + NewUUID() + ".mp3"),
      kept / ".source.mp3.tmp-0123abcd",
      kept / "cover" / ".cover.jpg.tmp-89abcdef",
      Dir(slug_) / ".metadata.json.tmp-00ff00ff",
      Dir(slug_) / "cover" / ".cover.png.tmp-12345678",
      Tracks() / "orphan" / (".upload-" + NewUUID() + ".tmp"),
  };
  for (const auto& p : litter) WriteFile(p, "partial");
  const std::vector<fs::path> stays = {
      kept / ".upload-not-a-uuid.tmp",
      kept / "notes.txt",
      Tracks() / "shared" / "take.wav",
  };
  for (const auto& p : stays) WriteFile(p, "operator's");
  fs::create_directories(Tracks() / "empty");
  m_->RecoverInterruptedWrites();
  for (const auto& p : litter) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : stays) EXPECT_TRUE(fs::exists(p)) << p;
  // Track folders that no track names and that hold nothing go.
  EXPECT_EQ(Entries(Tracks()), (std::vector<std::string>{"kept", "shared"}));
  EXPECT_TRUE(m_->LoadProject(slug_));
}

// A kill while the input folder's README was written leaves its temporary
// and no README: the start sweeps the one and writes the other. A README of
// the operator's stays as it is, and a linked input folder is not entered.
TEST_F(RecoveryTest, AnInputReadmeCutShortIsSweptAndWrittenAgain) {
  const fs::path input = Dir(slug_) / "input";
  const std::string readme = ReadFile(input / "README.txt");
  ASSERT_FALSE(readme.empty());
  fs::remove(input / "README.txt");
  WriteFile(input / ".README.txt.tmp-0123abcd", readme.substr(0, 10));
  WriteFile(input / "chapter.mp3", "operator's");

  const std::string edited = Create("Edited").slug;
  WriteFile(Dir(edited) / "input" / "README.txt", "operator's notes");

  const std::string linked = Create("Linked").slug;
  const fs::path outside = tmp_ / "outside";
  WriteFile(outside / ".README.txt.tmp-89abcdef", "outside");
  fs::remove_all(Dir(linked) / "input");
  fs::create_directory_symlink(outside, Dir(linked) / "input");

  m_->RecoverInterruptedWrites();
  EXPECT_EQ(Entries(input), (std::vector<std::string>{"README.txt", "chapter.mp3"}));
  EXPECT_EQ(ReadFile(input / "README.txt"), readme);
  EXPECT_EQ(ReadFile(Dir(edited) / "input" / "README.txt"), "operator's notes");
  EXPECT_EQ(Entries(outside), (std::vector<std::string>{".README.txt.tmp-89abcdef"}));
}

TEST_F(RecoveryTest, FoldersWithoutARecordAreReclaimedOnlyWhenNothingInThemIsTheOperators) {
  // What a creation killed before its first save leaves.
  for (const char* sub : {"assets", "tracks", "outputs", "cover", "input"}) fs::create_directories(Dir("left") / sub);
  WriteFile(Dir("left") / "input" / "README.txt", "readme");
  WriteFile(Dir("left") / ".metadata.json.tmp-abcdef01", "{\"sl");
  // The same with an operator's file, a folder of the operator's own, and
  // an add in flight.
  fs::create_directories(Dir("has-media") / "tracks");
  WriteFile(Dir("has-media") / "input" / "chapter.mp3", "audio");
  fs::create_directories(Dir("operators-own"));
  WriteFile(Dir("in-flight") / "tracks" / "t" / ".track-add.json", "{}");

  int64_t freed = 0;
  EXPECT_EQ(m_->ReclaimAbandonedProjectFolders("has-media", &freed), std::vector<std::string>{});
  EXPECT_EQ(m_->ReclaimAbandonedProjectFolders("", &freed), (std::vector<std::string>{"left"}));
  EXPECT_EQ(freed, 6 + 4);
  EXPECT_FALSE(fs::exists(Dir("left")));
  for (const char* kept : {"has-media", "operators-own", "in-flight"}) EXPECT_TRUE(fs::exists(Dir(kept))) << kept;
  EXPECT_TRUE(m_->LoadProject(slug_));
  // The slug is free again.
  EXPECT_EQ(Create("Left").slug, "left");
}

// A creation killed before its first save, tried again after the restart,
// gets the folder and name the first try chose, not a second name beside
// an empty shell; a folder with anything of the operator's is never taken.
TEST_F(RecoveryTest, ACreationTakesOverAFolderWithoutARecordThatHoldsNothingOfTheOperators) {
  for (const char* sub : {"assets", "tracks", "outputs", "cover", "input"}) fs::create_directories(Dir("left") / sub);
  WriteFile(Dir("left") / "input" / "README.txt", "readme");
  WriteFile(Dir("left") / ".metadata.json.tmp-abcdef01", "{\"sl");
  fs::create_directories(Dir("bare"));
  WriteFile(Dir("has-media") / "input" / "chapter.mp3", "audio");
  WriteFile(Dir("in-flight") / "tracks" / "t" / ".track-add.json", "{}");
  WriteFile(Dir("in-flight") / "tracks" / "t" / "source.epub", "book");
  const struct {
    const char* title;
    const char* slug;
  } cases[] = {
      {"Left", "left"}, {"Bare", "bare"}, {"Has media", "has-media-1"}, {"In flight", "in-flight-1"}, {"Tides", "tides-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Project p = Create(c.title);
    EXPECT_EQ(p.slug, c.slug);
    auto loaded = m_->LoadProject(c.slug);
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_EQ(loaded->title, c.title);
  }
  // The litter of the write that died went with the first save there.
  EXPECT_FALSE(fs::exists(Dir("left") / ".metadata.json.tmp-abcdef01"));
  EXPECT_EQ(ReadFile(Dir("has-media") / "input" / "chapter.mp3"), "audio");
  EXPECT_EQ(ReadFile(Dir("in-flight") / "tracks" / "t" / "source.epub"), "book");
  EXPECT_FALSE(fs::exists(Dir("has-media") / "metadata.json"));
  EXPECT_FALSE(fs::exists(Dir("in-flight") / "metadata.json"));
}

}  // namespace
}  // namespace tidemill::titles
