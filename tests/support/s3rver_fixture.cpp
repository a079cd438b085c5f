#include "support/s3rver_fixture.h"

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

}  // namespace tidemill::testing
