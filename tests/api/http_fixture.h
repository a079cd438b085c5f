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
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "api/server.h"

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
  explicit RouterServer(const Router& router) {
    router.Install(http_);
    http_.set_tcp_nodelay(true);
    http_.set_keep_alive_max_count(1000);
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RouterServer() {
    http_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(10, 0);
    return c;
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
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
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(10, 0);
    return c;
  }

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
