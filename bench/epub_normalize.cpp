// Lint plus normalisation of a large EPUB (300 chapters, made by pandoc)
// against epubcheck validating the same file, side by side in one run. Ours
// runs in this process (median of five runs; its peak resident memory is
// read from /proc after them); epubcheck runs once as its own JVM, started
// the way operators run it. Prints the ratio and fails below the goal.
//
// Where ours goes (CPU time): the normaliser reads its copy back and lints
// it, so a run parses the book three times (lint, normaliser, copy) and
// scans every chapter twice; deflating the copy at level 5 is the largest
// single part. The sidecar's atomic write ends with an fsync, which adds wall
// time on a busy disk.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "epub/fixtures.h"
#include "epub/lint.h"
#include "epub/normalize.h"
#include "support/test_paths.h"

namespace {

using namespace tidemill;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChapters = 300;
constexpr int kRuns = 5;
constexpr double kGoal = 100.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  tidemill::testing::TempDir dir;
  epub::testing::PandocBook recipe;
  recipe.title = "A Long Book";
  recipe.chapters = epub::testing::MakeChapters(kChapters, 12);
  const fs::path book = dir / "long.epub";
  if (auto made = epub::testing::MakePandocEPUB(book, recipe); !made) {
    std::fprintf(stderr, "pandoc: %s\n", made.error().what().c_str());
    return 1;
  }
  std::printf("book: %d chapters, %.1f MiB\n", kChapters, static_cast<double>(fs::file_size(book)) / (1 << 20));

  std::vector<double> ours;
  size_t issues = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    epub::Report report = epub::LintFile(book.string());
    auto normalized = epub::NormalizeFile(book.string(), (dir / "out").string());
    ours.push_back(Seconds(Clock::now() - start));
    if (!normalized) {
      std::fprintf(stderr, "normalise: %s\n", normalized.error().what().c_str());
      return 1;
    }
    issues = report.issues.size();
  }
  std::sort(ours.begin(), ours.end());
  const double ours_median = ours[kRuns / 2];
  const long peak_kib = PeakRSSKiB();
  std::printf("ours: lint (%zu issues) + normalise: %.3f s (median of %d)\n", issues, ours_median, kRuns);
  std::printf("ours: peak resident memory %ld kB (%.1f MiB)\n", peak_kib, static_cast<double>(peak_kib) / 1024);

  ProcessOptions opts;
  opts.program = "java";
  opts.args = {"-jar", "/usr/share/java/epubcheck.jar", book.string()};
  opts.combine_output = true;
  opts.out.capture = true;
  const auto start = Clock::now();
  auto proc = Process::Start(Context::Background(), std::move(opts));
  if (!proc) {
    std::fprintf(stderr, "epubcheck: %s\n", proc.error().what().c_str());
    return 1;
  }
  // epubcheck exits 1 when it reports errors; its time counts all the same.
  (void)(*proc)->Wait();
  const double peer = Seconds(Clock::now() - start);
  const std::string& out = (*proc)->stdout_text();
  if (out.find("Messages:") == std::string::npos && out.find("No errors or warnings") == std::string::npos) {
    std::fprintf(stderr, "epubcheck did not run:\n%s\n", out.c_str());
    return 1;
  }
  std::printf("epubcheck 4.2.6: %.3f s\n", peer);

  const double ratio = peer / ours_median;
  const bool ok = ratio >= kGoal;
  std::printf("epub lint+normalise vs epubcheck: %.1fx (goal >= %.0f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}
