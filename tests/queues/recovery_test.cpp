// The service is killed with SIGKILL in the middle of a queued transcode:
// its ffmpeg goes with it, and the next start puts the item back to
// "pending" and runs the job again to its end. The "service" is this test
// binary run again with one test selected, which serves the queues until it
// is killed.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "processor/fixture.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "support/proc_watch.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::queues {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using processor::testutil::RunCapture;
using processor::testutil::WaitFor;

constexpr const char* kRootVar = "TIDEMILL_QUEUE_SERVICE_ROOT";

// The job processor and queue processor of a service whose folders are
// under `root`.
struct Service {
  std::shared_ptr<processor::Processor> jobs;
  std::shared_ptr<titles::Manager> manager;
  std::shared_ptr<QueueManager> queues;
  std::unique_ptr<QueueProcessor> qp;

  explicit Service(const fs::path& root) {
    auto cfg = std::make_shared<config::Config>();
    cfg->storage.local_path = (root / "data").string();
    cfg->processing.temp_dir = (root / "temp").string();
    cfg->ffmpeg.preset = "medium";  // slow enough to be caught in mid-run
    cfg->ffmpeg.threads = 1;
    cfg->ffmpeg.nice = 0;
    cfg->SetMaxConcurrentJobs(1);
    fs::create_directories(root / "data" / "outputs");
    fs::create_directories(root / "temp");
    auto storage = std::make_shared<storage::Storage>(cfg->storage.local_path, cfg->processing.temp_dir,
                                                      logger::Discard());
    jobs = std::make_shared<processor::Processor>(cfg, logger::Discard(), storage);
    manager = *titles::NewManager((root / "titles").string(), logger::Discard());
    queues = *NewQueueManager(manager->root());
    QueueProcessorOptions o;
    o.manager = manager;
    o.queues = queues;
    o.processor = jobs;
    o.logger = logger::Discard();
    qp = std::make_unique<QueueProcessor>(std::move(o));
  }
  ~Service() {
    qp.reset();
    jobs->Shutdown();
  }
};

// Pids of the ffmpeg processes whose parent is `parent`.
std::set<pid_t> FFmpegChildren(pid_t parent) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (comm == "ffmpeg" && ppid == parent) out.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// The item as the queue file holds it. Read as text: opening a queue
// manager on a folder another process writes would sweep its temporary
// files from under it.
std::optional<TranscodeQueueItem> ItemOnDisk(const std::string& titles_root, const std::string& id) {
  std::ifstream in(fs::path(titles_root) / ".queues" / kTranscodeQueueFile);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.contains("items") || !doc["items"].is_array()) return std::nullopt;
  for (const auto& i : doc["items"]) {
    if (i.value("id", "") != id) continue;
    TranscodeQueueItem item;
    item.id = id;
    item.status = i.value("status", "");
    item.job_id = i.value("job_id", "");
    item.error = i.value("error", "");
    return item;
  }
  return std::nullopt;
}

// Serves the queues of the folder named by the variable until killed; not a
// test of its own (skipped without the variable).
TEST(QueueServiceChild, Serve) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "run by QueueRecoveryTest only";
  Service svc(root);
  svc.qp->Start();
  std::this_thread::sleep_for(120s);  // bounded: the parent kills it long before
}

TEST(QueueRecoveryTest, SigkillInMidTranscodeIsRecoveredAtTheNextStart) {
  tidemill::testing::TempDir dir;
  const fs::path clip = dir / "long.mp4";
  RunCapture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=640x360:rate=25:duration=20", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", "-shortest", "-y", clip.string()});
  std::string item_id;
  const std::string titles_root = (dir / "titles").string();
  {
    Service setup(dir.path());
    auto project = setup.manager->CreateProject({.Title = "Book", .AppID = "app"});
    ASSERT_TRUE(project);
    ASSERT_TRUE(setup.manager->AddTrack(project->slug, models::TitleTrack{.id = "v1", .media_type = "video"},
                                        clip.string()));
    auto item = setup.queues->transcode().Enqueue(project->slug, "v1", "", false);
    ASSERT_TRUE(item);
    item_id = item->id;
  }

  ProcessOptions o;
  o.program = fs::read_symlink("/proc/self/exe").string();
  o.args = {"--gtest_filter=QueueServiceChild.Serve"};
  o.env = {{kRootVar, dir.path().string()}};
  o.out.capture = true;
  o.combine_output = true;
  auto child = Process::Start(Context::Background(), o);
  ASSERT_TRUE(child) << child.error().what();
  const pid_t pid = (*child)->pid();

  std::set<pid_t> ffmpegs;
  std::string first_job;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto item = ItemOnDisk(titles_root, item_id);
        if (!item || item->status != "processing" || item->job_id.empty()) return false;
        first_job = item->job_id;
        ffmpegs = FFmpegChildren(pid);
        return !ffmpegs.empty();
      },
      30s))
      << "item " << (ItemOnDisk(titles_root, item_id) ? ItemOnDisk(titles_root, item_id)->status : "missing") << " job "
      << first_job << " file: " << tidemill::testing::ReadFile(dir.path() / "titles" / ".queues" / "transcode.json");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)(*child)->Wait();
  for (pid_t f : ffmpegs) EXPECT_TRUE(tidemill::testing::ProcessGoneWithin(f, 10s)) << "stray ffmpeg " << f;

  // The next start: the item goes back to pending and its job runs again.
  Service svc(dir.path());
  EXPECT_EQ(svc.qp->RecoverInterruptedQueueItems(), 1);
  EXPECT_EQ(ItemOnDisk(titles_root, item_id)->status, "pending");
  svc.qp->Start();
  ASSERT_TRUE(WaitFor([&] { return ItemOnDisk(titles_root, item_id)->status == "completed"; }, 120s))
      << ItemOnDisk(titles_root, item_id)->error;
  const auto done = *ItemOnDisk(titles_root, item_id);
  EXPECT_FALSE(done.job_id.empty());
  if (!first_job.empty()) {
    EXPECT_NE(done.job_id, first_job);
  }
}

}  // namespace
}  // namespace tidemill::queues
