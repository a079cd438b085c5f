// The built tidemill executable run as a child of the test in a folder of
// its own, with only the environment given, its standard output and error
// going to files there.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"

#ifndef TIDEMILL_BINARY
#error "TIDEMILL_BINARY must name the built executable"
#endif

namespace tidemill::api::testing {

namespace fs = std::filesystem;

class ServiceProcess {
 public:
  ServiceProcess(const fs::path& cwd, const std::vector<std::string>& env)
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
  ~ServiceProcess() {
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

// The environment of a run: the system's programs and the port.
inline std::vector<std::string> ServiceEnv(int port) {
  return {"PATH=/usr/bin:/bin", "PORT=" + std::to_string(port)};
}

// The port a service started on port 0 listens on, once it does; 0 when it
// did not within ten seconds or so.
inline int WaitForListeningPort(pid_t pid) {
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    port = tidemill::testing::ListeningPort(pid);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return port;
}

// A service started on `dir` with the run's environment and `extra` on top,
// and a client of it once it listens (port 0 and no client when it did not).
struct ListeningService {
  ListeningService(const fs::path& dir, const std::vector<std::string>& extra) : process(dir, EnvWith(extra)) {
    if (!process.started()) return;
    port = WaitForListeningPort(process.pid());
    if (port != 0) cli = tidemill::testing::LoopbackClient(port);
  }
  static std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env = ServiceEnv(0);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // The "data" object of a POST's JSON answer with the status wanted.
  json::Json Call(const std::string& path, const json::Json& body, int want, const httplib::Headers& headers = {}) {
    auto res = cli->Post(path, headers, json::Dump(body), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, want) << path << ": " << res->body;
    auto answer = json::Parse(res->body);
    return answer && answer->contains("data") ? (*answer)["data"] : json::Json();
  }

  ServiceProcess process;
  int port = 0;
  std::unique_ptr<httplib::Client> cli;
};

}  // namespace tidemill::api::testing
