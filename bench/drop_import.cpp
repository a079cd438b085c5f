// The drop import of a catalogue of 500 ISBN-named EPUBs (one pandoc book
// copied under every name) with a sheet row for each, against the EPUB
// analysis of the same 500 files alone (word and page counts and the
// normalised copy): the work an import must do whatever else it does. The
// import's scan, project creation, metadata, moves and archive must stay
// within 30% of it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "drop/import.h"
#include "epub/fixtures.h"
#include "epub_bench.h"
#include "logger/logger.h"
#include "support/test_paths.h"
#include "titles/epub_analysis.h"
#include "titles/manager.h"

namespace {

using namespace tidemill;
using bench::Clock;
using bench::Seconds;
namespace fs = std::filesystem;

constexpr int kBooks = 500;
constexpr double kGoal = 1.3;

// The n-th ISBN-13 of the 979-0-00 range, with its check digit.
std::string ISBN(int n) {
  std::string digits = std::to_string(n % 1000000);
  digits = "979000" + std::string(6 - digits.size(), '0') + digits;
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

int Failed(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  return 1;
}

}  // namespace

int main() {
  tidemill::testing::TempDir dir;
  epub::testing::PandocBook recipe;
  recipe.title = "A Catalogue Book";
  recipe.chapters = epub::testing::MakeChapters(12, 8);
  const fs::path book = dir / "book.epub";
  if (auto made = epub::testing::MakePandocEPUB(book, recipe); !made) return Failed("pandoc", made.error().what());

  const fs::path drop = dir / "drop";
  const fs::path alone = dir / "alone";
  fs::create_directories(drop);
  fs::create_directories(alone);
  std::string sheet = "eBook ISBN,Title,Description\n";
  for (int i = 0; i < kBooks; ++i) {
    const std::string isbn = ISBN(i);
    fs::copy_file(book, drop / (isbn + ".epub"));
    fs::copy_file(book, alone / (isbn + ".epub"));
    sheet += isbn + ",Book " + std::to_string(i) + ",\"A book, numbered\"\n";
  }
  tidemill::testing::WriteFile(drop / "metadata.csv", sheet);

  // The analysis alone.
  const auto alone_start = Clock::now();
  for (int i = 0; i < kBooks; ++i) {
    const std::string path = (alone / (ISBN(i) + ".epub")).string();
    if (auto counts = titles::AnalyzeEPUB(path); !counts) return Failed("analysis", counts.error().what());
    if (auto normalized = titles::NormalizeBesideSource(path); !normalized) {
      return Failed("normalise", normalized.error().what());
    }
  }
  const double analysis = Seconds(Clock::now() - alone_start);

  auto manager = titles::NewManager((dir / "titles").string(), logger::Discard());
  if (!manager) return Failed("title manager", manager.error().what());
  const auto import_start = Clock::now();
  auto result = drop::ImportDropFolder(**manager, drop.string(),
                                       drop::DropImportOptions{.AppID = "app-1",
                                                               .ApplyMetadata = true,
                                                               .CreateMissing = true},
                                       logger::Discard());
  const double import = Seconds(Clock::now() - import_start);
  if (!result) return Failed("import", result.error().what());
  if (result->ImportedCount != kBooks) {
    return Failed("import", std::to_string(result->ImportedCount) + " of " + std::to_string(kBooks) + " imported");
  }

  std::printf("drop import: %d books in %.2f s (%.1f ms a book); analysis alone %.2f s (%.1f ms a book)\n", kBooks,
              import, 1000 * import / kBooks, analysis, 1000 * analysis / kBooks);
  const double ratio = import / analysis;
  const bool ok = ratio <= kGoal;
  std::printf("drop import vs analysis alone: %.2f (goal <= %.1f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}
