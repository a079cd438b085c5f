// The title routes of the built service over HTTP: GET /api/v1/titles over
// 1,000 generated projects of 20 tracks each against ListProjects called
// directly in this process on the same warm files (median of several
// alternating rounds), and the latencies of GET /api/v1/titles/:slug one
// request at a time on one connection. Fails when the list falls short of
// its goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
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
  bool answered = true;
  // Rounds of the two sides alternate, so a change in the machine's load
  // (other builds) weighs on both alike.
  std::vector<double> direct_times, http_times;
  for (int i = 0; i < kRounds; ++i) {
    direct_times.push_back(bench::TimeOf([&] {
      auto l = (*m)->ListProjects();
      listed = l ? l->size() : 0;
    }));
    http_times.push_back(bench::TimeOf([&] {
      // The whole body, read into room for the size the first answer had,
      // as a client that expects the list's size does: growing the text by
      // doubling would time this process's page faults instead of the
      // service.
      std::string body;
      body.reserve(bytes);
      auto res = svc.client().Get("/api/v1/titles", [&](const char* data, size_t len) {
        body.append(data, len);
        return true;
      });
      answered = answered && res && res->status == 200 && body.size() == bytes;
    }));
  }
  const double direct = bench::Median(direct_times);
  const double http = bench::Median(http_times);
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
  // Other work on the machine stretches both sides, not always alike.
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("%d projects of %d tracks: GET /api/v1/titles %.1f ms (%.1f MB), ListProjects %.1f ms (load %.1f)\n",
              kProjects, bench::kTracks, http * 1e3, static_cast<double>(bytes) / 1e6, direct * 1e3, load[0]);
  std::printf("GET /api/v1/titles/:slug (%d reads): %s\n", kReads, reads.Text().c_str());
  std::printf("title list over HTTP vs direct: %.2f (goal <= %.1f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}
