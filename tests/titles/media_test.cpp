// The move and copy that take track sources and input files: only a
// regular file, as the name stands at the moment it is taken.
#include "titles/media.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/seam.h"
#include "support/small_disk.h"
#include "support/swap_for_link.h"
#include "support/test_paths.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::SwapName;
using tidemill::testing::SwapTo;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

struct Swap {
  const char* what;
  std::optional<SwapTo> to;  // none: the name stays the file it was
};
const Swap kSwaps[] = {
    {"kept", std::nullopt},
    {"swapped for a link to an outside file", SwapTo::kLink},
    {"swapped for a folder", SwapTo::kFolder},
    {"swapped for a pipe", SwapTo::kPipe},
};

class MoveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_ / "outside" / "secret", "secret");
    fs::create_directories(tmp_ / "into");
  }
  fs::path Source() const { return tmp_ / "incoming" / "take.mp3"; }
  // Swaps the source as `swap` says when the move or copy is about to take it.
  seam::Scoped SwapAtTheTake(const Swap& swap) {
    return seam::Scoped(seam::Point::kSourceTaken, [this, swap](const std::string& path) {
      if (swap.to && path == Source().string()) {
        SwapName(path, tmp_ / "incoming-aside", *swap.to, tmp_ / "outside" / "secret");
      }
    });
  }
  // What a refused take leaves: the swapped name where it was, nothing at
  // the destination, and the outside file as it was.
  void ExpectRefused(const Status& st, const fs::path& dest) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNotRegularFile(st.error())) << st.error().what();
    EXPECT_EQ(st.error().what(), "take.mp3 is not a regular file");
    EXPECT_TRUE(fs::exists(fs::symlink_status(Source())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    EXPECT_EQ(ReadFile(tmp_ / "outside" / "secret"), "secret");
  }

  TempDir tmp_;
};

// Within a file system the move is a rename, across file systems a copy;
// either way only a regular file arrives, and what is no regular file at
// the moment of the move stays under its name.
TEST_F(MoveFileTest, OnlyARegularFileMovesWhateverItWasWhenChecked) {
  tidemill::testing::SmallDisk other(tmp_ / "other-disk", 4 << 20);
  for (const bool across : {false, true}) {
    if (across && !other.mounted()) GTEST_SKIP() << "cannot mount a second file system here: " << other.why();
    for (const Swap& swap : kSwaps) {
      SCOPED_TRACE(std::string(swap.what) + (across ? ", across file systems" : ""));
      fs::remove_all(Source().parent_path());
      WriteFile(Source(), "sound");
      const fs::path dest = (across ? tmp_ / "other-disk" : tmp_ / "into") / "source.mp3";
      fs::remove(dest);
      const auto seam = SwapAtTheTake(swap);
      const Status moved = moveFile(Source().string(), dest.string());
      if (!swap.to) {
        ASSERT_TRUE(moved) << moved.error().what();
        EXPECT_EQ(ReadFile(dest), "sound");
        EXPECT_FALSE(fs::exists(Source()));
        continue;
      }
      ExpectRefused(moved, dest);
      EXPECT_EQ(fs::symlink_status(Source()).type(), swap.to == SwapTo::kLink     ? fs::file_type::symlink
                                                     : swap.to == SwapTo::kFolder ? fs::file_type::directory
                                                                                  : fs::file_type::fifo);
      // No temporary copy is left beside the destination either.
      EXPECT_TRUE(fs::is_empty(dest.parent_path()));
    }
  }
}

// A regular file already in the destination's place is replaced, as a
// rename replaces it; a refused move leaves it as it was.
TEST_F(MoveFileTest, AFileAtTheDestinationIsReplacedOnlyByARegularFile) {
  const fs::path dest = tmp_ / "into" / "source.mp3";
  WriteFile(dest, "older");
  WriteFile(Source(), "sound");
  {
    const auto seam = SwapAtTheTake(kSwaps[1]);
    const Status refused = moveFile(Source().string(), dest.string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsNotRegularFile(refused.error()));
    EXPECT_EQ(ReadFile(dest), "older");
  }
  ASSERT_TRUE(moveFile((tmp_ / "incoming-aside" / "take.mp3").string(), dest.string()));
  EXPECT_EQ(ReadFile(dest), "sound");
}

// A copy reads only a regular file, whole or not at all.
TEST_F(MoveFileTest, ACopyReadsNoLinkSwappedIn) {
  for (const Swap& swap : kSwaps) {
    SCOPED_TRACE(swap.what);
    fs::remove_all(Source().parent_path());
    WriteFile(Source(), "sound");
    const fs::path dest = tmp_ / "into" / "copy.mp3";
    fs::remove(dest);
    const auto seam = SwapAtTheTake(swap);
    const Status copied = copyFile(Source().string(), dest.string());
    if (!swap.to) {
      ASSERT_TRUE(copied) << copied.error().what();
      EXPECT_EQ(ReadFile(dest), "sound");
      EXPECT_EQ(ReadFile(Source()), "sound");
      continue;
    }
    ExpectRefused(copied, dest);
    EXPECT_TRUE(fs::is_empty(dest.parent_path()));
  }
}

}  // namespace
}  // namespace tidemill::titles
