// The local-file routes over the real service: a project's paths, the usage
// of local media, the clearing of one or every project with the job folders
// it unlinks, and the collection of leftovers by scope, on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/title_api_fixture.h"
#include "base/uuid.h"
#include "processor/fixture.h"
#include "processor/processor.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "titles/manager.h"

namespace tidemill::api::testing {
namespace {

namespace fs = std::filesystem;
using processor::testutil::WaitFor;

// Checks what the local-file routes report and delete by sending requests to a running test server
// and comparing the answers with real folders on disk. A fixture starts the title services, and
// its helpers save projects through the manager and lay files of known size below the titles root,
// the job outputs and the scratch folder. A test then calls a route and compares counts and byte
// totals with those sizes, and often looks at the disk and the log as well. A derived fixture adds
// a fixed set of archives and job folders that is laid again before each collection request.
constexpr int64_t kMiB = 1024 * 1024;

class LocalFileRoutesTest : public TitleApi {
 protected:
  // Hands the service the stream that Log() reads, so a test can search what was logged. The
  // member initializer of log_ makes the stream before SetUp runs.
  logger::Logger ServiceLogger() override { return logger::ToStream(log_); }

  // The base SetUp has to come first because it leaves server_ ready for use here. manager()
  // dereferences the title services, so a failed start is a fatal assertion, and GoogleTest then
  // skips the test body.
  void SetUp() override {
    TitleApi::SetUp();
    ASSERT_TRUE(server_->app().initTitleServices());
  }

  titles::Manager& manager() { return *server_->app().titleServices().manager; }
  fs::path Outputs() const { return tree_ / "data" / "outputs"; }
  fs::path Scratch() const { return tree_ / "scratch"; }

  // A file of `size` bytes, its folders made.
  static void Fill(const fs::path& path, int64_t size) { WriteFile(path, std::string(static_cast<size_t>(size), 'x')); }

  // A track of a saved project: audio, transcoded by `job`, upload as given.
  static titles::Track JobTrack(std::string id, std::string job, std::string upload_status) {
    // source_path stays unset, so such a track adds nothing to cleared_sources unless the test
    // fills the path in itself.
    return titles::Track{.id = std::move(id),
                         .chapter_number = 1,
                         .title = "Chapter",
                         .media_type = "audio",
                         .transcode_status = "completed",
                         .upload_status = std::move(upload_status),
                         .job_id = std::move(job)};
  }

  // The assertion is fatal only for this helper: when saving fails, Save returns and the calling
  // test goes on, with the failure recorded.
  void Save(const std::string& slug, std::vector<titles::Track> tracks) {
    ASSERT_TRUE(manager().SaveProject(
        titles::Project{.slug = slug, .app_id = "7", .title = "Book " + slug, .tracks = std::move(tracks)}));
  }

  std::string Log() const { return log_->str(); }

  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
};

// The input folder is deleted before the request, so finding it afterwards shows that a GET on
// this route makes the folder as well as naming it.
TEST_F(LocalFileRoutesTest, PathsRecreateTheInputFolder) {
  const std::string slug = Create("Paths Book");
  const fs::path input = TitlesRoot() / slug / "input";
  fs::remove_all(input);

  auto res = Call("GET", "/api/v1/titles/" + slug + "/paths");
  ASSERT_EQ(res.status, 200) << res.raw;
  // The whole object is compared, so an extra or missing field fails too.
  EXPECT_EQ(res.body, (json::Json{{"project_path", (TitlesRoot() / slug).string()}, {"input_path", input.string()}}));
  EXPECT_TRUE(fs::is_directory(input));

  res = Call("GET", "/api/v1/titles/no-such-title/paths");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.raw, R"({"error":"Title project not found"})");
}

// Asks for the usage twice, on an empty tree and after laying files of distinct small sizes, so
// that a wrong total points to the file that was missed or counted twice.
TEST_F(LocalFileRoutesTest, UsageCountsArchivesSourcesAndJobFolders) {
  auto res = Call("GET", "/api/v1/titles/local-files/usage");
  ASSERT_EQ(res.status, 200);
  // Comparing the raw text also fixes the order of the fields, and shows that an empty tree
  // answers with zeros and does not leave fields out.
  EXPECT_EQ(res.raw,
            R"({"data":{"processed_files":0,"processed_bytes":0,"source_files":0,"source_bytes":0,)"
            R"("output_dirs":0,"output_bytes":0}})");

  titles::Track t{.id = "t1", .title = "One", .source_path = "tracks/t1/source.mp3", .media_type = "audio"};
  Save("usage", {t});
  Fill(TitlesRoot() / "usage" / "tracks" / "t1" / "source.mp3", 7);
  Fill(TitlesRoot() / "usage" / "input" / ".processed" / "a.mp3", 3);
  Fill(TitlesRoot() / "usage" / "input" / ".processed" / "sub" / "b.mp3", 5);
  // These job ids belong to no saved track, and the folders still count: usage goes by what lies
  // in the outputs folder. The second file sits one level deeper, so the sizes must be summed
  // recursively.
  Fill(Outputs() / NewUUID() / "master.m3u8", 11);
  Fill(Outputs() / NewUUID() / "720p" / "seg.ts", 13);

  res = Call("GET", "/api/v1/titles/local-files/usage");
  ASSERT_EQ(res.status, 200);
  // Archives are 3 + 5 = 8 bytes in two files, one of them in a subfolder; the source is 7 bytes;
  // the two output folders hold 11 + 13 = 24.
  EXPECT_EQ(res.raw,
            R"({"data":{"processed_files":2,"processed_bytes":8,"source_files":1,"source_bytes":7,)"
            R"("output_dirs":2,"output_bytes":24}})");
}

// Clears one project that has a source, a job with output and scratch folders, and a second track
// whose job id is a relative path.
TEST_F(LocalFileRoutesTest, ClearOneRemovesTheFoldersOfItsJobs) {
  const std::string job = NewUUID();
  titles::Track t = JobTrack("t1", job, "pending");
  t.source_path = "tracks/t1/source.mp3";
  // A stored id that is no job id must not lead out of the job folders.
  Save("clear-me", {t, JobTrack("t2", "../victim", "pending")});
  Fill(TitlesRoot() / "clear-me" / "tracks" / "t1" / "source.mp3", 100);
  Fill(Outputs() / job / "720p" / "seg.ts", 3 * kMiB);
  Fill(Scratch() / job / "work.tmp", 10);
  // From the outputs folder, "../victim" resolves to this folder under data, so the file would
  // vanish if the stored id were joined to the path unchecked.
  Fill(tree_ / "data" / "victim" / "keep.txt", 4);

  auto res = Call("DELETE", "/api/v1/titles/clear-me/local-files");
  ASSERT_EQ(res.status, 200) << res.raw;
  json::Json data = res.body["data"];
  EXPECT_EQ(data["slug"], "clear-me");
  // Only t1 has a source path; t2 was saved without one.
  EXPECT_EQ(data["cleared_sources"], 1);
  // The odd id is still listed, since its track was cleared of it, although no folder was removed
  // for it.
  EXPECT_EQ(data["cleared_jobs"], (json::Json{job, "../victim"}));
  // The library's figure (the source) and the job's output folder.
  EXPECT_EQ(data["bytes_freed"], 100 + 3 * kMiB);
  EXPECT_FALSE(data["project"]["tracks"][0].contains("job_id"));
  EXPECT_FALSE(fs::exists(Outputs() / job));
  EXPECT_FALSE(fs::exists(Scratch() / job));
  EXPECT_TRUE(fs::exists(tree_ / "data" / "victim" / "keep.txt"));
  // 3145828 bytes divided by 1048576 is just over 3, which is printed as 3.0 MB.
  EXPECT_NE(Log().find("Cleared local files for title clear-me (3.0 MB freed)"), std::string::npos) << Log();

  res = Call("DELETE", "/api/v1/titles/no-such-title/local-files");
  EXPECT_EQ(res.status, 404);
  // The expected text is taken from the manager itself, so the test holds the route to passing
  // that message on and does not repeat its wording.
  auto load = manager().LoadProject("no-such-title");
  ASSERT_FALSE(load);
  EXPECT_EQ(res.body, (json::Json{{"error", load.error().what()}}));
}

// One job is shared by tracks of two projects. The clearing must wait until both projects have let
// go of it, then remove and count its folder a single time.
TEST_F(LocalFileRoutesTest, ClearAllCountsEachSharedJobOnce) {
  const std::string shared = NewUUID();
  const std::string own = NewUUID();
  Save("alpha", {JobTrack("a1", shared, "pending")});
  Save("beta", {JobTrack("b1", shared, "completed"), JobTrack("b2", own, "pending")});
  Fill(Outputs() / shared / "out.mp4", 1000);
  Fill(Outputs() / own / "out.mp4", 24);
  Fill(TitlesRoot() / "beta" / "input" / "dropped.mp3", 50);

  auto res = Call("DELETE", "/api/v1/titles/local-files");
  ASSERT_EQ(res.status, 200) << res.raw;
  json::Json data = res.body["data"];
  EXPECT_EQ(data["titles_cleared"], 2);
  // The shared id appears once here although both projects report it; beta's own row below lists
  // it again.
  EXPECT_EQ(data["cleared_jobs"], (json::Json{shared, own}));
  ASSERT_EQ(data["results"].size(), 2u);
  EXPECT_EQ(data["results"][1]["cleared_jobs"], (json::Json{shared, own}));
  // The 50 bytes are the file dropped in beta's input folder, which clearing removes although it
  // was never archived. Job output is left out of the row.
  EXPECT_EQ(data["results"][1]["bytes_freed"], 50);
  EXPECT_FALSE(data["results"][0].contains("project"));
  // The rows keep their own figures; the total gains the job folders.
  EXPECT_EQ(data["bytes_freed"], 50 + 1000 + 24);
  EXPECT_FALSE(fs::exists(Outputs() / shared));
  EXPECT_FALSE(fs::exists(Outputs() / own));
  // The total is 50 + 1000 + 24 = 1074 bytes, which is 1.05 KB and prints as 1.0.
  EXPECT_NE(Log().find("Cleared local files for 2 titles (1.0 KB freed)"), std::string::npos) << Log();
}

// A job that fails is retried after a pause and stays active meanwhile; its
// folders must survive every clearing and collection.
TEST_F(LocalFileRoutesTest, ClearingAndCollectionSpareRunningJobs) {
  const fs::path not_media = tree_ / "not-media.mp3";
  WriteFile(not_media, "no audio here");
  // The input has an audio extension but plain text inside, so the job is accepted with 202 and
  // fails later, which brings on the pause the test needs.
  auto started = Call("POST", "/api/v1/transcode", json::Json{{"input_paths", {not_media.string()}}, {"format", "mp4"}});
  ASSERT_EQ(started.status, 202) << started.raw;
  const std::string job = started.body["id"].get<std::string>();
  // Asks the processor afresh at each call, so the same check serves before the requests, after
  // them and while waiting for the cancel.
  auto active = [&] { return server_->processor()->ActiveJobIDs().contains(job); };
  ASSERT_TRUE(active());

  Save("busy", {JobTrack("t1", job, "pending")});
  Fill(Outputs() / job / "partial.ts", 9);
  Fill(Scratch() / job / "work.tmp", 9);

  auto res = Call("DELETE", "/api/v1/titles/busy/local-files");
  ASSERT_EQ(res.status, 200) << res.raw;
  // Nothing was cleared, and the track keeps its job_id: dropping it would leave a running job's
  // folders without a track that refers to them.
  EXPECT_EQ(res.body["data"]["cleared_jobs"], json::Json::array());
  EXPECT_EQ(res.body["data"]["project"]["tracks"][0]["job_id"], job);
  res = Call("DELETE", "/api/v1/titles/local-files");
  ASSERT_EQ(res.status, 200) << res.raw;
  // The idle-outputs scope would take even folders still waiting for their upload, so the pending
  // status of the track does not explain why these survive. What spares them is the running job.
  for (const char* body : {R"({"scope":"idle-outputs","slug":"busy"})", R"({"scope":"idle-outputs"})",
                           R"({"scope":"leftovers"})"}) {
    SCOPED_TRACE(body);
    res = Call("POST", "/api/v1/titles/local-files/gc", body);
    ASSERT_EQ(res.status, 200) << res.raw;
    EXPECT_EQ(res.body["data"]["output_dirs"], 0);
  }
  // Still within the job's run: the folders stayed because it was active.
  ASSERT_TRUE(active());
  EXPECT_TRUE(fs::exists(Outputs() / job / "partial.ts"));
  EXPECT_TRUE(fs::exists(Scratch() / job / "work.tmp"));

  // Cancels the job and waits up to 30 seconds for it to leave the active set, so that it does not
  // go on working in the folders while the fixture is torn down.
  Call("POST", "/api/v1/jobs/" + job + "/cancel");
  EXPECT_TRUE(WaitFor([&] { return !active(); }, std::chrono::seconds(30)));
}

// A track whose transcode waits in the queue keeps its source: the work
// would fail on a missing file. The answer says which tracks were spared.
TEST_F(LocalFileRoutesTest, ClearingSparesTracksWithLiveQueueWork) {
  // Stopping the processor keeps the queued transcode waiting. Otherwise it could be taken up and
  // finished before the clear request looks at the queue.
  server_->app().titleServices().queue_processor->Stop();
  titles::Track waiting{.id = "w", .source_path = "tracks/w/source.mp3", .media_type = "audio"};
  titles::Track idle{.id = "i", .source_path = "tracks/i/source.mp3", .media_type = "audio"};
  Save("live", {waiting, idle});
  Fill(TitlesRoot() / "live" / "tracks" / "w" / "source.mp3", 5);
  Fill(TitlesRoot() / "live" / "tracks" / "i" / "source.mp3", 7);
  auto queues = server_->app().titleServices().queues;
  ASSERT_TRUE(queues->transcode().Enqueue("live", "w", "", false));
  // Items of other tracks or of finished work spare nothing.
  auto done = queues->analyze().Enqueue("live", "i");
  ASSERT_TRUE(done);
  // A cancelled item stays on record but is no longer live, so it must not protect track "i".
  ASSERT_TRUE(queues->analyze().MarkCancelled(done->id));
  // Same track id, different project: a queue item protects a track only when the slug matches as
  // well.
  ASSERT_TRUE(queues->upload().Enqueue("other", "i", ""));

  auto res = Call("DELETE", "/api/v1/titles/live/local-files");
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(res.body["data"]["spared_tracks"], json::Json::array({"w"}));
  EXPECT_EQ(res.body["data"]["cleared_sources"], 1);
  // The 7 bytes are the source of "i"; the 5 bytes of the spared "w" are not counted.
  EXPECT_EQ(res.body["data"]["bytes_freed"], 7);
  EXPECT_TRUE(fs::exists(TitlesRoot() / "live" / "tracks" / "w" / "source.mp3"));
  EXPECT_FALSE(fs::exists(TitlesRoot() / "live" / "tracks" / "i" / "source.mp3"));
  EXPECT_EQ(res.body["data"]["project"]["tracks"][0]["source_path"], "tracks/w/source.mp3");

  // The route for all projects has to follow the same rule, and it reports the spared tracks in
  // the project's row.
  res = Call("DELETE", "/api/v1/titles/local-files");
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(res.body["data"]["results"][0]["spared_tracks"], json::Json::array({"w"}));
  EXPECT_TRUE(fs::exists(TitlesRoot() / "live" / "tracks" / "w" / "source.mp3"));
}

// Every file below `dir` with its content, by path relative to it.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // By default the iterator does not descend into linked folders, and it throws if the folder is
  // missing. Keeping the content as the value means that a changed file breaks a comparison just
  // as a removed one does.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().lexically_relative(dir).string()] = ReadFile(e.path());
  }
  return files;
}

// An input folder and a track folder replaced by links to folders outside
// the titles root: clearing, of one title or of all, removes nothing out
// there and counts only what it freed inside.
TEST_F(LocalFileRoutesTest, ClearingNeverFollowsLinksOutOfTheRoot) {
  // The second route has no placeholder; fmt ignores the unused slug argument, so one format call
  // serves both.
  for (const char* route : {"/api/v1/titles/{}/local-files", "/api/v1/titles/local-files"}) {
    SCOPED_TRACE(route);
    const std::string slug = NewUUID();
    const fs::path outside = tree_ / ("outside-" + slug);
    Fill(outside / "input" / "chapter.mp3", 1000);
    Fill(outside / "input" / "metadata.yaml", 10);
    Fill(outside / "input" / ".processed" / "old.mp3", 2000);
    Fill(outside / "track" / "source.mp3", 3000);
    Fill(outside / "track" / "ai" / "words.json", 40);
    Fill(outside / "track" / "captions" / "en.vtt", 50);
    // Taken before the links exist, so it describes the outside folder untouched: six files of
    // 6100 bytes in total, which must neither disappear nor show up in a count.
    const auto before = Snapshot(outside);

    Save(slug, {titles::Track{.id = "linked", .source_path = "tracks/linked/source.mp3", .media_type = "audio"},
                titles::Track{.id = "own", .source_path = "tracks/own/source.mp3", .media_type = "audio"}});
    const fs::path project = TitlesRoot() / slug;
    // The link cannot be created while something already stands at that path, so a real input
    // folder has to go first.
    fs::remove_all(project / "input");
    fs::create_directory_symlink(outside / "input", project / "input");
    // Creating a link does not create its parent, so this relies on the tracks folder being there
    // once the project is saved.
    fs::create_directory_symlink(outside / "track", project / "tracks" / "linked");
    Fill(project / "tracks" / "own" / "source.mp3", 7);

    auto res = Call("DELETE", fmt::format(fmt::runtime(route), slug));
    ASSERT_EQ(res.status, 200) << res.raw;
    const json::Json& data = res.body["data"];
    // One route answers with the project's figures directly, the other with a list of rows.
    // Picking the row here lets the same checks cover both.
    const json::Json& row = data.contains("results") ? data["results"][0] : data;
    EXPECT_EQ(row["bytes_freed"], 7);
    EXPECT_EQ(data["bytes_freed"], 7);
    // The project's archive folder can be reached only through the link, so nothing counts as
    // cleared there.
    EXPECT_FALSE(row["cleared_processed"].get<bool>());
    EXPECT_FALSE(fs::exists(project / "tracks" / "own" / "source.mp3"));
    EXPECT_EQ(Snapshot(outside), before);
    // The record is reset as for any clear.
    auto saved = manager().LoadProject(slug);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->tracks[0].source_path, "");
    // Removes the project so that the next round's results hold one row, the new project's.
    // remove_all deletes the links themselves and not what they point to.
    fs::remove_all(project);
  }
}

// The input import archives a file and makes it a track's source by hard
// link: its bytes count once, and collecting the archive frees none of them.
TEST_F(LocalFileRoutesTest, HardLinkedInputsCountOnce) {
  Save("linked", {titles::Track{.id = "t", .source_path = "tracks/t/source.mp3", .media_type = "audio"}});
  const fs::path source = TitlesRoot() / "linked" / "tracks" / "t" / "source.mp3";
  Fill(source, 100);
  fs::create_directories(TitlesRoot() / "linked" / "input" / ".processed");
  fs::create_hard_link(source, TitlesRoot() / "linked" / "input" / ".processed" / "chapter.mp3");
  Fill(TitlesRoot() / "linked" / "input" / ".processed" / "other.mp3", 3);

  auto res = Call("GET", "/api/v1/titles/local-files/usage");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body["data"]["source_bytes"], 100);
  // The linked archive is counted under the sources, so only other.mp3 is left in the processed
  // figures.
  EXPECT_EQ(res.body["data"]["processed_files"], 1);
  EXPECT_EQ(res.body["data"]["processed_bytes"], 3);

  res = Call("POST", "/api/v1/titles/local-files/gc", R"({"scope":"processed"})");
  ASSERT_EQ(res.status, 200) << res.raw;
  // Both archive names are removed, hence two files, but only 3 bytes come free, because the
  // source still holds the other 100.
  EXPECT_EQ(res.body["data"]["processed_files"], 2);
  EXPECT_EQ(res.body["data"]["processed_bytes"], 3);
  EXPECT_EQ(res.body["data"]["bytes_freed"], 3);
  EXPECT_TRUE(fs::exists(source));
}

// A folder that a killed creation left without its record keeps its slug
// taken until the leftovers collection reclaims it, when nothing in it is
// the operator's.
TEST_F(LocalFileRoutesTest, LeftoversReclaimFoldersWithoutARecord) {
  // Both folders get the same empty subfolders and no record; they differ only in the single file
  // laid next.
  for (const char* sub : {"assets", "tracks", "outputs", "cover", "input"}) {
    fs::create_directories(TitlesRoot() / "half-made" / sub);
    fs::create_directories(TitlesRoot() / "with-media" / sub);
  }
  // A leftover temporary file for the record does not count as the operator's, so this folder may
  // go, while the chapter in the other one protects it.
  Fill(TitlesRoot() / "half-made" / ".metadata.json.tmp-0badf00d", 12);
  Fill(TitlesRoot() / "with-media" / "input" / "chapter.mp3", 9);

  auto res = Call("POST", "/api/v1/titles/local-files/gc", R"({"scope":"processed"})");
  ASSERT_EQ(res.status, 200) << res.raw;
  // Outside the leftovers scope the field is absent, not an empty list.
  EXPECT_FALSE(res.body["data"].contains("reclaimed_projects")) << res.raw;
  EXPECT_TRUE(fs::exists(TitlesRoot() / "half-made"));

  // A request without a body means the leftovers scope.
  res = Call("POST", "/api/v1/titles/local-files/gc");
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(res.body["data"]["reclaimed_projects"], json::Json::array({"half-made"}));
  EXPECT_EQ(res.body["data"]["bytes_freed"], 12);
  EXPECT_FALSE(fs::exists(TitlesRoot() / "half-made"));
  EXPECT_TRUE(fs::exists(TitlesRoot() / "with-media" / "input" / "chapter.mp3"));
  EXPECT_NE(Log().find("Reclaimed project folder half-made"), std::string::npos) << Log();
}

// Two projects with archived input files and job folders of every kind:
// one still waiting for its upload (needed), one uploaded (reclaimable,
// with a scratch folder), one of another project, one of no track.
class LocalGCTest : public LocalFileRoutesTest {
 protected:
  // The projects are saved once per test while the files are laid per case. This works because
  // collecting leaves the job ids on the tracks, so later cases still find which project a folder
  // belongs to.
  void SetUp() override {
    LocalFileRoutesTest::SetUp();
    Save("one", {JobTrack("n", needed_, "pending"), JobTrack("d", done_, "completed")});
    Save("two", {JobTrack("t", other_, "completed")});
  }

  // Puts back whatever an earlier case removed. The sizes differ so that a byte total tells which
  // folders were taken: 500 with two folders, for instance, is done's output and scratch.
  void Lay() {
    Fill(TitlesRoot() / "one" / "input" / ".processed" / "old.mp3", 10);
    Fill(TitlesRoot() / "two" / "input" / ".processed" / "older.mp3", 20);
    Fill(Outputs() / needed_ / "a", 100);
    Fill(Outputs() / done_ / "a", 200);
    Fill(Scratch() / done_ / "a", 300);
    Fill(Outputs() / other_ / "a", 400);
    Fill(Outputs() / orphan_ / "a", 500);
  }

  // Which of the laid entries are still there, by name.
  std::vector<std::string> Left() {
    std::vector<std::string> left;
    auto note = [&](const std::string& name, const fs::path& p) {
      if (fs::exists(p)) left.push_back(name);
    };
    note("one-archive", TitlesRoot() / "one" / "input" / ".processed" / "old.mp3");
    note("two-archive", TitlesRoot() / "two" / "input" / ".processed" / "older.mp3");
    note("needed", Outputs() / needed_);
    note("done", Outputs() / done_);
    note("done-scratch", Scratch() / done_);
    note("other", Outputs() / other_);
    note("orphan", Outputs() / orphan_);
    return left;
  }

  // The ids are set by member initializers and so exist before SetUp stores them in the tracks.
  // orphan_ is given to no track.
  const std::string needed_ = NewUUID(), done_ = NewUUID(), other_ = NewUUID(), orphan_ = NewUUID();
};

TEST_F(LocalGCTest, ScopesChooseWhatGoes) {
  const std::vector<std::string> all = {"one-archive", "two-archive", "needed", "done", "done-scratch", "other",
                                        "orphan"};
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the data, or the error
    std::vector<std::string> left;
  };
  // Doubled braces come out as single ones. The last field is worked out from the two byte counts,
  // so a case cannot state a total that disagrees with its parts.
  auto result = [](int files, int pbytes, int dirs, int obytes) {
    return fmt::format(R"({{"data":{{"processed_files":{},"processed_bytes":{},"output_dirs":{},"output_bytes":{},)"
                       R"("bytes_freed":{}}}}})",
                       files, pbytes, dirs, obytes, pbytes + obytes);
  };
  // Scratch folders count as folders of their own. Leftovers over both projects take 200 + 300 +
  // 400 + 500 = 1400 bytes in four folders and spare only the one still needed; idle-outputs takes
  // that one too, giving five folders and 1500 bytes. With a slug, the orphan and the other
  // project's folder stay. "two/../one" would resolve to an existing project and is refused all
  // the same.
  const Case cases[] = {
      {"", 200, result(2, 30, 4, 1400), {"needed"}},
      {R"({"scope":"leftovers"})", 200, result(2, 30, 4, 1400), {"needed"}},
      {R"({"scope":"Processed"})", 400,
       R"({"error":"scope must be processed, uploaded-outputs, idle-outputs, or leftovers"})", all},
      {R"({"scope":"processed","slug":"one"})", 200, result(1, 10, 0, 0),
       {"two-archive", "needed", "done", "done-scratch", "other", "orphan"}},
      {R"({"scope":"uploaded-outputs","slug":"one"})", 200, result(0, 0, 2, 500),
       {"one-archive", "two-archive", "needed", "other", "orphan"}},
      {R"({"scope":"leftovers","slug":"one"})", 200, result(1, 10, 2, 500),
       {"two-archive", "needed", "other", "orphan"}},
      {R"({"scope":"idle-outputs","slug":"one"})", 200, result(0, 0, 3, 600),
       {"one-archive", "two-archive", "other", "orphan"}},
      {R"({"scope":"idle-outputs"})", 200, result(0, 0, 5, 1500), {"one-archive", "two-archive"}},
      {R"({"scope":"processed","slug":"../one"})", 400, "", all},
      {R"({"scope":"processed","slug":"two/../one"})", 400, "", all},
      {"{", 400, R"({"error":"JSON body cut short"})", all},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Laying everything again makes the cases independent of each other; a refused request must
    // leave the full set in place.
    Lay();
    auto res = Call("POST", "/api/v1/titles/local-files/gc", tc.body);
    EXPECT_EQ(res.status, tc.status);
    // An empty answer means that only the status and the remaining files are checked.
    if (!tc.answer.empty()) {
      EXPECT_EQ(res.raw, tc.answer);
    }
    EXPECT_EQ(Left(), tc.left);
  }
  // Comes from the rounds without a slug: 30 + 1400 = 1430 bytes, or 1.4 KB.
  EXPECT_NE(Log().find("Local GC leftovers (1.4 KB freed)"), std::string::npos) << Log();
}

}  // namespace
}  // namespace tidemill::api::testing
