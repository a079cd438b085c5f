// What a client costs the transport: a body in tiny pieces keeps one read
// buffer, a head of countless lines is refused, a trickling body gives up
// its thread, connections that only wait hold none, and one that closes its
// side after its requests still gets their answers; clients that read or
// send slowly, or were refused, wait in the reactor without a thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/body_framing.h"
#include "http/conn_stream.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/transport.h"
#include "http_fixture.h"

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RouterServer;
using testing::kTransportThreads;
using testing::ThreadCount;

TEST(BodyMemoryTest, AChunkedBodyInTinyPiecesKeepsOneReadBuffer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  constexpr int kChunks = 200000;  // 1.2 MB of framing for 200 KB of body
  std::jthread client([fd = fds[1]] {
    std::string batch;
    for (int i = 0; i < kChunks; ++i) {
      batch += "1\r\nx\r\n";
      if (batch.size() > 8192 || i + 1 == kChunks) {
        if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) return;
        batch.clear();
      }
    }
    const std::string end = "0\r\n\r\n";
    (void)::send(fd, end.data(), end.size(), MSG_NOSIGNAL);
  });
  Request req;
  RequestParser parser;
  ASSERT_EQ(parser.Head("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", req), 0);
  ConnStream stream(fds[0], StreamLimits{});
  FramedBody body(stream, parser);
  size_t got = 0;
  size_t peak = 0;
  auto st = body.Read([&](const char*, size_t len) {
    got += len;
    peak = std::max(peak, stream.buffer_capacity());
    return true;
  });
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(got, static_cast<size_t>(kChunks));
  EXPECT_LE(peak, size_t{64} << 10);
  client.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() {
    auto g = router_.Group("");
    g.Get("/ping", [](RequestContext& c) { c.String(200, "pong"); });
    g.Post("/echo", [](RequestContext& c) {
      auto body = c.Body();
      c.String(body ? 200 : 400, body ? *body : body.error().what());
    });
  }
  Router router_;
};

TEST_F(LimitsTest, AHeadOfTooManyLinesIsRefusedLikeAnOversizedOne) {
  RouterServer srv(router_);
  auto head = [](int lines) {
    std::string h = "GET /ping HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < lines; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
    return h + "\r\n";
  };
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.Send(head(999)));  // with Connection below: 1000 lines
    ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(c.ReadUntil("pong", 5s).find("pong"), std::string::npos);
  }
  RawConn c(srv.port());
  // 150,000 tiny lines, well under the size cap.
  std::string many = "GET /ping HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 150000; ++i) many += "a: b\r\n";
  ASSERT_TRUE(c.Send(many + "\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed = false;
  std::string got = c.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_EQ(got.find("pong"), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST_F(LimitsTest, ABodyBelowTheMinimumRateFailsAndFreesItsThread) {
  TransportOptions opts;
  opts.body_rate_window = 300ms;
  opts.body_min_bytes = 100;
  RouterServer srv(router_, opts);
  RawConn c(srv.port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
  // A byte every 50 ms: each wait is short, the rate far too low.
  std::atomic<bool> done{false};
  std::jthread trickle([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      if (!c.Send("z")) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  bool closed = false;
  std::string got = c.ReadUntilClosed(8s, &closed);
  done = true;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_TRUE(closed);
  // A body at a sound rate still goes through.
  auto res = srv.Client()->Post("/echo", std::string(50000, 'a'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 50000u);
}

TEST_F(LimitsTest, ConnectionsThatOnlyWaitHoldNoThread) {
  TransportOptions opts;
  opts.idle_timeout = 60s;
  opts.thread_idle_retire = 100ms;
  const int before = ThreadCount();
  RouterServer srv(router_, opts);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(idle.back()->Send(i % 2 == 0 ? "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n" : "GET /pi"));
  }
  for (size_t i = 0; i < idle.size(); i += 2) {
    ASSERT_NE(idle[i]->ReadUntil("pong", 5s).find("pong"), std::string::npos);
  }
  int now = ThreadCount();
  for (int i = 0; i < 300 && now > before + kTransportThreads; ++i) {
    std::this_thread::sleep_for(10ms);
    now = ThreadCount();
  }
  // The transport's own threads alone, with 100 connections open.
  EXPECT_LE(now, before + kTransportThreads);
  // Each goes on when its client does.
  ASSERT_TRUE(idle[1]->Send("ng HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(idle[1]->ReadUntil("pong", 5s).find("pong"), std::string::npos);
  ASSERT_TRUE(idle[0]->Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(idle[0]->ReadUntil("pong", 5s).find("pong"), std::string::npos);
}

TEST_F(LimitsTest, AClientThatClosesItsSideAfterItsRequestsIsStillAnswered) {
  RouterServer srv(router_);
  for (std::string requests : {"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n", "GET /ping HTTP/1.1\r\nHost: t\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.Send(requests));
    c.CloseWrite();
    bool closed = false;
    std::string got = c.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    const size_t first = got.find("pong");
    ASSERT_NE(first, std::string::npos) << got;
    if (requests.size() > 40) {
      EXPECT_NE(got.find("pong", first + 4), std::string::npos) << got;
    }
  }
}

TEST_F(LimitsTest, PastTheHeadBudgetTheConnectionsHoldingTheMostAreClosed) {
  TransportOptions options;
  options.max_waiting_head_bytes = 1 << 20;
  RouterServer srv(router_, options);
  // An unfinished head of about `kib` KiB in lines of 1 KiB.
  auto head = [](int kib) {
    std::string h = "GET /ping HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < kib; ++i) h += "X-Pad: " + std::string(1015, 'a') + "\r\n";
    return h;
  };
  RawConn small1(srv.port());
  RawConn small2(srv.port());
  ASSERT_TRUE(small1.Send(head(100)));
  ASSERT_TRUE(small2.Send(head(100)));
  std::this_thread::sleep_for(200ms);
  RawConn big(srv.port());
  (void)big.Send(head(900));  // may be cut off midway
  bool closed = false;
  EXPECT_EQ(big.ReadUntilClosed(5s, &closed), "");
  EXPECT_TRUE(closed);
  // The others keep their place and are answered once their heads end.
  for (RawConn* c : {&small1, &small2}) {
    ASSERT_TRUE(c->Send("\r\n"));
    EXPECT_NE(c->ReadUntil("pong", 5s).find("pong"), std::string::npos);
  }
}

TEST_F(LimitsTest, AClientThatNeverReadsItsAnswerIsClosedAtItsTimeAndHoldsNoThread) {
  // Both ways the reactor sends an answer: from memory and from a file.
  const std::string dir = ::testing::TempDir() + "/never-read";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/big.bin") << std::string(32 << 20, 'f');
  router_.Group("").Get("/big", [](RequestContext& c) { c.String(200, std::string(32 << 20, 'x')); });
  router_.Group("").Get("/file", [dir](RequestContext& c) { ServeFile(c, dir + "/big.bin"); });
  for (const char* path : {"/big", "/file"}) {
    TransportOptions options;
    options.write_stall_timeout = 1500ms;
    options.thread_idle_retire = 50ms;
    const int before = ThreadCount();
    RouterServer srv(router_, options);
    RawConn c(srv.port());
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // It reads nothing meanwhile, and the request thread is gone: only the
    // reactor is left.
    int now = ThreadCount();
    for (int i = 0; i < 100 && now > before + kTransportThreads; ++i) {
      std::this_thread::sleep_for(10ms);
      now = ThreadCount();
    }
    EXPECT_LE(now, before + kTransportThreads) << path;
    // Closed once it has taken nothing for the stall time; a loaded machine
    // may be slow to get there, so the test waits for the close itself.
    EXPECT_TRUE(c.ServerClosedWithin(30s)) << path;
    bool closed = false;
    const std::string got = c.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(closed) << path;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << path;
    EXPECT_LT(got.size(), size_t{32} << 20) << path;
    auto res = srv.Client()->Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "pong");
  }
}

TEST_F(LimitsTest, AFileAnswerTakenSlowlyArrivesWhole) {
  const std::string dir = ::testing::TempDir() + "/slow-read";
  std::filesystem::create_directories(dir);
  std::string content(4 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir + "/f.txt", std::ios::binary) << content;
  router_.Group("").Get("/file", [dir](RequestContext& c) { ServeFile(c, dir + "/f.txt"); });
  RouterServer srv(router_);
  RawConn c(srv.port());
  ASSERT_TRUE(c.Send("GET /file HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // the kernel's buffers fill; the reactor waits
  bool closed = false;
  const std::string got = c.ReadUntilClosed(10s, &closed);
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.find("Content-Length: 4194304\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(body + 4) == content);
}

TEST_F(LimitsTest, SlowBodiesHoldUpNoOtherRequest) {
  TransportOptions options;
  options.max_threads = 2;
  options.body_slots = 1;
  options.body_rate_window = 60s;  // the trickles below stay within their rate
  const int before = ThreadCount();
  RouterServer srv(router_, options);
  // Small bodies the reactor reads, and chunked ones read by a thread: one
  // holds the only body slot, the others wait for it.
  std::vector<std::unique_ptr<RawConn>> small;
  for (int i = 0; i < 30; ++i) {
    small.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(small.back()->Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n0123456789"));
  }
  std::vector<std::unique_ptr<RawConn>> chunked;
  for (int i = 0; i < 3; ++i) {
    chunked.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(chunked.back()->Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
  }
  std::this_thread::sleep_for(200ms);
  auto res = srv.Client()->Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  EXPECT_LE(ThreadCount(), before + kTransportThreads + 2);  // and the two request threads at most
  // Each goes on when its client does.
  for (auto& c : small) {
    ASSERT_TRUE(c->Send("abcdefghij"));
    EXPECT_NE(c->ReadUntil("0123456789abcdefghij", 5s).find("0123456789abcdefghij"), std::string::npos);
  }
  for (auto& c : chunked) {
    ASSERT_TRUE(c->Send("cde\r\n0\r\n\r\n"));
    EXPECT_NE(c->ReadUntil("abcde", 5s).find("abcde"), std::string::npos);
  }
}

TEST_F(LimitsTest, ARefusedRequestLingersWithoutAThread) {
  const int before = ThreadCount();
  RouterServer srv(router_);
  std::vector<std::unique_ptr<RawConn>> refused;
  for (int i = 0; i < 20; ++i) {
    refused.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(refused.back()->Send("GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
  }
  for (auto& c : refused) {
    EXPECT_NE(c->ReadUntil("400 Bad Request", 5s).find("400 Bad Request"), std::string::npos);
  }
  // No request thread was ever started for them, while they linger.
  EXPECT_LE(ThreadCount(), before + kTransportThreads);
  // What a client still sends is dropped, and the connection ends.
  ASSERT_TRUE(refused[0]->Send("more bytes"));
  bool closed = false;
  (void)refused[0]->ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(LimitsTest, PastTheConnectionLimitNewConnectionsAreClosedAtOnce) {
  TransportOptions options;
  options.max_connections = 2;
  RouterServer srv(router_, options);
  RawConn a(srv.port());
  RawConn b(srv.port());
  ASSERT_TRUE(a.Send("GET /pi"));
  ASSERT_TRUE(b.Send("GET /pi"));
  std::this_thread::sleep_for(200ms);
  {
    RawConn over(srv.port());
    (void)over.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(over.ReadUntilClosed(5s, &closed), "");
    EXPECT_TRUE(closed);
  }
  // The two held go on; once one ends, a new client is served again.
  ASSERT_TRUE(a.Send("ng HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(a.ReadUntil("pong", 5s).find("pong"), std::string::npos);
  bool a_closed = false;
  (void)a.ReadUntilClosed(5s, &a_closed);
  EXPECT_TRUE(a_closed);
  // The server counts the connection gone just after closing it: a new
  // client is served from then on.
  std::string later_got;
  for (auto until = Clock::now() + 10s; later_got.find("pong") == std::string::npos && Clock::now() < until;) {
    RawConn later(srv.port());
    if (later.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")) later_got = later.ReadUntil("pong", 2s);
  }
  EXPECT_NE(later_got.find("pong"), std::string::npos);
}

}  // namespace
}  // namespace tidemill::http
