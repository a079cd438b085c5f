// The built service cut short on each queue's road, by kill -9 (and on the
// transcode roads also by SIGTERM), then started again on the same folder
// with nothing asked of it but a sign-in: each item ends as an
// uninterrupted run ends it (the item "completed", the track's status,
// whole renditions in one job folder, one media record, the objects in
// storage once), and nothing the cut left behind breaks the next run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "processor/fixture.h"
#include "queues/queue_manager.h"
#include "service_process.h"
#include "support/fake_platform.h"
#include "support/fake_platform_store.h"
#include "support/loopback_http.h"
#include "support/proc_watch.h"
#include "support/s3rver_fixture.h"
#include "support/tcp_relay.h"
#include "support/test_paths.h"
#include "support/tus_fixture.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEnv;
using testing::ServiceProcess;
using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using tidemill::testing::FakePlatformStore;
using tidemill::testing::RecordedRequest;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr const char* kToken = "operator-token";
constexpr const char* kBucket = "media";
constexpr const char* kTitleUUID = "5f0c2a1e-7b3d-4c8e-9f6a-1d2e3c4b5a69";

json::Json ReadJson(const fs::path& file) {
  try {
    return json::Json::parse(tidemill::testing::ReadFile(file));
  } catch (...) {
    return nullptr;  // not written yet
  }
}

// Polls `done` until it holds; a failure naming `why` once the limit passes.
void WaitUntil(const std::function<bool()>& done, const std::function<std::string()>& why) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << why();
    std::this_thread::sleep_for(20ms);
  }
}

// Every file under `dir`, relative, sorted.
std::set<std::string> FilesUnder(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// The names in `dir`.
std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// The peers a road may use: the platform's records, S3 behind a relay that
// can hold an upload midway, and a TUS server behind another relay, reached
// through the platform as the real one serves document uploads.
struct Peers {
  Peers() {
    auto s3 = tidemill::testing::S3rver::Start({kBucket});
    if (!s3) {
      error = s3.error().what();
      return;
    }
    s3rver = std::move(*s3);
    auto tus_server = tidemill::testing::TusServer::Start({.relative_location = true});
    if (!tus_server) {
      error = tus_server.error().what();
      return;
    }
    tus = std::move(*tus_server);
    auto relay = tidemill::testing::TcpRelay::Start(s3rver->port());
    auto relay2 = tidemill::testing::TcpRelay::Start(tus->port());
    if (!relay || !relay2) {
      error = "relay did not start";
      return;
    }
    s3_relay = std::move(*relay);
    tus_relay = std::move(*relay2);
    title_id = store.Add("titles", {{"title", "Talk"}, {"uuid", kTitleUUID}, {"app_id", "7"}});
    // The platform serves document uploads through its TUS service: the
    // creation and each upload's own address are passed on.
    platform.OnHandler("POST", "media-uploads/" + std::string(kTitleUUID) + "/titles",
                       [this](const RecordedRequest& req) {
                         FakeAnswer out = ToTus(req);
                         for (const auto& [name, value] : out.headers) {
                           if (name != "Location") continue;
                           for (const char* method : {"PATCH", "HEAD"}) {
                             platform.OnHandler(method, value, [this](const RecordedRequest& r) {
                               return ToTus(r);
                             });
                           }
                         }
                         return out;
                       });
  }
  FakeAnswer ToTus(const RecordedRequest& req) {
    auto cli = tidemill::testing::LoopbackClient(tus_relay->port());
    httplib::Headers h;
    for (const char* name : {"Tus-Resumable", "Upload-Length", "Upload-Metadata", "Upload-Offset"}) {
      if (auto v = req.Header(name)) h.emplace(name, *v);
    }
    const std::string type = req.Header("Content-Type").value_or("application/offset+octet-stream");
    httplib::Result res = req.method == "POST"    ? cli->Post(req.path, h, "", "")
                          : req.method == "PATCH" ? cli->Patch(req.path, h, req.body, type.c_str())
                                                  : cli->Head(req.path, h);
    if (!res) return FakeAnswer::Text(502, "tus service unreachable");
    FakeAnswer out = FakeAnswer::Text(res->status, res->body);
    if (res->has_header("Content-Type")) out.content_type = res->get_header_value("Content-Type");
    for (const char* name : {"Location", "Tus-Resumable", "Upload-Offset", "Upload-Length"}) {
      if (res->has_header(name)) out.headers.emplace_back(name, res->get_header_value(name));
    }
    return out;
  }
  std::string config(const fs::path& tool) const {
    return "storage:\n  s3:\n    endpoint: " + s3_relay->url() +
           "\n    region: us-east-1\n    bucket: " + kBucket + "\n    access_key_id: " +
           tidemill::testing::S3rver::kAccessKey + "\n    secret_access_key: " +
           tidemill::testing::S3rver::kSecretKey +
           "\n    use_ssl: false\n    public_base_url: https://media.example.com\n"
           "vantyr:\n  api_url: " +
           platform.api_url() + "\nai_tools:\n  enabled: true\n  project_path: " + tool.string() +
           "\n  python_path: /usr/bin/python3\n";
  }
  std::vector<nlohmann::json> media() const { return store.All("media"); }

  std::string error;
  std::unique_ptr<tidemill::testing::S3rver> s3rver;
  std::unique_ptr<tidemill::testing::TusServer> tus;
  std::unique_ptr<tidemill::testing::TcpRelay> s3_relay;
  std::unique_ptr<tidemill::testing::TcpRelay> tus_relay;
  // After the peers it passes requests on to: its server stops first.
  FakePlatform platform;
  FakePlatformStore store{platform};
  std::string title_id;
};

// A running service on the folder, with the AI tool's environment. Every
// request signs in: the service remembers the token.
struct RunningService : testing::ListeningService {
  using ListeningService::ListeningService;
  json::Json Call(const std::string& path, const json::Json& body, int want) {
    return ListeningService::Call(path, body, want, {{"Authorization", std::string("Bearer ") + kToken}});
  }
  // A track from a local file; its id.
  std::string AddTrack(const std::string& slug, const fs::path& source) {
    httplib::Headers h{{"Authorization", std::string("Bearer ") + kToken}};
    auto res = cli->Post("/api/v1/titles/" + slug + "/tracks", h, "source_path=" + source.string(),
                         "application/x-www-form-urlencoded");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 201) << res->body;
    return (*json::Parse(res->body))["data"]["id"].get<std::string>();
  }
  // Ends the service with the signal; a SIGTERM must end it cleanly.
  void Cut(int sig) {
    ASSERT_EQ(::kill(process.pid(), sig), 0);
    auto code = process.Wait(kLimit);
    ASSERT_TRUE(code) << process.Stderr();
    if (sig == SIGTERM) {
      EXPECT_EQ(*code, 0) << process.Stderr();
    }
  }
};

// One service folder: its settings, and a title linked to the platform's.
struct Folder {
  explicit Folder(const Peers& peers) {
    tidemill::testing::WriteFile(dir / "config.yaml",
                                 peers.config(tidemill::testing::SourceDir() / "tests/support/fake_ai_tool"));
  }
  json::Json Items(const char* queue_file) const {
    json::Json q = ReadJson(dir / "titles" / ".queues" / queue_file);
    return q.is_object() && q["items"].is_array() ? q["items"] : json::Json::array();
  }
  json::Json Item(const char* queue_file) const {
    json::Json items = Items(queue_file);
    return items.empty() ? json::Json() : items[0];
  }
  json::Json Track(const std::string& slug) const {
    json::Json p = ReadJson(dir / "titles" / slug / "metadata.json");
    return p.is_object() && p["tracks"].is_array() && !p["tracks"].empty() ? p["tracks"][0] : json::Json();
  }
  std::string NewTitle(RunningService& svc, const Peers& peers) {
    return svc.Call("/api/v1/titles",
                    {{"title", "Talk"},
                     {"app_id", "7"},
                     {"remote_id", peers.title_id},
                     {"remote_uuid", kTitleUUID},
                     {"preset", "basic"}},
                    201)["slug"];
  }
  // A copy of `media` as a track source under the folder.
  fs::path Source(const fs::path& media, const std::string& name) const {
    fs::path out = dir / "work" / name;
    fs::create_directories(out.parent_path());
    fs::copy_file(media, out);
    return out;
  }
  // The job folders under the outputs.
  std::set<std::string> JobFolders() const { return NamesIn(dir / "data" / "outputs"); }

  // Waits until the first item of the queue ended and `also` holds. An
  // upload that a restarted service took before the operator signed in
  // again fails asking for a sign-in: it is retried, as the operator would.
  json::Json WaitEnded(RunningService& svc, const char* queue_file, const std::function<bool()>& also) const {
    json::Json item;
    auto done = [&] {
      for (const auto& up : Items(queues::kUploadQueueFile)) {
        if (up["status"] == "failed" && up.value("error", "").find("sign in") != std::string::npos) {
          svc.Call("/api/v1/queues/upload/" + up["id"].get<std::string>() + "/retry", json::Json::object(), 200);
        }
      }
      item = Item(queue_file);
      return item.is_object() && (item["status"] == "completed" || item["status"] == "failed") && also();
    };
    WaitUntil(done, [&] {
      return item.dump() + "\n" + Items(queues::kUploadQueueFile).dump() + "\n" +
             tidemill::testing::ReadFile(dir / "stderr.txt");
    });
    return item;
  }
  // What an ended run leaves none of: temporaries of whole-file writes,
  // scratch files, and JSON files that do not read whole.
  void ExpectClean() const {
    for (const std::string& f : FilesUnder(dir.path())) {
      const std::string name = fs::path(f).filename().string();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << f;
      if (fs::path(f).extension() == ".json" && !name.starts_with("ai-record")) {
        EXPECT_FALSE(ReadJson(dir / f).is_null()) << f << " is not whole JSON";
      }
    }
    for (const char* scratch : {"temp", "data/temp"}) {
      EXPECT_EQ(FilesUnder(dir / scratch), std::set<std::string>{}) << scratch;
    }
  }

  tidemill::testing::TempDir dir;
};

// The objects a track's renditions of `job` give in storage, each once.
std::set<std::string> ObjectsOf(const Folder& folder, const std::string& job, const std::string& track) {
  std::set<std::string> out;
  for (const auto& f : FilesUnder(folder.dir / "data" / "outputs" / job)) {
    out.insert(std::string("titles/") + kTitleUUID + "/" + track + "/hls/" + fs::path(f).filename().string());
  }
  return out;
}

// A video long enough that its transcode is surely under way when it is cut.
const fs::path& LongClip() {
  static const fs::path path = [] {
    fs::path out = processor::testutil::FixtureDir() / "long.mp4";
    processor::testutil::RunCapture(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=15",
                   "-f", "lavfi", "-i", "sine=frequency=440:duration=15", "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", out.string()});
    return out;
  }();
  return path;
}

// ffmpeg processes that `parent` started.
std::vector<pid_t> FFmpegChildren(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : tidemill::testing::ProcessesWhere("comm", [](const std::string& c) {
         return c.starts_with("ffmpeg");
       })) {
    if (tidemill::testing::IsChildOf(pid, parent)) out.push_back(pid);
  }
  return out;
}

// Queues the track's upload, cuts the service by kill -9 once `relay` holds
// the upload after `bytes`, and lets the relay go.
void KillDuringUpload(RunningService& svc, const Folder& folder, tidemill::testing::TcpRelay& relay, int64_t bytes,
                      const std::string& slug, const std::string& track) {
  relay.HoldAfter(bytes);
  svc.Call("/api/v1/titles/" + slug + "/queue/upload", {{"track_id", track}}, 202);
  svc.Call("/api/v1/queues/process", json::Json::object(), 202);
  ASSERT_TRUE(relay.WaitHeld(kLimit)) << folder.Item(queues::kUploadQueueFile).dump();
  ASSERT_NO_FATAL_FAILURE(svc.Cut(SIGKILL));
  relay.Release();
}

// Starts the service again on the folder and waits until the upload item
// ended; the track as it ended, after the checks that every upload ends
// "completed".
json::Json UploadEndsAfterRestart(RunningService& again, const Folder& folder, const std::string& slug) {
  again.Call("/api/v1/queues/process", json::Json::object(), 202);
  const json::Json item = folder.WaitEnded(again, queues::kUploadQueueFile, [] { return true; });
  EXPECT_EQ(item["status"], "completed") << item.dump();
  json::Json t = folder.Track(slug);
  EXPECT_EQ(t["upload_status"], "completed") << t.dump();
  return t;
}

// Starts the service again after a transcode with its upload was cut and
// checks that it ends as an uninterrupted one: the whole ladder of the cut
// job taken up, not transcoded again; its objects and one media record.
void ExpectUploadedOnceAfterRestart(const Peers& peers, const Folder& folder, const std::string& slug,
                                    const std::string& track, const std::string& cut_job) {
  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  again.Call("/api/v1/queues/process", json::Json::object(), 202);
  const json::Json item = folder.WaitEnded(again, queues::kTranscodeQueueFile, [&] {
    const json::Json t = folder.Track(slug);
    return t["upload_status"] == "failed" || !t.value("remote_chapter_id", "").empty();
  });
  EXPECT_EQ(item["status"], "completed") << item.dump();
  const json::Json t = folder.Track(slug);
  EXPECT_EQ(t["upload_status"], "completed") << t.dump();
  EXPECT_EQ(item["job_id"], cut_job);
  EXPECT_EQ(folder.JobFolders(), std::set<std::string>{cut_job});
  ASSERT_EQ(peers.media().size(), 1u);
  EXPECT_EQ(t["remote_media_id"], peers.media()[0]["id"]);
  EXPECT_EQ(peers.s3rver->Keys(kBucket), ObjectsOf(folder, cut_job, track));
  folder.ExpectClean();
  ASSERT_NO_FATAL_FAILURE(again.Cut(SIGTERM));
}

template <class Base>
class WithPeers : public Base {
 protected:
  void SetUp() override {
    peers_ = std::make_unique<Peers>();
    if (!peers_->error.empty()) GTEST_SKIP() << peers_->error;
  }
  std::unique_ptr<Peers> peers_;
};

// Cut by the signal of the parameter.
using CutRoadTest = WithPeers<::testing::TestWithParam<int>>;
// Cut by kill -9.
using KilledRoadTest = WithPeers<::testing::Test>;

TEST_P(CutRoadTest, TranscodeRunsAgainIntoOneJobFolder) {
  Folder folder(*peers_);
  const fs::path source = folder.Source(LongClip(), "long.mp4");
  std::string slug;
  std::vector<pid_t> ffmpegs;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    const std::string track = svc.AddTrack(slug, source);
    svc.Call("/api/v1/titles/" + slug + "/queue/transcode", {{"track_id", track}, {"upload_after", false}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_NO_FATAL_FAILURE(WaitUntil(
        [&] {
          ffmpegs = FFmpegChildren(svc.process.pid());
          return !ffmpegs.empty() && folder.Item(queues::kTranscodeQueueFile).value("progress", 0.0) > 0;
        },
        [&] { return "the transcode never ran\n" + svc.process.Stderr(); }));
    ASSERT_NO_FATAL_FAILURE(svc.Cut(GetParam()));
  }
  for (pid_t pid : ffmpegs) {
    EXPECT_TRUE(tidemill::testing::ProcessGoneWithin(pid, 20s)) << "ffmpeg " << pid << " outlived the service";
  }

  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  const json::Json item = folder.WaitEnded(again, queues::kTranscodeQueueFile, [] { return true; });
  EXPECT_EQ(item["status"], "completed") << item.dump() << "\n" << again.process.Stderr();
  EXPECT_EQ(folder.Track(slug)["transcode_status"], "completed") << folder.Track(slug).dump();
  // The cut job's partial ladder is gone: one folder, that of the job that
  // ended, and one job listed.
  EXPECT_EQ(folder.JobFolders(), std::set<std::string>{item["job_id"].get<std::string>()});
  auto jobs = again.cli->Get("/api/v1/jobs");
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*json::Parse(jobs->body))["jobs"].size(), 1u) << jobs->body;
  folder.ExpectClean();
  ASSERT_NO_FATAL_FAILURE(again.Cut(SIGTERM));
}

TEST_P(CutRoadTest, TranscodeCutInItsUploadIsUploadedOnce) {
  Folder folder(*peers_);
  const fs::path source = folder.Source(processor::testutil::Clip(), "clip.mp4");
  std::string slug, track, cut_job;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    track = svc.AddTrack(slug, source);
    // Held once a part of the renditions went to storage.
    peers_->s3_relay->HoldAfter(20000);
    svc.Call("/api/v1/titles/" + slug + "/queue/transcode", {{"track_id", track}, {"upload_after", true}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_TRUE(peers_->s3_relay->WaitHeld(kLimit)) << folder.Item(queues::kTranscodeQueueFile).dump();
    ASSERT_NO_FATAL_FAILURE(svc.Cut(GetParam()));
    peers_->s3_relay->Release();
    cut_job = folder.Track(slug).value("job_id", "");
  }

  ASSERT_NO_FATAL_FAILURE(ExpectUploadedOnceAfterRestart(*peers_, folder, slug, track, cut_job));
}

INSTANTIATE_TEST_SUITE_P(Signal, CutRoadTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill9" : "Term"; });

TEST_F(KilledRoadTest, TranscodeKilledBeforeItsMediaRecordIsUploadedOnce) {
  Folder folder(*peers_);
  const fs::path source = folder.Source(processor::testutil::Clip(), "clip.mp4");
  // The platform takes the first request for the record and never answers
  // it, nor makes the record.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  peers_->platform.OnHandler("POST", "media", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return FakeAnswer::Errors(503, "Service Unavailable");
  });
  std::string slug, track, cut_job;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    track = svc.AddTrack(slug, source);
    svc.Call("/api/v1/titles/" + slug + "/queue/transcode", {{"track_id", track}, {"upload_after", true}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return held; })) << svc.process.Stderr();
    }
    ASSERT_NO_FATAL_FAILURE(svc.Cut(SIGKILL));
    cut_job = folder.Track(slug).value("job_id", "");
  }
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  peers_->platform.OnHandler("POST", "media", [this](const RecordedRequest&) {
    const std::string id = peers_->store.Add("media", {{"title", "Talk"}});
    return FakeAnswer::Json(201, FakePlatform::Single(*peers_->store.Get("media", id)));
  });

  ASSERT_NO_FATAL_FAILURE(ExpectUploadedOnceAfterRestart(*peers_, folder, slug, track, cut_job));
}

TEST_F(KilledRoadTest, RenditionUploadRunsAgainToItsEnd) {
  Folder folder(*peers_);
  const fs::path source = folder.Source(processor::testutil::Clip(), "clip.mp4");
  std::string slug, track;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    track = svc.AddTrack(slug, source);
    svc.Call("/api/v1/titles/" + slug + "/queue/transcode", {{"track_id", track}, {"upload_after", false}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_NO_FATAL_FAILURE(WaitUntil([&] { return folder.Track(slug)["transcode_status"] == "completed"; },
                                      [&] { return "the transcode never ended\n" + svc.process.Stderr(); }));
    ASSERT_NO_FATAL_FAILURE(KillDuringUpload(svc, folder, *peers_->s3_relay, 20000, slug, track));
  }

  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  const json::Json t = UploadEndsAfterRestart(again, folder, slug);
  ASSERT_EQ(peers_->media().size(), 1u);
  EXPECT_EQ(t["remote_media_id"], peers_->media()[0]["id"]);
  EXPECT_EQ(peers_->s3rver->Keys(kBucket), ObjectsOf(folder, t["job_id"], track));
  EXPECT_EQ(peers_->store.All("chapters").size(), 1u);
  folder.ExpectClean();
  ASSERT_NO_FATAL_FAILURE(again.Cut(SIGTERM));
}

TEST_F(KilledRoadTest, DocumentUploadStartsAgainAndEndsOnce) {
  Folder folder(*peers_);
  const fs::path source = folder.dir / "work" / "book.pdf";
  std::string text = "%PDF-1.4\n";
  text.resize(12 * 1024 * 1024, 'x');  // three chunks
  tidemill::testing::WriteFile(source, text);
  std::string slug;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    const std::string track = svc.AddTrack(slug, source);
    // Held inside the second chunk.
    ASSERT_NO_FATAL_FAILURE(KillDuringUpload(svc, folder, *peers_->tus_relay, 7 * 1024 * 1024, slug, track));
  }

  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  const json::Json t = UploadEndsAfterRestart(again, folder, slug);
  // The finished upload is whole, the track names it, one chapter links it.
  const std::string media = t.value("remote_media_id", "");
  ASSERT_FALSE(media.empty()) << t.dump();
  EXPECT_EQ(fs::file_size(peers_->tus->data_dir() / media), text.size());
  EXPECT_EQ(peers_->store.All("chapters").size(), 1u);
  folder.ExpectClean();
  ASSERT_NO_FATAL_FAILURE(again.Cut(SIGTERM));
}

TEST_F(KilledRoadTest, AIRunsAgainToTheirEnd) {
  struct Road {
    const char* name;
    const char* route;
    json::Json extra;
    const char* queue_file;
    std::function<json::Json(const json::Json& track)> status;
  };
  const Road roads[] = {
      {"analysis", "/queue/analyze", json::Json::object(), queues::kAnalyzeQueueFile,
       [](const json::Json& t) { return t.value("analyze_status", json::Json()); }},
      {"captions", "/queue/captions", {{"languages", {"en"}}}, queues::kCaptionQueueFile,
       [](const json::Json& t) {
         return t.contains("metadata") && t["metadata"].is_object() ? t["metadata"].value("captions_status", json::Json())
                                                                   : json::Json();
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Folder folder(*peers_);
    const fs::path record = folder.dir / "ai-record.json";
    const fs::path source = folder.Source(processor::testutil::AudioClip(), "talk.m4a");
    std::string slug;
    json::Json rec;
    {
      RunningService svc(folder.dir.path(), {"FAKE_AI_SLEEP=600", "FAKE_AI_RECORD=" + record.string()});
      ASSERT_NE(svc.port, 0) << svc.process.Stderr();
      slug = folder.NewTitle(svc, *peers_);
      json::Json body = road.extra;
      body["track_id"] = svc.AddTrack(slug, source);
      svc.Call("/api/v1/titles/" + slug + road.route, body, 202);
      svc.Call("/api/v1/queues/process", json::Json::object(), 202);
      ASSERT_NO_FATAL_FAILURE(WaitUntil(
          [&] {
            rec = ReadJson(record);
            return rec.is_object();
          },
          [&] { return "the AI tool never ran\n" + svc.process.Stderr(); }));
      ASSERT_NO_FATAL_FAILURE(svc.Cut(SIGKILL));
    }
    // The tool ends with the service; what it started itself may outlive
    // both, and the next run is not disturbed by it.
    const auto tool = rec["pid"].get<pid_t>();
    const auto grandchild = rec["grandchild_pid"].get<pid_t>();
    EXPECT_TRUE(tidemill::testing::ProcessGoneWithin(tool, 20s)) << "the AI tool outlived the service";
    fs::remove(record);

    RunningService again(folder.dir.path(), {"FAKE_AI_RECORD=" + record.string()});
    ASSERT_NE(again.port, 0) << again.process.Stderr();
    const json::Json item = folder.WaitEnded(again, road.queue_file, [] { return true; });
    EXPECT_EQ(item["status"], "completed") << item.dump();
    EXPECT_EQ(road.status(folder.Track(slug)), "completed") << folder.Track(slug).dump();
    folder.ExpectClean();
    if (tidemill::testing::ProcessAlive(grandchild)) ::kill(grandchild, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(again.Cut(SIGTERM));
  }
}

}  // namespace
}  // namespace tidemill::api
