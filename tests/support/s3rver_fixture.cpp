/*
 * Runs s3rver as a node peer over a temporary data folder and reads back what it stores through
 * signed requests. Start passes the folder and the comma-joined bucket names to the launcher
 * script, and the port and endpoint come from the peer. Keys builds on SignedGet and picks the key
 * names out of the XML listing by plain text search.
 */
#include "support/s3rver_fixture.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tidemill::testing {

Result<std::unique_ptr<S3rver>> S3rver::Start(const std::vector<std::string>& buckets) {
  std::unique_ptr<S3rver> s(new S3rver());
  auto peer = NodePeer::Start("s3rver", "s3rver_launch.js", {"s3rver"},
                              {s->data_.path().string(), str::Join(buckets, ",")});
  if (!peer) return Fail(peer.error());
  s->peer_ = std::move(*peer);
  return s;
}

S3rver::~S3rver() = default;

int S3rver::port() const { return peer_->port(); }

std::string S3rver::endpoint() const { return peer_->url(); }

net::Response S3rver::SignedGet(const std::string& url) {
  net::Client http;
  net::Request req;
  req.url = url;
  req.aws_sigv4 = "aws:amz:us-east-1:s3";
  req.aws_access_key = kAccessKey;
  req.aws_secret_key = kSecretKey;
  req.headers = {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
  auto resp = http.Do(Context::Background(), req);
  // The test goes on after this failure, so callers get a response they can still examine.
  EXPECT_TRUE(resp) << resp.error().what();
  return resp ? *resp : net::Response{};
}

std::set<std::string> S3rver::Keys(const std::string& bucket, std::string_view prefix) const {
  // The prefix is applied below, after the server's limit: the 1,000 keys are counted over the
  // whole bucket, not over the matches.
  auto resp = SignedGet(endpoint() + "/" + bucket + "?list-type=2&max-keys=1000");
  EXPECT_EQ(resp.status, 200) << resp.body;
  std::set<std::string> keys;
  size_t at = 0;
  while ((at = resp.body.find("<Key>", at)) != std::string::npos) {
    // Steps over the 5 characters of "<Key>", which also makes the next search start past this
    // tag.
    at += 5;
    std::string key = resp.body.substr(at, resp.body.find("</Key>", at) - at);
    if (str::HasPrefix(key, prefix)) keys.insert(std::move(key));
  }
  return keys;
}

}  // namespace tidemill::testing
