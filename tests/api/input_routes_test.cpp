// The input-folder routes over the real service: the scan of a project's
// input folder, and its import with the imported tracks queued for
// transcoding and transcoded by the real queue processor and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/title_api_fixture.h"
#include "processor/fixture.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "titles/manager.h"

namespace tidemill::api::testing {
namespace {

namespace fs = std::filesystem;
using processor::testutil::WaitFor;

// The tests compare this with whole vectors, so they rely on a fixed order and on dot files being
// listed: after an import the expected value is ".processed", then "README.txt".
std::vector<std::string> Entries(const fs::path& dir) { return tidemill::testing::EntryNames(dir); }

// Tests act on the service in two ways: over HTTP with Call, and directly through queue() and
// manager(), which hand out the objects held by the running server. What a route stored or queued
// can thus be checked without asking another route.
class InputRoutesTest : public TitleApi {
 protected:
  // Sends the service's log lines to log_, where a test can search them or print them on a
  // failure. The stream has a member initializer, so it already exists when gtest calls SetUp.
  logger::Logger ServiceLogger() override { return logger::ToStream(log_); }

  fs::path Input(const std::string& slug) const { return TitlesRoot() / slug / "input"; }
  // The folder must exist, because copy_file throws when it cannot create the target. A test that
  // removed the folder has to let a scan put it back first.
  void Drop(const std::string& slug, const std::string& name) {
    fs::copy_file(processor::testutil::AudioClip(), Input(slug) / name, fs::copy_options::overwrite_existing);
  }
  // The reference points into server_, so it is valid as long as that server lives.
  queues::QueueManager& queue() { return *server_->app().titleServices().queues; }
  titles::Manager& manager() { return *server_->app().titleServices().manager; }

  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
};

TEST_F(InputRoutesTest, ScanShowsTheFolderAndRecreatesIt) {
  const std::string slug = Create("Scan Book");
  // With the folder gone, the first scan has to cope with a missing directory: it must answer 200
  // with no files, not an error.
  fs::remove_all(Input(slug));
  auto res = Call("GET", "/api/v1/titles/" + slug + "/input/scan");
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(res.body["data"]["has_files"], false);
  // An empty folder gives null here, not an empty list.
  EXPECT_EQ(res.body["data"]["media_files"], nullptr);
  EXPECT_EQ(res.body["data"]["input_path"], Input(slug).string());
  // The scan is a GET, yet it changes the disk: it creates the folder again. The Drop calls below
  // depend on that.
  EXPECT_TRUE(fs::is_directory(Input(slug)));

  // Dropped in reverse order, so the order expected below cannot be that in which the files were
  // created.
  Drop(slug, "02 Second.m4a");
  Drop(slug, "01 First.m4a");
  // A file that is not media must leave the count below at two.
  WriteFile(Input(slug) / "notes.txt", "not media");
  res = Call("GET", "/api/v1/titles/" + slug + "/input/scan");
  ASSERT_EQ(res.status, 200) << res.raw;
  json::Json files = res.body["data"]["media_files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["filename"], "01 First.m4a");
  EXPECT_EQ(files[0]["chapter_number"], 1);
  // The title is the file name without its extension. The leading number stays part of it: "02
  // Second.m4a" gives "02 Second".
  EXPECT_EQ(files[1]["title"], "02 Second");

  // A missing project is the library's load error, answered 400.
  res = Call("GET", "/api/v1/titles/no-such-title/input/scan");
  EXPECT_EQ(res.status, 400);
  // The expected text is taken from the manager itself, so this checks that the route passes the
  // load error on unchanged without fixing its wording here.
  auto load = manager().LoadProject("no-such-title");
  ASSERT_FALSE(load);
  EXPECT_EQ(res.body, (json::Json{{"error", load.error().what()}}));
}

TEST_F(InputRoutesTest, ImportQueuesRealTranscodes) {
  const std::string slug = Create("Import Book");
  Drop(slug, "01 Opening.m4a");
  Drop(slug, "02 Closing.m4a");

  auto res = Call("POST", "/api/v1/titles/" + slug + "/input/import", R"({"queue_transcode":true})");
  ASSERT_EQ(res.status, 200) << res.raw;
  json::Json data = res.body["data"];
  // Compared as a whole list, so the order of the imported names counts too.
  EXPECT_EQ(data["imported"], (json::Json{"01 Opening.m4a", "02 Closing.m4a"}));
  EXPECT_EQ(data["skipped"], json::Json::array());
  ASSERT_EQ(data["queued_tracks"].size(), 2u);
  // The project in the answer must already show the new state: the ids in queued_tracks are looked
  // up in that same answer, not in a later load.
  for (const auto& id : data["queued_tracks"]) {
    EXPECT_EQ(TrackOf(data["project"], id.get<std::string>())["transcode_status"], "queued");
  }
  // Both media files have left the folder's top level. What remains is the README and the
  // ".processed" entry.
  EXPECT_EQ(Entries(Input(slug)), (std::vector<std::string>{".processed", "README.txt"}));

  // Items with the project's preset, without upload (the project does not
  // upload on transcode), left for the queue processor's next pass, which
  // transcodes them with ffmpeg.
  auto items = queue().transcode().List();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.title_slug, slug);
    EXPECT_FALSE(item.upload_after);
    EXPECT_EQ(item.preset, data["project"]["preset"].get<std::string>());
  }
  // Loads the project again on every poll, since the queue processor changes the stored one. A
  // failed load counts as "not yet". An empty track list would satisfy all_of, but the two queued
  // tracks checked above rule that out.
  auto transcoded = [&] {
    auto p = manager().LoadProject(slug);
    return p && std::all_of(p->tracks.begin(), p->tracks.end(),
                            [](const auto& t) { return t.transcode_status == "completed"; });
  };
  // Real encodes run here, hence the long limit. On a timeout the stored project and the service
  // log are printed, which show where the tracks got stuck.
  EXPECT_TRUE(WaitFor(transcoded, std::chrono::seconds(90))) << Stored(slug).dump(2) << log_->str();
  auto done = manager().LoadProject(slug);
  ASSERT_TRUE(done);
  for (const auto& t : done->tracks) {
    SCOPED_TRACE(t.id);
    // The id is used as a path segment on the next line. An empty one would make the path
    // "outputs/master.m3u8", so the test stops here instead.
    ASSERT_FALSE(t.job_id.empty());
    EXPECT_TRUE(fs::exists(tree_ / "data" / "outputs" / t.job_id / "master.m3u8"));
  }
}

// Walks through the import's preconditions one refusal at a time. After each refusal the folder
// listing must equal the first snapshot, because an import that failed halfway would leave files
// moved without a queued track.
TEST_F(InputRoutesTest, UploadingProjectsNeedATokenAndATargetBeforeAnyFileMoves) {
  const std::string slug = Create("Upload Book", {{"upload_on_transcode", true}});
  Drop(slug, "01 Opening.m4a");
  const auto before = Entries(Input(slug));
  const std::string path = "/api/v1/titles/" + slug + "/input/import";

  auto res = Call("POST", path, R"({"queue_transcode":true})");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.raw, R"({"error":"authentication required for upload; sign in with your Vantyr account first"})");
  EXPECT_EQ(Entries(Input(slug)), before);

  // The same request with a token gets past the 401 and fails on the next condition, the missing
  // remote_uuid.
  res = Call("POST", path, R"({"queue_transcode":true})", "tok");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.raw, R"({"error":"title must be synced to the API (remote_uuid required) before upload"})");
  EXPECT_EQ(Entries(Input(slug)), before);

  // The project still has no remote_uuid at this point, yet the answer changes to the app_id
  // error. So app_id is checked before remote_uuid.
  ASSERT_TRUE(manager().UpdateProject(slug, [](titles::Project& p) -> Status {
    p.app_id.clear();
    return Ok();
  }));
  res = Call("POST", path, R"({"queue_transcode":true})", "tok");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.raw, R"({"error":"app_id is required on title project before upload"})");
  EXPECT_EQ(Entries(Input(slug)), before);
  // None of the three refused requests may have left an item in the queue.
  EXPECT_TRUE(queue().transcode().List().empty());

  // Without queueing nothing uploads, so neither is needed.
  res = Call("POST", path, R"({"queue_transcode":false})");
  ASSERT_EQ(res.status, 200) << res.raw;
  // The key is absent altogether when nothing was to be queued, rather than present with an empty
  // list.
  EXPECT_FALSE(res.body["data"].contains("queued_tracks"));
  EXPECT_TRUE(queue().transcode().List().empty());

  // With both, the items upload after their transcode (left in the queue:
  // no platform storage here).
  server_->app().titleServices().queue_processor->Stop();
  ASSERT_TRUE(manager().UpdateProject(slug, [](titles::Project& p) -> Status {
    p.app_id = "7";
    p.remote_uuid = "0b9f3c2e-5a51-4f7e-9a64-2f3c1d7e8a10";
    return Ok();
  }));
  // The file takes the place of the first one's source (chapter 1).
  Drop(slug, "02 Closing.m4a");
  res = Call("POST", path, R"({"queue_transcode":true,"replace_remote":true})", "tok");
  ASSERT_EQ(res.status, 200) << res.raw;
  // One file was dropped since the last import, so one track is queued, although the project was
  // imported into before.
  ASSERT_EQ(res.body["data"]["queued_tracks"].size(), 1u);
  auto items = queue().transcode().List();
  ASSERT_EQ(items.size(), 1u);
  // This is the counterpart of the import test above, where a project without upload_on_transcode
  // gives items with upload_after false.
  EXPECT_TRUE(items[0].upload_after);
  EXPECT_EQ(items[0].track_id, res.body["data"]["queued_tracks"][0].get<std::string>());
}

TEST_F(InputRoutesTest, ARefusedEnqueueIsLeftOutOfTheQueuedTracks) {
  const std::string slug = Create("Queued Book");
  // No pass may take the item queued before the import.
  server_->app().titleServices().queue_processor->Stop();
  // The track's title matches the file "Opening.m4a" dropped below, so the import attaches that
  // file to t1 instead of adding a track for it.
  ASSERT_TRUE(manager().UpdateProject(slug, [](titles::Project& p) -> Status {
    p.tracks.push_back(titles::Track{.id = "t1", .chapter_number = 1, .title = "Opening", .media_type = "audio"});
    return Ok();
  }));
  // Occupies t1's place in the queue, so that the import's own attempt to queue t1 is refused as a
  // duplicate.
  ASSERT_TRUE(queue().transcode().Enqueue(slug, "t1", "", false));
  Drop(slug, "Opening.m4a");
  Drop(slug, "Second.m4a");

  auto res = Call("POST", "/api/v1/titles/" + slug + "/input/import", R"({"queue_transcode":true})");
  // One refused enqueue does not fail the import: the answer is still 200, and the refusal shows
  // up in the log and in the shorter list.
  ASSERT_EQ(res.status, 200) << res.raw;
  json::Json data = res.body["data"];
  ASSERT_EQ(data["queued_tracks"].size(), 1u);
  const std::string added = data["queued_tracks"][0].get<std::string>();
  EXPECT_NE(added, "t1");
  EXPECT_EQ(TrackOf(data["project"], added)["transcode_status"], "queued");
  // Attached by the import, but its transcode was already queued.
  EXPECT_EQ(TrackOf(data["project"], "t1")["source_filename"], "Opening.m4a");
  // The status stays "pending" because neither the direct Enqueue above nor the refused one marks
  // the track as queued.
  EXPECT_EQ(TrackOf(data["project"], "t1")["transcode_status"], "pending");
  EXPECT_NE(log_->str().find("Failed to queue transcode for track t1: track already queued for"), std::string::npos)
      << log_->str();
  // The item for t1 queued by hand, plus the one for the track added from "Second.m4a".
  EXPECT_EQ(queue().transcode().List().size(), 2u);
}

TEST_F(InputRoutesTest, RefusalsOfTheImport) {
  const std::string slug = Create("Empty Book");
  const std::string path = "/api/v1/titles/" + slug + "/input/import";
  // An empty answer means that the row checks the status alone and leaves the error text open.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // The project's input folder is empty throughout. "{}" is accepted as a body and fails at the
  // folder, while an empty body gets its own error, so the body is read first. A missing project
  // answers 404 here, unlike the scan, which answers 400.
  const Case cases[] = {
      {path, "{}", 400, R"({"error":"no importable files in input folder"})"},
      {path, R"({"queue_transcode":"yes"})", 400, ""},
      {path, "", 400, R"({"error":"request body is empty"})"},
      {"/api/v1/titles/no-such-title/input/import", "{}", 404, R"({"error":"Title project not found"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body);
    auto res = Call("POST", tc.path, tc.body);
    EXPECT_EQ(res.status, tc.status);
    if (!tc.answer.empty()) {
      EXPECT_EQ(res.raw, tc.answer);
    }
  }
}

TEST_F(InputRoutesTest, SlugsThatClimbAreRefusedBeforeTheDisk) {
  // A folder beside the titles root that a climbing slug would name.
  fs::create_directories(tree_ / "outside" / "input");
  // With this record the folder looks like a project, so a slug that got through could find
  // something to load, import into or delete.
  WriteFile(tree_ / "outside" / "metadata.json", R"({"slug":"outside","title":"Outside"})");
  // A slash inside the slug splits the path, which no route matches.
  for (const auto& [slug, status] : {std::pair{"%2E%2E", 400}, std::pair{"%2E", 400}, std::pair{"..%2Foutside", 404}}) {
    // Three slugs times four routes gives twelve requests. They cover reading, importing and
    // deleting, so a route that skipped the slug check would show up by name in the trace.
    for (const auto& [method, suffix] : {std::pair{"GET", "/input/scan"}, std::pair{"POST", "/input/import"},
                                         std::pair{"GET", "/paths"}, std::pair{"DELETE", "/local-files"}}) {
      SCOPED_TRACE(fmt::format("{} {}{}", method, slug, suffix));
      auto res = Call(method, fmt::format("/api/v1/titles/{}{}", slug, suffix), "{}");
      EXPECT_EQ(res.status, status) << res.raw;
      if (status == 400) {
        EXPECT_TRUE(res.raw.starts_with(R"({"error":"invalid project slug )")) << res.raw;
      }
    }
  }
  // The DELETE requests left the record in place, and the imports created nothing in the input
  // folder, not even the ".processed" entry a real import leaves.
  EXPECT_TRUE(fs::exists(tree_ / "outside" / "metadata.json"));
  EXPECT_EQ(Entries(tree_ / "outside" / "input"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tidemill::api::testing
