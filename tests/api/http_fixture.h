// The service's own Server on a loopback port for the api tests, and the
// shared checks of the http tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "base/mutex.h"
#include "http/http_fixture.h"
#include "support/loopback_http.h"

namespace tidemill::api::testing {

using http::testing::ExpectAnswers;
using http::testing::ExpectCorsHeaders;
using http::testing::LineSink;
using http::testing::RequestCase;
using http::testing::RouterServer;
using http::testing::Send;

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
