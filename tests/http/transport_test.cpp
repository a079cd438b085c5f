// The HTTP transport over real sockets: no client locks the others out, the
// head deadline, framing refusals, bodies of every method, and the
// cpp-httplib behaviours the transport leans on.
#include "http/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/head_parser.h"
#include "http/router.h"
#include "http_fixture.h"

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConn;
using testing::RouterServer;
using testing::kTransportThreads;
using testing::ThreadCount;

// The time a new request may take while others hold connections; a thread
// sanitizer slows every thread start tenfold.
#if defined(__SANITIZE_THREAD__)
constexpr auto kAnswerLimit = 5s;
#else
constexpr auto kAnswerLimit = 1s;
#endif

// Shares one set of routes among the transport tests. GoogleTest builds a new fixture for each
// test, so the counters start at zero and release_ starts false. The handlers capture this; a
// server must therefore be gone before the fixture is, which holds because the tests keep their
// servers in local variables.
class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    auto g = router_.Group("");
    g.Get("/ping", [](RequestContext& c) { c.String(200, "pong"); });
    g.Get("/side-effect", [this](RequestContext& c) {
      ++side_effects_;
      c.String(200, "done");
    });
    // Puts the method and the body into one answer, such as "PUT:abcde", so that a test can check
    // both at once. When Body() fails, the answer is a 400 with the text of the error.
    auto echo = [](RequestContext& c) {
      auto body = c.Body();
      c.String(body ? 200 : 400, body ? c.method() + ":" + *body : body.error().what());
    };
    for (Method m : {Method::kGet, Method::kPost, Method::kPut, Method::kPatch, Method::kDelete, Method::kOptions}) {
      g.Handle(m, "/echo", echo);
    }
    // Never calls Body(), so whatever body the request carries is left for the transport to deal
    // with.
    g.Post("/ignore", [](RequestContext& c) { c.String(200, "ignored"); });
    g.Get("/json", [](RequestContext& c) { c.JSON(200, json::Json{{"a", std::string(3000, 'a')}}); });
    // Stays in progress until released: a request that holds its thread.
    g.Get("/hold", [this](RequestContext& c) {
      // Counted before the wait begins, so held_ tells the test how many requests are in progress
      // at the same moment.
      ++held_;
      // The wait gives up after 5000 sleeps of at least 1 ms, so a test that fails before setting
      // release_ does not leave the thread here for good.
      for (int i = 0; i < 5000 && !release_; ++i) std::this_thread::sleep_for(1ms);
      c.String(200, "pong");
    });
  }

  Router router_;
  std::atomic<int> side_effects_{0};
  // Handlers on the server's threads raise held_ while the test thread polls it, and release_ goes
  // the other way, so both are atomic.
  std::atomic<int> held_{0};
  std::atomic<bool> release_{false};
};

TEST_F(TransportTest, IdleAndDribblingClientsNeverHoldUpANewRequest) {
  TransportOptions opts;
  opts.idle_timeout = 60s;  // the idle clients stay for the whole test
  RouterServer srv(router_, opts);
  // 200 idle keep-alive connections, each after one answered request.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Reading all the answers first makes sure these connections are past their request and really
  // idle before the slow ones are opened.
  for (auto& c : idle) ASSERT_NE(c->ReadUntil("pong", 5s).find("pong"), std::string::npos);
  // 80 connections sending their heads a byte at a time.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(slow.back()->connected());
    // This "G" starts the request line that the dribbler carries on with "ET /ping".
    ASSERT_TRUE(slow.back()->Send("G"));
  }
  std::atomic<bool> dribbling{true};
  std::jthread dribbler([&] {
    // Repeating this text never ends the head: on the second pass "ET /ping HTTP/1.1" becomes the
    // value of X-Slow, then Host and X-Slow come again. No empty line ever appears, so these
    // requests stay incomplete however long the test runs.
    const std::string rest = "ET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t i = 0; dribbling; ++i) {
      for (auto& c : slow) (void)c->Send(std::string(1, rest[i % rest.size()]));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Gives the dribbler time for about four rounds of 50 ms, so the requests timed below meet slow
  // clients that are already sending.
  std::this_thread::sleep_for(200ms);

  for (int round = 0; round < 3; ++round) {
    // The clock starts before the client is made, so the time to connect and be accepted counts
    // towards the limit as well.
    auto start = Clock::now();
    auto cli = srv.Client();
    auto res = cli->Get("/ping");
    auto took = Clock::now() - start;
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "pong");
    EXPECT_LT(took, kAnswerLimit);
  }
  // The dribbler's loop watches this flag alone, and the destructor of a jthread joins its thread,
  // so the flag must fall before the test can return.
  dribbling = false;
  // Every idle and slow client is still connected: none was dropped to
  // make room.
  for (auto& c : idle) {
    ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(c->ReadUntil("pong", 5s).find("pong"), std::string::npos);
  }
}

TEST_F(TransportTest, HeadMustArriveWithinOneTotalDeadlineHoweverItDribbles) {
  TransportOptions opts;
  opts.header_timeout = 600ms;
  RouterServer srv(router_, opts);
  RawConn c(srv.port());
  ASSERT_TRUE(c.connected());
  auto start = Clock::now();
  // More than 70 bytes at 30 ms each take over two seconds, far beyond the 600 ms allowed for the
  // head. A deadline that started afresh with each byte would let this request through and answer
  // "pong".
  const std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool cut = false;
  for (char ch : head) {
    // A failed send means that the server has already closed the connection, which is one of the
    // two accepted outcomes.
    if (!c.Send(std::string(1, ch))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(30ms);  // well inside any per-read time-out
    // Bounds the loop at about three seconds, so a slow machine cannot stretch the test.
    if (Clock::now() - start > 3s) break;
  }
  bool closed = false;
  std::string got = c.ReadUntilClosed(2s, &closed);
  // Which side notices first depends on timing: a send can fail in the loop, or the later read can
  // find the end of the stream. Either one proves the cut.
  EXPECT_TRUE(closed || cut);
  EXPECT_EQ(got.find("pong"), std::string::npos) << got;
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(TransportTest, KeepAliveConnectionsCloseAfterAShortIdleTime) {
  TransportOptions opts;
  opts.idle_timeout = 300ms;
  RouterServer srv(router_, opts);
  RawConn c(srv.port());
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto start = Clock::now();
  bool closed = false;
  // The read may last 5 s although closure is expected within 2 s, so a connection that closes
  // late fails the checks below with its answer still at hand for comparison.
  std::string got = c.ReadUntilClosed(5s, &closed);
  EXPECT_NE(got.find("pong"), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(TransportTest, BadFramingIsRefusedAtOnceAndTheConnectionClosed) {
  RouterServer srv(router_);
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  // The two large lengths test different limits: 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds, while the 23-digit number does not fit in 64 bits at all.
  const Case cases[] = {
      {"negative length", "Content-Length: -1\r\n", 400},
      {"not a number", "Content-Length: abc\r\n", 400},
      {"beyond 64 bits", "Content-Length: 12345678901234567890123\r\n", 400},
      {"beyond 63 bits", "Content-Length: 9223372036854775808\r\n", 400},
      {"plus sign", "Content-Length: +5\r\n", 400},
      {"two lengths that differ", "Content-Length: 1\r\nContent-Length: 2\r\n", 400},
      {"unknown transfer coding", "Transfer-Encoding: gzip\r\n", 501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv.port());
    ASSERT_TRUE(c.connected());
    auto start = Clock::now();
    // The head promises a body that never comes, then a second request.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.headers + "\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool closed = false;
    std::string got = c.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(tc.status) + " ")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    // A "pong" here would mean that the bytes after the refused head had been taken for a new
    // request, although nobody can tell where the refused body ends.
    EXPECT_EQ(got.find("pong"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    // The promised body never comes, so an answer within this limit shows that the refusal does
    // not wait for it.
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

TEST_F(TransportTest, DefaultHeadersGoOnlyOnAnswersTheTransportWritesItself) {
  TransportOptions opts;
  opts.default_headers = {{"X-Default", "1"}};
  // The extra route is added before the server starts, next to those of the fixture.
  router_.Group("").Get("/own", [](RequestContext& c) {
    c.SetHeader("X-Own", "1");
    c.String(200, "own");
  });
  RouterServer srv(router_, opts);
  auto cli = srv.Client();
  // These three stand for a plain handler, a handler that sets a header of its own, and the
  // router's answer to an unknown path. None of them may carry the default header.
  for (const char* path : {"/ping", "/own", "/missing"}) {
    SCOPED_TRACE(path);
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("X-Default"));
  }
  RawConn c(srv.port());
  ASSERT_TRUE(c.connected());
  // The bad length is refused by the transport without a handler, so this answer is the one that
  // must carry X-Default.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"));
  bool closed = false;
  std::string got = c.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_NE(got.find("X-Default: 1\r\n"), std::string::npos) << got;
}

TEST_F(TransportTest, MalformedOrOversizedHeadsAreAnsweredAndTheConnectionClosed) {
  RouterServer srv(router_);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // The value alone is 8 KiB longer than 1 MiB and is meant to break the limit on the whole head,
  // which answers 431. The 9000-byte line stays far below that size, so its 400 comes from the
  // limit on a single line.
  const std::string big((1 << 20) + 8192, 'a');
  const std::string long_line(9000, 'b');
  const Case cases[] = {
      {"not http", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"no version", "GET /ping\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"oversized head", "GET /ping HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"over-long header line", "GET /ping HTTP/1.1\r\nHost: t\r\nX-Long: " + long_line + "\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv.port());
    // The well-formed request at the end must stay unanswered, since the connection closes after
    // the error.
    ASSERT_TRUE(c.Send(tc.request + "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool closed = false;
    std::string got = c.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(got.starts_with(tc.status_line)) << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 400);
    EXPECT_EQ(got.find("pong"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  // The service goes on.
  auto res = srv.Client()->Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
}

TEST_F(TransportTest, BodiesOfEveryMethodAreReadAndTheConnectionStaysInStep) {
  RouterServer srv(router_);
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  // The unread bodies spell "GET " on purpose. If they were left in the stream, the next request
  // line would read "GET GET /ping HTTP/1.1" and be refused with a 400. The chunked PUT also
  // carries a chunk extension, ";x=y", and a trailer, "T: 1", which must be consumed without
  // reaching the body: "abc" and "de" give "abcde".
  const Case cases[] = {
      {"GET with a body", "GET /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "GET:hello"},
      {"DELETE with a body", "DELETE /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "DELETE:abc"},
      {"OPTIONS with a body", "OPTIONS /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi", "OPTIONS:hi"},
      {"chunked", "PUT /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       "PUT:abcde"},
      {"unread body on a GET route", "GET /side-effect HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nGET ", "done"},
      {"unread body on no route", "GET /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nGET ", "404 page not found"},
      {"unread chunked body", "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nGET \r\n0\r\n\r\n",
       "ignored"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv.port());
    // "Connection: close" on the second request makes the server end the connection after both
    // answers, so ReadUntilClosed need not run into its time limit.
    ASSERT_TRUE(c.Send(tc.request + "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string got = c.ReadUntilClosed(5s, &closed);
    EXPECT_NE(got.find(tc.answer), std::string::npos) << got;
    // The second request was understood as a request of its own.
    EXPECT_NE(got.find("pong"), std::string::npos) << got;
    EXPECT_EQ(got.find("400 Bad Request"), std::string::npos) << got;
  }
}

TEST_F(TransportTest, AMalformedChunkedBodyClosesTheConnectionAfterTheAnswer) {
  RouterServer srv(router_);
  RawConn c(srv.port());
  // "zz" is not a hexadecimal chunk size, so the end of this body cannot be found. The handler can
  // still answer, but the ping that follows has no certain starting point and must not be served.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"
                     "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed = false;
  std::string got = c.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_NE(got.find("malformed chunked body"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_EQ(got.find("pong"), std::string::npos) << got;
  EXPECT_TRUE(closed);
}

TEST_F(TransportTest, AnswersAreNeverCompressedNorCutByRange) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  auto res = cli->Get("/json", httplib::Headers{{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-3"}});
  ASSERT_TRUE(res);
  // A range that was honoured would give status 206 and a body of four bytes.
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  // The document is {"a":"..."} with 3000 letters: six characters stand before them and two after,
  // which makes 3008.
  EXPECT_EQ(res->body.size(), 3000u + 8u);
}

TEST_F(TransportTest, HandlersSeeTheRequestHeadersTheyWereSent) {
  Router r;
  r.Group("").Get("/h", [](RequestContext& c) {
    // Shows both headers as the handler sees them: the text of Accept-Encoding, then the number of
    // parsed ranges. "bytes=0-1" is one range, hence "gzip|1". The transport may decline to
    // compress or cut an answer, but must not hide the headers to do so.
    c.String(200, c.Header("Accept-Encoding") + "|" + std::to_string(c.request().ranges.size()));
  });
  RouterServer srv(r);
  auto cli = srv.Client();
  auto res = cli->Get("/h", httplib::Headers{{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "gzip|1");
}

TEST_F(TransportTest, RequestThreadsGrowOnDemandAndRetireWhenIdle) {
  TransportOptions opts;
  opts.thread_idle_retire = 200ms;
  opts.max_threads = 64;
  // Taken before the server starts, so the later counts measure only what the server adds to the
  // threads of the test process.
  const int before = ThreadCount();
  {
    RouterServer srv(router_, opts);
    // 50 requests in progress at once, each on a thread of its own.
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 50; ++i) {
      conns.push_back(std::make_unique<RawConn>(srv.port()));
      ASSERT_TRUE(conns.back()->Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    // Waits until all 50 handlers are running; counting threads earlier could miss requests that
    // are not yet picked up.
    for (int i = 0; i < 5000 && held_ < 50; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(held_.load(), 50);
    EXPECT_GE(ThreadCount(), before + 50);
    release_ = true;
    for (auto& c : conns) ASSERT_NE(c->ReadUntil("pong", 5s).find("pong"), std::string::npos);
    conns.clear();
    int now = ThreadCount();
    // Threads retire after 200 ms without work, and the loop allows up to 300 rounds of 10 ms, so
    // it tolerates a slow machine yet ends as soon as the count has dropped.
    for (int i = 0; i < 300 && now > before + kTransportThreads; ++i) {
      std::this_thread::sleep_for(10ms);
      now = ThreadCount();
    }
    // Only the transport's own threads are left.
    EXPECT_LE(now, before + kTransportThreads);
    // With the request threads retired, this request shows that the transport can start one again.
    auto res = srv.Client()->Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "pong");
  }
  // Leaving the block destroyed the server, and by then its own threads must have ended too.
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(TransportTest, StopCutsIdleConnectionsAtOnce) {
  auto srv = std::make_unique<RouterServer>(router_);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv->port()));
    // Even connections idle after a complete request, odd ones are stuck in the middle of a head.
    // Stopping must not wait for either kind.
    ASSERT_TRUE(conns.back()->Send(i % 2 == 0 ? "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n" : "GET /pi"));
  }
  // Gives the server time to accept the connections and answer the complete requests, so that they
  // are idle when the stop comes.
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  srv.reset();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(TransportTest, ExceptionsEscapingTheChainAnswerAnEmpty500) {
  Router r;
  std::string reported;
  r.Group("").Get("/boom", [](RequestContext& c) {
    // An answer is already prepared when the exception is thrown; "half" must be dropped, not sent
    // with the 500.
    c.String(200, "half");
    throw std::runtime_error("escaped");
  });
  TransportOptions opts;
  opts.on_crash = [&](const Request& req, std::string_view what) {
    // Runs on a server thread, while the test reads the string once the answer has arrived. The
    // hook therefore has to run before the answer is sent.
    reported = req.path + ":" + std::string(what);
  };
  RouterServer srv(r, opts);
  auto cli = srv.Client();
  auto res = cli->Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  // cpp-httplib can put the text of an exception into this header. Here the text goes to on_crash,
  // and the client learns nothing of it.
  EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  EXPECT_EQ(reported, "/boom:escaped");
}

TEST_F(TransportTest, ABurstOfNewConnectionsIsAcceptedWithoutSynRetries) {
  // cpp-httplib listens with a backlog of 5; the transport raises it, or a
  // burst would wait a second for the client's SYN to be sent again.
  RouterServer srv(router_);
  constexpr int kBurst = 300;
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    // Non-blocking sockets let all 300 connects start at once; blocking ones would queue up one
    // behind another and never form a burst.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));  // in progress
  }
  // Every connection is established well within the first SYN retry.
  int connected = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof(err);
    // POLLOUT is reported for a failed connect as well as for a finished one, so SO_ERROR has to
    // tell them apart. Starting err at -1 keeps a socket from counting unless the call really
    // stored a zero.
    if (::poll(&p, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++connected;
  }
  auto took = Clock::now() - start;
  EXPECT_EQ(connected, kBurst);
  // A lost SYN is sent again after about a second, so staying below 900 ms shows that no
  // connection needed a retry.
  EXPECT_LT(took, 900ms);
  // And each is served.
  const std::string req = "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  int answered = 0;
  for (int fd : fds) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) continue;
    std::string got;
    char buf[1024];
    auto until = Clock::now() + 5s;
    // The answer may arrive in pieces, so the text is gathered until "pong" appears. Polling in
    // steps of 100 ms lets the loop look at its 5 s limit even when nothing comes.
    while (got.find("pong") == std::string::npos && Clock::now() < until) {
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.find("pong") != std::string::npos) ++answered;
  }
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(answered, kBurst);
}

TEST(TransportBindTest, AListenerBoundButNeverServedIsReleased) {
  Router r;
  int port = 0;
  {
    HttpTransport http(r);
    // Port 0 lets the system choose a free port, and Bind returns the one it got.
    auto bound = http.Bind("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    port = *bound;
    HttpTransport again(r);
    // While the first transport holds the port a second must be turned away, not share it with the
    // first.
    EXPECT_FALSE(again.Bind("127.0.0.1", port));
  }
  HttpTransport http(r);
  // Succeeds only if the destructor of the first transport gave up its listening socket, even
  // though serving never began.
  auto bound = http.Bind("127.0.0.1", port);
  ASSERT_TRUE(bound) << bound.error().what();
  EXPECT_EQ(*bound, port);
}

TEST(QueryPairNameTest, NamesPairsAsTheServerDecodesThem) {
  struct Case {
    std::string pair;
    std::string name;
  };
  // An encoded name must not slip past a comparison with the plain one: "%5F" is an underscore, so
  // "auth%5Ftoken=x" is named "auth_token", and "%u0061b" gives "ab". Surrounding tabs are
  // dropped, and so is a leading "=", so "=y=2" is named "y".
  const Case cases[] = {
      {"a=1", "a"},       {"auth%5Ftoken=x", "auth_token"}, {"%u0061b=1", "ab"}, {"\tx\t=1", "x"},
      {"=y=2", "y"},      {"", ""},                         {"=", ""},           {"plain", "plain"},
  };
  for (const auto& tc : cases) EXPECT_EQ(QueryPairName(tc.pair), tc.name) << tc.pair;
}

}  // namespace
}  // namespace tidemill::http
