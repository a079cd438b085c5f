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
// Last, what a book of a million empty entries costs before it is refused,
// and what eight hostile books added at once cost in resident memory; each
// part that runs past its time says SHORT.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/memory.h"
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

// Runs `work(i)` for i in [0, n) on threads of their own and waits for them
// up to `limit`; past it `stop` is cancelled (the work's EPUB reading ends)
// and they get a few seconds more. Returns how many finished. When some
// never do, the bench cannot go on: it says so and ends here.
int RunWithin(int n, std::chrono::seconds limit, const Context& stop, const std::function<void(int)>& work,
              const char* what) {
  std::atomic<int> finished{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      work(i);
      ++finished;
    });
  }
  auto wait_until = [&](Clock::time_point until) {
    while (finished < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  wait_until(Clock::now() + limit);
  const int in_time = finished;
  if (in_time < n) {
    stop.Cancel();
    wait_until(Clock::now() + std::chrono::seconds(20));
    if (finished < n) {
      std::printf("%s: %d of %d still running after %lld s: SHORT\n", what, n - finished.load(), n,
                  static_cast<long long>(limit.count()) + 20);
      std::fflush(stdout);
      std::_Exit(1);  // the stuck threads cannot be joined
    }
  }
  return in_time;
}

// A book of 1,000,000 empty entries (more than any archive may hold that the
// normaliser writes) added as a document track: refused at opening, before
// its directory is read into memory.
int MillionEntriesRefusedAtOnce(const fs::path& dir) {
  constexpr uint64_t kEntries = 1000000;
  constexpr double kGoalMiB = 256;
  constexpr auto kLimit = std::chrono::seconds(120);
  const fs::path source = dir / "million.epub";
  if (auto made = epub::testing::WriteEmptyEntriesZip(source, kEntries); !made) {
    return Failed("million-entry book", made.error());
  }
  const auto book_bytes = fs::file_size(source);
  const Context stop = Context::WithCancel(Context::Background());
  auto manager = titles::NewManager((dir / "million-titles").string(), logger::Discard(), {}, stop);
  if (!manager) return Failed("title manager", manager.error());
  auto project = (*manager)->CreateProject({.Title = "A Million", .AppID = "app-1"});
  if (!project) return Failed("project", project.error());
  const long before_kib = bench::StatusKiB("VmRSS");
  bench::ResetPeakRSS();
  Result<titles::Track> added = Fail("not run");
  const auto start = Clock::now();
  const int in_time = RunWithin(
      1, kLimit, stop,
      [&](int) { added = (*manager)->AddTrack(project->slug, titles::Track{.id = "book"}, source.string()); },
      "1000000 empty entries");
  const double took = Seconds(Clock::now() - start);
  const double grown_mib = static_cast<double>(bench::PeakRSSKiB() - before_kib) / 1024;
  if (!added) return Failed("million-entry add", added.error());
  const auto error = added->metadata.find("optimizer_error");
  const bool refused = error != added->metadata.end() && error->second.find("more than 65535 entries") != std::string::npos;
  const bool ok = in_time == 1 && refused && grown_mib <= kGoalMiB;
  std::printf("million-entry book: %.1f MB, refused: %s\n", static_cast<double>(book_bytes) / 1e6,
              refused ? error->second.c_str() : "no");
  std::printf("%llu empty entries refused in %.2f s, resident memory grew %.0f MiB (goal <= %.0f): %s\n",
              static_cast<unsigned long long>(kEntries), took, grown_mib, kGoalMiB, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}

// Eight projects each add, at once, a 1 MB book of 1,000 zero-filled 1 MiB
// entries and a last one the ratio guard refuses: the normaliser inflates
// nearly the whole archive cap before it refuses. The service's inflate
// budget lets one such book hold memory at a time: the peak resident memory
// grows by about one budget, not eight. Each add answers: refused by its own
// limit, or, past the budget's longest wait, told to try again later.
int HostileAddsStayUnderOneBudget(const fs::path& dir) {
  constexpr int kAdds = 8;
  constexpr int kEntries = 1000;
  constexpr auto kLimit = std::chrono::seconds(300);
  auto entries = epub::testing::Entries(epub::testing::SimpleHandBook());
  for (int i = 0; i < kEntries; ++i) {
    entries.push_back({.name = fmt::format("OEBPS/zeros/{:04}.bin", i), .data = "", .zeros = uint64_t{1} << 20});
  }
  entries.push_back({.name = "OEBPS/zeros/bomb.bin", .data = "", .zeros = uint64_t{20} << 20});
  const fs::path hostile = dir / "hostile.epub";
  if (auto made = epub::testing::WriteZipQuickly(hostile, entries); !made) return Failed("hostile book", made.error());
  const Context stop = Context::WithCancel(Context::Background());
  auto manager = titles::NewManager((dir / "hostile-titles").string(), logger::Discard(), {}, stop);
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
  const int in_time = RunWithin(
      kAdds, kLimit, stop,
      [&](int i) { added[i] = (*manager)->AddTrack(slugs[i], titles::Track{.id = "book"}, sources[i].string()); },
      "8 hostile adds at once");
  const double took = Seconds(Clock::now() - start);
  const long grown_kib = bench::PeakRSSKiB() - before_kib;
  int answered = 0;
  for (const auto& track : added) {
    if (!track) return Failed("hostile add", track.error());
    if (!track->metadata.contains("optimizer_error")) {
      return Failed("hostile add", Error("the hostile book was normalised"));
    }
    ++answered;
  }
  const double budget_mib = static_cast<double>(epub::InflateBudget::Service().capacity()) / (1 << 20);
  const double grown_mib = static_cast<double>(grown_kib) / 1024;
  const double goal_mib = budget_mib * 1.25;
  const bool ok = grown_mib <= goal_mib && in_time == kAdds;
  std::printf("hostile book: %.1f MB, %d entries of 1 MiB zeros; %d adds at once took %.2f s, %d answered, "
              "the first: %s\n",
              static_cast<double>(fs::file_size(hostile)) / 1e6, kEntries, kAdds, took, answered,
              added[0]->metadata.at("optimizer_error").c_str());
  std::printf("%d hostile adds at once: peak resident memory grew %.0f MiB (goal <= %.0f, 1.25 inflate budgets), "
              "%d of %d answered in time: %s\n",
              kAdds, grown_mib, goal_mib, in_time, kAdds, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  UseServiceAllocatorSettings();  // the memory measured is what the service would hold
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
  const int million = MillionEntriesRefusedAtOnce(dir.path());
  const int hostile = HostileAddsStayUnderOneBudget(dir.path());
  return verdict == 0 && million == 0 && hostile == 0 ? 0 : 1;
}
