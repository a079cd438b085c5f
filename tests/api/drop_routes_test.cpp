// The drop-folder routes over the real Server, pandoc-made books and a fake
// platform that keeps records: upload into the drop folder, scan, and the
// import answered whole or streamed, with its sync and upload passes. The
// upload pass enqueues through a recording queue on a router of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/drop_routes.h"
#include "app/title_queueing.h"
#include "epub/fixtures.h"
#include "http/router.h"
#include "http_fixture.h"
#include "service_fixture.h"
#include "support/fake_platform.h"
#include "support/fake_platform_store.h"
#include "support/small_disk.h"
#include "titles/manager.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ParsedBody;
using testing::RunningServer;
using testing::ServiceTree;

// Calls the scan, import and upload handlers of the drop folder over HTTP and checks the answers,
// the folder's files and the records of a fake platform. SetUp starts a server on a fresh tree,
// then binds the same handlers to router_, with an upload queue that writes to uploads_; the tests
// send through cli_ to that router and reach the title manager through server_. One pandoc book is
// made for the suite, and Book copies it into the folder under an ISBN, which gives the import a
// row. Handlers run on server threads, so uploads_ is used under mu_.
constexpr const char* kSea = "9780000000019";
constexpr const char* kLand = "9780000000026";

// Splits a body at its newlines and parses the pieces. One that does not parse is kept as a JSON
// string, so the count still fits and a failed check shows the text; whatever follows the last
// newline is dropped. For example "{}\nx\ny" gives an empty object and the string "x".
std::vector<json::Json> Lines(const std::string& body) {
  std::vector<json::Json> out;
  size_t start = 0;
  for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto j = json::Parse(body.substr(start, nl - start));
    out.push_back(j ? *j : json::Json(body.substr(start, nl - start)));
  }
  return out;
}

class DropRoutesTest : public ::testing::Test {
 protected:
  // Records the uploads; every other kind is refused.
  class UploadRecorder : public app::UnwiredTitleQueueing {
   public:
    explicit UploadRecorder(DropRoutesTest* t) : t_(t) {}
    // Runs on a server thread, hence the lock. It answers Ok without sending a book anywhere. An
    // empty job leaves a trailing slash: slug "a", track "b" and job "" are recorded as "a/b/".
    Status EnqueueUpload(const std::string& slug, const std::string& track, const std::string& job) override {
      std::lock_guard<std::mutex> lock(t_->mu_);
      t_->uploads_.push_back(slug + "/" + track + "/" + job);
      return Ok();
    }

   private:
    DropRoutesTest* t_;
  };

  static void SetUpTestSuite() {
    shared_ = new tidemill::testing::TempDir();
    epub::testing::PandocBook book;
    book.chapters = epub::testing::MakeChapters(2, 1);
    auto made = epub::testing::MakePandocEPUB(*shared_ / "book.epub", book);
    ASSERT_TRUE(made) << made.error().what();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // The order counts: the platform's address goes into the config before the server is made from
  // the tree, and the title services and routes are in place before RouterServer can pass a
  // request to a handler.
  void SetUp() override {
    tree_.config()->vyn.api_url = platform_.base_url();
    server_ = tree_.NewTestServer();
    run_ = std::make_unique<RunningServer>(server_);
    ASSERT_TRUE(server_->app().initTitleServices());
    // The drop routes again, with a recording upload queue.
    auto api = router_.Group("/api/v1");
    server_->app().setTitleQueueing(std::make_shared<UploadRecorder>(this));
    api.Get("/titles/drop/scan", Bind(*server_, handleDropScan));
    api.Post("/titles/drop/import", Bind(*server_, handleDropImport));
    api.Post("/titles/drop/upload", Bind(*server_, handleDropUpload));
    routed_ = std::make_unique<http::testing::RouterServer>(router_);
    cli_ = routed_->Client();
  }
  fs::path Drop() const { return tree_ / "data" / "input"; }
  void Book(const std::string& isbn) {
    fs::create_directories(Drop());
    fs::copy_file(*shared_ / "book.epub", Drop() / (isbn + ".epub"), fs::copy_options::overwrite_existing);
  }
  // An empty token sends no Authorization header at all, which is how the tests act as a caller
  // who is not signed in.
  httplib::Result PostJSON(const std::string& path, const std::string& body, const std::string& token = "") {
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", "application/json");
    if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
    return cli_->send(req);
  }
  // Names of unfinished uploads still in the folder. The error_code overload makes a missing
  // folder read as an empty list where the plain one would throw, so an empty answer does not
  // prove that the folder exists.
  std::vector<std::string> Temps() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Drop(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".upload-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  static tidemill::testing::TempDir* shared_;
  // Members are destroyed from the last to the first: cli_ and routed_ go before router_, and run_
  // stops and joins its server before platform_ and tree_ go. Moving a member can leave a running
  // thread with something already destroyed.
  ServiceTree tree_;
  tidemill::testing::FakePlatform platform_;
  tidemill::testing::FakePlatformStore store_{platform_};
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunningServer> run_;
  http::Router router_;
  std::unique_ptr<http::testing::RouterServer> routed_;
  std::unique_ptr<httplib::Client> cli_;
  std::mutex mu_;
  std::vector<std::string> uploads_;
};

tidemill::testing::TempDir* DropRoutesTest::shared_ = nullptr;

TEST_F(DropRoutesTest, UploadKeepsBaseNamesAndListsRefusedFiles) {
  // Names are cut to their last part: "sub/dir/9780000000019.epub" is saved as
  // "9780000000019.epub". The ".." in the middle is refused without stopping the file after it.
  httplib::MultipartFormDataItems form = {
      {"files", "first", "sub/dir/9780000000019.epub", "application/epub+zip"},
      {"files", "dots", "..", "application/octet-stream"},
      {"files", "cover", "covers/cover.jpg", "image/jpeg"},
  };
  auto res = cli_->Post("/api/v1/titles/drop/upload", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(ParsedBody(res)["data"], (json::Json{{"ingest_path", Drop().string()},
                                                 {"saved", {"9780000000019.epub", "cover.jpg"}},
                                                 {"errors", {"invalid filename"}}}));
  // A second upload of the name replaces the first; an upload of nothing
  // but refused names still answers 200.
  auto again = cli_->Post("/api/v1/titles/drop/upload",
                          httplib::MultipartFormDataItems{{"file", "second", "9780000000019.epub", ""}});
  ASSERT_TRUE(again);
  EXPECT_EQ(tidemill::testing::ReadFile(Drop() / "9780000000019.epub"), "second");
  // A name of "/" has nothing left after its last slash, so it is refused; yet a file was sent,
  // which sets this apart from the form without files further down.
  auto refused = cli_->Post("/api/v1/titles/drop/upload", httplib::MultipartFormDataItems{{"files", "x", "/", ""}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(ParsedBody(refused)["data"]["saved"], json::Json::array());
  EXPECT_TRUE(Temps().empty());

  auto plain = PostJSON("/api/v1/titles/drop/upload", "{}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(ParsedBody(plain), (json::Json{{"error", "expected multipart form with files"}}));
  // This item has an empty file name, so it is sent as an ordinary form field and counts as no
  // file.
  auto none = cli_->Post("/api/v1/titles/drop/upload", httplib::MultipartFormDataItems{{"other", "v", "", ""}});
  ASSERT_TRUE(none);
  EXPECT_EQ(ParsedBody(none), (json::Json{{"error", "no files uploaded"}}));
}

// An upload that finds the disk full is the service's failure, not a bad
// form: 500 with the reason, and nothing is left behind.
TEST_F(DropRoutesTest, UploadOnAFullDiskAnswers500) {
  // The disk holds 256 << 10 = 262144 bytes and the file has 1 << 20 = 1048576, four times as
  // many, so the write must fail before its end.
  tidemill::testing::SmallDisk disk(Drop(), 256 << 10);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
  auto res = cli_->Post("/api/v1/titles/drop/upload",
                        httplib::MultipartFormDataItems{{"files", std::string(1 << 20, 'x'), "big.epub", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body;
  EXPECT_EQ(ParsedBody(res), (json::Json{{"error", "failed to save upload: no space left on device"}}));
  EXPECT_TRUE(Temps().empty());
}

TEST_F(DropRoutesTest, UploadCutMidwayLeavesNothing) {
  fs::create_directories(Drop());
  http::testing::RawConn conn(routed_->port());
  ASSERT_TRUE(conn.connected());
  // The request announces 1000000 bytes but sends about 64 KiB, with no closing boundary, so the
  // server is still inside the file's data when the sending side closes.
  const std::string part =
      "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"9780000000019.epub\"\r\n\r\n" +
      std::string(64 * 1024, 'x');
  ASSERT_TRUE(conn.Send("POST /api/v1/titles/drop/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n" +
                        part));
  std::this_thread::sleep_for(100ms);
  conn.CloseWrite();
  bool closed = false;
  (void)conn.ReadUntilClosed(5s, &closed);
  // The connection may close before the temporary file is removed, so the check polls for up to
  // 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && !Temps().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Temps().empty());
  EXPECT_FALSE(fs::exists(Drop() / "9780000000019.epub"));
}

TEST_F(DropRoutesTest, ScanMatchesUnlessAskedNotTo) {
  Book(kSea);
  auto p = server_->app().titleServices().manager->CreateProject({.Title = "Sea", .ISBN = kSea, .AppID = "7"});
  ASSERT_TRUE(p);
  auto matched = cli_->Get("/api/v1/titles/drop/scan");
  ASSERT_TRUE(matched);
  ASSERT_EQ(matched->status, 200) << matched->body;
  EXPECT_EQ(ParsedBody(matched)["data"]["entries"][0]["existing_slug"], p->slug);
  // The value decodes to a space followed by 0, so this also checks that a leading space does not
  // stop 0 from being read as off.
  auto plain = cli_->Get("/api/v1/titles/drop/scan?match=%200");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(ParsedBody(plain)["data"]["entries"][0].contains("existing_slug"));
}

TEST_F(DropRoutesTest, RefusalsBeforeAndAfterTheStreamStarts) {
  Book(kSea);
  // The token kept by the server must not stand in for the caller's: the cases without a token
  // still expect 401 where one is required.
  server_->app().session_token().Store("remembered");
  struct Case {
    std::string body, token;
    int status;
    std::string answer;
  };
  // With stream set, the moment of the refusal decides its form. A missing sign-in is found before
  // the first line goes out, so the status is still 401; the missing app_id is found after it,
  // when 200 has been sent, and arrives as an error line. Without streaming the same app_id
  // refusal is a plain 400.
  const Case cases[] = {
      {R"({"sync_on_import": true, "stream": true})", "", 401,
       R"({"error":"authentication required to sync or upload on import; sign in with your Vantyr account first"})"},
      {R"({"match_remote": true})", "", 401, R"({"error":"authentication required to match remote titles"})"},
      {R"({"match_remote": true})", "tok", 400, R"({"error":"app_id is required to match remote titles"})"},
      {R"({"match_remote": true, "stream": true})", "tok", 200,
       "{\"type\":\"start\",\"phase\":\"importing\"}\n"
       "{\"type\":\"error\",\"message\":\"app_id is required to match remote titles\"}\n"},
      {R"({"isbns": ["9780000000999"]})", "", 400, R"({"error":"no ready EPUB/PDF rows selected for import"})"},
      {"", "", 400, R"({"error":"request body is empty"})"},
  };
  for (const auto& c : cases) {
    auto res = PostJSON("/api/v1/titles/drop/import", c.body, c.token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  EXPECT_TRUE(fs::exists(Drop() / (std::string(kSea) + ".epub")));
}

TEST_F(DropRoutesTest, StreamedImportSyncsAndQueuesUploads) {
  Book(kSea);
  Book(kLand);
  // Sea names Land as related, but Land comes later in the import and has no id on the platform
  // when Sea is first synced. That is what makes a second sync of Sea necessary.
  tidemill::testing::WriteFile(Drop() / "metadata.csv",
                               "ISBN,Title,Related ISBN\n9780000000019,Sea,9780000000026\n9780000000026,Land,\n");
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/v1/titles/drop/import";
  // The second ISBN is written with hyphens and must still select kLand's row: without them it
  // reads 9780000000026.
  req.body = R"({"app_id": "7", "create_missing": true, "apply_metadata": true, "sync_on_import": true,
                 "queue_upload": true, "stream": true, "isbns": ["9780000000019", "978-0-00-000002-6"]})";
  req.set_header("Content-Type", "application/json");
  req.set_header("Authorization", "Bearer tok");
  std::vector<std::string> arrivals;
  std::string pending;
  // Chunks need not end where lines do, so the unfinished tail stays in pending until its newline
  // comes: "ab" and then "c\nd" give the line "abc" and leave "d". Returning true keeps the
  // transfer going.
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    pending.append(data, len);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      arrivals.push_back(pending.substr(0, nl));
    }
    return true;
  };
  auto res = cli_->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
  std::string all;
  for (const auto& l : arrivals) all += l + "\n";
  std::vector<json::Json> events = Lines(all);
  // One start, then two lines each for importing, syncing and queueing, then done: 1 + 2 + 2 + 2 +
  // 1 = 8. The extra sync that carries the related edition has no line of its own.
  ASSERT_EQ(events.size(), 8u) << all;
  EXPECT_EQ(events[0], (json::Json{{"type", "start"}, {"total", 2}, {"phase", "importing"}}));
  EXPECT_EQ(events[1], (json::Json{{"type", "progress"}, {"index", 1}, {"total", 2}, {"phase", "importing"},
                                   {"isbn", kSea}, {"title", "Sea"}}));
  EXPECT_EQ(events[3]["phase"], "syncing");
  EXPECT_EQ(events[4]["phase"], "syncing");
  EXPECT_EQ(events[5]["phase"], "queueing_upload");
  EXPECT_EQ(events[6]["index"], 2);
  const json::Json& done = events[7];
  ASSERT_EQ(done["type"], "done");
  const json::Json& data = done["data"];
  EXPECT_EQ(data["imported_count"], 2);
  EXPECT_EQ(data["created_count"], 2);
  EXPECT_FALSE(data.contains("errors")) << data.dump();
  for (const auto& item : data["items"]) {
    EXPECT_EQ(item["synced"], true);
    EXPECT_EQ(item["upload_queued"], true);
    EXPECT_FALSE(item["remote_id"].get<std::string>().empty());
  }
  // Both titles are on the platform; the one with a related edition was
  // synced again to carry it, and holds it as its recommendation.
  EXPECT_EQ(store_.All("titles").size(), 2u);
  auto manager = server_->app().titleServices().manager;
  auto sea = manager->LoadProject(data["items"][0]["slug"].get<std::string>());
  ASSERT_TRUE(sea);
  ASSERT_EQ(sea->recommendations.size(), 1u);
  EXPECT_EQ(sea->recommendations[0].id, data["items"][1]["remote_id"].get<std::string>());
  EXPECT_EQ(sea->tracks.at(0).upload_status, "queued");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(uploads_[0], sea->slug + "/" + sea->tracks[0].id + "/");
}

TEST_F(DropRoutesTest, PlatformListingIsReadOncePerImport) {
  for (const char* isbn : {kSea, kLand, "9780000000033"}) Book(isbn);
  store_.Add("titles", {{"app_id", "7"}, {"title", "Platform Sea"}, {"isbn", kSea}, {"uuid", "u-sea"}});
  auto res = PostJSON("/api/v1/titles/drop/import",
                      R"({"app_id": "7", "match_remote": true, "create_missing": true})", "tok");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json::Json data = ParsedBody(res)["data"];
  EXPECT_EQ(data["items"][0]["remote_matched"], "isbn");
  EXPECT_EQ(data["items"][0]["title"], "Platform Sea");
  EXPECT_FALSE(data["items"][1].contains("remote_matched"));
  size_t listings = 0;
  for (const auto& r : platform_.requests()) {
    // Counts requests for the list and not for a single title: a path that ends in "/titles"
    // counts, one with "/titles/5" does not.
    if (r.method == "GET" && r.path.find("/titles") != std::string::npos && r.path.find("/titles/") == std::string::npos) {
      ++listings;
    }
  }
  // Reading the list anew for each of the three books would take at least three requests, so a
  // limit of two shows that one reading serves them all, while leaving room for a second page.
  EXPECT_GE(listings, 1u);
  EXPECT_LE(listings, 2u);  // one listing, read to its end
}

// A matched platform title keeps its sales flags through the sync's full
// title write.
TEST_F(DropRoutesTest, AMatchedTitleKeepsItsSalesFlags) {
  Book(kSea);
  const std::string id = store_.Add("titles", {{"app_id", "7"}, {"title", "Platform Sea"}, {"isbn", kSea},
                                               {"uuid", "u-sea"}, {"is_purchasable", true},
                                               {"is_subscription", true}});
  auto res = PostJSON("/api/v1/titles/drop/import",
                      R"({"app_id": "7", "match_remote": true, "sync_on_import": true})", "tok");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json::Json item = ParsedBody(res)["data"]["items"][0];
  EXPECT_EQ(item["remote_id"], id);
  EXPECT_EQ(item["synced"], true) << res->body;
  auto stored = store_.Get("titles", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["attributes"]["is_purchasable"], true);
  EXPECT_EQ((*stored)["attributes"]["is_subscription"], true);
  // The sync wrote to the matched record; a second title would mean that it had created one
  // instead.
  EXPECT_EQ(store_.All("titles").size(), 1u);
}

// Links in the drop folder carry nothing to the platform: the scan and the
// import name them, and the upload pass sends only the real book.
TEST_F(DropRoutesTest, LinksAreNamedAndNeverImportedOrUploaded) {
  Book(kSea);
  tidemill::testing::TempDir outside;
  tidemill::testing::WriteFile(outside.path() / "secret", "root:x:0:0:root:/root:/bin/bash\n");
  fs::create_symlink(outside.path() / "secret", Drop() / "9781000060010.pdf");
  // This link leads to a sound book and has a well-formed name, so it is being a link that must
  // keep it out.
  fs::create_symlink(*shared_ / "book.epub", Drop() / (std::string(kLand) + ".epub"));
  auto scan = cli_->Get("/api/v1/titles/drop/scan");
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->status, 200) << scan->body;
  // In name order and not in the order of creation: "9780000000026.epub" comes before
  // "9781000060010.pdf".
  const json::Json links = {std::string(kLand) + ".epub", "9781000060010.pdf"};
  EXPECT_EQ(ParsedBody(scan)["data"]["skipped_files"], links);
  EXPECT_EQ(ParsedBody(scan)["data"]["entries"].size(), 1u);

  auto res = PostJSON("/api/v1/titles/drop/import",
                      R"({"app_id": "7", "create_missing": true, "sync_on_import": true, "queue_upload": true})",
                      "tok");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json::Json data = ParsedBody(res)["data"];
  EXPECT_EQ(data["skipped_files"], links);
  ASSERT_EQ(data["items"].size(), 1u);
  EXPECT_EQ(data["items"][0]["isbn"], kSea);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(Drop() / "9781000060010.pdf"));
  EXPECT_EQ(tidemill::testing::ReadFile(outside.path() / "secret"), "root:x:0:0:root:/root:/bin/bash\n");
}

}  // namespace
}  // namespace tidemill::api
