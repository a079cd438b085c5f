// The add of a track from an upload: the file goes into the new track's own
// folder, and that folder stays only when the track is added.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/track_work.h"
#include "logger/logger.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::app {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// Each test gets its own titles root with one project in it, and slug_ is how the tests address
// that project.
class TrackUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = titles::NewManager((tmp_ / "titles").string(), logger::Discard());
    ASSERT_TRUE(m) << m.error().what();
    manager_ = *m;
    auto p = manager_->CreateProject({.Title = "Book", .AppID = "1"});
    ASSERT_TRUE(p) << p.error().what();
    slug_ = p->slug;
  }

  // The folder of a begun upload, with the file written into it.
  std::string Begin(TrackUpload& upload) {
    // Two layers are checked: the result may hold an error, or succeed with nothing when the
    // project is missing. EXPECT is used because ASSERT cannot return from a function with a
    // value.
    auto folder = upload.Folder();
    EXPECT_TRUE(folder && *folder) << (folder ? "no folder" : folder.error().what());
    WriteFile(fs::path(upload.folder()) / "upload.tmp", "ID3 sound");
    return upload.folder();
  }

  // The error_code overload turns a failed rename into a Status instead of an exception.
  static Status Move(const std::string& folder, const std::string& dest) {
    std::error_code ec;
    fs::rename(fs::path(folder) / "upload.tmp", dest, ec);
    if (ec) return Fail(Error::FromErrno(ec.value(), "rename", dest));
    return Ok();
  }

  // Declared first so that it is destroyed last, after the manager that works inside it is
  // released.
  TempDir tmp_;
  std::shared_ptr<titles::Manager> manager_;
  std::string slug_;
};

TEST_F(TrackUploadTest, AddedTrackKeepsItsFolderWithTheSource) {
  std::string folder;
  {
    // The inner block ends the upload's life before the file is checked, which shows that its
    // destructor leaves an added track's folder alone.
    TrackUpload upload(manager_, logger::Discard(), slug_);
    folder = Begin(upload);
    // Finish picks the destination and the callback fills it; "take one.mp3" gives only its
    // extension, so the file ends up as source.mp3.
    auto added = upload.Finish(titles::Track{.title = "Chapter 1"}, "take one.mp3",
                               [&](const std::string& dest) { return Move(folder, dest); });
    ASSERT_TRUE(added) << added.error().what();
    // The folder handed out before the track was added is the one its id resolves to, so nothing
    // has to be moved afterwards.
    EXPECT_EQ(folder, manager_->TrackPath(slug_, added->id));
    EXPECT_EQ(added->title, "Chapter 1");
  }
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "source.mp3"));
  auto project = manager_->LoadProject(slug_);
  ASSERT_TRUE(project);
  ASSERT_EQ(project->tracks.size(), 1u);
}

TEST_F(TrackUploadTest, FolderGoesWhenTheSaveFailsOrTheAddIsDropped) {
  TrackUpload failing(manager_, logger::Discard(), slug_);
  const std::string failed_folder = Begin(failing);
  auto added = failing.Finish(titles::Track{}, "a.mp3", [](const std::string&) -> Status {
    return Fail(Error::FromErrno(ENOSPC, "write", "source.mp3"));
  });
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().what(), "failed to save uploaded file: write source.mp3: no space left on device");
  EXPECT_EQ(added.error().kind(), Error::Kind::kInternal);
  // The folder is already gone while the upload object is still alive, so the failed Finish
  // removes it without waiting for the destructor.
  EXPECT_FALSE(fs::exists(failed_folder));

  std::string dropped_folder;
  {
    // Finish is not called here, so removing the folder is left to the destructor at the end of
    // the block.
    TrackUpload dropped(manager_, logger::Discard(), slug_);
    dropped_folder = Begin(dropped);
  }
  EXPECT_FALSE(fs::exists(dropped_folder));
  auto project = manager_->LoadProject(slug_);
  ASSERT_TRUE(project);
  EXPECT_TRUE(project->tracks.empty());
}

// A missing project is not a failure of Folder: the call succeeds with an empty value, and
// missing_project() then holds the not-found error.
TEST_F(TrackUploadTest, NoFolderForAProjectThatIsNotThere) {
  TrackUpload upload(manager_, logger::Discard(), "missing");
  auto folder = upload.Folder();
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  ASSERT_TRUE(upload.missing_project());
  EXPECT_TRUE(upload.missing_project()->IsNotFound());
  EXPECT_FALSE(fs::exists(manager_->ProjectPath("missing")));
}

}  // namespace
}  // namespace tidemill::app
