/*
 * Checks how the client writes titles and chapters, and how it finds the chapters of a title. The
 * write tests cover the request that is sent, the error text, and whether a failed write may still
 * have taken effect. The look-up tests follow GetTitleChapters through up to five lists in a fixed
 * order, where the first one holding chapters ends the search. Tests script answers on platform_,
 * call client_ and then read back the recorded requests; a path without a scripted answer counts
 * as not found.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_platform.h"
#include "vantyr/platform_test.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {
namespace {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;

class WritesTest : public PlatformTest {
 protected:
  // Lists method and target in the order the requests were made, so a comparison checks the
  // sequence and also that nothing extra was sent.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : platform_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  static FakeAnswer Chapters(int n) {
    std::vector<Value> data;
    for (int i = 1; i <= n; ++i) data.push_back(FakePlatform::Resource("c" + std::to_string(i), "chapters"));
    return FakeAnswer::Json(200, FakePlatform::Collection(data));
  }
};

const Value kDoc = {{"data", {{"type", "titles"}, {"attributes", {{"title", "T"}}}}}};

TEST_F(WritesTest, TitleCreateAndUpdate) {
  platform_.On("POST", "titles", FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource("9", "titles"))));
  platform_.On("PATCH", "titles/9", FakeAnswer::Errors(422, "Invalid", "title taken"));
  auto created = client_->CreateTitle("3", kDoc, "tok");
  ASSERT_TRUE(created.has_value()) << created.error().what();
  // The id is read directly from the result, so the client has already taken the record out of the
  // document's data member.
  EXPECT_EQ((*created)["id"], "9");
  auto req = platform_.requests().at(0);
  EXPECT_EQ(req.Header("X-App-ID"), "3");
  EXPECT_EQ(Value::parse(req.body), kDoc);
  auto updated = client_->UpdateTitle("9", "3", kDoc, "tok");
  ASSERT_FALSE(updated.has_value());
  // The error carries the detail, "title taken", and not the title, "Invalid". The full address
  // appears only in the log line, which wraps the same error text.
  EXPECT_EQ(updated.error().what(), "Vantyr write title failed with status 422: title taken");
  EXPECT_NE(log_text_->str().find("Title write failed at " + platform_.api_url() + "/titles/9: Vantyr write title"),
            std::string::npos);
}

// Whether a failed write may still have been carried out on the platform:
// not when it was refused (4xx) or never sent, but when it failed on the
// platform's side or got no answer in time.
TEST_F(WritesTest, WhetherAFailedWriteMayHaveHappened) {
  // The answers are served in turn. A 403 leads to a second attempt, so the last answer decides:
  // 403 then 403 was refused twice, while 403 then 502 may have been carried out.
  const struct {
    std::vector<FakeAnswer> answers;
    bool may;
  } cases[] = {
      {{FakeAnswer::Errors(422, "Invalid", "title taken")}, false},
      {{FakeAnswer::Errors(401, "Unauthenticated")}, false},
      {{FakeAnswer::Errors(403, "Forbidden"), FakeAnswer::Errors(403, "Forbidden")}, false},
      {{FakeAnswer::Errors(403, "Forbidden"), FakeAnswer::Errors(502, "Bad Gateway")}, true},
      {{FakeAnswer::Errors(500, "Internal Server Error")}, true},
      {{FakeAnswer::Errors(504, "Gateway Timeout")}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answers.back().body);
    platform_.Reset();
    platform_.On("POST", "chapters", tc.answers);
    auto c = client_->CreateChapter("3", kDoc, "tok");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(VantyrClient::WriteMayHaveHappened(c.error()), tc.may) << c.error().what();
  }

  // No answer within the client's time-out.
  platform_.Reset();
  // The answer is held back for 1500 ms against a time-out of 300 ms. The request has reached the
  // platform by then, so the client cannot tell whether the write was done and must report that it
  // may have been.
  platform_.SetBeforeAnswer([](const tidemill::testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  client_->SetRequestTimeout(std::chrono::milliseconds(300));
  auto late = client_->CreateChapter("3", kDoc, "tok");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(VantyrClient::WriteMayHaveHappened(late.error())) << late.error().what();

  // Never sent: a payload that cannot be written.
  auto bad = client_->CreateChapter("3", Value{{"data", std::nan("")}}, "tok");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(VantyrClient::WriteMayHaveHappened(bad.error())) << bad.error().what();
}

TEST_F(WritesTest, ChapterWrites) {
  platform_.On("POST", "chapters", FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource("5", "chapters"))));
  // The leading space of the id reaches the path as %20. UpdateChapter takes a 204 for a failure,
  // and its error text ends after the colon because the answer has no body.
  platform_.On("PATCH", "chapters/%205", FakeAnswer{.status = 204});
  auto c = client_->CreateChapter("", kDoc, "tok");
  ASSERT_TRUE(c.has_value());
  // An empty app id leaves the header out instead of sending it without a value.
  EXPECT_FALSE(platform_.requests().at(0).HasHeader("X-App-ID"));
  auto u = client_->UpdateChapter(" 5", "", kDoc, "tok");  // the id is not trimmed
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().what(), "Vantyr update chapter failed with status 204: ");
}

TEST_F(WritesTest, GetChapter) {
  platform_.On("GET", "chapters/5", FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource("5", "chapters"))));
  platform_.On("GET", "chapters/6", FakeAnswer::Errors(403, "Forbidden"));
  // GetChapter trims the id, so " 5 " reads chapters/5, whereas UpdateChapter sends its id as
  // given.
  auto c = client_->GetChapter(" 5 ", "12", "tok");
  ASSERT_TRUE(c.has_value()) << c.error().what();
  auto req = platform_.requests().at(0);
  // A read has no body, so it must not announce a content type.
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.Header("X-App-ID"), "12");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  auto denied = client_->GetChapter("6", "12", "tok");
  // The 403 text names the app id passed by the caller, 12, and ends with the error's title
  // because this answer has no detail.
  EXPECT_EQ(denied.error().what(),
            "Vantyr denied get chapter (403): needs \"create chapters\" for app 12 (platform admins: ensure super-admin "
            "role or deploy latest Vantyr API): Forbidden");
}

TEST_F(WritesTest, GetChapterWithBlankIDMakesNoRequest) {
  auto c = client_->GetChapter("   ", "12", "tok");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().what(), "chapter ID is required");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(WritesTest, FiveLookUpsInOrderWhenAllAreEmpty) {
  // Every list answers, but with nothing in it, which drives the search through all five look-ups.
  // The result is then an error, not an empty list.
  for (const char* p : {"titles/42", "guest/chapters", "chapters", "titles/42/chapters", "media"}) {
    platform_.On("GET", p, FakeAnswer::Json(200, {{"data", Value::array()}, {"included", Value::array()}}));
  }
  auto r = client_->GetTitleChapters("42", "u/1 x", "7", "tok");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "no chapters found for title");
  // The first four look-ups go by the title id and only the media one by the second argument,
  // where the slash becomes %2F and the space a plus sign. Here the brackets of the filter names
  // are sent as they are.
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "GET /api/v1/titles/42?include=chapters",
                           "GET /api/v1/guest/chapters?filter[byTitleId]=42",
                           "GET /api/v1/chapters?filter[byTitleId]=42",
                           "GET /api/v1/titles/42/chapters",
                           "GET /api/v1/media?filter[titles]=u%2F1+x",
                       }));
  for (const auto& req : platform_.requests()) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok") << req.target;
    EXPECT_EQ(req.Header("X-App-ID"), "7") << req.target;
  }
}

TEST_F(WritesTest, WithoutTokenOnlyTheGuestListIsTried) {
  platform_.On("GET", "guest/chapters", FakeAnswer::Json(200, {{"data", Value::array()}}));
  // The second argument is given, yet the media list is not asked either: without a token, the
  // other four look-ups are skipped.
  auto r = client_->GetTitleChapters("42", "u1", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "no chapters found for title");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /api/v1/guest/chapters?filter[byTitleId]=42"}));
}

TEST_F(WritesTest, IncludedListKeepsOnlyChapterLikeTypes) {
  // Types are matched without regard to case, so Chapter and TRACKS stay and people is dropped.
  // Each kept record is cut down to id, type and attributes: relationships go, and null attributes
  // become an empty object that callers can read like any other.
  Value doc = {{"data", FakePlatform::Resource("42", "titles")},
               {"included",
                {{{"id", "1"}, {"type", "Chapter"}, {"attributes", {{"n", 1}}}, {"relationships", {{"a", 1}}}},
                 {{"id", "2"}, {"type", "people"}},
                 {{"id", "3"}, {"type", "TRACKS"}, {"attributes", nullptr}}}}};
  platform_.On("GET", "titles/42", FakeAnswer::Json(200, doc));
  auto r = client_->GetTitleChapters("42", "", "", "tok");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (Value{{"id", "1"}, {"type", "Chapter"}, {"attributes", {{"n", 1.0}}}}));
  EXPECT_EQ((*r)[1], (Value{{"id", "3"}, {"type", "TRACKS"}, {"attributes", Value::object()}}));
  // Chapters found in the first answer end the search, so the other lists are not requested.
  EXPECT_EQ(platform_.request_count(), 1u);
}

TEST_F(WritesTest, FailuresMoveOnAndTheLastErrorIsReported) {
  // The title itself is not scripted, so the first two look-ups both fail with 404 before the
  // third returns two chapters. Failures along the way leave no trace in a successful result.
  platform_.On("GET", "guest/chapters", FakeAnswer::Errors(404, "Not Found"));
  platform_.On("GET", "chapters", Chapters(2));
  auto r = client_->GetTitleChapters("42", "", "", "tok");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(r->size(), 2u);

  platform_.Reset();
  auto all = client_->GetTitleChapters("42", "u1", "", "tok");
  ASSERT_FALSE(all.has_value());
  // Nothing is scripted after the reset, so every look-up is a 404, and the address in the error
  // is that of the last one, media.
  EXPECT_EQ(all.error().what(), "not found at " + platform_.api_url() + "/media?filter[titles]=u1");
}

TEST_F(WritesTest, FailedLookUpIsNotTakenForNoChapters) {
  // Lists that are not there (404) and one that failed: the failure, not a
  // not-found, so that no caller creates a duplicate chapter.
  platform_.On("GET", "chapters", FakeAnswer::Text(503, "maintenance"));
  auto failed = client_->GetTitleChapters("42", "", "", "tok");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().IsNotFound());
  EXPECT_EQ(failed.error().what(), "API request failed with status: 503, body: maintenance");

  // One list that answered empty says the title has none.
  platform_.On("GET", "guest/chapters", FakeAnswer::Json(200, {{"data", Value::array()}}));
  auto none = client_->GetTitleChapters("42", "", "", "tok");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNotFound());
}

TEST_F(WritesTest, RecordIDIsEscapedInPathAndQuery) {
  // In the path only the slash needs escaping, as it would start a new segment, while & and = may
  // stand. In the query they would split the filter, so they become %26 and %3D. With an empty
  // second argument there is no media look-up, which leaves four requests.
  auto r = client_->GetTitleChapters("4/2&x=1", "", "", "tok");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "GET /api/v1/titles/4%2F2&x=1?include=chapters",
                           "GET /api/v1/guest/chapters?filter[byTitleId]=4%2F2%26x%3D1",
                           "GET /api/v1/chapters?filter[byTitleId]=4%2F2%26x%3D1",
                           "GET /api/v1/titles/4%2F2&x=1/chapters",
                       }));
}

}  // namespace
}  // namespace tidemill::vantyr
