// The built service stopped while a real ffmpeg encode runs, by SIGTERM and
// by SIGKILL: no ffmpeg of it is left, and the next start on the same
// folder is clean and sweeps what the killed one left half-written.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "service_process.h"
#include "support/loopback_http.h"
#include "support/proc_watch.h"
#include "support/test_paths.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEnv;
using testing::ServiceProcess;

using tidemill::testing::ProcessesWhere;

constexpr auto kLimit = std::chrono::seconds(20);

// Pids of the processes whose arguments name something inside `dir`.
std::vector<pid_t> ProcessesUsing(const fs::path& dir) {
  return ProcessesWhere("cmdline", [&](const std::string& cmdline) {
    return cmdline.find(dir.string()) != std::string::npos;
  });
}

bool NoProcessUsingWithin(const fs::path& dir, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ProcessesUsing(dir).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Ten minutes of a tiny picture with a tone: quick to make, while encoding
// it at the full ladder's 1080p takes far longer than any test waits.
const fs::path& LongInput() {
  static tidemill::testing::TempDir dir;
  static const fs::path path = [] {
    fs::path out = dir / "long.mp4";
    ProcessOptions o;
    o.program = "ffmpeg";
    o.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=600",
              "-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-c:v", "libx264", "-preset", "ultrafast",
              "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", out.string()};
    if (auto st = RunProcess(Context::Background(), o); !st) throw std::runtime_error(st.error().what());
    return out;
  }();
  return path;
}

// A service on `dir` with a job encoding LongInput: returns once its ffmpeg
// renders (a process naming the job's output folder runs).
struct EncodingService {
  explicit EncodingService(const fs::path& dir) : process(dir, ServiceEnv(0)) {}

  void StartEncode(const fs::path& dir) {
    ASSERT_TRUE(process.started());
    port = testing::WaitForListeningPort(process.pid());
    ASSERT_NE(port, 0) << process.Stderr();
    const std::string body = json::Dump(json::Json{{"input_paths", {LongInput().string()}}, {"format", "mp4"}});
    auto res = tidemill::testing::LoopbackClient(port)->Post("/api/v1/transcode", body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    auto answer = json::Parse(res->body);
    ASSERT_TRUE(answer);
    job_id = (*answer)["id"].get<std::string>();
    const fs::path out = dir / "data" / "outputs" / job_id;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (ProcessesUsing(out).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no ffmpeg started\n" << process.Stderr();
      std::this_thread::sleep_for(20ms);
    }
  }

  ServiceProcess process;
  int port = 0;
  std::string job_id;
};

// A second start on the folder serves, answers the job listing and stops
// cleanly on SIGTERM.
void ExpectCleanRestart(const fs::path& dir) {
  ServiceProcess again(dir, ServiceEnv(0));
  ASSERT_TRUE(again.started());
  const int port = testing::WaitForListeningPort(again.pid());
  ASSERT_NE(port, 0) << again.Stderr();
  auto res = tidemill::testing::LoopbackClient(port)->Get("/api/v1/jobs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.Wait(kLimit), 0) << again.Stderr();
  for (const char* trouble : {"Failed to start server", "Failed to load existing logs", "Failed to save"}) {
    EXPECT_EQ(again.Stderr().find(trouble), std::string::npos) << again.Stderr();
  }
}

TEST(ShutdownTest, SigtermEndsTheEncodeAndExitsCleanly) {
  tidemill::testing::TempDir dir;
  EncodingService svc(dir.path());
  ASSERT_NO_FATAL_FAILURE(svc.StartEncode(dir.path()));

  ASSERT_EQ(::kill(svc.process.pid(), SIGTERM), 0);
  EXPECT_EQ(svc.process.Wait(kLimit), 0) << svc.process.Stderr();
  EXPECT_TRUE(NoProcessUsingWithin(dir.path(), 2s)) << "an ffmpeg outlived the service";
  const std::string err = svc.process.Stderr();
  EXPECT_NE(err.find("Received SIGTERM, shutting down"), std::string::npos) << err;
  EXPECT_NE(err.find("Tidemill server stopped"), std::string::npos) << err;
  // Requests are no longer taken.
  EXPECT_FALSE(tidemill::testing::LoopbackClient(svc.port)->Get("/api/v1/jobs"));

  ExpectCleanRestart(dir.path());
}

// Live members of process group `pgid` (zombies are ended already).
std::vector<pid_t> GroupMembers(pid_t pgid) {
  return ProcessesWhere("stat", [&](const std::string& stat) {
    // After "(comm)": state, ppid, pgrp.
    const size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    return close != std::string::npos &&
           std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
           state != 'Z';
  });
}

// An analysis whose AI tool (the tests' stand-in) keeps a process of its own
// running, in the tool's group or in a session of its own: SIGTERM to the
// service ends the tool with everything it started, and the service reaps
// what it ended.
TEST(ShutdownTest, SigtermEndsTheAIToolWithEverythingItStarted) {
  for (const bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "grandchild in a session of its own" : "grandchild in the tool's group");
    tidemill::testing::TempDir dir;
    const fs::path record = dir / "ai-record.json";
    tidemill::testing::WriteFile(dir / "config.yaml",
                                 "ai_tools:\n  enabled: true\n  project_path: " +
                                     (tidemill::testing::SourceDir() / "tests/support/fake_ai_tool").string() +
                                     "\n  python_path: /usr/bin/python3\n");
    const fs::path source = dir / "work" / "talk.mp3";
    tidemill::testing::WriteFile(source, "not really audio");
    std::vector<std::string> env = ServiceEnv(0);
    env.push_back("FAKE_AI_SLEEP=120");
    env.push_back("FAKE_AI_RECORD=" + record.string());
    if (own_session) env.push_back("FAKE_AI_SETSID=1");
    ServiceProcess svc(dir.path(), env);
    ASSERT_TRUE(svc.started());
    const int port = testing::WaitForListeningPort(svc.pid());
    ASSERT_NE(port, 0) << svc.Stderr();
    auto cli = tidemill::testing::LoopbackClient(port);
    auto created = cli->Post("/api/v1/titles", R"({"title":"Talk","app_id":"7"})", "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string slug = (*json::Parse(created->body))["data"]["slug"].get<std::string>();
    auto added = cli->Post("/api/v1/titles/" + slug + "/tracks", "source_path=" + source.string(),
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 201) << added->body;
    const std::string track = (*json::Parse(added->body))["data"]["id"].get<std::string>();
    auto queued = cli->Post("/api/v1/titles/" + slug + "/queue/analyze",
                            json::Dump(json::Json{{"track_id", track}}), "application/json");
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 202) << queued->body;
    ASSERT_TRUE(cli->Post("/api/v1/queues/process", "", "application/json"));

    // The tool records its pid and its sleeping grandchild's once both run.
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (!fs::exists(record)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the AI tool never ran\n" << svc.Stderr();
      std::this_thread::sleep_for(20ms);
    }
    auto ran = json::Parse(tidemill::testing::ReadFile(record));
    ASSERT_TRUE(ran);
    const pid_t tool = (*ran)["pid"].get<pid_t>();
    const pid_t grandchild = (*ran)["grandchild_pid"].get<pid_t>();
    const std::vector<pid_t> members = GroupMembers(tool);
    EXPECT_EQ(std::find(members.begin(), members.end(), grandchild) != members.end(), !own_session)
        << "the stand-in's grandchild runs where it was asked to";

    ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
    EXPECT_EQ(svc.Wait(kLimit), 0) << svc.Stderr();
    for (const pid_t pid : {tool, grandchild}) {
      const bool gone = tidemill::testing::ProcessGoneWithin(pid, 2s);
      EXPECT_TRUE(gone) << "process " << pid << " started for the AI tool outlived the service";
      if (!gone) ::kill(pid, SIGKILL);
    }
  }
}

TEST(ShutdownTest, SigintStopsAnIdleService) {
  tidemill::testing::TempDir dir;
  ServiceProcess p(dir.path(), ServiceEnv(0));
  ASSERT_TRUE(p.started());
  ASSERT_NE(testing::WaitForListeningPort(p.pid()), 0) << p.Stderr();
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
  EXPECT_EQ(p.Wait(kLimit), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Received SIGINT, shutting down"), std::string::npos) << p.Stderr();
}

TEST(ShutdownTest, KillNineTakesItsFFmpegAlongAndTheNextStartSweepsLeftovers) {
  tidemill::testing::TempDir dir;
  EncodingService svc(dir.path());
  ASSERT_NO_FATAL_FAILURE(svc.StartEncode(dir.path()));

  ASSERT_EQ(::kill(svc.process.pid(), SIGKILL), 0);
  ASSERT_TRUE(svc.process.Wait(kLimit));
  EXPECT_TRUE(NoProcessUsingWithin(dir.path(), 2s)) << "an ffmpeg outlived the killed service";

  // What a service killed mid-write leaves: an upload's temporary file in the
  // drop folder and an atomic write's in a job folder, beside files to keep.
  const fs::path drop = dir / "data" / "input";
  const fs::path job = dir / "data" / "outputs" / svc.job_id;
  const std::vector<fs::path> litter = {drop / ".upload-0b8e4a52-3c1d-4f6e-9a7b-2d5c8e1f0a34.tmp",
                                        job / ".master.m3u8.tmp-0a1b2c3d"};
  const std::vector<fs::path> kept = {drop / "talk.mp4", drop / ".upload-notes.tmp", job / "master.m3u8",
                                      job / ".master.m3u8.tmp-notours"};
  for (const auto& f : litter) tidemill::testing::WriteFile(f, "half");
  for (const auto& f : kept) tidemill::testing::WriteFile(f, "keep");

  ExpectCleanRestart(dir.path());
  for (const auto& f : litter) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace tidemill::api
