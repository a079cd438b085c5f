// Work on a job after its transcode: the second upload of its outputs (also
// of a job of an earlier run, rebuilt from its folder after a restart), the
// reuse check, the document upload, the removal of a finished job, and the
// refusal of ids that are no job folder. Against real ffmpeg renditions, a
// real S3 server (s3rver), a real TUS server and the fake platform.
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "net/http_client.h"
#include "peer.h"
#include "processor/upload.h"
#include "s3/s3_client.h"
#include "support/fake_platform.h"
#include "support/job_id.h"
#include "support/tus_fixture.h"
#include "upload_fixture.h"
#include "vantyr/client.h"

namespace tidemill::processor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testutil;
using tidemill::testing::Jid;
using Json = nlohmann::json;

constexpr const char* kToken = "tok-reupload-s3cret";

models::OutputFile Rec(const fs::path& p, std::string format, std::string quality, std::string file_type) {
  std::map<std::string, std::string> meta = {{"format", format}, {"file_type", std::move(file_type)}};
  return testutil::Rec(p, std::move(format), std::move(quality), std::move(meta));
}

// One HLS level and its master as a run leaves them in `out`; the level's
// playlist stays open (as after a failed run) unless `closed`.
std::map<std::string, std::vector<models::OutputFile>> WriteHLS(const fs::path& out, const std::string& level,
                                                                bool closed = true) {
  const fs::path dir = out / level;
  const std::string seg = "segment_" + level + "_000.ts";
  testing::WriteFile(dir / seg, std::string(376, 'G'));
  testing::WriteFile(dir / ("playlist_" + level + ".m3u8"),
                     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.000000,\n" + seg + "\n" +
                         (closed ? "#EXT-X-ENDLIST\n" : ""));
  testing::WriteFile(out / "master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000\nplaylist_" + level + ".m3u8\n");
  return {{level,
           {Rec(dir / ("playlist_" + level + ".m3u8"), "hls", level, "playlist"), Rec(dir / seg, "hls", level, "segment")}},
          {"master", {Rec(out / "master.m3u8", "hls", "master", "master_playlist")}}};
}

// Waits until the job's re-upload has ended (its guard is cleared).
bool ReuploadEnded(Processor& p, const std::string& id) {
  return WaitFor([&] { return !ProcessorTestPeer::ReuploadRunning(p, id); }, 60s);
}

models::TranscodeRequest HLSRequest() { return testutil::Request("/nowhere/in.mp4", {}, "hls"); }

// --- the media record of an update ----------------------------------------------

// An update never writes values the job does not know over the record's own;
// a new record keeps its stand-ins.
TEST(MediaDocumentUpdateTest, UnknownDurationAndBitrateAreLeftOutOfAnUpdateOnly) {
  struct Case {
    std::string name;
    bool update;
    bool ladder;   // the request names an audio bitrate
    double probed; // the probe's duration, 0 = no probe result
    Json want_bitrate, want_duration;  // null = left out
  };
  std::vector<Case> cases = {
      {"create, nothing known", false, false, 0, 128000, 0.0},
      {"create, all known", false, true, 12.5, 96000, 12.5},
      {"update, nothing known", true, false, 0, nullptr, nullptr},
      {"update, all known", true, true, 12.5, 96000, 12.5},
      {"update, duration only", true, false, 12.5, nullptr, 12.5},
      {"update, bitrate only", true, true, 0, 96000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::TranscodeRequest req;
    if (c.ladder) {
      req.quality = {testutil::Level("360p")};
      req.quality[0].audio_bitrate = "96k";
    }
    MediaRecordInput in{.job_id = "j", .request = &req, .files = {{.path = "t/master.m3u8", .size = 5}},
                        .bucket = kBucket, .title_uuid = "U", .omit_unknown = c.update};
    if (c.probed > 0) in.media_metadata = models::MediaMetadata{.duration = c.probed};
    auto doc = buildVantyrMediaDocument(in);
    ASSERT_TRUE(doc) << doc.error().what();
    const Json& meta = (*doc)["data"]["attributes"]["meta"];
    EXPECT_EQ(meta.contains("bitrate") ? meta["bitrate"] : Json(nullptr), c.want_bitrate);
    EXPECT_EQ(meta.contains("duration") ? meta["duration"] : Json(nullptr), c.want_duration);
    EXPECT_EQ(meta["size"], 5);
  }
}

// --- readiness ---------------------------------------------------------------

TEST(ReadyForReuploadTest, Table) {
  struct Case {
    std::string status;
    double progress;
    bool has_files;
    bool want;
  };
  std::vector<Case> cases = {
      {"completed", 100, false, true}, {"completed", 20, true, true},  {"completed", 20, false, false},
      {"uploading", 100, false, true}, {"uploading", 0, true, true},   {"failed", 40, true, true},
      {"failed", 40, false, false},    {"failed", 100, false, true},   {"pending", 100, true, false},
      {"retrying", 100, true, false},  {"processing", 100, true, false}, {"cancelled", 100, true, false},
      {"removed", 100, false, true},   {"removed", 99, true, false},    {"", 100, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadyForReupload(c.status, c.progress, c.has_files), c.want)
        << c.status << " " << c.progress << " " << c.has_files;
  }
}

class ReuploadGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessorOptions o;
    o.uploader = gate_;
    p_ = env_.Make(std::move(o));
  }

  Env env_;
  std::shared_ptr<testutil::RecordingUploader> gate_ = std::make_shared<testutil::RecordingUploader>();
  std::unique_ptr<Processor> p_;
};

// What a re-upload accepts by the job's status, progress and files: a failed
// job's partial renditions are never published, its whole ones may be.
TEST_F(ReuploadGateTest, ReadinessByStatusAndFiles) {
  enum Files { kNone, kWhole, kPartial };
  struct Case {
    std::string status;
    double progress;
    Files listed;    // in the job's lists (and its folder)
    Files folder;    // in its folder only, when nothing is listed
    std::string want_error;  // "" = accepted
  };
  std::vector<Case> cases = {
      {"completed", 100, kWhole, kNone, ""},
      {"uploading", 100, kWhole, kNone, ""},
      {"failed", 40, kWhole, kNone, ""},
      {"failed", 40, kPartial, kNone, "job is not ready for upload (status: failed)"},
      {"failed", 40, kNone, kPartial, "job is not ready for upload (status: failed)"},
      {"processing", 60, kWhole, kNone, "job is not ready for upload (status: processing)"},
      {"pending", 0, kNone, kWhole, "job is not ready for upload (status: pending)"},
      {"cancelled", 100, kWhole, kNone, "job is not ready for upload (status: cancelled)"},
      {"removed", 100, kNone, kWhole, ""},
      {"removed", 50, kNone, kWhole, "job is not ready for upload (status: removed)"},
      {"removed", 100, kNone, kNone, "no output files found for job "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.progress));
    auto req = HLSRequest();
    const std::string id = req.id;
    const fs::path out = env_.OutputDir(id);
    fs::create_directories(out);
    std::map<std::string, std::vector<models::OutputFile>> streaming;
    if (c.listed != kNone) streaming = WriteHLS(out, "360p", c.listed == kWhole);
    if (c.folder != kNone) (void)WriteHLS(out, "360p", c.folder == kWhole);
    ProcessorTestPeer::AddJob(*p_, req, c.status, c.progress, streaming);
    const size_t calls = gate_->inputs().size();

    auto st = p_->ReuploadJobWithMetadata(Jid(id), kToken, {{"title_uuid", "t-1"}}, "", "");
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().what();
      ASSERT_TRUE(ReuploadEnded(*p_, id));
      ASSERT_EQ(gate_->inputs().size(), calls + 1);
      EXPECT_EQ(gate_->inputs().back().job_id, id);
      EXPECT_EQ(StatusOf(*p_, id), "completed");
      EXPECT_EQ(Field(*p_, id, "upload_status"), "uploaded");
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().what(), HasSubstr(c.want_error));
      EXPECT_EQ(gate_->inputs().size(), calls);
      EXPECT_EQ(StatusOf(*p_, id), c.status);
      // The metadata of a refused call is not merged.
      EXPECT_FALSE(ProcessorTestPeer::RequestOf(*p_, id).metadata.contains("title_uuid"));
    }
  }
}

// Two re-uploads of one job would write two platform media records.
TEST_F(ReuploadGateTest, SecondReuploadOfARunningOneIsRefused) {
  auto req = HLSRequest();
  const std::string id = req.id;
  ProcessorTestPeer::AddJob(*p_, req, "completed", 100, WriteHLS(env_.OutputDir(id), "360p"));
  gate_->Hold();
  ASSERT_TRUE(p_->ReuploadJobWithMetadata(Jid(id), kToken, {{"title_uuid", "t-1"}}, "", ""));
  ASSERT_TRUE(WaitFor([&] { return gate_->entered(); }));

  auto second = p_->ReuploadJobWithMetadata(Jid(id), kToken, {{"remote_media_id", "m-2"}}, "", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(), "reupload already running for job " + id);
  EXPECT_FALSE(ProcessorTestPeer::RequestOf(*p_, id).metadata.contains("remote_media_id"));

  gate_->Release();
  ASSERT_TRUE(ReuploadEnded(*p_, id));
  ASSERT_TRUE(p_->ReuploadJobWithMetadata(Jid(id), kToken, {{"remote_media_id", "m-2"}}, "", ""));
  ASSERT_TRUE(ReuploadEnded(*p_, id));
  ASSERT_EQ(gate_->inputs().size(), 2u);
  EXPECT_EQ(gate_->inputs()[1].request.metadata.at("remote_media_id"), "m-2");
}

// The request takes the non-empty metadata values, the token, record id and
// app id; the job keeps an existing media id only when one is passed.
TEST_F(ReuploadGateTest, MetadataIsMergedIntoTheRequest) {
  auto req = HLSRequest();
  req.metadata = {{"title_uuid", "old"}, {"title", "Keep Me"}};
  req.record_id = "r-0";
  const std::string id = req.id;
  ProcessorTestPeer::AddJob(*p_, req, "completed", 100, WriteHLS(env_.OutputDir(id), "360p"));
  ASSERT_TRUE(p_->ReuploadJobWithMetadata(Jid(id), kToken,
                                          {{"title_uuid", "new"}, {"title", ""}, {"remote_media_id", " m-7 "}},
                                          "r-1", "app-9"));
  ASSERT_TRUE(ReuploadEnded(*p_, id));
  auto r = gate_->inputs().at(0).request;
  EXPECT_EQ(r.metadata.at("title_uuid"), "new");
  EXPECT_EQ(r.metadata.at("title"), "Keep Me");
  EXPECT_EQ(r.metadata.at(models::kAuthTokenKey), kToken);
  EXPECT_EQ(r.record_id, "r-1");
  EXPECT_EQ(r.app_name, "app-9");
  EXPECT_EQ(ProcessorTestPeer::Metadata(*p_, id).at("remote_media_id"), "m-7");
  p_->Shutdown();
  EXPECT_THAT(env_.Logs(), HasSubstr("Starting reupload for job " + id));
  EXPECT_THAT(env_.Logs(), Not(HasSubstr(kToken)));
}

// Ids name folders under outputs/: anything but a canonical UUID is no job,
// and no file is read, uploaded or deleted for it.
TEST_F(ReuploadGateTest, IdsThatAreNoCanonicalUUIDAreNoJob) {
  const std::string lower = NewUUID();
  const std::string upper = str::ToUpper(lower);
  const fs::path data = env_.dir / "data";
  (void)WriteHLS(data / "x", "360p");
  (void)WriteHLS(env_.OutputDir(upper), "360p");
  (void)WriteHLS(env_.OutputDir(lower), "360p");
  for (const std::string& id : {upper, lower}) {
    (void)p_->file_tracker()->LogFileExportWithTiming(id, "/in.mp4", (env_.OutputDir(id) / "master.m3u8").string(),
                                                      "hls", "360p", 1, 2, "", Time::Now(), Time::Now(), {});
  }
  auto files_now = [&] {
    std::set<std::string> all;
    // The export log is saved by a writer thread of its own, whose temporary
    // file may come and go at any time; only the job files matter here.
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (e.path().filename().string().find("export_logs.json") == std::string::npos) all.insert(e.path().string());
    }
    return all;
  };
  const auto before = files_now();

  // Only text that parses as a job id reaches the operations that touch
  // files; the reuse test takes text from the queues and parses it itself.
  for (const std::string& id : {std::string("../x"), std::string("abc"), upper, lower + "/..", lower + "/",
                                std::string(" ") + lower}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(models::JobId::Parse(id));
    auto reuse = p_->JobOutputReusable(id);
    ASSERT_FALSE(reuse);
    EXPECT_EQ(reuse.error().what(), "job not found: " + id);
  }
  auto empty = p_->JobOutputReusable("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "job id is required");

  p_->Shutdown();
  EXPECT_TRUE(gate_->inputs().empty());
  EXPECT_EQ(files_now(), before);
  auto logs = p_->file_tracker()->GetExportLogs(upper, 1, 100);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->logs.size(), 1u);
  for (const std::string& id : {std::string("../x"), upper, lower}) EXPECT_FALSE(ProcessorTestPeer::InTable(*p_, id));

  // The canonical form is a job folder.
  EXPECT_EQ(p_->OutputPathForJob(Jid(lower)), env_.OutputDir(lower).string());
}

TEST_F(ReuploadGateTest, ReuseOnlyOfCompletedJobsWithWholeRenditions) {
  struct Case {
    std::string name;
    std::string status;  // "" = not in the table: rebuilt from its folder
    bool whole;
    std::string want_error;  // "" = reusable
  };
  std::vector<Case> cases = {
      {"completed whole", "completed", true, ""},
      {"completed partial", "completed", false, "job output is incomplete, nothing was published: "},
      {"failed", "failed", true, "job output is not reusable (status: failed)"},
      {"cancelled", "cancelled", true, "job output is not reusable (status: cancelled)"},
      {"removed", "removed", true, "job output is not reusable (status: removed)"},
      {"rebuilt whole", "", true, ""},
      {"rebuilt partial", "", false,
       "job output is incomplete, nothing was published: playlist_360p.m3u8 is unfinished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = HLSRequest();
    const std::string id = req.id;
    auto streaming = WriteHLS(env_.OutputDir(id), "360p", c.whole);
    if (!c.status.empty()) ProcessorTestPeer::AddJob(*p_, req, c.status, 100, streaming);
    auto st = p_->JobOutputReusable(id);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().what();
      EXPECT_EQ(StatusOf(*p_, id), "completed");
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().what(), HasSubstr(c.want_error));
      // A partial folder never stands as a completed job.
      if (c.status.empty()) {
        EXPECT_FALSE(ProcessorTestPeer::InTable(*p_, id));
      }
    }
  }
  const std::string missing = NewUUID();
  auto st = p_->JobOutputReusable(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "job not found: " + missing);
}

// --- rebuild from the folder --------------------------------------------------

TEST_F(ReuploadGateTest, DiscardRemovesTheJobFoldersOfAJobIdOnly) {
  const std::string id = NewUUID();
  const fs::path temp = env_.dir / "temp" / id;
  testing::WriteFile(env_.OutputDir(id) / "720p" / "index.m3u8", "#EXTM3U\n");
  testing::WriteFile(temp / "part.ts", "x");
  testing::WriteFile(env_.dir / "data" / "outputs" / "x" / "keep", "x");

  // Text that is no job id names no folder.
  EXPECT_TRUE(p_->DiscardJobOutput("../outputs/x"));
  EXPECT_TRUE(p_->DiscardJobOutput(""));
  EXPECT_TRUE(fs::exists(env_.dir / "data" / "outputs" / "x" / "keep"));

  ASSERT_TRUE(p_->DiscardJobOutput(id));
  EXPECT_FALSE(fs::exists(env_.OutputDir(id)));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(p_->DiscardJobOutput(id));  // nothing left is no error
}

TEST_F(ReuploadGateTest, FolderFilesAreClassifiedByExtensionAndFolder) {
  const std::string id = NewUUID();
  const fs::path out = env_.OutputDir(id);
  struct Want {
    std::string rel, format, file_type, quality;
  };
  std::vector<Want> wants = {
      // In listing order.
      {"480p/clip_480p.MP4", "mp4", "segment", "480p"},
      {"720p/captions_fr.vtt", "vtt", "subtitle", "captions"},
      {"720p/playlist_720p.m3u8", "hls", "playlist", "720p"},
      {"720p/segment_720p_000.ts", "hls", "segment", "720p"},
      {"720p/thumb.jpg", "hls", "segment", "720p"},
      {"captions/en.vtt", "vtt", "subtitle", "captions"},
      {"dash/manifest.MPD", "dash", "playlist", "dash"},
      {"master.m3u8", "hls", "playlist", "default"},
      {"notes", "hls", "segment", "default"},
      {"subs/de.vtt", "vtt", "subtitle", "subs"},
      {"video.mp4", "mp4", "segment", "default"},
  };
  for (size_t i = 0; i < wants.size(); ++i) testing::WriteFile(out / wants[i].rel, std::string(i + 1, 'x'));

  auto loaded = ProcessorTestPeer::LoadOutputFiles(*p_, id);
  ASSERT_TRUE(loaded) << loaded.error().what();
  std::map<std::string, std::vector<std::string>> by_quality;
  std::vector<std::string> mp4s;
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& w = wants[i];
    by_quality[w.quality].push_back((out / w.rel).string());
    if (w.format == "mp4") mp4s.push_back((out / w.rel).string());
  }
  std::map<std::string, std::vector<std::string>> got_quality;
  for (const auto& [quality, list] : loaded->streaming) {
    for (const auto& f : list) {
      got_quality[quality].push_back(f.path);
      auto it = std::find_if(wants.begin(), wants.end(), [&](const Want& w) { return (out / w.rel).string() == f.path; });
      ASSERT_NE(it, wants.end()) << f.path;
      SCOPED_TRACE(it->rel);
      EXPECT_EQ(f.local_path, f.path);
      EXPECT_EQ(f.size, static_cast<int64_t>(it - wants.begin()) + 1);
      EXPECT_EQ(f.format, it->format);
      EXPECT_EQ(f.quality, it->quality);
      EXPECT_EQ(f.metadata, (std::map<std::string, std::string>{
                                {"job_id", id}, {"quality", it->quality}, {"file_type", it->file_type}}));
    }
  }
  EXPECT_EQ(got_quality, by_quality);
  // MP4 files stand in both lists.
  std::vector<std::string> got_mp4s;
  for (const auto& f : loaded->outputs) got_mp4s.push_back(f.path);
  EXPECT_EQ(got_mp4s, mp4s);

  // A folder without files.
  const std::string bare = NewUUID();
  fs::create_directories(env_.OutputDir(bare) / "720p");
  auto none = ProcessorTestPeer::LoadOutputFiles(*p_, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "no output files found for job " + bare);
  auto reuse = p_->JobOutputReusable(bare);
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error().what(), "no output files found for job " + bare);
}

// Two re-uploads of a job with empty lists (a removed one) may both load its
// folder before either is let through: the files are listed once.
TEST_F(ReuploadGateTest, FolderLoadedTwiceListsEachFileOnce) {
  auto req = HLSRequest();
  const std::string id = req.id;
  const fs::path out = env_.OutputDir(id);
  (void)WriteHLS(out, "360p");
  testing::WriteFile(out / "360p" / "clip_360p.mp4", "mp4");
  ProcessorTestPeer::AddJob(*p_, req, "removed", 100, {});

  ASSERT_TRUE(ProcessorTestPeer::LoadOutputFilesInto(*p_, id));
  ASSERT_TRUE(ProcessorTestPeer::LoadOutputFilesInto(*p_, id));
  auto files = ProcessorTestPeer::Files(*p_, id);
  EXPECT_EQ(files.outputs.size(), 1u);
  ASSERT_EQ(files.streaming.size(), 2u);
  EXPECT_EQ(files.streaming.at("default").size(), 1u);
  EXPECT_EQ(files.streaming.at("360p").size(), 3u);

  ASSERT_TRUE(p_->ReuploadJobWithMetadata(Jid(id), kToken, {{"title_uuid", "t-1"}}, "", ""));
  ASSERT_TRUE(ReuploadEnded(*p_, id));
  ASSERT_EQ(gate_->inputs().size(), 1u);
  EXPECT_EQ(gate_->inputs()[0].files.size(), 4u);
}

// --- removal -------------------------------------------------------------------

TEST_F(ReuploadGateTest, RemovalDeletesOnlyListedFilesAndTheExportLog) {
  auto req = HLSRequest();
  const std::string id = req.id;
  const fs::path out = env_.OutputDir(id);
  auto streaming = WriteHLS(out, "360p");
  testing::WriteFile(out / "360p" / "video_360p.mp4", "mp4");
  testing::WriteFile(out / "notes.txt", "not listed");
  ProcessorTestPeer::AddJob(*p_, req, "completed", 100, streaming,
                            {Rec(out / "360p" / "video_360p.mp4", "mp4", "360p", "video")});
  (void)p_->file_tracker()->LogFileExportWithTiming(id, "/in.mp4", (out / "360p" / "video_360p.mp4").string(), "mp4",
                                                    "360p", 3, 2, "", Time::Now(), Time::Now(), {});

  ASSERT_TRUE(p_->RemoveJob(Jid(id)));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p_, id) == "removed"; }));
  for (const char* gone : {"master.m3u8", "360p/playlist_360p.m3u8", "360p/segment_360p_000.ts", "360p/video_360p.mp4"}) {
    EXPECT_FALSE(fs::exists(out / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(out / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(out / "360p"));
  auto logs = p_->file_tracker()->GetExportLogs(id, 1, 100);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->logs.empty());
  auto files = ProcessorTestPeer::Files(*p_, id);
  EXPECT_TRUE(files.outputs.empty());
  EXPECT_TRUE(files.streaming.empty());
  EXPECT_EQ(Field(*p_, id, "progress"), "100");

  // A removed job is no longer completed: removed again, it refuses.
  auto again = p_->RemoveJob(Jid(id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "job must be completed to remove");
  p_->Shutdown();
  const std::string logs_text = env_.Logs();
  for (const std::string& line : std::vector<std::string>{"Starting removal for job " + id, "Removing 1 output files for job " + id,
        "Deleting output file: " + (out / "360p" / "video_360p.mp4").string(), "Removing streaming files for job " + id,
        "Removing 2 files for quality 360p", "Deleting streaming file: " + (out / "master.m3u8").string(),
        "Removing export logs for job " + id, "Successfully removed export logs for job " + id,
        "Successfully removed job " + id + " and all associated files"}) {
    EXPECT_THAT(logs_text, HasSubstr(line));
  }
}

TEST_F(ReuploadGateTest, RebuiltJobListsItsMP4TwiceAndItsRemovalWarnsOnTheSecondDelete) {
  const std::string id = NewUUID();
  const fs::path mp4 = env_.OutputDir(id) / "360p" / "video_360p.mp4";
  testing::WriteFile(mp4, "mp4");
  ASSERT_TRUE(p_->JobOutputReusable(id));
  ASSERT_TRUE(p_->RemoveJob(Jid(id)));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p_, id) == "removed"; }));
  EXPECT_FALSE(fs::exists(mp4));
  EXPECT_TRUE(fs::is_directory(mp4.parent_path()));
  p_->Shutdown();
  EXPECT_THAT(env_.Logs(), HasSubstr("Deleting output file: " + mp4.string()));
  EXPECT_THAT(env_.Logs(), HasSubstr("Failed to delete streaming file " + mp4.string() + ": "));
}

// A job of an earlier run is removed by what its entries name inside its own
// folder (the rendition, its segments, the master), and by nothing else.
TEST_F(ReuploadGateTest, RemovalOfAJobKnownOnlyFromTheExportLogTakesItsLoggedFiles) {
  const std::string id = NewUUID();
  const fs::path out = env_.OutputDir(id);
  (void)WriteHLS(out, "360p");
  const fs::path unlogged = out / "notes.txt";
  testing::WriteFile(unlogged, "kept");
  const fs::path elsewhere = env_.dir / "elsewhere" / "playlist_360p.m3u8";
  testing::WriteFile(elsewhere, "kept");
  for (const fs::path& named : {out / "360p" / "playlist_360p.m3u8", elsewhere}) {
    (void)p_->file_tracker()->LogFileExportWithTiming(id, "/in.mp4", named.string(), "hls", "360p", 1, 2, "",
                                                      Time::Now(), Time::Now(), {});
  }
  ASSERT_TRUE(p_->RemoveJob(Jid(id)));
  ASSERT_TRUE(WaitFor([&] {
    auto logs = p_->file_tracker()->GetExportLogs(id, 1, 100);
    return logs && logs->logs.empty();
  }));
  p_->Shutdown();
  EXPECT_FALSE(fs::exists(out / "360p" / "playlist_360p.m3u8"));
  EXPECT_FALSE(fs::exists(out / "360p" / "segment_360p_000.ts"));
  EXPECT_FALSE(fs::exists(out / "master.m3u8"));
  EXPECT_TRUE(fs::exists(unlogged)) << "a file no entry accounts for stays";
  EXPECT_TRUE(fs::exists(elsewhere)) << "an entry naming a file outside the job's folder removes nothing there";
  EXPECT_FALSE(ProcessorTestPeer::InTable(*p_, id));
  EXPECT_THAT(env_.Logs(), HasSubstr("Removing 3 output files for job " + id));

  // Its logged files gone already: nothing is removed, and it says so.
  auto q = env_.Make(ProcessorOptions{.uploader = gate_});
  const std::string gone = NewUUID();
  fs::create_directories(env_.OutputDir(gone));
  (void)q->file_tracker()->LogFileExportWithTiming(
      gone, "/in.mp4", (env_.OutputDir(gone) / (gone + "_a.mp4")).string(), "mp4", "a", 1, 2, "", Time::Now(),
      Time::Now(), {});
  auto nothing = q->RemoveJob(Jid(gone));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().IsNotFound());
  EXPECT_THAT(nothing.error().what(), HasSubstr("nothing to remove for job " + gone));
  auto kept = q->file_tracker()->GetExportLogs(gone, 1, 100);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->logs.size(), 1u);
  q->Shutdown();
  p_ = env_.Make(ProcessorOptions{.uploader = gate_});

  // Errors: a job of the table that is not completed, an id known nowhere.
  auto req = HLSRequest();
  ProcessorTestPeer::AddJob(*p_, req, "failed", 40, WriteHLS(env_.OutputDir(req.id), "360p"));
  auto failed = p_->RemoveJob(Jid(req.id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "job must be completed to remove");
  EXPECT_TRUE(fs::exists(env_.OutputDir(req.id) / "master.m3u8"));
  const std::string unknown = NewUUID();
  auto nowhere = p_->RemoveJob(Jid(unknown));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().what(), "job not found: " + unknown);
}

// --- document upload -----------------------------------------------------------

TEST(UploadDocumentFileTest, ForwardsToThePlatformClientsTUSUpload) {
  auto server = tidemill::testing::TusServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().what();
  Env env;
  ProcessorOptions o;
  o.vantyr_client = vantyr::NewVantyrClient((*server)->base_url(), env.log);
  auto p = env.Make(std::move(o));
  const std::string data(300 * 1024, 'd');
  const fs::path doc = env.dir / "Book.epub";
  testing::WriteFile(doc, data);
  const std::string title = NewUUID();

  std::vector<double> progress;
  auto res = p->UploadDocumentFile(Context::Background(), doc.string(), title, kToken, "app-7",
                                   [&](double pct) { progress.push_back(pct); });
  ASSERT_TRUE(res) << res.error().what();
  ASSERT_FALSE(res->MediaID.empty());
  EXPECT_EQ(res->URL, "/files/" + res->MediaID);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100);
  auto stored = files::ReadFile(((*server)->data_dir() / res->MediaID).string());
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_TRUE(*stored == data);
  auto info = Json::parse(testing::ReadFile((*server)->data_dir() / (res->MediaID + ".json")));
  EXPECT_EQ(info["metadata"]["reference_id"], title);

  // The client's error comes back as it is.
  auto missing = p->UploadDocumentFile(Context::Background(), (env.dir / "none.epub").string(), title, kToken, "",
                                       nullptr);
  auto direct = vantyr::NewVantyrClient((*server)->base_url(), nullptr)
                    ->UploadDocument(Context::Background(), (env.dir / "none.epub").string(), title, kToken, "",
                                     nullptr);
  ASSERT_FALSE(missing);
  ASSERT_FALSE(direct);
  EXPECT_EQ(missing.error().what(), direct.error().what());

  auto bare = env.Make();
  auto none = bare->UploadDocumentFile(Context::Background(), doc.string(), title, kToken, "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "Vantyr client not initialized");
}

// --- against s3rver and the fake platform ------------------------------------------

class ReuploadStoreTest : public StoreTest<ReuploadStoreTest> {
 protected:
  ReuploadStoreTest() : StoreTest("https://cdn.example.test/media") {}

  void SetUp() override {
    StoreTest::SetUp();
    platform_.On("PATCH", "media/m-1",
                 FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource("m-1", "media"))));
  }

  bool Uploaded(Processor& p, const std::string& id) {
    EXPECT_TRUE(ReuploadEnded(p, id));
    return Field(p, id, "upload_status") == "uploaded";
  }
};

// A job of an earlier run of the service: its real renditions are found in
// its folder by a new processor, published, and the platform record is
// created, then updated with the duration the renditions tell and without a
// made-up bitrate.
TEST_F(ReuploadStoreTest, JobOfAnEarlierRunIsRebuiltFromItsFolderAndPublished) {
  std::string id;
  {
    auto first = Make();
    auto req = testutil::Request(testutil::Clip(), {testutil::Level("720p", 160, 120)}, "hls");
    id = req.id;
    ASSERT_TRUE(first->StartJob(req));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(*first, id) == "completed"; }, 180s)) << Field(*first, id, "error");
  }
  const fs::path out = env_.OutputDir(id);
  ASSERT_TRUE(fs::exists(out / "master.m3u8"));
  ASSERT_TRUE(fs::exists(out / "720p" / "playlist_720p.m3u8"));

  auto p = Make();  // after a restart: the table is empty
  ASSERT_FALSE(ProcessorTestPeer::InTable(*p, id));
  ASSERT_TRUE(p->ReuploadJobWithMetadata(Jid(id), kToken, {{"title_uuid", title_uuid_}, {"app_id", "app-7"}}, "", ""));
  ASSERT_TRUE(Uploaded(*p, id)) << Field(*p, id, "upload_error");
  EXPECT_EQ(StatusOf(*p, id), "completed");
  EXPECT_EQ(Field(*p, id, "progress"), "100");
  auto listed = p->ListJobs();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                          [&](const models::JobStatus& j) { return j.id == id && j.status == "completed"; }));

  auto files = ProcessorTestPeer::Files(*p, id);
  ASSERT_EQ(files.streaming.count("default"), 1u);
  ASSERT_EQ(files.streaming["default"].size(), 1u);
  EXPECT_EQ(files.streaming["default"][0].path, (out / "master.m3u8").string());
  ASSERT_TRUE(files.streaming.contains("720p"));
  EXPECT_GE(files.streaming["720p"].size(), 2u);
  for (const auto& f : files.streaming["720p"]) EXPECT_EQ(f.quality, "720p");
  EXPECT_EQ(files.streaming.size(), 2u);

  // Every file of the folder is in the store.
  const auto keys = KeysUnder("titles/" + title_uuid_ + "/");
  size_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) on_disk += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(keys.size(), on_disk);
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return str::HasSuffix(k, "/master.m3u8"); }));

  auto posts = platform_.RequestsTo("POST", "media");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), std::string("Bearer ") + kToken);
  Json meta = Json::parse(posts[0].body)["data"]["attributes"]["meta"];
  EXPECT_EQ(meta["title"], "Title from frontend");
  EXPECT_EQ(meta["filename"], "converted_file.m3u8");
  EXPECT_EQ(meta["bitrate"], 128000);
  EXPECT_NEAR(meta["duration"].get<double>(), 2.0, 0.3);
  std::set<std::string> qualities;
  for (const auto& [k, v] : meta["quality"].items()) qualities.insert(k);
  EXPECT_EQ(qualities, (std::set<std::string>{"default", "720p"}));

  // The existing record is updated: the duration the renditions tell, no
  // stand-in bitrate over the record's own.
  ASSERT_TRUE(p->ReuploadJobWithMetadata(Jid(id), kToken, {{"remote_media_id", "m-1"}}, "", ""));
  ASSERT_TRUE(Uploaded(*p, id)) << Field(*p, id, "upload_error");
  EXPECT_EQ(platform_.RequestsTo("POST", "media").size(), 1u);
  auto patches = platform_.RequestsTo("PATCH", "media/m-1");
  ASSERT_EQ(patches.size(), 1u);
  Json patched = Json::parse(patches[0].body)["data"]["attributes"]["meta"];
  EXPECT_FALSE(patched.contains("bitrate")) << patched.dump();
  EXPECT_NEAR(patched["duration"].get<double>(), 2.0, 0.3);
  EXPECT_EQ(Field(*p, id, "remote_media_id"), "m-1");
  p->Shutdown();
  EXPECT_THAT(env_.Logs(), Not(HasSubstr(kToken)));
}

// After a restart a completed job goes where its first upload went: its
// entries carry the title and track, never the token; then its removal frees
// its folder of every file its run made.
TEST_F(ReuploadStoreTest, AfterARestartAJobIsPublishedUnderItsTitleAndRemoved) {
  std::string id;
  {
    auto first = Make();
    auto req = testutil::Request(testutil::Clip(), {testutil::Level("720p", 160, 120)}, "hls",
                                 {{"title_uuid", title_uuid_}, {"track_id", "track-3"}, {"auth_token", kToken}});
    id = req.id;
    ASSERT_TRUE(first->StartJob(req));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(*first, id) == "completed"; }, 180s)) << Field(*first, id, "error");
  }
  EXPECT_EQ(testing::ReadFile(env_.dir / "data" / "export_logs.json").find(kToken), std::string::npos);

  auto p = Make();  // a new service on the same data folder
  ASSERT_FALSE(ProcessorTestPeer::InTable(*p, id));
  ASSERT_EQ(StatusOf(*p, id), "completed");
  ASSERT_TRUE(p->ReuploadJobWithMetadata(Jid(id), kToken, {}, "", "app-7"));
  ASSERT_TRUE(Uploaded(*p, id)) << Field(*p, id, "upload_error");
  const auto keys = KeysUnder("titles/" + title_uuid_ + "/track-3/");
  EXPECT_TRUE(keys.contains("titles/" + title_uuid_ + "/track-3/hls/master.m3u8")) << ::testing::PrintToString(keys);
  EXPECT_TRUE(keys.contains("titles/" + title_uuid_ + "/track-3/hls/playlist_720p.m3u8"));
  EXPECT_TRUE(KeysUnder("transcoded/").empty());
  auto posts = platform_.RequestsTo("POST", "media");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body)["data"]["attributes"]["url"], "/titles/" + title_uuid_ + "/track-3");
  // Never counted past the last file.
  const std::string op = Field(*p, id, "current_operation");
  EXPECT_THAT(op, HasSubstr("(" + std::to_string(keys.size()) + "/" + std::to_string(keys.size()) + ", "));
  p.reset();  // the service exits: its export log reaches its file

  auto q = Make();  // and another restart
  ASSERT_TRUE(q->RemoveJob(Jid(id)));
  const fs::path out = env_.OutputDir(id);
  ASSERT_TRUE(WaitFor([&] {
    auto logs = q->file_tracker()->GetExportLogs(id, 1, 10);
    return logs && logs->logs.empty();
  }));
  q->Shutdown();
  size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0u) << "every file of the run is gone";
  EXPECT_EQ(StatusOf(*q, id), "<job not found>");
}

// A run that fails says why in ffmpeg's own words.
TEST_F(ReuploadStoreTest, AFailedRunKeepsFFmpegsOwnMessage) {
  ProcessorOptions o;
  o.retry_delay = 1ms;
  auto p = env_.Make(std::move(o));
  const fs::path corrupt = env_.dir / "corrupt.mp4";
  testing::WriteFile(corrupt, std::string(4096, 'z'));
  auto req = testutil::Request(corrupt.string(), {testutil::Level("720p", 160, 120)}, "hls");
  ASSERT_TRUE(p->StartJob(req));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*p, req.id) == "failed"; }, 60s));
  const std::string error = Field(*p, req.id, "error");
  EXPECT_THAT(error, HasSubstr("exit status 1: "));
  EXPECT_THAT(error, HasSubstr("Invalid data found when processing input"));
}

// Renditions that tell no duration (the probe finds none): the update leaves
// both unknown values out; without a title the objects go under
// transcoded/<id> and the record fails for the missing title.
TEST_F(ReuploadStoreTest, UnknownValuesAreLeftOutOfTheUpdateAndATitleIsNeededForTheRecord) {
  auto p = Make();
  const std::string id = NewUUID();
  (void)WriteHLS(env_.OutputDir(id), "360p");
  ASSERT_TRUE(p->ReuploadJobWithMetadata(Jid(id), kToken, {{"title_uuid", title_uuid_}, {"remote_media_id", "m-1"}}, "",
                                         "app-7"));
  ASSERT_TRUE(Uploaded(*p, id)) << Field(*p, id, "upload_error");
  auto patches = platform_.RequestsTo("PATCH", "media/m-1");
  ASSERT_EQ(patches.size(), 1u);
  Json meta = Json::parse(patches[0].body)["data"]["attributes"]["meta"];
  EXPECT_FALSE(meta.contains("bitrate"));
  EXPECT_FALSE(meta.contains("duration"));
  EXPECT_EQ(meta["title"], "Title from frontend");

  const std::string other = NewUUID();
  (void)WriteHLS(env_.OutputDir(other), "360p");
  ASSERT_TRUE(p->ReuploadJobWithMetadata(Jid(other), kToken, {{"app_id", "app-7"}}, "", ""));
  ASSERT_TRUE(ReuploadEnded(*p, other));
  EXPECT_EQ(Field(*p, other, "upload_status"), "failed");
  EXPECT_EQ(Field(*p, other, "upload_error"), "title UUID is required to create Vantyr media record");
  EXPECT_EQ(StatusOf(*p, other), "completed");
  EXPECT_EQ(KeysUnder("transcoded/" + other).size(), 3u);
}

}  // namespace
}  // namespace tidemill::processor
