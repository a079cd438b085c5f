/*
 * Runs VantyrClient over HTTP against a FakePlatform that replies from scripted routes and records
 * what reached it. The tests set up routes with On, call the client, then check both the returned
 * record or error text and the recorded requests. Where a route is given several answers, they are
 * served in order, which is how a refusal followed by a success is staged. The fixture also
 * captures the client's log, since retries, title fallbacks and withheld tokens are reported
 * there. Two free functions, for base URLs and query strings, are checked without a server.
 */
#include "vantyr/client.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace tidemill::vantyr {
namespace {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using Names = std::vector<std::string>;

// Both functions must agree on every row. The expected values fit this order: trim blanks, drop
// one trailing slash, then drop one "/api/v1" suffix, matched by case. So ".../api/v1//" loses one
// slash, then ends in "/api/v1/", which is not the suffix, and stays as it is.
TEST(NormalizeBaseURLTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"  https://p.example/api/v1/  ", "https://p.example"},
                                         {"https://p.example", "https://p.example"},
                                         {"https://p.example/", "https://p.example"},
                                         {"https://p.example//", "https://p.example/"},
                                         {"https://p.example/api/v1//", "https://p.example/api/v1/"},
                                         {"https://p.example/api/v1", "https://p.example"},
                                         {"https://p.example/API/V1", "https://p.example/API/V1"},
                                         {"https://p.example/x/api/v1/", "https://p.example/x"},
                                         {"", ""},
                                         {"   ", ""}}) {
    EXPECT_EQ(normalizeBaseURL(c.in), c.want) << "'" << c.in << "'";
    EXPECT_EQ(DeriveAdminURL(c.in), c.want);
  }
  // The constructor normalizes its argument as well, and apiURL puts "/api/v1/" back. A base
  // configured with or without the suffix therefore gives the same request URLs, with the prefix
  // present once.
  VantyrClient client(" http://127.0.0.1:1/api/v1/ ", nullptr);
  EXPECT_EQ(client.baseURL(), "http://127.0.0.1:1");
  EXPECT_EQ(client.apiURL("media"), "http://127.0.0.1:1/api/v1/media");
}

// The keys are passed out of order on purpose: the output must be sorted by key. Brackets in keys
// become %5B and %5D, a space in a value becomes "+", and "&" becomes %26 so that it can't split
// the pair.
TEST(EncodeQueryTest, SortedKeysEscapedBrackets) {
  EXPECT_EQ(EncodeQuery({{"page[size]", "20"}, {"app_id", "7"}, {"filter[keyword]", "a b&c"}}),
            "app_id=7&filter%5Bkeyword%5D=a+b%26c&page%5Bsize%5D=20");
  EXPECT_EQ(EncodeQuery({}), "");
}

// GoogleTest builds a new fixture object for each test, so routes, recorded requests and log text
// start out empty. The client is declared after the platform and so is released before it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_text_ = std::make_shared<std::ostringstream>();
    // The extra slash sends the fixture's own URL through normalization too. The stream is shared
    // with the logger, so Log() can read what has been written while the client is still alive.
    client_ = NewVantyrClient(platform_.api_url() + "/", logger::ToStream(log_text_));
  }
  std::string Log() const { return log_text_->str(); }

  // The title holds "<", "&" and ">", and "type" is listed before "attributes", so that the exact
  // body check can see both the escaping and the key order.
  static Value Payload() {
    return {{"data", {{"type", "chapters"}, {"attributes", {{"title", "One <&>"}}}}}};
  }
  // Tests tell by the id which scripted answer a record came from, for example "c2" for the answer
  // to a retry.
  static FakeAnswer Created(std::string id) {
    return FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource(std::move(id), "chapters")));
  }

  FakePlatform platform_;
  std::shared_ptr<std::ostringstream> log_text_;
  std::shared_ptr<VantyrClient> client_;
};

TEST_F(ClientTest, WriteSendsDocumentWithWriteHeaders) {
  platform_.On("POST", "chapters", Created("c1"));
  auto rec = client_->writeJSONAPI(client_->apiURL("chapters"), "POST", "12", Payload(), "tok", "create chapter");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  EXPECT_EQ((*rec)["id"], "c1");
  // Created passes no attributes, yet the record still holds an empty object, so callers can index
  // into it without a null check.
  EXPECT_EQ((*rec)["attributes"], Value::object());

  auto reqs = platform_.RequestsTo("POST", "chapters");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  // The complete list of names is compared, so an unexpected extra header fails the test just as a
  // missing one does.
  EXPECT_EQ(r.ClientHeaderNames(), (Names{"accept", "authorization", "content-type", "user-agent", "x-app-id"}));
  EXPECT_EQ(r.Header("Accept"), "application/vnd.api+json");
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.api+json");
  EXPECT_EQ(r.Header("User-Agent"), "tidemill/1.0");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Header("X-App-ID"), "12");
  EXPECT_EQ(r.body, R"({"data":{"attributes":{"title":"One \u003c\u0026\u003e"},"type":"chapters"}})");
  EXPECT_EQ(platform_.request_count(), 1u);
}

TEST_F(ClientTest, WriteWithoutTokenOrAppSendsNeither) {
  platform_.On("PATCH", "chapters/1", FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource("1", "c"))));
  auto rec = client_->writeJSONAPI(client_->apiURL("chapters/1"), "PATCH", "", Payload(), "", "update chapter");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  auto r = platform_.requests().at(0);
  // An empty token or app id removes the header altogether; it isn't sent with a blank value.
  EXPECT_EQ(r.ClientHeaderNames(), (Names{"accept", "content-type", "user-agent"}));
}

// A 403 to a write that carried an app id causes one more send of the same request without
// X-App-ID. Here the answers are 403, then 201, so the caller sees only record "c2" and the
// refusal shows up just in the log.
TEST_F(ClientTest, Write403WithAppIsRetriedOnceWithoutAppID) {
  platform_.On("POST", "chapters",
               std::vector<FakeAnswer>{FakeAnswer::Errors(403, "Forbidden"), Created("c2")});
  auto rec = client_->writeJSONAPI(client_->apiURL("chapters"), "POST", "12", Payload(), "tok", "create chapter");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  EXPECT_EQ((*rec)["id"], "c2");
  auto reqs = platform_.RequestsTo("POST", "chapters");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-App-ID"), "12");
  EXPECT_FALSE(reqs[1].HasHeader("X-App-ID"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
  // Only the app header may differ between the two sends; the token and the body bytes must be the
  // same.
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_NE(Log().find("Vantyr denied create chapter with X-App-ID 12 (403), retrying without app context"),
            std::string::npos)
      << Log();
}

// When the second send fails as well, its error is dropped and the first one is returned. With 403
// and then 500 "down", the text speaks of the 403 and app 12, because the refusal is what tells
// the user which permission is needed.
TEST_F(ClientTest, FailedRetryReportsTheFirstRefusal) {
  platform_.On("PATCH", "chapters/9",
               std::vector<FakeAnswer>{FakeAnswer::Errors(403, "Forbidden"), FakeAnswer::Text(500, "down")});
  auto rec =
      client_->writeJSONAPI(client_->apiURL("chapters/9"), "PATCH", "12", Payload(), "tok", "update chapter");
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().what(),
            "Vantyr denied update chapter (403): needs \"edit chapters\" for app 12 (platform admins: ensure "
            "super-admin role or deploy latest Vantyr API): Forbidden");
  EXPECT_EQ(platform_.request_count(), 2u);
}

// The retry needs both a 403 and a non-empty app id. Each row breaks one of these conditions:
// another status with app "12", or a 403 with no app.
TEST_F(ClientTest, NoRetryAfter401OrAppless403Or500) {
  struct Case {
    FakeAnswer answer;
    std::string app;
  };
  for (const auto& c : std::vector<Case>{{FakeAnswer::Errors(401, "Unauthorized"), "12"},
                                         {FakeAnswer::Errors(403, "Forbidden"), ""},
                                         {FakeAnswer::Text(500, "x"), "12"}}) {
    // Clears the previous row's route and recorded requests, without which the count of 1 below
    // would not hold from the second row on.
    platform_.Reset();
    // The second answer is a success, so a retry that should not happen would show up twice: as a
    // record and as a second request.
    platform_.On("POST", "series", std::vector<FakeAnswer>{c.answer, Created("never")});
    auto rec = client_->writeJSONAPI(client_->apiURL("series"), "POST", c.app, Payload(), "tok", "create series");
    EXPECT_FALSE(rec.has_value());
    EXPECT_EQ(platform_.request_count(), 1u) << c.answer.status << " app '" << c.app << "'";
  }
}

// writeJSONAPI returns a record or an error, while doWriteJSONAPI also returns the HTTP status,
// which lets a caller decide on a further attempt. These cases fix how status and record combine
// when a write gives no usable record.
TEST_F(ClientTest, WriteStatusesAndBodies) {
  // A 204 has no body to build a record from, so a write treats it as a failure although the
  // status is in the success range. The blank body leaves the message ending in a colon and a
  // space.
  platform_.On("PATCH", "chapters/1", FakeAnswer{.status = 204, .body = ""});
  auto rec = client_->writeJSONAPI(client_->apiURL("chapters/1"), "PATCH", "", Payload(), "", "update chapter");
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().what(), "Vantyr update chapter failed with status 204: ");

  // Blanks and line breaks around a plain text body are trimmed before it goes into the message.
  platform_.On("POST", "chapters", FakeAnswer::Text(500, "  plain failure \n"));
  auto failed = client_->doWriteJSONAPI(client_->apiURL("chapters"), "POST", "", Payload(), "", "create chapter");
  EXPECT_EQ(failed.status, 500);
  ASSERT_FALSE(failed.record.has_value());
  EXPECT_EQ(failed.record.error().what(), "Vantyr create chapter failed with status 500: plain failure");

  // The numeric id can't be decoded, so there is no record, but the status stays 201. The caller
  // can still see that the server answered the write with success.
  platform_.On("POST", "people", FakeAnswer::Json(201, {{"data", {{"id", 7}}}}));
  auto bad = client_->doWriteJSONAPI(client_->apiURL("people"), "POST", "", Payload(), "", "create person");
  EXPECT_EQ(bad.status, 201);
  ASSERT_FALSE(bad.record.has_value());
  EXPECT_TRUE(bad.record.error().what().starts_with("failed to decode response: ")) << bad.record.error().what();

  // JSON has no NaN, so building the body fails before anything is sent. Status 0 stands for "no
  // HTTP answer".
  Value nan_payload = {{"data", {{"n", std::numeric_limits<double>::quiet_NaN()}}}};
  auto unsent = client_->doWriteJSONAPI(client_->apiURL("people"), "POST", "", nan_payload, "", "create person");
  EXPECT_EQ(unsent.status, 0);
  ASSERT_FALSE(unsent.record.has_value());
  EXPECT_EQ(unsent.record.error().what(), "failed to marshal payload: JSON has no form for the number NaN");
}

// Failures below HTTP have their own prefixes. A refused connection gives "failed to make
// request", with status 0 as no answer came; a URL that can't be used gives "failed to create
// request".
TEST_F(ClientTest, TransportFailureIsNotRetried) {
  VantyrClient dead("http://127.0.0.1:1", nullptr);
  auto attempt = dead.doWriteJSONAPI(dead.apiURL("media"), "POST", "12", Payload(), "tok", "create media record");
  EXPECT_EQ(attempt.status, 0);
  ASSERT_FALSE(attempt.record.has_value());
  EXPECT_TRUE(attempt.record.error().what().starts_with("failed to make request: ")) << attempt.record.error().what();

  // With an empty base, apiURL yields "/api/v1/categories", which has no scheme or host to connect
  // to.
  VantyrClient empty("", nullptr);
  auto none = empty.fetchJSONAPICollectionURL(empty.apiURL("categories"), "", "tok");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().what().starts_with("failed to create request: ")) << none.error().what();
}

// The URLs are tried in order until one write succeeds, and the failed ones are logged. An empty
// list is an error of its own, since there is no attempt whose error could be returned.
TEST_F(ClientTest, WriteTitleTriesEachURL) {
  auto none = client_->writeTitle({}, "POST", "", Payload(), "tok");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "title write failed: no endpoints available");

  // The first URL gets a 500 and the second a 201, so the result is "t1" and the first failure is
  // left only in the log.
  platform_.On("POST", "apps/1/titles", FakeAnswer::Text(500, "nope"));
  platform_.On("POST", "titles", Created("t1"));
  auto rec = client_->writeTitle({client_->apiURL("apps/1/titles"), client_->apiURL("titles")}, "POST", "", Payload(),
                                 "tok");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  EXPECT_EQ((*rec)["id"], "t1");
  EXPECT_NE(Log().find("Title write failed at " + client_->apiURL("apps/1/titles") +
                       ": Vantyr write title failed with status 500: nope"),
            std::string::npos)
      << Log();

  // A route scripted with a single answer keeps giving it, so this later call meets the same 500.
  // With no other URL to try, that error is returned.
  auto both = client_->writeTitle({client_->apiURL("apps/1/titles")}, "POST", "", Payload(), "tok");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().what(), "Vantyr write title failed with status 500: nope");
}

TEST_F(ClientTest, ListReadStatusesAndHeaders) {
  platform_.On("GET", "categories",
               FakeAnswer::Json(200, FakePlatform::Collection({FakePlatform::Resource("1", "categories", {{"n", 1}}),
                                                               FakePlatform::Resource("2", "categories")})));
  auto list = client_->fetchJSONAPICollectionURL(client_->apiURL("categories"), "12", "tok");
  ASSERT_TRUE(list.has_value()) << list.error().what();
  ASSERT_EQ(list->size(), 2u);
  // The number in the resource's attributes must survive the trip and compare equal to a double.
  EXPECT_EQ((*list)[0]["attributes"]["n"], 1.0);
  auto r = platform_.requests().at(0);
  EXPECT_EQ(r.ClientHeaderNames(), (Names{"accept", "authorization", "content-type", "user-agent", "x-app-id"}));
  // List reads send the JSON:API content type even though a GET has no body here.
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.api+json");

  auto people = client_->fetchJSONAPICollectionURL(client_->apiURL("categories"), "", "");
  ASSERT_TRUE(people.has_value());
  EXPECT_EQ(platform_.requests().at(1).ClientHeaderNames(), (Names{"accept", "content-type", "user-agent"}));

  // No answer is scripted for "tags". The error repeats the requested URL exactly as passed, with
  // its brackets unescaped, and differs from the status and body text used for the 502 below.
  std::string missing = client_->apiURL("tags?page[size]=100");
  auto gone = client_->fetchJSONAPICollectionURL(missing, "", "tok");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().what(), "not found at " + missing);

  platform_.On("GET", "series", FakeAnswer::Text(502, "bad gateway"));
  auto failed = client_->fetchJSONAPICollectionURL(client_->apiURL("series"), "", "tok");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "API request failed with status: 502, body: bad gateway");
}

// The client is built for platform_, so only that origin may receive the token. Both ways off it
// are covered: a full URL that points elsewhere from the start, and a redirect met on the way.
TEST_F(ClientTest, TokenNeverLeavesThePlatformOrigin) {
  FakePlatform elsewhere;
  elsewhere.On("GET", "people", FakeAnswer::Json(200, FakePlatform::Collection({})));
  // A list URL on another origin (as an answer might name) gets no token.
  auto list = client_->fetchJSONAPICollectionURL(elsewhere.api_url() + "/people", "12", "secret-token");
  ASSERT_TRUE(list.has_value()) << list.error().what();
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].HasHeader("Authorization"));
  // The log must say that the token was held back, but without showing its value.
  EXPECT_NE(Log().find("token withheld"), std::string::npos);
  EXPECT_EQ(Log().find("secret-token"), std::string::npos);

  // Nor does a redirect from the platform to another origin carry it.
  platform_.On("GET", "people",
               FakeAnswer{.status = 302, .headers = {{"Location", elsewhere.api_url() + "/people"}}});
  auto redirected = client_->fetchJSONAPICollectionURL(client_->apiURL("people"), "", "secret-token");
  ASSERT_TRUE(redirected.has_value()) << redirected.error().what();
  // The first hop goes to the platform and does carry the token. This shows that the header is
  // dropped when the redirect is followed, and wasn't missing from the beginning.
  EXPECT_EQ(platform_.requests().at(0).Header("Authorization"), "Bearer secret-token");
  // The direct read above already left one request there, so the redirected one is at index 1.
  ASSERT_EQ(elsewhere.request_count(), 2u);
  EXPECT_FALSE(elsewhere.requests()[1].HasHeader("Authorization"));
}

// Calls Send directly, so that the HeaderRule alone decides which headers go out. A change to any
// rule listed here must be matched in its row.
TEST_F(ClientTest, HeaderSetOfEveryRequestKind) {
  struct Case {
    std::string name;
    HeaderRule rule;
    std::string token, app;
    Names want;
  };
  const Names all = {"accept", "authorization", "content-type", "user-agent", "x-app-id"};
  // Most rows supply both a token and an app id, so a name absent from the wanted list means that
  // the rule leaves it out, not that there was no value. "guest list", for instance, is given both
  // and sends neither. "search page" is the reverse: it has no token and still sends
  // Authorization.
  std::vector<Case> cases = {
      {"list read", headers::kJSONAPIList, "t", "1", all},
      {"list read bare", headers::kJSONAPIList, "", "", {"accept", "content-type", "user-agent"}},
      {"search page", headers::kSearchPage, "", "", {"accept", "authorization", "content-type", "user-agent"}},
      {"write", headers::kJSONAPIWrite, "t", "1", all},
      {"title read", headers::kTitleRead, "t", "1", {"accept", "authorization", "user-agent"}},
      {"record read", headers::kRecordRead, "t", "1", {"accept", "authorization", "user-agent", "x-app-id"}},
      {"reference list", headers::kReferenceList, "t", "1", {"accept", "authorization", "content-type", "user-agent"}},
      {"guest list", headers::kGuestList, "t", "1", {"accept", "content-type", "user-agent"}},
      {"workspace", headers::kWorkspace, "t", "1", {"accept", "authorization", "user-agent"}},
      {"image upload", headers::kImageUpload, "t", "1", {"accept", "authorization", "user-agent", "x-app-id"}},
      {"tus", headers::kTUS, "t", "1", {"accept", "authorization", "user-agent", "x-app-id"}},
      {"upload progress", headers::kUploadProgress, "t", "1", {"authorization"}},
      {"sign-in start", headers::kSignInStart, "t", "1", {"accept", "content-type"}},
      {"user e-mail", headers::kUserEmail, "t", "1", {"accept", "authorization"}},
  };
  for (const auto& c : cases) {
    platform_.Reset();
    platform_.OnHandler("GET", "probe", [](const tidemill::testing::RecordedRequest&) { return FakeAnswer{}; });
    auto resp = client_->Send(PlatformRequest{
        .method = "GET", .url = client_->apiURL("probe"), .rule = c.rule, .auth_token = c.token, .app_id = c.app});
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().what();
    auto r = platform_.requests().at(0);
    Names names = r.ClientHeaderNames();
    // The transport's own Accept: */* stands where the kind sets none.
    if (c.rule.accept.empty()) std::erase(names, "accept");
    EXPECT_EQ(names, c.want) << c.name;
    if (c.rule.user_agent) {
      EXPECT_EQ(r.Header("User-Agent"), "tidemill/1.0") << c.name;
    }
    if (!c.rule.accept.empty()) {
      EXPECT_EQ(r.Header("Accept"), std::string(c.rule.accept)) << c.name;
    }
  }
  // "Always" sends the header even with no token; the caller's content type wins.
  platform_.Reset();
  // Echoes the content type it received, or "-" if there was none, so the response body shows
  // which value arrived.
  platform_.OnHandler("POST", "probe", [](const tidemill::testing::RecordedRequest& r) {
    return FakeAnswer::Text(200, r.Header("Content-Type").value_or("-"));
  });
  // The "tus" row above shows that this rule sets no content type by itself, so the echoed value
  // must come from the request's content_type field. No auth_token is set, yet Authorization must
  // be there.
  auto resp = client_->Send(PlatformRequest{.method = "POST",
                                            .url = client_->apiURL("probe"),
                                            .rule = headers::kTUS,
                                            .body = "chunk",
                                            .content_type = "application/offset+octet-stream",
                                            .extra_headers = {{"Tus-Resumable", "1.0.0"}}});
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  EXPECT_EQ(resp->body, "application/offset+octet-stream");
  auto r = platform_.requests().at(0);
  EXPECT_TRUE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.Header("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(r.body, "chunk");
}

// A line break inside a header value would end that header and start a new one. The token is
// refused before anything is sent, and the error must not repeat any of it, since error texts get
// shown and logged.
TEST_F(ClientTest, HeaderBreakingTokenIsRefusedWithoutEchoingIt) {
  auto rec = client_->writeJSONAPI(client_->apiURL("chapters"), "POST", "", Payload(), "tok\r\nX-Evil: 1",
                                   "create chapter");
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().what().find("Evil"), std::string::npos) << rec.error().what();
  EXPECT_EQ(platform_.request_count(), 0u);
}

}  // namespace
}  // namespace tidemill::vantyr
