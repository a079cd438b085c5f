// The analysis of a document track (word and page counts, lint, normalised
// copy) of a large EPUB (300 chapters, made by pandoc) against epubcheck
// validating the same file, side by side in one run. Ours runs in this
// process, epubcheck as its own JVM, five times each in turn; their medians
// are compared.
//
// Also what holding the project's lock across a normalisation costs: adding
// the book as a document track and normalising it again for its track both
// hold the lock for the whole normalisation, so a track update of the same
// project issued meanwhile waits; its wait is printed (nothing is judged on
// it).
//
// Last, what eight hostile books added at once cost in resident memory.
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "epub_bench.h"
#include "epub/inflate_budget.h"
#include "logger/logger.h"
#include "support/test_paths.h"
#include "titles/epub_analysis.h"
#include "titles/manager.h"

namespace {

using namespace tidemill;
using bench::Clock;
using bench::Seconds;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr double kGoal = 100.0;

// How long an update of another track waits while `hold` runs under the
// project's lock (it starts once `hold` has begun), and how long `hold` took.
template <class Hold>
std::pair<double, double> UpdateWaitDuring(titles::Manager& m, const std::string& slug, Hold&& hold) {
  std::atomic<bool> started{false};
  double held = 0;
  std::jthread holder([&] {
    const auto start = Clock::now();
    started = true;
    hold();
    held = Seconds(Clock::now() - start);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  (void)m.UpdateTrack(slug, "other", [](titles::Track& t) -> Status {
    t.description = "touched";
    return Ok();
  });
  const double waited = Seconds(Clock::now() - start);
  holder.join();
  return {waited, held};
}

int Failed(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.what().c_str());
  return 1;
}

// Eight projects each add, at once, a 1.7 MB book of 1,500 zero-filled
// 1 MiB entries, which the normaliser inflates to the archive cap before it
// refuses. The service's inflate budget lets one such book hold memory at a
// time: the peak resident memory grows by about one budget, not eight.
int HostileAddsStayUnderOneBudget(const fs::path& dir) {
  constexpr int kAdds = 8;
  constexpr int kEntries = 1500;
  auto entries = epub::testing::Entries(epub::testing::SimpleHandBook());
  for (int i = 0; i < kEntries; ++i) {
    entries.push_back({.name = fmt::format("OEBPS/zeros/{:04}.bin", i), .data = "", .zeros = uint64_t{1} << 20});
  }
  const fs::path hostile = dir / "hostile.epub";
  if (auto made = epub::testing::WriteZip(hostile, entries); !made) return Failed("hostile book", made.error());
  auto manager = titles::NewManager((dir / "hostile-titles").string(), logger::Discard());
  if (!manager) return Failed("title manager", manager.error());
  std::vector<std::string> slugs;
  std::vector<fs::path> sources;
  for (int i = 0; i < kAdds; ++i) {
    auto project = (*manager)->CreateProject({.Title = fmt::format("Hostile {}", i), .AppID = "app-1"});
    if (!project) return Failed("project", project.error());
    slugs.push_back(project->slug);
    sources.push_back(dir / fmt::format("hostile-{}.epub", i));
    fs::copy_file(hostile, sources.back());  // an add moves its source into the project
  }
  const long before_kib = bench::StatusKiB("VmRSS");
  bench::ResetPeakRSS();
  std::vector<Result<titles::Track>> added(kAdds, Fail("not run"));
  const auto start = Clock::now();
  {
    std::vector<std::jthread> adds;
    for (int i = 0; i < kAdds; ++i) {
      adds.emplace_back(
          [&, i] { added[i] = (*manager)->AddTrack(slugs[i], titles::Track{.id = "book"}, sources[i].string()); });
    }
  }
  const double took = Seconds(Clock::now() - start);
  const long grown_kib = bench::PeakRSSKiB() - before_kib;
  for (const auto& track : added) {
    if (!track) return Failed("hostile add", track.error());
    if (!track->metadata.contains("optimizer_error")) {
      return Failed("hostile add", Error("the hostile book was normalised"));
    }
  }
  const double budget_mib = static_cast<double>(epub::InflateBudget::Service().capacity()) / (1 << 20);
  const double grown_mib = static_cast<double>(grown_kib) / 1024;
  const double goal_mib = budget_mib * 1.25;
  const bool ok = grown_mib <= goal_mib;
  std::printf("hostile book: %.1f MB, %d entries of 1 MiB zeros; %d adds at once took %.2f s, each refused: %s\n",
              static_cast<double>(fs::file_size(hostile)) / 1e6, kEntries, kAdds, took,
              added[0]->metadata.at("optimizer_error").c_str());
  std::printf("%d hostile adds at once: peak resident memory grew %.0f MiB (goal <= %.0f, 1.25 inflate budgets): %s\n",
              kAdds, grown_mib, goal_mib, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  tidemill::testing::TempDir dir;
  const auto book = bench::MakeLongBook(dir / "long.epub");
  if (!book) return 1;

  titles::EPUBAnalysis counts;
  size_t issues = 0;
  const auto medians = bench::AlternateWithEpubcheck(kRuns, *book, [&]() -> std::optional<double> {
    const auto start = Clock::now();
    titles::EPUBDocument done = titles::AnalyzeLintAndNormalizeBesideSource(book->string());
    const double took = Seconds(Clock::now() - start);
    if (!done.counts || !done.normalized) {
      std::fprintf(stderr, "analysis: %s\n",
                   (!done.counts ? done.counts.error() : done.normalized.error()).what().c_str());
      return std::nullopt;
    }
    counts = *done.counts;
    issues = done.report.issues.size();
    return took;
  });
  if (!medians) return 1;
  const auto [ours_median, peer] = *medians;
  std::printf("ours: counts (%lld words, %lld pages), lint (%zu issues) and normalised copy from one reading: "
              "%.3f s (median of %d)\n",
              static_cast<long long>(counts.WordCount), static_cast<long long>(counts.PageCount), issues,
              ours_median, kRuns);
  std::printf("ours: peak resident memory %ld kB\n", bench::PeakRSSKiB());

  // The project's lock across a normalisation.
  auto manager = titles::NewManager((dir / "titles").string(), logger::Discard());
  if (!manager) return Failed("title manager", manager.error());
  titles::Manager& m = **manager;
  auto project = m.CreateProject({.Title = "Lock Costs", .AppID = "app-1"});
  if (!project) return Failed("project", project.error());
  const std::string slug = project->slug;
  tidemill::testing::WriteFile(dir / "other.mp3", "sound");
  if (auto t = m.AddTrack(slug, titles::Track{.id = "other"}, (dir / "other.mp3").string()); !t) {
    return Failed("track", t.error());
  }
  fs::copy_file(*book, dir / "incoming.epub");
  const auto [add_wait, add_held] = UpdateWaitDuring(m, slug, [&] {
    (void)m.AddTrack(slug, titles::Track{.id = "book"}, (dir / "incoming.epub").string());
  });
  const std::string source = m.ProjectPath(slug) + "/tracks/book/source.epub";
  const auto [norm_wait, norm_held] =
      UpdateWaitDuring(m, slug, [&] { (void)m.applyEPUBNormalize(slug, "book", source); });
  std::printf("project lock: adding the book held it %.3f s (an update waited %.3f s); "
              "normalising its track held it %.3f s (an update waited %.3f s)\n",
              add_held, add_wait, norm_held, norm_wait);

  const int verdict = bench::Verdict("epub analysis", peer / ours_median, kGoal);
  return HostileAddsStayUnderOneBudget(dir.path()) == 0 ? verdict : 1;
}
