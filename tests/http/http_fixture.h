// A real loopback server for the http tests: our router on the HTTP
// transport, bound to port 0 with the port read back; and the checks the
// tests share.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/middleware.h"
#include "http/router.h"
#include "http/transport.h"
#include "base/mutex.h"
#include "support/loopback_http.h"

namespace tidemill::http::testing {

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

// Sends every case on `cli` and checks the status and body it gets, then
// what `check` asks of the case's answer besides. Stops at the first lost
// connection.
template <class Check>
void ExpectAnswersAnd(httplib::Client& cli, std::span<const RequestCase> cases, Check check) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto res = Send(cli, tc.method, tc.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    check(tc, *res);
  }
}

// As ExpectAnswersAnd; a 404 is the plain-text not-found answer.
inline void ExpectAnswers(httplib::Client& cli, std::span<const RequestCase> cases) {
  ExpectAnswersAnd(cli, cases, [](const RequestCase& tc, const httplib::Response& res) {
    if (tc.status == 404) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain");
    }
  });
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
  // The lines once there are any, waiting at most five seconds for the
  // first (a streamed answer is logged when its stream ends).
  std::vector<std::string> AwaitLines() const {
    for (int i = 0; i < 500 && Lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Lines();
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

using Clock = std::chrono::steady_clock;

// Whether `cond` comes to hold within `limit`, looked at every 10 ms.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether `count` has grown from zero and then stopped, within `limit`:
// two looks 200 ms apart find the same value.
inline bool Settles(const std::atomic<int>& count, std::chrono::milliseconds limit) {
  int last = -1;
  return Eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int now = count;
        const bool still = now > 0 && now == last;
        last = now;
        return still;
      },
      limit);
}

// A raw client socket on 127.0.0.1:port; closes on destruction. A
// `receive_buffer` keeps what the kernel takes in for it small.
class RawConn {
 public:
  explicit RawConn(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(port) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // Ends what this client sends; it still reads.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes, or until `limit`; `closed` tells
  // which.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed) {
    std::string out;
    auto deadline = Clock::now() + limit;
    *closed = false;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // What arrives until it holds `text`, the server closes, or `limit`.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds limit) {
    return ReadWhile([&](const std::string& out) { return out.find(text) == std::string::npos; }, limit);
  }
  // One whole answer with a Content-Length body (or none), or what came
  // before the server closed or `limit`.
  std::string ReadAnswer(std::chrono::milliseconds limit) {
    return ReadWhile(
        [](const std::string& out) {
          const size_t end = out.find("\r\n\r\n");
          if (end == std::string::npos) return true;
          size_t length = 0;
          if (size_t at = out.find("Content-Length: "); at != std::string::npos && at < end) {
            length = std::stoul(out.substr(at + 16));
          }
          return out.size() < end + 4 + length;
        },
        limit);
  }
  // What arrives while `more(what came)` holds, until the server closes or
  // `limit`.
  template <class More>
  std::string ReadWhile(More more, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    char buf[4096];
    while (more(out)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 // Waits, without reading a byte, until the server has closed its end of
  // this connection, up to `limit`; true when it has. Reading would count
  // as the client taking its answer, so the server's socket is looked up in
  // the kernel's table instead: once closed it is no longer established,
  // whatever is still queued for this client.
  bool ServerClosedWithin(std::chrono::milliseconds limit) const {
    sockaddr_in self{};
    socklen_t len = sizeof(self);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
    const int own_port = ntohs(self.sin_port);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (!ServerSideEstablished(own_port)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Whether /proc/net/tcp shows the server's socket of this connection
  // (local port `port_`, peer port `own_port`) as established.
  bool ServerSideEstablished(int own_port) const {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st ...", addresses as HEXIP:HEXPORT
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const auto port_of = [](const std::string& addr) {
        const size_t colon = addr.rfind(':');
        return colon == std::string::npos ? -1 : std::stoi(addr.substr(colon + 1), nullptr, 16);
      };
      if (port_of(local) == port_ && port_of(remote) == own_port) return state == "01";
    }
    return false;
  }

  int fd_;
  int port_;
  bool connected_ = false;
};

// `count` clients, each with a 4 KiB receive window, that send `request`
// and never read.
inline std::vector<std::unique_ptr<RawConn>> NeverReading(int port, int count, std::string_view request) {
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawConn>(port, 4096));
    EXPECT_TRUE(clients.back()->Send(request));
  }
  return clients;
}

// The threads a transport keeps while it serves: the reactor, the one that
// accepts new connections, the one that starts request threads and the one
// that frees large answer buffers.
inline constexpr int kTransportThreads = 4;

inline int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace tidemill::http::testing
