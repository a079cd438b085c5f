// The built service started on a titles root whose queue holds an item a
// stopped run left "processing": the item is put back and run to its end
// with real ffmpeg without any request reaching the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "processor/fixture.h"
#include "queues/queue_manager.h"
#include "service_process.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEnv;
using testing::ServiceProcess;

// The first entry of the list under `key` in a file the service writes
// (a queue's "items", a project's "tracks"); null while there is none.
json::Json FirstOnDisk(const fs::path& file, const char* key) {
  try {
    auto doc = json::Json::parse(tidemill::testing::ReadFile(file));
    if (doc.contains(key) && doc[key].is_array() && !doc[key].empty()) return doc[key][0];
  } catch (...) {
    // not written yet
  }
  return nullptr;
}

TEST(RestartTest, InterruptedQueueItemsRunWithNoRequest) {
  tidemill::testing::TempDir dir;
  const fs::path root = dir.path() / "titles";
  const fs::path queue_file = root / ".queues" / queues::kTranscodeQueueFile;
  std::string slug;
  {
    auto manager = titles::NewManager(root.string(), logger::ToStream(std::make_shared<std::ostringstream>()));
    ASSERT_TRUE(manager) << manager.error().what();
    auto project = (*manager)->CreateProject({.Title = "Book", .AppID = "app"});
    ASSERT_TRUE(project) << project.error().what();
    slug = project->slug;
    const fs::path source = dir.path() / "tone.m4a";
    fs::copy_file(processor::testutil::AudioClip(), source);
    ASSERT_TRUE((*manager)->AddTrack(slug, models::TitleTrack{.id = "a1", .media_type = "audio"}, source.string()));
    auto queues = queues::NewQueueManager(root.string());
    ASSERT_TRUE(queues) << queues.error().what();
    // What a run stopped in mid-transcode leaves: the item processing under
    // a job the next run does not know, and its track processing.
    auto item = (*queues)->transcode().Enqueue(slug, "a1", "", false);
    ASSERT_TRUE(item) << item.error().what();
    ASSERT_TRUE((*queues)->transcode().Update(item->id, [](models::TranscodeQueueItem& i) {
      i.status = "processing";
      i.job_id = "0b8e4a52-3c1d-4f6e-9a7b-2d5c8e1f0a34";
    }));
    ASSERT_TRUE((*manager)->UpdateTrack(slug, "a1", [](models::TitleTrack& t) -> Status {
      t.transcode_status = "processing";
      return Ok();
    }));
  }

  ServiceProcess service(dir.path(), ServiceEnv(0));
  ASSERT_TRUE(service.started());
  // Nothing is asked of the service: only its files are watched.
  const fs::path metadata = root / slug / "metadata.json";
  const auto until = std::chrono::steady_clock::now() + 120s;
  json::Json item, track;
  for (;;) {
    item = FirstOnDisk(queue_file, "items");
    track = FirstOnDisk(metadata, "tracks");
    const bool ended = !item.is_null() && (item["status"] == "completed" || item["status"] == "failed");
    if (ended && !track.is_null() && track["transcode_status"] != "processing" &&
        track["transcode_status"] != "queued") {
      break;
    }
    ASSERT_FALSE(service.Wait(0ms)) << service.Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), until) << item.dump() << "\n" << service.Stderr();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(item["status"], "completed") << item.dump() << "\n" << service.Stderr();
  EXPECT_NE(item["job_id"], "0b8e4a52-3c1d-4f6e-9a7b-2d5c8e1f0a34");
  EXPECT_EQ(track["transcode_status"], "completed") << track.dump();
  EXPECT_NE(service.Stderr().find("Re-queued 1 interrupted queue item(s) after startup"), std::string::npos)
      << service.Stderr();

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.Wait(20s), 0) << service.Stderr();
}

}  // namespace
}  // namespace tidemill::api
