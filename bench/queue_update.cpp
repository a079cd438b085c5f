// One item update of the transcode queue with 100, 1,000 and 10,000 items
// kept, against the limit of a queue that rewrites its whole file on every
// change: the same JSON text, already made, written to the file atomically
// (temporary file, file sync, rename, folder sync) with nothing on top. Both
// sides write the same file in this process (median of several rounds).
// Prints one line per size; fails when a line falls short of the goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_util.h"
#include "queues/queue_manager.h"
#include "support/test_paths.h"

namespace {

using namespace tidemill;
using bench::Median;

constexpr double kGoal = 1.2;

// A queue as a busy service keeps it: finished items with their job ids,
// operations and times.
models::PersistentQueue MakeQueue(int count) {
  models::PersistentQueue q;
  const Time now = Time::Now();
  for (int n = 0; n < count; ++n) {
    models::TranscodeQueueItem i;
    i.id = fmt::format("00000000-0000-4000-8000-{:012d}", n);
    i.title_slug = fmt::format("title-{:05d}", n / 20);
    i.track_id = fmt::format("{:08d}-0000-4000-8000-{:012d}", n / 20, n % 20);
    i.preset = "audio-streaming";
    i.upload_after = true;
    i.status = "completed";
    i.progress = 100;
    i.job_id = fmt::format("{:08d}-1111-4000-8000-{:012d}", n / 20, n % 20);
    i.current_operation = "Uploaded 6/6 files";
    i.created_at = i.updated_at = i.started_at.emplace() = i.completed_at.emplace() = now;
    q.items.push_back(std::move(i));
  }
  q.updated_at = now;
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 10000};
  bool ok = true;
  for (const int count : sizes) {
    tidemill::testing::TempDir dir;
    const auto queues_dir = dir / "titles" / ".queues";
    const std::string file = (queues_dir / queues::kTranscodeQueueFile).string();
    models::PersistentQueue q = MakeQueue(count);
    const std::string text = json::ToFileText(q);
    tidemill::testing::WriteFile(file, text);
    auto m = queues::NewQueueManager((dir / "titles").string());
    if (!m) {
      std::fprintf(stderr, "queue manager: %s\n", m.error().what().c_str());
      return 1;
    }
    const std::string middle = q.items[count / 2].id;
    const int rounds = count <= 1000 ? 41 : 15;
    int progress = 0;
    bool failed = false;
    auto ours_once = [&] {
      failed |= !(*m)->transcode().Update(middle, [&](models::TranscodeQueueItem& i) {
        i.current_operation = fmt::format("Transcoding {}", ++progress);
      });
    };
    auto raw_once = [&] { failed |= !queues::WriteQueueFile(file, text); };
    // Interleaved rounds, so both sides meet the same disk.
    std::vector<double> ours, raw;
    for (int r = 0; r < 3; ++r) {
      ours.push_back(Median(rounds, ours_once));
      raw.push_back(Median(rounds, raw_once));
    }
    if (failed) {
      std::fprintf(stderr, "a write failed\n");
      return 1;
    }
    const double our_median = Median(ours), raw_median = Median(raw);
    const double ratio = our_median / raw_median;
    const bool good = ratio <= kGoal;
    ok = ok && good;
    std::printf("  %d items, %zu bytes: ours %.2f ms, raw atomic write %.2f ms\n", count, text.size(),
                our_median * 1e3, raw_median * 1e3);
    std::printf("queue update vs raw atomic write (%d items): %.2f (goal <= %.1f): %s\n", count, ratio, kGoal,
                good ? "ok" : "SHORT");
  }
  return ok ? 0 : 1;
}
