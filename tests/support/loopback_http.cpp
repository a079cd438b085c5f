/*
 * Serves HTTP from a background thread on a free loopback port, makes clients for it, and finds
 * the port of another process through /proc. The constructor binds before it starts the thread, so
 * the port is known early, and returns only once the server runs, so a client can connect at once.
 * The destructor stops the server first, which ends the listening call that the join waits for.
 */
#include "support/loopback_http.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tidemill::testing {

LoopbackHttp::LoopbackHttp(const std::function<void(httplib::Server&)>& setup) {
  http_.set_tcp_nodelay(true);
  setup(http_);
  port_ = http_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttp::~LoopbackHttp() {
  http_.stop();
  thread_.join();
}

std::unique_ptr<httplib::Client> LoopbackClient(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_read_timeout(10, 0);
  return c;
}

int ListeningPort(pid_t pid) {
  namespace fs = std::filesystem;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]")) {
      // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves the inode
      // "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // These tables list the sockets of the whole network namespace, so the inodes gathered above
    // pick out the ones this process holds.
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      size_t colon = local.rfind(':');
      // The port is in hexadecimal: a local address of "0100007F:1F90" gives 8080.
      if (colon != std::string::npos) return std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  return 0;
}

}  // namespace tidemill::testing
