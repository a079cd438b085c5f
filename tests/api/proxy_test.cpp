// The platform proxy over a real loopback port, against the fake platform.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "api/server.h"
#include "api/vantyr_proxy.h"
#include "http_fixture.h"
#include "support/fake_platform.h"

namespace tidemill::api {
namespace {

using testing::RouterServer;
using testing::RunningServer;
using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using tidemill::testing::RecordedRequest;

// Sends requests through a running server's remote routes and checks what the fake platform
// received and what came back to the caller. Serve has to be called first in a test of this
// fixture, since it builds the server for a given platform address, starts it and makes the
// client. The platform records requests and plays prepared answers, so a test can compare both
// ends of one exchange. Separate tests outside the fixture cover the building of the target URL
// and the time-out, which need no full server.
class ProxyTest : public ::testing::Test {
 protected:
  void Serve(std::string api_url) {
    auto cfg = std::make_shared<config::Config>();
    // Port 0 lets the system choose a free port; the client is then taken from the runner, which
    // knows the one in use.
    cfg->port = "0";
    cfg->vyn.api_url = std::move(api_url);
    cfg->vantyr.api_url = "";
    server_ = NewServer(cfg, logger::ToStream(log_));
    run_ = std::make_unique<RunningServer>(server_);
    cli_ = run_->Client();
  }
  // The raw target the platform received for one proxied GET.
  std::string TargetOf(const std::string& path) {
    // Forgets earlier requests, so exactly one is expected afterwards. Any other number is
    // returned as text such as "<0 requests>", which fails the caller's comparison readably and
    // avoids reading a missing entry.
    platform_.Reset();
    auto res = cli_->Get(path);
    EXPECT_TRUE(res);
    auto reqs = platform_.requests();
    if (reqs.size() != 1) return "<" + std::to_string(reqs.size()) + " requests>";
    return reqs[0].target;
  }

  // Members are destroyed in reverse order, so the client and the running server are gone before
  // the log and the platform they use.
  FakePlatform platform_;
  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunningServer> run_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(ProxyTest, TargetKeepsTheQueryAndTheAPIRoot) {
  struct Case {
    const char* incoming;
    const char* target;
  };
  // A trailing slash is kept after a segment but dropped when nothing follows the API root.
  // Escapes must arrive just as they were sent.
  const Case cases[] = {
      {"/api/v1/remote/apps?page[size]=100", "/api/v1/apps?page[size]=100"},
      {"/api/v1/remote/apps?filter=a%20b&x=%3F", "/api/v1/apps?filter=a%20b&x=%3F"},
      {"/api/v1/remote/", "/api/v1"},
      {"/api/v1/remote/apps/", "/api/v1/apps/"},
      {"/api/v1/remote/apps/7/titles", "/api/v1/apps/7/titles"},
      // An encoded "?" or "#" stays inside its segment: path and query unchanged.
      {"/api/v1/remote/titles%3Fx=1", "/api/v1/titles%3Fx=1"},
      {"/api/v1/remote/a%23b/c", "/api/v1/a%23b/c"},
      {"/api/v1/remote/a%20b", "/api/v1/a%20b"},
  };
  // The root may be configured bare, with a slash, or with the API path already in it; the targets
  // must be the same, without a doubled "/api/v1". The four letters "base" are replaced by the
  // platform's address.
  for (const char* api_url : {"base", "base/api/v1/", "base/"}) {
    std::string url = std::string(api_url).replace(0, 4, platform_.base_url());
    SCOPED_TRACE(url);
    Serve(url);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.incoming);
      EXPECT_EQ(TargetOf(tc.incoming), tc.target);
    }
    // Stops this round's server before Serve replaces server_ and starts the next one.
    run_.reset();
  }
}

TEST_F(ProxyTest, DotSegmentsAreRefusedBeforeAnythingIsSent) {
  Serve(platform_.base_url());
  // Dot segments have to be recognised after decoding: "a/..%2F..%2Fx" looks like two segments but
  // decodes to "a/../../x", which climbs out of the API root.
  for (const char* path : {"/api/v1/remote/apps/%2E%2E/admin", "/api/v1/remote/%2e", "/api/v1/remote/a/..%2F..%2Fx",
                           "/api/v1/remote/.."}) {
    SCOPED_TRACE(path);
    auto res = cli_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"invalid remote path"})");
  }
  // The 400 alone would not show this: the platform must not have seen a single request.
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST(ProxyTargetTest, BuildsTheUpstreamURL) {
  EXPECT_EQ(*ProxyTargetURL("http://h", "/", ""), "http://h/api/v1");
  EXPECT_EQ(*ProxyTargetURL("http://h", "", "a=1"), "http://h/api/v1?a=1");
  // The path is given decoded, so a "?" in it is part of a segment and has to be escaped again, or
  // the rest of the path would turn into the query.
  EXPECT_EQ(*ProxyTargetURL("http://h", "/a?b/c", "q"), "http://h/api/v1/a%3Fb/c?q");
  EXPECT_EQ(*ProxyTargetURL("http://h", "/a//b", ""), "http://h/api/v1/a//b");
  EXPECT_FALSE(ProxyTargetURL("http://h", "/a/../b", ""));
  EXPECT_FALSE(ProxyTargetURL("http://h", "/./b", ""));
  // Only segments that are exactly "." or ".." are refused; dots inside a name, or three of them,
  // are ordinary.
  EXPECT_TRUE(ProxyTargetURL("http://h", "/a.b/...", ""));
}

TEST_F(ProxyTest, ForwardsOnlyTheListedHeadersAndDefaultsNoCache) {
  Serve(platform_.base_url());
  // Mixes headers that should pass with ones a browser adds by itself, such as Cookie and Referer,
  // and one unknown name.
  httplib::Headers h{{"Authorization", "Bearer tok"}, {"Accept", "application/vnd.api+json"},
                     {"X-App-ID", "12"},             {"Cookie", "session=secret"},
                     {"Referer", "http://localhost:5173/ui"}, {"User-Agent", "Mozilla/5.0"},
                     {"X-Custom", "1"}};
  auto res = cli_->Post("/api/v1/remote/titles", h, R"({"data":{}})", "application/vnd.api+json");
  ASSERT_TRUE(res);
  auto reqs = platform_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"data":{}})");
  // The full list of names is compared, so a header that slips through fails the test even if
  // nobody thought to check for it.
  EXPECT_EQ(r.ClientHeaderNames(), (std::vector<std::string>{"accept", "authorization", "content-type", "user-agent",
                                                             "x-app-id", "x-app-no-cache"}));
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.api+json");
  EXPECT_EQ(r.Header("X-App-ID"), "12");
  // The caller's User-Agent is replaced by the server's own, not passed on.
  EXPECT_EQ(r.Header("User-Agent"), "tidemill/1.0");
  EXPECT_EQ(r.Header("X-App-No-Cache"), "true");
  // Proxying also stores the caller's token in the session, without the "Bearer " prefix.
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "tok");

  platform_.Reset();
  // "true" is only the default: a value sent by the caller wins. No token is sent here, and the
  // one remembered from the request before must not be added.
  res = cli_->Get("/api/v1/remote/apps", httplib::Headers{{"X-App-No-Cache", "false"}});
  ASSERT_TRUE(res);
  reqs = platform_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-App-No-Cache"), "false");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  // The test client's own Accept is forwarded; nothing else of it.
  EXPECT_EQ(reqs[0].ClientHeaderNames(), (std::vector<std::string>{"accept", "user-agent", "x-app-no-cache"}));
}

// Trailer fields arrive after the head, unchecked by anything that reads
// heads: a token planted there never reaches the platform.
TEST_F(ProxyTest, TrailerFieldsAreNeverForwarded) {
  using namespace std::chrono_literals;
  Serve(platform_.base_url());
  platform_.On("POST", "titles", FakeAnswer::Json(200, {{"ok", true}}));
  http::testing::RawConn conn(run_->port());
  ASSERT_TRUE(conn.connected());
  // Written byte by byte to control where the fields stand: a chunk of 2 bytes, the closing chunk
  // of size 0, and then the two planted fields as trailers.
  ASSERT_TRUE(conn.Send(
      "POST /api/v1/remote/titles HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/vnd.api+json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nAuthorization: Bearer planted\r\nX-App-ID: 9\r\n\r\n"));
  const std::string got = conn.ReadAnswer(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  auto reqs = platform_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{}");
  // Content-Type came in the head and is forwarded; neither planted name appears. The session must
  // not pick up the token either.
  EXPECT_EQ(reqs[0].ClientHeaderNames(), (std::vector<std::string>{"content-type", "user-agent", "x-app-no-cache"}));
  EXPECT_NE(server_->app().session_token().lastAuthToken(), "planted");
}

TEST_F(ProxyTest, EveryMethodReachesThePlatformWithItsBody) {
  Serve(platform_.base_url());
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    platform_.Reset();
    platform_.On(method, "apps/7", FakeAnswer::Json(200, {{"m", method}}));
    httplib::Request req;
    req.method = method;
    req.path = "/api/v1/remote/apps/7";
    // GET and HEAD go without a body, and the comparison below then also shows that the proxy adds
    // none.
    if (std::string(method) != "GET" && std::string(method) != "HEAD") req.body = std::string("body-") + method;
    auto res = cli_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto reqs = platform_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, method);
    EXPECT_EQ(reqs[0].body, req.body);
    // An answer to HEAD carries no body, so there is nothing to compare.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(res->body, std::string(R"({"m":")") + method + "\"}");
    }
  }
}

TEST_F(ProxyTest, PlatformErrorsPassThroughWithStatusBodyAndContentType) {
  Serve(platform_.base_url());
  platform_.On("GET", "titles/404", FakeAnswer::Errors(404, "Not Found", "no such title"));
  // An answer that is not JSON, with an unusual charset, shows that the content type is passed on
  // as it is and not set by the proxy.
  platform_.On("GET", "titles/500",
               FakeAnswer{.status = 500, .body = "upstream broke", .content_type = "text/plain; charset=latin1",
                          .headers = {{"Set-Cookie", "a=b"}, {"X-Platform", "1"}}});
  auto res = cli_->Get("/api/v1/remote/titles/404");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"errors":[{"detail":"no such title","title":"Not Found"}]})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.api+json");
  testing::ExpectCorsHeaders(*res);

  res = cli_->Get("/api/v1/remote/titles/500");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "upstream broke");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=latin1");
  // Of the platform's headers, these two are dropped: a cookie it sets must not reach the caller
  // under this server's address.
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  EXPECT_FALSE(res->has_header("X-Platform"));
}

TEST_F(ProxyTest, NoAPIURLAnswers502) {
  // Serve leaves the other address empty as well, so the proxy has no platform to turn to and must
  // answer by itself.
  Serve("");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/api/v1/remote/apps";
    auto res = cli_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_NE(res->body.find("\"error\":"), std::string::npos) << res->body;
  }
}

TEST_F(ProxyTest, UnreachablePlatformIs502AndNeverShowsTheTokenQuery) {
  int closed_port = 0;
  {
    // The fake platform lives only inside this block. Its port was in use a moment ago and is
    // closed afterwards, so the connection should fail at once.
    FakePlatform gone;
    closed_port = gone.port();
  }
  Serve("http://127.0.0.1:" + std::to_string(closed_port));
  auto res = cli_->Get("/api/v1/remote/apps?auth_token=sekrit&x=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body.find("sekrit"), std::string::npos) << res->body;
  // The parameter's name stays visible while its value is masked, both in the answer and, as
  // checked below, in the log.
  EXPECT_NE(res->body.find("auth_token=[REDACTED]"), std::string::npos) << res->body;
  std::string logged = log_->str();
  EXPECT_NE(logged.find("Vantyr API proxy GET"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sekrit"), std::string::npos) << logged;
}

TEST(ProxyTimeoutTest, AHungPlatformEndsAfterTheProxysTimeOut) {
  FakePlatform platform;
  // The platform answers after 1500 ms and the proxy gives up after 200 ms. Being done within 1200
  // ms therefore shows that the proxy ended the wait and did not receive the late answer.
  platform.OnHandler("GET", "slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FakeAnswer::Json(200, {{"late", true}});
  });
  http::Router router;
  // The handler is mounted on a bare router because the time-out is passed in here, which keeps
  // the test short.
  router.Group("/api/v1").Any("/remote/*path",
                              proxyVantyrAPI(platform.base_url(), logger::Discard(), std::chrono::milliseconds(200)));
  RouterServer srv(router);
  auto cli = srv.Client();
  auto started = std::chrono::steady_clock::now();
  auto res = cli->Get("/api/v1/remote/slow");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace tidemill::api
