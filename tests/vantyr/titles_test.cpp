/*
 * Runs the client's app and title lookups against a scripted fake platform and checks the results,
 * the error texts, the log and the requests that arrived. A test scripts answers by method and
 * path, calls the client, then reads back what the platform recorded. A script path without a
 * leading slash lies under /api/v1, and a path with no script answers 404, which several tests use
 * as their failing read. Reset() between cases drops earlier scripts, so each case sees its own
 * answers.
 */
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

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using Names = std::vector<std::string>;

// Builds the JSON answers of the endpoints under test, so a test spells out just the ids, UUIDs
// and attributes it depends on. platform_, client_ and Log() are inherited.
class TitlesTest : public PlatformTest {
 protected:
  // The attributes go in as given, so a test can leave the UUID out or set it to null.
  static FakeAnswer Title(std::string id, Value attributes) {
    return FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource(std::move(id), "titles", attributes)));
  }
  // A guest app list of the given app ids.
  static FakeAnswer Apps(const std::vector<std::string>& ids) {
    std::vector<Value> data;
    // An empty id still yields an entry; the app scan test uses one to see it skipped.
    for (const auto& id : ids) data.push_back({{"id", id}, {"attributes", {{"name", "App " + id}}}});
    return FakeAnswer::Json(200, FakePlatform::Collection(data));
  }
  // An app title list: (id, uuid) pairs.
  static FakeAnswer Titles(const std::vector<std::pair<std::string, std::string>>& titles) {
    std::vector<Value> data;
    for (const auto& [id, uuid] : titles) {
      // "type" sits inside the attributes and not beside the id, so a "book" at the top level of a
      // result was lifted by the client.
      data.push_back({{"id", id}, {"attributes", {{"uuid", uuid}, {"title", "Title " + id}, {"type", "book"}}}});
    }
    return FakeAnswer::Json(200, FakePlatform::Collection(data));
  }
  // OnQuery matches this text, so it has to equal the query the client sends, unescaped brackets
  // included.
  static constexpr const char* kFirstPage = "page[number]=1&page[size]=100";
};

TEST_F(TitlesTest, GetTitleByIDReadsTheGuestTitleWithoutToken) {
  platform_.On("GET", "guest/titles/42", Title("42", {{"uuid", "u-1"}, {"title", "Book"}, {"type", "audiobook"}}));
  auto t = client_->GetTitleByID("42");
  ASSERT_TRUE(t.has_value()) << t.error().what();
  EXPECT_EQ(*t, (models::VantyrTitleResponse{.id = "42", .uuid = "u-1", .title = "Book", .type = "audiobook"}));
  auto r = platform_.requests().at(0);
  // Comparing the full list of names means that any extra header, Authorization among them, fails
  // the test.
  EXPECT_EQ(r.ClientHeaderNames(), (Names{"accept", "user-agent"}));
  EXPECT_EQ(r.Header("Accept"), "application/vnd.api+json");
  EXPECT_NE(Log().find("Looking up title with ID: 42"), std::string::npos);
  EXPECT_NE(Log().find("Fetching title from: " + platform_.api_url() + "/guest/titles/42"), std::string::npos);
  EXPECT_NE(Log().find("Found title: Book (UUID: u-1)"), std::string::npos);
}

// A missing UUID, null, the text "<nil>" and empty text all count as no title, although the
// platform answered 200.
TEST_F(TitlesTest, GetTitleByIDWithoutUsableUUIDFails) {
  for (const Value& attrs : {Value{{"title", "x"}}, Value{{"uuid", nullptr}}, Value{{"uuid", "<nil>"}},
                             Value{{"uuid", ""}}}) {
    platform_.Reset();
    platform_.On("GET", "guest/titles/7", Title("7", attrs));
    auto t = client_->GetTitleByID("7");
    ASSERT_FALSE(t.has_value()) << attrs.dump();
    EXPECT_EQ(t.error().what(), "title not found with ID: 7");
  }
}

// The UUID alone makes a title usable; a missing title or type reads as empty text instead of
// failing the call.
TEST_F(TitlesTest, GetTitleByIDWithoutTitleSucceedsWithEmptyTitle) {
  platform_.On("GET", "guest/titles/7", Title("7", {{"uuid", "u-7"}}));
  auto t = client_->GetTitleByID("7");
  ASSERT_TRUE(t.has_value()) << t.error().what();
  EXPECT_EQ(t->uuid, "u-7");
  // Never "<nil>": that text would become a media record's title.
  EXPECT_EQ(t->title, "");
  EXPECT_EQ(t->type, "");
}

// A 404 gets a message of its own with the full URL, while another status is reported with its
// number and body.
TEST_F(TitlesTest, GetTitleByIDReadErrors) {
  auto missing = client_->GetTitleByID("9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "title not found at " + platform_.api_url() + "/guest/titles/9");

  platform_.On("GET", "guest/titles/9", FakeAnswer::Text(500, "oops"));
  auto failed = client_->GetTitleByID("9");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "API request failed with status: 500, body: oops");
}

// An id is escaped as one path segment: "/" becomes %2F, "?" %3F and "#" %23, while "=" stays.
// Unescaped, the part after "?" would turn into a query and "../apps" would reach another
// endpoint.
TEST_F(TitlesTest, IdsStayInsideOnePathSegment) {
  platform_.On("GET", "guest/titles/a%2Fb%3Fc=1%23x", Title("a/b", {{"uuid", "u"}}));
  auto t = client_->GetTitleByID("a/b?c=1#x");
  ASSERT_TRUE(t.has_value()) << t.error().what();
  EXPECT_EQ(platform_.requests().at(0).target, "/api/v1/guest/titles/a%2Fb%3Fc=1%23x");

  (void)client_->GetTitleByID("../apps");  // answered 404; only the target matters here
  // The dots stay as they are; escaping the slash is enough to stop the climb.
  EXPECT_EQ(platform_.requests().at(1).target, "/api/v1/guest/titles/..%2Fapps");

  (void)client_->GetTitles("1/../2 x");  // answered 404; only the target matters here
  EXPECT_EQ(platform_.requests().at(2).target, "/api/v1/apps/1%2F..%2F2%20x/titles?page[number]=1&page[size]=100");
}

// The arguments are title id, title UUID, app id and token. The guest read comes first and has no
// script here, so its 404 leads on to the authenticated path. With a token given, even that guest
// read carries it, unlike the one in GetTitleByID.
TEST_F(TitlesTest, GetRemoteTitleFallsBackToAuthenticatedRead) {
  platform_.On("GET", "titles/5", Title("5", {{"uuid", "u-5"}}));
  auto rec = client_->GetRemoteTitle("5", "", "", "tok");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  EXPECT_EQ((*rec)["id"], "5");
  // A direct read keeps the resource type "titles"; a record found by scanning an app reports its
  // attribute type instead.
  EXPECT_EQ((*rec)["type"], "titles");
  auto reqs = platform_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/guest/titles/5");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].path, "/api/v1/titles/5");
  EXPECT_EQ(reqs[1].ClientHeaderNames(), (Names{"accept", "authorization", "user-agent"}));
}

// The guest read's 500 does not surface: the call moves on to the UUID search, and the error is
// that there is no UUID to search for.
TEST_F(TitlesTest, GetRemoteTitleWithoutUUIDToFallBackOn) {
  platform_.On("GET", "guest/titles/5", FakeAnswer::Text(500, "x"));
  auto rec = client_->GetRemoteTitle("5", "", "", "");
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().what(), "title UUID is required");
  EXPECT_EQ(platform_.request_count(), 1u);  // no token: no authenticated read

  auto none = client_->GetRemoteTitle("", "", "", "tok");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "title UUID is required");
}

// Apps are scanned in list order until a title matches. App 1 fails, which is logged and passed
// over, so one broken app does not hide a title in a later one.
TEST_F(TitlesTest, GetRemoteTitleByUUIDScansTheApps) {
  platform_.On("GET", "guest/apps", Apps({"1", "", "2", "3"}));
  platform_.OnQuery("GET", "apps/1/titles", kFirstPage, {FakeAnswer::Text(500, "broken")});
  platform_.OnQuery("GET", "apps/2/titles", kFirstPage, {Titles({{"20", "u-20"}, {"21", "U-21"}})});
  platform_.OnQuery("GET", "apps/3/titles", kFirstPage, {Titles({{"30", "u-21"}})});
  auto rec = client_->GetRemoteTitle("", "u-21", "", "tok");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  // The case-different "U-21" of app 2 does not match; app 3's title does.
  EXPECT_EQ(*rec, (Value{{"id", "30"},
                         {"type", "book"},
                         {"attributes", {{"uuid", "u-21"}, {"title", "Title 30"}, {"type", "book"}}}}));
  EXPECT_NE(Log().find("Failed to fetch titles for app 1 while resolving UUID u-21: API request failed with status: 500"),
            std::string::npos)
      << Log();
  // The guest lists never carry the token; the empty app id is skipped.
  for (const auto& r : platform_.requests()) {
    EXPECT_EQ(r.ClientHeaderNames(), (Names{"accept", "content-type", "user-agent"})) << r.target;
  }
  // One app list plus the title lists of apps 1, 2 and 3.
  EXPECT_EQ(platform_.request_count(), 4u);
  // The logged count includes the entry with the empty id.
  EXPECT_NE(Log().find("Found 4 apps"), std::string::npos);
  EXPECT_NE(Log().find("Found 2 titles for app 2"), std::string::npos);
}

// The UUID argument is compared with the record id too: "70" finds the title whose UUID is "u-70".
TEST_F(TitlesTest, GetRemoteTitleByUUIDMatchesRecordIDAndGivenApp) {
  platform_.OnQuery("GET", "apps/7/titles", kFirstPage, {Titles({{"70", "u-70"}})});
  auto rec = client_->GetRemoteTitle("", "70", "7", "tok");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  EXPECT_EQ((*rec)["id"], "70");
  EXPECT_EQ(platform_.request_count(), 1u);  // the given app alone, no app list
}

TEST_F(TitlesTest, OnlyTheFirstHundredTitlesAreSearched) {
  std::vector<std::pair<std::string, std::string>> page;
  for (int i = 1; i <= 100; ++i) page.emplace_back(std::to_string(i), "u-" + std::to_string(i));
  // The platform honours the page size: title 101 is on page two, never asked for.
  platform_.OnQuery("GET", "apps/7/titles", kFirstPage, {Titles(page)});
  platform_.OnQuery("GET", "apps/7/titles", "page[number]=2&page[size]=100", {Titles({{"101", "u-101"}})});
  auto rec = client_->GetRemoteTitle("", "u-101", "7", "");
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().what(), "title not found with UUID: u-101");
  // Title 100 is the last entry of the page, so the search covers the page to its end.
  EXPECT_TRUE(client_->GetRemoteTitle("", "u-100", "7", "").has_value());
}

TEST_F(TitlesTest, GetAppsErrorsAndShapes) {
  platform_.On("GET", "guest/apps", FakeAnswer::Errors(401, "Unauthorized", "secret platform detail"));
  auto denied = client_->GetApps();
  ASSERT_FALSE(denied.has_value());
  // The exact match shows that the platform's error detail stays out of the message.
  EXPECT_EQ(denied.error().what(), "API request failed with status: 401");

  platform_.Reset();
  platform_.On("GET", "guest/apps",
               FakeAnswer::Json(200, {{"data", {{{"id", "1"}, {"attributes", {{"name", "A"}, {"description", nullptr}}}},
                                                {{"id", "2"}}}}}));
  auto apps = client_->GetApps();
  ASSERT_TRUE(apps.has_value()) << apps.error().what();
  // A null description and missing attributes both become empty text.
  EXPECT_EQ(Value(*apps), Value::array({{{"id", "1"}, {"name", "A"}, {"description", ""}},
                                        {{"id", "2"}, {"name", ""}, {"description", ""}}}));

  platform_.Reset();
  // Null is tolerated but a number is not: one name of the wrong type fails the whole list.
  platform_.On("GET", "guest/apps", FakeAnswer::Json(200, {{"data", {{{"id", "1"}, {"attributes", {{"name", 5}}}}}}}));
  auto bad = client_->GetApps();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("failed to decode response: ")) << bad.error().what();
}

// Unlike GetTitleByID, list entries keep a missing title or type as null under a present key.
// Missing attributes become an empty object, and attributes the client has no field for stay
// readable.
TEST_F(TitlesTest, GetTitlesEntries) {
  platform_.OnQuery("GET", "apps/4/titles", kFirstPage,
                    {FakeAnswer::Json(200, {{"data", {{{"id", "1"}, {"attributes", {{"type", "ebook"}, {"n", 3}}}},
                                                      {{"id", "2"}}}}})});
  auto titles = client_->GetTitles("4");
  ASSERT_TRUE(titles.has_value()) << titles.error().what();
  ASSERT_EQ(titles->size(), 2u);
  const Value& first = (*titles)[0];
  ASSERT_TRUE(first.contains("title"));
  EXPECT_TRUE(first["title"].is_null());
  EXPECT_EQ(first["type"], "ebook");
  EXPECT_EQ(first["attributes"]["n"], 3.0);
  EXPECT_EQ((*titles)[1]["attributes"], Value::object());
  EXPECT_TRUE((*titles)[1]["type"].is_null());

  // App 5 has no script, so this is the 404 path.
  auto failed = client_->GetTitles("5");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "API request failed with status: 404");
}

}  // namespace
}  // namespace tidemill::vantyr
