/*
 * Exercises the title search from the request addresses to the page handed back. A search tries
 * its candidate addresses in turn, may fall back to a guest path without the token, and then
 * either keeps the platform's paging or cuts the page locally. The catalogue listing reads page
 * after page, and the ISBN lookup searches first and then goes through the catalogue. Separate
 * tables pin the pagination, filter and ISBN helpers on plain values. Routes left unregistered
 * answer 404, which several tests rely on to move the client to its next step.
 */
#include "vantyr/search.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "vantyr/platform_test.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {
namespace {

using models::RemoteTitlesQuery;
using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;

// Ids and titles count up from the first argument, so a test can tell which slice came back; a
// count of 0 gives an empty list. No "meta" is set here, and tests that want server paging add it.
Value Titles(int from, int count) {
  std::vector<Value> data;
  for (int i = from; i < from + count; ++i) {
    data.push_back(FakePlatform::Resource(std::to_string(i), "titles", {{"title", "Title " + std::to_string(i)}}));
  }
  return FakePlatform::Collection(data);
}

using SearchTest = PlatformTest;

TEST_F(SearchTest, CandidateURLsAreSentByteForByte) {
  auto r = client_->SearchRemoteTitles({.app_id = "7", .search = "abc", .page = 1, .per_page = 20}, "tok");
  ASSERT_FALSE(r.has_value());  // both 404, the guest fallback finds nothing
  auto targets = Targets();
  ASSERT_GE(targets.size(), 2u);
  // With an app and a search text the search address comes first and the app's list second, both
  // with escaped brackets and keys in alphabetical order.
  EXPECT_EQ(targets[0],
            "/api/v1/search?app_id=7&filter%5Bkeyword%5D=abc&filter%5Btypes%5D=titles&page%5Bnumber%5D=1"
            "&page%5Bsize%5D=20");
  EXPECT_EQ(targets[1], "/api/v1/apps/7/titles?filter%5Bname%5D=abc&page%5Bnumber%5D=1&page%5Bsize%5D=20");
  auto first = platform_.requests()[0];
  EXPECT_EQ(first.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(first.Header("X-App-ID"), "7");
  EXPECT_EQ(first.Header("Content-Type"), "application/vnd.api+json");
  EXPECT_NE(log_text_->str().find("Searching remote titles: " + platform_.api_url() + "/search?"), std::string::npos);
}

TEST_F(SearchTest, ClampsPagingAndTriesOnlyTheListWithACategory) {
  platform_.On("GET", "titles", FakeAnswer::Json(200, Titles(1, 0)));
  // Page 0 becomes 1 and a size of 0 becomes 20; the 500 in the next call is cut to 100.
  ASSERT_TRUE(client_->SearchRemoteTitles({.page = 0, .per_page = 0}, "t").has_value());
  ASSERT_TRUE(client_->SearchRemoteTitles({.page = 1, .per_page = 500}, "t").has_value());
  // With a category the search address is left out even though there is a search text, so three
  // calls make three requests. Blanks in the query are sent as plus signs.
  ASSERT_TRUE(client_->SearchRemoteTitles({.category_id = "c 1", .search = "a b"}, "t").has_value());
  auto targets = Targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/api/v1/titles?page%5Bnumber%5D=1&page%5Bsize%5D=20");
  EXPECT_EQ(targets[1], "/api/v1/titles?page%5Bnumber%5D=1&page%5Bsize%5D=100");
  EXPECT_EQ(targets[2],
            "/api/v1/titles?filter%5Bcategories%5D=c+1&filter%5Bname%5D=a+b&page%5Bnumber%5D=1&page%5Bsize%5D=20");
}

TEST_F(SearchTest, AppIDIsOneEscapedPathSegment) {
  platform_.On("GET", "apps/a%2F..%2Fx/titles", FakeAnswer::Json(200, Titles(1, 1)));
  // Unescaped, this id would address another app, as "apps/a/../x/titles" folds to
  // "apps/x/titles".
  auto r = client_->SearchRemoteTitles({.app_id = "a/../x"}, "t");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(r->data.size(), 1u);
}

// The search address answers 404, but the empty list that follows is a valid answer, so the result
// is neither an error nor a guest lookup. total_pages is 1 even for a total of 0.
TEST_F(SearchTest, NotFoundThenEmptyListGivesAnEmptyFirstPage) {
  platform_.On("GET", "apps/7/titles", FakeAnswer::Json(200, {{"data", Value::array()}}));
  auto r = client_->SearchRemoteTitles({.app_id = "7", .search = "abc"}, "tok");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_TRUE(r->data.empty());
  EXPECT_EQ(r->page, 1);
  EXPECT_EQ(r->total, 0);
  EXPECT_EQ(r->total_pages, 1);
  EXPECT_EQ(platform_.request_count(), 2u);  // no guest fallback
}

TEST_F(SearchTest, LocalPageCutWithoutServerPaging) {
  platform_.On("GET", "titles", FakeAnswer::Json(200, Titles(1, 45)));
  // Without "meta" the 45 records are taken as the whole list and cut locally: page 2 of 20 covers
  // positions 20 to 39, ids 21 to 40, and 45 / 20 rounds up to 3 pages. Page 4 would start at
  // position 60, so it is empty but keeps the total.
  auto r = client_->SearchRemoteTitles({.page = 2, .per_page = 20}, "t");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->data.size(), 20u);
  EXPECT_EQ(r->data.front().id, "21");
  EXPECT_EQ(r->data.back().id, "40");
  EXPECT_EQ(r->total, 45);
  EXPECT_EQ(r->total_pages, 3);
  auto past = client_->SearchRemoteTitles({.page = 4, .per_page = 20}, "t");
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->data.empty());
  EXPECT_EQ(past->total, 45);
}

TEST_F(SearchTest, ServerPagedAnswerStaysWhole) {
  Value doc = Titles(1, 100);
  // A total in "meta" marks the answer as one page of a longer list, so the data is left uncut and
  // 250 / 100 rounds up to 3 pages.
  doc["meta"] = {{"total", 250}};
  platform_.On("GET", "titles", FakeAnswer::Json(200, doc));
  auto r = client_->SearchRemoteTitles({.page = 1, .per_page = 100}, "t");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data.size(), 100u);
  EXPECT_EQ(r->total, 250);
  EXPECT_EQ(r->total_pages, 3);
}

// extractPagination gets page 2, size 20 and a count of 45 as defaults for whatever the meta does
// not supply, so {2, 20, 45, 3} means nothing was read. hasServerPagination asks a different
// question, whether a total or page count is present, so a null or text value makes it true while
// the numbers stay at their defaults.
TEST(ExtractPaginationTest, Table) {
  struct Case {
    const char* name;
    Value meta;
    Pagination want;
    bool server;
  };
  // Page counts round up: 250 / 20 gives 13. A fraction is cut, 250.9 to 250. A total inside the
  // nested page block beats the one beside it, 250 over 9.
  std::vector<Case> cases = {
      {"no meta", Value::object(), {2, 20, 45, 3}, false},
      {"top level total", {{"total", 250}}, {2, 20, 250, 13}, true},
      {"top level all", {{"total", 250.9}, {"total_pages", 5}, {"page", 3}, {"per_page", 50}}, {3, 50, 250, 5}, true},
      {"nested page wins",
       {{"total", 9}, {"page", {{"total", 250}, {"current-page", 2}, {"per-page", 100}, {"last-page", 3}}}},
       {2, 100, 250, 3},
       true},
      {"text total counts as paged but is not read", {{"total", "250"}}, {2, 20, 45, 3}, true},
      {"total_pages null", {{"total_pages", nullptr}}, {2, 20, 45, 3}, true},
      {"nested page without total", {{"page", {{"current-page", 4}}}}, {4, 20, 45, 3}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractPagination(c.meta, 2, 20, 45), c.want) << c.name;
    EXPECT_EQ(hasServerPagination(c.meta), c.server) << c.name;
  }
}

TEST(FilterRemoteTitlesTest, CategoryAndSearchRules) {
  std::vector<Value> records = {
      FakePlatform::Resource("1", "titles", {{"description", "All about ABC"}}),
      FakePlatform::Resource("2", "titles", {{"category_ids", {12, 13}}}),
      FakePlatform::Resource("3", "titles", {{"category_id", 12}}),
      FakePlatform::Resource("4", "titles", {{"categories", {{{"id", 12}}, "x"}}}),
      {{"id", "5"}},
  };
  auto ids = [](const std::vector<Value>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(MemberText(r, "id"));
    return out;
  };
  EXPECT_EQ(ids(filterRemoteTitles(records, {.search = "abc"})), (std::vector<std::string>{"1"}));
  // The category is compared as text with the entries of "category_ids" and "categories", where an
  // entry may be a map with an id or a plain string. Record 3, which has just a single
  // "category_id", is not matched.
  EXPECT_EQ(ids(filterRemoteTitles(records, {.category_id = "12"})), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(ids(filterRemoteTitles(records, {.category_id = "x"})), (std::vector<std::string>{"4"}));
  EXPECT_EQ(filterRemoteTitles(records, {.search = "   "}).size(), records.size());
  // A missing value reads "<nil>" in the text form.
  EXPECT_EQ(ids(filterRemoteTitles(records, {.search = "<nil>"})).size(), 5u);
}

TEST_F(SearchTest, GuestFallbackWhenBothCandidatesFail) {
  platform_.On("GET", "search", FakeAnswer::Errors(401, "Unauthorized"));
  platform_.On("GET", "apps/7/titles", FakeAnswer::Errors(401, "Unauthorized"));
  platform_.On("GET", "guest/apps", FakeAnswer::Json(200, FakePlatform::Collection({FakePlatform::Resource("9", "apps")})));
  // The token path and the guest path both ask for apps/7/titles. The guest request sends literal
  // brackets and no name filter, so this query catches it alone, while the token request still
  // meets the 401 above.
  platform_.OnQuery("GET", "apps/7/titles", "page[number]=1&page[size]=100",
                    {FakeAnswer::Json(200, {{"data",
                                             {{{"id", "1"}, {"attributes", {{"title", "abc one"}}}},
                                              {{"id", "2"}, {"attributes", {{"title", "abc two"}, {"app_id", "x"}}}},
                                              {{"id", "3"}, {"attributes", {{"title", "other"}}}}}}})});
  auto r = client_->SearchRemoteTitles({.app_id = "7", .search = "abc", .page = 1, .per_page = 1}, "tok");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  // The third title does not contain "abc", so two remain, and a size of 1 makes two pages. The
  // fallback fills in the type and the app id where a record lacks them.
  EXPECT_EQ(r->total, 2);
  EXPECT_EQ(r->total_pages, 2);
  ASSERT_EQ(r->data.size(), 1u);
  EXPECT_EQ(r->data[0].id, "1");
  EXPECT_EQ(r->data[0].type, "titles");
  EXPECT_EQ(r->data[0].attributes.at("app_id"), "7");
  // No token on the guest path.
  for (const auto& req : platform_.requests()) {
    if (req.path.starts_with("/api/v1/guest") || req.query.starts_with("page[")) {
      EXPECT_FALSE(req.HasHeader("Authorization")) << req.target;
    }
  }
  auto second = client_->SearchRemoteTitles({.app_id = "7", .search = "abc", .page = 2, .per_page = 1}, "tok");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data.at(0).attributes.at("app_id"), "x");  // kept when present
}

TEST_F(SearchTest, FallbackWithNothingReturnsTheLastCandidateError) {
  platform_.On("GET", "titles", FakeAnswer::Text(500, "boom"));
  platform_.On("GET", "guest/apps", FakeAnswer::Json(200, FakePlatform::Collection({})));
  auto r = client_->SearchRemoteTitles({}, "tok");
  ASSERT_FALSE(r.has_value());
  // The guest path yields nothing, so the caller gets the error of the failed list request instead
  // of an empty result.
  EXPECT_EQ(r.error().what(), "API request failed with status: 500, body: boom");
}

TEST_F(SearchTest, RequiresAToken) {
  // A missing token is refused up front: the guest path is a fallback for failed requests, not a
  // way to search without a token.
  auto r = client_->SearchRemoteTitles({}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "authentication required");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(SearchTest, ListAllAppTitlesPagesUntilTotalPages) {
  Value p1 = Titles(1, 100), p2 = Titles(101, 100), p3 = Titles(201, 30);
  // 230 titles at 100 a page make 3 pages, and that count ends the reading without a fourth
  // request.
  for (Value* p : {&p1, &p2, &p3}) (*p)["meta"] = {{"total", 230}};
  (*(&p1))["data"][0]["relationships"] = {{"app", {{"data", {{"id", "7"}}}}}};
  platform_.On("GET", "apps/7/titles", {FakeAnswer::Json(200, p1), FakeAnswer::Json(200, p2), FakeAnswer::Json(200, p3)});
  auto all = client_->ListAllAppTitles("7", "tok");
  ASSERT_TRUE(all.has_value()) << all.error().what();
  EXPECT_EQ(all->size(), 230u);
  EXPECT_EQ(platform_.request_count(), 3u);
  EXPECT_TRUE((*all)[0].contains("relationships"));
  EXPECT_FALSE((*all)[1].contains("relationships"));
  EXPECT_EQ(platform_.requests()[2].query, "page%5Bnumber%5D=3&page%5Bsize%5D=100");
}

TEST_F(SearchTest, ListAllAppTitlesReadsBeyondFiveHundredPages) {
  // A platform that serves 10 titles a page of an app with 5,010 titles:
  // 501 pages, all of them read.
  platform_.OnHandler("GET", "apps/7/titles", [](const tidemill::testing::RecordedRequest& r) {
    auto pos = r.query.find("page%5Bnumber%5D=");
    // 17 is the length of "page%5Bnumber%5D=", and stoi stops at the "&" after the digits.
    int page = std::stoi(r.query.substr(pos + 17));
    Value doc = Titles((page - 1) * 10 + 1, 10);
    // The total is counted against the requested size of 100: 50100 / 100 is 501 pages. Pages of
    // 10, shorter than asked for, must not be taken as the end.
    doc["meta"] = {{"total", 50100}};
    return FakeAnswer::Json(200, doc);
  });
  auto all = client_->ListAllAppTitles("7", "tok");
  ASSERT_TRUE(all.has_value()) << all.error().what();
  EXPECT_EQ(all->size(), 5010u);
  EXPECT_EQ(platform_.request_count(), 501u);
}

TEST_F(SearchTest, ListAllAppTitlesIsAllOrNothing) {
  // A total of 1000 promises 10 pages. The same page twice does not end this list; the third
  // request fails, and the 200 records read so far are given up.
  Value p = Titles(1, 100);
  p["meta"] = {{"total", 1000}};
  platform_.On("GET", "apps/7/titles",
               {FakeAnswer::Json(200, p), FakeAnswer::Json(200, p), FakeAnswer::Text(500, "down")});
  platform_.On("GET", "guest/apps", FakeAnswer::Text(500, "down"));
  auto all = client_->ListAllAppTitles("7", "tok");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().what(), "API request failed with status: 500, body: down");
  EXPECT_EQ(client_->ListAllAppTitles("", "tok").error().what(), "app_id is required");
  EXPECT_EQ(client_->ListAllAppTitles("7", "").error().what(), "authentication required");
}

// Both sides are reduced to digits and X before comparing, and one matching key among several is
// enough, as "222" shows. Two empty values do not match.
TEST(ISBNTest, MatchingTable) {
  struct Case {
    Value attributes;
    const char* isbn;
    bool want;
  };
  // The number 9781234567897.0 is read without a decimal part, and true is not read as an ISBN, so
  // that row matches through "ean13".
  std::vector<Case> cases = {
      {{{"isbn13", 9781234567897.0}}, "978-1-234-56789-7", true},
      {{{"isbn", "0-306-40615-x"}}, "030640615X", true},
      {{{"ean", "9781234567897"}}, " 978 1234567897 ", true},
      {{{"ISBN", "978X1234"}}, "978x1234", true},
      {{{"isbn", ""}}, "", false},
      {{{"isbn", ""}}, "978", false},
      {{{"isbn", true}, {"ean13", "978"}}, "978", true},
      {{{"isbn", "111"}, {"isbn_13", "222"}}, "222", true},
      {{{"isbn", "978١"}}, "978", true},  // non-ASCII digits are dropped
      {Value::object(), "978", false},
      {Value(), "978", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteISBNMatches(c.attributes, c.isbn), c.want) << c.attributes.dump();
  // The digits 97 and 8 stay, the hyphen, blanks and "abc" go, x becomes X, and then 9 and X
  // follow.
  EXPECT_EQ(stripISBNChars(" 97-8 abc x9X "), "978X9X");
}

TEST_F(SearchTest, FindTitleByISBNSearchesThenListsTheCatalogue) {
  // The search succeeds with nothing, which leads on to the app's catalogue, where title 2 matches
  // once the hyphens are dropped. The search query itself is just trimmed, so the hyphens are
  // still sent.
  platform_.On("GET", "search", FakeAnswer::Json(200, {{"data", Value::array()}, {"meta", {{"total", 0}}}}));
  Value list = FakePlatform::Collection({FakePlatform::Resource("1", "titles", {{"isbn", "111"}}),
                                         FakePlatform::Resource("2", "titles", {{"isbn13", 9781234567897.0}})});
  platform_.On("GET", "apps/7/titles", FakeAnswer::Json(200, list));
  auto t = client_->FindTitleByISBN("7", " 978-1-234-56789-7 ", "tok");
  ASSERT_TRUE(t.has_value()) << t.error().what();
  EXPECT_EQ((*t)["id"], "2");
  EXPECT_EQ(platform_.requests()[0].query,
            "app_id=7&filter%5Bkeyword%5D=978-1-234-56789-7&filter%5Btypes%5D=titles&page%5Bnumber%5D=1"
            "&page%5Bsize%5D=50");
  auto none = client_->FindTitleByISBN("7", "999", "tok");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "no remote title found for isbn 999");
  EXPECT_EQ(client_->FindTitleByISBN("7", "  ", "tok").error().what(), "isbn is required");
}

TEST_F(SearchTest, FindTitleByISBNWithoutTokenMakesNoRequest) {
  auto t = client_->FindTitleByISBN("7", "978", "");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().what(), "authentication required");
  EXPECT_EQ(platform_.request_count(), 0u);
}

}  // namespace
}  // namespace tidemill::vantyr
