#include "support/loopback_http.h"

#include <chrono>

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

}  // namespace tidemill::testing
