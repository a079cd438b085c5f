#include "http/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "http/answer_budget.h"
#include "http/connection.h"
#include "http/disposer.h"
#include "http/thread_pool.h"

namespace tidemill::http {

namespace {

using std::chrono::milliseconds;

// How often the reactor looks for connections past their deadlines.
constexpr milliseconds kSweepEvery{50};

// A waiting connection's deadline; only the latest one set for it counts.
struct Timer {
  Clock::time_point at;
  int fd;
  uint64_t id;
  bool operator>(const Timer& o) const { return at > o.at; }
};
// After a refusal, what the client still sends is read and dropped for
// this long.
constexpr milliseconds kLingerTime{1000};
// After running out of descriptors, accepting pauses this long.
constexpr milliseconds kAcceptPause{20};
// A new connection stays with the front thread until its first bytes come,
// or for this long; then the reactor waits for them.
constexpr milliseconds kFirstBytesWait{50};
// Answers waiting for their clients take turns: one connection sends at
// most this much at a time, and the sending of one round of events stops
// after this long, the rest left to the next round, so that hundreds of
// clients taking large answers never hold back new clients and requests.
// Health p99 against a minimal responder's, under 500 clients of a 2 MiB
// answer: 3.7x with these, 4.3x with 1 MiB turns, 25x with 64 KiB turns,
// 21x with no turns, 26x with no end to a round (bench_http_connections,
// "2 MiB answers"; medians of runs taken in turn on a shared 8-core
// machine at load averages of 12 to 35).
constexpr uint64_t kSendTurnBytes = 256 << 10;
constexpr std::chrono::microseconds kSendRound{500};
// A client whose kernel has acknowledged nothing of its answer for this long
// may be closed to make room for requests waiting to make theirs. A client
// that reads slowly into a large receive buffer reopens its window only
// once a sixteenth of the buffer is free, and acknowledges nothing
// meanwhile: seconds at 100 KB/s.
constexpr milliseconds kStalledForRoom{10000};
// How often, while room is short, the reactor asks the kernel which
// clients have stalled.
constexpr milliseconds kRoomCheckEvery{100};

void PeerOf(int fd, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

// Binds a listening socket on host:port (SO_REUSEADDR only: with
// SO_REUSEPORT a second process could share the port). -1 with errno set.
int Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    errno = 0;
    return -1;
  }
  int fd = -1;
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // A backlog that holds a burst of new clients without SYN retries.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  errno = fd < 0 ? err : 0;
  return fd;
}

// Handlers mostly compute, read files or wait on a peer: a few threads a
// core keep the machine busy without thousands of stacks.
size_t MainThreads(const TransportOptions& options) {
  if (options.max_threads > 0) return options.max_threads;
  return std::max<size_t>(32, 8 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

// Adds `fd` to `epfd`, to be told when it has bytes (or a new client).
bool WatchReadable(int epfd, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

class HttpTransport::Impl {
 public:
  Impl(const Router& router, TransportOptions options)
      : router_(router),
        options_(std::move(options)),
        limits_{options_.io_timeout, options_.write_stall_timeout, options_.body_rate_window, options_.body_min_bytes},
        pool_(MainThreads(options_), options_.quick_threads, options_.thread_idle_retire),
        budget_(options_.max_answer_bytes, MainThreads(options_)),
        wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        front_wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        slots_(std::max<size_t>(1, options_.body_slots), [this] { Wake(); }),
        setup_{router_, options_, slots_, [this](int fd, const AnswerPipe* pipe) { StreamReady(fd, pipe); },
               [this](std::function<void()> task) { pool_.Enqueue(std::move(task), ThreadsOnDemand::Lane::kProducer); }} {}

  ~Impl() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (front_wake_fd_ >= 0) ::close(front_wake_fd_);
  }

  Result<int> Bind(const std::string& host, int port) {
    if (listen_fd_ >= 0) return Fail(Error::Invalid("already bound"));
    int fd = Listen(host, port);
    if (fd < 0) {
      if (errno != 0) return Fail(Error::FromErrno(errno, "bind"));
      return Fail(Error("cannot listen on this address", Error::Kind::kIO));
    }
    listen_fd_ = fd;
    return LocalPort(fd);
  }

  bool Serve();
  void Stop();

 private:
  // --- the front thread ---
  // Accepts connections and reads their first bytes; a quick request whole
  // in them goes straight to its lane, every other connection to the
  // reactor. It is mostly asleep, so a new client is taken at once however
  // busy the reactor is with the answers it sends.
  void Front(std::stop_token stop);
  // Accepts the connections waiting; false when the listener failed. Out
  // of descriptors, it sets when to try again.
  bool Accept(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& accepted,
              Clock::time_point* paused_until);
  // A new connection whose first bytes came, or that waited long enough
  // for them.
  void Route(std::unique_ptr<Connection> conn);
  void WakeFront() {
    uint64_t one = 1;
    (void)!::write(front_wake_fd_, &one, sizeof(one));
  }
  // --- reactor thread only ---
  // Takes a new connection from the front thread.
  void Welcome(int epfd, std::unique_ptr<Connection> conn, Clock::time_point now);
  void Adopt(int epfd, std::unique_ptr<Connection> conn, Clock::time_point now);
  void OnEvent(int epfd, int fd, uint32_t events, Clock::time_point now);
  // Reads what a connection waiting for its head or body was sent, and
  // moves it on.
  void Receive(int epfd, Connection& conn, Clock::time_point now);
  // Whether `events` only ask a connection to send more of its answer.
  bool Sending(int fd, uint32_t events) const;
  // Moves a connection on as far as it goes without waiting: sends what it
  // has to send (unless `send` is false: it then waits for its turn),
  // reads the next head, hands it to a thread or waits. True when it waits
  // for bytes from the client.
  bool Step(int epfd, int fd, Clock::time_point now, bool send = true);
  // Sends a turn of `conn`'s answer (unless `send` is false). True when it
  // is all out and the connection moved on to its next head or to
  // lingering; false while it waits for its client or its producer, or
  // once it is closed.
  bool SendAnswer(int epfd, Connection& conn, Clock::time_point now, bool send);
  // A connection's deadline came: closes it, or sets the next one.
  void Expire(int epfd, int fd, Clock::time_point now);
  // Closes connections past their deadlines; false when some are left for
  // the next sweep.
  bool Sweep(int epfd, Clock::time_point now);
  void Drop(int epfd, int fd);
  bool Watch(int epfd, Connection& conn, uint32_t events);
  // Counts what `conn`'s read buffer holds against the head budget.
  void Recount(Connection& conn);
  void Uncount(Connection& conn);
  // Past the head budget: closes the waiting connections holding the most.
  void Shed(int epfd);
  // Counts what `conn`'s answer holds against the answer budget.
  void RecountAnswer(Connection& conn);
  // Whether `conn`'s request may go to a thread: it has room set aside for
  // its answer, or needs none (the quick lane). Else it waits in turn for
  // room, holding no thread. Uploads, read by their handlers for as long as
  // they last and bounded by the body slots, set no room aside.
  bool Admitted(int epfd, Connection& conn, Clock::time_point now);
  // Lets the requests waiting for room go, in turn, while room lasts.
  void GrantRoom(int epfd, Clock::time_point now);
  // Whether `conn`'s request runs in the quick lane.
  bool Quick(const Connection& conn) const;
  // Notes whether `conn`'s client took any of what was sent: its kernel
  // acknowledged bytes, or holds none unacknowledged. `fresh` starts the
  // count over, as when the reactor begins to send.
  void NoteProgress(Connection& conn, Clock::time_point now, bool fresh = false);
  // Past the answer budget, or while requests wait for room: closes the
  // clients that have stalled, those holding the most for the longest
  // first. A client still taking its answer is never closed for it.
  void ShedAnswers(int epfd, Clock::time_point now);
  // Closes the waiting connections of greatest `weight` (0: none held)
  // until `total`, which Drop lowers, is back within `limit`.
  template <class Total, class Weight>
  void DropHeaviest(int epfd, const Total& total, size_t limit, Weight weight);
  // Closes the connections back from threads and not yet adopted.
  void CloseReturned();
  void Arm(Connection& conn, Clock::time_point at);
  void HandOver(int epfd, int fd);
  // --- any thread ---
  // Gives `conn` to a request thread (of the quick lane when it is quick),
  // or closes it when the transport is stopping.
  void Dispatch(std::unique_ptr<Connection> conn);
  // Hands streamed bodies waiting for a slot to threads while slots last.
  void GrantSlots(int epfd);
  // --- request threads ---
  void Served(std::unique_ptr<Connection> conn, bool keep);
  void StreamReady(int fd, const AnswerPipe* pipe);
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  const Router& router_;
  const TransportOptions options_;
  const StreamLimits limits_;
  ThreadsOnDemand pool_;
  // Answers held and being made.
  AnswerBudget budget_;
  int listen_fd_ = -1;
  const int wake_fd_;
  const int front_wake_fd_;
  std::jthread front_;
  std::atomic<bool> listener_failed_{false};
  BodySlots slots_;
  const ServeSetup setup_;
  // Answers and connections the reactor is done with are freed here, not
  // by it.
  Disposer disposer_{64u << 20};
  // Connections the reactor holds, by descriptor (reactor thread only).
  std::unordered_map<int, std::unique_ptr<Connection>> waiting_;
  // Their deadlines, earliest first; a sweep looks at the expired only.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  uint64_t next_timer_ = 0;
  size_t waiting_bytes_ = 0;  // held by waiting connections' buffers
  size_t body_bytes_ = 0;     // bodies being read by the reactor
  std::deque<int> room_queue_;  // requests waiting for answer room, in order
  Clock::time_point next_room_check_{};
  std::deque<int> slot_queue_;  // streamed bodies waiting for a slot, in order
  std::atomic<size_t> open_{0};  // connections accepted and not yet closed

  Mutex mu_;
  bool stopping_ TM_GUARDED_BY(mu_) = false;
  bool serving_ TM_GUARDED_BY(mu_) = false;
  bool winding_down_ TM_GUARDED_BY(mu_) = false;  // served connections are closed, not returned
  std::set<int> active_ TM_GUARDED_BY(mu_);  // connections being served
  std::vector<std::unique_ptr<Connection>> returned_ TM_GUARDED_BY(mu_);
  // New connections the front thread passed on.
  std::vector<std::unique_ptr<Connection>> arrived_ TM_GUARDED_BY(mu_);
  // Streamed answers with bytes again, with their pipes.
  std::vector<std::pair<int, const AnswerPipe*>> stream_ready_ TM_GUARDED_BY(mu_);
};

bool HttpTransport::Impl::Serve() {
  {
    MutexLock lock(mu_);
    if (stopping_) return true;
    if (serving_ || listen_fd_ < 0 || wake_fd_ < 0 || front_wake_fd_ < 0) return false;
    serving_ = true;
    winding_down_ = false;
  }
  // Files go out with sendfile, which has no MSG_NOSIGNAL: a client gone
  // meanwhile must not end the process.
  sigset_t pipe_only;
  sigset_t old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  bool listener_ok = epfd >= 0 && WatchReadable(epfd, wake_fd_);
  listener_failed_ = false;
  if (listener_ok) front_ = std::jthread([this](std::stop_token stop) { Front(stop); });
  auto next_sweep = Clock::now() + kSweepEvery;
  // Events taken in one wait: with fewer, among hundreds of connections
  // ready to send the listener comes up only every few waits, and new
  // clients wait for it. Health p99 against a minimal responder's, under
  // 500 clients of a 2 MiB answer: 3.7x with 1024, 6.2x with 64
  // (bench_http_connections, "2 MiB answers").
  std::vector<epoll_event> events(1024);
  std::vector<size_t> sends;
  while (listener_ok) {
    {
      MutexLock lock(mu_);
      if (stopping_) break;
    }
    if (listener_failed_) {
      listener_ok = false;
      break;
    }
    const auto wait = std::chrono::ceil<milliseconds>(next_sweep - Clock::now()).count();
    int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(std::clamp<int64_t>(wait, 0, kSweepEvery.count())));
    if (n < 0 && errno != EINTR) {
      listener_ok = false;
      break;
    }
    const auto now = Clock::now();
    sends.clear();
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (Sending(fd, events[static_cast<size_t>(i)].events)) {
        sends.push_back(static_cast<size_t>(i));
      } else if (fd == wake_fd_) {
        uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof(count));
        std::vector<std::unique_ptr<Connection>> back;
        std::vector<std::unique_ptr<Connection>> arrived;
        std::vector<std::pair<int, const AnswerPipe*>> ready;
        {
          MutexLock lock(mu_);
          back.swap(returned_);
          arrived.swap(arrived_);
          ready.swap(stream_ready_);
        }
        for (auto& conn : arrived) Welcome(epfd, std::move(conn), now);
        for (auto& conn : back) Adopt(epfd, std::move(conn), now);
        for (const auto& [ready_fd, pipe] : ready) {
          auto it = waiting_.find(ready_fd);
          if (it != waiting_.end() && it->second->out && it->second->out->pipe.get() == pipe) Step(epfd, ready_fd, now);
        }
        GrantSlots(epfd);
      } else {
        OnEvent(epfd, fd, events[static_cast<size_t>(i)].events, now);
      }
    }
    // Sends last, within the round's time: those left are reported again
    // by the next wait.
    const auto sends_by = Clock::now() + kSendRound;
    for (size_t i : sends) {
      if (Clock::now() >= sends_by) break;
      const int fd = events[i].data.fd;
      if (Sending(fd, events[i].events)) OnEvent(epfd, fd, events[i].events, now);
    }
    GrantRoom(epfd, now);
    if (now >= next_room_check_ && (!room_queue_.empty() || budget_.Excess(false, now) > 0)) {
      ShedAnswers(epfd, now);
      GrantRoom(epfd, now);
      next_room_check_ = now + kRoomCheckEvery;
    }
    if (now >= next_sweep) next_sweep = now + (Sweep(epfd, now) ? kSweepEvery : milliseconds(1));
  }

  // Over: no new connections, the waiting ones closed, the served ones cut
  // (by Stop) and their threads joined.
  if (front_.joinable()) {
    front_.request_stop();
    WakeFront();
    front_.join();
  }
  {
    MutexLock lock(mu_);
    for (auto& conn : arrived_) {
      ::close(conn->stream.fd());
      --open_;
    }
    arrived_.clear();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Closing them also fails the writes of the streams' producers, which
  // then end, so their threads can be joined.
  for (auto& [fd, conn] : waiting_) ::close(fd);
  waiting_.clear();
  timers_ = {};
  slot_queue_.clear();
  room_queue_.clear();
  {
    MutexLock lock(mu_);
    winding_down_ = true;
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  CloseReturned();
  pool_.Shutdown();
  {
    MutexLock lock(mu_);
    serving_ = false;
    stream_ready_.clear();
  }
  if (epfd >= 0) ::close(epfd);
  // A SIGPIPE raised meanwhile is taken before the old mask comes back.
  const timespec none{};
  while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  MutexLock lock(mu_);
  return listener_ok || stopping_;
}

void HttpTransport::Impl::CloseReturned() {
  std::vector<std::unique_ptr<Connection>> back;
  {
    MutexLock lock(mu_);
    back.swap(returned_);
  }
  for (auto& conn : back) {
    budget_.Hold(conn->answer_held, 0);
    ::close(conn->stream.fd());
    --open_;
  }
}

void HttpTransport::Impl::Front(std::stop_token stop) {
  // Woken for a new client, it runs at once even while every core is busy.
  RunInShortSlices();
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  bool ok = epfd >= 0 && WatchReadable(epfd, listen_fd_) && WatchReadable(epfd, front_wake_fd_);
  // Connections that have sent nothing yet, each with its number, and when
  // each came: an entry whose connection has gone on, or whose descriptor
  // a later one has taken, no longer counts.
  struct Arrival {
    Clock::time_point at;
    int fd;
    uint64_t number;
  };
  std::unordered_map<int, std::pair<uint64_t, std::unique_ptr<Connection>>> silent;
  std::deque<Arrival> arrival;
  uint64_t numbered = 0;
  auto pass_on = [&](int fd) {
    auto node = silent.extract(fd);
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    Route(std::move(node.mapped().second));
  };
  bool listening = ok;
  Clock::time_point paused_until{};
  std::vector<epoll_event> events(256);
  std::vector<std::unique_ptr<Connection>> accepted;
  while (ok && !stop.stop_requested()) {
    auto next = Clock::time_point::max();
    if (!arrival.empty()) next = arrival.front().at + kFirstBytesWait;
    if (!listening) next = std::min(next, paused_until);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      timeout = static_cast<int>(std::clamp<int64_t>(
          std::chrono::ceil<milliseconds>(next - Clock::now()).count(), 0, kFirstBytesWait.count()));
    }
    const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == front_wake_fd_) {
        uint64_t count = 0;
        (void)!::read(front_wake_fd_, &count, sizeof(count));
      } else if (fd == listen_fd_) {
        accepted.clear();
        ok = Accept(now, accepted, &paused_until);
        for (auto& conn : accepted) {
          // A new client has often sent its request by now.
          bool failed = false;
          if (conn->stream.FillNow(&failed) < 0 && !failed) {
            const int cfd = conn->stream.fd();
            if (WatchReadable(epfd, cfd)) {
              arrival.push_back(Arrival{now, cfd, ++numbered});
              silent.emplace(cfd, std::pair{numbered, std::move(conn)});
              continue;
            }
          }
          Route(std::move(conn));
        }
        if (paused_until > now && listening) {
          ::epoll_ctl(epfd, EPOLL_CTL_DEL, listen_fd_, nullptr);
          listening = false;
        }
      } else if (auto it = silent.find(fd); it != silent.end()) {
        bool failed = false;
        (void)it->second.second->stream.FillNow(&failed);
        pass_on(fd);
      }
    }
    // Those still silent wait for their first bytes with the reactor.
    while (!arrival.empty() && arrival.front().at + kFirstBytesWait <= now) {
      const Arrival a = arrival.front();
      arrival.pop_front();
      auto it = silent.find(a.fd);
      if (it != silent.end() && it->second.first == a.number) pass_on(a.fd);
    }
    if (!listening && now >= paused_until) listening = WatchReadable(epfd, listen_fd_);
  }
  for (auto& [fd, held] : silent) {
    ::close(fd);
    --open_;
  }
  if (epfd >= 0) ::close(epfd);
  // Not asked to stop: the listener failed, and so does Serve.
  if (!stop.stop_requested()) {
    listener_failed_ = true;
    Wake();
  }
}

bool HttpTransport::Impl::Accept(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& accepted,
                                 Clock::time_point* paused_until) {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        *paused_until = now + kAcceptPause;  // descriptors free up as connections end
        return true;
      }
      return false;
    }
    if (open_.load() >= options_.max_connections) {
      ::close(fd);
      continue;
    }
    ++open_;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (options_.socket_buffer_bytes > 0) {
      // Thousands of clients that never read must not take the kernel's
      // memory for every program on the machine.
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.socket_buffer_bytes, sizeof(int));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.socket_buffer_bytes, sizeof(int));
    }
    auto conn = std::make_unique<Connection>(fd, limits_);
    PeerOf(fd, conn->remote_addr, conn->remote_port);
    conn->first_byte_by = now + options_.header_timeout;
    conn->head_by = conn->first_byte_by;
    accepted.push_back(std::move(conn));
  }
}

void HttpTransport::Impl::Route(std::unique_ptr<Connection> conn) {
  // A quick request whole in the first bytes goes to its lane from here;
  // anything else, a refusal included, is the reactor's.
  if (!conn->stream.buffered().empty() && Prepare(*conn, options_) == Ready::kServe && Quick(*conn)) {
    return Dispatch(std::move(conn));
  }
  {
    MutexLock lock(mu_);
    arrived_.push_back(std::move(conn));
  }
  Wake();
}

void HttpTransport::Impl::Welcome(int epfd, std::unique_ptr<Connection> conn, Clock::time_point now) {
  const int fd = conn->stream.fd();
  Connection& c = *conn;
  waiting_.emplace(fd, std::move(conn));
  if (!Watch(epfd, c, EPOLLIN)) return Drop(epfd, fd);
  Arm(c, c.HeadDeadline());
  // A head already read goes on from where it is, a refusal goes out;
  // otherwise what else has come is read.
  if (c.out) c.MoveTo(ConnState::kSending);
  if (c.parsed || c.out) {
    Step(epfd, fd, now);
  } else {
    OnEvent(epfd, fd, EPOLLIN, now);
  }
}

bool HttpTransport::Impl::Watch(int epfd, Connection& conn, uint32_t events) {
  if (conn.registered && conn.events == events) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = conn.stream.fd();
  if (::epoll_ctl(epfd, conn.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.stream.fd(), &ev) != 0) return false;
  conn.registered = true;
  conn.events = events;
  return true;
}

void HttpTransport::Impl::Arm(Connection& conn, Clock::time_point at) {
  conn.phase_by = at;
  conn.timer = ++next_timer_;
  timers_.push(Timer{at, conn.stream.fd(), conn.timer});
  // Timers of connections served since linger until their time comes; when
  // they outnumber the waiting ones, the heap is built again from those.
  if (timers_.size() > 2 * waiting_.size() + 4096) {
    std::vector<Timer> live;
    live.reserve(waiting_.size());
    for (const auto& [fd, c] : waiting_) {
      if (c->timer != 0) live.push_back(Timer{c->phase_by, fd, c->timer});
    }
    timers_ = decltype(timers_)(std::greater<>(), std::move(live));
  }
}

// A connection back from a request thread: it sends what is left of its
// answer, waits for its next head or body, or lingers.
void HttpTransport::Impl::Adopt(int epfd, std::unique_ptr<Connection> conn, Clock::time_point now) {
  const int fd = conn->stream.fd();
  conn->first_byte_by = now + options_.idle_timeout;
  conn->head_by = conn->stream.buffered().empty() ? Clock::time_point::max() : now + options_.header_timeout;
  conn->held = 0;
  conn->body_held = 0;
  conn->registered = false;
  conn->events = 0;
  conn->timer = 0;
  conn->phase_by = {};
  waiting_.emplace(fd, std::move(conn));
  // What the request's thread could not send, the client was not taking:
  // it waits for its turn among the other sends.
  Step(epfd, fd, now, false);
}

bool HttpTransport::Impl::Step(int epfd, int fd, Clock::time_point now, bool send) {
  Connection& conn = *waiting_.at(fd);
  for (;;) {
    switch (conn.state()) {
      case ConnState::kSending:
      case ConnState::kAwaitingProducer:
        if (!SendAnswer(epfd, conn, now, send)) return false;
        continue;  // the answer is out: on to the next head, or lingering
      case ConnState::kLingering:
        // What the client still sends is read and dropped for a while, so it
        // sees the answer instead of a reset connection.
        ::shutdown(fd, SHUT_WR);
        if (!Watch(epfd, conn, EPOLLIN)) {
          Drop(epfd, fd);
          return false;
        }
        Arm(conn, now + kLingerTime);
        return false;
      case ConnState::kAwaitingHead:
      case ConnState::kReadingBody:
      case ConnState::kAwaitingRoom:
        break;
      case ConnState::kAwaitingSlot:
      case ConnState::kServed:
      case ConnState::kClosed:
        return false;
    }
    switch (Prepare(conn, options_)) {
      case Ready::kRefused:
        conn.MoveTo(ConnState::kSending);
        continue;
      case Ready::kServe:
        if (Admitted(epfd, conn, now)) HandOver(epfd, fd);
        return false;
      case Ready::kPartial: {
        conn.MoveTo(ConnState::kAwaitingHead);
        if (!Watch(epfd, conn, EPOLLIN)) {
          Drop(epfd, fd);
          return false;
        }
        if (conn.HeadDeadline() != conn.phase_by) Arm(conn, conn.HeadDeadline());
        Recount(conn);
        return true;  // the caller sheds past the head budget
      }
      case Ready::kBody: {
        Uncount(conn);
        if (conn.body_held == 0) {
          const size_t need = conn.parsed->need;
          if (body_bytes_ + need > options_.max_waiting_body_bytes) {
            conn.parsed->streamed = true;  // too many bodies read here already: a thread reads it
            continue;
          }
          body_bytes_ += need;
          conn.body_held = need;
          conn.window_bytes = 0;
          conn.progress_at = now;
          Arm(conn, now + options_.body_rate_window);
        }
        conn.MoveTo(ConnState::kReadingBody);
        if (!Watch(epfd, conn, EPOLLIN)) {
          Drop(epfd, fd);
          return false;
        }
        return true;
      }
      case Ready::kStreamed: {
        Uncount(conn);
        if (slot_queue_.empty() && slots_.TryTake()) {
          conn.slot = true;
          HandOver(epfd, fd);
          return false;
        }
        conn.MoveTo(ConnState::kAwaitingSlot);
        // Nothing is read meanwhile; a hang-up still shows.
        if (!Watch(epfd, conn, 0)) {
          Drop(epfd, fd);
          return false;
        }
        slot_queue_.push_back(fd);
        Arm(conn, now + options_.io_timeout);
        return false;
      }
    }
  }
}

bool HttpTransport::Impl::SendAnswer(int epfd, Connection& conn, Clock::time_point now, bool send) {
  const int fd = conn.stream.fd();
  Uncount(conn);
  const bool writing = conn.registered && (conn.events & EPOLLOUT) != 0;
  Sent sent = conn.state() == ConnState::kAwaitingProducer ? Sent::kProducer : Sent::kMore;
  if (send) {
    conn.MoveTo(ConnState::kSending);
    sent = SendNow(conn, true, kSendTurnBytes);
  }
  switch (sent) {
    case Sent::kFailed:
      Drop(epfd, fd);
      return false;
    case Sent::kProducer:
      // Its producer is at work: no deadline meanwhile, and only a hang-up
      // shows; the producer's next bytes wake it.
      RecountAnswer(conn);
      conn.MoveTo(ConnState::kAwaitingProducer);
      conn.timer = 0;
      if (!Watch(epfd, conn, 0)) Drop(epfd, fd);
      return false;
    case Sent::kMore:
      RecountAnswer(conn);
      conn.MoveTo(ConnState::kSending);
      NoteProgress(conn, now, !writing);
      if (!Watch(epfd, conn, EPOLLOUT)) {
        Drop(epfd, fd);
        return false;
      }
      if (!writing) Arm(conn, now + options_.write_stall_timeout);
      return false;
    case Sent::kAll: break;
  }
  budget_.Hold(conn.answer_held, 0);
  conn.answer_held = 0;
  const After after = conn.out->after;
  disposer_.Take(conn.out, conn.out->Held());
  conn.out.reset();
  switch (after) {
    case After::kClose:
      Drop(epfd, fd);
      return false;
    case After::kLingerAndClose:
      conn.MoveTo(ConnState::kLingering);
      return true;
    case After::kNext:
      conn.MoveTo(ConnState::kAwaitingHead);
      conn.first_byte_by = now + options_.idle_timeout;
      conn.head_by = conn.stream.buffered().empty() ? Clock::time_point::max() : now + options_.header_timeout;
      return true;
  }
  return true;
}

void HttpTransport::Impl::GrantSlots(int epfd) {
  while (!slot_queue_.empty()) {
    const int fd = slot_queue_.front();
    auto it = waiting_.find(fd);
    const bool queued = it != waiting_.end() && it->second->state() == ConnState::kAwaitingSlot;
    if (queued && !slots_.TryTake()) return;
    slot_queue_.pop_front();
    if (!queued) continue;
    it->second->slot = true;
    HandOver(epfd, fd);
  }
}

void HttpTransport::Impl::Recount(Connection& conn) {
  const size_t now = conn.stream.buffer_capacity();
  waiting_bytes_ = waiting_bytes_ - conn.held + now;
  conn.held = now;
}

void HttpTransport::Impl::Uncount(Connection& conn) {
  waiting_bytes_ -= conn.held;
  conn.held = 0;
}

void HttpTransport::Impl::RecountAnswer(Connection& conn) {
  const size_t now = conn.out->Held();
  budget_.Hold(conn.answer_held, now);
  conn.answer_held = now;
}

bool HttpTransport::Impl::Quick(const Connection& conn) const {
  return !conn.slot && options_.quick && conn.parsed && !conn.parsed->streamed && options_.quick(conn.parsed->req);
}

bool HttpTransport::Impl::Admitted(int epfd, Connection& conn, Clock::time_point now) {
  if (conn.ticket != 0 || Quick(conn)) return true;
  const bool queued = conn.state() == ConnState::kAwaitingRoom;
  if (!queued && room_queue_.empty()) {
    conn.ticket = budget_.Admit(now);
    if (conn.ticket != 0) return true;
  }
  // Only a hang-up shows meanwhile, and no deadline runs: the wait lasts
  // while clients take the answers held, and clients that stall are closed.
  const int fd = conn.stream.fd();
  conn.timer = 0;
  if (!Watch(epfd, conn, 0)) {
    Drop(epfd, fd);
    return false;
  }
  if (!queued) {
    conn.MoveTo(ConnState::kAwaitingRoom);
    room_queue_.push_back(fd);
  }
  return false;
}

void HttpTransport::Impl::GrantRoom(int epfd, Clock::time_point now) {
  while (!room_queue_.empty()) {
    const int fd = room_queue_.front();
    auto it = waiting_.find(fd);
    if (it == waiting_.end() || it->second->state() != ConnState::kAwaitingRoom) {
      room_queue_.pop_front();  // gone since
      continue;
    }
    const AnswerBudget::Ticket ticket = budget_.Admit(now);
    if (ticket == 0) return;
    room_queue_.pop_front();
    it->second->ticket = ticket;
    Step(epfd, fd, now);
  }
}

void HttpTransport::Impl::NoteProgress(Connection& conn, Clock::time_point now, bool fresh) {
  int unacked = 0;
  if (::ioctl(conn.stream.fd(), SIOCOUTQ, &unacked) != 0) {
    if (fresh) conn.progress_at = now;
    return;
  }
  // Bytes written here that the client's kernel has acknowledged; written
  // by a request thread without counting, they show as a rise as well.
  const int64_t acked = static_cast<int64_t>(conn.written) - unacked;
  if (fresh || unacked == 0 || acked != conn.acked) conn.progress_at = now;
  conn.acked = acked;
}

void HttpTransport::Impl::ShedAnswers(int epfd, Clock::time_point now) {
  const bool for_next = !room_queue_.empty();
  if (budget_.Excess(for_next, now) == 0) return;
  // Bytes held times the time since the client last took any: the clients
  // that never read go first. One that took anything within the stall
  // time is kept, however slowly it reads: new answers wait for it.
  std::vector<std::pair<double, int>> stalled;
  for (auto& [fd, c] : waiting_) {
    if (c->answer_held == 0) continue;
    NoteProgress(*c, now);
    const auto idle = now - c->progress_at;
    if (idle < kStalledForRoom) continue;
    stalled.emplace_back(static_cast<double>(c->answer_held) * std::chrono::duration<double>(idle).count(), fd);
  }
  std::sort(stalled.begin(), stalled.end(), std::greater<>());
  for (const auto& [w, fd] : stalled) {
    if (budget_.Excess(for_next, now) == 0) break;
    Drop(epfd, fd);
  }
}

void HttpTransport::Impl::Shed(int epfd) {
  DropHeaviest(epfd, waiting_bytes_, options_.max_waiting_head_bytes,
               [](const Connection& c) { return static_cast<double>(c.held); });
}

template <class Total, class Weight>
void HttpTransport::Impl::DropHeaviest(int epfd, const Total& total, size_t limit, Weight weight) {
  if (total <= limit) return;
  std::vector<std::pair<double, int>> holders;
  for (const auto& [fd, c] : waiting_) {
    if (const double w = weight(*c); w > 0) holders.emplace_back(w, fd);
  }
  std::sort(holders.begin(), holders.end(), std::greater<>());
  for (const auto& [w, fd] : holders) {
    if (total <= limit) break;
    Drop(epfd, fd);
  }
}

bool HttpTransport::Impl::Sending(int fd, uint32_t events) const {
  if ((events & EPOLLOUT) == 0 || (events & (EPOLLHUP | EPOLLERR)) != 0) return false;
  auto it = waiting_.find(fd);
  return it != waiting_.end() && it->second->state() == ConnState::kSending;
}

void HttpTransport::Impl::OnEvent(int epfd, int fd, uint32_t events, Clock::time_point now) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  Connection& conn = *it->second;
  const bool hung_up = (events & (EPOLLHUP | EPOLLERR)) != 0;
  switch (conn.state()) {
    case ConnState::kAwaitingRoom:
      // Waiting for answer room, only a hang-up wakes it.
      if (hung_up) Drop(epfd, fd);
      return;
    case ConnState::kAwaitingProducer:
      // Waiting for its producer, only a hang-up wakes it.
      if (hung_up) return Drop(epfd, fd);
      Step(epfd, fd, now);
      return;
    case ConnState::kSending:
      Step(epfd, fd, now);
      return;
    case ConnState::kLingering: {
      char sink[16 * 1024];
      for (;;) {
        ssize_t n = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return Drop(epfd, fd);
      }
    }
    case ConnState::kAwaitingSlot: {
      // Waiting for a body slot, nothing is read: only a hang-up wakes it.
      bool failed = false;
      const ssize_t n = conn.stream.FillNow(&failed);
      if (failed || n == 0) Drop(epfd, fd);
      return;
    }
    case ConnState::kAwaitingHead:
    case ConnState::kReadingBody:
      return Receive(epfd, conn, now);
    case ConnState::kServed:
    case ConnState::kClosed:
      return;
  }
}

void HttpTransport::Impl::Receive(int epfd, Connection& conn, Clock::time_point now) {
  const int fd = conn.stream.fd();
  const bool had_bytes = !conn.stream.buffered().empty();
  const size_t before = conn.stream.buffered().size();
  const size_t cap = options_.max_header_bytes + (conn.parsed ? conn.parsed->need : 0);
  bool ended = false;
  for (;;) {
    bool failed = false;
    ssize_t n = conn.stream.FillNow(&failed);
    if (failed) return Drop(epfd, fd);
    if (n == 0) ended = true;
    if (n <= 0 || conn.stream.buffered().size() > cap) break;
  }
  if (conn.parsed) {
    const size_t got = conn.stream.buffered().size() - before;
    conn.window_bytes += got;
    if (got > 0) conn.progress_at = now;
  } else if (!had_bytes && !conn.stream.buffered().empty()) {
    conn.head_by = std::min(conn.head_by, now + options_.header_timeout);
  }
  // A client may close its side right after a whole request: it is still
  // answered.
  if (Step(epfd, fd, now) && ended) {
    // A body cut short still reaches its handler, which answers the failure.
    if (!conn.parsed) return Drop(epfd, fd);
    conn.parsed->cut = true;
    Step(epfd, fd, now);
  }
  Shed(epfd);
}

void HttpTransport::Impl::Expire(int epfd, int fd, Clock::time_point now) {
  Connection& conn = *waiting_.at(fd);
  switch (conn.state()) {
    case ConnState::kSending: {
      // Closed only once it has taken nothing for the whole stall time.
      NoteProgress(conn, now);
      const auto by = conn.progress_at + options_.write_stall_timeout;
      if (by > now) return Arm(conn, by);
      return Drop(epfd, fd);
    }
    case ConnState::kReadingBody: {
      // A body read here keeps up the minimum rate, window by window.
      const bool idle = now - conn.progress_at >= options_.io_timeout;
      if (!idle && conn.window_bytes >= options_.body_min_bytes) {
        conn.window_bytes = 0;
        return Arm(conn, now + options_.body_rate_window);
      }
      conn.parsed->cut = true;  // its handler answers the failure
      Step(epfd, fd, now);
      return;
    }
    default:
      // A head, a body slot or the end of lingering waited for too long.
      Drop(epfd, fd);
  }
}

bool HttpTransport::Impl::Sweep(int epfd, Clock::time_point now) {
  // A few at a time: thousands of connections expiring together must not
  // hold up the new ones the reactor accepts meanwhile.
  constexpr int kMaxExpiries = 256;
  int expired = 0;
  while (!timers_.empty() && timers_.top().at <= now) {
    if (expired == kMaxExpiries) return false;
    const Timer t = timers_.top();
    timers_.pop();
    auto it = waiting_.find(t.fd);
    // Served since, or given a later deadline: this timer no longer counts.
    if (it == waiting_.end() || it->second->timer != t.id) continue;
    Expire(epfd, t.fd, now);
    ++expired;
  }
  return true;
}

void HttpTransport::Impl::Drop(int epfd, int fd) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  waiting_bytes_ -= it->second->held;
  body_bytes_ -= it->second->body_held;
  budget_.Hold(it->second->answer_held, 0);
  budget_.Release(it->second->ticket);
  std::unique_ptr<Connection> conn = std::move(it->second);
  waiting_.erase(it);
  conn->MoveTo(ConnState::kClosed);
  ::close(fd);
  --open_;
  // A producer still writing learns now, not when the answer is freed.
  if (conn->out && conn->out->pipe) conn->out->pipe->Close();
  const size_t bytes = sizeof(Connection) + conn->stream.buffer_capacity() + (conn->out ? conn->out->Held() : 0);
  disposer_.Take(conn, bytes);
}

void HttpTransport::Impl::HandOver(int epfd, int fd) {
  auto node = waiting_.extract(fd);
  Connection& c = *node.mapped();
  if (c.registered) ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  waiting_bytes_ -= c.held;
  c.held = 0;
  body_bytes_ -= c.body_held;
  c.body_held = 0;
  Dispatch(std::move(node.mapped()));
}

void HttpTransport::Impl::Dispatch(std::unique_ptr<Connection> owned_conn) {
  Connection& c = *owned_conn;
  const int fd = c.stream.fd();
  {
    MutexLock lock(mu_);
    if (stopping_) {
      if (c.slot) slots_.Release();
      budget_.Release(c.ticket);
      ::close(fd);
      --open_;
      return;
    }
    active_.insert(fd);
  }
  // Cheap requests take their own lane, one request at a time.
  const bool quick = Quick(c);
  c.MoveTo(ConnState::kServed);
  // Owned by the task from here; a task always runs, even at shutdown.
  Connection* conn = owned_conn.release();
  pool_.Enqueue(
      [this, conn, quick] {
        std::unique_ptr<Connection> owned(conn);
        budget_.Started(owned->ticket, Clock::now());
        bool keep = ServeConnection(*owned, setup_, quick);
        // A streamed answer's producer runs once the reactor has the
        // connection, which it sends from as the producer writes.
        PendingStream pending = std::move(owned->pending);
        owned->pending = {};
        Served(std::move(owned), keep);
        // Producers run in a lane of their own, so that neither their
        // work nor a wait for a client that does not read holds up a
        // request.
        if (pending.body) {
          pool_.Enqueue([pending = std::move(pending)]() mutable { pending.Run(); }, ThreadsOnDemand::Lane::kProducer);
        }
      },
      quick ? ThreadsOnDemand::Lane::kQuick : ThreadsOnDemand::Lane::kMain);
}

void HttpTransport::Impl::Served(std::unique_ptr<Connection> conn, bool keep) {
  const int fd = conn->stream.fd();
  if (conn->slot) {
    conn->slot = false;
    slots_.Release();
  }
  // The answer left to send is counted as held before the room set aside
  // for it goes, and before the reactor can see it.
  const size_t held = keep && conn->out ? conn->out->Held() : 0;
  conn->answer_held = held;
  budget_.Made(conn->ticket, conn->made, held, Clock::now());
  conn->ticket = 0;
  conn->made = 0;
  bool back = false;
  {
    MutexLock lock(mu_);
    active_.erase(fd);
    back = keep && !stopping_ && serving_ && !winding_down_;
    if (back) returned_.push_back(std::move(conn));
  }
  if (back) {
    Wake();
    return;
  }
  budget_.Hold(held, 0);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  --open_;
}

void HttpTransport::Impl::StreamReady(int fd, const AnswerPipe* pipe) {
  {
    MutexLock lock(mu_);
    if (winding_down_) return;
    stream_ready_.emplace_back(fd, pipe);
  }
  Wake();
}

void HttpTransport::Impl::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  Wake();
}

HttpTransport::HttpTransport(const Router& router, TransportOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpTransport::~HttpTransport() { Stop(); }

Result<int> HttpTransport::Bind(const std::string& host, int port) { return impl_->Bind(host, port); }

bool HttpTransport::Serve() { return impl_->Serve(); }

void HttpTransport::Stop() { impl_->Stop(); }

}  // namespace tidemill::http
