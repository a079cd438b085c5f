/*
 * An acceptor thread takes connections from the listening socket and gives each a thread that
 * dials the target and copies bytes both ways until both ends have closed or one fails. The target
 * port and the hold's counters sit in one State under one mutex, so a test's change reaches
 * connections already running. The loops wait in short slices and look at `stop` between them,
 * which is how the destructor ends them.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tidemill::testing {

namespace {

// The longest a loop waits before it looks at `stop` again, and so also how late a held connection
// may notice a Release.
constexpr int kPollMs = 20;

// An abortive close: the other side reads a reset, not an orderly end.
void Reset(int fd) {
  if (fd < 0) return;
  // Linger on with a time of zero makes close() drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would
    // end the whole test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TcpRelay::State {
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  Mutex mu;
  std::condition_variable cv;
  int target TM_GUARDED_BY(mu) = 0;
  bool armed TM_GUARDED_BY(mu) = false;
  int64_t budget TM_GUARDED_BY(mu) = 0;  // client bytes still let through while armed
  std::vector<std::thread> connections TM_GUARDED_BY(mu);
  std::thread acceptor;

  // How many client bytes one read may take now: 0 while held.
  size_t Allowed(size_t want) {
    MutexLock lock(mu);
    if (!armed) return want;
    // A read never asks for more than the budget, so on one connection the hold falls on an exact
    // byte: with 10 left and a 16384-byte buffer, at most 10 are read and the rest stays in the
    // socket.
    return std::min<size_t>(want, static_cast<size_t>(std::max<int64_t>(0, budget)));
  }
  void Consume(size_t n) {
    MutexLock lock(mu);
    if (!armed) return;
    budget -= static_cast<int64_t>(n);
    if (budget <= 0) cv.notify_all();
  }

  void Serve(int client) {
    int port = 0;
    {
      MutexLock lock(mu);
      // Copied out so that the connect runs without the lock; a later SetTarget leaves this
      // connection where it is.
      port = target;
    }
    const int server = ConnectLoopback(port);
    if (server < 0) return Reset(client);
    bool client_open = true;  // still reading what the client sends
    bool server_open = true;
    char buf[16384];
    // One read passed on; an orderly end half-closes the other side.
    auto pass = [&buf, this](int from, int to, size_t want, bool& open, bool counted) {
      const ssize_t r = ::recv(from, buf, want, 0);
      if (r == 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
        // An end of stream is no failure: the other direction goes on until its own end.
        return true;
      }
      // An interrupted read leaves the connection up and is tried again on the next round.
      if (r < 0) return errno == EINTR;
      if (counted) Consume(static_cast<size_t>(r));
      return SendAll(to, buf, static_cast<size_t>(r));
    };
    while (!stop && (client_open || server_open)) {
      pollfd fds[2];
      nfds_t n = 0;
      int client_slot = -1;
      int server_slot = -1;
      size_t allowed = 0;
      // A held client is left out of the poll set. Its waiting bytes would otherwise make poll
      // return at once each time and the loop would spin.
      if (client_open && (allowed = Allowed(sizeof buf)) > 0) {
        client_slot = static_cast<int>(n);
        fds[n++] = {client, POLLIN, 0};
      }
      if (server_open) {
        server_slot = static_cast<int>(n);
        fds[n++] = {server, POLLIN, 0};
      }
      if (n == 0) {  // held, with the peer's side already ended
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        continue;
      }
      const int ready = ::poll(fds, n, kPollMs);
      // After EINTR the revents are still the zeros set above, so both passes are skipped and the
      // round starts again.
      if (ready < 0 && errno != EINTR) break;
      bool failed = false;
      // Tested against zero and not POLLIN, so that a hang-up or an error also leads to the recv
      // that reports it.
      if (client_slot >= 0 && fds[client_slot].revents != 0) failed = !pass(client, server, allowed, client_open, true);
      if (!failed && server_slot >= 0 && fds[server_slot].revents != 0) {
        failed = !pass(server, client, sizeof buf, server_open, false);
      }
      if (failed) break;
    }
    // An orderly end on both sides closes normally; anything else resets.
    if (!client_open && !server_open) {
      ::close(client);
      ::close(server);
    } else {
      Reset(client);
      Reset(server);
    }
  }

  void Accept() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      MutexLock lock(mu);
      connections.emplace_back([this, client] { Serve(client); });
    }
  }
};

TcpRelay::TcpRelay() : state_(std::make_shared<State>()) {}

Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(int target_port) {
  std::unique_ptr<TcpRelay> relay(new TcpRelay());
  // State lives on the heap, so this reference stays good in the acceptor thread after `relay` is
  // moved to the caller.
  State& s = *relay->state_;
  {
    MutexLock lock(s.mu);
    s.target = target_port;
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) return Fail(Error::FromErrno(errno, "socket", "relay"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close() may change errno.
    const int err = errno;
    ::close(s.listen_fd);
    s.listen_fd = -1;
    return Fail(Error::FromErrno(err, "listen", "relay"));
  }
  s.port = ntohs(addr.sin_port);
  // Started last: the thread reads listen_fd without a lock, so it must be set before.
  s.acceptor = std::thread([&s] { s.Accept(); });
  return relay;
}

// The order matters. The acceptor is joined before its socket is closed, so it never polls a
// closed descriptor, and before the threads are collected, so none is added afterwards. A relay
// whose Start failed has no acceptor and no socket, hence the two checks.
TcpRelay::~TcpRelay() {
  State& s = *state_;
  s.stop = true;
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  std::vector<std::thread> connections;
  {
    MutexLock lock(s.mu);
    connections.swap(s.connections);
  }
  // Joined without the lock, since the connection threads take it themselves and would deadlock.
  for (auto& t : connections) t.join();
}

int TcpRelay::port() const { return state_->port; }

std::string TcpRelay::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void TcpRelay::SetTarget(int port) {
  MutexLock lock(state_->mu);
  state_->target = port;
}

void TcpRelay::HoldAfter(int64_t bytes) {
  MutexLock lock(state_->mu);
  state_->armed = true;
  // Replaces what was left of an earlier budget; zero or less holds from the next read on.
  state_->budget = std::max<int64_t>(0, bytes);
}

bool TcpRelay::WaitHeld(std::chrono::milliseconds limit) {
  State& s = *state_;
  CondLock lock(s.mu);
  return lock.WaitFor(s.cv, limit, [&s] {
    s.mu.AssertHeld();
    return s.armed && s.budget <= 0;
  });
}

void TcpRelay::Release() {
  MutexLock lock(state_->mu);
  state_->armed = false;
}

}  // namespace tidemill::testing
