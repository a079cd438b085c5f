/*
 * Covers the lists and documents around titles: people, series, tags, categories, content types
 * and contributions. Most tests register answers or a handler on platform_, call the client, then
 * check the records, the number of requests and their exact targets, because the way a list ends
 * shows in how many pages were asked for. Paged and PageOf together play a platform that cuts its
 * lists by page number. Several tests call platform_.Reset() to drop earlier routes and requests
 * before the next scenario, so the order of steps within a test matters.
 */
#include "vantyr/references.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "vantyr/platform_test.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {
namespace {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using tidemill::testing::RecordedRequest;

// The page number of a request, whether its brackets were escaped or not.
int PageOf(const RecordedRequest& r) {
  // Both bracket forms occur below: the people list escapes them, while the full series and tags
  // lists send them literally.
  static const std::regex re(R"(page(?:\[|%5B)number(?:\]|%5D)=(\d+))");
  std::smatch m;
  std::string q = r.query;
  // Gives 0 when the query has no page number. Paged counts pages from 1, so the requests it
  // serves must carry one.
  return std::regex_search(q, m, re) ? std::stoi(m[1]) : 0;
}

// A list of `total` records served in pages of at most `cap` (the platform's
// own page size limit).
tidemill::testing::FakeHandler Paged(int total, int cap = 100) {
  return [total, cap](const RecordedRequest& r) {
    int page = PageOf(r);
    std::vector<Value> data;
    // With total 230 and cap 100, page 3 covers i from 200 to 229 and so ids 201 to 230; page 4
    // would start at 300 and yield an empty list.
    for (int i = (page - 1) * cap; i < std::min(total, page * cap); ++i) {
      data.push_back(FakePlatform::Resource(std::to_string(i + 1), "people"));
    }
    return FakeAnswer::Json(200, FakePlatform::Collection(data));
  };
}

using ReferencesTest = PlatformTest;

// The request counts show when paging ends: at an empty page or at one shorter than the first. 230
// records come as 100, 100 and 30, so three requests. Sixty at a cap of 25 come as 25, 25 and 10,
// also three, although each page is below the 100 asked for. Ten records take two requests,
// because a short first page may just be the platform's own limit.
TEST_F(ReferencesTest, PeoplePagingCounts) {
  struct Case {
    int total;
    int cap;
    size_t requests;
  };
  // A full last page needs one more request to find the end: 100 records take 2 requests and 6000
  // take 60 + 1.
  for (const auto& c : {Case{230, 100, 3}, Case{100, 100, 2}, Case{0, 100, 1}, Case{6000, 100, 61},
                        Case{60, 25, 3}, Case{10, 100, 2}}) {
    platform_.Reset();
    platform_.OnHandler("GET", "people", Paged(c.total, c.cap));
    auto people = client_->GetAppResource("7", "people", "tok");
    ASSERT_TRUE(people.has_value()) << people.error().what();
    EXPECT_EQ(people->size(), static_cast<size_t>(c.total)) << c.total << "/" << c.cap;
    EXPECT_EQ(platform_.request_count(), c.requests) << c.total << "/" << c.cap;
  }
  auto first = platform_.requests().at(0);
  EXPECT_EQ(first.query, "filter%5BappId%5D=7&page%5Bnumber%5D=1&page%5Bsize%5D=100");
  // The app is named in the filter here, whereas the series list names it in the path and in this
  // header too.
  EXPECT_FALSE(first.HasHeader("X-App-ID"));
  EXPECT_EQ(first.Header("Authorization"), "Bearer tok");
}

TEST_F(ReferencesTest, SeriesPagesLiterallyAndFailsAsAWhole) {
  Value full = FakePlatform::Collection(std::vector<Value>(100, FakePlatform::Resource("s", "series")));
  // The answers are given in turn: a full page that calls for another, then a failure. The hundred
  // records already read are dropped in favour of the error.
  platform_.On("GET", "apps/7/series", {FakeAnswer::Json(200, full), FakeAnswer::Text(500, "oops")});
  auto series = client_->GetAppResource("7", "series", "tok");
  ASSERT_FALSE(series.has_value());
  EXPECT_EQ(series.error().what(), "API request failed with status: 500, body: oops");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/v1/apps/7/series?page[number]=1&page[size]=100",
                                                 "/api/v1/apps/7/series?page[number]=2&page[size]=100"}));
  EXPECT_EQ(platform_.requests()[0].Header("X-App-ID"), "7");
}

TEST_F(ReferencesTest, APlatformIgnoringThePageNumberEndsAfterTheRepeat) {
  // All hundred records share one id and all are kept, so records within a page are not merged by
  // id. The second page equals the first, which ends the list without adding to it.
  Value full = FakePlatform::Collection(std::vector<Value>(100, FakePlatform::Resource("s", "series")));
  platform_.On("GET", "apps/7/series", FakeAnswer::Json(200, full));
  auto series = client_->GetAppResource("7", "series", "tok");
  ASSERT_TRUE(series.has_value()) << series.error().what();
  EXPECT_EQ(series->size(), 100u);
  EXPECT_EQ(platform_.request_count(), 2u);
}

TEST_F(ReferencesTest, PagingThatNeverEndsIsAnError) {
  platform_.OnHandler("GET", "apps/7/series", [](const RecordedRequest& r) {
    std::vector<Value> data;
    // Ids start at page times 100, so no page repeats another, and each is full. Neither way of
    // ending applies, which leaves the page limit to stop the reading.
    for (int i = 0; i < 100; ++i) data.push_back(FakePlatform::Resource(std::to_string(PageOf(r) * 100 + i), "series"));
    return FakeAnswer::Json(200, FakePlatform::Collection(data));
  });
  auto series = client_->GetAppResource("7", "series", "tok");
  ASSERT_FALSE(series.has_value());
  EXPECT_EQ(series.error().what(), "series list did not end within 1000 pages");
  EXPECT_EQ(platform_.request_count(), static_cast<size_t>(kReferenceMaxPages));
}

TEST_F(ReferencesTest, TagsAreReadBeyondTheFirstHundred) {
  // 150 records come as 100 and 50; the shorter second page ends the list without a third request.
  platform_.OnHandler("GET", "apps/7/tags", Paged(150));
  auto tags = client_->GetAppResource("7", "tags", "tok");
  ASSERT_TRUE(tags.has_value()) << tags.error().what();
  EXPECT_EQ(tags->size(), 150u);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/v1/apps/7/tags?page[number]=1&page[size]=100",
                                                 "/api/v1/apps/7/tags?page[number]=2&page[size]=100"}));
  auto req = platform_.requests()[0];
  EXPECT_FALSE(req.HasHeader("X-App-ID"));
  EXPECT_EQ(req.Header("Content-Type"), "application/vnd.api+json");
  EXPECT_NE(log_text_->str().find("Fetching tags for app 7 from: " + platform_.api_url() + "/apps/7/tags?page"),
            std::string::npos);
}

TEST_F(ReferencesTest, CategoriesNotFoundKeepsTheListText) {
  // No route is registered, so the fake platform answers 404. Categories accept an empty token,
  // and the request goes out without the header; content types refuse one.
  auto cats = client_->GetAppResource("7", "categories", "");
  ASSERT_FALSE(cats.has_value());
  EXPECT_TRUE(cats.error().what().starts_with("API request failed with status: 404, body: {")) << cats.error().what();
  EXPECT_FALSE(platform_.requests().at(0).HasHeader("Authorization"));
}

TEST_F(ReferencesTest, ContentTypesAppThenGlobal) {
  // Just the global list is registered, so the app's own list is not found and the client turns to
  // the global one. An empty global list is a success.
  platform_.On("GET", "content-types", FakeAnswer::Json(200, {{"data", Value::array()}}));
  auto types = client_->GetAppResource("7", "content-types", "tok");
  ASSERT_TRUE(types.has_value()) << types.error().what();
  EXPECT_TRUE(types->empty());
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/v1/apps/7/content-types", "/api/v1/content-types"}));
  EXPECT_NE(log_text_->str().find("Fetched 0 content types from " + platform_.api_url() + "/content-types"),
            std::string::npos);

  platform_.Reset();
  platform_.On("GET", "content-types", FakeAnswer::Text(500, "down"));
  auto failed = client_->GetAppResource("7", "content-types", "tok");
  EXPECT_EQ(failed.error().what(), "API request failed with status: 500, body: down");
  auto no_token = client_->GetAppResource("7", "content-types", "");
  EXPECT_EQ(no_token.error().what(), "authentication required to fetch content types");
}

TEST_F(ReferencesTest, ContentTypesFollowTheNextPageLinks) {
  auto page = [](const char* id, Value links) {
    Value doc = FakePlatform::Collection({FakePlatform::Resource(id, "content-types")});
    doc["links"] = std::move(links);
    return FakeAnswer::Json(200, doc);
  };
  // The three pages chain a relative link, an absolute link on the platform's own address, and a
  // null that ends the list. On serves the first request, which has no query, and OnQuery the
  // later ones.
  platform_.On("GET", "apps/7/content-types", page("1", {{"next", "/api/v1/apps/7/content-types?page=2"}}));
  platform_.OnQuery("GET", "apps/7/content-types", "page=2",
                    {page("2", {{"next", platform_.api_url() + "/apps/7/content-types?page=3"}})});
  platform_.OnQuery("GET", "apps/7/content-types", "page=3", {page("3", {{"next", nullptr}})});
  auto types = client_->GetAppResource("7", "content-types", "tok");
  ASSERT_TRUE(types.has_value()) << types.error().what();
  ASSERT_EQ(types->size(), 3u);
  EXPECT_EQ((*types)[2]["id"], "3");
  for (const auto& r : platform_.requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok");

  // A next link to another origin is never followed.
  platform_.Reset();
  // The refused link makes the app's list fail instead of returning record 1 alone, so the second
  // request is the global list, whose 500 leaves nothing to return.
  platform_.On("GET", "apps/7/content-types", page("1", {{"next", "http://elsewhere.invalid/types?page=2"}}));
  platform_.On("GET", "content-types", FakeAnswer::Text(500, "down"));
  auto foreign = client_->GetAppResource("7", "content-types", "tok");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(platform_.request_count(), 2u);
}

TEST_F(ReferencesTest, CreatePersonDocuments) {
  platform_.On("POST", "people", FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource("1", "people"))));
  // With a blank first name the trimmed surname moves into "name" and no "surname" is sent. The
  // "app_id" attribute goes out as given, blanks included, while the id in the relationship is
  // trimmed.
  ASSERT_TRUE(client_->CreatePerson(" 7 ", "  ", " Smith ", "tok").has_value());
  ASSERT_TRUE(client_->CreatePerson("7", "Ann", "Smith", "tok").has_value());
  auto reqs = platform_.RequestsTo("POST", "people");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"data":{"attributes":{"app_id":" 7 ","name":"Smith"},"relationships":{"app":{"data":{"id":"7","type":"apps"}}},"type":"people"}})");
  EXPECT_EQ(Value::parse(reqs[1].body)["data"]["attributes"],
            (Value{{"app_id", "7"}, {"name", "Ann"}, {"surname", "Smith"}}));
  EXPECT_EQ(client_->CreatePerson("7", " ", "", "tok").error().what(), "person name is required");
}

TEST_F(ReferencesTest, CreateTitleContributionDocuments) {
  platform_.On("POST", "title-contributions",
               FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource("1", "title-contributions"))));
  // A blank role is sent as "author" and both ids are trimmed; a given role keeps its capitals.
  ASSERT_TRUE(client_->CreateTitleContribution("7", " 42 ", " 17 ", "  ", 2, "tok").has_value());
  ASSERT_TRUE(client_->CreateTitleContribution("7", "42", "17", "Editor", 0, "tok").has_value());
  auto reqs = platform_.RequestsTo("POST", "title-contributions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"data":{"attributes":{"order":2,"role":"author"},"relationships":{"person":{"data":{"id":"17","type":"people"}},"title":{"data":{"id":"42","type":"titles"}}},"type":"title-contributions"}})");
  EXPECT_EQ(Value::parse(reqs[1].body)["data"]["attributes"]["role"], "Editor");
  // The key lowers the role and uses the same default as the document, so a blank role and
  // "author" share the key "17|author" for person 17.
  EXPECT_EQ(ContributionPersonRoleKey(" 17 ", " Editor "), "17|editor");
  EXPECT_EQ(ContributionPersonRoleKey("17", ""), "17|author");
  EXPECT_EQ(client_->CreateTitleContribution("7", "42", " ", "", 0, "tok").error().what(),
            "title id and person id are required for title contribution");
}

TEST_F(ReferencesTest, SeriesCreateAndSearch) {
  platform_.On("POST", "series", FakeAnswer::Errors(403, "Forbidden"));
  auto created = client_->CreateSeries("", " Saga ", "tok");
  EXPECT_EQ(created.error().what(), "Vantyr denied create series (403): Forbidden");
  // Comparing parsed values leaves key order out of the check. An empty app id is still sent, as
  // an empty attribute.
  EXPECT_EQ(Value::parse(platform_.requests()[0].body),
            (Value{{"data", {{"type", "series"}, {"attributes", {{"name", "Saga"}, {"app_id", ""}}}}}}));
  EXPECT_EQ(client_->CreateSeries("7", " ", "tok").error().what(), "series name is required");

  platform_.Reset();
  // The app's empty list sends the search on to the global one, yet the 500 there does no harm:
  // the empty answer already in hand is returned as a success.
  platform_.On("GET", "apps/7/series", FakeAnswer::Json(200, {{"data", Value::array()}}));
  platform_.On("GET", "series", FakeAnswer::Text(500, "down"));
  auto found = client_->FindSeriesByName(" 7 ", " The Saga ", "tok");
  ASSERT_TRUE(found.has_value()) << found.error().what();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "/api/v1/apps/7/series?filter%5Bname%5D=The+Saga&page%5Bnumber%5D=1&page%5Bsize%5D=50",
                           "/api/v1/series?filter%5Bname%5D=The+Saga&page%5Bnumber%5D=1&page%5Bsize%5D=50"}));
  // Sent as given; the server drops the blanks around a header value.
  EXPECT_EQ(platform_.requests()[0].Header("X-App-ID"), "7");

  platform_.Reset();
  // Without an app id there is just the global list to ask, so its failure is the result.
  platform_.On("GET", "series", FakeAnswer::Text(500, "down"));
  EXPECT_EQ(client_->FindSeriesByName("", "Saga", "tok").error().what(),
            "API request failed with status: 500, body: down");
}

TEST_F(ReferencesTest, SeriesSearchReadsEveryPage) {
  // 120 matches in pages of 50: a name shared by more series than one page
  // holds must not hide the rest.
  platform_.OnHandler("GET", "apps/7/series", Paged(120, 50));
  auto found = client_->FindSeriesByName("7", "Saga", "tok");
  ASSERT_TRUE(found.has_value()) << found.error().what();
  EXPECT_EQ(found->size(), 120u);
  EXPECT_EQ(platform_.request_count(), 3u);
  EXPECT_EQ(platform_.requests()[2].query, "filter%5Bname%5D=Saga&page%5Bnumber%5D=3&page%5Bsize%5D=50");

  // A failed later page fails the app's list rather than giving a part.
  platform_.Reset();
  platform_.OnQuery("GET", "apps/7/series", "filter%5Bname%5D=Saga&page%5Bnumber%5D=1&page%5Bsize%5D=50",
                    {FakeAnswer::Json(200, FakePlatform::Collection(std::vector<Value>(
                                                50, FakePlatform::Resource("1", "series"))))});
  // Answers the app's later pages, as the route above matches page 1 alone. The differing texts
  // show whose error is returned: that of the global list, asked after the app's list failed.
  platform_.On("GET", "apps/7/series", FakeAnswer::Text(500, "down"));
  platform_.On("GET", "series", FakeAnswer::Text(500, "down too"));
  auto failed = client_->FindSeriesByName("7", "Saga", "tok");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "API request failed with status: 500, body: down too");
}

TEST_F(ReferencesTest, ContributionListPages) {
  platform_.OnHandler("GET", "title-contributions", Paged(120));
  auto list = client_->ListTitleContributions("7", " 42 ", "tok");
  ASSERT_TRUE(list.has_value()) << list.error().what();
  EXPECT_EQ(list->size(), 120u);
  EXPECT_EQ(platform_.requests()[1].query, "filter%5BtitleId%5D=42&page%5Bnumber%5D=2&page%5Bsize%5D=100");
  EXPECT_EQ(client_->ListTitleContributions("7", " ", "tok").error().what(),
            "title id is required to list title contributions");
}

TEST(ContributionTest, PersonAndRole) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(TitleContributionPersonRole(Value{{"relationships", {{"person", {{"data", {{"id", "17"}}}}}}}}),
            (P{"17", ""}));
  // A numeric id reads "17" without a decimal part, and the role is trimmed but keeps its
  // capitals. No default role is filled in here; ContributionPersonRoleKey does that.
  EXPECT_EQ(TitleContributionPersonRole(Value{{"attributes", {{"person_id", 17.0}, {"role", " Editor "}}}}),
            (P{"17", "Editor"}));
  EXPECT_EQ(TitleContributionPersonRole(Value{{"attributes", {{"role", nullptr}}}}), (P{"", ""}));
  EXPECT_EQ(TitleContributionPersonRole(Value()), (P{"", ""}));
}

// Duplicates are recognised by the wording of the message, without regard to case, and not by the
// status: the first error row is a 500 and still counts, since SQLSTATE 23000 stands for an
// integrity constraint violation.
TEST(ContributionTest, DuplicateErrorTable) {
  struct Case {
    std::optional<Error> err;
    bool want;
  };
  std::vector<Case> cases = {
      {std::nullopt, false},
      {Error("Vantyr create title contribution failed with status 500: SQLSTATE[23000]: x"), true},
      {Error("The person has already been taken"), true},
      {Error("Duplicate entry"), true},
      {Error("record already exists"), true},
      {Error("violates UNIQUE constraint"), true},
      {Error("Integrity constraint violation"), true},
      {Error("person 17 not found"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDuplicateContributionError(c.err), c.want) << (c.err ? c.err->what() : "");
}

}  // namespace
}  // namespace tidemill::vantyr
