// Raw requests over a real socket, ordinary and hostile: each one's answer
// and whether the connection stays open for another request. A request a
// peer in front of us could read differently (decoded header values, blanks
// before a colon, folded lines, a length beside chunks, a missing or doubled
// Host, bare LFs, NULs) is refused and the connection closed, so nothing
// after it is taken for a request of its own; so is what follows chunks an
// HTTP/1.0 client sent. Trailer fields never become headers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "http/middleware.h"
#include "http/router.h"
#include "http_fixture.h"

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::RawConn;
using testing::RouterServer;

// The status of the first answer in `got`, or 0.
int StatusOf(const std::string& got) {
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

class StrictParsingTest : public ::testing::Test {
 protected:
  StrictParsingTest() {
    router_.Use(CORS());
    auto g = router_.Group("");
    g.Get("/ping", [](RequestContext& c) { c.String(200, "pong"); });
    g.Post("/echo", [](RequestContext& c) {
      auto body = c.Body();
      c.String(body ? 200 : 400, body ? *body : body.error().what());
    });
    // The headers a handler sees once it has read the whole body.
    g.Post("/headers", [](RequestContext& c) {
      auto body = c.Body();
      std::string seen;
      for (const auto& [k, v] : c.request().headers) seen += k + "=" + v + ";";
      c.String(body ? 200 : 400, seen);
    });
  }
  Router router_;
};

TEST_F(StrictParsingTest, EachRawRequestGetsItsAnswerAndKeepsOrEndsTheConnection) {
  RouterServer srv(router_);
  struct Case {
    Case(std::string n, std::string r, int s, bool open, std::string h = "", std::string l = "")
        : name(std::move(n)), request(std::move(r)), status(s), stays_open(open), has(std::move(h)), lacks(std::move(l)) {}
    std::string name;
    std::string request;
    int status;
    bool stays_open;
    std::string has;    // the first answer holds it
    std::string lacks;  // what was answered holds it nowhere
  };
  const std::string port = std::to_string(srv.port());
  std::string many_lines = "GET /ping HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 1000; ++i) many_lines += "X: y\r\n";
  const Case cases[] = {
      // Ordinary requests.
      {"plain", "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, true},
      {"a length", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", 200, true},
      {"chunks", "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       true},
      {"the same length twice", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       200, true},
      {"HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", 200, false},
      {"HTTP/1.0 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true},
      {"an empty Host", "GET /ping HTTP/1.1\r\nHost:\r\n\r\n", 200, true},
      {"Connection: close", "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 200, false},
      {"Connection: Close", "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: Close\r\n\r\n", 200, false},
      {"close in a list", "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive, close\r\n\r\n", 200, false},
      // Header values are not decoded.
      {"encoded chunked", "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: %63hunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       501, false},
      {"encoded length", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: %32\r\n\r\nhi", 400, false},
      {"encoded Host", "GET /ping HTTP/1.1\r\nHost: local%68ost\r\n\r\n", 403, true},
      // Framing a peer could read otherwise.
      {"blank before the colon", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length : 5\r\n\r\nhello", 400, false},
      {"folded line", "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r\n Content-Length: 5\r\n\r\nhello", 400, false},
      {"length beside chunks",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       false},
      {"chunks beside a length",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
       false},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi", 400, false},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", 400, false},
      {"a coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, false},
      {"malformed chunk", "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, false},
      // Host.
      {"two Hosts", "GET /ping HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400, false},
      {"no Host", "GET /ping HTTP/1.1\r\n\r\n", 400, false},
      {"Host with a bare LF", "GET /ping HTTP/1.1\r\nHost: evil.example\nX-A: 1\r\n\r\n", 400, false},
      // Bytes that have no place in a head.
      {"NUL in a name", "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-\0A: 1\r\n\r\n"s, 400, false},
      {"NUL in a value", "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-A: 1\0\r\n\r\n"s, 400, false},
      {"not http", "HELLO\r\n\r\n", 400, false},
      // Our limits.
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414, false},
      {"too many header lines", many_lines + "\r\n", 431, false},
      // An HTTP/1.0 client may not know chunks: what follows them is never
      // taken for a request.
      {"HTTP/1.0 chunks with keep-alive",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
       "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
       200, false, "hello"},
      // Trailers are read and dropped, never headers.
      {"trailer fields",
       "POST /headers HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
       "Authorization: Bearer planted\r\nX-Planted: 1\r\n\r\n",
       200, true, "Host=localhost;", "lanted"},
      {"HTTP/1.0 expecting 100 Continue",
       "POST /echo HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello", 200, false, "hello",
       "100 Continue"},
      {"bare LFs only", "GET /ping HTTP/1.1\nHost: localhost\n\n", 400, false},
      {"a bare LF ends the head", "GET /ping HTTP/1.1\r\nHost: localhost\r\n\n", 400, false},
      // An absolute-form target is its origin form; its authority is the
      // Host every check sees.
      {"absolute form",
       "GET http://127.0.0.1:" + port + "/ping?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200, true,
       "pong"},
      {"absolute form over a foreign Host", "GET HTTP://localhost/ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200,
       true, "pong"},
      {"absolute form naming a foreign host", "GET http://evil.example/ping HTTP/1.1\r\nHost: localhost\r\n\r\n", 403,
       true},
      {"absolute form in HTTP/1.0", "GET http://localhost/ping HTTP/1.0\r\n\r\n", 200, false, "pong"},
      {"absolute form with userinfo", "GET http://evil.example@localhost/ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
       400, false},
      {"absolute form without a host", "GET http:///ping HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, false},
      // A Range no route serves is no reason to refuse a request.
      {"a Range of another unit", "GET /ping HTTP/1.1\r\nHost: localhost\r\nRange: items=0-5\r\n\r\n", 200, true,
       "pong"},
      {"a malformed byte Range", "GET /ping HTTP/1.1\r\nHost: localhost\r\nRange: bytes=5-2\r\n\r\n", 200, true,
       "pong"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv.port());
    ASSERT_TRUE(c.Send(tc.request));
    const std::string got = c.ReadAnswer(5s);
    EXPECT_EQ(StatusOf(got), tc.status) << got.substr(0, 300);
    EXPECT_NE(got.find(tc.has), std::string::npos) << got.substr(0, 300);
    if (!tc.lacks.empty()) {
      EXPECT_EQ(got.find(tc.lacks), std::string::npos) << got.substr(0, 300);
    }
    if (tc.stays_open) {
      EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
      ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      EXPECT_NE(c.ReadAnswer(5s).find("pong"), std::string::npos);
    } else {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
      (void)c.Send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
      bool closed = false;
      const std::string rest = c.ReadUntilClosed(5s, &closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(rest.find("pong"), std::string::npos) << rest;
      if (!tc.lacks.empty()) {
        EXPECT_EQ(rest.find(tc.lacks), std::string::npos) << rest;
      }
    }
  }
}

// "100 Continue" goes out only once the request got past the access check
// and its route asked for the body: a refused one is answered at once, its
// body never asked for, and the connection closed.
TEST_F(StrictParsingTest, ContinueComesOnlyAfterTheAccessDecision) {
  RouterServer srv(router_);
  const std::string expect = "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: evil.example\r\n" + expect));
    bool closed = false;
    const std::string got = c.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 ")) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  RawConn c(srv.port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\n" + expect));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  const std::string got = c.ReadAnswer(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with("hello")) << got;
}

}  // namespace
}  // namespace tidemill::http
