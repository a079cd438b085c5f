// A second push of an unchanged title: a 20-chapter title with 5 people, a
// series and a cover, already on a fake platform that keeps records. Counts
// the requests the push makes against the least an update needs (one title
// write and one write per chapter), and times the push with the pauses after
// creations left out (an unchanged title creates nothing, so none is due).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "publish/publisher.h"
#include "support/fake_platform.h"
#include "support/fake_platform_store.h"
#include "support/test_paths.h"
#include "titles/manager.h"
#include "vantyr/client.h"

namespace tidemill {
namespace {

constexpr int kChapters = 20;
constexpr int kPeople = 5;
constexpr double kGoal = 3.0;
constexpr int kRounds = 9;

titles::Project MakeProject() {
  titles::Project p{.slug = "bench", .app_id = "7", .title = "Bench Title", .status = "published",
                    .cover_image = "cover/cover.jpg", .series_no = "1"};
  p.extra["series"] = "Bench Saga";
  for (int i = 0; i < kPeople; ++i) p.people.push_back({.name = "Person Number" + std::to_string(i)});
  for (int i = 1; i <= kChapters; ++i) {
    p.tracks.push_back({.id = "t" + std::to_string(i), .chapter_number = i, .title = "Chapter " + std::to_string(i),
                        .media_type = "audio", .duration = 60.0 * i, .remote_media_id = "m" + std::to_string(i)});
  }
  return p;
}

}  // namespace
}  // namespace tidemill

int main() {
  using namespace tidemill;
  testing::TempDir dir;
  testing::FakePlatform platform;
  testing::FakePlatformStore store(platform);
  auto manager = titles::NewManager((dir / "titles").string(), logger::Discard());
  if (!manager) {
    std::fprintf(stderr, "manager: %s\n", manager.error().what().c_str());
    return 1;
  }
  testing::WriteFile(dir / "titles" / "bench" / "cover" / "cover.jpg", std::string(20000, 'x'));
  if (auto st = (*manager)->SaveProject(MakeProject()); !st) {
    std::fprintf(stderr, "save: %s\n", st.error().what().c_str());
    return 1;
  }
  publish::Publisher publisher(publish::PublisherOptions{
      .manager = *manager,
      .client = vantyr::NewVantyrClient(platform.base_url(), logger::Discard()),
      .logger = logger::Discard(),
      .pause = [](std::chrono::milliseconds) {},
  });
  // The first push creates everything; the rounds after it are the second
  // push of an unchanged title.
  if (auto first = publisher.syncDropImportedTitle("bench", "tok"); !first) {
    std::fprintf(stderr, "first push: %s\n", first.error().what().c_str());
    return 1;
  }
  std::vector<double> times;
  size_t requests = 0;
  for (int round = 0; round < kRounds; ++round) {
    const size_t before = platform.request_count();
    const auto start = bench::Clock::now();
    auto again = publisher.syncDropImportedTitle("bench", "tok");
    const double took = bench::Seconds(bench::Clock::now() - start);
    if (!again) {
      std::fprintf(stderr, "second push: %s\n", again.error().what().c_str());
      return 1;
    }
    requests = platform.request_count() - before;
    times.push_back(took);
  }
  const double minimum = 1 + kChapters;
  const double ratio = static_cast<double>(requests) / minimum;
  const bool ok = ratio <= kGoal;
  std::printf("  second push of %d chapters, %d people, a series and a cover: %zu requests, %.1f ms (median of %d, "
              "no pauses)\n",
              kChapters, kPeople, requests, bench::Median(times) * 1e3, kRounds);
  std::printf("publish requests vs minimum: %.2f (goal <= %.1f): %s\n", ratio, kGoal, ok ? "ok" : "SHORT");
  return ok ? 0 : 1;
}
