/*
 * Registers routes and middleware on a Router, serves it through RouterServer and checks what an
 * httplib client gets back. Handlers made by Echo answer with their own name and the parameters
 * they were given, so a table of requests and expected bodies shows which route matched and how
 * the path was split. Every test that starts a server registers its routes first. Several tests
 * send a plain GET after an awkward request on the same client, because bytes left over from the
 * first would be misread as the start of the second.
 */
#include "http/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <stdexcept>

#include "base/strings.h"
#include "http_fixture.h"

namespace tidemill::http {
namespace {

using testing::RouterServer;
using testing::Send;

// Answers "name|param=value|..." and names the route in X-Route (HEAD has no body).
HandlerFunc Echo(std::string name) {
  // The name is captured by value, since the handler lives on in the router after Echo has
  // returned.
  return [name](RequestContext& c) {
    std::string out = name;
    // Parameters are appended in the order params() yields them, and the expected bodies rely on
    // that being their order in the pattern: "captions|slug=b|trackId=t1".
    for (const auto& [k, v] : c.params()) out += "|" + std::string(k) + "=" + v;
    c.SetHeader("X-Route", name);
    c.String(200, out);
  };
}

class RouterMatchTest : public ::testing::Test {
 protected:
  // The patterns overlap on purpose: fixed words such as "activity", "sync" and "drop" stand where
  // ":slug" also fits, so a wrong precedence shows up as another route's name.
  RouterMatchTest() {
    auto api = router_.Group("/api/v1");
    api.Get("/titles/activity", Echo("activity"));
    api.Get("/titles/:slug", Echo("title"));
    api.Post("/titles/:slug/push", Echo("push"));
    // For POST, "bulk" is the only route below the fixed "sync", so a request for
    // /titles/sync/push has to step back out of that branch and match ":slug/push" with slug=sync.
    api.Post("/titles/sync/bulk", Echo("bulk"));
    api.Get("/titles/drop/scan", Echo("scan"));
    api.Get("/titles/:slug/tracks/:trackId/captions", Echo("captions"));
    // Sits beside the route without the catch-all: ".../captions" goes to that one, while
    // ".../captions/" comes here with langFile "/".
    api.Get("/titles/:slug/tracks/:trackId/captions/*langFile", Echo("caption-file"));
    // The catch-all needs at least its slash, so "/remote/" matches with path "/" and "/remote"
    // does not. A query takes no part: "/remote/a/b?x=1" gives "/a/b".
    api.Any("/remote/*path", Echo("remote"));
    api.Get("/jobs", Echo("jobs"));
    api.Get("/jobs/:id", Echo("job"));
    api.Delete("/jobs/:id", Echo("delete-job"));
  }
  Router router_;
};

TEST_F(RouterMatchTest, MatchesByPrecedenceOverRealRequests) {
  const testing::RequestCase cases[] = {
      // A fixed segment wins over a parameter at the same place.
      {"GET", "/api/v1/titles/activity", 200, "activity"},
      {"GET", "/api/v1/titles/my-book", 200, "title|slug=my-book"},
      {"GET", "/api/v1/titles/a%20b", 200, "title|slug=a b"},
      {"POST", "/api/v1/titles/sync/bulk", 200, "bulk"},
      {"GET", "/api/v1/titles/drop/scan", 200, "scan"},
      // ...and when the fixed branch leads nowhere, the parameter still matches.
      {"POST", "/api/v1/titles/sync/push", 200, "push|slug=sync"},
      {"POST", "/api/v1/titles/drop/push", 200, "push|slug=drop"},
      // A catch-all receives the rest of the path with its leading "/".
      {"GET", "/api/v1/titles/b/tracks/t1/captions", 200, "captions|slug=b|trackId=t1"},
      {"GET", "/api/v1/titles/b/tracks/t1/captions/en.vtt", 200, "caption-file|slug=b|trackId=t1|langFile=/en.vtt"},
      {"GET", "/api/v1/titles/b/tracks/t1/captions/sub/fr.vtt", 200,
       "caption-file|slug=b|trackId=t1|langFile=/sub/fr.vtt"},
      {"GET", "/api/v1/titles/b/tracks/t1/captions/", 200, "caption-file|slug=b|trackId=t1|langFile=/"},
      // ANY takes every method.
      {"PATCH", "/api/v1/remote/apps", 200, "remote|path=/apps"},
      {"PUT", "/api/v1/remote/apps/7", 200, "remote|path=/apps/7"},
      {"DELETE", "/api/v1/remote/a/b?x=1", 200, "remote|path=/a/b"},
      {"TRACE", "/api/v1/remote/apps", 200, "remote|path=/apps"},
      {"GET", "/api/v1/remote/", 200, "remote|path=/"},
      {"GET", "/api/v1/remote", 404, "404 page not found"},
      // A route's path with another method is not found.
      {"PATCH", "/api/v1/jobs/x", 404, "404 page not found"},
      {"POST", "/api/v1/jobs", 404, "404 page not found"},
      {"DELETE", "/api/v1/jobs/x", 200, "delete-job|id=x"},
      // Trailing slashes are part of the path.
      {"GET", "/api/v1/jobs", 200, "jobs"},
      {"GET", "/api/v1/jobs/", 404, "404 page not found"},
      {"GET", "/api/v1/jobs/x/", 404, "404 page not found"},
      {"GET", "/api/v1/titles/activity/", 404, "404 page not found"},
      {"GET", "/api/v1//jobs", 404, "404 page not found"},
      {"GET", "/nothing/here", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
  };
  RouterServer srv(router_);
  auto cli = srv.Client();
  testing::ExpectAnswers(*cli, cases);
}

TEST_F(RouterMatchTest, HeadFindsOnlyHeadRoutesNeverAGetHandler) {
  // Incremented on a server thread and read by the test, hence atomic. It is declared before the
  // server, so it outlives every request the server handles.
  std::atomic<int> get_runs{0};
  auto g = router_.Group("");
  g.Get("/side-effect", [&](RequestContext& c) {
    ++get_runs;
    c.String(200, "ran");
  });
  g.Get("/both", Echo("get-both"));
  g.Head("/both", Echo("head-both"));
  RouterServer srv(router_);
  auto cli = srv.Client();
  // These paths have no HEAD route, though each has a GET one; "/jobs/42" covers a match through a
  // parameter.
  for (const char* path : {"/side-effect", "/api/v1/jobs/42", "/api/v1/jobs"}) {
    SCOPED_TRACE(path);
    auto res = cli->Head(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "");
  }
  // The 404s alone would not rule out that the GET handler ran and its answer was thrown away.
  EXPECT_EQ(get_runs.load(), 0);
  auto res = cli->Head("/both");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // With no body to compare, the header is what tells the two handlers for "/both" apart.
  EXPECT_EQ(res->get_header_value("X-Route"), "head-both");
  EXPECT_EQ(res->body, "");
  // The connection is still in step after a HEAD.
  auto next = cli->Get("/api/v1/jobs");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "jobs");
}

// Bad patterns are refused while registering, before any server exists. Each call makes a new
// group, so the conflicts must be found across groups of the same router.
TEST(RouterTest, RejectsConflictingRegistrations) {
  Router r;
  r.Group("").Get("/a/:id", Echo("a"));
  EXPECT_THROW(r.Group("").Get("/a/:id", Echo("again")), std::logic_error);
  // Though the full paths differ, both patterns have a parameter right after "/a/", and one place
  // cannot carry two names.
  EXPECT_THROW(r.Group("").Get("/a/:name/x", Echo("other name")), std::logic_error);
  EXPECT_THROW(r.Group("").Get("/b/*rest/more", Echo("catch-all not last")), std::logic_error);
  EXPECT_THROW(r.Group("").Get("no-slash", Echo("relative")), std::logic_error);
  // The same path under another method is a route of its own.
  EXPECT_NO_THROW(r.Group("").Post("/a/:id", Echo("post")));
}

TEST(RouterTest, RunsGlobalThenGroupMiddlewareThenHandlerAndStopsOnAbort) {
  Router r;
  std::string trace;
  Mutex mu;
  auto mark = [&](std::string m) {
    MutexLock lock(mu);
    trace += m;
  };
  r.Use([&](RequestContext& c) {
    mark("g1<");
    // Next() runs the rest of the chain before it returns, so ">g1" is added only after the
    // handler or an abort further in.
    c.Next();
    mark(">g1");
  });
  r.Use([&](RequestContext& c) {
    mark("g2 ");
    // Adds nothing after Next(), so "g2" shows up only on the way in.
    c.Next();
  });
  auto group = r.Group("/api", {[&](RequestContext& c) {
                         mark("grp ");
                         if (c.Query("stop") == "1") {
                           c.AbortWithStatus(403);
                           // Returning without Next() keeps the handler from running. Control
                           // still goes back through the outer middleware, which is why the
                           // aborted trace ends in ">g1" but lacks "h".
                           return;
                         }
                         c.Next();
                       }});
  group.Get("/x", [&](RequestContext& c) {
    mark("h ");
    c.String(200, "ok");
  });
  RouterServer srv(r);
  auto cli = srv.Client();

  auto res = cli->Get("/api/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(trace, "g1<g2 grp h >g1");

  trace.clear();
  res = cli->Get("/api/x?stop=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(trace, "g1<g2 grp >g1");

  // Unknown paths run the global middleware, not the group's.
  trace.clear();
  res = cli->Get("/api/nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The global middleware's Next() leads to the 404 answer here, so both the way in and the way
  // out are still traced.
  EXPECT_EQ(trace, "g1<g2 >g1");
}

TEST(RouterTest, ReadsBodiesAndKeepsTheConnectionInStepWhenOneIsLeftUnread) {
  Router r;
  auto g = r.Group("");
  g.Post("/echo", [](RequestContext& c) {
    auto body = c.Body();
    // On failure ASSERT_TRUE returns from this handler at once, before an answer is written.
    ASSERT_TRUE(body);
    c.String(200, "got:" + *body);
  });
  g.Post("/ignore", [](RequestContext& c) { c.String(200, "ignored"); });
  g.Put("/small", [](RequestContext& c) {
    // Reads at most 4 bytes: the 300 KB body sent below exceeds that, Body returns an error and
    // the handler turns it into 413.
    auto body = c.Body(4);
    c.String(body ? 200 : 413, body ? *body : body.error().what());
  });
  g.Get("/ping", [](RequestContext& c) { c.String(200, "pong"); });
  RouterServer srv(r);
  auto cli = srv.Client();
  // 307200 bytes of "x": if they stayed on the connection, the server would take them for the next
  // request line.
  const std::string big(300 * 1024, 'x');

  auto res = cli->Post("/echo", "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "got:hello");

  // An empty body counts as read successfully, not as an error.
  res = cli->Post("/echo", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "got:");

  struct Step {
    std::string path;
    int status;
  };
  // Each unread body is drained; the next request on the same connection
  // is still understood.
  for (const auto& step : {Step{"/ignore", 200}, Step{"/unknown", 404}, Step{"/small", 413}}) {
    SCOPED_TRACE(step.path);
    // "/small" is registered for PUT only; a POST there would get 404 instead of the 413 under
    // test.
    auto r1 = step.path == "/small" ? cli->Put(step.path.c_str(), big, "text/plain")
                                    : cli->Post(step.path.c_str(), big, "text/plain");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, step.status);
    auto r2 = cli->Get("/ping");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "pong");
  }
}

TEST(RouterTest, BodiesOfEveryKindAreReadAsSentOrDrainedWithoutTouchingTheAnswer) {
  Router r;
  auto g = r.Group("");
  g.Post("/ignore", [](RequestContext& c) { c.String(200, "ignored"); });
  g.Post("/echo/:name", [](RequestContext& c) {
    auto body = c.Body();
    // Puts the decoded parameter and the raw body, or the read error, into the answer, so one
    // comparison checks both.
    c.String(body ? 200 : 500, c.Param("name") + ":" + (body ? *body : body.error().what()));
  });
  g.Get("/ping", [](RequestContext& c) { c.String(200, "pong"); });
  RouterServer srv(r);
  auto cli = srv.Client();
  // Sends paths exactly as written. Otherwise the client would encode the "%" of "%0A" again and
  // the server would never see a line break.
  cli->set_url_encode(false);

  const std::string multipart =
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XX--\r\n";
  const std::string big(300 * 1024, 'x');
  struct Case {
    std::string name;
    std::string path;
    std::string content_type;
    std::string content_encoding;
    std::string body;
    int status;
    std::string answer;
  };
  // The reading cases expect the bytes exactly as sent: multipart is not split into parts, and
  // "not gzip" labelled as gzip comes back unchanged, which an attempt to decompress it could not
  // give.
  const Case cases[] = {
      {"multipart left unread", "/ignore", "multipart/form-data; boundary=XX", "", multipart, 200, "ignored"},
      {"multipart without boundary left unread", "/ignore", "multipart/form-data", "", big, 200, "ignored"},
      {"unknown encoding left unread", "/ignore", "text/plain", "br", big, 200, "ignored"},
      {"multipart to no route", "/nope", "multipart/form-data; boundary=XX", "", multipart, 404,
       "404 page not found"},
      {"multipart read raw", "/echo/m", "multipart/form-data; boundary=XX", "", multipart, 200, "m:" + multipart},
      {"encoded body read raw", "/echo/z", "text/plain", "gzip", "not gzip", 200, "z:not gzip"},
      // A decoded line break in the path still reaches the router.
      {"line break in a parameter", "/echo/a%0Ab%0D", "text/plain", "", "hello", 200, "a\nb\r:hello"},
      {"line break in an unknown path", "/nope%0A", "text/plain", "", big, 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers headers;
    // Left out when empty, so those cases carry no Content-Encoding at all rather than a blank
    // one.
    if (!tc.content_encoding.empty()) headers.emplace("Content-Encoding", tc.content_encoding);
    auto res = cli->Post(tc.path.c_str(), headers, tc.body, tc.content_type.c_str());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.answer);
    // Run after each case on the same client, so a body that was not fully drained fails under the
    // name of the case that left it.
    auto next = cli->Get("/ping");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "pong");
  }
}

TEST(RouterTest, StreamsLinesAndNeverCompresses) {
  Router r;
  auto g = r.Group("");
  g.Post("/stream", [](RequestContext& c) {
    c.Stream(200, "application/x-ndjson", [](StreamWriter& w) {
      for (int i = 1; i <= 3; ++i) w.WriteJSONLine(json::Json{{"step", i}});
    });
  });
  // 2000 equal letters would shrink well, so a missing Content-Encoding cannot be put down to a
  // body not worth compressing.
  g.Get("/json", [](RequestContext& c) { c.JSON(200, json::Json{{"text", std::string(2000, 'a')}}); });
  RouterServer srv(r);
  auto cli = srv.Client();
  // The client offers several codings, so sending the answers plain is the server's choice.
  httplib::Headers gzip{{"Accept-Encoding", "gzip, deflate, br"}};

  auto res = cli->Post("/stream", gzip, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body, "{\"step\":1}\n{\"step\":2}\n{\"step\":3}\n");

  res = cli->Get("/json", gzip);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // The 11 bytes beyond the text are {"text":""}; a size of 2011 also shows there is no trailing
  // newline.
  EXPECT_EQ(res->body.size(), 2000u + 11u);
}

TEST(RouterTest, RangeHeadersDoNotCutApiAnswers) {
  Router r;
  r.Group("").Get("/json", [](RequestContext& c) { c.JSON(200, json::Json{{"a", "0123456789"}}); });
  RouterServer srv(r);
  auto cli = srv.Client();
  // Asks for the first four bytes. A server honouring that would answer 206 with {"a" instead of
  // 200 and the whole object.
  auto res = cli->Get("/json", httplib::Headers{{"Range", "bytes=0-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"a\":\"0123456789\"}");
}

}  // namespace
}  // namespace tidemill::http
