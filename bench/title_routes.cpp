// The title routes of the built service over HTTP: GET /api/v1/titles over
// 1,000 generated projects of 20 tracks each against ListProjects called
// directly in this process on the same warm files (median of several
// rounds), and the latencies of GET /api/v1/titles/:slug one request at a
// time on one connection. Fails when the list falls short of its goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service.h"
#include "logger/logger.h"
#include "title_projects.h"
#include "titles/manager.h"

namespace {

using namespace tidemill;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.2;
constexpr int kProjects = 1000;
constexpr int kRounds = 9;
constexpr int kReads = 2000;

std::string Config() {
  return "host: 127.0.0.1\n"
         "port: 0\n"
         "log_level: error\n"
         "storage:\n  local_path: {data}\n"
         "processing:\n  temp_dir: {temp}\n"
         "titles_root: {titles}\n";
}

}  // namespace

int main() {
  fs::path root;
  bench::Service svc(Config(), [&](const fs::path& data) {
    root = data.parent_path() / "titles";
    bench::Generate(root, kProjects);
  });
  auto m = titles::NewManager(root.string(), logger::Discard());
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().what().c_str());
    return 1;
  }

  // The first request builds the title services; both sides then read
  // warm files.
  auto first = svc.client().Get("/api/v1/titles");
  if (!first || first->status != 200) {
    std::fprintf(stderr, "GET /api/v1/titles: %s\n", first ? std::to_string(first->status).c_str() : "no answer");
    return 1;
  }
  const size_t bytes = first->body.size();
  size_t listed = 0;
  const double direct = bench::Median(kRounds, [&] {
    auto l = (*m)->ListProjects();
    listed = l ? l->size() : 0;
  });
  bool answered = true;
  const double http = bench::Median(kRounds, [&] {
    auto res = svc.client().Get("/api/v1/titles");
    answered = answered && res && res->status == 200 && res->body.size() == bytes;
  });
  if (listed != static_cast<size_t>(kProjects) || !answered) {
    std::fprintf(stderr, "listed %zu of %d projects; every answer whole: %s\n", listed, kProjects,
                 answered ? "yes" : "no");
    return 1;
  }

  bench::Timings reads;
  std::mt19937 pick(7);
  for (int i = 0; i < kReads; ++i) {
    const std::string slug = bench::MakeProject(static_cast<int>(pick() % kProjects)).slug;
    const auto start = Clock::now();
    auto res = svc.client().Get("/api/v1/titles/" + slug);
    reads.Add(Clock::now() - start);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "GET /api/v1/titles/%s failed\n", slug.c_str());
      return 1;
    }
  }

  const double ratio = http / direct;
  const bool ok = ratio <= kGoal;
  std::printf("%d projects of %d tracks: GET /api/v1/titles %.1f ms (%.1f MB), ListProjects %.1f ms\n", kProjects,
              bench::kTracks, http * 1e3, static_cast<double>(bytes) / 1e6, direct * 1e3);
  std::printf("GET /api/v1/titles/:slug (%d reads): %s\n", kReads, reads.Text().c_str());
  std::printf("title list over HTTP vs direct: %.2f (goal <= %.1f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}
