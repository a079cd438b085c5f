// Real loopback servers for the api tests: our router on the HTTP transport,
// and the service's own Server. Both bind port 0 and read the port back.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/http_transport.h"
#include "api/router.h"
#include "api/server.h"
#include "base/mutex.h"
#include "support/loopback_http.h"

namespace tidemill::api::testing {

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
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ TM_GUARDED_BY(mu_);
};

// Our transport serving `router` on a loopback port until destroyed.
class RouterServer {
 public:
  explicit RouterServer(const Router& router, TransportOptions options = {}) : http_(router, std::move(options)) {
    auto bound = http_.Bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error("bind: " + bound.error().what());
    port_ = *bound;
    thread_ = std::jthread([this] { (void)http_.Serve(); });
  }
  ~RouterServer() {
    http_.Stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::unique_ptr<httplib::Client> Client() const { return tidemill::testing::LoopbackClient(port_); }

 private:
  HttpTransport http_;
  int port_ = 0;
  std::jthread thread_;
};

// Runs Server::Start on a thread until destroyed; the server's port is "0"
// or the port it must fail to take.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<Server> server) : server_(std::move(server)) {
    thread_ = std::jthread([this] {
      auto st = server_->Start();
      MutexLock lock(mu_);
      result_ = st ? std::string() : st.error().what();
      finished_ = true;
      cv_.notify_all();
    });
    // Ready once bound (the accept loop takes connections from then on),
    // or failed once Start returned.
    for (int i = 0; i < 10000; ++i) {
      {
        MutexLock lock(mu_);
        if (finished_) return;
      }
      if (server_->port() > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }
  // Start's error text once it returned, or "still serving" after `limit`.
  std::string WaitResult(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    CondLock lock(mu_);
    if (!lock.WaitFor(cv_, limit, [this] {
          mu_.AssertHeld();
          return finished_;
        })) {
      return "still serving";
    }
    return result_;
  }
  int port() const { return server_->port(); }
  std::unique_ptr<httplib::Client> Client() const { return tidemill::testing::LoopbackClient(port()); }

 private:
  std::shared_ptr<Server> server_;
  std::jthread thread_;
  Mutex mu_;
  std::condition_variable cv_;
  bool finished_ TM_GUARDED_BY(mu_) = false;
  std::string result_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::api::testing
