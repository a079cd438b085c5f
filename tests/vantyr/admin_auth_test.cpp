/*
 * Checks how the client starts a browser login to the admin site and finds the signed-in user's
 * email, against a fake platform that gives prepared answers and records requests. A test
 * registers answers by method and path, calls the client, then looks at the result and at what was
 * sent. A login uses the address the platform offers if its answer is usable and otherwise one
 * built locally. The email lookup tries several paths in turn until one gives an address.
 */
#include "vantyr/admin_auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {
namespace {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using Names = std::vector<std::string>;

// platform_ is declared first because SetUp needs its address, and so that it outlives the client
// that calls it.
class AdminAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = NewVantyrClient(platform_.base_url() + "/api/v1/", nullptr); }

  FakePlatform platform_;
  std::shared_ptr<VantyrClient> client_;
};

constexpr const char* kRedirect = "http://127.0.0.1:8080/auth/callback";
// The blanks around the id and the missing slash before the path are deliberate: the built address
// must hold client_id=tidemill and /login/sso.
const ExternalAuthClient kClient{.ClientID = " tidemill ", .LoginPath = "login/sso"};
// The redirect address is encoded as a whole, slashes and colons included, so it stays one
// parameter value.
constexpr const char* kBuilt =
    "https://admin.example/login/sso?client_id=tidemill&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fauth%2Fcallback"
    "&response_type=token&state=s-1";

TEST_F(AdminAuthTest, ResolveFallbackTable) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    AdminBrowserLogin want;
  };
  // An interval that is missing or 0 becomes 2000. One that is not a plain integer (2.5, 5000.0 or
  // "5000") makes the whole answer unusable, even beside a good login_url, and so does a
  // device_code. An empty login_url passes the choice on to url, and status 201 is accepted like
  // 200.
  std::vector<Case> cases = {
      {"not found", FakeAnswer::Errors(404, "Not Found"), {kBuilt, "admin", 2000}},
      {"url trimmed", FakeAnswer::Json(201, {{"login_url", ""}, {"url", "  https://p/login  "}}),
       {"https://p/login", "api", 2000}},
      {"auth_url", FakeAnswer::Json(200, {{"auth_url", "https://p/a"}, {"poll_interval_ms", 5000}}),
       {"https://p/a", "api", 5000}},
      {"zero interval", FakeAnswer::Json(200, {{"login_url", "https://p/l"}, {"poll_interval_ms", 0}}),
       {"https://p/l", "api", 2000}},
      {"device code", FakeAnswer::Json(200, {{"login_url", "https://p/l"}, {"device_code", "D"}}),
       {kBuilt, "admin", 2000}},
      {"fractional interval", FakeAnswer::Json(200, {{"login_url", "https://p/l"}, {"poll_interval_ms", 2.5}}),
       {kBuilt, "admin", 2000}},
      {"whole float interval", FakeAnswer::Text(200, R"({"login_url":"https://p/l","poll_interval_ms":5000.0})"),
       {kBuilt, "admin", 2000}},
      {"text interval", FakeAnswer::Json(200, {{"login_url", "https://p/l"}, {"poll_interval_ms", "5000"}}),
       {kBuilt, "admin", 2000}},
      {"no address", FakeAnswer::Json(200, {{"login_url", "  "}}), {kBuilt, "admin", 2000}},
      {"not json", FakeAnswer::Text(200, "<html>"), {kBuilt, "admin", 2000}},
      {"list", FakeAnswer::Json(200, Value::array({"https://p/l"})), {kBuilt, "admin", 2000}},
  };
  for (const auto& c : cases) {
    platform_.Reset();
    platform_.On("POST", "auth/browser/start", c.answer);
    // The blanks and trailing slashes of the admin address must be gone from the result, or the
    // built rows would not equal kBuilt.
    EXPECT_EQ(client_->ResolveAdminBrowserLogin(" https://admin.example// ", kRedirect, "s-1", kClient), c.want)
        << c.name;
  }
  // The cases differ in the answer and not in the call, so looking at one request after the loop
  // is enough.
  auto req = platform_.requests().at(0);
  // No authorization header is sent, as there is no token yet at this stage.
  EXPECT_EQ(req.ClientHeaderNames(), (Names{"accept", "content-type"}));
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(Value::parse(req.body),
            (Value{{"client_id", "tidemill"}, {"redirect_uri", kRedirect}, {"state", "s-1"}}));
}

// A blank client id is left out of the body, while an empty state is still sent as "". The answer
// is an error because just the request matters here.
TEST_F(AdminAuthTest, BrowserStartWithoutClientID) {
  platform_.On("POST", "auth/browser/start", FakeAnswer::Errors(500, "x"));
  (void)client_->ResolveAdminBrowserLogin("", kRedirect, "", ExternalAuthClient{.ClientID = "  "});
  EXPECT_EQ(Value::parse(platform_.requests().at(0).body), (Value{{"redirect_uri", kRedirect}, {"state", ""}}));
}

TEST_F(AdminAuthTest, BuildAdminLoginURLStrings) {
  EXPECT_EQ(client_->BuildAdminLoginURL(" https://admin.example// ", kRedirect, "s-1", kClient), kBuilt);
  // A blank admin address falls back to the platform's own, without the /api/v1/ the client was
  // created with. The blank id is dropped, the unset path becomes /login/external, and the space
  // in the redirect turns into "+".
  EXPECT_EQ(client_->BuildAdminLoginURL("", "https://x/cb?a=1 2", "", ExternalAuthClient{.ClientID = " "}),
            platform_.base_url() +
                "/login/external?redirect_uri=https%3A%2F%2Fx%2Fcb%3Fa%3D1+2&response_type=token&state=");
  // An unencoded & in the state would start a new parameter, so s&t must become s%26t.
  EXPECT_EQ(client_->BuildAdminLoginURL("https://a", "r", "s&t", ExternalAuthClient{.LoginPath = " /in "}),
            "https://a/in?redirect_uri=r&response_type=token&state=s%26t");
  EXPECT_EQ(normalizeAuthLoginPath("  "), "/login/external");
  EXPECT_EQ(normalizeAuthLoginPath("login/sso"), "/login/sso");
  EXPECT_EQ(normalizeAuthLoginPath(" /login/x "), "/login/x");
}

// A 404 on the first path leads to the second, where the email is nested under data.attributes and
// is trimmed. Two requests in all show that the lookup stops at the first hit.
TEST_F(AdminAuthTest, CurrentUserEmailPathOrder) {
  platform_.On("GET", "me", FakeAnswer::Errors(404, "Not Found"));
  platform_.On("GET", "user", FakeAnswer::Json(200, {{"data", {{"attributes", {{"email", " op@example.com "}}}}}}));
  auto email = client_->CurrentUserEmail(" tok ");
  ASSERT_TRUE(email.has_value()) << email.error().what();
  EXPECT_EQ(*email, "op@example.com");
  auto reqs = platform_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/me");
  EXPECT_EQ(reqs[1].path, "/api/v1/user");
  EXPECT_EQ(reqs[0].ClientHeaderNames(), (Names{"accept", "authorization"}));
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

// Each answer fails in its own way: a blank email with no nested one, a list where data should be
// an object, and a number as email. In the last, the good nested address is not used, since the
// answer as a whole cannot be decoded.
TEST_F(AdminAuthTest, UndecodableOrEmptyAnswersMoveOn) {
  platform_.On("GET", "me", FakeAnswer::Json(200, {{"email", "   "}, {"data", {{"attributes", Value::object()}}}}));
  platform_.On("GET", "user", FakeAnswer::Json(200, {{"data", Value::array({{{"attributes", {{"email", "a@b"}}}}})}}));
  platform_.On("GET", "auth/user", FakeAnswer::Json(200, {{"email", 42}, {"data", {{"attributes", {{"email", "a@b"}}}}}}));
  auto email = client_->CurrentUserEmail("tok");
  ASSERT_FALSE(email.has_value());
  EXPECT_EQ(email.error().what(), "could not resolve user email");
  // All three paths are asked once before the lookup gives up.
  EXPECT_EQ(platform_.request_count(), 3u);

  // After the reset the first two paths have no answer prepared, so the address must come from the
  // third, this time from the top level of the answer.
  platform_.Reset();
  platform_.On("GET", "auth/user", FakeAnswer::Json(200, {{"email", "top@x"}}));
  EXPECT_EQ(client_->CurrentUserEmail("tok").value_or(""), "top@x");
}

// The token is trimmed before the check, so blanks count as none, and the call fails before
// anything is sent.
TEST_F(AdminAuthTest, BlankTokenMakesNoRequest) {
  auto email = client_->CurrentUserEmail("   ");
  ASSERT_FALSE(email.has_value());
  EXPECT_EQ(email.error().what(), "token required");
  EXPECT_EQ(platform_.request_count(), 0u);
}

}  // namespace
}  // namespace tidemill::vantyr
