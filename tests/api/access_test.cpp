// Who may call the service, over a real socket against the real server: the
// Host check, admitted origins, fetch metadata, and that a refused request
// runs no handler and never touches the remembered token.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/server.h"
#include "http_fixture.h"
#include "service_fixture.h"

namespace tidemill::api {
namespace {

using testing::RunningServer;

// Compared as a whole string with the header on the answer, so the order of the methods and the
// comma and space between them count too.
constexpr char kMethods[] = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
// The two refusal bodies are matched byte for byte, which tells a request turned away for its Host
// from one turned away as cross-site, though both answer 403.
constexpr char kRefusedHost[] = R"({"error":"host not allowed"})";
constexpr char kRefusedSite[] = R"({"error":"cross-site request refused"})";

// One row of a table, filled by position. The last two members have defaults, so a row may stop
// early: "foreign read, old browser" ends after 200 and so expects no refusal and no
// Access-Control-Allow-Origin.
struct Call {
  const char* name;
  std::string method;
  std::string path;
  httplib::Headers headers;
  int status;
  // The body of a refusal; "" for an answer of the probe.
  std::string refusal = "";
  // Access-Control-Allow-Origin on the answer; "" for none.
  std::string allow_origin = "";
};

class AccessTest : public ::testing::Test {
 protected:
  // Must run first in each test, since run_ and cli_ are null until then. The adjust callback gets
  // the config after the port is set and before the server is built from it; a null one leaves the
  // defaults.
  void Serve(const std::function<void(config::Config&)>& adjust = nullptr) {
    auto cfg = std::make_shared<config::Config>();
    // Port 0 lets the system pick a free port, so the real number is only to be had from
    // run_->port() afterwards.
    cfg->port = "0";
    if (adjust) adjust(*cfg);
    server_ = NewServer(cfg, logger::Discard());
    // The handler captures the fixture by pointer and counts its runs, which is how Expect can
    // tell that a refused request never got this far.
    auto probe = [this](http::RequestContext& c) {
      ++runs_;
      c.JSON(200, json::Json{{"ok", true}});
    };
    server_->api_v1().Get("/probe", probe);
    server_->api_v1().Post("/probe", probe);
    run_ = std::make_unique<RunningServer>(server_);
    cli_ = run_->Client();
  }

  std::string Local() const { return "127.0.0.1:" + std::to_string(run_->port()); }

  // Sends one row and checks the answer. The run count and the token are compared only for a
  // refusal, because a served row need not reach the probe: a preflight answers 204 and "/"
  // answers 302. A failed ASSERT here leaves only this function, so the caller's loop goes on to
  // the next row.
  void Expect(const Call& call) {
    SCOPED_TRACE(call.name);
    const int before = runs_.load();
    // Stored anew before each call, so that a token left by an earlier row cannot pass for a
    // change made by this one.
    server_->app().session_token().Store("operator");
    httplib::Request req;
    req.method = call.method;
    req.path = call.path;
    req.headers = call.headers;
    // A browser may send a form post to another site without a preflight, so the server has to
    // judge the POST itself.
    if (call.method == "POST") req.set_header("Content-Type", "application/x-www-form-urlencoded");
    auto res = cli_->send(req);
    // A false result means that no answer arrived; a 403 is still a true result.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, call.status);
    if (!call.refusal.empty()) {
      EXPECT_EQ(res->body, call.refusal);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Methods"));
      // Calls go out one at a time, so an unchanged counter means that this request did not run
      // the probe.
      EXPECT_EQ(runs_.load(), before) << "a refused request reached the handler";
      EXPECT_EQ(server_->app().session_token().lastAuthToken(), "operator") << "a refused request changed the token";
    }
    // An empty value is an expectation, not a gap: the header must be absent. Refusal rows leave
    // it empty and so check this as well.
    if (call.allow_origin.empty()) {
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    } else {
      // Counted first because get_header_value returns a single value and would hide a duplicate,
      // while browsers reject an answer that carries two.
      EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), call.allow_origin);
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), kMethods);
    }
  }

  // Members are destroyed in reverse order, so the client goes before the running server, and that
  // before the server object it was given.
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunningServer> run_;
  std::unique_ptr<httplib::Client> cli_;
  // Atomic because the handler raises it while serving and the test reads it from its own thread.
  std::atomic<int> runs_{0};
};

// With the default lists, a request without Origin gets "*", an admitted origin gets itself back,
// and a foreign simple GET without fetch metadata is served with no allow header, so the browser
// keeps the answer from the page. The same cross-site navigation gets 403 on the probe but 302 on
// "/". The unknown path expects 403, not 404, so the refusal comes before any word on whether the
// route exists.
TEST_F(AccessTest, LoopbackServiceTable) {
  Serve();
  const std::string port = std::to_string(run_->port());
  // An origin includes its port, so this can be put together only once Serve has started the
  // server.
  const std::string own = "http://127.0.0.1:" + port;
  const Call calls[] = {
      {"curl", "GET", "/api/v1/probe?auth_token=tok", {}, 200, "", "*"},
      {"localhost", "GET", "/api/v1/probe", {{"Host", "localhost:" + port}}, 200, "", "*"},
      {"v6 loopback", "GET", "/api/v1/probe", {{"Host", "[::1]"}}, 200, "", "*"},
      {"rebound name", "GET", "/api/v1/probe?auth_token=evil", {{"Host", "evil.example:" + port}}, 403, kRefusedHost},
      {"rebound name on the ui", "GET", "/web/", {{"Host", "evil.example"}}, 403, kRefusedHost},
      {"rebound preflight", "OPTIONS", "/api/v1/probe", {{"Host", "evil.example"}}, 403, kRefusedHost},
      {"own page", "POST", "/api/v1/probe", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200, "", own},
      {"dev server",
       "POST",
       "/api/v1/probe",
       {{"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "cross-site"}},
       200,
       "",
       "http://localhost:5173"},
      {"dev server preflight",
       "OPTIONS",
       "/api/v1/probe",
       {{"Origin", "http://localhost:5173"}},
       204,
       "",
       "http://localhost:5173"},
      {"foreign preflight", "OPTIONS", "/api/v1/probe", {{"Origin", "https://evil.example"}}, 403, kRefusedSite},
      {"foreign form post",
       "POST",
       "/api/v1/probe?auth_token=evil",
       {{"Origin", "https://evil.example"}},
       403,
       kRefusedSite},
      {"foreign read, old browser", "GET", "/api/v1/probe", {{"Origin", "https://evil.example"}}, 200},
      {"foreign read",
       "GET",
       "/api/v1/probe",
       {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
       403,
       kRefusedSite},
      {"image tag",
       "GET",
       "/api/v1/probe?auth_token=evil",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}},
       403,
       kRefusedSite},
      {"navigation to the api",
       "GET",
       "/api/v1/probe?auth_token=evil",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       403,
       kRefusedSite},
      {"navigation to the ui",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       302,
       "",
       "*"},
      {"unknown path, cross-site", "GET", "/api/v1/nothing", {{"Sec-Fetch-Site", "same-site"}}, 403, kRefusedSite},
      {"typed by the operator",
       "GET",
       "/api/v1/probe",
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       200,
       "",
       "*"},
  };
  for (const auto& call : calls) Expect(call);
  // The answer to a request without Origin still varies with it.
  auto res = cli_->Get("/api/v1/probe");
  ASSERT_TRUE(res);
  // Vary keeps a cache from handing an answer made for one origin, or for none, to another.
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");
}

TEST_F(AccessTest, OpenedToANetwork) {
  Serve([](config::Config& c) {
    c.host = "127.0.0.1";  // listens on loopback here; the lists apply all the same
    c.allowed_hosts = {"tidemill.lan"};
    c.cors_origins = {"https://ui.example"};
  });
  const Call calls[] = {
      {"listed host", "GET", "/api/v1/probe", {{"Host", "tidemill.lan:8080"}}, 200, "", "*"},
      {"unlisted host", "GET", "/api/v1/probe", {{"Host", "other.lan"}}, 403, kRefusedHost},
      {"listed origin",
       "POST",
       "/api/v1/probe",
       {{"Host", "tidemill.lan"}, {"Origin", "https://ui.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200,
       "",
       "https://ui.example"},
      {"own origin by name",
       "POST",
       "/api/v1/probe",
       {{"Host", "tidemill.lan:8080"}, {"Origin", "http://tidemill.lan:8080"}},
       200,
       "",
       "http://tidemill.lan:8080"},
      {"unlisted origin",
       "POST",
       "/api/v1/probe",
       {{"Host", "tidemill.lan"}, {"Origin", "https://ui.example:444"}},
       403,
       kRefusedSite},
  };
  for (const auto& call : calls) Expect(call);
}

// With "*" in both lists an admitted origin is answered with "*" instead of its own name.
TEST_F(AccessTest, EveryHostAndOriginRestoreTheOpenService) {
  Serve([](config::Config& c) {
    c.allowed_hosts = {"*"};
    c.cors_origins = {"*"};
  });
  const Call calls[] = {
      {"any host", "GET", "/api/v1/probe", {{"Host", "evil.example"}}, 200, "", "*"},
      {"any origin",
       "POST",
       "/api/v1/probe",
       {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200,
       "",
       "*"},
      {"any preflight", "OPTIONS", "/api/v1/probe", {{"Origin", "https://evil.example"}}, 204, "", "*"},
      // Without an Origin a page's request is still known by its metadata.
      {"image tag",
       "GET",
       "/api/v1/probe",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       403,
       kRefusedSite},
  };
  for (const auto& call : calls) Expect(call);
  auto res = cli_->Get("/api/v1/probe");
  ASSERT_TRUE(res);
  // The answer no longer depends on the Origin, so there is nothing to vary on.
  EXPECT_FALSE(res->has_header("Vary"));
}

TEST_F(AccessTest, ACrossSiteNavigationNeverSetsTheTokenThroughItsQuery) {
  Serve();
  server_->app().session_token().Store("operator");
  // The callback is reachable, but knows no such sign-in.
  auto res = cli_->Get("/api/v1/auth/browser/callback?state=forged&auth_token=evil",
                       httplib::Headers{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}});
  ASSERT_TRUE(res);
  // 400 comes from the sign-in handler; a 403 would mean that the navigation had been turned away
  // before it.
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("Sign-in expired"), std::string::npos);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "operator");
  // The operator's own tools still set it, with an Authorization header.
  res = cli_->Get("/api/v1/probe", httplib::Headers{{"Authorization", "Bearer script"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "script");
}

// Opened to a LAN name, the service gets no fetch metadata from browsers
// (plain http, not localhost): a foreign page's image or link must not plant
// its token, while the service's own pages, curl with Authorization and the
// sign-in callback still set it.
TEST_F(AccessTest, OnALanNameOnlyItsOwnerSetsTheRememberedToken) {
  Serve([](config::Config& cfg) { cfg.allowed_hosts = {"tidemill.lan"}; });
  const std::string lan = "tidemill.lan:" + std::to_string(run_->port());
  // Status and token are separate expectations, since a request can be served while its token is
  // ignored: the row without a Referer gets 200 and still leaves "operator".
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string remembered;  // after the request, from "operator"
  };
  const Case cases[] = {
      {"image on a foreign page", "/api/v1/health?auth_token=ATTACKER",
       {{"Host", lan}, {"Referer", "http://evil.example/page.html"}}, 403, "operator"},
      {"foreign page without a Referer", "/api/v1/probe?auth_token=ATTACKER", {{"Host", lan}}, 200, "operator"},
      {"foreign Origin", "/api/v1/probe?auth_token=ATTACKER", {{"Host", lan}, {"Origin", "http://evil.example"}}, 200,
       "operator"},
      {"a same-site page by its metadata", "/api/v1/probe?auth_token=ATTACKER",
       {{"Host", lan}, {"Sec-Fetch-Site", "same-site"}}, 403, "operator"},
      {"the service's own page", "/api/v1/probe?auth_token=mine",
       {{"Host", lan}, {"Referer", "http://" + lan + "/web/titles"}}, 200, "mine"},
      {"the own page by its Origin", "/api/v1/probe?auth_token=mine",
       {{"Host", lan}, {"Origin", "http://" + lan}}, 200, "mine"},
      {"a browser that vouches", "/api/v1/probe?auth_token=mine",
       {{"Host", lan}, {"Sec-Fetch-Site", "same-origin"}}, 200, "mine"},
      {"curl with Authorization", "/api/v1/probe", {{"Host", lan}, {"Authorization", "Bearer mine"}}, 200, "mine"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, "mine" from the row of the service's own page would still be there for the
    // next row, which also expects "mine" and would pass without storing anything.
    server_->app().session_token().Store("operator");
    auto res = cli_->Get(tc.path, tc.headers);
    // Unlike the ASSERT in Expect, this one sits in the test body, so a failure ends the whole
    // table.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
    EXPECT_EQ(server_->app().session_token().lastAuthToken(), tc.remembered);
  }
}

TEST(AccessResetTest, ACrossSiteResetRemovesNothing) {
  testing::ServiceTree tree;
  // The job directory and its file are the evidence: they must outlast the refused resets and be
  // gone after the admitted one.
  std::filesystem::create_directories(tree / "data" / "outputs" / "job-1");
  { std::ofstream(tree / "data" / "outputs" / "job-1" / "720p.mp4") << "video"; }
  auto server = tree.NewTestServer();
  server->app().session_token().Store("operator");
  RunningServer run(server);
  auto cli = run.Client();
  // One header set for each ground of refusal: a foreign origin, the opaque origin "null" that
  // sandboxed pages send, a cross-site navigation and a foreign Host.
  const httplib::Headers refused[] = {
      {{"Origin", "https://evil.example"}},
      {{"Origin", "null"}},
      {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
      {{"Host", "evil.example"}},
  };
  for (const auto& headers : refused) {
    auto res = cli->Post("/api/v1/app/reset?auth_token=evil", headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << res->body;
  }
  // Has to be checked before the admitted reset below, which removes the directory.
  EXPECT_TRUE(std::filesystem::exists(tree / "data" / "outputs" / "job-1" / "720p.mp4"));
  EXPECT_EQ(server->app().session_token().lastAuthToken(), "operator");
  // The operator's own page may.
  auto res =
      cli->Post("/api/v1/app/reset", {{"Origin", "http://localhost:" + std::to_string(run.port())}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Shows that a reset does delete here; if it never did, the earlier check that the file survived
  // would prove nothing.
  EXPECT_FALSE(std::filesystem::exists(tree / "data" / "outputs" / "job-1"));
}

}  // namespace
}  // namespace tidemill::api
