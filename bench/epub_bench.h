// What the EPUB benchmarks share: the long pandoc book they measure, our
// peak resident memory, and epubcheck timed on the same book as its own JVM,
// the way operators run it, in turn with our runs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "bench_util.h"
#include "epub/fixtures.h"

namespace tidemill::bench {

inline constexpr int kLongBookChapters = 300;

// A field of /proc/self/status in kB.
inline long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

inline long PeakRSSKiB() { return StatusKiB("VmHWM"); }

// Starts the peak resident memory afresh from the current resident memory.
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 300-chapter pandoc book at `out`; prints its size. Empty on failure
// (said on stderr).
inline std::optional<std::filesystem::path> MakeLongBook(const std::filesystem::path& out) {
  epub::testing::PandocBook recipe;
  recipe.title = "A Long Book";
  recipe.chapters = epub::testing::MakeChapters(kLongBookChapters, 12);
  if (auto made = epub::testing::MakePandocEPUB(out, recipe); !made) {
    std::fprintf(stderr, "pandoc: %s\n", made.error().what().c_str());
    return std::nullopt;
  }
  std::printf("book: %d chapters, %.1f MiB\n", kLongBookChapters,
              static_cast<double>(std::filesystem::file_size(out)) / (1 << 20));
  return out;
}

// Wall time of one epubcheck run over the book; empty when it did not run
// (said on stderr).
inline std::optional<double> TimeEpubcheck(const std::filesystem::path& book) {
  ProcessOptions opts;
  opts.program = "java";
  opts.args = {"-jar", "/usr/share/java/epubcheck.jar", book.string()};
  opts.combine_output = true;
  opts.out.capture = true;
  const auto start = Clock::now();
  auto proc = Process::Start(Context::Background(), std::move(opts));
  if (!proc) {
    std::fprintf(stderr, "epubcheck: %s\n", proc.error().what().c_str());
    return std::nullopt;
  }
  // epubcheck exits 1 when it reports errors; its time counts all the same.
  (void)(*proc)->Wait();
  const double peer = Seconds(Clock::now() - start);
  const std::string& out = (*proc)->stdout_text();
  if (out.find("Messages:") == std::string::npos && out.find("No errors or warnings") == std::string::npos) {
    std::fprintf(stderr, "epubcheck did not run:\n%s\n", out.c_str());
    return std::nullopt;
  }
  return peer;
}

// Our run and an epubcheck run over the same book in turn, `rounds` times,
// so both meet the same load on a shared machine; `ours` gives its wall time
// (empty on failure, said on stderr). Prints epubcheck's times and gives the
// medians of both, ours first; empty when a run failed.
template <class Ours>
std::optional<std::pair<double, double>> AlternateWithEpubcheck(int rounds, const std::filesystem::path& book,
                                                                Ours&& ours) {
  std::vector<double> our_times, peer_times;
  for (int round = 0; round < rounds; ++round) {
    const std::optional<double> mine = ours();
    if (!mine) return std::nullopt;
    our_times.push_back(*mine);
    const std::optional<double> peer = TimeEpubcheck(book);
    if (!peer) return std::nullopt;
    peer_times.push_back(*peer);
  }
  std::string each;
  for (double t : peer_times) each += fmt::format("{}{:.3f}", each.empty() ? "" : " ", t);
  std::printf("epubcheck 4.2.6: %.3f s (median of %d alternating with ours: %s)\n", Median(peer_times), rounds,
              each.c_str());
  return std::pair{Median(our_times), Median(peer_times)};
}

// Prints the closing line and gives the exit status.
inline int Verdict(const char* what, double ratio, double goal) {
  const bool ok = ratio >= goal;
  std::printf("%s vs epubcheck: %.1fx (goal >= %.0f): %s\n", what, ratio, goal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}

}  // namespace tidemill::bench
