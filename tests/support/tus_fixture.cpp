/*
 * Runs the Node script with the upload folder as its first argument and, if asked, "relative" as
 * its second; port and URL come from that peer. A failed start also removes the folder.
 */
#include "support/tus_fixture.h"

namespace tidemill::testing {

Result<std::unique_ptr<TusServer>> TusServer::Start(Options options) {
  std::unique_ptr<TusServer> s(new TusServer());
  std::vector<std::string> args = {s->data_.path().string()};
  if (options.relative_location) args.push_back("relative");
  auto peer = NodePeer::Start("the TUS server", "tus_launch.js", {"@tus/server", "@tus/file-store"}, args);
  if (!peer) return Fail(peer.error());
  s->peer_ = std::move(*peer);
  return s;
}

TusServer::~TusServer() = default;

int TusServer::port() const { return peer_->port(); }

std::string TusServer::base_url() const { return peer_->url(); }

}  // namespace tidemill::testing
