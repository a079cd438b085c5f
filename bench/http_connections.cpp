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
//   - with 500 clients asking at once, again and again, for a preset whose
//     long description makes its answer about 2 MiB: the service's health
//     p99 against that of a minimal epoll health responder of the bench's
//     own, probed in the same rounds (goal <= 3), and the service's peak
//     resident memory (goal <= its memory before + the answer budget + 64 MB);
//   - the service's peak resident memory while 500 clients ask for that
//     preset and never read it (the same goal);
//   - health p99, and the p99 of a request of the main lane (GET
//     /api/v1/jobs), with 1,000 clients of the bulk sync's NDJSON stream
//     that never read it, each against none (goal <= 3);
//   - 70 clients at once reading an 8 MB answer at 100 KB/s each, more than
//     the answer budget holds at once: how many get their answers whole
//     (goal 70 of 70).
// Each part has a time limit: past it, or when it fails, it prints SHORT
// and the next part runs. ONLY_PART=<name> runs that part alone. Raises its own descriptor limit to the hard
// limit; the service inherits it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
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
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "http/thread_pool.h"
#include "service.h"
#include "title_projects.h"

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
// Titles for the bulk sync: long names, so that the events of a dozen or two fill
// what lies between a run and a client that never reads.
constexpr int kSyncTitles = 16;
constexpr size_t kSyncTitleBytes = 8 << 10;
// The service's answer budget, as configured by default.
constexpr double kAnswerBudgetMB = (256 << 20) / 1e6;
constexpr double kMarginMB = 64;
constexpr int kSteadyReaders = 70;
constexpr size_t kHugeDescription = 8000000;  // within the service's 8 MiB JSON body limit
constexpr size_t kReadRate = 100 * 1000;  // bytes a second
// A client socket waits at most this long for one send or receive, so no
// part can hang.
constexpr int kSocketWaitSeconds = 20;

const char* const kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char* const kBigAnswer = "GET /api/v1/presets/long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char* const kHugeAnswer = "GET /api/v1/presets/huge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char* const kJobs = "GET /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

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

// The time of one `request` from a new client on a new connection; throws
// unless it is answered 200.
Clock::duration Probe(int port, const char* request) {
  auto t0 = Clock::now();
  int fd = Connect(port);
  bool ok = SendAll(fd, request) && ReadAnswer(fd) == 200;
  const auto took = Clock::now() - t0;
  ::close(fd);
  if (!ok) throw std::runtime_error(std::string("not answered 200: ") + request);
  return took;
}

// p99 of `request` (GET /api/v1/health unless told), each from a new client
// on a new connection. The prober stands for a monitor on a machine of its
// own: it runs in short slices, so its own wait for a core behind the
// service's busy threads is not counted as the service's.
double HealthP99(int port, const char* request = kHealth) {
  http::RunInShortSlices();
  bench::Timings t;
  for (int i = 0; i < kSamples; ++i) t.Add(Probe(port, request));
  return t.Percentile(99);
}

// A health responder as small as one can be: one thread, one epoll, one
// fixed answer and no allocation per request, in short slices. What it
// takes under a load is the least any service can take on this machine.
class MinimalResponder {
 public:
  MinimalResponder() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("the minimal responder cannot listen");
    }
    port_ = ntohs(a.sin_port);
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~MinimalResponder() {
    loop_.request_stop();
    loop_.join();
    ::close(epfd_);
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void Loop(std::stop_token stop) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
        "{\"status\":\"healthy\"}";
    http::RunInShortSlices();
    epoll_event events[64];
    char buf[4096];
    while (!stop.stop_requested()) {
      const int n = ::epoll_wait(epfd_, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          for (int c; (c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        // A probe sends its request whole at once and reads the answer.
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got > 0) (void)::send(fd, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
        ::close(fd);
      }
    }
  }

  int listen_fd_ = -1;
  int epfd_ = -1;
  int port_ = 0;
  std::jthread loop_;
};

// The service's health p99 and the minimal responder's, probed in turn in
// the same rounds.
std::pair<double, double> PairedHealthP99(int service_port, int minimal_port) {
  http::RunInShortSlices();
  bench::Timings service;
  bench::Timings minimal;
  for (int i = 0; i < kSamples; ++i) {
    service.Add(Probe(service_port, kHealth));
    minimal.Add(Probe(minimal_port, kHealth));
  }
  return {service.Percentile(99), minimal.Percentile(99)};
}

// The CPU time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

// Waits, at most `limit`, until the service uses under a fifth of a core.
void WaitUntilQuiet(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  long before = CpuTicks(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    const long now = CpuTicks(pid);
    if (static_cast<double>(now - before) < 0.1 * static_cast<double>(per_second)) return;
    before = now;
  }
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

// What the goal allows above what the service held before.
double MemoryGoalMB(double base_mb) { return base_mb + kAnswerBudgetMB + kMarginMB; }

void BigAnswers(bench::Service& svc) {
  const int port = svc.port();
  const size_t size = AnswerSize(port, kBigAnswer);
  std::printf("the preset with a long description: %.2f MiB\n", static_cast<double>(size) / (1 << 20));
  MinimalResponder minimal;
  (void)PairedHealthP99(port, minimal.port());  // warm up
  const double base_mb = static_cast<double>(RssKiB(svc.pid())) * 1024 / 1e6;
  PeakRss rss(svc.pid());
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto fds = AskAll(port, kBigClients, kBigAnswer, 0);
    BusyReaders readers(fds, kBigAnswer, size);
    std::pair<double, double> p99;
    {
      std::jthread tender([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          readers.Tend();
          std::this_thread::sleep_for(100ms);
        }
      });
      p99 = PairedHealthP99(port, minimal.port());
    }
    for (int fd : fds) ::close(fd);
    std::printf("round %d: health p99 under %d clients of a 2 MiB answer: service %.2f ms, minimal responder %.2f ms\n",
                round + 1, kBigClients, p99.first, p99.second);
    ratios.push_back(p99.first / p99.second);
    std::this_thread::sleep_for(3s);
  }
  const double mb = rss.StopMB();
  const double ratio = bench::Median(ratios);
  std::printf("service health p99 vs minimal responder p99 under %d clients of a 2 MiB answer: %.2f (goal <= 3): %s\n",
              kBigClients, ratio, ratio <= 3 ? "ok" : "SHORT");
  std::printf("service memory under %d clients of a 2 MiB answer: %.0f MB (goal <= base + budget + 64 MB = %.0f + %.0f + "
              "%.0f = %.0f): %s\n",
              kBigClients, mb, base_mb, kAnswerBudgetMB, kMarginMB, MemoryGoalMB(base_mb),
              mb <= MemoryGoalMB(base_mb) ? "ok" : "SHORT");
}

void NeverReadBigAnswers(bench::Service& svc) {
  const double base_mb = static_cast<double>(RssKiB(svc.pid())) * 1024 / 1e6;
  PeakRss rss(svc.pid());
  const std::vector<int> fds = AskAll(svc.port(), kBigClients, kBigAnswer, 4096);
  // Every answer is made and handed to the reactor, or its client closed.
  std::this_thread::sleep_for(5s);
  const double mb = rss.StopMB();
  for (int fd : fds) ::close(fd);
  std::printf("service memory under %d never-reading clients of a 2 MiB answer: %.0f MB (goal <= base + budget + 64 MB "
              "= %.0f): %s\n",
              kBigClients, mb, MemoryGoalMB(base_mb), mb <= MemoryGoalMB(base_mb) ? "ok" : "SHORT");
  std::this_thread::sleep_for(500ms);
}

void NeverReadStreams(bench::Service& svc) {
  const std::string body = R"({"stream": true})";
  const std::string request = "POST /api/v1/titles/sync/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer bench-token\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    // A stream of each, read whole: the runs do go out as streams.
    int fd = Connect(svc.port());
    std::string got;
    char buf[65536];
    bool ok = SendAll(fd, request);
    for (ssize_t n; ok && got.find("\r\n0\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (got.find("application/x-ndjson") == std::string::npos || got.find("\"type\":\"done\"") == std::string::npos) {
      throw std::runtime_error("the bulk sync did not stream: " + got.substr(0, 200));
    }
    std::printf("one bulk-sync stream of %d titles: %.0f KB\n", kSyncTitles, static_cast<double>(got.size()) / 1e3);
  }
  std::vector<double> health;
  std::vector<double> main_lane;
  for (int round = 0; round < kRounds; ++round) {
    const double none_health = HealthP99(svc.port());
    const double none_jobs = HealthP99(svc.port(), kJobs);
    auto fds = AskAll(svc.port(), kStreamClients, request, 4096);
    // The runs start and fill what lies between them and their clients,
    // then wait.
    WaitUntilQuiet(svc.pid(), 60s);
    const double held_health = HealthP99(svc.port());
    const double held_jobs = HealthP99(svc.port(), kJobs);
    for (int fd : fds) ::close(fd);
    std::printf("round %d: with none held: health p99 %.2f ms, jobs p99 %.2f ms; with %d never-reading bulk-sync "
                "streams: health p99 %.2f ms, jobs p99 %.2f ms\n",
                round + 1, none_health, none_jobs, kStreamClients, held_health, held_jobs);
    health.push_back(held_health / none_health);
    main_lane.push_back(held_jobs / none_jobs);
    // The runs go on to their ends without their clients.
    WaitUntilQuiet(svc.pid(), 120s);
  }
  const double ratio = bench::Median(health);
  std::printf("health p99 under %d never-reading NDJSON streams vs none: %.2f (goal <= 3): %s\n", kStreamClients,
              ratio, ratio <= 3 ? "ok" : "SHORT");
  const double main_ratio = bench::Median(main_lane);
  std::printf("main-lane p99 under %d never-reading bulk-sync streams vs none: %.2f (goal <= 3): %s\n", kStreamClients,
              main_ratio, main_ratio <= 3 ? "ok" : "SHORT");
}

// Clients that each ask for the 8 MB answer at once and read it at a steady
// rate, all from one thread that reads each one's share every 100 ms. The
// number that got their answers whole.
void SteadyReaders(bench::Service& svc) {
  const size_t size = AnswerSize(svc.port(), kHugeAnswer);
  std::vector<int> fds = AskAll(svc.port(), kSteadyReaders, kHugeAnswer, 0);
  std::vector<size_t> got(fds.size(), 0);
  std::vector<bool> over(fds.size(), false);
  std::vector<char> buf(kReadRate / 10);
  const auto deadline = Clock::now() + 600s;
  size_t open = fds.size();
  int whole = 0;
  for (auto tick = Clock::now(); open > 0 && Clock::now() < deadline; tick += 100ms) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (over[i]) continue;
      // Each one's share of this tick, read as it is there.
      for (size_t left = buf.size(); left > 0;) {
        const ssize_t n = ::recv(fds[i], buf.data(), left, MSG_DONTWAIT);
        if (n > 0) {
          got[i] += static_cast<size_t>(n);
          left -= static_cast<size_t>(n);
          if (got[i] >= size) break;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        over[i] = true;  // closed by the service, or failed
        --open;
        break;
      }
      if (!over[i] && got[i] >= size) {
        over[i] = true;
        --open;
        ++whole;
      }
    }
    std::this_thread::sleep_until(tick + 100ms);
  }
  for (int fd : fds) ::close(fd);
  std::printf("steady readers of an 8 MB answer at 100 KB/s, %d at once: whole answers %d of %d (goal %d of %d): %s\n",
              kSteadyReaders, whole, kSteadyReaders, kSteadyReaders, kSteadyReaders,
              whole == kSteadyReaders ? "ok" : "SHORT");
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
                         // Titles for the bulk sync, without tracks.
                         for (int n = 0; n < kSyncTitles; ++n) {
                           titles::Project p = bench::MakeProject(n);
                           p.tracks.clear();
                           p.title = fmt::format("{} {}", n, std::string(kSyncTitleBytes, 't'));
                           const auto folder = data.parent_path() / "titles" / p.slug;
                           std::filesystem::create_directories(folder);
                           std::ofstream(folder / "metadata.json") << json::ToFileText(p);
                         }
                       });
    // A preset whose answer is 2 MiB: made in memory by its handler.
    const std::string preset = R"({"name":"long","description":")" + std::string(kBigDescription, 'd') +
                               R"(","format":"mp4","quality":[{"name":"lo","width":64,"height":48,)"
                               R"("video_bitrate":"100k","audio_bitrate":"64k"}]})";
    auto made = svc.client().Post("/api/v1/presets", preset, "application/json");
    if (!made || made->status != 201) throw std::runtime_error("the long preset could not be made");
    // And one whose answer is 8 MB.
    const std::string huge = R"({"name":"huge","description":")" + std::string(kHugeDescription, 'h') +
                             R"(","format":"mp4","quality":[{"name":"lo","width":64,"height":48,)"
                             R"("video_bitrate":"100k","audio_bitrate":"64k"}]})";
    made = svc.client().Post("/api/v1/presets", huge, "application/json");
    if (!made || made->status != 201) throw std::runtime_error("the huge preset could not be made");
    Part("held connections", 300s, [&] { HeldConnections(svc); });
    Part("streamed bodies", 600s, [&] { StreamedBodies(svc); });
    Part("never-reading clients", 300s, [&] { NeverReadingClients(svc); });
    Part("slow bodies", 300s, [&] { SlowBodies(svc); });
    Part("half heads", 120s, [&] { HalfHeads(svc); });
    Part("2 MiB answers", 300s, [&] { BigAnswers(svc); });
    Part("never-read 2 MiB answers", 120s, [&] { NeverReadBigAnswers(svc); });
    Part("never-read NDJSON streams", 600s, [&] { NeverReadStreams(svc); });
    Part("steady readers", 660s, [&] { SteadyReaders(svc); });
  } catch (const std::exception& e) {
    std::printf("http connections: %s: SHORT\n", e.what());
    return 1;
  }
  return 0;
}
