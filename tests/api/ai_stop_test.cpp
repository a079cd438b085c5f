// The built service with the stand-in AI tool: an analysis or caption run
// cut short by SIGTERM keeps its item "processing" and runs to its end at
// the next start with no request; what the tool leaves running is reaped as
// it exits while the service runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "queues/queue_manager.h"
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

constexpr auto kLimit = std::chrono::seconds(60);

// A folder whose config switches the stand-in AI tool on.
struct AIFolder {
  AIFolder() {
    tidemill::testing::WriteFile(dir / "config.yaml",
                                 "ai_tools:\n  enabled: true\n  project_path: " +
                                     (tidemill::testing::SourceDir() / "tests/support/fake_ai_tool").string() +
                                     "\n  python_path: /usr/bin/python3\n");
  }
  fs::path Queue(const char* file) const { return dir / "titles" / ".queues" / file; }
  fs::path Metadata(const std::string& slug) const { return dir / "titles" / slug / "metadata.json"; }

  tidemill::testing::TempDir dir;
};

// A running service on the folder, with the tool's environment.
struct RunningService : testing::ListeningService {
  using ListeningService::ListeningService;
  // A new title; its slug.
  std::string AddTitle() { return Call("/api/v1/titles", {{"title", "Talk"}, {"app_id", "7"}}, 201)["slug"]; }
  // A track with a source of its own; its id.
  std::string AddTrack(const std::string& slug, const fs::path& source) {
    tidemill::testing::WriteFile(source, "not really audio");
    auto res = cli->Post("/api/v1/titles/" + slug + "/tracks", "source_path=" + source.string(),
                         "application/x-www-form-urlencoded");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 201) << res->body;
    return (*json::Parse(res->body))["data"]["id"].get<std::string>();
  }
  void Stop() {
    ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
    EXPECT_EQ(process.Wait(kLimit), 0) << process.Stderr();
  }
};

json::Json ReadJson(const fs::path& file) {
  try {
    return json::Json::parse(tidemill::testing::ReadFile(file));
  } catch (...) {
    return nullptr;  // not written yet
  }
}

// The queue item and the track, as the service last wrote them.
struct OnDisk {
  json::Json item;
  json::Json track;
};

OnDisk Read(const AIFolder& folder, const char* queue_file, const std::string& slug) {
  OnDisk out;
  json::Json queue = ReadJson(folder.Queue(queue_file));
  if (queue.is_object() && queue["items"].is_array() && !queue["items"].empty()) out.item = queue["items"][0];
  json::Json project = ReadJson(folder.Metadata(slug));
  if (project.is_object() && project["tracks"].is_array() && !project["tracks"].empty()) {
    out.track = project["tracks"][0];
  }
  return out;
}

// One kind of AI work: how it is asked for, where its item lies and where
// the track keeps its status.
struct AIKind {
  const char* name;
  const char* route;  // under the title
  json::Json extra;   // more of the request's body
  const char* queue_file;
  std::function<json::Json(const json::Json& track)> status;
};

const std::vector<AIKind>& Kinds() {
  static const std::vector<AIKind> kinds = {
      {"analysis", "/queue/analyze", json::Json::object(), queues::kAnalyzeQueueFile,
       [](const json::Json& t) { return t.value("analyze_status", json::Json()); }},
      {"captions", "/queue/captions", {{"languages", {"en"}}}, queues::kCaptionQueueFile,
       [](const json::Json& t) {
         return t.contains("metadata") && t["metadata"].is_object() ? t["metadata"].value("captions_status", json::Json())
                                                                   : json::Json();
       }},
  };
  return kinds;
}

TEST(AIStopTest, RunCutShortByAStopRunsAgainAtTheNextStart) {
  for (const AIKind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    AIFolder folder;
    const fs::path record = folder.dir / "ai-record.json";
    std::string slug;
    {
      RunningService svc(folder.dir.path(), {"FAKE_AI_SLEEP=120", "FAKE_AI_RECORD=" + record.string()});
      ASSERT_NE(svc.port, 0) << svc.process.Stderr();
      slug = svc.AddTitle();
      const std::string track = svc.AddTrack(slug, folder.dir / "work" / "talk.mp3");
      json::Json body = kind.extra;
      body["track_id"] = track;
      svc.Call("/api/v1/titles/" + slug + kind.route, body, 202);
      svc.Call("/api/v1/queues/process", json::Json::object(), 202);
      // The tool writes its record once it runs, and then sleeps.
      const auto until = std::chrono::steady_clock::now() + kLimit;
      while (!fs::exists(record)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the AI tool never ran\n" << svc.process.Stderr();
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NO_FATAL_FAILURE(svc.Stop());
    }

    OnDisk stopped = Read(folder, kind.queue_file, slug);
    EXPECT_EQ(stopped.item["status"], "processing") << stopped.item.dump();
    EXPECT_EQ(stopped.item.value("error", ""), "") << stopped.item.dump();
    EXPECT_EQ(kind.status(stopped.track), "processing") << stopped.track.dump();

    // Nothing is asked of the next start: only its files are watched.
    RunningService again(folder.dir.path(), {"FAKE_AI_RECORD=" + record.string()});
    ASSERT_NE(again.port, 0) << again.process.Stderr();
    OnDisk ended;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      ended = Read(folder, kind.queue_file, slug);
      const json::Json status = ended.item.is_object() ? ended.item["status"] : json::Json();
      if (status == "completed" || status == "failed") break;
      ASSERT_FALSE(again.process.Wait(0ms)) << again.process.Stderr();
      ASSERT_LT(std::chrono::steady_clock::now(), until) << ended.item.dump() << "\n" << again.process.Stderr();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ended.item["status"], "completed") << ended.item.dump();
    // The track's status is saved before its item's.
    EXPECT_EQ(kind.status(Read(folder, kind.queue_file, slug).track), "completed") << ended.track.dump();
    EXPECT_NE(again.process.Stderr().find("Re-queued 1 interrupted queue item(s) after startup"), std::string::npos)
        << again.process.Stderr();
    again.Stop();
  }
}

// Pids, one a line, of the file (empty while it is missing).
std::vector<pid_t> PidsIn(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

TEST(AIStopTest, WhatTheToolLeavesIsReapedWhileTheServiceRuns) {
  constexpr int kRuns = 3;
  AIFolder folder;
  const fs::path orphan_log = folder.dir / "orphans.txt";
  RunningService svc(folder.dir.path(), {"FAKE_AI_ORPHANS=2", "FAKE_AI_ORPHAN_LOG=" + orphan_log.string()});
  ASSERT_NE(svc.port, 0) << svc.process.Stderr();
  const std::string slug = svc.AddTitle();
  for (int i = 0; i < kRuns; ++i) {
    const std::string track = svc.AddTrack(slug, folder.dir / "work" / ("talk" + std::to_string(i) + ".mp3"));
    svc.Call("/api/v1/titles/" + slug + "/queue/analyze", {{"track_id", track}}, 202);
  }

  // Each run's two leftovers are logged before the tool ends; they end a
  // moment later.
  auto completed = [&] {
    int n = 0;
    json::Json queue = ReadJson(folder.Queue(queues::kAnalyzeQueueFile));
    if (!queue.is_object() || !queue["items"].is_array()) return 0;
    for (const auto& item : queue["items"]) n += item["status"] == "completed" ? 1 : 0;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 2 * kLimit;
  while (completed() < kRuns) {
    ASSERT_FALSE(svc.process.Wait(0ms)) << svc.process.Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), until) << completed() << " runs completed\n" << svc.process.Stderr();
    svc.Call("/api/v1/queues/process", json::Json::object(), 202);
    std::this_thread::sleep_for(100ms);
  }
  const std::vector<pid_t> left = PidsIn(orphan_log);
  ASSERT_EQ(left.size(), 2u * kRuns);

  // Each ends as a child of the service and is gone once the service reaps
  // it; the service still runs.
  until = std::chrono::steady_clock::now() + kLimit;
  auto adopted = [&] {
    std::vector<pid_t> still;
    for (pid_t pid : left) {
      if (tidemill::testing::IsChildOf(pid, svc.process.pid())) still.push_back(pid);
    }
    return still;
  };
  while (!adopted().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(adopted().empty()) << adopted().size() << " leftovers of the tool not reaped";
  EXPECT_TRUE(tidemill::testing::ZombieChildren(svc.process.pid()).empty());
  EXPECT_FALSE(svc.process.Wait(0ms)) << svc.process.Stderr();
  svc.Stop();
}

}  // namespace
}  // namespace tidemill::api
