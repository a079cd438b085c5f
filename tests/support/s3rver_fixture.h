// A real S3 server for tests: s3rver (npm, pinned in package.json) started
// on 127.0.0.1 and a port it binds itself, with its own temporary data
// folder and the given buckets, speaking plain HTTP with path-style (and
// <bucket>.s3.localhost virtual-host) addressing. It accepts the key pair
// "S3RVER"/"S3RVER". Stopped and its folder removed when the object goes
// away. Not thread-safe; one test owns it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "support/node_peer.h"
#include "support/test_paths.h"

namespace tidemill::testing {

class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Starts the server and waits (up to 20 seconds) until it listens.
  static Result<std::unique_ptr<S3rver>> Start(const std::vector<std::string>& buckets);
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string endpoint() const;

 private:
  S3rver() = default;
  TempDir data_;
  std::unique_ptr<NodePeer> peer_;  // after data_: stopped before its folder goes
};

}  // namespace tidemill::testing
