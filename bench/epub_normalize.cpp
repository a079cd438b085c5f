// Lint plus normalisation of a large EPUB (300 chapters, made by pandoc)
// against epubcheck validating the same file, side by side in one run. Ours
// runs in this process, epubcheck as its own JVM started the way operators
// run it, five times each in turn, and their medians are compared (our peak
// resident memory is read from /proc after them). Prints the ratio and
// fails below the goal.
//
// Ours reads the archive once: the book is parsed, every entry read whole,
// the lint made from the entries at hand, and the copy made from them. Where
// the rest goes (stage times on a loaded machine): parsing the book and
// its copy back (about 7 ms each), reading the entries (6-8 ms), rewriting
// references (10-17 ms), writing the deterministic archive at deflate level
// 5 (7-8 ms), linting the copy from memory (4-6 ms). perf puts page faults on
// fresh memory and copies of entry text next.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/memory.h"
#include "bench_util.h"
#include "epub/lint.h"
#include "epub/normalize.h"
#include "epub_bench.h"
#include "support/test_paths.h"

namespace {

using namespace tidemill;
using bench::Clock;
using bench::Seconds;

constexpr int kRuns = 5;
constexpr double kGoal = 100.0;

}  // namespace

int main() {
  UseServiceAllocatorSettings();  // the memory measured is what the service would hold
  tidemill::testing::TempDir dir;
  const auto book = bench::MakeLongBook(dir / "long.epub");
  if (!book) return 1;

  size_t issues = 0;
  const auto medians = bench::AlternateWithEpubcheck(kRuns, *book, [&]() -> std::optional<double> {
    const auto start = Clock::now();
    epub::LintedCopy done = epub::LintAndNormalizeFile(book->string(), (dir / "out").string());
    const double took = Seconds(Clock::now() - start);
    if (!done.normalized || !done.read_once) {
      std::fprintf(stderr, "normalise: %s\n",
                   done.normalized ? "the book was read more than once" : done.normalized.error().what().c_str());
      return std::nullopt;
    }
    issues = done.report.issues.size();
    return took;
  });
  if (!medians) return 1;
  const auto [ours_median, peer] = *medians;
  const long peak_kib = bench::PeakRSSKiB();
  std::printf("ours: lint (%zu issues) + normalise from one reading: %.3f s (median of %d)\n", issues, ours_median, kRuns);
  std::printf("ours: peak resident memory %ld kB (%.1f MiB)\n", peak_kib, static_cast<double>(peak_kib) / 1024);

  return bench::Verdict("epub lint+normalise", peer / ours_median, kGoal);
}
