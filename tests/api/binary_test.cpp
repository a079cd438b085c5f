// End-to-end runs of the built tidemill executable in a temporary working
// folder, with only the environment given here.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "http_fixture.h"
#include "service_process.h"
#include "support/test_paths.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using testing::ServiceEnv;
using testing::ServiceProcess;

// Starts the built program as a child process and judges it from outside, by its standard error,
// exit code, folders and HTTP answers. The tests give the process a fresh temporary folder and the
// environment of ServiceEnv, then either find its port by process id or wait for exit code 1.
// Serves is the probe for a live server: httplib does not follow redirects by default, so the 302
// to /web/ is itself visible, and a failed connection gives false because the result is tested
// before it is read.
bool Serves(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/");
  return res && res->status == 302 && res->get_header_value("Location") == "/web/";
}

constexpr auto kStartLimit = std::chrono::seconds(20);

TEST(BinaryTest, ServesWithoutAConfigFileAndCreatesItsFolders) {
  tidemill::testing::TempDir dir;
  ServiceProcess p(dir.path(), ServiceEnv(0));  // a free port, read back from /proc
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.WaitForStderr("Starting server on port 0", kStartLimit)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Starting Tidemill server on port 0"), std::string::npos);

  // The log names the requested port 0, not the chosen one, so the real number is looked up by
  // process id; 0 here means that none was found.
  const int port = testing::WaitForListeningPort(p.pid());
  ASSERT_NE(port, 0) << p.Stderr();
  EXPECT_TRUE(Serves(port));
  // The configuration answer of the started service shows its folders.
  auto res = tidemill::testing::LoopbackClient(port)->Get("/api/v1/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("\"local_path\":\"" + (dir.path() / "data").string() + "\""), std::string::npos)
      << res->body;
  for (const char* folder :
       {"data", "temp", "titles", "titles/.queues", "data/uploads", "data/outputs", "data/temp", "data/input"}) {
    EXPECT_TRUE(fs::is_directory(dir.path() / folder)) << folder;
  }

  // A second instance on the same port fails to start.
  tidemill::testing::TempDir dir2;
  // The first process still holds this port. The separate folder leaves the port as the one thing
  // the two instances share.
  ServiceProcess second(dir2.path(), ServiceEnv(port));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(kStartLimit), 1);
  EXPECT_NE(second.Stderr().find("Failed to start server: "), std::string::npos) << second.Stderr();
  EXPECT_TRUE(Serves(port));
}

TEST(BinaryTest, BadConfigurationFileEndsTheProcess) {
  tidemill::testing::TempDir dir;
  tidemill::testing::WriteFile(dir / "config.yaml", "port: [unclosed\n  - :\n");
  ServiceProcess p(dir.path(), ServiceEnv(0));
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(kStartLimit), 1);
  std::string err = p.Stderr();
  EXPECT_NE(err.find("Failed to load configuration: "), std::string::npos) << err;
  // The plain start-up form: "YYYY/MM/DD HH:MM:SS message".
  ASSERT_GE(err.size(), 20u);
  // Four year digits put the slashes at 4 and 7, the first colon of the time falls at 13, and the
  // 19 characters of date and time end just before the space at 19.
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[7], '/');
  EXPECT_EQ(err[13], ':');
  EXPECT_EQ(err.substr(19, 30), " Failed to load configuration:");
  EXPECT_EQ(err.find("Starting"), std::string::npos);
}

TEST(BinaryTest, ASettingThatDoesNotFitItsKeyEndsTheProcess) {
  // Both files are readable YAML with a value that does not fit: twenty nines exceed the 19-digit
  // limit, and a list stands where a mapping belongs.
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  } cases[] = {
      {"job limit beyond 64 bits", "processing:\n  max_concurrent_jobs: 99999999999999999999\n",
       "'processing.max_concurrent_jobs' must be an integer from -9223372036854775808 to 9223372036854775807, got "
       "99999999999999999999"},
      {"section as a list", "storage:\n  - ./data\n", "'storage' must be a mapping, got a list: [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tidemill::testing::TempDir dir;
    tidemill::testing::WriteFile(dir / "config.yaml", c.file);
    ServiceProcess p(dir.path(), ServiceEnv(0));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(kStartLimit), 1);
    const std::string err = p.Stderr();
    EXPECT_NE(err.find("Failed to load configuration: error unmarshaling config: 1 invalid setting(s):"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find("Starting"), std::string::npos) << err;
    // The settings are refused before the data folder is made, so a bad file leaves no folder
    // behind.
    EXPECT_FALSE(fs::exists(dir / "data"));
  }
}

}  // namespace
}  // namespace tidemill::api
