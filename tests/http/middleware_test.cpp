/*
 * Exercises request logging with token masking, crash recovery and CORS through real requests to a
 * local server. A table test first calls the masking function directly. The fixture then builds
 * one router whose middleware writes to two in-memory sinks, one for request lines and one for
 * crash reports, and whose handlers count runs, fail, throw or stream. A test starts a server on
 * that router, sends requests, and compares the client's answer with the sinks and counters.
 * Streamed answers are logged only when the stream ends, so those tests wait for the line before
 * reading it.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "http/middleware.h"
#include "http/router.h"
#include "http_fixture.h"

namespace tidemill::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LineSink;
using testing::RouterServer;

TEST(MaskTokenQueryTest, MasksTokenValuesWhateverTheNameEncoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the value is replaced and the name keeps its spelling, so "auth%5Ftoken=abc" becomes
  // "auth%5Ftoken=[REDACTED]". A bare "token" gains an equals sign, a blank after a name is
  // dropped while one before it stays, and in "==token==abc" the whole rest "=abc" counts as the
  // value.
  const Case cases[] = {
      {"", ""},
      {"x=1", "x=1"},
      {"auth_token=abc", "auth_token=[REDACTED]"},
      {"a=1&auth_token=abc&b=2", "a=1&auth_token=[REDACTED]&b=2"},
      {"access_token=abc&token=def", "access_token=[REDACTED]&token=[REDACTED]"},
      {"auth%5Ftoken=abc", "auth%5Ftoken=[REDACTED]"},
      {"auth%5ftoken=abc", "auth%5ftoken=[REDACTED]"},
      {"%61ccess_token=abc", "%61ccess_token=[REDACTED]"},
      {"%74%6F%6B%65%6E=abc", "%74%6F%6B%65%6E=[REDACTED]"},
      {"token", "token=[REDACTED]"},
      {"token=", "token=[REDACTED]"},
      {"auth_token=a&auth_token=b", "auth_token=[REDACTED]&auth_token=[REDACTED]"},
      // Names that only look alike stay as they are.
      {"my_token=abc&tokens=x&Token=y", "my_token=abc&tokens=x&Token=y"},
      {"x=auth_token", "x=auth_token"},
      {"a=%zz&&b", "a=%zz&&b"},
      {"auth+token=abc", "auth+token=abc"},
      // The server's own query parser drops blanks and empty pieces around
      // names, splits on a further "?" and decodes "%uXXXX": each of these
      // reaches a handler as a token, so each is masked.
      {"\tauth_token=abc", "\tauth_token=[REDACTED]"},
      {"auth_token\t=abc", "auth_token=[REDACTED]"},
      {"=auth_token=abc", "=auth_token=[REDACTED]"},
      {"==token==abc", "==token=[REDACTED]"},
      {"%u0061uth_token=abc", "%u0061uth_token=[REDACTED]"},
      {"?auth_token=abc", "?auth_token=[REDACTED]"},
      {"a=1?token=abc&b=2", "a=1?token=[REDACTED]&b=2"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(MaskTokenQuery(tc.in), tc.out) << tc.in;
  }
}

class MiddlewareTest : public ::testing::Test {
 protected:
  // The logger is registered before Recovery and Recovery before CORS. The tests depend on the
  // combined result: a crash is logged as a 500, and its emptied answer still carries the CORS
  // headers.
  MiddlewareTest() {
    router_.Use(RequestLogger(log_.Writer()));
    router_.Use(Recovery(crash_.Writer()));
    router_.Use(CORS());
    // The group's own middleware has to call Next for the handler to run. Its counter therefore
    // shows whether a request got as far as the group, apart from whether a handler ran.
    auto g = router_.Group("/api", {[this](RequestContext& c) {
                             ++group_runs_;
                             c.Next();
                           }});
    g.Get("/ok", [this](RequestContext& c) {
      ++handler_runs_;
      c.String(200, "ok");
    });
    g.Get("/fail", [](RequestContext& c) {
      c.AddError("first failure");
      // The line break inside this message checks that the logger escapes it, as a raw one would
      // split the log entry in two.
      c.AddError("second\nline");
      c.JSON(500, json::Json{{"error", "x"}});
    });
    g.Get("/throw", [](RequestContext& c) {
      // A header, a status of 200 and a body are set before the throw, so the test can tell that
      // Recovery discards a half-made answer and doesn't just add to it.
      c.SetHeader("X-Partial", "1");
      c.String(200, "half written");
      throw std::runtime_error("boom in handler");
    });
    // An int has no what(), so this takes the path for exceptions that do not derive from
    // std::exception, reported as "unknown exception".
    g.Get("/throw-int", [](RequestContext&) { throw 42; });
    // Joins the three token parameters. Absent ones add nothing, so a body of exactly "SECRET"
    // proves that one of them was read under its real name.
    g.Get("/echo-token", [](RequestContext& c) { c.String(200, c.Query("auth_token") + c.Query("access_token") + c.Query("token")); });
    g.Get("/endless", [this](RequestContext& c) {
      c.Stream(200, "application/x-ndjson", [this](StreamWriter& w) {
        const std::string line(16 * 1024, 'x');
        // 100,000 writes of 16 KiB come to about 1.6 GB, far more than socket buffers hold, so a
        // client that has left must show up as a failed Write long before the loop ends.
        for (int i = 0; i < 100000; ++i) {
          if (!w.Write(line)) {
            stopped_after_ = i;
            return;
          }
        }
        stopped_after_ = -1;
      });
    });
    // The first line is written before the throw, so the answer has begun with status 200 and the
    // crash can no longer turn it into a 500.
    g.Post("/stream-crash", [](RequestContext& c) {
      c.Stream(200, "application/x-ndjson", [](StreamWriter& w) {
        w.Write("{\"n\":1}\n");
        throw std::runtime_error("boom in stream");
      });
    });
    g.Any("/any/*rest", [this](RequestContext& c) {
      ++handler_runs_;
      c.String(200, "any");
    });
  }

  Router router_;
  LineSink log_;
  LineSink crash_;
  // These counters are atomic because handlers change them on server threads while the test body
  // reads them.
  std::atomic<int> handler_runs_{0};
  std::atomic<int> group_runs_{0};
  std::atomic<int> stopped_after_{-2};  // -2 while streaming, -1 when never stopped
};

TEST_F(MiddlewareTest, RequestLogMasksTokenValues) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  ASSERT_TRUE(cli->Get("/api/ok?auth_token=SECRET1&x=keep"));
  ASSERT_TRUE(cli->Get("/api/ok?auth%5Ftoken=SECRET2"));
  ASSERT_TRUE(cli->Get("/api/ok?access_token=SECRET3&token=SECRET4"));
  ASSERT_TRUE(cli->Get("/api/nowhere?token=SECRET5"));

  auto lines = log_.Lines();
  // Four requests give four lines: the unknown path is logged too, and its query is masked
  // although no handler matched.
  ASSERT_EQ(lines.size(), 4u);
  std::string all = log_.All();
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4", "SECRET5"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(lines[0].find("\"/api/ok?auth_token=[REDACTED]&x=keep\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("auth%5Ftoken=[REDACTED]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos);
  EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos);
  EXPECT_NE(lines[0].find("GET"), std::string::npos);
  EXPECT_NE(lines[3].find("| 404 |"), std::string::npos);
  // The method is padded: GET is followed by five spaces before the quoted target.
  EXPECT_NE(lines[3].find("GET     \"/api/nowhere?token=[REDACTED]\""), std::string::npos) << lines[3];
}

TEST_F(MiddlewareTest, RequestLogMasksEveryQueryFormTheServerReadsAsAToken) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  // Without this the client would percent-encode the targets itself, and the odd query forms would
  // not reach the server as written.
  cli->set_url_encode(false);
  const char* targets[] = {
      "/api/echo-token?=auth_token=SECRET",
      "/api/echo-token?%u0061ccess_token=SECRET",
      "/api/echo-token??token=SECRET",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto res = cli->Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "SECRET");  // a handler does read it as a token
  }
  EXPECT_EQ(log_.Lines().size(), std::size(targets));
  // A blank inside the target is no request at all: refused before any
  // handler or log line.
  for (const char* target : {"/api/echo-token?\tauth_token=SECRET", "/api/echo-token?x=1&auth_token\t=SECRET"}) {
    SCOPED_TRACE(target);
    auto res = cli->Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  // Still three lines, so the two refused requests added none.
  EXPECT_EQ(log_.Lines().size(), std::size(targets));
  EXPECT_EQ(log_.All().find("SECRET"), std::string::npos) << log_.All();
}

TEST_F(MiddlewareTest, ClientGoneMidStreamStopsTheWriterAndServingGoesOn) {
  RouterServer srv(router_);
  {
    auto cli = srv.Client();
    size_t received = 0;
    auto res = cli->Get("/api/endless", [&](const char*, size_t len) {
      received += len;
      // Returning false makes the client abort the transfer, which is why the result below is
      // expected to be false even though data arrived.
      return false;  // hang up after the first piece
    });
    EXPECT_FALSE(res);
    EXPECT_GT(received, 0u);
  }
  // Waits up to 5 seconds (1000 times 5 ms) for the writer to leave the -2 state. The check after
  // it then accepts only a stop caused by a failed Write, since -1 would mean the loop ran to its
  // end.
  for (int i = 0; i < 1000 && stopped_after_ == -2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(stopped_after_.load(), 0);
  auto lines = log_.AwaitLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
  // A client hanging up is an ordinary end of a stream and must not be reported as a crash.
  EXPECT_EQ(crash_.All(), "");

  auto next = srv.Client()->Get("/api/ok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(MiddlewareTest, RequestLogShowsAttachedErrorsOnOneLine) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  ASSERT_TRUE(cli->Get("/api/fail"));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 500 |"), std::string::npos);
  EXPECT_NE(lines[0].find("Error #01: first failure"), std::string::npos) << lines[0];
  // The expected text holds a backslash and the letter n, two characters, in place of the line
  // break.
  EXPECT_NE(lines[0].find("Error #02: second\\nline"), std::string::npos) << lines[0];
}

TEST_F(MiddlewareTest, CrashAnswersEmpty500AndTheNextRequestWorks) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  // The secrets sit in two places, the query and the Authorization header, because the crash
  // report prints both the request line and the headers.
  for (const char* path : {"/api/throw?token=SECRET9", "/api/throw-int"}) {
    SCOPED_TRACE(path);
    auto res = cli->Get(path, httplib::Headers{{"Authorization", "Bearer SECRET8"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    // cpp-httplib has used a header of this name to send exception text to the client; the text
    // belongs in the crash report only.
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
    EXPECT_FALSE(res->has_header("Content-Type"));
    testing::ExpectCorsHeaders(*res);

    auto next = cli->Get("/api/ok");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "ok");
  }
  std::string report = crash_.All();
  EXPECT_NE(report.find("GET /api/throw?token=[REDACTED] HTTP/1.1"), std::string::npos) << report;
  EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
  EXPECT_NE(report.find("boom in handler"), std::string::npos) << report;
  EXPECT_NE(report.find("unknown exception"), std::string::npos) << report;
  // Searching for the shared prefix covers both SECRET8 and SECRET9.
  EXPECT_EQ(report.find("SECRET"), std::string::npos) << report;
  EXPECT_NE(log_.All().find("| 500 |"), std::string::npos);
}

TEST_F(MiddlewareTest, CrashInsideAStreamEndsTheStreamAndIsReported) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  auto res = cli->Post("/api/stream-crash?auth_token=SECRET7", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"n\":1}\n");
  auto next = cli->Get("/api/ok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");

  std::string report = crash_.All();
  EXPECT_NE(report.find("boom in stream"), std::string::npos) << report;
  EXPECT_EQ(report.find("SECRET7"), std::string::npos) << report;
  // One log line for the stream, written when it ended: on the stream's
  // thread, which may come after the next request's.
  ASSERT_TRUE(Eventually([&] { return log_.Lines().size() >= 2; }, 5s));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Counts matching lines instead of indexing, because the order of the two lines is not fixed.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("/api/stream-crash") != std::string::npos; }),
            1);
}

TEST_F(MiddlewareTest, OptionsAnswers204WithCorsHeadersAndRunsNothingElse) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  // Two routed paths, one unknown path and one with a query: the preflight answer must not depend
  // on whether a route matches.
  for (const char* path : {"/api/ok", "/api/any/x", "/not/a/route", "/api/ok?auth_token=t"}) {
    SCOPED_TRACE(path);
    auto res = cli->Options(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->body, "");
    testing::ExpectCorsHeaders(*res);
  }
  EXPECT_EQ(handler_runs_.load(), 0);
  EXPECT_EQ(group_runs_.load(), 0);
  // The requests are still logged, so the logger runs even though CORS answers before the group
  // and the handlers.
  EXPECT_EQ(log_.Lines().size(), 4u);
}

TEST_F(MiddlewareTest, CorsHeadersOnEveryAnswer) {
  RouterServer srv(router_);
  auto cli = srv.Client();
  // Covers a success, a handler's own 500 and a path with no route, so the headers cannot depend
  // on a handler having run or succeeded.
  for (const char* path : {"/api/ok", "/api/fail", "/unknown"}) {
    SCOPED_TRACE(path);
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    testing::ExpectCorsHeaders(*res);
  }
}

}  // namespace
}  // namespace tidemill::http
