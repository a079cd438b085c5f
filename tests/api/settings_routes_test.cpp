/*
 * Drives the settings routes of a running server over loopback HTTP and compares each answer with
 * what the change left behind in the shared configuration, the processor and the files of the data
 * folder. Each test first shapes a ServiceTree, then builds the server, runs it and takes a
 * client. Home, working folder and folder options are copied into the services when the server is
 * built, so they must be set before that. The configuration is one shared object, so a test reads
 * from its tree what a request changed in the service.
 */
#include "api/settings_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "drop/scan.h"
#include "ffmpeg/ffmpeg.h"
#include "processor/processor.h"
#include "queues/queue_processor.h"
#include "service_fixture.h"
#include "support/test_paths.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The refused bodies go first, while the limit is still at its starting value of 1, so a refused
// request that slipped through would show. The accepted values follow on the same service.
TEST(ProcessingRouteTest, StoresClampsAndRefuses) {
  ServiceTree tree;
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // for 400
  };
  // Zero, negative, null and absent values share one message, while a value of the wrong kind is
  // answered with the range and what was received. "far below" spells the key in other case and
  // still reaches the same field, and its error names the lower-case key. In "not json" the n fits
  // the start of null, so the first wrong character is the o at offset 1.
  const Case cases[] = {
      {"zero", R"({"max_concurrent_jobs":0})", 400, "max_concurrent_jobs is required"},
      {"negative", R"({"max_concurrent_jobs":-3})", 400, "max_concurrent_jobs is required"},
      {"missing key", R"({"other":4})", 400, "max_concurrent_jobs is required"},
      {"null", R"({"max_concurrent_jobs":null})", 400, "max_concurrent_jobs is required"},
      // A value that is no integer is answered with the limit's own range.
      {"text", R"({"max_concurrent_jobs":"abc"})", 400,
       R"(field "max_concurrent_jobs" must be an integer from 1 to 16, got a string)"},
      {"fraction", R"({"max_concurrent_jobs":2.5})", 400,
       R"(field "max_concurrent_jobs" must be an integer from 1 to 16, got number 2.5)"},
      {"beyond 64 bits", R"({"max_concurrent_jobs":99999999999999999999})", 400,
       R"(field "max_concurrent_jobs" must be an integer from 1 to 16, got number 99999999999999999999)"},
      {"far below", R"({"Max_Concurrent_Jobs":-99999999999999999999})", 400,
       R"(field "max_concurrent_jobs" must be an integer from 1 to 16, got number -99999999999999999999)"},
      {"beyond a float", R"({"max_concurrent_jobs":1e400})", 400,
       R"(field "max_concurrent_jobs" must be an integer from 1 to 16, got number 1e400)"},
      {"flag", R"({"max_concurrent_jobs":true})", 400,
       R"(field "max_concurrent_jobs" must be an integer from 1 to 16, got a boolean)"},
      {"not an object", R"([4])", 400, "the JSON value must be an object, got a list"},
      {"not JSON", "not json", 400, "unexpected character 'o' at offset 1 in the literal null"},
      {"no body", "", 400, "request body is empty"},
      {"cut body", R"({"max_concurrent_jobs":)", 400, "JSON body cut short"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = SendBody(*cli, "PUT", "/api/v1/config/processing", tc.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    // The whole object is compared, so an additional member beside the error would fail too.
    EXPECT_EQ(ParsedBody(res), (json::Json{{"error", tc.error}}));
  }
  // Nothing of the refused requests reached the settings or the disk.
  EXPECT_EQ(tree.config()->MaxConcurrentJobs(), 1);
  // A missing file also shows that starting the service does not write the default limit.
  EXPECT_FALSE(fs::exists(tree / "data" / ".max_concurrent_jobs"));

  // Too large is treated differently from too small: 40 is accepted and lowered to the cap of 16,
  // where 0 was refused.
  auto res = SendBody(*cli, "PUT", "/api/v1/config/processing", R"({"max_concurrent_jobs":40})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const int cpus = ffmpeg::CpuCount();
  // Compared as text, which fixes the order of the members and the spacing as well. The processor
  // count differs between machines, so the effective thread count is computed here for 16 jobs
  // instead of written out. Doubled braces are literal braces to fmt.
  const std::string want = fmt::format(
      R"({{"data":{{"cpu_count":{},"ffmpeg_threads":0,"ffmpeg_threads_effective":{},"max_concurrent_jobs":16,)"
      R"("max_concurrent_jobs_cap":16,"min_concurrent_jobs":1}}}})",
      cpus, ffmpeg::ThreadCount(0, 16, cpus));
  EXPECT_EQ(res->body, want);
  // The file gets the lowered value, not the 40 that was sent.
  EXPECT_EQ(ReadFile(tree / "data" / ".max_concurrent_jobs"), "16\n");
  EXPECT_EQ(tree.config()->MaxConcurrentJobs(), 16);
  // The running processor takes the new limit without a restart.
  EXPECT_EQ(server->processor()->slots().max(), 16);

  // Going from 16 down to 3 shows that the limit can also shrink, and that the file is replaced,
  // not appended to.
  res = SendBody(*cli, "PUT", "/api/v1/config/processing", R"({"max_concurrent_jobs":3})");
  ASSERT_TRUE(res);
  EXPECT_EQ(ParsedBody(res)["data"]["max_concurrent_jobs"], 3);
  EXPECT_EQ(server->processor()->slots().max(), 3);
  EXPECT_EQ(ReadFile(tree / "data" / ".max_concurrent_jobs"), "3\n");
}

// The limit has to be on disk before it counts: when the write fails, configuration and processor
// both stay at 1, so the service never runs with a limit the next start would not find.
TEST(ProcessingRouteTest, AFailedWriteChangesNothingInMemory) {
  ServiceTree tree;
  // Nothing can be created below a regular file, so storing the limit fails whatever rights the
  // test runs with.
  WriteFile(tree / "data", "a regular file where the data folder belongs");
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  auto res = SendBody(*cli, "PUT", "/api/v1/config/processing", R"({"max_concurrent_jobs":4})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // Only the presence of a text is checked, not its wording.
  EXPECT_FALSE(ParsedBody(res)["error"].get<std::string>().empty());
  EXPECT_EQ(tree.config()->MaxConcurrentJobs(), 1);
  EXPECT_EQ(server->processor()->slots().max(), 1);
}

TEST(ProcessingRouteTest, ConcurrentChangesLeaveTheFileAndTheSettingsAgreeing) {
  ServiceTree tree;
  auto server = tree.NewTestServer();
  RunningServer run(server);
  // Each round lets four clients change the limit at once; whichever wins,
  // the file the next start reads holds what the service now runs with.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::jthread> clients;
    for (int i = 1; i <= 4; ++i) {
      // Each thread has a client of its own, so the requests can overlap. The numbers are captured
      // by value because the loops move on. Round 2 sends 3, 4, 5 and 6, and the highest value of
      // all rounds is 4 + 5 = 9, so the cap of 16 never blurs which request won.
      clients.emplace_back([&run, i, round] {
        auto cli = run.Client();
        auto res = SendBody(*cli, "PUT", "/api/v1/config/processing",
                            fmt::format(R"({{"max_concurrent_jobs":{}}})", i + round));
        EXPECT_TRUE(res && res->status == 200);
      });
    }
    // Destroying a jthread joins it, so all four requests are finished before the state is read.
    clients.clear();
    // Any of the four may have been last, so file and processor are compared with the
    // configuration and not with a fixed number.
    const int64_t now = tree.config()->MaxConcurrentJobs();
    EXPECT_EQ(ReadFile(tree / "data" / ".max_concurrent_jobs"), fmt::format("{}\n", now));
    EXPECT_EQ(server->processor()->slots().max(), now);
  }
}

// A project folder the AI-tools client accepts, with an interpreter that
// answers --version at once.
void MakeFakeAITool(const fs::path& project) {
  WriteFile(project / "src" / "vantyr_ai" / "__init__.py", "");
  const fs::path python = project / "python";
  WriteFile(python, "#!/bin/sh\necho 'Python 3.11.2'\n");
  // The script is started by its path, which needs the execute bit. The call replaces the whole
  // mode, giving 0750.
  fs::permissions(python, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(ConfigRouteTest, AnswersTheConfigurationObject) {
  ServiceTree tree;
  auto& cfg = *tree.config();
  // The vyn section has no API address here, so its answer takes this one, and the admin address
  // is the same with /api/v1/ cut off.
  cfg.vantyr.api_url = "https://api.example.test/api/v1/";
  // An empty app id is answered as "1".
  cfg.vyn.tv_app_id = "";
  // The surrounding spaces must be gone in the answer.
  cfg.vyn.auth_client_id = " tidemill ";
  cfg.ffmpeg.threads = 2;
  // The shared fake tool, run by Debian's interpreter.
  const fs::path fake_tool = tidemill::testing::SourceDir() / "tests" / "support" / "fake_ai_tool";
  cfg.ai_tools.enabled = true;
  cfg.ai_tools.project_path = fake_tool.string();
  cfg.ai_tools.python_path = "/usr/bin/python3";
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();

  auto res = cli->Get("/api/v1/config");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = ParsedBody(res);

  // Collects the names of the sections, so one added or dropped fails here even if no other check
  // looks at it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ai_tools", "auth", "path_warnings", "processing", "storage", "vantyr",
                                            "vyn"}));
  EXPECT_EQ(body["vantyr"], (json::Json{{"api_url", "https://api.example.test/api/v1/"}}));
  EXPECT_EQ(json::Dump(body["vyn"]),
            R"({"admin_url":"https://api.example.test","admin_url_configured":false,)"
            R"("api_url":"https://api.example.test/api/v1/","auth_client_id":"tidemill",)"
            R"("auth_login_path":"/login/external","tv_app_id":"1"})");
  EXPECT_EQ(json::Dump(body["auth"]), R"({"browser_login":true,"mode":"admin"})");
  // Without warnings the member is null, not an empty list.
  EXPECT_TRUE(body["path_warnings"].is_null());

  const std::string data = (tree / "data").string();
  const std::string input = (tree / "data" / "input").string();
  // Both names of the drop folder carry the same path, and the outputs and uploads folders are
  // derived from the data folder.
  EXPECT_EQ(body["storage"], (json::Json{{"ingest_path", input},
                                         {"input_dir", input},
                                         {"local_path", data},
                                         {"outputs_dir", data + "/outputs"},
                                         {"temp_dir", (tree / "scratch").string()},
                                         {"titles_root", (tree / "titles").string()},
                                         {"uploads_dir", data + "/uploads"}}));
  EXPECT_EQ(body["processing"]["ffmpeg_threads"], 2);
  // Two threads are configured and one job may run, the starting limit; the result still depends
  // on the machine's processors, hence the call.
  EXPECT_EQ(body["processing"]["ffmpeg_threads_effective"], ffmpeg::ThreadCount(2, 1, ffmpeg::CpuCount()));
  EXPECT_EQ(body["processing"]["max_concurrent_jobs"], 1);

  const auto& ai = body["ai_tools"];
  EXPECT_EQ(ai["enabled"], true);
  EXPECT_EQ(ai["available"], true) << ai.dump();
  EXPECT_EQ(ai["project_path"], fake_tool.string());
  EXPECT_EQ(ai["python_path"], "/usr/bin/python3");

  // The folders the answer names were created on the way.
  for (const char* dir : {"data/outputs", "data/uploads", "data/input", "scratch", "titles/.queues"}) {
    EXPECT_TRUE(fs::is_directory(tree / dir)) << dir;
  }
}

// Covers the configured counterparts of the derived values: the given admin address wins over one
// derived from the API address, spaces are trimmed, and the login path "sso" gains its leading
// slash.
TEST(ConfigRouteTest, ConfiguredAdminUrlAndAppIdAndAFreshAIStatusEachCall) {
  ServiceTree tree;
  auto& cfg = *tree.config();
  cfg.vyn.api_url = " https://vyn.example.test/api/v1 ";
  cfg.vyn.admin_url = " https://admin.example.test ";
  cfg.vyn.tv_app_id = " 7 ";
  cfg.vyn.auth_login_path = "sso";
  cfg.ai_tools.enabled = true;
  // This folder does not exist yet, so the first answer has to report the tool as unavailable.
  cfg.ai_tools.project_path = (tree / "ai").string();
  cfg.ai_tools.python_path = (tree / "ai" / "python").string();
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();

  auto before = ParsedBody(cli->Get("/api/v1/config"));
  EXPECT_EQ(json::Dump(before["vyn"]),
            R"({"admin_url":"https://admin.example.test","admin_url_configured":true,)"
            R"("api_url":"https://vyn.example.test/api/v1","auth_client_id":"",)"
            R"("auth_login_path":"/sso","tv_app_id":"7"})");
  // An unavailable tool is part of a normal answer, with the reason beside the flag.
  EXPECT_EQ(before["ai_tools"]["available"], false);
  EXPECT_FALSE(before["ai_tools"]["error"].get<std::string>().empty());

  // The tool appears while the service runs: the next answer sees it.
  MakeFakeAITool(tree / "ai");
  // Same server and same client: a status remembered from the first answer would fail here.
  auto after = ParsedBody(cli->Get("/api/v1/config"));
  EXPECT_EQ(after["ai_tools"]["available"], true) << after["ai_tools"].dump();
}

TEST(ConfigRouteTest, IncompleteFoldersAreLoggedAndTheAnswerGoesOn) {
  ServiceTree tree;
  // A file in the place of the temp folder keeps that folder from being created.
  WriteFile(tree / "scratch", "a file where the scratch folder belongs");
  auto sink = std::make_shared<std::ostringstream>();
  auto server = tree.NewTestServer(logger::ToStream(sink));
  RunningServer run(server);
  auto cli = run.Client();
  auto res = cli->Get("/api/v1/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Relies on the line being logged before the answer goes out. Only the fixed start of the
  // message is matched.
  EXPECT_NE(sink->str().find("Storage folders are incomplete: failed to create directory"), std::string::npos)
      << sink->str();
}

TEST(IngestPathRouteTest, StoresThePathAndStartsTheTitleServices) {
  ServiceTree tree;
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  const std::string ingest = (tree / "drop").string();

  // The path is sent with a trailing slash, and answer, configuration and file must all hold it
  // without one.
  auto res = SendBody(*cli, "PUT", "/api/v1/config/ingest-path", json::Json{{"path", ingest + "/"}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, fmt::format(R"({{"data":{{"ingest_path":"{0}","input_dir":"{0}","warning":""}}}})", ingest));
  EXPECT_EQ(tree.config()->IngestPath(), ingest);
  EXPECT_TRUE(fs::is_directory(ingest));
  // Prepared as a scan prepares it, before any scan.
  const fs::path reference = tree / "reference";
  // A second folder prepared by the drop code itself supplies the expected readme, so its text is
  // not repeated here.
  ASSERT_TRUE(drop::EnsureDropDir(reference.string()));
  EXPECT_EQ(ReadFile(fs::path(ingest) / drop::kDropReadmeName), ReadFile(reference / drop::kDropReadmeName));
  EXPECT_EQ(ReadFile(tree / "data" / ".ingest_path"), ingest + "\n");
  EXPECT_NE(server->app().titleServices().queue_processor, nullptr);
  EXPECT_TRUE(server->app().titleServices().queue_processor->running());

  // All of these are answered with 400, so no status is listed. An absent and an empty path give
  // the same message.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } refused[] = {
      {"no path", "{}", "Key: 'ingestPathRequest.Path' Error:Field validation for 'Path' failed on the 'required' tag"},
      {"empty path", R"({"path":""})",
       "Key: 'ingestPathRequest.Path' Error:Field validation for 'Path' failed on the 'required' tag"},
      {"cut JSON", "[", "JSON body cut short"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    res = SendBody(*cli, "PUT", "/api/v1/config/ingest-path", tc.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(ParsedBody(res), (json::Json{{"error", tc.error}}));
  }
  // The path accepted earlier outlives the refused requests.
  EXPECT_EQ(tree.config()->IngestPath(), ingest);
}

// The readme is in place before the folder becomes the ingest path, so preparing the folder must
// write one only where none exists.
TEST(IngestPathRouteTest, AnOperatorsReadmeIsLeftAsItIs) {
  ServiceTree tree;
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  const fs::path ingest = tree / "ours";
  tidemill::testing::WriteFile(ingest / drop::kDropReadmeName, "our own notes\n");
  auto res = SendBody(*cli, "PUT", "/api/v1/config/ingest-path", json::Json{{"path", ingest.string()}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(ReadFile(ingest / drop::kDropReadmeName), "our own notes\n");
}

TEST(IngestPathRouteTest, AnUnreachableFolderIsKeptWithAWarning) {
  ServiceTree tree;
  const std::string nas = "/mnt/tidemill-test-nas/drop";
  // Far longer than the failing call below takes, so the warning comes from its error and not from
  // the time limit.
  tree.dirs().timeout = std::chrono::seconds(5);
  // Fails below the made-up mount only; every other folder is really created, so the rest of the
  // service works as usual.
  tree.dirs().mkdir = [nas](const std::string& dir) -> Status {
    if (dir.starts_with("/mnt/tidemill-test-nas")) return Fail(Error("mkdir " + dir + ": network is unreachable"));
    return files::MkdirAll(dir);
  };
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  auto res = SendBody(*cli, "PUT", "/api/v1/config/ingest-path", json::Json{{"path", nas}}.dump());
  ASSERT_TRUE(res);
  // An unreachable folder is no refusal: the path is stored, and the trouble is told in the
  // warning.
  EXPECT_EQ(res->status, 200) << res->body;
  auto data = ParsedBody(res)["data"];
  EXPECT_EQ(data["ingest_path"], nas);
  EXPECT_TRUE(data["warning"].get<std::string>().starts_with(nas + " is not reachable (")) << data.dump();
  EXPECT_EQ(tree.config()->IngestPath(), nas);
}

}  // namespace
}  // namespace tidemill::api
