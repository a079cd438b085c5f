// A test peer that node runs from tests/support (s3rver, the TUS server):
// its launcher script binds a loopback port of its own choosing and prints
// "PORT <n>"; the peer is stopped (its process group ended and reaped) when
// the object goes away. Not thread-safe; one test owns it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tidemill::testing {

class NodePeer {
 public:
  // Runs `script` (a file in tests/support) with `args` once every package in
  // `packages` is installed under tests/support/node_modules, and waits (up
  // to 20 seconds) for its port. `name` is used in error texts.
  static Result<std::unique_ptr<NodePeer>> Start(const std::string& name, const std::string& script,
                                                 const std::vector<std::string>& packages,
                                                 const std::vector<std::string>& args);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  NodePeer() = default;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace tidemill::testing
