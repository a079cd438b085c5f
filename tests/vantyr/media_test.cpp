/*
 * Checks how the client finds a playable address in a media record and how it creates, updates and
 * reads such records. The plain tests feed records and strings straight to free functions. The
 * fixture tests register answers on platform_, call client_, then compare the returned value or
 * error with the requests and log lines that were kept. Answers must be registered before the call
 * that needs them, and requests are read by index in order of arrival.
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

// The rows pin a search order: keys directly in "attributes", then blocks nested in it, then the
// top level. A value that does not look like a media address is passed over instead of ending the
// search, and an empty result means none was found.
TEST(PlaybackURLTest, Table) {
  struct Case {
    std::string name;
    Value record;
    std::string want;
  };
  // In the second row "Chapter one" has no scheme, slash or media ending, so the search goes on to
  // "hls_url". In "blocks in order" the files block wins although playback is written first.
  std::vector<Case> cases = {
      {"missing record", Value(), ""},
      {"label passed over for hls_url",
       {{"attributes", {{"url", "Chapter one"}, {"hls_url", "https://cdn.example/a/master.m3u8"}}}},
       "https://cdn.example/a/master.m3u8"},
      {"capital scheme kept", {{"attributes", {{"url", "HTTPS://CDN.example/x"}}}}, "HTTPS://CDN.example/x"},
      {"top-level s3 url", {{"attributes", {{"title", "x"}}}, {"url", "s3://bucket/key.mp4"}}, "s3://bucket/key.mp4"},
      {"nested attributes before top level",
       {{"attributes", {{"playback", {{"hls_url", "https://a.example/p.m3u8"}}}}}, {"url", "https://top.example/x"}},
       "https://a.example/p.m3u8"},
      {"trimmed mp3 with a blank", {{"attributes", {{"path", "  my file.mp3  "}}}}, "my file.mp3"},
      {"two words and a slash", {{"attributes", {{"path", "media/track"}}}}, "media/track"},
      {"single word refused", {{"attributes", {{"path", "track"}}}}, ""},
      {"numeric url passed over", {{"attributes", {{"url", 5}, {"src", "https://x.example/s"}}}}, "https://x.example/s"},
      {"key order", {{"attributes", {{"public_url", "https://b/1"}, {"file_url", "https://a/1"}}}}, "https://a/1"},
      {"top key before nested block",
       {{"attributes", {{"download_url", "https://d/1"}, {"urls", {{"url", "https://u/1"}}}}}}, "https://d/1"},
      {"blocks in order",
       {{"attributes", {{"playback", {{"url", "https://p/1"}}}, {"files", {{"url", "https://f/1"}}}}}}, "https://f/1"},
      {"blank text passed over", {{"attributes", {{"url", "   "}, {"media_url", "x.m3u8"}}}}, "x.m3u8"},
      {"attributes not a map", {{"attributes", "https://no"}, {"stream_url", "https://yes"}}, "https://yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaybackURLFromMediaItem(c.record), c.want) << c.name;
}

// A blank does not rule out a name with a media ending, as "a b.mp4" shows, but it does rule out a
// bare path: "a/b" passes and "a /b" does not. Schemes and endings match in either case.
TEST(LooksLikeMediaURLTest, Rules) {
  EXPECT_TRUE(looksLikeMediaURL("http://x"));
  EXPECT_TRUE(looksLikeMediaURL("S3://b/k"));
  EXPECT_TRUE(looksLikeMediaURL("song.MP3"));
  EXPECT_TRUE(looksLikeMediaURL("a b.mp4"));
  EXPECT_TRUE(looksLikeMediaURL("a/b"));
  EXPECT_FALSE(looksLikeMediaURL("a /b"));
  EXPECT_FALSE(looksLikeMediaURL("word"));
}

class MediaTest : public PlatformTest {
 protected:
  static FakeAnswer Media(int status, std::string id) {
    return FakeAnswer::Json(status, FakePlatform::Single(FakePlatform::Resource(std::move(id), "media")));
  }
};

TEST_F(MediaTest, CreateSendsTheDocumentUnchanged) {
  platform_.On("POST", "media", Media(201, "m-1"));
  Value doc = {{"data", {{"type", "media"}, {"attributes", {{"title", "T"}}}}}};
  auto id = client_->CreateMediaRecord(doc, "tok", "12");
  ASSERT_TRUE(id.has_value()) << id.error().what();
  EXPECT_EQ(*id, "m-1");
  auto r = platform_.requests().at(0);
  // Keys come out in alphabetical order, so "attributes" precedes "type" although the literal
  // above has them the other way round.
  EXPECT_EQ(r.body, R"({"data":{"attributes":{"title":"T"},"type":"media"}})");
  EXPECT_EQ(r.ClientHeaderNames(), (Names{"accept", "authorization", "content-type", "user-agent", "x-app-id"}));
  EXPECT_NE(Log().find("Creating media record at " + platform_.api_url() + "/media (app=12)"), std::string::npos);
  EXPECT_NE(Log().find("Successfully created media record m-1"), std::string::npos);
}

TEST_F(MediaTest, CreateWithoutIdInAnswerFails) {
  // A success status is not enough: without an id the caller could not address the new record, so
  // the client reports an error.
  platform_.On("POST", "media", Media(201, ""));
  auto id = client_->CreateMediaRecord({{"data", Value::object()}}, "tok", "");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().what(), "media created but response missing id");
}

TEST_F(MediaTest, CreateRefusedNamesThePermission) {
  platform_.On("POST", "media", FakeAnswer::Errors(403, "Forbidden"));
  auto id = client_->CreateMediaRecord({{"data", Value::object()}}, "tok", "12");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().what(),
            "Vantyr denied create media record (403): needs \"create media\" for app 12 (platform admins: ensure "
            "super-admin role or deploy latest Vantyr API): Forbidden");
  EXPECT_EQ(platform_.request_count(), 2u);  // the repeat without app context failed too
}

TEST_F(MediaTest, UpdateTrimsIdAndSetsDocumentIdAndType) {
  // The answer carries no id, so the expected result is the requested one after trimming.
  platform_.On("PATCH", "media/42", Media(200, ""));
  Value doc = {{"data", {{"id", 7}, {"type", "other"}, {"attributes", {{"a", 1}}}}}};
  auto id = client_->UpdateMediaRecord("  42 ", doc, "tok", "");
  ASSERT_TRUE(id.has_value()) << id.error().what();
  EXPECT_EQ(*id, "42");
  // The caller's own document is changed in place: the number 7 becomes the text "42" and "other"
  // becomes "media".
  EXPECT_EQ(doc["data"]["id"], "42");
  EXPECT_EQ(doc["data"]["type"], "media");
  auto r = platform_.requests().at(0);
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.body, R"({"data":{"attributes":{"a":1},"id":"42","type":"media"}})");
  EXPECT_NE(Log().find("Updating media record 42 at " + platform_.api_url() + "/media/42 (app=)"), std::string::npos);

  platform_.On("PATCH", "media/43", Media(200, "43b"));
  // With "data" not a map there is nowhere to put id and type, so the document must come back
  // untouched while the request still goes out. The id in the answer, "43b", wins over the
  // requested one.
  Value plain = {{"data", "not a map"}};
  auto other = client_->UpdateMediaRecord("43", plain, "tok", "");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, "43b");
  EXPECT_EQ(plain, (Value{{"data", "not a map"}}));
}

// Ids are trimmed before the check, tabs included, and a blank one is refused without contacting
// the platform.
TEST_F(MediaTest, BlankIdsFailBeforeAnyRequest) {
  Value doc = {{"data", Value::object()}};
  auto upd = client_->UpdateMediaRecord("  ", doc, "tok", "");
  ASSERT_FALSE(upd.has_value());
  EXPECT_EQ(upd.error().what(), "media id is required to update media record");
  auto get = client_->GetMedia(" \t", "", "tok");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().what(), "media id is required");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(MediaTest, GetMediaHeadersAndErrors) {
  platform_.On("GET", "media/9",
               FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource(
                                         "9", "media", {{"hls_url", "https://cdn.example/9/master.m3u8"}}))));
  // GetMedia takes the app id before the token, the reverse of the create and update calls. Both
  // are strings, so swapping them would compile.
  auto rec = client_->GetMedia(" 9 ", "12", "tok");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  EXPECT_EQ(PlaybackURLFromMediaItem(*rec), "https://cdn.example/9/master.m3u8");
  EXPECT_EQ(platform_.requests().at(0).ClientHeaderNames(), (Names{"accept", "authorization", "user-agent", "x-app-id"}));

  (void)client_->GetMedia("9", "", "");  // header set only
  // An empty token and app id drop their headers altogether instead of sending them blank.
  EXPECT_EQ(platform_.requests().at(1).ClientHeaderNames(), (Names{"accept", "user-agent"}));

  platform_.On("GET", "media/10", FakeAnswer::Errors(403, "Forbidden", "not yours"));
  auto denied = client_->GetMedia("10", "", "tok");
  ASSERT_FALSE(denied.has_value());
  // An empty app id reads "the selected app" in the message, and the detail "not yours" is shown
  // at the end in place of the title "Forbidden".
  EXPECT_EQ(denied.error().what(),
            "Vantyr denied get media (403): needs \"create media\" for app the selected app (platform admins: ensure "
            "super-admin role or deploy latest Vantyr API): not yours");

  platform_.On("GET", "media/11", FakeAnswer::Json(200, {{"data", {{"id", 11}}}}));
  auto bad = client_->GetMedia("11", "", "tok");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("failed to decode response: ")) << bad.error().what();
}

TEST_F(MediaTest, MediaIdsAreEscapedAsOneSegment) {
  // The route is registered in escaped form. Unescaped, the slash would add a path segment and the
  // question mark would start a query.
  platform_.On("PATCH", "media/a%2Fb%3Fx", Media(200, "ok"));
  Value doc = {{"data", Value::object()}};
  auto id = client_->UpdateMediaRecord("a/b?x", doc, "tok", "");
  ASSERT_TRUE(id.has_value()) << id.error().what();
  EXPECT_EQ(platform_.requests().at(0).target, "/api/v1/media/a%2Fb%3Fx");
  EXPECT_EQ(doc["data"]["id"], "a/b?x");  // the document keeps the id itself

  (void)client_->GetMedia("../titles/1", "", "tok");
  // The dots stay as they are here because the escaped slashes make them part of a longer segment.
  // Without the escaping this id would reach the titles path.
  EXPECT_EQ(platform_.requests().at(1).target, "/api/v1/media/..%2Ftitles%2F1");
  // Dot segments are escaped too, or the URL parser would fold them away.
  (void)client_->GetMedia("..", "", "tok");
  EXPECT_EQ(platform_.requests().at(2).target, "/api/v1/media/%2E%2E");
  (void)client_->GetMedia(".", "", "tok");
  EXPECT_EQ(platform_.requests().at(3).target, "/api/v1/media/%2E");
}

}  // namespace
}  // namespace tidemill::vantyr
