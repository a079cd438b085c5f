// The drop tests' files: one pandoc book and one ffmpeg cover, made once per
// suite into a folder and copied under whatever ISBN names a test needs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "epub/fixtures.h"
#include "support/test_paths.h"

namespace tidemill::drop::testing {

// Writes book.epub and cover.jpg into `dir`.
inline void MakeBookAndCover(const std::filesystem::path& dir) {
  epub::testing::PandocBook book;
  book.title = "The Tide Tables";
  book.chapters = epub::testing::MakeChapters(2, 1);
  auto made = epub::testing::MakePandocEPUB(dir / "book.epub", book);
  ASSERT_TRUE(made) << made.error().what();
  auto cover = epub::testing::RunTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                 "color=c=navy:size=60x90", "-frames:v", "1", "-y",
                                                 (dir / "cover.jpg").string()});
  ASSERT_TRUE(cover) << cover.error().what();
}

// A suite whose tests share one book and cover, made once for the suite
// into `books()`.
template <class Suite>
class BookSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = std::make_unique<tidemill::testing::TempDir>();
    MakeBookAndCover(shared_->path());
  }
  static void TearDownTestSuite() { shared_.reset(); }
  static const std::filesystem::path& books() { return shared_->path(); }

 private:
  static inline std::unique_ptr<tidemill::testing::TempDir> shared_;
};

}  // namespace tidemill::drop::testing
