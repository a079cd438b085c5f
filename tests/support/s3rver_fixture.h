// A real S3 server for tests: s3rver (npm, pinned in package.json) started
// on 127.0.0.1 and a port it binds itself, with its own temporary data
// folder and the given buckets, speaking plain HTTP with path-style (and
// <bucket>.s3.localhost virtual-host) addressing. It accepts the key pair
// "S3RVER"/"S3RVER". Stopped and its folder removed when the object goes
// away. Not thread-safe; one test owns it.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "net/http_client.h"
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
  // Points a service's storage settings at this server's `bucket`, with the
  // address players would read published objects from.
  void ConfigureStorage(config::S3Config& s3, std::string bucket, std::string public_base_url) const {
    s3.endpoint = endpoint();
    s3.use_ssl = false;
    s3.region = "us-east-1";
    s3.access_key_id = kAccessKey;
    s3.secret_access_key = kSecretKey;
    s3.bucket = std::move(bucket);
    s3.public_base_url = std::move(public_base_url);
  }

  // A GET of `url` signed with the server's keys, as a client of our own
  // sends it: what the store itself holds and answers. A failed exchange
  // counts as a test failure and gives an empty response.
  static net::Response SignedGet(const std::string& url);
  // The keys in `bucket` that begin with `prefix`, sorted (at most 1,000).
  std::set<std::string> Keys(const std::string& bucket, std::string_view prefix = "") const;

 private:
  S3rver() = default;
  TempDir data_;
  std::unique_ptr<NodePeer> peer_;  // after data_: stopped before its folder goes
};

// One s3rver shared by a whole test suite: started in SetUpTestSuite and
// stopped in TearDownTestSuite; a failed start is kept for SetUp to report.
class SuiteS3rver {
 public:
  void Start(const std::vector<std::string>& buckets) {
    auto s = S3rver::Start(buckets);
    if (s) {
      server_ = std::move(*s);
    } else {
      error_ = s.error().what();
    }
  }
  void Stop() { server_.reset(); }
  S3rver* get() const { return server_.get(); }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<S3rver> server_;
  std::string error_;
};

}  // namespace tidemill::testing
