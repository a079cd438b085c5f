// The built service cut short on each queue's road, by SIGTERM and by
// kill -9, and started again on the same folder with no request but a
// sign-in: each item ends as an uninterrupted run ends it (item "completed",
// the track's status, whole renditions once, one media record, the objects
// in storage), and nothing the cut left behind breaks the run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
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

constexpr auto kLimit = std::chrono::seconds(30);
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

// Polls `done` until it holds; a failure once the limit passes.
void WaitUntil(const std::function<bool()>& done, const std::function<std::string()>& why,
               std::chrono::seconds limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << why();
    std::this_thread::sleep_for(20ms);
  }
}

// Every file under `dir`, relative, sorted.
std::set<std::string> FilesUnder(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// The peers every road may use: the platform's records, S3 behind a relay
// that can hold an upload midway, and a TUS server behind another, reached
// through the platform's creation route.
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
                       [this](const tidemill::testing::RecordedRequest& req) {
                         FakeAnswer out = ToTus(req);
                         for (const auto& [name, value] : out.headers) {
                           if (name != "Location") continue;
                           for (const char* method : {"PATCH", "HEAD"}) {
                             platform.OnHandler(method, value, [this](const tidemill::testing::RecordedRequest& r) {
                               return ToTus(r);
                             });
                           }
                         }
                         return out;
                       });
  }
  FakeAnswer ToTus(const tidemill::testing::RecordedRequest& req) {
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
  FakePlatform platform;
  FakePlatformStore store{platform};
  std::string title_id;
  std::unique_ptr<tidemill::testing::S3rver> s3rver;
  std::unique_ptr<tidemill::testing::TusServer> tus;
  std::unique_ptr<tidemill::testing::TcpRelay> s3_relay;
  std::unique_ptr<tidemill::testing::TcpRelay> tus_relay;
};

// A running service on the folder, with the AI tool's environment.
struct RunningService {
  RunningService(const fs::path& dir, const std::vector<std::string>& tool_env) : process(dir, Env(tool_env)) {
    if (!process.started()) return;
    port = testing::WaitForListeningPort(process.pid());
    if (port != 0) cli = tidemill::testing::LoopbackClient(port);
  }
  static std::vector<std::string> Env(const std::vector<std::string>& tool_env) {
    std::vector<std::string> env = ServiceEnv(0);
    env.insert(env.end(), tool_env.begin(), tool_env.end());
    return env;
  }
  // The "data" object of a signed-in request's JSON answer with the status wanted.
  json::Json Call(const std::string& path, const json::Json& body, int want) {
    httplib::Headers h{{"Authorization", std::string("Bearer ") + kToken}};
    auto res = cli->Post(path, h, json::Dump(body), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, want) << path << ": " << res->body;
    auto answer = json::Parse(res->body);
    return answer && answer->contains("data") ? (*answer)["data"] : json::Json();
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
  void Interrupt(int sig) {
    ASSERT_EQ(::kill(process.pid(), sig), 0);
    auto code = process.Wait(kLimit);
    ASSERT_TRUE(code) << process.Stderr();
    if (sig == SIGTERM) {
      EXPECT_EQ(*code, 0) << process.Stderr();
    }
  }

  ServiceProcess process;
  int port = 0;
  std::unique_ptr<httplib::Client> cli;
};

// One folder: the service's settings, a title linked to the platform's.
struct Folder {
  explicit Folder(const Peers& peers) {
    tidemill::testing::WriteFile(dir / "config.yaml",
                                 peers.config(tidemill::testing::SourceDir() / "tests/support/fake_ai_tool"));
  }
  fs::path Queue(const char* file) const { return dir / "titles" / ".queues" / file; }
  json::Json Item(const char* file) const {
    json::Json q = ReadJson(Queue(file));
    return q.is_object() && q["items"].is_array() && !q["items"].empty() ? q["items"][0] : json::Json();
  }
  json::Json Items(const char* file) const {
    json::Json q = ReadJson(Queue(file));
    return q.is_object() && q["items"].is_array() ? q["items"] : json::Json::array();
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

  tidemill::testing::TempDir dir;
};

std::string SignalName(int sig) { return sig == SIGKILL ? "kill -9" : "SIGTERM"; }

// Files the service's folders hold that a finished run leaves none of:
// temporaries of atomic writes and scratch files.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& f : FilesUnder(dir)) {
    const std::string name = fs::path(f).filename().string();
    if (name.find(".tmp") != std::string::npos || name.starts_with(".tmp")) out.push_back(f);
  }
  for (const std::string& f : FilesUnder(dir / "temp")) out.push_back("temp/" + f);
  return out;
}

// Every JSON file the service keeps reads whole.
void ExpectWholeJson(const fs::path& dir) {
  for (const std::string& f : FilesUnder(dir)) {
    if (fs::path(f).extension() != ".json" || f.starts_with("ai-record")) continue;
    EXPECT_FALSE(ReadJson(dir / f).is_null()) << f << " is not whole JSON";
  }
}

// ---- transcode ----------------------------------------------------------

// A video long enough that a transcode is surely under way when it is cut.
const fs::path& LongClip() {
  static const fs::path path = [] {
    fs::path out = processor::testutil::FixtureDir() / "long.mp4";
    processor::testutil::RunCapture(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=40",
                   "-f", "lavfi", "-i", "sine=frequency=440:duration=40", "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", out.string()});
    return out;
  }();
  return path;
}

// ffmpeg processes started by `parent`.
std::vector<pid_t> FFmpegChildren(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : tidemill::testing::ProcessesWhere("comm", [](const std::string& c) {
         return c.starts_with("ffmpeg");
       })) {
    if (tidemill::testing::IsChildOf(pid, parent)) out.push_back(pid);
  }
  return out;
}

class KillRestartTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    peers_ = std::make_unique<Peers>();
    if (!peers_->error.empty()) GTEST_SKIP() << peers_->error;
  }
  std::unique_ptr<Peers> peers_;
};

TEST_P(KillRestartTest, Transcode) {
  const int sig = GetParam();
  Folder folder(*peers_);
  const fs::path source = folder.dir / "work" / "long.mp4";
  fs::create_directories(source.parent_path());
  fs::copy_file(LongClip(), source);
  std::string slug, track;
  std::vector<pid_t> ffmpegs;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    track = svc.AddTrack(slug, source);
    svc.Call("/api/v1/titles/" + slug + "/queue/transcode", {{"track_id", track}, {"upload_after", false}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_NO_FATAL_FAILURE(WaitUntil(
        [&] {
          ffmpegs = FFmpegChildren(svc.process.pid());
          return !ffmpegs.empty() && folder.Item(queues::kTranscodeQueueFile).value("progress", 0.0) > 0;
        },
        [&] { return "the transcode never ran\n" + svc.process.Stderr(); }));
    ASSERT_NO_FATAL_FAILURE(svc.Interrupt(sig));
  }
  for (pid_t pid : ffmpegs) {
    EXPECT_TRUE(tidemill::testing::ProcessGoneWithin(pid, 20s)) << "ffmpeg " << pid << " outlived the service";
  }
  const json::Json cut = folder.Item(queues::kTranscodeQueueFile);
  std::cout << "[transcode " << SignalName(sig) << "] cut: " << cut.dump() << "\n";

  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  json::Json item;
  ASSERT_NO_FATAL_FAILURE(WaitUntil(
      [&] {
        item = folder.Item(queues::kTranscodeQueueFile);
        return item.is_object() && (item["status"] == "completed" || item["status"] == "failed");
      },
      [&] { return item.dump() + "\n" + again.process.Stderr(); }));
  EXPECT_EQ(item["status"], "completed") << item.dump() << "\n" << again.process.Stderr();
  const json::Json t = folder.Track(slug);
  EXPECT_EQ(t["transcode_status"], "completed") << t.dump();
  // One job's renditions on disk: the cut job's partial folder is gone.
  std::set<std::string> jobs;
  for (const auto& e : fs::directory_iterator(folder.dir / "data" / "outputs")) jobs.insert(e.path().filename());
  EXPECT_EQ(jobs, std::set<std::string>{item["job_id"].get<std::string>()});
  for (const auto& e : fs::recursive_directory_iterator(folder.dir / "data")) std::cout << "  D " << e.path() << "\n";
  {
    auto res = again.cli->Get("/api/v1/jobs");
    std::cout << "  jobs: " << (res ? res->body : "-") << "\n";
  }
  std::cout << "[transcode " << SignalName(sig) << "] end: " << item.dump() << "\n  outputs: ";
  for (const auto& f : FilesUnder(folder.dir / "data" / "outputs")) std::cout << f << " ";
  std::cout << "\n  leftovers: ";
  for (const auto& f : Leftovers(folder.dir.path())) std::cout << f << " ";
  std::cout << "\n";
  EXPECT_TRUE(Leftovers(folder.dir.path()).empty());
  ExpectWholeJson(folder.dir.path());
  ASSERT_NO_FATAL_FAILURE(again.Interrupt(SIGTERM));
}

// ---- rendition upload ---------------------------------------------------

TEST_P(KillRestartTest, RenditionUpload) {
  const int sig = GetParam();
  Folder folder(*peers_);
  const fs::path source = folder.dir / "work" / "clip.mp4";
  fs::create_directories(source.parent_path());
  fs::copy_file(processor::testutil::Clip(), source);
  std::string slug, track;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    track = svc.AddTrack(slug, source);
    svc.Call("/api/v1/titles/" + slug + "/queue/transcode", {{"track_id", track}, {"upload_after", false}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_NO_FATAL_FAILURE(WaitUntil(
        [&] { return folder.Track(slug)["transcode_status"] == "completed"; },
        [&] { return "the transcode never ended\n" + svc.process.Stderr(); }));
    // Held once some of the renditions went to storage.
    peers_->s3_relay->HoldAfter(20000);
    svc.Call("/api/v1/titles/" + slug + "/queue/upload", {{"track_id", track}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_TRUE(peers_->s3_relay->WaitHeld(kLimit))
        << folder.Item(queues::kUploadQueueFile).dump() << "\n" << folder.Track(slug).dump() << "\n"
        << tidemill::testing::ReadFile(folder.dir / "stdout.txt");
    ASSERT_NO_FATAL_FAILURE(svc.Interrupt(sig));
    peers_->s3_relay->Release();
  }
  std::cout << "[upload " << SignalName(sig) << "] cut: " << folder.Item(queues::kUploadQueueFile).dump() << "\n";

  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  // The operator signs in again: the token lives in memory only.
  again.Call("/api/v1/queues/process", json::Json::object(), 202);
  json::Json item;
  ASSERT_NO_FATAL_FAILURE(WaitUntil(
      [&] {
        item = folder.Item(queues::kUploadQueueFile);
        return item.is_object() && (item["status"] == "completed" || item["status"] == "failed");
      },
      [&] { return item.dump() + "\n" + again.process.Stderr(); }));
  std::cout << "[upload " << SignalName(sig) << "] end: " << item.dump() << "\n";
  EXPECT_EQ(item["status"], "completed") << item.dump() << "\n" << again.process.Stderr();
  const json::Json t = folder.Track(slug);
  EXPECT_EQ(t["upload_status"], "completed") << t.dump();
  EXPECT_EQ(peers_->media().size(), 1u);
  for (const auto& m : peers_->media()) std::cout << "  media: " << m.dump() << "\n";
  EXPECT_EQ(t.value("remote_media_id", ""), peers_->media().empty() ? "" : peers_->media()[0]["id"].get<std::string>());
  const std::string job = t.value("job_id", "");
  std::cout << "  keys: ";
  for (const auto& k : peers_->s3rver->Keys(kBucket)) std::cout << k << " ";
  std::cout << "\n  leftovers: ";
  for (const auto& f : Leftovers(folder.dir.path())) std::cout << f << " ";
  std::cout << "\n";
  // Each rendition once, under the job that made it.
  std::set<std::string> want;
  for (const auto& f : FilesUnder(folder.dir / "data" / "outputs" / job)) {
    want.insert(std::string("titles/") + kTitleUUID + "/" + track + "/hls/" + fs::path(f).filename().string());
  }
  EXPECT_EQ(peers_->s3rver->Keys(kBucket), want);
  EXPECT_TRUE(Leftovers(folder.dir.path()).empty());
  ExpectWholeJson(folder.dir.path());
  ASSERT_NO_FATAL_FAILURE(again.Interrupt(SIGTERM));
}

// ---- transcode with its upload ----------------------------------------

TEST_P(KillRestartTest, TranscodeThenUpload) {
  const int sig = GetParam();
  Folder folder(*peers_);
  const fs::path source = folder.dir / "work" / "clip.mp4";
  fs::create_directories(source.parent_path());
  fs::copy_file(processor::testutil::Clip(), source);
  std::string slug, track;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    track = svc.AddTrack(slug, source);
    peers_->s3_relay->HoldAfter(20000);
    svc.Call("/api/v1/titles/" + slug + "/queue/transcode", {{"track_id", track}, {"upload_after", true}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_TRUE(peers_->s3_relay->WaitHeld(kLimit))
        << folder.Item(queues::kTranscodeQueueFile).dump() << "\n" << folder.Track(slug).dump();
    ASSERT_NO_FATAL_FAILURE(svc.Interrupt(sig));
    peers_->s3_relay->Release();
  }
  std::cout << "[transcode+upload " << SignalName(sig) << "] cut: " << folder.Item(queues::kTranscodeQueueFile).dump()
            << "\n  track: " << folder.Track(slug).dump() << "\n";

  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  again.Call("/api/v1/queues/process", json::Json::object(), 202);
  json::Json item;
  ASSERT_NO_FATAL_FAILURE(WaitUntil(
      [&] {
        item = folder.Item(queues::kTranscodeQueueFile);
        const json::Json t = folder.Track(slug);
        return item.is_object() && (item["status"] == "completed" || item["status"] == "failed") &&
               t["upload_status"] != "uploading";
      },
      [&] { return item.dump() + "\n" + folder.Track(slug).dump(); }));
  std::cout << "[transcode+upload " << SignalName(sig) << "] end: " << item.dump() << "\n  track: "
            << folder.Track(slug).dump() << "\n";
  for (const auto& m : peers_->media()) std::cout << "  media: " << m["id"] << "\n";
  std::cout << "  keys: ";
  for (const auto& k : peers_->s3rver->Keys(kBucket)) std::cout << k << " ";
  std::cout << "\n  outputs: ";
  for (const auto& f : FilesUnder(folder.dir / "data" / "outputs")) std::cout << f << " ";
  std::cout << "\n";
  {
    auto res = again.cli->Get("/api/v1/jobs");
    std::cout << "  jobs: " << (res ? res->body : "-") << "\n";
  }
  EXPECT_EQ(item["status"], "completed");
  const json::Json t = folder.Track(slug);
  EXPECT_EQ(t["upload_status"], "completed") << t.dump();
  EXPECT_EQ(peers_->media().size(), 1u);
  std::set<std::string> jobs;
  for (const auto& e : fs::directory_iterator(folder.dir / "data" / "outputs")) jobs.insert(e.path().filename());
  EXPECT_EQ(jobs, std::set<std::string>{item["job_id"].get<std::string>()});
  ASSERT_NO_FATAL_FAILURE(again.Interrupt(SIGTERM));
}

// ---- document upload over TUS -------------------------------------------

TEST_P(KillRestartTest, DocumentUpload) {
  const int sig = GetParam();
  Folder folder(*peers_);
  const fs::path source = folder.dir / "work" / "book.pdf";
  std::string text = "%PDF-1.4\n";
  text.resize(12 * 1024 * 1024, 'x');
  tidemill::testing::WriteFile(source, text);
  std::string slug, track;
  {
    RunningService svc(folder.dir.path(), {});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, *peers_);
    track = svc.AddTrack(slug, source);
    // Held inside the second chunk.
    peers_->tus_relay->HoldAfter(7 * 1024 * 1024);
    svc.Call("/api/v1/titles/" + slug + "/queue/upload", {{"track_id", track}}, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_TRUE(peers_->tus_relay->WaitHeld(kLimit))
        << folder.Item(queues::kUploadQueueFile).dump() << "\n" << folder.Track(slug).dump() << "\n"
        << tidemill::testing::ReadFile(folder.dir / "stdout.txt");
    ASSERT_NO_FATAL_FAILURE(svc.Interrupt(sig));
    peers_->tus_relay->Release();
  }
  std::cout << "[document " << SignalName(sig) << "] cut: " << folder.Item(queues::kUploadQueueFile).dump() << "\n";

  RunningService again(folder.dir.path(), {});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  again.Call("/api/v1/queues/process", json::Json::object(), 202);
  json::Json item;
  ASSERT_NO_FATAL_FAILURE(WaitUntil(
      [&] {
        item = folder.Item(queues::kUploadQueueFile);
        return item.is_object() && (item["status"] == "completed" || item["status"] == "failed");
      },
      [&] { return item.dump() + "\n" + again.process.Stderr(); }));
  std::cout << "[document " << SignalName(sig) << "] end: " << item.dump() << "\n";
  EXPECT_EQ(item["status"], "completed") << item.dump() << "\n" << again.process.Stderr();
  const json::Json t = folder.Track(slug);
  EXPECT_EQ(t["upload_status"], "completed") << t.dump();
  std::cout << "  tus: ";
  for (const auto& f : FilesUnder(peers_->tus->data_dir())) {
    std::cout << f << "(" << fs::file_size(peers_->tus->data_dir() / f) << ") ";
  }
  std::cout << "\n  chapters: " << peers_->store.All("chapters").size() << "\n  leftovers: ";
  for (const auto& f : Leftovers(folder.dir.path())) std::cout << f << " ";
  std::cout << "\n";
  // The finished upload is whole and the track names it.
  const std::string media = t.value("remote_media_id", "");
  ASSERT_FALSE(media.empty()) << t.dump();
  EXPECT_EQ(fs::file_size(peers_->tus->data_dir() / media), text.size());
  EXPECT_EQ(peers_->store.All("chapters").size(), 1u);
  EXPECT_TRUE(Leftovers(folder.dir.path()).empty());
  ExpectWholeJson(folder.dir.path());
  ASSERT_NO_FATAL_FAILURE(again.Interrupt(SIGTERM));
}

// ---- AI analysis and captions -------------------------------------------

struct AIRoad {
  const char* name;
  const char* route;
  json::Json extra;
  const char* queue_file;
  std::function<json::Json(const json::Json& track)> status;
};

void RunAIRoad(const AIRoad& road, int sig, const Peers& peers) {
  Folder folder(peers);
  const fs::path record = folder.dir / "ai-record.json";
  const fs::path source = folder.dir / "work" / "talk.m4a";
  fs::create_directories(source.parent_path());
  fs::copy_file(processor::testutil::AudioClip(), source);
  std::string slug;
  json::Json rec;
  {
    RunningService svc(folder.dir.path(), {"FAKE_AI_SLEEP=300", "FAKE_AI_RECORD=" + record.string()});
    ASSERT_NE(svc.port, 0) << svc.process.Stderr();
    slug = folder.NewTitle(svc, peers);
    const std::string track = svc.AddTrack(slug, source);
    json::Json body = road.extra;
    body["track_id"] = track;
    svc.Call("/api/v1/titles/" + slug + road.route, body, 202);
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    ASSERT_NO_FATAL_FAILURE(WaitUntil(
        [&] {
          rec = ReadJson(record);
          return rec.is_object();
        },
        [&] { return "the AI tool never ran\n" + svc.process.Stderr(); }));
    ASSERT_NO_FATAL_FAILURE(svc.Interrupt(sig));
  }
  const pid_t tool = rec["pid"].get<pid_t>();
  const pid_t grandchild = rec["grandchild_pid"].get<pid_t>();
  EXPECT_TRUE(tidemill::testing::ProcessGoneWithin(tool, 20s)) << "the AI tool outlived the service";
  const bool grandchild_left = !tidemill::testing::ProcessGoneWithin(grandchild, 2s);
  std::cout << "[" << road.name << " " << SignalName(sig) << "] cut: " << folder.Item(road.queue_file).dump()
            << "\n  grandchild left running: " << grandchild_left << "\n";
  fs::remove(record);

  RunningService again(folder.dir.path(), {"FAKE_AI_RECORD=" + record.string()});
  ASSERT_NE(again.port, 0) << again.process.Stderr();
  json::Json item;
  ASSERT_NO_FATAL_FAILURE(WaitUntil(
      [&] {
        item = folder.Item(road.queue_file);
        return item.is_object() && (item["status"] == "completed" || item["status"] == "failed");
      },
      [&] { return item.dump() + "\n" + again.process.Stderr(); }));
  std::cout << "[" << road.name << " " << SignalName(sig) << "] end: " << item.dump() << "\n  files: ";
  for (const auto& f : FilesUnder(folder.dir / "titles" / slug)) std::cout << f << " ";
  std::cout << "\n  leftovers: ";
  for (const auto& f : Leftovers(folder.dir.path())) std::cout << f << " ";
  std::cout << "\n";
  EXPECT_EQ(item["status"], "completed") << item.dump() << "\n" << again.process.Stderr();
  EXPECT_EQ(road.status(folder.Track(slug)), "completed") << folder.Track(slug).dump();
  EXPECT_TRUE(Leftovers(folder.dir.path()).empty());
  ExpectWholeJson(folder.dir.path());
  if (grandchild_left) ::kill(grandchild, SIGKILL);
  ASSERT_NO_FATAL_FAILURE(again.Interrupt(SIGTERM));
}

TEST_P(KillRestartTest, Analysis) {
  RunAIRoad({"analysis", "/queue/analyze", json::Json::object(), queues::kAnalyzeQueueFile,
             [](const json::Json& t) { return t.value("analyze_status", json::Json()); }},
            GetParam(), *peers_);
}

TEST_P(KillRestartTest, Captions) {
  RunAIRoad({"captions", "/queue/captions", {{"languages", {"en"}}}, queues::kCaptionQueueFile,
             [](const json::Json& t) {
               return t.contains("metadata") && t["metadata"].is_object()
                          ? t["metadata"].value("captions_status", json::Json())
                          : json::Json();
             }},
            GetParam(), *peers_);
}

INSTANTIATE_TEST_SUITE_P(Cut, KillRestartTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill9" : "Term"; });

}  // namespace
}  // namespace tidemill::api
