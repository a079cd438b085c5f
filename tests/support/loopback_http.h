// A cpp-httplib server on a loopback port for tests and benchmarks, and the
// keep-alive client that talks to it. The server serves on its own thread
// from construction until destruction.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <thread>

namespace tidemill::testing {

class LoopbackHttp {
 public:
  // `setup` adds the routes and options before the server binds a free port
  // on 127.0.0.1; the server always sends without Nagle's delay.
  explicit LoopbackHttp(const std::function<void(httplib::Server&)>& setup);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
};

// A keep-alive client of 127.0.0.1:`port` with a 10 second read time-out.
std::unique_ptr<httplib::Client> LoopbackClient(int port);

// The TCP port process `pid` listens on (its first listening socket), read
// from /proc; 0 while it listens on none. For a child started on port 0.
int ListeningPort(pid_t pid);

}  // namespace tidemill::testing
