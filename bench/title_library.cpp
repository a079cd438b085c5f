// Listing title projects and finding one by ISBN over 100, 1,000 and 5,000
// generated projects of 20 tracks each, against the limit of a store without
// a cache: reading every metadata.json and parsing it into its record, with
// nothing on top (no folder checks, no de-duplication, no matching). Both
// sides run in this process on the same warm files (median of several
// rounds). Prints one line per size and operation, and for scale the time of
// the JSON parse alone; fails when a line falls short of the goal.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "bench_util.h"
#include "logger/logger.h"
#include "support/test_paths.h"
#include "title_projects.h"
#include "titles/manager.h"

namespace {

using namespace tidemill;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.3;
using bench::Generate;
using bench::kTracks;
using bench::MakeProject;
using bench::Median;
// The limit: every metadata.json of the root read and parsed into its
// record, nothing more. With `generic` the files are parsed into plain JSON
// values only.
size_t RawRead(const std::string& root, const std::function<bool(const titles::Project&)>& stop = nullptr,
               bool generic = false) {
  std::vector<std::string> names;
  DIR* d = ::opendir(root.c_str());
  while (const dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  if (d != nullptr) ::closedir(d);
  std::sort(names.begin(), names.end());
  size_t parsed = 0;
  for (const auto& name : names) {
    auto text = files::ReadFile(root + "/" + name + "/metadata.json");
    if (!text) continue;
    if (generic) {
      parsed += json::Parse(*text).has_value() ? 1 : 0;
      continue;
    }
    auto p = json::FromText<titles::Project>(*text);
    if (!p) continue;
    ++parsed;
    if (stop && stop(*p)) break;
  }
  return parsed;
}

bool Report(const char* what, int count, double ours, double raw) {
  const double ratio = ours / raw;
  const bool ok = ratio <= kGoal;
  std::printf("  ours %.1f ms, raw read %.1f ms\n", ours * 1e3, raw * 1e3);
  std::printf("%s vs raw read (%d projects): %.2f (goal <= %.1f): %s\n", what, count, ratio, kGoal,
              ok ? "ok" : "SHORT");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes may be named on the command line (for a quick look at one).
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 5000};
  bool ok = true;
  for (const int count : sizes) {
    tidemill::testing::TempDir dir;
    const fs::path root = dir / "titles";
    auto m = titles::NewManager(root.string(), logger::Discard());
    if (!m) {
      std::fprintf(stderr, "manager: %s\n", m.error().what().c_str());
      return 1;
    }
    Generate(root, count);
    const int rounds = count <= 100 ? 31 : count <= 1000 ? 9 : 5;
    const std::string last_isbn = MakeProject(count - 1).isbn;

    // Warm the page cache once so both sides read from memory.
    RawRead(root.string());
    size_t listed = 0;
    const double ours_list = Median(rounds, [&] { auto l = (*m)->ListProjects(); listed = l ? l->size() : 0; });
    const double raw_list = Median(rounds, [&] { RawRead(root.string()); });
    const double parse_only = Median(rounds, [&] { RawRead(root.string(), nullptr, true); });
    std::printf("%d projects of %d tracks: JSON parse alone %.1f ms\n", count, kTracks, parse_only * 1e3);
    if (listed != static_cast<size_t>(count)) {
      std::fprintf(stderr, "listed %zu of %d projects\n", listed, count);
      return 1;
    }
    ok = Report("list titles", count, ours_list, raw_list) && ok;

    // The last project in folder order: a find reads every file.
    bool found = false;
    const double ours_find = Median(rounds, [&] {
      auto p = (*m)->FindByISBN("978-" + last_isbn.substr(3));
      found = p && *p && (**p).isbn == last_isbn;
    });
    const double raw_find = Median(rounds, [&] {
      RawRead(root.string(), [&](const titles::Project& p) { return p.isbn == last_isbn; });
    });
    if (!found) {
      std::fprintf(stderr, "find by ISBN missed\n");
      return 1;
    }
    ok = Report("find by ISBN", count, ours_find, raw_find) && ok;
  }
  return ok ? 0 : 1;
}
