#include "api/http_transport.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"

namespace tidemill::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__)
#define TM_TRANSPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TM_TRANSPORT_ASAN 1
#endif
#endif

// A connection's handlers parse JSON, YAML and XML and call libcurl: room
// enough for those, a quarter of the default that thousands of threads
// would otherwise reserve. Sanitizer frames are larger.
#ifdef TM_TRANSPORT_ASAN
constexpr size_t kThreadStackBytes = size_t{32} << 20;
#else
constexpr size_t kThreadStackBytes = size_t{2} << 20;
#endif

constexpr size_t kRecvChunk = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 64 * 1024;
// After refusing a request, what the client still sends is read and dropped
// for this long, so it sees the answer instead of a reset connection.
constexpr milliseconds kLingerTime{1000};

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` (or hung up) or the deadline.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

// ------------------------------------------------------------ thread pool

// Runs each task on a thread of its own: an idle thread when there is one,
// else a new one up to the cap; past the cap tasks wait for a thread. Idle
// threads retire after a while. Threads are joined by the next enqueue after
// they retire, or by shutdown.
class ThreadsOnDemand final : public httplib::TaskQueue {
 public:
  ThreadsOnDemand(size_t max_threads, milliseconds idle_retire)
      : max_threads_(std::max<size_t>(1, max_threads)), idle_retire_(idle_retire) {}
  ~ThreadsOnDemand() override { shutdown(); }
  ThreadsOnDemand(const ThreadsOnDemand&) = delete;
  ThreadsOnDemand& operator=(const ThreadsOnDemand&) = delete;

  void enqueue(std::function<void()> fn) override {
    std::vector<pthread_t> retired;
    {
      MutexLock lock(mu_);
      retired.swap(retired_);
      jobs_.push_back(std::move(fn));
      // Every idle thread may already be claimed by a queued task.
      if (jobs_.size() > idle_ && live_ < max_threads_) Spawn();
    }
    cv_.notify_one();
    for (pthread_t t : retired) ::pthread_join(t, nullptr);
  }

  void shutdown() override {
    std::vector<pthread_t> all;
    {
      MutexLock lock(mu_);
      shutdown_ = true;
      all.swap(retired_);
      all.insert(all.end(), workers_.begin(), workers_.end());
      workers_.clear();
    }
    cv_.notify_all();
    for (pthread_t t : all) ::pthread_join(t, nullptr);
  }

 private:
  static void* Main(void* pool) {
    static_cast<ThreadsOnDemand*>(pool)->Run();
    return nullptr;
  }

  void Spawn() TM_REQUIRES(mu_) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_t id{};
    int rc = ::pthread_create(&id, &attr, &ThreadsOnDemand::Main, this);
    ::pthread_attr_destroy(&attr);
    // No thread to be had now: the task waits for a busy one to free up.
    if (rc != 0) return;
    // Filed before the new thread can take mu_, so it always finds itself.
    workers_.push_back(id);
    ++live_;
    ++idle_;  // counted idle from the start, so a second task spawns anew
  }

  void Run() {
    CondLock lock(mu_);
    for (;;) {
      bool woke = lock.WaitFor(cv_, idle_retire_, [this] {
        mu_.AssertHeld();
        return !jobs_.empty() || shutdown_;
      });
      mu_.AssertHeld();
      if (!jobs_.empty()) {
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
        lock.Unlock();
        fn();
        fn = nullptr;
        lock.Relock();
        ++idle_;
        continue;
      }
      if (shutdown_ || !woke) break;
    }
    --idle_;
    --live_;
    if (shutdown_) return;  // shutdown joins every thread it listed
    const pthread_t self = ::pthread_self();
    retired_.push_back(self);
    std::erase_if(workers_, [self](pthread_t t) { return ::pthread_equal(t, self) != 0; });
  }

  const size_t max_threads_;
  const milliseconds idle_retire_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ TM_GUARDED_BY(mu_);
  std::vector<pthread_t> workers_ TM_GUARDED_BY(mu_);
  std::vector<pthread_t> retired_ TM_GUARDED_BY(mu_);
  size_t live_ TM_GUARDED_BY(mu_) = 0;
  size_t idle_ TM_GUARDED_BY(mu_) = 0;
  bool shutdown_ TM_GUARDED_BY(mu_) = false;
};

// ------------------------------------------------------------ connection

// One client connection: its socket with a read buffer. The request head is
// read here whole before cpp-httplib parses it from the buffer, so the head
// deadline and size limit hold however the bytes arrive.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, milliseconds io_timeout) : fd_(fd), io_timeout_(io_timeout) {}

  bool is_readable() const override {
    return pos_ < buf_.size() || WaitFd(fd_, POLLIN, Clock::now() + io_timeout_);
  }
  bool is_writable() const override { return WaitFd(fd_, POLLOUT, Clock::now() + io_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::copy_n(buf_.data() + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!WaitFd(fd_, POLLIN, Clock::now() + io_timeout_)) return -1;
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          WaitFd(fd_, POLLOUT, Clock::now() + io_timeout_)) {
        continue;
      }
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  enum class Head { kReady, kClosed, kTooLarge };

  // Reads until the buffer holds a whole request head (request line,
  // headers, blank line). Waits for its first byte until `first_byte_by`;
  // the whole head must be in by `head_by` (or by `header_timeout` after the
  // first byte, when that comes first).
  Head ReadHead(Clock::time_point first_byte_by, Clock::time_point head_by, milliseconds header_timeout,
                size_t max_bytes) {
    Compact();
    if (buf_.empty() && Fill(first_byte_by) <= 0) return Head::kClosed;
    head_by = std::min(head_by, Clock::now() + header_timeout);
    size_t scanned = 0;
    for (;;) {
      // A head ends with an empty line: "\r\n" right after a line's "\n".
      size_t end = buf_.find("\n\r\n", scanned);
      if (end != std::string::npos) return end + 3 > max_bytes ? Head::kTooLarge : Head::kReady;
      if (buf_.size() > max_bytes) return Head::kTooLarge;
      scanned = buf_.size() >= 2 ? buf_.size() - 2 : 0;
      if (Fill(head_by) <= 0) return Head::kClosed;
    }
  }

  // One line (with its "\n") of at most `max` bytes, read within the I/O
  // time-out; false on end, time-out or an over-long line.
  bool ReadLine(std::string& line, size_t max) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return line.size() <= max;
      }
      if (buf_.size() - pos_ > max) return false;
      if (Fill(Clock::now() + io_timeout_) <= 0) return false;
    }
  }

  // Reads and drops what the client still sends, for a short while.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    auto until = Clock::now() + kLingerTime;
    char sink[kRecvChunk];
    while (WaitFd(fd_, POLLIN, until)) {
      ssize_t n = ::recv(fd_, sink, sizeof(sink), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }

 private:
  // Drops consumed bytes; a buffer grown by a large head is given back.
  void Compact() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (buf_.capacity() > 4 * kRecvChunk && buf_.size() < kRecvChunk) {
      std::string keep(buf_);
      buf_.swap(keep);
    }
  }

  // Appends what arrives by `deadline`: bytes read, 0 at the end of the
  // stream, -1 on time-out or failure.
  ssize_t Fill(Clock::time_point deadline) {
    if (!WaitFd(fd_, POLLIN, deadline)) return -1;
    char chunk[kRecvChunk];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
      return n;
    }
  }

  const int fd_;
  const milliseconds io_timeout_;
  std::string buf_;
  size_t pos_ = 0;
};

// How a request frames its body, or why it cannot be read.
struct Framing {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
  int refuse_status = 0;  // 400 or 501: refused before any body is read
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Framing FrameOf(const httplib::Request& req) {
  Framing f;
  if (req.has_header("Transfer-Encoding")) {
    std::vector<std::string> codings;
    auto [tb, te] = req.headers.equal_range("Transfer-Encoding");
    for (auto it = tb; it != te; ++it) codings.push_back(str::ToLower(str::TrimSpace(it->second)));
    if (codings.size() != 1 || codings[0] != "chunked") {
      f.refuse_status = 501;
      return f;
    }
    f.kind = Framing::Kind::kChunked;  // a Content-Length beside chunks is ignored
    return f;
  }
  auto [lb, le] = req.headers.equal_range("Content-Length");
  std::optional<uint64_t> length;
  for (auto it = lb; it != le; ++it) {
    std::string v = str::TrimSpace(it->second);
    // Digits only, within 63 bits: no sign, no blank, nothing beyond.
    if (!AllDigits(v) || v.size() > 19) {
      f.refuse_status = 400;
      return f;
    }
    uint64_t n = std::stoull(v);
    if (n > static_cast<uint64_t>(INT64_MAX) || (length && *length != n)) {
      f.refuse_status = 400;
      return f;
    }
    length = n;
  }
  if (length) {
    f.kind = Framing::Kind::kLength;
    f.length = *length;
  }
  return f;
}

// The request body as framed on the connection.
class FramedBody final : public BodyReader {
 public:
  FramedBody(ConnStream& stream, const Framing& framing)
      : stream_(stream), framing_(framing), complete_(!HasBody()) {}

  bool HasBody() const override {
    return framing_.kind == Framing::Kind::kChunked || (framing_.kind == Framing::Kind::kLength && framing_.length > 0);
  }

  Status Read(const std::function<bool(const char* data, size_t len)>& receive) override {
    if (started_) return Fail(Error::Invalid("http: request body already read"));
    started_ = true;
    if (!HasBody()) return Ok();
    bool handing = true;
    auto hand = [&](const char* data, size_t len) {
      if (handing && !receive(data, len)) handing = false;
    };
    bool ok = framing_.kind == Framing::Kind::kLength ? ReadExactly(framing_.length, hand) : ReadChunks(hand);
    if (!ok) return Fail(Error(error_, Error::Kind::kIO));
    complete_ = true;
    return Ok();
  }

  // Whether the body was read to its end (or there was none).
  bool complete() const { return complete_; }

 private:
  template <class Hand>
  bool ReadExactly(uint64_t n, Hand& hand) {
    char buf[kRecvChunk];
    while (n > 0) {
      ssize_t got = stream_.read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof(buf))));
      if (got <= 0) {
        error_ = "unexpected EOF";
        return false;
      }
      hand(buf, static_cast<size_t>(got));
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }

  template <class Hand>
  bool ReadChunks(Hand& hand) {
    std::string line;
    for (;;) {
      if (!stream_.ReadLine(line, kMaxChunkLine)) return Malformed();
      std::string_view size_text = line;
      size_text = size_text.substr(0, size_text.find(';'));
      std::string hex = str::TrimSpace(size_text);
      if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Malformed();
      }
      uint64_t size = std::stoull(hex, nullptr, 16);
      if (size == 0) break;
      if (!ReadExactly(size, hand)) return false;
      char crlf[2];
      if (stream_.read(crlf, 1) != 1 || (crlf[0] == '\r' && stream_.read(crlf + 1, 1) != 1) ||
          (crlf[0] == '\r' ? crlf[1] != '\n' : crlf[0] != '\n')) {
        return Malformed();
      }
    }
    // Trailers, dropped, up to the empty line.
    size_t trailer_bytes = 0;
    for (;;) {
      if (!stream_.ReadLine(line, kMaxChunkLine)) return Malformed();
      trailer_bytes += line.size();
      if (trailer_bytes > kMaxTrailerBytes) return Malformed();
      if (line == "\r\n" || line == "\n") return true;
    }
  }

  bool Malformed() {
    error_ = "http: malformed chunked encoding";
    return false;
  }

  ConnStream& stream_;
  const Framing framing_;
  bool started_ = false;
  bool complete_;
  std::string error_;
};

class SinkWriter final : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view data) override {
    if (!ok_) return false;
    if (data.empty()) return true;
    ok_ = sink_.write(data.data(), data.size());
    return ok_;
  }

 private:
  httplib::DataSink& sink_;
  bool ok_ = true;
};

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

std::string RefusalBody(int status) {
  if (status == 501) return "501 Not Implemented: unsupported transfer encoding";
  return std::to_string(status) + " " + std::string(ReasonPhrase(status));
}

// The state of the request being served on the current thread's connection.
struct Exchange {
  ConnStream* stream = nullptr;
  bool routed = false;  // the request reached the router (or was refused by us)
  bool close = false;   // the connection closes after this answer
};
thread_local Exchange* current_exchange = nullptr;

// Writes the router's answer into cpp-httplib's response.
void Commit(Answer& answer, httplib::Response& res) {
  res.status = answer.status == -1 ? 200 : answer.status;
  if (answer.stream) {
    auto stream = answer.stream;
    res.set_chunked_content_provider(
        "",
        [stream](size_t, httplib::DataSink& sink) {
          SinkWriter writer(sink);
          stream->Run(writer);
          sink.done();
          return true;
        },
        [stream](bool) { stream->End(); });
  } else if (answer.content && answer.content_length > 0) {
    res.set_content_provider(static_cast<size_t>(answer.content_length), "",
                             [writer = std::move(answer.content)](size_t offset, size_t length,
                                                                  httplib::DataSink& sink) {
                               SinkWriter out(sink);
                               return writer(offset, length, out);
                             });
  } else {
    res.body = std::move(answer.body);
  }
  // Ours replace any of the same name (the provider's own Content-Type).
  res.headers.erase("Content-Type");
  for (const auto& [key, value] : answer.headers) res.headers.erase(key);
  for (auto& [key, value] : answer.headers) res.headers.emplace(key, value);
}

// The request cpp-httplib hands its handlers as const is its own local
// object; before it writes the answer three of its fields are changed here:
// no Range handling (files do their own), no compression (it would hold
// back streamed lines), and "Connection: close" when the connection ends
// after this answer, which makes cpp-httplib say so in the answer.
void PrepareForWrite(const httplib::Request& req, bool close) {
  auto& r = const_cast<httplib::Request&>(req);
  r.ranges.clear();
  r.headers.erase("Accept-Encoding");
  if (close) {
    r.headers.erase("Connection");
    r.headers.emplace("Connection", "close");
  }
}

// ------------------------------------------------------------ server

class TransportServer final : public httplib::Server {
 public:
  TransportServer(const Router& router, TransportOptions options) : router_(router), options_(std::move(options)) {
    const milliseconds retire = options_.thread_idle_retire;
    const size_t max_threads = options_.max_threads;
    new_task_queue = [max_threads, retire] { return new ThreadsOnDemand(max_threads, retire); };
    // Only SO_REUSEADDR: with SO_REUSEPORT a second process could share the port.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    set_tcp_nodelay(true);
    auto secs = [](milliseconds d) { return static_cast<time_t>(std::max<int64_t>(1, d.count() / 1000)); };
    // What cpp-httplib announces in Keep-Alive, and the socket time-outs it
    // sets on accepted connections (our waits come first).
    set_keep_alive_timeout(secs(options_.idle_timeout));
    set_keep_alive_max_count(std::max<size_t>(1, options_.max_requests_per_connection));
    set_read_timeout(secs(options_.io_timeout));
    set_write_timeout(secs(options_.io_timeout));
    httplib::Headers defaults;
    for (const auto& [k, v] : options_.default_headers) defaults.emplace(k, v);
    set_default_headers(defaults);
    set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Route(req, res); });
    // cpp-httplib's own refusals (a malformed request line or header, an
    // unparsable Range) never reach the router: the connection closes.
    set_error_handler(HandlerWithResponse([](const httplib::Request& req, httplib::Response&) {
      Exchange* ex = current_exchange;
      if (ex != nullptr && !ex->routed) {
        ex->close = true;
        PrepareForWrite(req, true);
      }
      return HandlerResponse::Unhandled;
    }));
  }

  ~TransportServer() override {
    // A listener bound but never served is closed here; cpp-httplib closes
    // only one it served.
    if (!is_running()) {
      socket_t s = svr_sock_.exchange(INVALID_SOCKET);
      if (s != INVALID_SOCKET) ::close(s);
    }
  }

  // The accept loop runs this for every connection on a thread of the pool.
  bool process_and_close_socket(socket_t sock) override {
    const auto accepted = Clock::now();
    if (!Register(sock)) {
      ::close(sock);
      return false;
    }
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    ConnStream stream(sock, options_.io_timeout);
    bool linger = false;
    bool ok = true;
    for (size_t served = 0; svr_sock_ != INVALID_SOCKET; ++served) {
      const bool first = served == 0;
      const auto first_byte_by = first ? accepted + options_.header_timeout : Clock::now() + options_.idle_timeout;
      const auto head_by = first ? accepted + options_.header_timeout : Clock::time_point::max();
      auto head = stream.ReadHead(first_byte_by, head_by, options_.header_timeout, options_.max_header_bytes);
      if (head == ConnStream::Head::kClosed) break;
      if (head == ConnStream::Head::kTooLarge) {
        WriteRefusal(stream, 431);
        linger = true;
        break;
      }
      Exchange ex;
      ex.stream = &stream;
      current_exchange = &ex;
      const bool last = served + 1 >= options_.max_requests_per_connection;
      bool client_closes = false;
      ok = process_request(stream, last, client_closes, nullptr);
      current_exchange = nullptr;
      if (!ok || client_closes || last) break;
      if (ex.close || !ex.routed) {
        linger = true;
        break;
      }
    }
    if (linger) stream.Linger();
    Unregister(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Binds and listens with a backlog that holds a burst of new clients
  // (cpp-httplib listens with 5).
  int BindSocket(const std::string& host, int port) {
    int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound >= 0) ::listen(svr_sock_, SOMAXCONN);
    return bound;
  }

  // Cuts every open connection; later ones close as they start.
  void CutConnections() {
    MutexLock lock(conns_mu_);
    cutting_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  httplib::Server::HandlerResponse Route(const httplib::Request& req, httplib::Response& res) {
    Exchange* ex = current_exchange;
    if (ex == nullptr) return HandlerResponse::Unhandled;  // never: every request comes through our loop
    ex->routed = true;
    Framing framing = FrameOf(req);
    if (framing.refuse_status != 0) {
      res.status = framing.refuse_status;
      res.set_content(RefusalBody(framing.refuse_status), "text/plain; charset=utf-8");
      ex->close = true;
      PrepareForWrite(req, true);
      return HandlerResponse::Handled;
    }
    FramedBody body(*ex->stream, framing);
    RequestContext c(req, &body);
    try {
      router_.Serve(c);
    } catch (const std::exception& e) {
      Crashed(c, req, e.what());
    } catch (...) {
      Crashed(c, req, "unknown exception");
    }
    if (!body.complete()) ex->close = true;
    // The default headers are for the answers written here on the router's
    // behalf; a routed answer carries what its chain set (the CORS headers
    // depend on who asked).
    for (const auto& [k, v] : options_.default_headers) res.headers.erase(k);
    Commit(c.answer(), res);
    PrepareForWrite(req, ex->close);
    return HandlerResponse::Handled;
  }

  void Crashed(RequestContext& c, const httplib::Request& req, std::string_view what) {
    if (options_.on_crash) options_.on_crash(req, what);
    c.ResetAnswer();
    c.SetStatus(500);
    // Written here on the router's behalf: the defaults the chain did not set.
    auto& headers = c.answer().headers;
    for (const auto& [k, v] : options_.default_headers) {
      bool set = std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return str::EqualFold(h.first, k); });
      if (!set) headers.emplace_back(k, v);
    }
  }

  void WriteRefusal(ConnStream& stream, int status) {
    std::string body = RefusalBody(status);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
    for (const auto& [k, v] : options_.default_headers) out += k + ": " + v + "\r\n";
    out += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)stream.write(out.data(), out.size());  // the client may be gone; the connection ends either way
  }

  bool Register(int fd) {
    MutexLock lock(conns_mu_);
    if (cutting_ || svr_sock_ == INVALID_SOCKET) return false;
    conns_.insert(fd);
    return true;
  }

  void Unregister(int fd) {
    MutexLock lock(conns_mu_);
    conns_.erase(fd);
  }

  const Router& router_;
  const TransportOptions options_;
  Mutex conns_mu_;
  std::set<int> conns_ TM_GUARDED_BY(conns_mu_);
  bool cutting_ TM_GUARDED_BY(conns_mu_) = false;
};

}  // namespace

// ------------------------------------------------------------ HttpTransport

class HttpTransport::Impl {
 public:
  Impl(const Router& router, TransportOptions options) : server(router, std::move(options)) {}

  TransportServer server;
  Mutex mu;
  bool stopping TM_GUARDED_BY(mu) = false;
  bool serving TM_GUARDED_BY(mu) = false;
  bool stop_sent TM_GUARDED_BY(mu) = false;
};

HttpTransport::HttpTransport(const Router& router, TransportOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpTransport::~HttpTransport() { Stop(); }

Result<int> HttpTransport::Bind(const std::string& host, int port) {
  errno = 0;
  int bound = impl_->server.BindSocket(host, port);
  if (bound < 0) {
    int err = errno;
    if (err != 0) return Fail(Error::FromErrno(err, "bind"));
    return Fail(Error("cannot listen on this address", Error::Kind::kIO));
  }
  return bound;
}

bool HttpTransport::Serve() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->stopping) return true;
    impl_->serving = true;
  }
  bool ok = impl_->server.listen_after_bind();
  MutexLock lock(impl_->mu);
  impl_->serving = false;
  return ok || impl_->stopping;
}

void HttpTransport::Stop() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->server.CutConnections();
  // cpp-httplib ignores a stop that comes before its accept loop runs:
  // wait for the loop (or for Serve to be over).
  for (;;) {
    {
      MutexLock lock(impl_->mu);
      if (!impl_->serving || impl_->stop_sent) return;
      if (impl_->server.is_running()) {
        impl_->stop_sent = true;
        impl_->server.stop();
        return;
      }
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
}

std::string QueryPairName(std::string_view pair) {
  httplib::Params parsed;
  if (!pair.empty()) httplib::detail::parse_query_text(std::string(pair), parsed);
  return parsed.empty() ? std::string() : parsed.begin()->first;
}

}  // namespace tidemill::api
