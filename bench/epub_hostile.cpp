// Hostile packages against clean books of the same size: a package document
// with 32,000 unused remote manifest items, and one whose spine names 8,000
// documents that are missing, each normalised against a book whose package
// document is as large but plain (its bulk as many lines of subjects). Every
// step of the normaliser is near linear in the package, so the ratio stays
// small.
//
// Then what writing a copy holds beyond the book's entries: a book of 320
// MiB of images that deflate does not shrink, whose compressed copy is as
// large; the peak resident memory of its normalisation less the memory
// before it and the entries themselves is judged against the stated margin
// (32 MiB running ahead of the file, 1 MiB per thread, and slack for the
// allocator and the package).
//
// Last, how soon an ended context stops the slowest of these books: the
// largest hostile package (70,000 unused remote items, a spine of 30,000
// missing documents) with 64 MiB of chapters, stopped at several points of
// its run as a SIGTERM stops the service's EPUB work; the longest time from
// the stop to the call's return is judged.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "bench_util.h"
#include "epub/fixtures.h"
#include "epub/normalize.h"
#include "base/memory.h"
#include "epub_bench.h"
#include "support/test_paths.h"

namespace {

using namespace tidemill;
using bench::Clock;
using bench::Seconds;
namespace fs = std::filesystem;
using epub::testing::HandBook;
using epub::testing::RawEntry;

constexpr int kRuns = 3;
constexpr double kRatioGoal = 3.0;
constexpr double kStopGoal = 10.0;
// Past this a hostile normalise counts as hung: SHORT, and the rest goes on.
constexpr double kMaxSeconds = 120.0;
constexpr double kMemoryGoalMiB = 64.0;

// The entries of the small hand book with `manifest` and `spine` added to
// its package document, and `metadata` added to its metadata.
std::vector<RawEntry> Book(const std::string& manifest, const std::string& spine, const std::string& metadata,
                           std::vector<RawEntry> extra = {}) {
  const HandBook b = epub::testing::SimpleHandBook();
  auto entries = epub::testing::Entries(b);
  for (auto& e : entries) {
    if (e.name != b.opf_path) continue;
    e.data = str::ReplaceAll(e.data, "</manifest>", manifest + "</manifest>");
    e.data = str::ReplaceAll(e.data, "</spine>", spine + "</spine>");
    if (!metadata.empty()) e.data = str::ReplaceAll(e.data, "</metadata>", metadata + "</metadata>");
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// Plain metadata of about `bytes` bytes: subjects, an element each line as
// the hostile packages have, so that the clean book's package document costs
// its parser as much.
std::string Filler(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += fmt::format("<dc:subject>A plain subject, number {}</dc:subject>\n", i);
  return out;
}

bool Write(const fs::path& path, const std::vector<RawEntry>& entries) {
  auto made = epub::testing::WriteZip(path, entries);
  if (!made) std::fprintf(stderr, "%s: %s\n", path.c_str(), made.error().what().c_str());
  return made.has_value();
}

// The median time of normalising `book`, or a negative time when it failed.
double NormaliseTime(const fs::path& book, const fs::path& out) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto res = epub::NormalizeFile(book.string(), out.string());
    times.push_back(Seconds(Clock::now() - start));
    if (!res) {
      std::fprintf(stderr, "%s: %s\n", book.c_str(), res.error().what().c_str());
      return -1;
    }
    if (times.back() > kMaxSeconds) break;
  }
  return bench::Median(times);
}

// Prints the side-by-side line of a hostile book and its clean peer.
bool Compare(const std::string& what, const tidemill::testing::TempDir& dir, const std::string& name,
             const std::vector<RawEntry>& hostile, const std::string& added) {
  const size_t grown = added.size();
  if (!Write(dir / (name + ".epub"), hostile) || !Write(dir / (name + "-clean.epub"), Book("", "", Filler(grown)))) {
    return false;
  }
  const double ours = NormaliseTime(dir / (name + ".epub"), dir / name);
  const double clean = NormaliseTime(dir / (name + "-clean.epub"), dir / (name + "-clean"));
  if (ours < 0 || clean < 0) return false;
  const double ratio = ours / clean;
  const bool ok = ratio <= kRatioGoal && ours <= kMaxSeconds;
  std::printf("%s: %.3f s, clean book: %.3f s (package %.0f KiB)\n", what.c_str(), ours, clean,
              static_cast<double>(grown) / 1024);
  std::printf("%s vs a clean book of the same size: %.2f (goal <= %.0f): %s\n", what.c_str(), ratio, kRatioGoal,
              ok ? "ok" : "SHORT");
  return ok;
}

}  // namespace

// The peak resident memory of normalising a book of incompressible images
// beyond the memory before it and the images themselves, in MiB; negative
// when it failed.
double MemoryBeyondEntries(const tidemill::testing::TempDir& dir) {
  constexpr int kImages = 64;
  constexpr size_t kImageBytes = size_t{5} << 20;
  std::vector<RawEntry> entries = epub::testing::Entries(epub::testing::SimpleHandBook());
  uint32_t x = 11;
  for (int i = 0; i < kImages; ++i) {
    std::string noise(kImageBytes, '\0');
    for (char& ch : noise) {
      x = x * 1103515245u + 12345u;
      ch = static_cast<char>(x >> 24);
    }
    entries.push_back({.name = fmt::format("OEBPS/Images/photo-{}.jpg", i), .data = std::move(noise), .deflate = false});
  }
  const fs::path book = dir / "images.epub";
  if (auto made = epub::testing::WriteZipQuickly(book, entries); !made) {
    std::fprintf(stderr, "images.epub: %s\n", made.error().what().c_str());
    return -1;
  }
  entries.clear();
  entries.shrink_to_fit();
  const double entries_mib = static_cast<double>(kImages * kImageBytes) / (1 << 20);
  bench::ResetPeakRSS();
  const double before = static_cast<double>(bench::StatusKiB("VmRSS")) / 1024;
  auto res = epub::NormalizeFile(book.string(), (dir / "images").string());
  if (!res) {
    std::fprintf(stderr, "images.epub: %s\n", res.error().what().c_str());
    return -1;
  }
  const double peak = static_cast<double>(bench::PeakRSSKiB()) / 1024;
  std::printf("copy of %.0f MiB of images: peak %.1f MiB, %.1f MiB before it\n", entries_mib, peak, before);
  return peak - before - entries_mib;
}

int main() {
  UseServiceAllocatorSettings();  // the memory measured is what the service would hold
  tidemill::testing::TempDir dir;
  bool ok = true;

  {
    const double beyond = MemoryBeyondEntries(dir);
    const bool memory_ok = beyond >= 0 && beyond <= kMemoryGoalMiB;
    std::printf("copy of a book of images: resident memory beyond its entries: %.1f MiB (goal <= %.0f): %s\n", beyond,
                kMemoryGoalMiB, memory_ok ? "ok" : "SHORT");
    ok = memory_ok && ok;
  }

  {
    std::string manifest;
    for (int i = 0; i < 32000; ++i) {
      manifest += fmt::format("<item id=\"r{0}\" href=\"https://example.com/r/{0}.png\" media-type=\"image/png\"/>\n", i);
    }
    ok = Compare("normalise of 32000 unused remote manifest items", dir, "remote", Book(manifest, "", ""), manifest) &&
         ok;
  }
  {
    std::string manifest, spine;
    for (int i = 0; i < 8000; ++i) {
      manifest += fmt::format(
          "<item id=\"m{0}\" href=\"Text/missing-{0}.xhtml\" media-type=\"application/xhtml+xml\"/>\n", i);
      spine += fmt::format("<itemref idref=\"m{}\"/>\n", i);
    }
    ok = Compare("normalise of 8000 missing spine items", dir, "missing", Book(manifest, spine, ""), manifest + spine) &&
         ok;
  }

  {
    std::string manifest, spine;
    for (int i = 0; i < 70000; ++i) {
      manifest += fmt::format("<item id=\"r{0}\" href=\"https://example.com/r/{0}.png\" media-type=\"image/png\"/>\n", i);
    }
    for (int i = 0; i < 30000; ++i) {
      manifest += fmt::format(
          "<item id=\"m{0}\" href=\"Text/missing-{0}.xhtml\" media-type=\"application/xhtml+xml\"/>\n", i);
      spine += fmt::format("<itemref idref=\"m{}\"/>\n", i);
    }
    std::vector<RawEntry> chapters;
    std::string body;
    for (int i = 0; i < 8000; ++i) body += "<p>Words of a long chapter, and a link <a href=\"https://example.com/\">away</a>.</p>\n";
    const std::string text = epub::testing::Xhtml("Long", body);
    for (int i = 0; chapters.size() * text.size() < (size_t{64} << 20); ++i) {
      chapters.push_back({.name = fmt::format("OEBPS/Text/long-{}.xhtml", i), .data = text});
    }
    const fs::path book = dir / "slowest.epub";
    if (!Write(book, Book(manifest, spine, "", chapters))) return 1;
    const double whole = bench::TimeOf([&] { (void)epub::NormalizeFile(book.string(), (dir / "slowest").string()); });
    double longest = 0;
    for (double at : {0.1, 0.3, 0.5, 0.7, 0.9}) {
      Context ctx = Context::WithCancel(Context::Background());
      Clock::time_point stopped_at{};
      bool stopped = false;
      std::jthread stopper([&](std::stop_token st) {
        const auto wait = std::chrono::duration<double>(whole * at);
        if (Context::FromStopToken(Context::Background(), st).SleepFor(
                std::chrono::duration_cast<Clock::duration>(wait))) {
          stopped_at = Clock::now();
          stopped = true;
          ctx.Cancel();
        }
      });
      (void)epub::NormalizeFile(book.string(), (dir / "slowest").string(), ctx);
      const auto returned = Clock::now();
      stopper.request_stop();
      stopper.join();
      if (stopped) longest = std::max(longest, Seconds(returned - stopped_at));
    }
    const bool stop_ok = longest <= kStopGoal;
    std::printf("slowest hostile normalise: %.3f s unstopped; stopped at 10-90%% of it\n", whole);
    std::printf("stop during the slowest hostile normalise: seconds to exit: %.3f (goal <= %.0f): %s\n", longest,
                kStopGoal, stop_ok ? "ok" : "SHORT");
    ok = stop_ok && ok;
  }
  return ok ? 0 : 1;
}
