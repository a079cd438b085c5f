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
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "processor/fixture.h"
#include "queues/workers_fixture.h"
#include "support/fake_platform.h"
#include "support/s3rver_fixture.h"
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

// Where a service uploads: an S3 bucket and the platform, and the token it
// signs in with. A service without one uploads nowhere.
struct UploadPeers {
  std::string store;  // S3 endpoint
  std::string bucket;
  std::string platform;  // API base URL
};

constexpr const char* kPeersVar = "TIDEMILL_QUEUE_SERVICE_PEERS";  // "<store> <bucket> <platform>"

// The job processor and queue processor of a service whose folders are
// under `root`.
struct Service {
  std::shared_ptr<processor::Processor> jobs;
  std::shared_ptr<titles::Manager> manager;
  std::shared_ptr<QueueManager> queues;
  std::unique_ptr<QueueProcessor> qp;

  explicit Service(const fs::path& root, const std::optional<UploadPeers>& peers = std::nullopt) {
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
    processor::ProcessorOptions po;
    if (peers) {
      auto& s3 = cfg->storage.s3;
      s3.endpoint = peers->store;
      s3.use_ssl = false;
      s3.region = "us-east-1";
      s3.access_key_id = tidemill::testing::S3rver::kAccessKey;
      s3.secret_access_key = tidemill::testing::S3rver::kSecretKey;
      s3.bucket = peers->bucket;
      s3.public_base_url = "https://cdn.example.test/media";
      cfg->vantyr.api_url = peers->platform;
      auto client = s3::S3Client::NewS3Client(*cfg, logger::Discard());
      if (client) po.s3_client = std::shared_ptr<s3::S3Client>(std::move(*client));
      po.vantyr_client = vantyr::NewVantyrClient(cfg->vantyr.api_url, logger::Discard());
    }
    jobs = std::make_shared<processor::Processor>(cfg, logger::Discard(), storage, std::move(po));
    manager = *titles::NewManager((root / "titles").string(), logger::Discard());
    queues = *NewQueueManager(manager->root());
    QueueProcessorOptions o;
    o.manager = manager;
    o.queues = queues;
    o.processor = jobs;
    o.logger = logger::Discard();
    if (peers) o.token = std::make_shared<testutil::FixedToken>(testutil::kToken);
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
  std::optional<UploadPeers> peers;
  if (const char* text = std::getenv(kPeersVar); text != nullptr) {
    std::istringstream in(text);
    peers.emplace();
    in >> peers->store >> peers->bucket >> peers->platform;
  }
  Service svc(root, peers);
  svc.qp->Start();
  std::this_thread::sleep_for(120s);  // bounded: the parent kills it long before
}

// A service run of this binary serving the queues under `root`, with the
// peers when given.
std::unique_ptr<Process> StartServiceChild(const fs::path& root, const std::optional<UploadPeers>& peers) {
  ProcessOptions o;
  o.program = fs::read_symlink("/proc/self/exe").string();
  o.args = {"--gtest_filter=QueueServiceChild.Serve"};
  o.env = {{kRootVar, root.string()}};
  if (peers) o.env.emplace_back(kPeersVar, peers->store + " " + peers->bucket + " " + peers->platform);
  o.out.capture = true;
  o.combine_output = true;
  auto child = Process::Start(Context::Background(), o);
  EXPECT_TRUE(child) << child.error().what();
  return child ? std::move(*child) : nullptr;
}

// The items of one queue file as they lie on disk, read as text (see
// ItemOnDisk).
nlohmann::json ItemsOnDisk(const std::string& titles_root, const char* file) {
  std::ifstream in(fs::path(titles_root) / ".queues" / file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.contains("items") || !doc["items"].is_array()) return nlohmann::json::array();
  return doc["items"];
}

// A transcode queued with upload_after ends in an upload even when the
// service is killed the moment the transcode's end is written: the job's own
// upload fails (its bucket is missing), which asks for an upload item, and
// the next start with the bucket there carries that upload out. The kill
// lands as the first of the two writes shows on disk, whichever it is.
TEST(QueueRecoveryTest, SigkillAsATranscodeEndsStillUploadsAfterTheRestart) {
  auto s3 = tidemill::testing::S3rver::Start({"media"});
  ASSERT_TRUE(s3) << s3.error().what();
  tidemill::testing::FakePlatform platform;
  platform.On("POST", "media",
              tidemill::testing::FakeAnswer::Json(
                  201, tidemill::testing::FakePlatform::Single(tidemill::testing::FakePlatform::Resource("m-1", "media"))));
  const UploadPeers good{(*s3)->endpoint(), "media", platform.base_url()};
  UploadPeers broken = good;
  broken.bucket = "missing";

  struct Moment {
    const char* name;
    std::function<bool(const nlohmann::json& transcodes, const nlohmann::json& uploads)> reached;
  };
  const Moment moments[] = {
      {"the transcode reads completed",
       [](const nlohmann::json& transcodes, const nlohmann::json&) {
         return !transcodes.empty() && transcodes[0].value("status", "") == "completed";
       }},
      {"the upload item appears", [](const nlohmann::json&, const nlohmann::json& uploads) { return !uploads.empty(); }},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    tidemill::testing::TempDir dir;
    const std::string titles_root = (dir / "titles").string();
    std::string slug;
    {
      Service setup(dir.path());
      auto project = setup.manager->CreateProject({.Title = "Book", .AppID = "app", .RemoteID = "41",
                                                   .RemoteUUID = "7d1c1f5e-9a7b-4b8e-8f3a-2c6d5e4f3a21"});
      ASSERT_TRUE(project);
      slug = project->slug;
      // The add takes its source away: it gets a copy.
      const fs::path clip = dir / "talk.m4a";
      fs::copy_file(processor::testutil::AudioClip(), clip);
      ASSERT_TRUE(setup.manager->AddTrack(slug, models::TitleTrack{.id = "a1", .media_type = "audio"}, clip.string()));
      ASSERT_TRUE(setup.queues->transcode().Enqueue(slug, "a1", "", true));
    }

    auto child = StartServiceChild(dir.path(), broken);
    ASSERT_NE(child, nullptr);
    // Polled tightly: the two writes of the transcode's end lie a file sync
    // apart.
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      reached = moment.reached(ItemsOnDisk(titles_root, kTranscodeQueueFile),
                               ItemsOnDisk(titles_root, kUploadQueueFile));
      if (!reached) std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    (void)child->Wait();
    ASSERT_TRUE(reached) << child->stdout_text()
                         << tidemill::testing::ReadFile(dir.path() / "titles/.queues/transcode.json");

    Service svc(dir.path(), good);
    svc.qp->Start();
    auto track = [&] {
      auto p = svc.manager->LoadProject(slug);
      return p && !p->tracks.empty() ? p->tracks[0] : models::TitleTrack{};
    };
    EXPECT_TRUE(WaitFor([&] { return track().remote_media_id == "m-1" && track().upload_status == "completed"; },
                        120s))
        << "transcode " << track().transcode_status << ", upload " << track().upload_status << " " << track().error
        << "\nuploads: " << ItemsOnDisk(titles_root, kUploadQueueFile).dump();
    EXPECT_TRUE(WaitFor(
        [&] {
          auto t = ItemsOnDisk(titles_root, kTranscodeQueueFile);
          return t.size() == 1 && t[0].value("status", "") == "completed";
        },
        60s))
        << ItemsOnDisk(titles_root, kTranscodeQueueFile).dump();
    EXPECT_FALSE((*s3)->Keys("media", "titles/7d1c1f5e-9a7b-4b8e-8f3a-2c6d5e4f3a21/a1/hls/").empty());
  }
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

  auto child = StartServiceChild(dir.path(), std::nullopt);
  ASSERT_NE(child, nullptr);
  const pid_t pid = child->pid();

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
  (void)child->Wait();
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
