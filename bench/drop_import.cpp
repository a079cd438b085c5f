// The drop import of a catalogue of 500 ISBN-named EPUBs (one pandoc book
// copied under every name) with a sheet row for each, against the EPUB
// analysis of the same 500 files alone (word and page counts and the
// normalised copy): the work an import must do whatever else it does. The
// import's scan, project creation, metadata, moves and archive must stay
// within 30% of it. Rounds alternate which side goes first; the ratio
// compares the fastest round of each side, since a shared disk's flush
// times wander from one run to the next.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>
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
constexpr int kRounds = 3;
constexpr double kGoal = 1.3;

// The n-th ISBN-13 of the 979-0-00 range, with its check digit.
std::string ISBN(int n) {
  std::string digits = std::to_string(n % 1000000);
  digits = "979000" + std::string(6 - digits.size(), '0') + digits;
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::nullopt_t Failed(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  return std::nullopt;
}

// One round of each side on fresh copies of the catalogue: the seconds of
// the analysis alone, then of the import, or an error said on stderr.
struct Round {
  double analysis = 0;
  double import = 0;
};

std::optional<Round> RunRound(const fs::path& work, const fs::path& book, int round) {
  const fs::path base = work / ("round-" + std::to_string(round));
  const fs::path drop = base / "drop";
  const fs::path alone = base / "alone";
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
  auto manager = titles::NewManager((base / "titles").string(), logger::Discard());
  if (!manager) return Failed("title manager", manager.error().what());
  // The copies just made are still being written out: an import's flushes
  // would wait for them, which no catalogue dropped earlier costs.
  ::sync();

  auto analyse = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    for (int i = 0; i < kBooks; ++i) {
      const std::string path = (alone / (ISBN(i) + ".epub")).string();
      if (auto counts = titles::AnalyzeEPUB(path); !counts) return Failed("analysis", counts.error().what());
      if (auto normalized = titles::NormalizeBesideSource(path); !normalized) {
        return Failed("normalise", normalized.error().what());
      }
    }
    return Seconds(Clock::now() - start);
  };
  auto import = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    auto result = drop::ImportDropFolder(**manager, drop.string(),
                                         drop::DropImportOptions{.AppID = "app-1",
                                                                 .ApplyMetadata = true,
                                                                 .CreateMissing = true},
                                         logger::Discard());
    const double took = Seconds(Clock::now() - start);
    if (!result) return Failed("import", result.error().what());
    if (result->ImportedCount != kBooks) {
      return Failed("import",
                    std::to_string(result->ImportedCount) + " of " + std::to_string(kBooks) + " imported");
    }
    return took;
  };
  // Which side goes first alternates, so that neither always meets a
  // colder or warmer machine. What the first side wrote is written out
  // before the second starts: the import's flushes would wait for the
  // analysis' copies.
  std::optional<double> a, b;
  if (round % 2 == 0) {
    a = analyse();
    ::sync();
    if (a) b = import();
  } else {
    b = import();
    ::sync();
    if (b) a = analyse();
  }
  // Each round's files stay until the end: ext4 slows the creation of new
  // files for half a minute after many were deleted near them, which would
  // charge the next round's import for this round's clean-up.
  if (!a || !b) return std::nullopt;
  return Round{*a, *b};
}

double PerBook(double seconds) { return 1000 * seconds / kBooks; }

}  // namespace

int main() {
  tidemill::testing::TempDir dir;
  epub::testing::PandocBook recipe;
  recipe.title = "A Catalogue Book";
  recipe.chapters = epub::testing::MakeChapters(12, 8);
  const fs::path book = dir / "book.epub";
  if (auto made = epub::testing::MakePandocEPUB(book, recipe); !made) return Failed("pandoc", made.error().what()), 1;

  std::vector<double> analysis, import;
  for (int round = 0; round < kRounds; ++round) {
    auto r = RunRound(dir.path(), book, round);
    if (!r) return 1;
    std::printf("round %d: drop import %.2f s (%.1f ms a book), analysis alone %.2f s (%.1f ms a book)\n", round + 1,
                r->import, PerBook(r->import), r->analysis, PerBook(r->analysis));
    std::fflush(stdout);
    analysis.push_back(r->analysis);
    import.push_back(r->import);
  }
  const double best_import = *std::min_element(import.begin(), import.end());
  const double best_analysis = *std::min_element(analysis.begin(), analysis.end());
  std::printf("fastest rounds: drop import %.1f ms a book, analysis alone %.1f ms a book (%d books)\n",
              PerBook(best_import), PerBook(best_analysis), kBooks);
  const double ratio = best_import / best_analysis;
  const bool ok = ratio <= kGoal;
  std::printf("drop import vs analysis alone: %.2f (goal <= %.1f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}
