// The drop tests' files: one pandoc book and one ffmpeg cover, made once per
// suite into a folder and copied under whatever ISBN names a test needs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "epub/fixtures.h"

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

}  // namespace tidemill::drop::testing
