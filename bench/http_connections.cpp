// What held connections cost the built service, measured from outside:
//   - a new client's GET /api/v1/health p99 with 10,000 idle keep-alive and
//     1,000 slow-header connections held open, against the same with none
//     held (goal <= 3);
//   - resident memory per idle keep-alive connection (goal <= 64 KiB);
//   - 16 clients streaming 1 GiB chunked bodies in 1 KiB chunks to a route
//     that reads and drops them: the service's peak resident memory (goal
//     < 200 MB);
//   - health p99 with 5,000 clients that asked for a 32 MiB file from web/
//     and never read it, and with 4,200 bodies sent at 512 B/s, each
//     against none held (goal <= 3);
//   - the service's peak resident memory while 2,000 clients each send half
//     of a 1 MB head and wait (goal <= 256 MB);
//   - health p99 with 500 clients asking at once, again and again, for a
//     preset whose long description makes its answer about 2 MiB, against
//     none (goal <= 3);
//   - the service's peak resident memory while 500 clients ask for that
//     preset and never read it (goal <= 512 MB);
//   - health p99 with 1,000 clients of the bulk sync's NDJSON stream that
//     never read it, against none (goal <= 3).
// Each part has a time limit: past it, or when it fails, it prints SHORT
// and the next part runs. ONLY_PART=<name> runs that part alone. Raises its own descriptor limit to the hard
// limit; the service inherits it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "http/thread_pool.h"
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
constexpr int kNeverRead = 5000;
constexpr int kSlowBodies = 4200;
constexpr size_t kSlowBodyBytes = 64 * 1024;
constexpr int kHalfHeads = 2000;
constexpr size_t kHalfHeadBytes = 512 * 1024;
constexpr int kBigClients = 500;
// The description of a preset whose answer is about 2 MiB.
constexpr size_t kBigDescription = 2 << 20;
constexpr int kStreamClients = 1000;
// A client socket waits at most this long for one send or receive, so no
// part can hang.
constexpr int kSocketWaitSeconds = 20;

const char* const kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char* const kBigAnswer = "GET /api/v1/presets/long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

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

// `receive_buffer` (when set) keeps what the kernel holds for a client that
// never reads small.
// The peak resident memory of a process, sampled until StopMB.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid) : pid_(pid), peak_(RssKiB(pid)) {
    sampler_ = std::jthread([this] {
      while (running_) {
        const long now = RssKiB(pid_);
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  double StopMB() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
    return static_cast<double>(peak_.load()) * 1024 / 1e6;
  }

 private:
  const pid_t pid_;
  std::atomic<bool> running_{true};
  std::atomic<long> peak_;
  std::jthread sampler_;
};

int Connect(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: out of descriptors?");
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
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
  const timeval wait{kSocketWaitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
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

// Reads one answer with a Content-Length body; its status, or 0. Its whole
// size in `total` when asked.
int ReadAnswer(int fd, size_t* total = nullptr) {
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
  if (total != nullptr) *total = got.size();
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// p99 of GET /api/v1/health, each from a new client on a new connection.
// The prober stands for a monitor on a machine of its own: it runs in short
// slices, so its own wait for a core behind the service's busy threads is
// not counted as the service's.
double HealthP99(int port) {
  http::RunInShortSlices();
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
    (void)SendAll(slow.back(), "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  {
    // Stops when the measurement ends, or fails.
    std::jthread dribbler([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
    r.held_ms = HealthP99(port);
  }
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
  PeakRss rss(svc.pid());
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
  const double mb = rss.StopMB();
  const double secs = Seconds(Clock::now() - t0);
  std::printf("%d clients streamed 1 GiB chunked bodies in 1 KiB chunks in %.1f s, %d answered\n", kStreams, secs,
              answered.load());
  std::printf("service memory under %d streamed 1 GiB bodies: %.0f MB (goal < 200): %s\n", kStreams, mb,
              mb < 200 && answered == kStreams ? "ok" : "SHORT");
}

// Health p99 with the clients `hold` opens held (and `tend` run every
// 100 ms for them meanwhile), against none held; the median ratio of the
// rounds.
double HeldRatio(int port, const char* what, const std::function<std::vector<int>()>& hold,
                 const std::function<void(const std::vector<int>&, int tick)>& tend = {}) {
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double none_ms = HealthP99(port);
    const std::vector<int> held = hold();
    double held_ms = 0;
    {
      std::jthread tender([&](std::stop_token stop) {
        for (int tick = 0; tend && !stop.stop_requested(); ++tick) {
          tend(held, tick);
          std::this_thread::sleep_for(100ms);
        }
      });
      held_ms = HealthP99(port);
    }
    for (int fd : held) ::close(fd);
    std::printf("round %d: health p99 with none held %.2f ms, with %s %.2f ms\n", round + 1, none_ms, what, held_ms);
    ratios.push_back(held_ms / none_ms);
    // The service closes its ends and finishes the requests of clients
    // gone, so the next round's baseline is taken on an idle service.
    std::this_thread::sleep_for(3s);
  }
  return bench::Median(ratios);
}

void NeverReadingClients(bench::Service& svc) {
  const double ratio = HeldRatio(svc.port(), "readers that never read", [&] {
    std::vector<int> fds;
    for (int i = 0; i < kNeverRead; ++i) {
      fds.push_back(Connect(svc.port(), 4096));
      if (!SendAll(fds.back(), "GET /web/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        throw std::runtime_error("a reader could not send");
      }
    }
    std::this_thread::sleep_for(1s);  // the service fills what the kernel lets it, then waits
    return fds;
  });
  std::printf("health p99 under %d readers that never read vs none: %.2f (goal <= 3): %s\n", kNeverRead, ratio,
              ratio <= 3 ? "ok" : "SHORT");
}

void SlowBodies(bench::Service& svc) {
  const std::string head = "POST /api/v1/bench/discard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kSlowBodyBytes) + "\r\n\r\n";
  const std::string piece(512, 'b');
  const double ratio = HeldRatio(
      svc.port(), "slow bodies",
      [&] {
        std::vector<int> fds;
        for (int i = 0; i < kSlowBodies; ++i) {
          fds.push_back(Connect(svc.port()));
          if (!SendAll(fds.back(), head)) throw std::runtime_error("a slow body could not send");
        }
        return fds;
      },
      // 512 B a second each, just above the service's minimum rate, the
      // clients spread over the second as independent ones would be; the
      // measurement ends well before any body does.
      [&](const std::vector<int>& fds, int tick) {
        for (size_t i = static_cast<size_t>(tick % 10); i < fds.size(); i += 10) {
          (void)::send(fds[i], piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      });
  std::printf("health p99 under %d slow bodies vs none: %.2f (goal <= 3): %s\n", kSlowBodies, ratio,
              ratio <= 3 ? "ok" : "SHORT");
}

void HalfHeads(bench::Service& svc) {
  PeakRss rss(svc.pid());
  std::string half = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (half.size() < kHalfHeadBytes) half += "X-Pad: " + std::string(1000, 'h') + "\r\n";
  std::vector<int> fds;
  std::mutex fds_mu;
  std::vector<std::jthread> senders;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int i; (i = next++) < kHalfHeads;) {
        int fd = Connect(svc.port());
        (void)SendAll(fd, half);  // the service may close it past its budget
        std::lock_guard lock(fds_mu);
        fds.push_back(fd);
      }
    });
  }
  senders.clear();
  std::this_thread::sleep_for(500ms);
  const double mb = rss.StopMB();
  for (int fd : fds) ::close(fd);
  std::printf("service memory under %d half heads of 1 MB: %.0f MB (goal <= 256): %s\n", kHalfHeads, mb,
              mb <= 256 ? "ok" : "SHORT");
  std::this_thread::sleep_for(500ms);
}

// The size of the whole answer to `request` on a connection of its own.
size_t AnswerSize(int port, std::string_view request) {
  int fd = Connect(port);
  size_t total = 0;
  const bool ok = SendAll(fd, request) && ReadAnswer(fd, &total) == 200;
  ::close(fd);
  if (!ok) throw std::runtime_error("the preset did not answer 200");
  return total;
}

// Clients that each ask for `request` (`size` bytes of answer) and, once
// it is read to its end, ask again; each reads what it can without waiting.
class BusyReaders {
 public:
  BusyReaders(std::vector<int> fds, std::string request, size_t size)
      : fds_(std::move(fds)), request_(std::move(request)), size_(size) {}
  void Tend() {
    std::vector<char> buf(256 * 1024);
    for (int fd : fds_) {
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        size_t& got = got_[fd];
        got += static_cast<size_t>(n);
        if (got >= size_) {
          got -= size_;
          (void)::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  }

 private:
  const std::vector<int> fds_;
  const std::string request_;
  const size_t size_;
  std::unordered_map<int, size_t> got_;
};

std::vector<int> AskAll(int port, int count, std::string_view request, int receive_buffer) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    fds.push_back(Connect(port, receive_buffer));
    if (!SendAll(fds.back(), request)) throw std::runtime_error("a client could not send");
  }
  return fds;
}

void BigAnswers(bench::Service& svc) {
  const int port = svc.port();
  const size_t size = AnswerSize(port, kBigAnswer);
  std::printf("the preset with a long description: %.2f MiB\n", static_cast<double>(size) / (1 << 20));
  std::unique_ptr<BusyReaders> readers;
  const double ratio = HeldRatio(
      port, "clients of a 2 MiB answer",
      [&] {
        auto fds = AskAll(port, kBigClients, kBigAnswer, 0);
        readers = std::make_unique<BusyReaders>(fds, kBigAnswer, size);
        return fds;
      },
      [&](const std::vector<int>&, int) { readers->Tend(); });
  std::printf("health p99 under %d clients of a 2 MiB answer vs none: %.2f (goal <= 3): %s\n", kBigClients, ratio,
              ratio <= 3 ? "ok" : "SHORT");
}

void NeverReadBigAnswers(bench::Service& svc) {
  PeakRss rss(svc.pid());
  const std::vector<int> fds = AskAll(svc.port(), kBigClients, kBigAnswer, 4096);
  // Every answer is made and handed to the reactor, or its client closed.
  std::this_thread::sleep_for(5s);
  const double mb = rss.StopMB();
  for (int fd : fds) ::close(fd);
  std::printf("service memory under %d never-reading clients of a 2 MiB answer: %.0f MB (goal <= 512): %s\n",
              kBigClients, mb, mb <= 512 ? "ok" : "SHORT");
  std::this_thread::sleep_for(500ms);
}

void NeverReadStreams(bench::Service& svc) {
  const std::string body = R"({"stream": true})";
  const std::string request = "POST /api/v1/titles/sync/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer bench-token\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const double ratio = HeldRatio(svc.port(), "never-reading NDJSON streams", [&] {
    auto fds = AskAll(svc.port(), kStreamClients, request, 4096);
    std::this_thread::sleep_for(1s);  // the streams start and fill what they may
    return fds;
  });
  std::printf("health p99 under %d never-reading NDJSON streams vs none: %.2f (goal <= 3): %s\n", kStreamClients,
              ratio, ratio <= 3 ? "ok" : "SHORT");
}

// Runs one part; a failure, or a part past its time, prints SHORT and the
// next part goes on. A part that is still running well past its time cannot
// be stopped from outside its own loops: the bench then says so and ends, so
// that `make bench` goes on (the service dies with the bench).
void Part(const char* name, std::chrono::seconds limit, const std::function<void()>& run) {
  if (const char* only = std::getenv("ONLY_PART"); only && std::string(only) != name) return;
  const auto start = Clock::now();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, limit + std::chrono::seconds(30), [&] { return done; })) return;
    std::printf("%s: still running past its %lld s: SHORT\n", name, static_cast<long long>(limit.count()));
    std::fflush(stdout);
    std::_Exit(1);
  });
  try {
    run();
  } catch (const std::exception& e) {
    std::printf("%s: %s: SHORT\n", name, e.what());
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  const double took = Seconds(Clock::now() - start);
  if (took > static_cast<double>(limit.count())) {
    std::printf("%s: took %.0f s, over its %lld s: SHORT\n", name, took, static_cast<long long>(limit.count()));
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  RaiseDescriptorLimit();
  try {
    // Room for the 11,000 connections held at once below; the platform is
    // a port nobody listens on, so a bulk sync's titles fail at once.
    bench::Service svc("host: 127.0.0.1\nport: 0\nlog_level: error\nmax_connections: 15000\n"
                       "storage:\n  local_path: {data}\n"
                       "processing:\n  temp_dir: {temp}\ntitles_root: {titles}\n"
                       "vantyr:\n  api_url: http://127.0.0.1:9\nvyn:\n  api_url: http://127.0.0.1:9\n",
                       [](const std::filesystem::path& data) {
                         // Served from web/ in the service's working folder.
                         std::filesystem::create_directories(data.parent_path() / "web");
                         std::ofstream(data.parent_path() / "web" / "big.bin", std::ios::binary)
                             << std::string(32 << 20, 'w');
                       });
    // A preset whose answer is 2 MiB: made in memory by its handler.
    const std::string preset = R"({"name":"long","description":")" + std::string(kBigDescription, 'd') +
                               R"(","format":"mp4","quality":[{"name":"lo","width":64,"height":48,)"
                               R"("video_bitrate":"100k","audio_bitrate":"64k"}]})";
    auto made = svc.client().Post("/api/v1/presets", preset, "application/json");
    if (!made || made->status != 201) throw std::runtime_error("the long preset could not be made");
    Part("held connections", 300s, [&] { HeldConnections(svc); });
    Part("streamed bodies", 600s, [&] { StreamedBodies(svc); });
    Part("never-reading clients", 300s, [&] { NeverReadingClients(svc); });
    Part("slow bodies", 300s, [&] { SlowBodies(svc); });
    Part("half heads", 120s, [&] { HalfHeads(svc); });
    Part("2 MiB answers", 300s, [&] { BigAnswers(svc); });
    Part("never-read 2 MiB answers", 120s, [&] { NeverReadBigAnswers(svc); });
    Part("never-read NDJSON streams", 300s, [&] { NeverReadStreams(svc); });
  } catch (const std::exception& e) {
    std::printf("http connections: %s: SHORT\n", e.what());
    return 1;
  }
  return 0;
}
