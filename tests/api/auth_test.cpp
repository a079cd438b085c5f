// The browser sign-in routes over a real loopback port, with the fake
// platform standing in for the platform's API and the admin web app.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "api/auth_handlers.h"
#include "api/server.h"
#include "base/json.h"
#include "http_fixture.h"
#include "support/fake_platform.h"

namespace tidemill::api {
namespace {

using testing::RouterServer;
using testing::RunningServer;
using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;

constexpr char kAdmin[] = "https://admin.example";

// Dereferences `res`, so there must be a response. A body that is not JSON throws, which gtest
// reports as a failure of the running test.
nlohmann::json ParseBody(const httplib::Result& res) { return nlohmann::json::parse(res->body); }

// A clock the test moves by hand.
struct FakeClock {
  // Shared so that the function given to the server and this object look at one time value. The
  // lambda in fn() copies the pointer and reads through it at each call; a copy of the time itself
  // would stay at the start value however often Advance() ran.
  std::shared_ptr<Time> now = std::make_shared<Time>(Time::FromUnix(1700000000));
  BrowserAuthStore::Clock fn() const {
    return [n = now] { return *n; };
  }
  // Meant for the gap between requests, because the server's handlers read the same value without
  // a lock.
  void Advance(std::chrono::seconds d) { *now = now->Add(d); }
};

// A test calls Serve() itself, so it can change the configuration first. Start(), Status() and
// Callback() need it to have run, since the client is null until then.
class AuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<config::Config> Config() {
    auto cfg = std::make_shared<config::Config>();
    // Port 0 asks the system for a free port; tests that need the real number take it from
    // run_->port().
    cfg->port = "0";
    cfg->vyn.api_url = platform_.base_url();
    cfg->vyn.admin_url = std::string(kAdmin) + "/";
    cfg->vyn.auth_client_id = " tidemill-local ";
    return cfg;
  }
  void Serve(std::shared_ptr<config::Config> cfg = nullptr) {
    server_ = NewServer(cfg ? std::move(cfg) : Config(), logger::Discard());
    // Set before the server takes its first request, so no session is stamped with the real time.
    server_->browser_auth().SetClock(clock_.fn());
    run_ = std::make_unique<RunningServer>(server_);
    cli_ = run_->Client();
  }
  // Starts a sign-in and returns its state.
  std::string Start() {
    auto res = cli_->Post("/api/v1/auth/browser/start");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return ParseBody(res)["state"].get<std::string>();
  }
  httplib::Result Status(const std::string& state) { return cli_->Get("/api/v1/auth/browser/status/" + state); }
  // The query is sent as written, so callers encode special characters themselves, as in
  // `%20op%40example.com%20`.
  httplib::Result Callback(const std::string& query) { return cli_->Get("/api/v1/auth/browser/callback?" + query); }
  // The smallest workspace: one organisation with one app. The second path contains the id that
  // the first answer gives, so `o1` has to be the same in both.
  void ScriptWorkspace() {
    platform_.On("GET", "organisations", FakeAnswer::Json(200, FakePlatform::Collection({FakePlatform::Resource(
                                                                 "o1", "organisations", {{"name", "Acme"}})})));
    platform_.On("GET", "organisations/o1/apps",
                 FakeAnswer::Json(200, FakePlatform::Collection(
                                           {FakePlatform::Resource("7", "apps", {{"name", "Morning Show"}})})));
  }

  // Members are destroyed from last to first: the client goes before the running server, and the
  // server before the clock and the platform it uses. Keep this order when adding members.
  FakePlatform platform_;
  FakeClock clock_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunningServer> run_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(AuthTest, StartRefusesAMissingAdminURLWithAHintAndAMissingClientIDWithout) {
  auto cfg = Config();
  // Two blanks have to count as missing, so the setting must be trimmed before it is checked.
  cfg->vyn.admin_url = "  ";
  Serve(cfg);
  auto res = cli_->Post("/api/v1/auth/browser/start");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body,
            R"j({"error":"vyn.admin_url is required (Admin web app origin for sign-in, not the API host)",)j"
            R"("hint":"Set vyn.admin_url in config.yaml or VYN_ADMIN_URL in the environment"})");

  // Ends the first run before Serve() puts a new server and client in the same members.
  run_.reset();
  cfg = Config();
  cfg->vyn.auth_client_id = " ";
  Serve(cfg);
  res = cli_->Post("/api/v1/auth/browser/start");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"j({"error":"vyn.auth_client_id is required (register this app in Admin)"})j");
  // The session count is that of the second server, while the request count covers both, as they
  // share the fake platform. A refused start must make no session and must be decided before the
  // platform is asked.
  EXPECT_EQ(server_->browser_auth().size(), 0u);
  EXPECT_EQ(platform_.request_count(), 0u);
}

// The platform has no scripted answer for a browser start here, so the login address has to be put
// together from the configured admin address. The `admin` in `source` records that choice.
TEST_F(AuthTest, StartFallsBackToTheAdminAddressAndTheSessionPolls) {
  Serve();
  auto res = cli_->Post("/api/v1/auth/browser/start");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = ParseBody(res);
  const std::string state = body["state"];
  // The text form of a UUID: 32 digits and 4 hyphens.
  EXPECT_EQ(state.size(), 36u);
  // The bound port appears here, not the configured 0, because the address is taken from the Host
  // header the client sent.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(run_->port()) + "/api/v1/auth/browser/callback";
  EXPECT_EQ(body["redirect_uri"], redirect);
  EXPECT_EQ(body["source"], "admin");
  EXPECT_EQ(body["client_id"], "tidemill-local");
  EXPECT_EQ(body["poll_interval_ms"], 2000);
  // The life of a session in seconds. The expiry tests move the clock around this number.
  EXPECT_EQ(body["expires_in_sec"], 900);
  // The redirect address travels inside another address's query, so its colons and slashes must be
  // escaped as %3A and %2F. The state consists of hex digits and hyphens and goes in unchanged.
  EXPECT_EQ(body["login_url"], std::string(kAdmin) +
                                   "/login/external?client_id=tidemill-local&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                   std::to_string(run_->port()) +
                                   "%2Fapi%2Fv1%2Fauth%2Fbrowser%2Fcallback&response_type=token&state=" + state);
  // Keys as a map writes them: sorted.
  std::vector<std::string> keys;
  // The plain json type sorts keys when parsing and would hide the order that was sent;
  // ordered_json keeps the order of the text.
  auto ordered = nlohmann::ordered_json::parse(res->body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "expires_in_sec", "login_url", "poll_interval_ms",
                                            "redirect_uri", "source", "state"}));

  auto st = Status(state);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->body, R"({"poll_interval_ms":2000,"source":"admin","status":"pending"})");

  // Each start has a fresh state.
  EXPECT_NE(Start(), state);
}

TEST_F(AuthTest, StartTakesThePlatformsLoginAddressAndInterval) {
  // This answer gives no lifetime, so the expected 900 seconds below are the server's own value,
  // while address and interval are the platform's.
  platform_.On("POST", "auth/browser/start",
               FakeAnswer::Json(200, {{"login_url", "https://admin.example/go"}, {"poll_interval_ms", 5000}}));
  Serve();
  auto res = cli_->Post("/api/v1/auth/browser/start");
  ASSERT_TRUE(res);
  auto body = ParseBody(res);
  EXPECT_EQ(body["source"], "api");
  EXPECT_EQ(body["login_url"], "https://admin.example/go");
  EXPECT_EQ(body["poll_interval_ms"], 5000);
  EXPECT_EQ(body["expires_in_sec"], 900);
  auto st = Status(body["state"]);
  ASSERT_TRUE(st);
  // The source has to be stored with the session, as this second request knows nothing but the
  // state.
  EXPECT_EQ(ParseBody(st)["source"], "api");
}

TEST(AuthRedirectTest, RedirectURIFromTheConfiguredBaseElseHostElseLoopbackPort) {
  struct Case {
    const char* name;
    std::string redirect_base;
    std::string port;
    std::string host;  // sent as the Host header
    std::string want;
  };
  // Each case removes what ranks higher. The first has base, host and port, and the base wins. The
  // second has no base, so the host is used although port 8080 is set. The third is left with the
  // port, and the last has none of the three and falls back to 6080.
  const Case cases[] = {
      {"configured base loses every trailing slash", " https://tm.example/base// ", "8080", "ignored:1",
       "https://tm.example/base/api/v1/auth/browser/callback"},
      {"host as sent, plain http", "", "8080", "tm.local:9000", "http://tm.local:9000/api/v1/auth/browser/callback"},
      {"blank host: loopback on the configured port", "", " 7070 ", " ",
       "http://127.0.0.1:7070/api/v1/auth/browser/callback"},
      {"blank host and port: 6080", "", "", " ", "http://127.0.0.1:6080/api/v1/auth/browser/callback"},
  };
  FakePlatform platform;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = std::make_shared<config::Config>();
    cfg->port = tc.port;
    cfg->vyn.api_url = platform.base_url();
    cfg->vyn.admin_url = kAdmin;
    cfg->vyn.auth_client_id = "c";
    cfg->vyn.auth_redirect_base = tc.redirect_base;
    // Served under those names, the operator lists them.
    cfg->allowed_hosts = {"ignored", "tm.local"};
    // The configured port is only read for the address: serve the router
    // on a free port of its own.
    auto server = NewServer(cfg, logger::Discard());
    RouterServer srv(server->router());
    auto cli = srv.Client();
    // The client fills in a Host header of its own unless one is given, so even the blank host
    // must be sent explicitly to reach the fallback.
    auto res = cli->Post("/api/v1/auth/browser/start", httplib::Headers{{"Host", tc.host}}, "", "text/plain");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(nlohmann::json::parse(res->body)["redirect_uri"], tc.want);
  }
}

TEST_F(AuthTest, StatusOfAnUnknownOrExpiredStateIs404AndTheExpiredSessionGoes) {
  Serve();
  // One text serves both situations, so the answer does not tell a state that was never made from
  // one that ran out.
  const std::string kGone = R"({"error":"session expired or not found","status":"expired"})";
  auto res = Status("never-made");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, kGone);

  std::string state = Start();
  // The limit itself still counts as valid: at 900 s the session answers, and at 901 s it is gone.
  clock_.Advance(std::chrono::seconds(900));
  res = Status(state);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "900 s after the start the session still stands";

  clock_.Advance(std::chrono::seconds(1));
  res = Status(state);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, kGone);
  // The status request that found the session expired must also have removed it; no new sign-in
  // has run in between.
  EXPECT_EQ(server_->browser_auth().size(), 0u);
  // Removed: a late callback finds nothing.
  auto cb = Callback("state=" + state + "&access_token=late");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 400);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "");
}

TEST_F(AuthTest, ANewSignInSweepsExpiredSessions) {
  Serve();
  std::string old_state = Start();
  std::string fresh = Start();
  clock_.Advance(std::chrono::seconds(600));
  std::string recent = Start();
  clock_.Advance(std::chrono::seconds(301));  // the first two are past their expiry
  // The ages are now 600 + 301 = 901 s for the first two and 301 s for `recent`. All three are
  // still held, because the passing of time alone removes nothing.
  EXPECT_EQ(server_->browser_auth().size(), 3u);
  std::string newest = Start();
  // Three sessions, less the two expired, plus the new one makes 2.
  EXPECT_EQ(server_->browser_auth().size(), 2u);
  // Status requests come after the count, since asking for an expired session removes it too and
  // would hide whether the sweep had worked.
  EXPECT_EQ(Status(recent)->status, 200);
  EXPECT_EQ(Status(newest)->status, 200);
  EXPECT_EQ(Status(old_state)->status, 404);
  EXPECT_EQ(Status(fresh)->status, 404);
}

TEST_F(AuthTest, CallbackCompletesAndStatusCarriesTokenEmailAndWorkspace) {
  ScriptWorkspace();
  Serve();
  std::string state = Start();
  // Both token parameters are filled, and `access_token` has to win over `token`. The e-mail
  // decodes to an address with a blank on either side, which must be trimmed.
  auto cb = Callback("state=" + state + "&token=from-token&access_token=from-access&email=%20op%40example.com%20");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 200);
  EXPECT_EQ(cb->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(cb->body.find("<h1>Signed in</h1>"), std::string::npos);
  EXPECT_NE(cb->body.find("You can close this tab and return to the application."), std::string::npos);
  EXPECT_NE(cb->body.find("<title>Signed in — Tidemill</title>"), std::string::npos);
  EXPECT_EQ(cb->body.find("from-access"), std::string::npos) << "the page never shows the token";
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "from-access");
  // The e-mail came with the callback: no look-up.
  EXPECT_TRUE(platform_.RequestsTo("GET", "me").empty());

  for (int poll = 0; poll < 2; ++poll) {  // a completed session answers the same again
    auto st = Status(state);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
    // Comparing text fixes the order of keys as well. The outer ones are sorted, but inside the
    // workspace `requires_selection` comes before `organisations`, which a comparison of parsed
    // values would not notice.
    EXPECT_EQ(st->body,
              R"({"access_token":"from-access","email":"op@example.com","source":"admin","status":"complete",)"
              R"("workspace":{"can_access_all_apps":false,"requires_selection":false,"organisations":[{"id":"o1",)"
              R"("name":"Acme","apps":[{"id":"7","name":"Morning Show"}]}]}})");
  }
  // Checks for one read or more and not an exact number, so the test does not depend on how often
  // the workspace is fetched.
  auto reads = platform_.RequestsTo("GET", "organisations");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].Header("Authorization"), "Bearer from-access");
}

// `organisations` is not scripted here, so the workspace cannot be read. The sign-in must still
// complete, with the `workspace` key left out instead of an error.
TEST_F(AuthTest, CallbackWithTokenOnlyLooksUpTheEmailAndStatusOmitsAFailedWorkspace) {
  platform_.On("GET", "me", FakeAnswer::Json(200, {{"email", "who@example.com"}}));
  Serve();
  std::string state = Start();
  // `access_token` decodes to two blanks and counts as absent, so `token` is taken and trimmed to
  // `tok`. The state arrives with blanks as well and must be trimmed before the session is looked
  // up.
  auto cb = Callback("state=%20" + state + "%20&access_token=%20%20&token=%20tok%20");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 200);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "tok");
  auto me = platform_.RequestsTo("GET", "me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].Header("Authorization"), "Bearer tok");
  auto st = Status(state);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->body, R"({"access_token":"tok","email":"who@example.com","source":"admin","status":"complete"})");
}

// A token is remembered along with a state that belongs to a session of this server. Otherwise a
// stray callback could replace the sign-in the operator already has.
TEST_F(AuthTest, CallbackForAnUnknownStateLeavesTheRememberedTokenAlone) {
  Serve();
  server_->app().session_token().Store("kept");
  auto cb = Callback("state=nobody&access_token=intruder&email=x%40y");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 400);
  EXPECT_EQ(cb->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(cb->body.find("<h1>Sign-in expired</h1>"), std::string::npos);
  EXPECT_NE(cb->body.find("This sign-in session has expired."), std::string::npos);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "kept");
}

TEST_F(AuthTest, TheAdminAppsNavigationBackReachesTheCallback) {
  Serve();
  // What a browser sends when a page on another site moves the tab to this address. The admin web
  // app is such a site, so the callback has to let these requests through although other routes
  // refuse them.
  const httplib::Headers navigation{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"}};
  for (const char* param : {"access_token", "auth_token"}) {
    SCOPED_TRACE(param);
    std::string state = Start();
    auto cb = cli_->Get("/api/v1/auth/browser/callback?state=" + state + "&" + param + "=from-admin&email=a%40b",
                        navigation);
    ASSERT_TRUE(cb);
    EXPECT_EQ(cb->status, 200) << cb->body;
    EXPECT_NE(cb->body.find("<h1>Signed in</h1>"), std::string::npos);
    EXPECT_EQ(server_->app().session_token().lastAuthToken(), "from-admin");
    // Cleared so that the second round cannot pass on the token left by the first.
    server_->app().session_token().Clear();
  }
  // The same navigation to the status route, which answers the token, is
  // refused.
  auto st = cli_->Get("/api/v1/auth/browser/status/" + Start(), navigation);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 403);
  EXPECT_EQ(st->body, R"({"error":"cross-site request refused"})");
}

TEST_F(AuthTest, CallbackPastExpiryButNotYetPolledStillCompletes) {
  Serve();
  std::string state = Start();
  // 100 s past the limit. Expired sessions are dropped by a status request or by a new start, and
  // neither has happened here, so the callback still finds the session. In the expiry test above,
  // a poll removed it first.
  clock_.Advance(std::chrono::seconds(1000));
  auto cb = Callback("state=" + state + "&access_token=late&email=a%40b");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 200);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "late");
}

TEST_F(AuthTest, CallbackErrorIsShownEscapedAndReportedByStatus) {
  Serve();
  std::string state = Start();
  // Decodes to a script element with double quotes and an ampersand inside and a blank at either
  // end. The blanks are to be trimmed and the rest escaped.
  auto cb = Callback("state=" + state + "&error=%20%3Cscript%3Ealert(%22x%22)%26%3C%2Fscript%3E%20");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 400);
  EXPECT_NE(cb->body.find("<h1>Sign-in failed</h1>"), std::string::npos);
  EXPECT_EQ(cb->body.find("<script>"), std::string::npos);
  EXPECT_NE(cb->body.find("<p>&lt;script&gt;alert(&#34;x&#34;)&amp;&lt;/script&gt;</p>"), std::string::npos);
  auto st = Status(state);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->body, R"({"message":"\u003cscript\u003ealert(\"x\")\u0026\u003c/script\u003e","status":"error"})");
}

TEST_F(AuthTest, CallbackWithoutTokenOrErrorLeavesTheSessionPending) {
  Serve();
  std::string state = Start();
  // An error of a single blank counts as none, so this callback reports neither success nor
  // failure.
  auto cb = Callback("state=" + state + "&error=%20&email=a%40b");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 400);
  EXPECT_NE(cb->body.find("<h1>Sign-in incomplete</h1>"), std::string::npos);
  EXPECT_NE(cb->body.find("No access token was returned."), std::string::npos);
  // An incomplete callback does not use up the session; it stays open for another one that brings
  // a token.
  EXPECT_EQ(ParseBody(Status(state))["status"], "pending");

  cb = Callback("access_token=t");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->status, 400);
  EXPECT_NE(cb->body.find("Missing state parameter."), std::string::npos);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "");
}

TEST_F(AuthTest, ValidateAsksThePlatformOnlyWithAToken) {
  // Answers by the header it receives, so the result reveals which token was really passed on:
  // `good` gives 200 and anything else 401.
  platform_.OnHandler("GET", "me", [](const tidemill::testing::RecordedRequest& r) {
    if (r.Header("Authorization") == "Bearer good") return FakeAnswer::Json(200, {{"email", "ok@example.com"}});
    return FakeAnswer::Errors(401, "Unauthorized");
  });
  Serve();
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    std::string want;
  };
  // The body's token is tried first and trimmed, then the one sent with the request. `{"token":7}`
  // is not a string and counts as no token instead of an error, so the header decides. With `good`
  // in the body and `bad` in the header, a valid answer proves that the body won.
  const Case cases[] = {
      {"no token at all", "", {}, R"({"valid":false})"},
      {"bad body is no token", "{not json", {}, R"({"valid":false})"},
      {"body token", R"({"token":" good "})", {}, R"({"email":"ok@example.com","valid":true})"},
      {"body token wins over the header", R"({"token":"good"})", {{"Authorization", "Bearer bad"}},
       R"({"email":"ok@example.com","valid":true})"},
      {"request token when the body has none", R"({"token":7})", {{"Authorization", "Bearer good"}},
       R"({"email":"ok@example.com","valid":true})"},
      {"refused token", R"({"token":"bad"})", {}, R"({"valid":false})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken anew for each case, because the cases share one platform and its count keeps growing.
    size_t before = platform_.request_count();
    auto res = cli_->Post("/api/v1/auth/validate", tc.headers, tc.body, "application/json");
    ASSERT_TRUE(res);
    // A refused token is still a 200: whether it is valid is the answer asked for, not a failure
    // of the route.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, tc.want);
    // Picked by the case's name, so these strings must stay equal to the names in the table or the
    // check is silently skipped.
    if (std::string(tc.name) == "no token at all" || std::string(tc.name) == "bad body is no token") {
      EXPECT_EQ(platform_.request_count(), before);
    }
  }
}

TEST_F(AuthTest, ContextNeedsATokenAndAnswersTheWorkspaceOrTheFailure) {
  Serve();
  auto res = cli_->Get("/api/v1/auth/context");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, R"({"error":"authentication required"})");

  platform_.On("GET", "organisations", FakeAnswer::Errors(401, "Unauthorized"));
  platform_.On("GET", "apps", FakeAnswer::Errors(401, "Unauthorized"));
  // With both reads refused no workspace can be put together. The text equals that of the first
  // request, but the status tells them apart: 401 when the caller sent no token, 502 when the
  // platform turned one down.
  res = cli_->Get("/api/v1/auth/context", httplib::Headers{{"Authorization", "Bearer t"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, R"({"error":"authentication required"})");

  // Drops the two scripted refusals, so the good answers that follow are the ones in force.
  platform_.Reset();
  ScriptWorkspace();
  // The token comes in the query this time, so the route has to accept `auth_token` as well as the
  // header.
  res = cli_->Get("/api/v1/auth/context?auth_token=t");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            R"({"can_access_all_apps":false,"requires_selection":false,"organisations":[{"id":"o1","name":"Acme",)"
            R"("apps":[{"id":"7","name":"Morning Show"}]}]})");
}

TEST_F(AuthTest, PasswordSignInIsAlwaysRefused) {
  Serve();
  // An empty body and full credentials must get the same refusal. The request count after the loop
  // shows that the password is not passed on to the platform.
  for (const char* body : {"", R"({"email":"a@b","password":"p"})"}) {
    auto res = cli_->Post("/api/v1/auth/login", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body,
              R"({"error":"Password sign-in is disabled. Use Sign in to open Admin (includes two-factor )"
              R"(authentication)."})");
  }
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST(AuthPageTest, EscapesHeadingAndMessageAndColoursByOutcome) {
  std::string ok = browserAuthHTML("Signed in", "fine", true);
  EXPECT_NE(ok.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(ok.find("color: #4f46e5"), std::string::npos);
  // The heading carries the angle brackets, the ampersand and the single quote, the message the
  // double quotes. Quotes are expected in numeric form, `&#39;` and `&#34;`. The last argument is
  // the outcome and picks the colour.
  std::string bad = browserAuthHTML("<b>&'", "\"x\"", false);
  EXPECT_NE(bad.find("<h1>&lt;b&gt;&amp;&#39;</h1>"), std::string::npos);
  EXPECT_NE(bad.find("<p>&#34;x&#34;</p>"), std::string::npos);
  EXPECT_NE(bad.find("color: #dc2626"), std::string::npos);
}

TEST(AuthStateTest, StatesAreCanonicalVersion4UUIDsAndDiffer) {
  auto a = NewBrowserAuthState();
  auto b = NewBrowserAuthState();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  // Groups are 8-4-4-4-12 characters long. The third starts at 8 + 1 + 4 + 1 = 14, and its first
  // digit is the version. The fourth starts at 14 + 4 + 1 = 19, and its first digit holds the
  // variant bits 10, which leaves 8, 9, a or b.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
}

}  // namespace
}  // namespace tidemill::api
