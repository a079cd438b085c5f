// Real loopback servers for the api tests: a bare cpp-httplib server with our
// router installed, and the service's own Server on a free port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "api/server.h"
#include "support/loopback_http.h"

namespace tidemill::api::testing {

// A loopback port that was free a moment ago.
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A request by method and path, and the answer it must get.
struct RequestCase {
  std::string method;
  std::string path;
  int status;
  std::string body;
};

inline httplib::Result Send(httplib::Client& cli, const std::string& method, const std::string& path) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  return cli.send(req);
}

// Sends every case on `cli` and checks the status and body it gets; a 404
// is the plain-text not-found answer. Stops at the first lost connection.
inline void ExpectAnswers(httplib::Client& cli, std::span<const RequestCase> cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto res = Send(cli, tc.method, tc.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    if (tc.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    }
  }
}

// The CORS headers every answer of ours carries, each once.
inline void ExpectCorsHeaders(const httplib::Response& res) {
  EXPECT_EQ(res.get_header_value_count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"),
            "Origin, Content-Type, Content-Length, Accept, Accept-Encoding, Authorization, X-CSRF-Token, "
            "X-App-ID, X-App-No-Cache");
}

// Collects the lines a LineWriter receives.
class LineSink {
 public:
  LineWriter Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// cpp-httplib serving `router` on a loopback port until destroyed.
class RouterServer {
 public:
  explicit RouterServer(const Router& router)
      : http_([&router](httplib::Server& s) {
          router.Install(s);
          s.set_keep_alive_max_count(1000);
        }) {}
  int port() const { return http_.port(); }
  std::unique_ptr<httplib::Client> Client() const { return tidemill::testing::LoopbackClient(http_.port()); }

 private:
  tidemill::testing::LoopbackHttp http_;
};

// Runs Server::Start on a thread until destroyed.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<Server> server) : server_(std::move(server)) {
    port_ = std::stoi(server_->config->port);
    thread_ = std::thread([this] {
      auto st = server_->Start();
      std::lock_guard lock(mu_);
      result_ = st ? std::string() : st.error().what();
      finished_ = true;
      cv_.notify_all();
    });
    // Ready once a connection is accepted, or failed once Start returned.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (finished_) return;
      }
      httplib::Client probe("127.0.0.1", port_);
      probe.set_connection_timeout(0, 100000);
      if (probe.Get("/__probe")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }
  // Start's error text once it returned, or "still serving" after `limit`.
  std::string WaitResult(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return finished_; })) return "still serving";
    return result_;
  }
  int port() const { return port_; }
  std::unique_ptr<httplib::Client> Client() const { return tidemill::testing::LoopbackClient(port_); }

 private:
  std::shared_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // guarded by mu_
  std::string result_;     // guarded by mu_
};

}  // namespace tidemill::api::testing
