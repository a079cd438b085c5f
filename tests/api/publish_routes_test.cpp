// The push and link routes over the real Server and a fake platform that
// keeps records.
#include <gtest/gtest.h>
#include <httplib.h>

#include "http_fixture.h"
#include "service_fixture.h"
#include "support/fake_platform.h"
#include "support/fake_platform_store.h"
#include "titles/manager.h"

namespace tidemill::api {
namespace {

using testing::ParsedBody;
using testing::RunningServer;
using testing::SendBody;
using testing::ServiceTree;

// Drives the push and sync routes through a real HTTP server whose platform calls land on an
// in-process fake, then checks both the JSON answer and the records left behind. Each test saves a
// two-track project, posts to a route and compares the reply with the fake's store or the project
// on disk. The server, its client and the fakes belong to the fixture and are built anew for each
// test, so remembered tokens and stored records do not leak between tests.
constexpr const char* kSignInFirst = "authentication required; sign in with your Vantyr account first";

class PublishRoutesTest : public ::testing::Test {
 protected:
  // The platform address goes into the config before the server is built from it, and the client
  // comes last because it needs the running server.
  void SetUp() override {
    tree_.config()->vyn.api_url = platform_.base_url();
    server_ = tree_.NewTestServer();
    run_ = std::make_unique<RunningServer>(server_);
    cli_ = run_->Client();
  }
  // A project with one uploaded track and one not.
  void SaveProject(const std::string& slug) {
    // The manager used below comes from the title services, so they are started first. A failed
    // ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(server_->app().initTitleServices());
    titles::Project p{.slug = slug,
                      .app_id = "7",
                      .title = "Book",
                      .tracks = {titles::Track{.id = "t1", .chapter_number = 1, .title = "One", .media_type = "audio",
                                               .remote_media_id = "m1"},
                                 titles::Track{.id = "t2", .chapter_number = 2, .title = "Two", .media_type = "audio"}}};
    ASSERT_TRUE(server_->app().titleServices().manager->SaveProject(p));
  }
  // An empty body sends no Content-Type and an empty token sends no Authorization header, which is
  // how tests act as a signed-out client. The result is empty when the transport fails, so it is
  // checked before being dereferenced.
  httplib::Result Post(const std::string& path, const std::string& body = "", const std::string& token = "") {
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    if (!body.empty()) {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
    return cli_->send(req);
  }

  // Members are destroyed in reverse order: the client and the running server go before the fakes
  // and the tree they use. store_ is built on platform_, so it must stay declared after it.
  ServiceTree tree_;
  tidemill::testing::FakePlatform platform_;
  tidemill::testing::FakePlatformStore store_{platform_};
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunningServer> run_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(PublishRoutesTest, PushWithoutAnyTokenIsRefusedFirst) {
  // No such project exists, so 401 rather than 404 shows that the token is checked before the
  // project is looked up.
  auto res = Post("/api/v1/titles/nothing-here/push");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(ParsedBody(res), (json::Json{{"error", kSignInFirst}}));
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(PublishRoutesTest, PushReportsPushedAndSkippedChapters) {
  SaveProject("book");
  auto res = Post("/api/v1/titles/book/push", "", "tok");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json::Json body = ParsedBody(res);
  const std::string title = store_.All("titles").at(0)["id"];
  EXPECT_EQ(body["data"]["remote_id"], title);
  EXPECT_EQ(body["people_linked"], 0);
  EXPECT_FALSE(body.contains("chapter_errors"));
  const std::string chapter = store_.All("chapters").at(0)["id"];
  // Only t1 carries a remote media id, so it alone becomes a chapter, while t2 is listed as
  // skipped with its reason.
  EXPECT_EQ(body["chapters"]["pushed"],
            (json::Json::parse(R"([{"chapter_id":")" + chapter + R"(","title":"One","track_id":"t1"}])")));
  EXPECT_EQ(body["chapters"]["skipped"],
            (json::Json::parse(R"([{"reason":"no remote media id — transcode and upload first","title":"Two","track_id":"t2"}])")));
  EXPECT_EQ(store_.All("chapters").size(), 1u);  // the pass updates the engine's chapter
  // The push's bearer token is remembered by the session after the request ends.
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "tok");
}

TEST_F(PublishRoutesTest, FailedChapterIsListedAndTheAnswerIsStillOK) {
  SaveProject("book");
  // Each call arms a single failure, and one push posts the chapter twice, so both attempts must
  // fail for the error to reach the answer.
  store_.FailOnce("POST", "chapters", 500, "storage full");  // the engine's push
  store_.FailOnce("POST", "chapters", 500, "storage full");  // the chapter pass
  auto res = Post("/api/v1/titles/book/push", "", "tok");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json::Json body = ParsedBody(res);
  ASSERT_EQ(body["chapter_errors"].size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test: the error must open
  // with the track's title.
  EXPECT_EQ(body["chapter_errors"][0].get<std::string>().rfind("One: ", 0), 0u) << body["chapter_errors"];
  EXPECT_TRUE(body["chapters"]["pushed"].empty());
}

// A captioned track's push reaches the server's caption sync (with no caption
// files yet there is nothing to upload), and its outcome is recorded.
TEST_F(PublishRoutesTest, PushOfCaptionedTrackRecordsTheCaptionSync) {
  SaveProject("book");
  auto manager = server_->app().titleServices().manager;
  ASSERT_TRUE(manager->UpdateTrack("book", "t1", [](titles::Track& t) -> Status {
    t.metadata["captions_status"] = "completed";
    // A stale error is planted so that the test can see a successful sync erase it.
    t.metadata["captions_sync_error"] = "earlier failure";
    return Ok();
  }));
  auto res = Post("/api/v1/titles/book/push", "", "tok");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto project = manager->LoadProject("book");
  ASSERT_TRUE(project);
  const titles::Track& t1 = project->tracks.at(0);
  EXPECT_EQ(t1.metadata.at("captions_vantyr_synced"), "1");
  EXPECT_FALSE(t1.metadata.contains("captions_sync_error"));
  // The track without captions is never synced.
  EXPECT_FALSE(project->tracks.at(1).metadata.contains("captions_vantyr_synced"));
}

TEST_F(PublishRoutesTest, LinkAnswers) {
  SaveProject("book");
  std::string title = store_.Add("titles", {{"title", "Live"}, {"status", "published"}});
  // Sent without a token, yet the answer is 400: the body is checked before sign-in. The next
  // requests show the token check coming before the project lookup.
  auto no_id = Post("/api/v1/titles/book/sync", R"({"remote_uuid":"u"})");
  EXPECT_EQ(no_id->status, 400);
  EXPECT_EQ(ParsedBody(no_id), (json::Json{{"error", "remote_id is required"}}));
  auto no_token = Post("/api/v1/titles/book/sync", R"({"remote_id":")" + title + R"("})");
  EXPECT_EQ(no_token->status, 401);
  EXPECT_EQ(ParsedBody(no_token), (json::Json{{"error", kSignInFirst}}));

  auto missing = Post("/api/v1/titles/nobody/sync", R"({"remote_id":")" + title + R"("})", "tok");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(ParsedBody(missing), (json::Json{{"error", "title project not found"}}));

  auto linked = Post("/api/v1/titles/book/sync", R"({"remote_id":")" + title + R"(","remote_uuid":"u-1"})", "tok");
  ASSERT_EQ(linked->status, 200) << linked->body;
  json::Json body = ParsedBody(linked);
  EXPECT_EQ(body["data"]["remote_id"], title);
  EXPECT_EQ(body["data"]["remote_uuid"], "u-1");
  // Linking also runs the chapter pass, so t1 is pushed by this one request.
  EXPECT_EQ(body["chapters"]["pushed"].size(), 1u);
  // The title was already published on the platform, and linking must not change that status.
  EXPECT_EQ((*store_.Get("titles", title))["attributes"]["status"], "published");
}

}  // namespace
}  // namespace tidemill::api
