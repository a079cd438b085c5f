// The job API over HTTP on loopback: transcode requests (JSON), job
// answers, query overrides, presets, the export log, health and probing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/job_api_fixture.h"
#include "base/files.h"
#include "base/uuid.h"
#include "support/small_disk.h"

namespace tidemill::api::testing {
namespace {

namespace fs = std::filesystem;
using processor::testutil::Clip;

const char* kJSON = "application/json";

// Builds a transcode body. The path goes through json::Dump, which quotes and escapes it, but
// extra is pasted in as it is before the closing brace. It must therefore start with a comma:
// extra ,"a":1 with input "x" gives {"input_paths":["x"],"format":"mp4","a":1}.
std::string Body(const std::string& input, const std::string& extra = "") {
  return R"({"input_paths":[)" + json::Dump(json::Json(input)) + R"(],"format":"mp4")" + extra + "}";
}

// A one-level ladder small enough for quick real encodes.
const std::string kSmallLadder =
    R"(,"quality":[{"name":"small","width":96,"height":72,"video_bitrate":"100k","audio_bitrate":"64k"}])";

// Returns the id of the job just started, or an empty string when there was no response or the
// answer has no "id". Failures are recorded with EXPECT, which does not stop the caller, so a test
// that goes on to use the id should assert first that it is not empty.
std::string StartedId(const httplib::Result& res) {
  EXPECT_TRUE(res);
  if (!res) return "";
  EXPECT_EQ(res->status, 202) << res->body;
  return ParseBody(res).value("id", "");
}

TEST(JobApiTest, JsonTranscodeRunsToCompletion) {
  JobApi api({.real_ffmpeg = true});
  auto res = api.cli->Post("/api/v1/transcode", Body(Clip(), kSmallLadder), kJSON);
  std::string id = StartedId(res);
  ASSERT_FALSE(id.empty());
  json::Json started = ParseBody(res);
  // The status in the answer is the one at submission; the encode itself runs after the response.
  EXPECT_EQ(started["status"], "pending");
  EXPECT_TRUE(files::IsCanonicalUUID(id));
  // WaitStatus also returns on the other final states, so a failed encode shows here as "failed"
  // with the log, without waiting for the time limit.
  EXPECT_EQ(api.WaitStatus(id, "completed"), "completed") << api.Logs();
  auto st = api.cli->Get("/api/v1/jobs/" + id);
  ASSERT_TRUE(st);
  json::Json status = ParseBody(st);
  ASSERT_TRUE(status["output_files"].is_array());
  // One ladder level in mp4 format gives one output file.
  EXPECT_EQ(status["output_files"].size(), 1u);
  EXPECT_TRUE(fs::exists(status["output_files"][0]["path"].get<std::string>()));

  // The listing, the debug listing and the export log know it now.
  auto list = ParseBody(api.cli->Get("/api/v1/jobs"));
  ASSERT_TRUE(list["jobs"].is_array());
  EXPECT_EQ(list["jobs"][0]["id"], id);
  auto debug = ParseBody(api.cli->Get("/api/v1/debug/jobs"));
  EXPECT_EQ(debug["total_jobs"], 1);
  ASSERT_TRUE(debug["jobs"].is_array());
  // The full key list is compared, so a field added to the debug rows, such as part of the
  // request, makes this fail.
  std::vector<std::string> keys;
  for (auto it = debug["jobs"][0].begin(); it != debug["jobs"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "error", "id", "progress", "status", "updated_at"}));
  auto exports = ParseBody(api.cli->Get("/api/v1/exports/job/" + id));
  ASSERT_TRUE(exports["exports"].is_array());
  // One output file was written, hence one export entry for the job.
  EXPECT_EQ(exports["exports"].size(), 1u);
}

TEST(JobApiTest, FreshServiceAnswers) {
  JobApi api;
  // Two styles of refusal meet here. Cancel, retry and delete pass on the processor's own "job not
  // found" with 400, while status, reupload and remove look the job up first and answer 404 "Job
  // not found". An empty job list is null, but the paged export listing gives an empty array.
  const RequestCase cases[] = {
      {"GET", "/api/v1/jobs", 200, R"({"jobs":null})"},
      {"GET", "/api/v1/debug/jobs", 200, R"({"jobs":null,"total_jobs":0})"},
      {"GET", "/api/v1/exports/job/x", 200, R"({"exports":null})"},
      {"GET", "/api/v1/exports", 200, R"({"logs":[],"total":0,"page":1,"per_page":20,"total_pages":0})"},
      {"GET", "/api/v1/jobs/nope", 404, R"({"error":"Job not found"})"},
      {"POST", "/api/v1/jobs/nope/cancel", 400, R"({"error":"job not found"})"},
      {"POST", "/api/v1/jobs/nope/retry", 400, R"({"error":"job not found"})"},
      {"DELETE", "/api/v1/jobs/nope", 400, R"({"error":"job not found"})"},
      {"POST", "/api/v1/jobs/nope/reupload", 404, R"({"error":"Job not found"})"},
      {"DELETE", "/api/v1/jobs/nope/remove", 404, R"({"error":"Job not found"})"},
  };
  ExpectJSONAnswers(*api.cli, cases);
  // The three actions refused with 400 must also leave an error line that names the job.
  EXPECT_NE(api.Logs().find("error: Failed to cancel job nope: job not found"), std::string::npos);
  EXPECT_NE(api.Logs().find("error: Failed to retry job nope: job not found"), std::string::npos);
  EXPECT_NE(api.Logs().find("error: Failed to delete job nope: job not found"), std::string::npos);
}

TEST(JobApiTest, Health) {
  JobApi api;
  auto res = api.cli->Get("/api/v1/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json::Json body = ParseBody(res);
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["capabilities"], (json::Json{{"browser_auth", true}}));
  auto t = Time::Parse(body["timestamp"].get<std::string>());
  ASSERT_TRUE(t) << body.dump();
  // The time is given in UTC, which the trailing Z marks.
  EXPECT_TRUE(str::HasSuffix(body["timestamp"].get<std::string>(), "Z"));
  // The first 16 characters are the opening brace, the quoted key of 14 and the colon, so this
  // pins "capabilities" as the first key of the raw text, which comparing parsed values would not
  // show.
  EXPECT_EQ(res->body.substr(0, 16), R"({"capabilities":)");
}

TEST(JobApiTest, CancelRetryDeleteOfAJob) {
  JobApi api;
  // The fake ffmpeg's encode sleeps, so the job stays active until cancelled.
  std::string id = StartedId(api.cli->Post(
      "/api/v1/transcode", Body(api.env.Input(), kSmallLadder + R"(,"metadata":{"fake_sleep":"30"})"), kJSON));
  ASSERT_FALSE(id.empty());
  auto retry = api.cli->Post("/api/v1/jobs/" + id + "/retry", "", kJSON);
  EXPECT_EQ(retry->status, 400);
  // The message ends with the current status, which depends on how far the job has got by now, so
  // only its fixed beginning is compared.
  EXPECT_TRUE(str::HasPrefix(ParseBody(retry)["error"].get<std::string>(), "job cannot be retried in status: "));
  auto cancel = api.cli->Post("/api/v1/jobs/" + id + "/cancel", "", kJSON);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(cancel->body, R"({"message":"Job cancelled successfully"})");
  // Asks over HTTP until the job reads "cancelled", so the checks that follow meet a job in its
  // final state.
  EXPECT_EQ(api.WaitStatus(id, "cancelled"), "cancelled");
  // Cancelling is not repeatable: a second request on a cancelled job is an error that names the
  // status.
  auto again = api.cli->Post("/api/v1/jobs/" + id + "/cancel", "", kJSON);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, R"({"error":"job cannot be cancelled in status: cancelled"})");
  auto reupload = api.cli->Post("/api/v1/jobs/" + id + "/reupload", "", kJSON);
  EXPECT_EQ(reupload->status, 400);
  EXPECT_EQ(reupload->body, R"({"error":"Job must be completed to reupload"})");
  // The "/remove" route wants a completed job, while the plain DELETE further down accepts this
  // cancelled one. They are two different operations on the same id.
  auto remove = api.cli->Delete("/api/v1/jobs/" + id + "/remove");
  EXPECT_EQ(remove->status, 400);
  EXPECT_EQ(remove->body, R"({"error":"Job must be completed to remove"})");
  auto del = api.cli->Delete("/api/v1/jobs/" + id + "?delete_files=true");
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, R"({"message":"Job deleted successfully"})");
  // Deletion takes the job out of the lookup as well, so its status is now a 404.
  EXPECT_EQ(api.cli->Get("/api/v1/jobs/" + id)->status, 404);
}

TEST(JobApiTest, RetryOfAFailedJobStarts) {
  JobApi api;
  std::string id = NewUUID();
  models::TranscodeRequest req{.id = id, .input_paths = {api.env.Input()}, .format = "mp4"};
  // Puts a job straight into the processor in the state "failed", so no encode has to be made to
  // fail first. The test covers the start of the retry, not how it ends.
  processor::ProcessorTestPeer::AddJob(*api.processor, req, "failed", 0, {});
  auto res = api.cli->Post("/api/v1/jobs/" + id + "/retry", "", kJSON);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"message":"Job retry started successfully"})");
}

TEST(JobApiTest, ReuploadAndRemovalOfACompletedJob) {
  auto uploader = std::make_shared<RecordingUploader>();
  JobApi api({.real_ffmpeg = true, .uploader = uploader});
  std::string id = StartedId(api.cli->Post("/api/v1/transcode", Body(Clip(), kSmallLadder), kJSON));
  ASSERT_FALSE(id.empty());
  // Reupload and removal are both refused for a job that is not completed, so there is no point in
  // going on without this.
  ASSERT_EQ(api.WaitStatus(id, "completed"), "completed") << api.Logs();
  auto st = ParseBody(api.cli->Get("/api/v1/jobs/" + id));
  // Noted now, because after the removal the job can no longer be asked for its path.
  const std::string output = st["output_files"][0]["path"].get<std::string>();

  // The token arrives in the header with the "Bearer " prefix and must reach the uploader as the
  // metadata value "auth_token" without it.
  httplib::Headers auth = {{"Authorization", "Bearer tok-reupload"}};
  auto res = api.cli->Post("/api/v1/jobs/" + id + "/reupload", auth, "", kJSON);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"message":"Reupload started successfully"})");
  // The answer says that the reupload has started; the uploader is called in the background, so
  // its input has to be waited for.
  ASSERT_TRUE(processor::testutil::WaitFor([&] { return !uploader->inputs().empty(); }));
  auto input = uploader->inputs().front();
  EXPECT_EQ(input.job_id, id);
  EXPECT_EQ(input.request.metadata.at("auth_token"), "tok-reupload");
  // Waits for the reupload to end, so that the removal below does not meet one still running and
  // the log search covers the whole reupload.
  ASSERT_TRUE(processor::testutil::WaitFor(
      [&] { return !processor::ProcessorTestPeer::ReuploadRunning(*api.processor, id); }));
  // The token must not appear in any line logged so far, at any level from debug up.
  EXPECT_EQ(api.Logs().find("tok-reupload"), std::string::npos);

  auto removed = api.cli->Delete("/api/v1/jobs/" + id + "/remove");
  EXPECT_EQ(removed->status, 200);
  EXPECT_EQ(removed->body, R"({"message":"Job and files removed successfully"})");
  // The answer may come before the files and the log entries are gone, so both are polled.
  EXPECT_TRUE(processor::testutil::WaitFor([&] { return !fs::exists(output); }));
  EXPECT_TRUE(processor::testutil::WaitFor(
      [&] { return api.cli->Get("/api/v1/exports/job/" + id)->body == R"({"exports":null})"; }));
}

TEST(JobApiTest, ReuploadWithoutObjectStorageFails) {
  JobApi api;
  std::string id = NewUUID();
  // The job gets an output file so that the request passes the check for outputs and fails at the
  // missing object storage instead.
  models::OutputFile out{.path = api.env.Input("out.mp4"), .format = "mp4"};
  models::TranscodeRequest req{.id = id, .input_paths = {api.env.Input()}, .format = "mp4"};
  processor::ProcessorTestPeer::AddJob(*api.processor, req, "completed", 100, {}, {out});
  auto res = api.cli->Post("/api/v1/jobs/" + id + "/reupload", "", kJSON);
  // The client gets a general text with 500. The cause, the missing storage client, is written to
  // the log alone.
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"Failed to reupload job"})");
  EXPECT_NE(api.Logs().find("error: Failed to reupload job " + id + ": S3 client not initialized"),
            std::string::npos)
      << api.Logs();
}

// A job known only from the export log, as a new service finds it: gone
// with its folder, refused while its folder is not whole, re-uploaded and
// removed once it is.
TEST(JobApiTest, ReuploadAndRemovalOfAJobKnownOnlyFromTheExportLog) {
  auto uploader = std::make_shared<RecordingUploader>();
  JobApi api({.uploader = uploader});
  // Writes an export entry directly to the tracker without giving the processor a job, which is
  // the state a restarted service finds. The source path need not exist. Title and track belong to
  // the platform context, while "preset" is there to show below that it is not carried over.
  auto log_entry = [&](const std::string& id, const fs::path& file, const std::string& format) {
    (void)api.processor->file_tracker()->LogFileExportWithTiming(
        id, "/in/a.mp4", file.string(), format, "720p", 10, 1, "", Time::Now(), Time::Now(),
        {{"preset", "streaming"}, {"title_uuid", "title-1"}, {"track_id", "track-9"}});
  };

  // Its folder gone (deleted with its files): no job, whatever the log says.
  const std::string gone = NewUUID();
  // Names a file in a folder that has no files, so the entry alone is all that is left of this
  // job.
  log_entry(gone, api.env.OutputDir(gone) / (gone + "_720p.mp4"), "mp4");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/jobs/" + gone + "/reupload"}, {"DELETE", "/api/v1/jobs/" + gone + "/remove"}}) {
    auto res = Send(*api.cli, method, path);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, R"({"error":"Job not found"})");
  }

  // A playlist that was never closed: listed, but its output is not whole.
  const std::string open = NewUUID();
  // The playlist lacks the #EXT-X-ENDLIST tag, which in HLS marks a playlist to which no more
  // segments will be added.
  const fs::path open_dir = api.env.OutputDir(open);
  ::tidemill::testing::WriteFile(open_dir / "720p" / "playlist_720p.m3u8", "#EXTM3U\n#EXTINF:2,\nseg.ts\n");
  ::tidemill::testing::WriteFile(open_dir / "720p" / "seg.ts", "ts");
  ::tidemill::testing::WriteFile(open_dir / "master.m3u8", "#EXTM3U\nplaylist_720p.m3u8\n");
  log_entry(open, open_dir / "720p" / "playlist_720p.m3u8", "hls");
  auto res = api.cli->Post("/api/v1/jobs/" + open + "/reupload", "", kJSON);
  EXPECT_EQ(res->status, 400);
  // This refusal comes after the status check, as the later "must be completed" text shows, so the
  // job still counts as completed here although its output is not usable.
  EXPECT_EQ(res->body, R"({"error":"No output files found for this job"})");
  // A rendition on disk that no entry names (a run that failed mid-ladder):
  // the job reads "failed", its output incomplete.
  ::tidemill::testing::WriteFile(open_dir / "480p" / "playlist_480p.m3u8", "#EXTM3U\n");
  // No entry was added and no job was run between the two requests. The status changes because it
  // is worked out from the folder: a 480p rendition is there that the log does not mention.
  auto failed = ParseBody(api.cli->Get("/api/v1/jobs/" + open));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_THAT(failed["error"].get<std::string>(), ::testing::HasSubstr("Output incomplete"));
  res = api.cli->Post("/api/v1/jobs/" + open + "/reupload", "", kJSON);
  EXPECT_EQ(res->status, 400);
  // The same request as before now stops at the status check, which comes before the one for
  // output files.
  EXPECT_EQ(res->body, R"({"error":"Job must be completed to reupload"})");

  // Whole: the rebuilt request carries the platform context of its entries.
  const std::string whole = NewUUID();
  const fs::path mp4 = api.env.OutputDir(whole) / (whole + "_720p.mp4");
  ::tidemill::testing::WriteFile(mp4, "mp4");
  log_entry(whole, mp4, "mp4");
  // With the named file on disk the job counts as completed, and the request for the uploader is
  // rebuilt from the log entry.
  res = api.cli->Post("/api/v1/jobs/" + whole + "/reupload", {{"Authorization", "Bearer tok-1"}}, "", kJSON);
  EXPECT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(processor::testutil::WaitFor([&] { return !uploader->inputs().empty(); }));
  auto input = uploader->inputs().front();
  EXPECT_EQ(input.job_id, whole);
  EXPECT_EQ(input.request.metadata.at("title_uuid"), "title-1");
  EXPECT_EQ(input.request.metadata.at("track_id"), "track-9");
  // The context keys are picked out of the entry rather than copying its metadata wholesale.
  EXPECT_FALSE(input.request.metadata.contains("preset")) << "the entry's own keys stay the entry's";
  ASSERT_TRUE(processor::testutil::WaitFor(
      [&] { return !processor::ProcessorTestPeer::ReuploadRunning(*api.processor, whole); }));

  // Removal of another job known only from the log frees its files.
  const std::string second = NewUUID();
  // A new job is used so that the removal does not depend on what the reupload above did to the
  // other one.
  const fs::path second_mp4 = api.env.OutputDir(second) / (second + "_720p.mp4");
  ::tidemill::testing::WriteFile(second_mp4, "mp4");
  log_entry(second, second_mp4, "mp4");
  auto removed = api.cli->Delete("/api/v1/jobs/" + second + "/remove");
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(removed->body, R"({"message":"Job and files removed successfully"})");
  EXPECT_TRUE(processor::testutil::WaitFor([&] { return !fs::exists(second_mp4); }));
  EXPECT_TRUE(processor::testutil::WaitFor(
      [&] { return api.cli->Get("/api/v1/exports/job/" + second)->body == R"({"exports":null})"; }));
}

// A real service restart between steps: the completed job is listed from
// its entries and folder, re-uploads with its title and track, and its
// removal frees its folder.
TEST(JobApiTest, CompletedJobReuploadsAndIsRemovedAfterARestart) {
  // Stays in scope to the end of the test because its environment holds the temporary folder that
  // the two later services work on.
  JobApi first({.real_ffmpeg = true});
  const std::string data = (first.env.dir / "data").string();
  const std::string body =
      Body(Clip(), kSmallLadder + R"(,"metadata":{"title_uuid":"title-7","track_id":"track-2"})");
  std::string id = StartedId(first.cli->Post("/api/v1/transcode", body, kJSON));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(first.WaitStatus(id, "completed"), "completed") << first.Logs();
  // The file name is the job id, an underscore and the level name, here "small" from the ladder.
  const fs::path mp4 = first.env.OutputDir(id) / (id + "_small.mp4");
  ASSERT_TRUE(fs::exists(mp4));
  // Shuts the processor down first, so that two of them do not work on the same data folder.
  first.Stop();
  // The export log is saved by a writer of its own: the next service starts
  // once the job's entry is on disk, as it is when a service has exited.
  ASSERT_TRUE(processor::testutil::WaitFor([&] {
    std::error_code ec;
    // Looking for the id in the raw text is enough to know that the entry was saved; the existence
    // check before it keeps ReadFile from a file that is not there yet.
    return fs::exists(fs::path(data) / "export_logs.json", ec) &&
           ::tidemill::testing::ReadFile(fs::path(data) / "export_logs.json").find(id) != std::string::npos;
  }));

  auto uploader = std::make_shared<RecordingUploader>();
  // Runs with the fake ffmpeg: listing, reupload and removal work from what is already on disk and
  // need no encode.
  JobApi second({.uploader = uploader, .data_dir = data});
  auto listed = ParseBody(second.cli->Get("/api/v1/jobs"));
  ASSERT_EQ(listed["jobs"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["jobs"][0]["id"], id);
  EXPECT_EQ(listed["jobs"][0]["status"], "completed");

  auto res = second.cli->Post("/api/v1/jobs/" + id + "/reupload", {{"Authorization", "Bearer tok-2"}}, "", kJSON);
  EXPECT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(processor::testutil::WaitFor([&] { return !uploader->inputs().empty(); }));
  auto input = uploader->inputs().front();
  // Title and track were sent with the first service's request. They reach this uploader through
  // the export log, whereas the token comes from the new request's header.
  EXPECT_EQ(input.request.metadata.at("title_uuid"), "title-7");
  EXPECT_EQ(input.request.metadata.at("track_id"), "track-2");
  EXPECT_EQ(input.request.metadata.at("auth_token"), "tok-2");
  ASSERT_EQ(input.files.size(), 1u);
  EXPECT_EQ(input.files[0].path, mp4.string());
  ASSERT_TRUE(processor::testutil::WaitFor(
      [&] { return !processor::ProcessorTestPeer::ReuploadRunning(*second.processor, id); }));
  second.Stop();

  // Started without an uploader, which shows that removing a job does not need object storage.
  JobApi third({.data_dir = data});
  auto removed = third.cli->Delete("/api/v1/jobs/" + id + "/remove");
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_TRUE(processor::testutil::WaitFor([&] { return !fs::exists(mp4); }));
  EXPECT_TRUE(processor::testutil::WaitFor(
      [&] { return third.cli->Get("/api/v1/exports/job/" + id)->body == R"({"exports":null})"; }));
  // With its entries and files gone, nothing is left from which the job could be rebuilt.
  EXPECT_EQ(third.cli->Get("/api/v1/jobs/" + id)->status, 404);
}

// A title or track that cannot become a key segment is refused when the job
// is submitted (body, query or upload form), not after its transcode.
TEST(JobApiTest, UnusableTitleOrTrackIsRefusedAtSubmit) {
  JobApi api;
  const std::string clip = api.env.Input();
  // The text in want is matched against the raw body, not the parsed one, so its quotes carry the
  // backslashes that JSON puts before them.
  struct Case {
    std::string query, extra, want;
  };
  // The values fail for different reasons: a climbing path, a slash and a space. The last one
  // arrives in the query as "x%20y" and is reported decoded, as "x y".
  std::vector<Case> cases = {
      {"", R"(,"metadata":{"title_uuid":"../up"})", R"(invalid title_uuid \"../up\")"},
      {"", R"(,"metadata":{"track_id":"a/b"})", R"(invalid track_id \"a/b\")"},
      {"?title_uuid=x%20y", "", R"(invalid title_uuid \"x y\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + c.extra);
    auto res = api.cli->Post("/api/v1/transcode" + c.query, Body(clip, c.extra), kJSON);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_THAT(res->body, ::testing::HasSubstr(c.want)) << res->body;
  }
  // The content is not a real video, which does not matter: the title in the query has to be
  // refused before anything is transcoded.
  httplib::MultipartFormDataItems form = {{"file", "media", "talk.mp4", "application/octet-stream"}};
  auto up = api.cli->Post("/api/v1/transcode?title_uuid=..", form);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 400);
  EXPECT_THAT(up->body, ::testing::HasSubstr(R"(invalid title_uuid \"..\")"));
  // A null list means that none of the four refused requests left a job behind, not even a failed
  // one.
  auto jobs = api.cli->Get("/api/v1/jobs");
  EXPECT_EQ(jobs->body, R"({"jobs":null})") << "no job was started";
}

// Bodies the binding refuses, with the texts clients know.
TEST(JobApiTest, TranscodeBindingErrors) {
  JobApi api;
  const std::string clip = api.env.Input();
  const std::string dir = (api.env.dir / "input").string();
  struct Case {
    std::string body;
    std::string error;
  };
  // A missing or null list counts as not given and gets the "required" text, while an empty list
  // passes that check and fails a later one. Two missing fields give two lines joined by a
  // newline. "nope" starts like null, so the parser stops at offset 1, where it finds 'o' instead
  // of 'u'.
  const Case cases[] = {
      {"", "request body is empty"},
      {"  \n", "request body is empty"},
      {"{", "JSON body cut short"},
      {R"({"input_paths":["a"],)", "JSON body cut short"},
      {"nope", "unexpected character 'o' at offset 1 in the literal null"},
      {R"({"input_paths":["a"]})",
       "Key: 'TranscodeRequest.Format' Error:Field validation for 'Format' failed on the 'required' tag"},
      {R"({"format":"mp4"})",
       "Key: 'TranscodeRequest.InputPaths' Error:Field validation for 'InputPaths' failed on the 'required' tag"},
      {R"({"input_paths":null,"format":""})",
       "Key: 'TranscodeRequest.InputPaths' Error:Field validation for 'InputPaths' failed on the 'required' tag\n"
       "Key: 'TranscodeRequest.Format' Error:Field validation for 'Format' failed on the 'required' tag"},
      {R"({"input_paths":[],"format":"mp4"})", "at least one input path is required"},
      {R"({"input_paths":"a","format":"mp4"})",
       R"(field "input_paths" must be a list, got a string)"},
      {Body("/no/such/file.mp4"), "input file not found: /no/such/file.mp4"},
      {Body(dir), "input path is not a regular file: " + dir},
      {R"({"format":"mp4","input_paths":[)" + json::Dump(json::Json(clip)) + "," + json::Dump(json::Json(clip)) + "]}",
       "a job takes exactly one input path, got 2: start one job per input file"},
      {Body(clip, R"(,"quality":[{"name":"../up","width":96,"height":72,"audio_bitrate":"64k"}])"),
       "quality name \"../up\" must be 1 to 64 letters, numbers, hyphens, or underscores"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = api.cli->Post("/api/v1/transcode", tc.body, kJSON);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // Compares the whole object, so the answer may hold nothing besides "error".
    EXPECT_EQ(ParseBody(res), (json::Json{{"error", tc.error}}));
  }
  auto list = api.cli->Get("/api/v1/jobs");
  EXPECT_EQ(list->body, R"({"jobs":null})");
}

TEST(JobApiTest, TrailingDataAfterTheBodyIsIgnored) {
  JobApi api;
  // Parsing ends at the closing brace, so " trailing" after it does no harm. A body that ends
  // before its closing brace is refused, as the binding errors above show.
  std::string id = StartedId(api.cli->Post("/api/v1/transcode", Body(api.env.Input(), kSmallLadder) + " trailing", kJSON));
  EXPECT_FALSE(id.empty());
}

TEST(JobApiTest, RelativeInputPathIsPassedOnAbsolute) {
  JobApi api;
  std::string input = api.env.Input("rel.mp4");
  // The service runs in this process and so shares its working directory, which makes a path
  // relative to the test's directory resolve to the same file.
  std::string rel = fs::relative(input, fs::current_path()).string();
  std::string id = StartedId(api.cli->Post("/api/v1/transcode", Body(rel, kSmallLadder), kJSON));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(api.RequestOf(id).input_paths, std::vector<std::string>{input});
}

TEST(JobApiTest, DefaultPresetMissingGivesTheFallbackLadder) {
  JobApi api;
  // The body has neither a ladder nor a preset, so the service falls back to the preset named
  // "good", which the fresh preset folder does not have.
  std::string id = StartedId(api.cli->Post("/api/v1/transcode", Body(api.env.Input()), kJSON));
  ASSERT_FALSE(id.empty());
  models::TranscodeRequest req = api.RequestOf(id);
  // A preset that cannot be found does not fail the request: the built-in three levels are used
  // instead.
  EXPECT_EQ(req.quality, getDefaultQualityProfiles());
  ASSERT_EQ(req.quality.size(), 3u);
  EXPECT_EQ(req.quality[2], (models::QualityProfile{.name = "480p", .width = 854, .height = 480,
                                                    .video_bitrate = "1000k", .audio_bitrate = "96k"}));
  // The request keeps the name of the preset it asked for, even though its ladder did not come
  // from it.
  EXPECT_EQ(req.preset, "good");
  EXPECT_NE(api.Logs().find("warning: Failed to apply preset good: preset 'good' not found"), std::string::npos)
      << api.Logs();
}

TEST(JobApiTest, PresetFromQueryFillsLadderAndFormat) {
  JobApi api;
  const std::string input = api.env.Input();
  std::string id = StartedId(api.cli->Post("/api/v1/transcode?preset=basic", Body(input), kJSON));
  ASSERT_FALSE(id.empty());
  auto basic = api.preset_manager->GetPreset("basic");
  ASSERT_TRUE(basic);
  models::TranscodeRequest req = api.RequestOf(id);
  // The ladder is compared with what the manager returns, so a change to the built-in preset does
  // not break this test.
  EXPECT_EQ(req.quality, basic->quality);
  EXPECT_EQ(req.preset, "basic");
  // A body with its own ladder takes nothing from the preset.
  std::string own = StartedId(api.cli->Post("/api/v1/transcode?preset=basic", Body(input, kSmallLadder), kJSON));
  // The query names the same preset as before, but the body's single "small" level must remain as
  // sent.
  models::TranscodeRequest req2 = api.RequestOf(own);
  ASSERT_EQ(req2.quality.size(), 1u);
  EXPECT_EQ(req2.quality[0].name, "small");
  EXPECT_EQ(req2.metadata.count("preset"), 0u);
}

TEST(JobApiTest, NoPresetManagerStillRuns) {
  JobApi api({.presets = false});
  std::string id = StartedId(api.cli->Post("/api/v1/transcode", Body(api.env.Input()), kJSON));
  ASSERT_FALSE(id.empty());
  // The same three fallback levels as for a missing preset, reached without a manager to ask.
  EXPECT_EQ(api.RequestOf(id).quality.size(), 3u);
  // Without a manager there is no lookup that could fail, so the warning of the missing-preset
  // case must not appear.
  EXPECT_EQ(api.Logs().find("Failed to apply preset"), std::string::npos);
}

// Each query changes the request the processor gets as the table says.
TEST(JobApiTest, QueryOverrides) {
  JobApi api;
  const std::string input = api.env.Input();
  const std::string two_levels =
      R"(,"quality":[{"name":"720p","width":96,"height":72,"audio_bitrate":"64k"},)"
      R"({"name":"480p","width":64,"height":48,"audio_bitrate":"64k"}])";
  struct Case {
    std::string query;
    std::string extra;  // added to the body
    // Runs on a copy of the request the processor holds. An ASSERT inside returns from the check
    // alone, so the remaining rows still run.
    std::function<void(const models::TranscodeRequest&)> check;
  };
  using R = const models::TranscodeRequest&;
  // A row sends its query together with the body and looks at the resulting request. Switches are
  // compared with the exact text "true": "TRUE", "yes" and "1" all leave them off. An empty
  // enable_hls counts as not given, and a qualities value of just commas filters nothing out.
  const Case cases[] = {
      {"enable_hls=TRUE", kSmallLadder,
       [](R r) {
         // A value that is not "true" still creates the streaming settings, with the switch off.
         // That differs from an empty value, which leaves them out altogether.
         ASSERT_TRUE(r.streaming);
         EXPECT_FALSE(r.streaming->enable_hls);
       }},
      {"enable_hls=true&enable_dash=yes", kSmallLadder,
       [](R r) {
         ASSERT_TRUE(r.streaming);
         EXPECT_TRUE(r.streaming->enable_hls);
         EXPECT_FALSE(r.streaming->enable_dash);
       }},
      {"segment_time=abc", kSmallLadder,
       [](R r) {
         ASSERT_TRUE(r.streaming);  // created even though the number is ignored
         EXPECT_EQ(r.streaming->segment_time, 0);
       }},
      {"segment_time=-5&hls_version=%2B4", kSmallLadder,
       [](R r) {
         // "%2B4" decodes to "+4", which is read as 4. The negative segment time is taken over as
         // it is.
         ASSERT_TRUE(r.streaming);
         EXPECT_EQ(r.streaming->segment_time, -5);
         EXPECT_EQ(r.streaming->hls_version, 4);
       }},
      {"enable_hls=", kSmallLadder, [](R r) { EXPECT_FALSE(r.streaming); }},
      {"qualities=,,", two_levels, [](R r) { EXPECT_EQ(r.quality.size(), 2u); }},
      {"qualities=%20480P%20,x", two_levels,
       [](R r) {
         // The value decodes to " 480P ,x". Names are trimmed and compared without regard to case,
         // so 480p stays, 720p goes, and the unknown "x" is ignored because another name matched.
         ASSERT_EQ(r.quality.size(), 1u);
         EXPECT_EQ(r.quality[0].name, "480p");
       }},
      {"title_name=Book", kSmallLadder,
       [](R r) {
         // A title name without a title_uuid is dropped.
         EXPECT_EQ(r.metadata.count("title_name"), 0u);
         EXPECT_EQ(r.metadata.count("title_uuid"), 0u);
       }},
      {"title_uuid=u-1&title_name=Book", kSmallLadder + R"(,"metadata":{"title_uuid":"body"})",
       [](R r) {
         // Here the query wins over the body: "u-1" replaces the body's title_uuid, and with a
         // title_uuid present the name is kept too.
         EXPECT_EQ(r.metadata.at("title_uuid"), "u-1");
         EXPECT_EQ(r.metadata.at("title_name"), "Book");
       }},
      {"upload_to_s3=1", kSmallLadder, [](R r) { EXPECT_FALSE(r.upload_to_s3); }},
      {"upload_to_s3=true", kSmallLadder, [](R r) { EXPECT_TRUE(r.upload_to_s3); }},
      {"record_id=q&app_id=app&resource=res", kSmallLadder,
       [](R r) {
         // app_id fills the app name when the query has no app_name.
         EXPECT_EQ(r.record_id, "q");
         EXPECT_EQ(r.app_name, "app");
         EXPECT_EQ(r.resource, "res");
       }},
      {"record_id=q&app_name=name&app_id=app", kSmallLadder + R"(,"record_id":"body")",
       [](R r) {
         // For record_id it is the other way round: the body's value stays and the query's "q" is
         // ignored. Likewise app_name takes precedence over app_id.
         EXPECT_EQ(r.record_id, "body");
         EXPECT_EQ(r.app_name, "name");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    std::string id = StartedId(api.cli->Post("/api/v1/transcode?" + tc.query, Body(input, tc.extra), kJSON));
    ASSERT_FALSE(id.empty());
    tc.check(api.RequestOf(id));
  }
}

TEST(JobApiTest, QualitiesMatchingNoLevelIsRefused) {
  JobApi api;
  const std::string input = api.env.Input();
  // The body's ladder has just the level "small", so neither query matches anything. Unlike a list
  // with at least one match, this is an error, since it would leave a job without levels.
  for (const std::string query : {"qualities=720p", "qualities=%20720p,%201080p"}) {
    SCOPED_TRACE(query);
    auto res = api.cli->Post("/api/v1/transcode?" + query, Body(input, kSmallLadder), kJSON);
    EXPECT_EQ(res->status, 400);
    // Cuts off "qualities=", which is 10 characters long. The second query then gives " 720p,
    // 1080p": the message repeats the decoded value with its spaces, not the trimmed names.
    std::string text = query.substr(10);
    text = str::ReplaceAll(text, "%20", " ");
    EXPECT_EQ(ParseBody(res), (json::Json{{"error", "no matching quality levels for: " + text}}));
  }
}

TEST(JobApiTest, StreamingRequestIsLogged) {
  JobApi api;
  const std::string input = api.env.Input();
  ASSERT_FALSE(StartedId(api.cli->Post("/api/v1/transcode?enable_dash=true&preset=p1",
                                       Body(input, kSmallLadder), kJSON))
                   .empty());
  // The body is written out because Body() always sends "mp4". Asking for HLS in the format
  // without any streaming setting is accepted, but logged as a warning, with the format spelled as
  // the client sent it.
  auto res = api.cli->Post("/api/v1/transcode?preset=p2",
                           R"({"input_paths":[)" + json::Dump(json::Json(input)) + R"(],"format":"HLS")" +
                               kSmallLadder + "}",
                           kJSON);
  ASSERT_FALSE(StartedId(res).empty());
  EXPECT_NE(api.Logs().find("info: Transcode request preset=p1 format=mp4 hls=false dash=true qualities=1"),
            std::string::npos)
      << api.Logs();
  EXPECT_NE(api.Logs().find("warning: Transcode request preset=p2 format=HLS has no streaming config"),
            std::string::npos)
      << api.Logs();
}

TEST(JobApiTest, BodyTokenIsKeptButNeverShown) {
  JobApi api;
  const std::string secret = "tok-secret-123";
  // The token is sent in both the query and the body, so neither way in may lead to it being
  // echoed or logged.
  auto res = api.cli->Post("/api/v1/transcode?auth_token=" + secret,
                           Body(api.env.Input(), kSmallLadder + R"(,"metadata":{"auth_token":")" + secret + "\"}"),
                           kJSON);
  std::string id = StartedId(res);
  ASSERT_FALSE(id.empty());
  // The processor still needs the token for an upload, so it has to survive in the request while
  // staying out of the answer and the log.
  EXPECT_EQ(api.RequestOf(id).metadata.at("auth_token"), secret);
  EXPECT_EQ(res->body.find(secret), std::string::npos);
  EXPECT_EQ(api.Logs().find(secret), std::string::npos);
}

TEST(JobApiTest, Metadata) {
  JobApi api({.real_ffmpeg = true});
  auto ok = api.cli->Post("/api/v1/metadata", R"({"input_path":)" + json::Dump(json::Json(Clip())) + "}", kJSON);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  json::Json media = ParseBody(ok);
  // Compared with a margin, since the length reported for a clip need not be exactly two seconds.
  EXPECT_NEAR(media["duration"].get<double>(), 2.0, 0.2);
  EXPECT_EQ(media["width"], 192);
  EXPECT_EQ(media["height"], 144);

  const std::string dir = api.env.dir.path().string();
  struct Case {
    std::string body;
    std::string error;
  };
  // These follow the checks of a transcode request: an empty body, a missing field, a wrong type,
  // a missing file and a folder in place of a file are told apart by their text.
  const Case cases[] = {
      {"", "request body is empty"},
      {"{}", "Key: 'MetadataRequest.InputPath' Error:Field validation for 'InputPath' failed on the 'required' tag"},
      {R"({"input_path":5})",
       R"(field "input_path" must be a string, got a number)"},
      {R"({"input_path":"/no/such.mp4"})", "input file not found: /no/such.mp4"},
      {R"({"input_path":)" + json::Dump(json::Json(dir)) + "}", "input path is not a regular file: " + dir},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = api.cli->Post("/api/v1/metadata", tc.body, kJSON);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(ParseBody(res), (json::Json{{"error", tc.error}}));
  }
}

TEST(JobApiTest, PresetRoutes) {
  JobApi api;
  auto list = ParseBody(api.cli->Get("/api/v1/presets"));
  ASSERT_TRUE(list["presets"].is_array());
  EXPECT_FALSE(list["presets"].empty());

  auto basic = api.cli->Get("/api/v1/presets/basic");
  EXPECT_EQ(basic->status, 200);
  json::Json b = ParseBody(basic);
  EXPECT_EQ(b["built_in"], true);
  EXPECT_EQ(b["data"]["name"], "basic");
  // These 12 characters are the brace, the quoted key of 10 and the colon, so "built_in" must come
  // first in the raw text.
  EXPECT_EQ(basic->body.substr(0, 12), R"({"built_in":)");
  EXPECT_EQ(basic->body, json::Dump(b));  // the compact form, in the record's order

  // A custom preset that the following requests change by text replacement. The quotes are part of
  // the search text there, so "d" hits the description's value and nothing else.
  const std::string preset =
      R"({"name":"talks","description":"d","format":"MP4","quality":[{"name":"lo","width":64,"height":48,)"
      R"("video_bitrate":"100k","audio_bitrate":"64k"}]})";
  auto created = api.cli->Post("/api/v1/presets", preset, kJSON);
  EXPECT_EQ(created->status, 201) << created->body;
  // The format was sent as "MP4" and is stored in lower case.
  EXPECT_EQ(ParseBody(created)["data"]["format"], "mp4");
  EXPECT_EQ(ParseBody(api.cli->Get("/api/v1/presets/talks"))["built_in"], false);

  // Defined here but sent at the end of the test, after "talks" has been used for the duplicate
  // and the update. The rows depend on their order: the last GET expects 404 because the row
  // before it deleted the preset.
  const RequestCase cases[] = {
      {"GET", "/api/v1/presets/none", 404, R"({"error":"Preset not found"})"},
      {"DELETE", "/api/v1/presets/basic", 400, R"({"error":"cannot delete built-in preset 'basic'"})"},
      {"DELETE", "/api/v1/presets/none", 404, R"({"error":"preset 'none' not found"})"},
      {"DELETE", "/api/v1/presets/talks", 200, R"({"message":"preset deleted"})"},
      {"GET", "/api/v1/presets/talks", 404, R"({"error":"Preset not found"})"},
  };
  // Posting a name that already exists is refused; changing a preset is left to PUT, as the next
  // request does.
  auto dup = api.cli->Post("/api/v1/presets", preset, kJSON);
  EXPECT_EQ(dup->status, 400);
  auto put = api.cli->Put("/api/v1/presets/talks", str::ReplaceAll(preset, "\"d\"", "\"new\""), kJSON);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(ParseBody(put)["data"]["description"], "new");
  // The name is replaced in the body as well as in the path, so the two agree and the 404 can be
  // put down to the preset not existing.
  auto put_missing = api.cli->Put("/api/v1/presets/ghost", str::ReplaceAll(preset, "talks", "ghost"), kJSON);
  EXPECT_EQ(put_missing->status, 404) << put_missing->body;
  auto bad_level = api.cli->Post("/api/v1/presets", str::ReplaceAll(preset, "\"lo\"", "\"a/b\""), kJSON);
  EXPECT_EQ(bad_level->status, 400);
  EXPECT_EQ(ParseBody(bad_level)["error"], "quality name \"a/b\" must be 1 to 64 letters, numbers, hyphens, or underscores");
  auto bad_json = api.cli->Post("/api/v1/presets", "{", kJSON);
  EXPECT_EQ(bad_json->body, R"({"error":"JSON body cut short"})");
  ExpectJSONAnswers(*api.cli, cases);
}

// A preset write that finds the disk full is the service's failure: 500,
// never 400.
TEST(JobApiTest, PresetWritesOnAFullDiskAnswer500) {
  JobApi api;
  const std::filesystem::path dir = api.env.dir / "presets";
  // Put in place after the preset manager was created on this folder, so its later writes land on
  // the small file system. The size is 64 << 10 = 65536 bytes.
  tidemill::testing::SmallDisk disk(dir, 64 << 10);
  // Mounting may not be possible where the test runs; it is then skipped with the reason rather
  // than failed.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
  {
    std::string fill(4096, 'f');
    FILE* f = std::fopen((dir / "filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Writes blocks of 4096 bytes until one fails, which takes at most about 16 on this disk. The
    // flush is needed because fwrite may just fill a buffer and report success without touching
    // the disk.
    while (std::fwrite(fill.data(), 1, fill.size(), f) == fill.size() && std::fflush(f) == 0) {
    }
    // The filler file stays, which keeps the disk full for the request below.
    std::fclose(f);
  }
  const std::string preset =
      R"({"name":"talks","description":"d","format":"MP4","quality":[{"name":"lo","width":64,"height":48,)"
      R"("video_bitrate":"100k","audio_bitrate":"64k"}]})";
  auto created = api.cli->Post("/api/v1/presets", preset, kJSON);
  EXPECT_EQ(created->status, 500) << created->body;
  // The answer also has to name the cause, so that a user can tell a full disk from a bad preset.
  EXPECT_NE(created->body.find("no space left on device"), std::string::npos) << created->body;
}

TEST(JobApiTest, PresetRoutesWithoutManager) {
  JobApi api({.presets = false});
  const std::string off = R"({"error":"Preset manager not available"})";
  // The five routes give the same 503. "basic" is a built-in name elsewhere, so the answer must
  // come from the missing manager and not from a lookup.
  const RequestCase cases[] = {
      {"GET", "/api/v1/presets", 503, off},   {"GET", "/api/v1/presets/basic", 503, off},
      {"POST", "/api/v1/presets", 503, off},  {"PUT", "/api/v1/presets/basic", 503, off},
      {"DELETE", "/api/v1/presets/basic", 503, off},
  };
  ExpectJSONAnswers(*api.cli, cases);
}

TEST(JobApiTest, ExportPaging) {
  JobApi api;
  auto& tracker = *api.processor->file_tracker();
  // Entries 0 to 39 go to job-a and 40 to 44 to job-b, which makes 45 in total and 5 for the
  // filtered case.
  for (int i = 0; i < 45; ++i) {
    (void)tracker.LogFileExportWithTiming(i < 40 ? "job-a" : "job-b", "/in/a.mp4", "/out/" + std::to_string(i),
                                          "mp4", "720p", 100, 2, "", Time::Now(), Time::Now(), {});
  }
  struct Case {
    std::string query;
    int64_t page, per_page, total, total_pages;
    size_t rows;
  };
  // Pages are rounded up: 45 entries at 20 per page give 3 pages, the last with 5 rows. Values out
  // of range or not whole numbers fall back to the defaults, so per_page=500 gives 20, not the
  // accepted 100. A page past the end is no error but has no rows. For job-b, 5 entries at 2 per
  // page leave 1 on page 3.
  const Case cases[] = {
      {"", 1, 20, 45, 3, 20},
      {"?page=0&per_page=500", 1, 20, 45, 3, 20},
      {"?page=-3&per_page=0", 1, 20, 45, 3, 20},
      {"?page=x&per_page=1.5", 1, 20, 45, 3, 20},
      {"?per_page=100", 1, 100, 45, 1, 45},
      {"?page=3", 3, 20, 45, 3, 5},
      {"?page=9", 9, 20, 45, 3, 0},
      {"?job_id=job-b&per_page=2&page=3", 3, 2, 5, 3, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = api.cli->Get("/api/v1/exports" + tc.query);
    ASSERT_EQ(res->status, 200);
    json::Json b = ParseBody(res);
    EXPECT_EQ(b["page"], tc.page);
    EXPECT_EQ(b["per_page"], tc.per_page);
    EXPECT_EQ(b["total"], tc.total);
    EXPECT_EQ(b["total_pages"], tc.total_pages);
    // This holds for the page past the end too: its logs are an empty array, not null.
    ASSERT_TRUE(b["logs"].is_array());
    EXPECT_EQ(b["logs"].size(), tc.rows);
  }
  json::Json stats = ParseBody(api.cli->Get("/api/v1/exports/stats"));
  // The statistics count the entries of both jobs, with no paging.
  EXPECT_EQ(stats["total_files"], 45);
  EXPECT_EQ(stats["formats"], (json::Json{{"mp4", 45}}));
  json::Json job = ParseBody(api.cli->Get("/api/v1/exports/job/job-b"));
  EXPECT_EQ(job["exports"].size(), 5u);
}

}  // namespace
}  // namespace tidemill::api::testing
