// What held connections cost the built service, measured from outside:
//   - a new client's GET /api/v1/health p99 with 10,000 idle keep-alive and
//     1,000 slow-header connections held open, against the same with none
//     held (goal <= 3);
//   - resident memory per idle keep-alive connection (goal <= 64 KiB);
//   - 16 clients streaming 1 GiB chunked bodies in 1 KiB chunks to a route
//     that reads and drops them: the service's peak resident memory (goal
//     < 200 MB).
// Raises its own descriptor limit to the hard limit; the service inherits
// it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "service.h"

namespace {

using namespace tidemill;
using bench::Clock;
using bench::Seconds;
using namespace std::chrono_literals;

constexpr int kIdle = 10000;
constexpr int kSlow = 1000;
constexpr int kSamples = 400;
constexpr int kRounds = 3;
constexpr int kStreams = 16;
constexpr uint64_t kStreamBytes = uint64_t{1} << 30;
constexpr size_t kChunk = 1024;

const char* const kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: out of descriptors?");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one answer with a Content-Length body; its status, or 0.
int ReadAnswer(int fd) {
  std::string got;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) want = std::stoul(got.substr(cl + 16));
    }
  }
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// p99 of GET /api/v1/health, each from a new client on a new connection.
double HealthP99(int port) {
  bench::Timings t;
  for (int i = 0; i < kSamples; ++i) {
    auto t0 = Clock::now();
    int fd = Connect(port);
    bool ok = SendAll(fd, kHealth) && ReadAnswer(fd) == 200;
    t.Add(Clock::now() - t0);
    ::close(fd);
    if (!ok) throw std::runtime_error("health did not answer 200");
  }
  return t.Percentile(99);
}

struct HeldRound {
  double none_ms = 0;
  double held_ms = 0;
  double per_idle_kib = 0;
};

// One round: p99 with nothing held, then with the connections held.
HeldRound HoldOnce(bench::Service& svc) {
  const int port = svc.port();
  HeldRound r;
  r.none_ms = HealthP99(port);
  const long before = RssKiB(svc.pid());

  // The idle ones: one request each, answered, then quiet (within the
  // service's keep-alive time, which the measurement below fits in).
  std::vector<int> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(Connect(port));
    if (!SendAll(idle.back(), kHealth)) throw std::runtime_error("idle client could not send");
  }
  for (int fd : idle) {
    if (ReadAnswer(fd) != 200) throw std::runtime_error("idle client got no answer");
  }
  std::this_thread::sleep_for(300ms);
  const long with_idle = RssKiB(svc.pid());

  // The slow ones: a head begun, a byte a second.
  std::vector<int> slow;
  slow.reserve(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(Connect(port));
    (void)SendAll(slow.back(), "GET /api/v1/health HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> dribbling{true};
  std::jthread dribbler([&] {
    while (dribbling) {
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && dribbling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  r.held_ms = HealthP99(port);
  dribbling = false;
  dribbler.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  r.per_idle_kib = static_cast<double>(with_idle - before) / kIdle;
  std::this_thread::sleep_for(500ms);  // the service closes its ends
  return r;
}

// Rounds side by side; the median ratio counts, as one slow round on a
// shared machine says little.
void HeldConnections(bench::Service& svc) {
  (void)HealthP99(svc.port());  // warm up
  std::vector<double> ratios;
  double per_idle = 0;
  for (int round = 0; round < kRounds; ++round) {
    HeldRound r = HoldOnce(svc);
    std::printf("round %d: health p99 with none held %.2f ms, with %d idle and %d slow-header held %.2f ms\n",
                round + 1, r.none_ms, kIdle, kSlow, r.held_ms);
    ratios.push_back(r.held_ms / r.none_ms);
    per_idle = std::max(per_idle, r.per_idle_kib);
  }
  const double ratio = bench::Median(ratios);
  std::printf("health p99 under held connections vs none: %.2f (goal <= 3): %s\n", ratio,
              ratio <= 3 ? "ok" : "SHORT");
  std::printf("resident memory per idle connection: %.1f KiB (goal <= 64): %s\n", per_idle,
              per_idle <= 64 ? "ok" : "SHORT");
}

void StreamedBodies(bench::Service& svc) {
  const int port = svc.port();
  std::atomic<bool> running{true};
  std::atomic<long> peak{RssKiB(svc.pid())};
  std::jthread sampler([&] {
    while (running) {
      long now = RssKiB(svc.pid());
      if (now > peak) peak = now;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::atomic<int> answered{0};
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&] {
        int fd = Connect(port);
        // A route nobody serves: the router answers 404 after reading the
        // body to its end.
        std::string out = "POST /api/v1/bench/discard HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        const std::string chunk = "400\r\n" + std::string(kChunk, 'x') + "\r\n";
        std::string batch;
        for (int k = 0; k < 64; ++k) batch += chunk;
        bool ok = SendAll(fd, out);
        for (uint64_t sent = 0; ok && sent < kStreamBytes; sent += 64 * kChunk) ok = SendAll(fd, batch);
        ok = ok && SendAll(fd, "0\r\n\r\n");
        if (ok && ReadAnswer(fd) == 404) ++answered;
        ::close(fd);
      });
    }
  }
  running = false;
  sampler.join();
  const double secs = Seconds(Clock::now() - t0);
  const double mb = static_cast<double>(peak.load()) * 1024 / 1e6;
  std::printf("%d clients streamed 1 GiB chunked bodies in 1 KiB chunks in %.1f s, %d answered\n", kStreams, secs,
              answered.load());
  std::printf("service memory under %d streamed 1 GiB bodies: %.0f MB (goal < 200): %s\n", kStreams, mb,
              mb < 200 && answered == kStreams ? "ok" : "SHORT");
}

}  // namespace

int main() {
  RaiseDescriptorLimit();
  try {
    bench::Service svc("host: 127.0.0.1\nport: 0\nlog_level: error\nstorage:\n  local_path: {data}\n"
                       "processing:\n  temp_dir: {temp}\ntitles_root: {titles}\n");
    HeldConnections(svc);
    StreamedBodies(svc);
  } catch (const std::exception& e) {
    std::printf("http connections: %s: SHORT\n", e.what());
    return 1;
  }
  return 0;
}
