/*
 * Drives the API server mostly over real sockets: token extraction and memory, routing, CORS,
 * static files, and starting and stopping. Tests build a server from a config with port "0", add
 * probe routes to its /api/v1 group, and then hand it to a RunningServer whose client sends the
 * requests. The session token held by the server's app is the state shared between requests, so
 * the order of requests matters in the token tests. The static file tests also change the working
 * folder of the whole process and put it back afterwards.
 */
#include "api/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "route_table.h"
#include "support/fake_platform.h"
#include "support/test_paths.h"

namespace tidemill::api {
namespace {

using testing::RunningServer;

// Port "0": each server takes a free port and tells it.
std::shared_ptr<config::Config> TestConfig() {
  auto cfg = std::make_shared<config::Config>();
  cfg->port = "0";
  return cfg;
}

// Requests are built by hand and no socket is involved. The table fixes the order of choice: a
// header starting with exactly "Bearer " wins even when its token trims to nothing, and any other
// header leaves the choice to the query parameter. Both sources are trimmed of blanks.
TEST(AuthTokenTest, ExtractsTheBearerTokenElseTheQueryParameter) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> auth_token;
    std::string want;
  };
  const Case cases[] = {
      {"bearer with extra blanks", "Bearer  abc ", std::nullopt, "abc"},
      {"lower-case bearer falls back to the query", "bearer abc", "q", "q"},
      {"bearer and blanks only is empty despite the query", "Bearer   ", "q", ""},
      {"bearer wins over the query", "Bearer x", "q", "x"},
      {"other scheme uses the query", "Basic dXNlcg==", " q ", "q"},
      {"no blank after Bearer is not a bearer", "Bearerabc", "q", "q"},
      {"query only, trimmed", std::nullopt, "  tok  ", "tok"},
      {"nothing", std::nullopt, std::nullopt, ""},
  };
  auto server = NewServer(TestConfig(), logger::Discard());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/x";
    // An absent value adds no entry, which keeps "no header" distinct from a header with an empty
    // value.
    if (tc.authorization) req.headers.emplace("Authorization", *tc.authorization);
    if (tc.auth_token) req.params.emplace("auth_token", *tc.auth_token);
    http::RequestContext c(req, nullptr);
    EXPECT_EQ(http::getAuthTokenFromRequest(c), tc.want);
  }
}

// Both names are added twice. The first Authorization value is not a bearer token, so the second
// one is not looked at and the query decides, again by its first value.
TEST(AuthTokenTest, FirstValuesOnlyCount) {
  auto server = NewServer(TestConfig(), logger::Discard());
  http::Request req;
  req.headers.emplace("Authorization", "Basic x");
  req.headers.emplace("Authorization", "Bearer second");
  req.params.emplace("auth_token", "first");
  req.params.emplace("auth_token", "second");
  http::RequestContext c(req, nullptr);
  EXPECT_EQ(http::getAuthTokenFromRequest(c), "first");
}

// Routes are added in the constructor, before a test starts serving. The handler captures this,
// which holds because each RunningServer is a local of the test body and ends before the fixture
// does. probe_runs_ is atomic since requests raise it on server threads while the test reads it.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(NewServer(TestConfig(), logger::Discard())) {
    server_->api_v1().Get("/token-probe", [this](http::RequestContext& c) {
      ++probe_runs_;
      c.JSON(200, json::Json{{"seen", http::getAuthTokenFromRequest(c)}});
    });
    server_->api_v1().Get("/throw", [](http::RequestContext&) { throw std::runtime_error("handler failed"); });
  }
  std::shared_ptr<Server> server_;
  std::atomic<int> probe_runs_{0};
};

// One server goes through a sequence of requests, and each check depends on the token left by the
// step before. A request without a token must leave the remembered one alone rather than clear it.
TEST_F(ServerTest, RemembersTheLastTokenAndKeepsItAcrossRequestsWithout) {
  RunningServer run(server_);
  auto cli = run.Client();
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "");

  ASSERT_TRUE(cli->Get("/api/v1/token-probe", httplib::Headers{{"Authorization", "Bearer first"}}));
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "first");

  ASSERT_TRUE(cli->Get("/api/v1/token-probe"));
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "first");

  // Preflights and unknown paths run no capture.
  ASSERT_TRUE(cli->Options("/api/v1/token-probe?auth_token=preflight"));
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "first");
  auto res = cli->Get("/api/v1/no-such-route?auth_token=unknown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "first");

  // A query token without proof of its sender serves its own request only;
  // from the service's own page it is remembered.
  ASSERT_TRUE(cli->Get("/api/v1/token-probe?auth_token=unproven"));
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "first");
  ASSERT_TRUE(cli->Get("/api/v1/token-probe?auth_token=second", httplib::Headers{{"Sec-Fetch-Site", "same-origin"}}));
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "second");

  server_->app().session_token().Clear();
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "");
  // Four runs: the bearer request, the one without a token, the unproven query token and the
  // same-origin one. The preflight and the unknown path never reached the handler.
  EXPECT_EQ(probe_runs_.load(), 4);
}

// Eight clients send 25 requests each while another thread keeps reading the remembered token. A
// value mixed from two writes would break the fixed shape that the reader checks.
TEST_F(ServerTest, ConcurrentRequestsStoreWholeTokensWhileBackgroundWorkReadsThem) {
  RunningServer run(server_);
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // A background reader, as the queue processor's token getter is.
  std::thread reader([&] {
    while (!done) {
      // The reader works on its own copy. Tokens look like "tok-3-0017": 4 + 1 + 1 + 4 = 10
      // characters, which holds while kClients stays at 10 or below, so that the client number is
      // one digit. Empty is allowed because no request may have stored a token yet.
      std::string t = server_->app().session_token().lastAuthToken();
      if (!t.empty() && (t.size() != 10 || !t.starts_with("tok-"))) ++torn;
    }
  });
  std::set<std::string> sent;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kRequests; ++i) sent.insert(fmt::format("tok-{}-{:04d}", c, i));
    // c is captured by value since the loop changes it while the threads run. Each thread makes
    // its own client, so no connection is shared. The set of sent tokens is touched by the main
    // thread alone and needs no lock.
    clients.emplace_back([&, c] {
      auto cli = run.Client();
      for (int i = 0; i < kRequests; ++i) {
        std::string token = fmt::format("tok-{}-{:04d}", c, i);
        auto res = i % 2 == 0 ? cli->Get("/api/v1/token-probe", httplib::Headers{{"Authorization", "Bearer " + token}})
                              : cli->Get("/api/v1/token-probe?auth_token=" + token);
        // ADD_FAILURE records the failure and lets the thread finish its remaining requests.
        if (!res || res->status != 200) ADD_FAILURE() << "request " << token << " failed";
      }
    });
  }
  // The clients are joined before done is set, so the reader watches for as long as tokens are
  // being written. It would loop forever if done were not set before its own join.
  for (auto& t : clients) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(probe_runs_.load(), kClients * kRequests);
  // Which request stores last depends on scheduling, so the check accepts any token that was sent.
  EXPECT_TRUE(sent.contains(server_->app().session_token().lastAuthToken())) << server_->app().session_token().lastAuthToken();
}

// Walks the shared route table and adds an echo handler for rows the server does not yet serve,
// which proves that the rest can join without a conflict. Requests are then sent to the finished
// router.
TEST(ServerRoutesTest, TheWholeRouteTableJoinsTheApiGroupBesideTheUi) {
  // The proxy row is served for real, by the fake platform behind it.
  tidemill::testing::FakePlatform platform;
  platform.On("PATCH", "apps", tidemill::testing::FakeAnswer::Text(200, "proxyVantyrAPI/apps"));
  auto cfg = TestConfig();
  cfg->vyn.api_url = platform.base_url();
  auto server = NewServer(cfg, logger::Discard());
  for (const auto& row : testing::kServiceRoutes) {
    // Rows the server registers itself already stand: the row's own pattern
    // matches with each parameter taking its own name (a fixed row that
    // only a parameter row matches does not stand yet).
    std::vector<std::pair<std::string_view, std::string>> params;
    std::string_view probe = std::string_view(row.method) == "ANY" ? "GET" : row.method;
    if (server->router().Match(probe, row.pattern, &params) != nullptr &&
        std::all_of(params.begin(), params.end(), [](const auto& p) {
          return p.second == ":" + std::string(p.first) || p.second == "/*" + std::string(p.first);
        })) {
      continue;
    }
    std::string_view pattern = row.pattern;
    ASSERT_TRUE(pattern.starts_with("/api/v1/")) << pattern;
    // The api_v1 group puts "/api/v1" in front itself, so leaving the prefix on would double it.
    pattern.remove_prefix(std::string_view("/api/v1").size());
    std::string name = row.handler;
    auto h = [name](http::RequestContext& c) { c.String(200, name + c.Param("langFile") + c.Param("path")); };
    if (std::string_view(row.method) == "ANY") {
      ASSERT_NO_THROW(server->api_v1().Any(pattern, h)) << row.pattern;
      continue;
    }
    // Guards against a method name in the table that matches no enum value; such a row would
    // otherwise be skipped silently.
    bool known = false;
    for (int m = 0; m < static_cast<int>(http::Method::kCount); ++m) {
      if (http::MethodName(static_cast<http::Method>(m)) != row.method) continue;
      known = true;
      ASSERT_NO_THROW(server->api_v1().Handle(static_cast<http::Method>(m), pattern, h)) << row.pattern;
    }
    ASSERT_TRUE(known) << row.method;
  }
  RunningServer run(server);
  auto cli = run.Client();
  const testing::RequestCase cases[] = {
      // Every row stands for real now; no titles root is configured.
      {"GET", "/api/v1/titles/my-book/input/scan?auth_token=from-query", 500, R"({"error":"titles root path is required"})"},
      {"GET", "/api/v1/titles/my-book/paths", 500, R"({"error":"titles root path is required"})"},
      {"GET", "/api/v1/titles/local-files/usage", 500, R"({"error":"titles root path is required"})"},
      {"GET", "/api/v1/titles/b/tracks/t/captions/en.vtt", 500, R"({"error":"titles root path is required"})"},
      {"PATCH", "/api/v1/remote/apps", 200, "proxyVantyrAPI/apps"},
      {"PATCH", "/api/v1/jobs/x", 404, "404 page not found"},
      {"OPTIONS", "/api/v1/jobs/x?auth_token=preflight", 204, ""},
      {"GET", "/web", 302, "<a href=\"/web/\">Found</a>.\n\n"},
  };
  // A fatal assertion inside a helper returns from the helper only. The wrapper ends this test as
  // well.
  ASSERT_NO_FATAL_FAILURE(testing::ExpectAnswers(*cli, cases));
  // A query token from a client that shows nothing of where it came from
  // serves its request but is not remembered.
  EXPECT_EQ(server->app().session_token().lastAuthToken(), "");
}

TEST_F(ServerTest, UnknownApiPathIs404WithCorsHeaders) {
  RunningServer run(server_);
  auto cli = run.Client();
  for (const char* path : {"/api/v1/does-not-exist", "/api/v1/titles/x/y/z"}) {
    SCOPED_TRACE(path);
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found");
    testing::ExpectCorsHeaders(*res);
  }
  // A preflight is answered with 204 even where no route exists, unlike the GETs above.
  auto res = cli->Options("/api/v1/does-not-exist");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  testing::ExpectCorsHeaders(*res);
}

TEST_F(ServerTest, ThrowingHandlerAnswersEmpty500AndServingGoesOn) {
  RunningServer run(server_);
  auto cli = run.Client();
  auto res = cli->Get("/api/v1/throw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  // cpp-httplib can report an exception's text in this header. Its absence, with the empty body,
  // shows that "handler failed" does not leak to the client.
  EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  auto next = cli->Get("/api/v1/token-probe");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, RootAndWebRedirectToTheUi) {
  RunningServer run(server_);
  auto cli = run.Client();
  for (const char* path : {"/", "/web"}) {
    SCOPED_TRACE(path);
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    // The client does not follow redirects unless told to, so the 302 itself is seen here.
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/web/");
  }
}

// Serves from a temporary working folder: ./web and ./web/assets, with a
// secret beside them that no path may reach.
class StaticTest : public ServerTest {
 protected:
  // The base constructor has already built the server in the old working folder, so these tests
  // need ./web to be looked up later than that. The old folder is saved in the initializer list,
  // before the body moves away from it. The working folder belongs to the whole process, so tests
  // of this class cannot share a process with others running at the same time.
  StaticTest() : old_cwd_(std::filesystem::current_path()) {
    namespace t = tidemill::testing;
    t::WriteFile(dir_ / "web" / "index.html", "<html>ui</html>");
    t::WriteFile(dir_ / "web" / "app.js", "console.log(1)");
    t::WriteFile(dir_ / "web" / "assets" / "site.css", "body{}");
    t::WriteFile(dir_ / "web" / "docs" / "index.html", "docs");
    // Has no index.html, so asking for it must give 404 and no folder listing.
    std::filesystem::create_directories(dir_ / "web" / "empty");
    t::WriteFile(dir_ / "secret.txt", "SECRET");
    t::WriteFile(dir_ / "web" / "secret.txt.bak", "not it");
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes.
  ~StaticTest() override { std::filesystem::current_path(old_cwd_); }

  tidemill::testing::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(StaticTest, ServesTheUiFoldersAndNothingOutside) {
  RunningServer run(server_);
  auto cli = run.Client();
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // The paths that climb out come plain and percent-encoded: %2e is a dot and %2f a slash, so
  // checking the raw text for "../" would miss some of them. %00 puts a NUL inside the name, which
  // must not cut it down to "app.js".
  const Case cases[] = {
      {"/web/", 200, "<html>ui</html>", "text/html; charset=utf-8"},
      {"/web/index.html", 200, "<html>ui</html>", "text/html; charset=utf-8"},
      {"/web/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/web/assets/site.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/assets/site.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/web/docs", 200, "docs", "text/html; charset=utf-8"},
      {"/web/docs/", 200, "docs", "text/html; charset=utf-8"},
      {"/web/empty/", 404, "404 page not found", "text/plain"},
      {"/web/missing.js", 404, "404 page not found", "text/plain"},
      {"/assets/", 404, "404 page not found", "text/plain"},
      {"/web/../secret.txt", 404, "404 page not found", "text/plain"},
      {"/web/%2e%2e/secret.txt", 404, "404 page not found", "text/plain"},
      {"/web/..%2fsecret.txt", 404, "404 page not found", "text/plain"},
      {"/assets/../../secret.txt", 404, "404 page not found", "text/plain"},
      {"/web/%2e%2e%2f%2e%2e%2fsecret.txt", 404, "404 page not found", "text/plain"},
      {"/web/app.js%00.png", 404, "404 page not found", "text/plain"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = cli->Get(tc.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), tc.type);
    testing::ExpectCorsHeaders(*res);
  }

  auto head = cli->Head("/web/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // "<html>ui</html>" is 6 + 2 + 7 = 15 bytes. HEAD reports the length GET would have and sends no
  // body.
  EXPECT_EQ(head->get_header_value("Content-Length"), "15");
  EXPECT_EQ(head->body, "");

  struct RangeCase {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // "console.log(1)" is 14 bytes, at offsets 0 to 13. An end past the file is cut back, so 8-100
  // becomes 8-13, and "-2" means the last two bytes, 12-13. A start past the end is 416. Several
  // ranges at once get the whole file with 200, and an empty content_range means that the header
  // is absent.
  const RangeCase ranges[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/14"},
      {"bytes=8-100", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-2", 206, "1)", "bytes 12-13/14"},
      {"bytes=100-200", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=0-1,3-4", 200, "console.log(1)", ""},
      {"Bytes=0-6", 206, "console", "bytes 0-6/14"},
      // A Range we cannot read is ignored.
      {"items=0-6", 200, "console.log(1)", ""},
      {"bytes=6-0", 200, "console.log(1)", ""},
  };
  for (const auto& rc : ranges) {
    SCOPED_TRACE(rc.range);
    auto part = cli->Get("/web/app.js", httplib::Headers{{"Range", rc.range}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, rc.status);
    EXPECT_EQ(part->body, rc.body);
    EXPECT_EQ(part->get_header_value("Content-Range"), rc.content_range);
  }

  // Static files take no POST, and the answer is the router's 404 rather than a 405.
  auto post = cli->Post("/web/app.js", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

TEST(ServerStartTest, LogsAndFailsWhenThePortIsTaken) {
  auto cfg = TestConfig();
  auto sink = std::make_shared<std::ostringstream>();
  auto first = NewServer(cfg, logger::ToStream(sink));
  RunningServer run_first(first);
  EXPECT_NE(sink->str().find("msg=\"Starting server on port " + cfg->port + "\""), std::string::npos) << sink->str();

  // The port really bound is read from the running server, and the second server is then given
  // that fixed number. run_first stays alive to the end, which keeps the port taken.
  const std::string taken = std::to_string(run_first.port());
  auto cfg2 = std::make_shared<config::Config>();
  cfg2->port = taken;
  auto second = NewServer(cfg2, logger::Discard());
  RunningServer run_second(second);
  EXPECT_EQ(run_second.WaitResult(), "cannot listen on 127.0.0.1:" + taken + ": bind: address already in use");

  // The first one still serves.
  auto res = run_first.Client()->Get("/web");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
}

TEST(ServerStartTest, DroppingTheServerWaitsForItsRunningStart) {
  // Start keeps using the server until it returns; the last owner may let go
  // of it on another thread meanwhile.
  auto cfg = TestConfig();
  auto server = NewServer(cfg, logger::Discard());
  // The thread gets a raw pointer so that it owns nothing. A shared_ptr copy would keep the server
  // alive, and the reset below would no longer destroy it.
  Server* raw = server.get();
  std::thread serving([raw] { (void)raw->Start(); });
  bool up = false;
  // Waits until a request is answered, since a known port alone does not prove that. The port
  // reads 0 until the server has one. The sleeps add up to about 5 seconds at most, and each
  // connection attempt is limited to 100 ms.
  for (int i = 0; i < 2500 && !up; ++i) {
    const int port = raw->port();
    if (port == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(0, 100000);
    up = static_cast<bool>(probe.Get("/web"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // An EXPECT, because returning here with the thread still joinable would end the whole process
  // through std::terminate.
  EXPECT_TRUE(up);
  // Destroys the server while Start is still running on the other thread. The destructor has to
  // stop Start and wait for it, and the join below returns only once Start has.
  server.reset();
  serving.join();
}

TEST(ServerHeadTest, HeadOfGetOnlyRoutesIs404WithoutRunningThemWhileTheUiStillServesHead) {
  auto cfg = std::make_shared<config::Config>();
  cfg->port = "0";
  auto server = NewServer(cfg, logger::Discard());
  std::atomic<int> runs{0};
  // The handler captures runs by reference. runs is declared before the RunningServer, so it
  // outlives the serving.
  server->api_v1().Get("/counted", [&](http::RequestContext& c) {
    ++runs;
    c.String(200, "counted");
  });
  testing::RunningServer run(server);
  auto cli = run.Client();
  for (const char* path : {"/", "/web", "/api/v1/counted"}) {
    SCOPED_TRACE(path);
    auto res = cli->Head(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    testing::ExpectCorsHeaders(*res);
  }
  // cpp-httplib by default hands HEAD to GET handlers, so the status alone would not show whether
  // the handler had run.
  EXPECT_EQ(runs.load(), 0);
  // Below /web HEAD is a route of its own: a missing file is the router's
  // 404 too, not a 405 or a GET.
  auto res = cli->Head("/web/missing.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace tidemill::api
