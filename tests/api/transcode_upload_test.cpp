// Uploads to POST /transcode over HTTP: the multipart form read to disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/job_api_fixture.h"
#include "http/multipart.h"

namespace tidemill::api::testing {
namespace {

namespace fs = std::filesystem;
using processor::testutil::WaitFor;

std::vector<std::string> Entries(const fs::path& dir) { return tidemill::testing::EntryNames(dir); }

// The file part comes first and the extra fields follow it, so the tests that pass fields also
// show that values arriving after the file's data are still read. A failed connection gives an
// empty result, which callers check or dereference at their own risk.
httplib::Result Upload(JobApi& api, const std::string& filename, const std::string& content,
                       const std::string& query = "", httplib::MultipartFormDataItems extra = {}) {
  httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
  for (auto& i : extra) items.push_back(std::move(i));
  return api.cli->Post("/api/v1/transcode" + query, items);
}

TEST(TranscodeUploadTest, RealUploadRunsToCompletion) {
  JobApi api({.real_ffmpeg = true});
  auto clip = tidemill::testing::ReadFile(processor::testutil::Clip());
  // A one-level preset keeps the real encode small.
  presets::Preset tiny;
  tiny.name = "tiny";
  tiny.format = "mp4";
  tiny.quality = {{.name = "tiny", .width = 96, .height = 72, .video_bitrate = "100k", .audio_bitrate = "64k"}};
  ASSERT_TRUE(api.preset_manager->CreatePreset(tiny));
  // The preset is named in the query string, while the body carries just the file.
  auto res = Upload(api, "clip.mp4", clip, "?preset=tiny");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  std::string id = ParseBody(res)["id"].get<std::string>();
  EXPECT_EQ(api.WaitStatus(id, "completed"), "completed") << api.Logs();
  // The upload stays in the drop folder unchanged after its job has finished.
  EXPECT_EQ(tidemill::testing::ReadFile(api.DropDir() / "clip.mp4"), clip);
}

TEST(TranscodeUploadTest, FileNameIsReducedAndTheRequestBuilt) {
  JobApi api;
  // `sent` is the file name in the form and `saved` the name expected in the drop folder. The last
  // part of the path counts, with both slashes and backslashes as separators and a trailing slash
  // dropped, so `dir/` is saved as `dir`.
  struct Case {
    std::string sent;
    std::string saved;
  };
  const Case cases[] = {
      {"talk.mp3", "talk.mp3"},
      {"a/b/deep.mp3", "deep.mp3"},
      {"../../up.mp3", "up.mp3"},
      {R"(C:\\Users\\me\\win.mp3)", "win.mp3"},  // escaped backslashes in the header
      {"dir/", "dir"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sent);
    // The content differs per case, so a file saved under another case's name would be noticed.
    auto res = Upload(api, tc.sent, "data of " + tc.saved, "",
                      {{"auth_token", "form-secret", "", ""}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    EXPECT_EQ(tidemill::testing::ReadFile(api.DropDir() / tc.saved), "data of " + tc.saved);
    models::TranscodeRequest req = api.RequestOf(ParseBody(res)["id"].get<std::string>());
    EXPECT_EQ(req.input_paths, std::vector<std::string>{(api.DropDir() / tc.saved).string()});
    EXPECT_EQ(req.metadata, (std::map<std::string, std::string>{{"auth_token", "form-secret"},
                                                               {"description", "Uploaded via web UI"},
                                                               {"title", tc.saved}}));
    EXPECT_EQ(req.format, "");
    EXPECT_EQ(req.preset, "good");
    EXPECT_EQ(req.quality.size(), 3u);  // no "good" preset: the fallback ladder
    // The token is kept in the request's metadata, as checked above, but must not be sent back in
    // the answer. The check after the loop asks the same of the logs.
    EXPECT_EQ(res->body.find("form-secret"), std::string::npos);
  }
  EXPECT_EQ(Entries(api.DropDir()),
            (std::vector<std::string>{"deep.mp3", "dir", "talk.mp3", "up.mp3", "win.mp3"}));
  EXPECT_EQ(api.Logs().find("form-secret"), std::string::npos);
}

TEST(TranscodeUploadTest, RefusedNamesLeaveNothing) {
  JobApi api;
  const std::string invalid =
      R"({"error":"Invalid file name: the uploaded file needs a name other than \"\", \".\" or \"..\""})";
  // Each name reduces to one of the three refused ones: `a/..` to `..`, `x/./` to `.`, and `/` to
  // the empty name.
  for (const std::string name : {"", ".", "..", "a/..", "/", "x/./"}) {
    SCOPED_TRACE(name);
    // Sent by hand: the client leaves an empty file name out altogether.
    auto res = api.cli->Post("/api/v1/transcode",
                             "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                                 "\"\r\n\r\ndata\r\n--b--\r\n",
                             "multipart/form-data; boundary=b");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, invalid);
  }
  EXPECT_TRUE(Entries(api.DropDir()).empty());
  // No job was made either. An empty list is written as `null`.
  EXPECT_EQ(api.cli->Get("/api/v1/jobs")->body, R"({"jobs":null})");
}

TEST(TranscodeUploadTest, FormWithoutAFile) {
  JobApi api;
  // Neither form has a file in the field `file`: one holds just a text field, the other a file
  // under another name.
  httplib::MultipartFormDataItems only_token = {{"auth_token", "t", "", ""}};
  httplib::MultipartFormDataItems other_file = {{"doc", "x", "doc.pdf", "application/pdf"}};
  for (const auto& items : {only_token, other_file}) {
    auto res = api.cli->Post("/api/v1/transcode", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"No file uploaded"})");
  }
  auto no_boundary = api.cli->Post("/api/v1/transcode", "x", "multipart/form-data");
  EXPECT_EQ(no_boundary->status, 400);
  EXPECT_EQ(no_boundary->body, R"({"error":"No file uploaded"})");
  // The request itself is complete, but its form ends without the closing boundary. This is a
  // malformed body and not a lost connection, so the client still gets an answer.
  auto cut = api.cli->Post("/api/v1/transcode",
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.mp3\"\r\n\r\nabc",
                           "multipart/form-data; boundary=b");
  EXPECT_EQ(cut->status, 400);
  EXPECT_TRUE(Entries(api.DropDir()).empty());  // not even a temporary file
  // The client gets the short message, while the log line goes on with the reason.
  EXPECT_NE(api.Logs().find("error: Failed to get uploaded file: "), std::string::npos);
}

TEST(TranscodeUploadTest, ReplacesAnEarlierFileNoActiveJobReadsAndStreamsLargeOnes) {
  JobApi api;
  auto first = Upload(api, "talk.mp3", "first version");
  ASSERT_EQ(first->status, 202);
  // Once its job is no longer active, nothing reads the first file.
  const std::string first_id = ParseBody(first)["id"].get<std::string>();
  // Cancelling is what frees the name. While the job is active, a second upload would be saved
  // under another one.
  ASSERT_EQ(api.cli->Post("/api/v1/jobs/" + first_id + "/cancel")->status, 200);
  // 8 MiB, far more than one network read, so the file arrives in many pieces.
  std::string big(8u << 20, '\0');
  // A varied pattern makes a lost, repeated or swapped piece visible, which a file of equal bytes
  // would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  // A boundary-like run inside the file must stay file data.
  big.replace(1000, 6, "\r\n--\r\n");
  auto res = Upload(api, "talk.mp3", big);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  // Compared inside `EXPECT_TRUE` so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(tidemill::testing::ReadFile(api.DropDir() / "talk.mp3") == big);
  EXPECT_EQ(Entries(api.DropDir()), std::vector<std::string>{"talk.mp3"});
  EXPECT_EQ(ParseBody(res)["input_paths"], json::Json::array({(api.DropDir() / "talk.mp3").string()}));
}

// The duration ffprobe reads from a media file, in seconds.
double ProbedSeconds(const std::string& path) {
  // The output options strip section and key names, leaving a bare number for `stod`. Empty output
  // makes `stod` throw, which fails the test.
  const std::string out = processor::testutil::RunCapture(
      "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path});
  return std::stod(out);
}

TEST(TranscodeUploadTest, SameNameWhileAJobReadsTheFirstGoesUnderAFreeName) {
  JobApi api({.real_ffmpeg = true});
  // One slot has to be set before the first job starts, or the uploads' jobs would run beside the
  // blocker and could finish too early.
  api.processor->SetMaxConcurrentJobs(1);
  presets::Preset tiny;
  tiny.name = "tiny";
  tiny.format = "mp4";
  tiny.quality = {{.name = "tiny", .width = 96, .height = 72, .video_bitrate = "100k", .audio_bitrate = "64k"}};
  ASSERT_TRUE(api.preset_manager->CreatePreset(tiny));
  const std::string two_seconds = tidemill::testing::ReadFile(processor::testutil::Clip());
  // The two clips differ in length, one second against two, so the duration of an output tells
  // which file its job read.
  const fs::path short_clip = api.env.dir / "one.mp4";
  processor::testutil::RunCapture("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "testsrc=size=96x72:rate=25:duration=1", "-c:v", "libx264", "-preset",
                                             "ultrafast", "-pix_fmt", "yuv420p", "-y", short_clip.string()});
  const std::string one_second = tidemill::testing::ReadFile(short_clip);

  // A job on the only slot keeps both uploads' jobs waiting meanwhile.
  auto blocker = api.cli->Post(
      "/api/v1/transcode", json::Dump(json::Json{{"input_paths", {processor::testutil::Clip()}}, {"format", "mp4"}}),
      "application/json");
  ASSERT_EQ(blocker->status, 202) << blocker->body;
  auto first = Upload(api, "talk.mp4", two_seconds, "?preset=tiny");
  auto second = Upload(api, "talk.mp4", one_second, "?preset=tiny");
  ASSERT_EQ(first->status, 202) << first->body;
  ASSERT_EQ(second->status, 202) << second->body;
  const fs::path talk = api.DropDir() / "talk.mp4";
  const fs::path talk2 = api.DropDir() / "talk (2).mp4";
  // The waiting job counts as a reader of `talk.mp4`, so the first file keeps its name and content
  // and the second becomes `talk (2).mp4`.
  EXPECT_EQ(ParseBody(first)["input_paths"], json::Json::array({talk.string()}));
  EXPECT_EQ(ParseBody(second)["input_paths"], json::Json::array({talk2.string()}));
  EXPECT_TRUE(tidemill::testing::ReadFile(talk) == two_seconds);
  EXPECT_TRUE(tidemill::testing::ReadFile(talk2) == one_second);
  // This frees the slot, and the two waiting jobs can run.
  ASSERT_EQ(api.cli->Post("/api/v1/jobs/" + ParseBody(blocker)["id"].get<std::string>() + "/cancel")->status, 200);

  // Each job renders its own file.
  for (const auto& [res, seconds] : {std::pair{&first, 2.0}, std::pair{&second, 1.0}}) {
    const std::string id = ParseBody(*res)["id"].get<std::string>();
    ASSERT_EQ(api.WaitStatus(id, "completed"), "completed") << api.Logs();
    auto status = ParseBody(api.cli->Get("/api/v1/jobs/" + id));
    ASSERT_EQ(status["output_files"].size(), 1u) << status.dump();
    // The margin allows for rounding to frames and audio padding, and is still far too small to
    // confuse one second with two.
    EXPECT_NEAR(ProbedSeconds(status["output_files"][0]["path"].get<std::string>()), seconds, 0.2) << id;
  }

  // No active job reads talk.mp4 any more: a third upload replaces it.
  auto third = Upload(api, "talk.mp4", one_second, "?preset=tiny");
  ASSERT_EQ(third->status, 202) << third->body;
  // The plain name is used again although `talk (2).mp4` still exists: what matters is whether an
  // active job reads the file of that name.
  EXPECT_EQ(ParseBody(third)["input_paths"], json::Json::array({talk.string()}));
  EXPECT_TRUE(tidemill::testing::ReadFile(talk) == one_second);
}

TEST(TranscodeUploadTest, DiskFailuresAnswer500AndLeaveNoTemporaryFile) {
  {
    JobApi api;
    // A regular file in the folder's place makes creating the folder fail even for a user whose
    // rights are not limited by file modes.
    tidemill::testing::WriteFile(api.DropDir(), "a file where the drop folder belongs");
    auto res = Upload(api, "talk.mp3", "data");
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"({"error":"Failed to create ingest directory"})");
    EXPECT_NE(api.Logs().find("error: Failed to create ingest directory: "), std::string::npos);
  }
  {
    JobApi api;
    // A file cannot be renamed over a folder, so the upload is read completely and fails at the
    // last step.
    fs::create_directories(api.DropDir() / "taken.mp3" / "inside");
    auto res = Upload(api, "taken.mp3", "data");
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"({"error":"Failed to save file"})");
    EXPECT_NE(api.Logs().find("error: Failed to save uploaded file: "), std::string::npos);
    // Just the folder that was there remains, so the temporary file was removed after the failure.
    EXPECT_EQ(Entries(api.DropDir()), std::vector<std::string>{"taken.mp3"});
  }
}

// An upload cut off by the client leaves no temporary file and no final one.
TEST(TranscodeUploadTest, AbortedUploadLeavesNothing) {
  JobApi api;
  // A plain socket is used because the HTTP client would send the whole body. Here the test stops
  // partway and closes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(api.server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The header announces 10000000 bytes and 256 KiB of file data follow, so the server keeps
  // waiting for more.
  std::string head =
      "POST /api/v1/transcode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 10000000\r\n\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"aborted.mp3\"\r\n\r\n" +
      std::string(256u << 10, 'x');
  // `MSG_NOSIGNAL` turns a connection closed by the server into an error return, where `SIGPIPE`
  // would end the whole test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // While it arrives, an upload is written under a name starting with `.upload-`.
  auto has_temp = [&] {
    for (const auto& n : Entries(api.DropDir())) {
      if (n.starts_with(".upload-")) return true;
    }
    return false;
  };
  // Seeing the temporary file before closing is essential: a folder that had stayed empty all
  // along would pass the last check too.
  EXPECT_TRUE(WaitFor(has_temp));  // the upload is being written as it arrives
  ::close(fd);
  // The server notices the close in its own time, so the test waits for the folder to become
  // empty.
  EXPECT_TRUE(WaitFor([&] { return Entries(api.DropDir()).empty(); }));
}

}  // namespace
}  // namespace tidemill::api::testing
