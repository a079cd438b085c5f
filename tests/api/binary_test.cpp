// End-to-end runs of the built tidemill executable in a temporary working
// folder, with only the environment given here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "support/test_paths.h"

#ifndef TIDEMILL_BINARY
#error "TIDEMILL_BINARY must name the built executable"
#endif

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;

class Process {
 public:
  Process(const fs::path& cwd, const std::vector<std::string>& env)
      : out_(cwd / "stdout.txt"), err_(cwd / "stderr.txt") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(TIDEMILL_BINARY), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, TIDEMILL_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once the process ended within `limit`, else nullopt.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_code_;
  }
  std::string Stderr() const { return tidemill::testing::ReadFile(err_); }
  // Waits until stderr holds `text` (or the process ended).
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (Wait(std::chrono::milliseconds(0))) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

std::vector<std::string> Env(int port) { return {"PATH=/usr/bin:/bin", "PORT=" + std::to_string(port)}; }

bool Serves(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/");
  return res && res->status == 302 && res->get_header_value("Location") == "/web/";
}

constexpr auto kStartLimit = std::chrono::seconds(20);

TEST(BinaryTest, ServesWithoutAConfigFileAndCreatesItsFolders) {
  tidemill::testing::TempDir dir;
  Process p(dir.path(), Env(0));  // a free port, read back from /proc
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.WaitForStderr("Starting server on port 0", kStartLimit)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Starting Tidemill server on port 0"), std::string::npos);

  int port = 0;
  for (int i = 0; i < 2000 && port == 0; ++i) {
    port = tidemill::testing::ListeningPort(p.pid());
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  Process second(dir2.path(), Env(port));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(kStartLimit), 1);
  EXPECT_NE(second.Stderr().find("Failed to start server: "), std::string::npos) << second.Stderr();
  EXPECT_TRUE(Serves(port));
}

TEST(BinaryTest, BadConfigurationFileEndsTheProcess) {
  tidemill::testing::TempDir dir;
  tidemill::testing::WriteFile(dir / "config.yaml", "port: [unclosed\n  - :\n");
  Process p(dir.path(), Env(0));
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(kStartLimit), 1);
  std::string err = p.Stderr();
  EXPECT_NE(err.find("Failed to load configuration: "), std::string::npos) << err;
  // The plain start-up form: "YYYY/MM/DD HH:MM:SS message".
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[7], '/');
  EXPECT_EQ(err[13], ':');
  EXPECT_EQ(err.substr(19, 30), " Failed to load configuration:");
  EXPECT_EQ(err.find("Starting"), std::string::npos);
}

}  // namespace
}  // namespace tidemill::api
