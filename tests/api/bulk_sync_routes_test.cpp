// The bulk sync route over the real Server and a fake platform that keeps
// records: the whole answer at the end, the NDJSON stream read as it
// arrives, a client that leaves the stream, and the queueing the request
// asks for through a recording queue.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/bulk_sync_routes.h"
#include "app/title_queueing.h"
#include "queues/queue_manager.h"
#include "base/mutex.h"
#include "epub/fixtures.h"
#include "http/router.h"
#include "http_fixture.h"
#include "service_fixture.h"
#include "support/fake_platform.h"
#include "support/fake_platform_store.h"
#include "titles/manager.h"

namespace tidemill::api {
namespace {

using namespace std::chrono_literals;
using testing::ParsedBody;
using testing::RunningServer;
using testing::ServiceTree;

// Posts bulk sync requests over HTTP and checks the outcome in the answer, in the fake platform's
// records and in the saved projects. The base fixture joins a configuration tree, a fake platform,
// a server and a client; tests save projects, send a request, and read a whole answer or an
// EventLog filled while the stream runs. The derived fixture binds the same handler to a router of
// its own and swaps in a queueing that only records. Set-up order matters: configuration first,
// then the server, then its title services, then projects. The last test leaves HTTP aside and
// fills real work queues.
constexpr const char* kTitlesPath = "/api/v1/titles";

// The lines of a streamed answer as they arrive, for a reader on another
// thread.
class EventLog {
 public:
  // Takes the next piece of the answer; false once `stop_after` events came
  // (the client then leaves).
  bool Take(const char* data, size_t len) {
    MutexLock lock(mu_);
    pending_.append(data, len);
    // Pieces of the answer need not end at a line end, so the unfinished rest stays in pending_. A
    // piece holding one full line and half of the next adds one event, and the half is completed
    // by a later call.
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      auto parsed = json::Parse(pending_.substr(0, nl));
      // A line that does not parse is kept as a JSON string, so it still counts as an event and
      // shows up in the tests' comparisons.
      events_.push_back(parsed ? *parsed : json::Json(pending_.substr(0, nl)));
      pending_.erase(0, nl + 1);
    }
    cv_.notify_all();
    // Zero means no limit. After StopAfter(1) the first event makes 1 < 1 false, and a false
    // return tells httplib to give up the request.
    return stop_after_ == 0 || events_.size() < stop_after_;
  }
  // Waits until some event is of `type`.
  bool WaitFor(const std::string& type) {
    // The predicate takes mu_ itself through Has, so this method must not hold mu_ while waiting.
    // When the 10 seconds run out, the result is what Has finds at that moment.
    std::unique_lock<std::mutex> lock(cv_mu_);
    return cv_.wait_for(lock, 10s, [&] { return Has(type); });
  }
  bool Has(const std::string& type) const {
    MutexLock lock(mu_);
    for (const auto& e : events_) {
      if (e.value("type", "") == type) return true;
    }
    return false;
  }
  // Returns a copy, so the caller can go through the events without holding the lock while more
  // may arrive.
  std::vector<json::Json> events() const {
    MutexLock lock(mu_);
    return events_;
  }
  // To be called before the request is sent: Take reads this number, and unlike the two containers
  // it is not guarded by mu_.
  void StopAfter(size_t n) { stop_after_ = n; }

 private:
  mutable Mutex mu_;
  std::mutex cv_mu_;
  std::condition_variable_any cv_;
  std::string pending_ TM_GUARDED_BY(mu_);
  std::vector<json::Json> events_ TM_GUARDED_BY(mu_);
  size_t stop_after_ = 0;
};

// Holds the platform's creation of every title after the first until
// released.
class TitleGate {
 public:
  // Runs as the platform's hook for incoming requests, so anything but the creation of a title has
  // to pass at once. The time limit lets a held request go on even if the test fails before it
  // calls Open.
  void Hold(const tidemill::testing::RecordedRequest& req) {
    if (req.method != "POST" || req.path != kTitlesPath) return;
    std::unique_lock<std::mutex> lock(mu_);
    // The old count is compared: the first creation sees 0 and passes, the second sees 1 and goes
    // on to wait.
    if (created_++ == 0) return;
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void Open() {
    {
      // The flag changes under the mutex the waiter checks it with, so the wake-up cannot fall
      // between that check and the sleep. It stays true, so a creation that comes later does not
      // wait.
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int created_ = 0;
  bool open_ = false;
};

// Members are destroyed in reverse order of declaration, so the client and the running server go
// first, then the server, and the fake platform with its store after them. Keep that order when
// adding members.
class BulkSyncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform's address is set before the server is built from this tree, so no part of the
    // server starts out with another one.
    tree_.config()->vyn.api_url = platform_.base_url();
    server_ = tree_.NewTestServer(logger::ToStream(log_));
    run_ = std::make_unique<RunningServer>(server_);
    cli_ = run_->Client();
    // manager() reaches through the title services, so they have to exist before a test saves its
    // first project.
    ASSERT_TRUE(server_->app().initTitleServices());
  }
  titles::Manager& manager() { return *server_->app().titleServices().manager; }
  // A failing ASSERT_TRUE leaves just this helper: the test is marked as failed but its body runs
  // on.
  void SaveProject(titles::Project p) { ASSERT_TRUE(manager().SaveProject(std::move(p))); }
  // Three titles of app 7, each with a document track.
  void SaveThree() {
    for (const char* slug : {"alpha", "beta", "gamma"}) {
      SaveProject(titles::Project{
          .slug = slug,
          .app_id = "7",
          .title = std::string("Book ") + slug,
          .tracks = {titles::Track{.id = "doc", .chapter_number = 1, .title = "Text", .media_type = "document"}}});
    }
  }
  // An empty token leaves the Authorization header out altogether, which is how the 401 case is
  // made.
  httplib::Request Request(const std::string& body, const std::string& token = "tok") {
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/v1/titles/sync/bulk";
    req.body = body;
    req.set_header("Content-Type", "application/json");
    if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
    return req;
  }
  httplib::Result Post(const std::string& body, const std::string& token = "tok") {
    return cli_->send(Request(body, token));
  }
  // Sends a streamed request whose answer goes into `log` as it arrives.
  httplib::Result PostStreamed(const std::string& body, EventLog& log) {
    httplib::Request req = Request(body);
    // httplib hands the body to this receiver instead of storing it in the result, so streamed
    // tests read `log` and not res->body. The reference stays valid because send returns only when
    // the exchange is over. If Take returns false, send ends with an error and the result tests as
    // false.
    req.content_receiver = [&log](const char* data, size_t len, uint64_t, uint64_t) { return log.Take(data, len); };
    return cli_->send(req);
  }

  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
  ServiceTree tree_;
  tidemill::testing::FakePlatform platform_;
  tidemill::testing::FakePlatformStore store_{platform_};
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunningServer> run_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(BulkSyncRoutesTest, RefusesBeforeAnyWork) {
  // With projects on disk, the "no title projects matched" answers come from the request's filter
  // and not from an empty store.
  SaveThree();
  struct Case {
    std::string body, token;
    int status;
    std::string error;
  };
  // An empty `error` means that the text is left unchecked, as for slugs given as a string instead
  // of a list. The leading space in " 7" keeps it from matching app 7: app_id is compared as
  // given, while the next test shows slugs being trimmed.
  const Case cases[] = {
      {"{}", "", 401, "authentication required; sign in with your Vantyr account first"},
      {"", "tok", 400, "request body is empty"},
      {R"({"slugs": "alpha"})", "tok", 400, ""},
      {R"({"slugs": ["nothing-here"], "stream": true})", "tok", 400, "no title projects matched the bulk sync request"},
      {R"({"app_id": " 7"})", "tok", 400, "no title projects matched the bulk sync request"},
  };
  for (const auto& c : cases) {
    auto res = Post(c.body, c.token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    // Compares just the start of the header, so a charset may follow. This covers the case that
    // asks for a stream too: a refusal comes as plain JSON with its own status, before any event
    // is sent.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ParsedBody(res), (json::Json{{"error", c.error}})) << c.body;
    }
  }
  EXPECT_TRUE(store_.All("titles").empty());
}

TEST_F(BulkSyncRoutesTest, WholeAnswerAtTheEndWithSkipsAndFailures) {
  SaveThree();
  SaveProject(titles::Project{.slug = "no-app", .title = "Loose"});
  // This project already has its remote ids, so unsynced_only makes the run skip it.
  SaveProject(titles::Project{.slug = "done", .remote_id = "55", .remote_uuid = "u-55", .app_id = "7"});
  // Fails one creation, which hits alpha because it comes first in listing order; the titles after
  // it must still be synced.
  store_.FailOnce("POST", kTitlesPath, 500, "boom");
  // Six slugs give five items: " beta " is trimmed and matches, and the empty one is dropped. The
  // counts add up as 2 synced, 2 skipped and 1 failed.
  auto res = Post(R"({"slugs": ["alpha", " beta ", "gamma", "no-app", "done", ""], "unsynced_only": true})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json::Json data = ParsedBody(res)["data"];
  EXPECT_EQ(data["synced_count"], 2);
  EXPECT_EQ(data["skipped_count"], 2);
  EXPECT_EQ(data["failed_count"], 1);
  ASSERT_EQ(data["items"].size(), 5u);
  // Listing order: alpha, beta, done, gamma, no-app.
  const json::Json& failed = data["items"][0];
  EXPECT_EQ(failed["slug"], "alpha");
  // A failed item has no "synced" key at all, so a reader must test for the key and not for false.
  EXPECT_FALSE(failed.contains("synced"));
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_EQ(data["items"][1]["synced"], true);
  EXPECT_FALSE(data["items"][1]["remote_id"].get<std::string>().empty());
  // The whole object is compared, so extra keys would fail too. This project was saved without a
  // title and its item has no "title" key, while the one for no-app has.
  EXPECT_EQ(data["items"][2], (json::Json{{"slug", "done"}, {"skipped", "already synced"}}));
  EXPECT_EQ(data["items"][4], (json::Json{{"slug", "no-app"}, {"title", "Loose"}, {"skipped", "missing app_id"}}));
  ASSERT_EQ(data["errors"].size(), 1u);
  // The summary names the project by its title, "Book alpha", and not by its slug, followed by the
  // item's own error text.
  EXPECT_EQ(data["errors"][0], "Book alpha: " + failed["error"].get<std::string>());
  // The failure is noted on the title's document track.
  auto alpha = manager().LoadProject("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->tracks.at(0).error, failed["error"].get<std::string>());
  // These are beta and gamma: the failed creation left no record, and the skipped projects were
  // not sent.
  EXPECT_EQ(store_.All("titles").size(), 2u);
}

TEST_F(BulkSyncRoutesTest, StreamReportsEachTitleAsItHappens) {
  SaveThree();
  TitleGate gate;
  platform_.SetBeforeAnswer([&gate](const auto& req) { gate.Hold(req); });
  EventLog log;
  std::optional<httplib::Result> res;
  // The request blocks until the stream ends, so it needs its own thread while this one works the
  // gate. The thread is declared after gate, log and res, so if an assertion leaves the test
  // early, it is joined before they are destroyed.
  std::jthread client([&] { res.emplace(PostStreamed(R"({"stream": true})", log)); });

  // The first title's item arrives while the second title is still held.
  ASSERT_TRUE(log.WaitFor("item"));
  // The item came through with the gate still closed, so the server sends events as they happen
  // and does not collect them. The held creation is not yet in the store.
  EXPECT_EQ(store_.All("titles").size(), 1u);
  gate.Open();
  client.join();
  // The optional shows that the thread stored a result, and the inner test that the request
  // succeeded; hence the two stars on the next line.
  ASSERT_TRUE(res && *res);
  const httplib::Response& answer = **res;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(answer.get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(answer.get_header_value("X-Content-Type-Options"), "nosniff");

  std::vector<json::Json> events = log.events();
  // One start, a progress and an item for each of three titles, and one done: 1 + 3 * 2 + 1 = 8.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], (json::Json{{"type", "start"}, {"total", 3}}));
  const char* slugs[] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; ++i) {
    // Title i has its progress at 1 + 2i and its item at 2 + 2i, so beta (i = 1) is at 3 and 4.
    // The reported index counts from 1.
    EXPECT_EQ(events[1 + 2 * i], (json::Json{{"type", "progress"},
                                             {"index", i + 1},
                                             {"total", 3},
                                             {"slug", slugs[i]},
                                             {"title", std::string("Book ") + slugs[i]},
                                             {"phase", "syncing"}}));
    const json::Json& item = events[2 + 2 * i];
    EXPECT_EQ(item["type"], "item");
    EXPECT_EQ(item["index"], i + 1);
    EXPECT_EQ(item["item"]["slug"], slugs[i]);
    EXPECT_EQ(item["item"]["synced"], true);
  }
  EXPECT_EQ(events[7]["type"], "done");
  EXPECT_EQ(events[7]["data"]["synced_count"], 3);
}

TEST_F(BulkSyncRoutesTest, ClientThatLeavesDoesNotStopTheRun) {
  SaveThree();
  EventLog log;
  // Leaving after the first event means that the client goes while titles are still to be synced.
  log.StopAfter(1);
  auto res = PostStreamed(R"({"stream": true})", log);
  EXPECT_FALSE(res);  // the client closed the connection itself
  // Every title is still synced on the platform and on disk.
  for (int i = 0; i < 500; ++i) {
    auto gamma = manager().LoadProject("gamma");
    if (gamma && !gamma->remote_id.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(store_.All("titles").size(), 3u);
  for (const char* slug : {"alpha", "beta", "gamma"}) {
    auto p = manager().LoadProject(slug);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->remote_id.empty()) << slug;
  }
  // The service still answers, and the departed client left no error storm.
  auto again = Post(R"({"slugs": ["alpha"]})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  const std::string text = log_->str();
  size_t errors = 0;
  // Counts each place where the word occurs; ++pos moves past the last match, or the search would
  // find it again. The limit of two leaves room for a note on the lost connection but not for one
  // per event.
  for (size_t pos = 0; (pos = text.find("error", pos)) != std::string::npos; ++pos) ++errors;
  EXPECT_LE(errors, 2u) << text;
}

TEST_F(BulkSyncRoutesTest, ReanalysesEPUBsBeforeTheSync) {
  tidemill::testing::TempDir books;
  epub::testing::PandocBook recipe;
  recipe.chapters = epub::testing::MakeChapters(2, 2);
  auto made = epub::testing::MakePandocEPUB(books / "book.epub", recipe);
  ASSERT_TRUE(made) << made.error().what();
  auto p = manager().CreateProject({.Title = "Read Me", .AppID = "7"});
  ASSERT_TRUE(p);
  auto t = manager().AddTrack(p->slug, titles::Track{.title = "Text", .media_type = "document"},
                              (books / "book.epub").string());
  ASSERT_TRUE(t) << t.error().what();
  ASSERT_TRUE(manager().UpdateTrack(p->slug, t->id, [](titles::Track& tr) -> Status {
    // Removes the count from the stored track, so the one found at the end must come from this
    // request.
    tr.metadata.erase("word_count");
    return Ok();
  }));
  EventLog log;
  auto res = PostStreamed(R"({"stream": true, "analyze_epub": true})", log);
  ASSERT_TRUE(res);
  std::vector<json::Json> events = log.events();
  // The five are start, syncing, analyze_epub, item and done. The syncing phase is announced
  // before the analysis, and the title's one item follows both.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1]["phase"], "syncing");
  EXPECT_EQ(events[2]["phase"], "analyze_epub");
  EXPECT_EQ(events[3]["item"]["epub_analyzed"], 1);
  EXPECT_EQ(events[4]["data"]["epub_analyzed_count"], 1);
  auto after = manager().LoadProject(p->slug);
  ASSERT_TRUE(after);
  // Metadata values are strings, hence the conversion; at() throws if the count was not written
  // back, which fails the test as well.
  EXPECT_GT(std::stoll(after->tracks.at(0).metadata.at("word_count")), 0);
}

// Queueing through a recording queue, on a router of its own over the
// server's title services.
class BulkQueueingTest : public BulkSyncRoutesTest {
 protected:
  // `extra` holds what differs by kind: the job id of an upload, the first language of a caption,
  // the preset of a transcode, and nothing for an analysis. The defaulted comparison lets a test
  // compare whole lists.
  struct Enqueued {
    std::string kind, slug, track, extra;
    bool operator==(const Enqueued&) const = default;
  };
  // Records every enqueue; a second of one kind for one track is refused.
  class Recorder : public app::TitleQueueing {
   public:
    explicit Recorder(BulkQueueingTest* t) : t_(t) {}
    Status EnqueueUpload(const std::string& s, const std::string& t, const std::string& job) override {
      return Add({"upload", s, t, job});
    }
    Status EnqueueAnalyze(const std::string& s, const std::string& t) override { return Add({"analyze", s, t, ""}); }
    Status EnqueueCaption(const std::string& s, const std::string& t, const std::vector<std::string>& l) override {
      // Keeps the first language alone; at() throws on an empty list, so a caption has to come
      // with at least one.
      return Add({"caption", s, t, l.at(0)});
    }
    Status EnqueueTranscode(const std::string& s, const std::string& t, const std::string& preset,
                            bool up) override {
      // The upload flag becomes part of the text: true would give "audio-streaming+upload", so a
      // plain "audio-streaming" in the expected list also proves that no upload was asked for.
      return Add({"transcode", s, t, preset + (up ? "+upload" : "")});
    }
    void ProcessNow() override { ++t_->passes_; }

   private:
    Status Add(Enqueued e) {
      // Handlers run on the server's threads while the test reads through queued(), so both sides
      // take the fixture's mutex. The records live in the fixture and not in the recorder, which
      // the server owns.
      std::lock_guard<std::mutex> lock(t_->mu_);
      for (const auto& q : t_->queued_) {
        // `extra` is left out of the comparison: a second transcode of one track is refused even
        // with another preset.
        if (q.kind == e.kind && q.slug == e.slug && q.track == e.track) return Fail("item already queued");
      }
      t_->queued_.push_back(std::move(e));
      return Ok();
    }
    BulkQueueingTest* t_;
  };

  void SetUp() override {
    // The shared fake AI tool, so analyses and captions can be queued until
    // a test switches the tools off.
    tree_.config()->ai_tools.enabled = true;
    tree_.config()->ai_tools.project_path =
        (tidemill::testing::SourceDir() / "tests" / "support" / "fake_ai_tool").string();
    tree_.config()->ai_tools.python_path = "/usr/bin/python3";
    // Comes after the AI settings above because it builds the server from that configuration, and
    // before the lines below because they need server_.
    BulkSyncRoutesTest::SetUp();
    auto api = router_.Group("/api/v1");
    server_->app().setTitleQueueing(std::make_shared<Recorder>(this));
    // Bound to the same server as in the base fixture, so projects saved through manager() and the
    // fake platform's records are the ones this route works on.
    api.Post("/titles/sync/bulk", Bind(*server_, handleBulkSync));
    routed_ = std::make_unique<http::testing::RouterServer>(router_);
    // Replaces the base fixture's client, so Post and PostStreamed now reach this router without
    // any change to them.
    cli_ = routed_->Client();
  }
  std::vector<Enqueued> queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
  }
  // A title with every kind of track the queueing looks at.
  void SaveMixed(bool upload_target) {
    // Each track stands for one decision. "doc" is ready for upload; "up" is done, as it has a
    // remote media id; "half" says completed without that id and is queued again. "talk" is plain
    // audio with nothing done yet. "busy" has its states in odd case and with stray spaces, and
    // must still count as under way. "hls" is already delivered as HLS, so it needs no transcode.
    SaveProject(titles::Project{
        .slug = "mixed",
        .remote_uuid = upload_target ? "u-1" : "",
        .app_id = "7",
        .title = "Mixed",
        .tracks = {
            titles::Track{.id = "doc", .source_path = "tracks/doc/book.epub", .media_type = "document",
                          .job_id = "j1"},
            titles::Track{.id = "up", .source_path = "tracks/up/book.epub", .media_type = "document",
                          .upload_status = "completed", .remote_media_id = "m1"},
            titles::Track{.id = "half", .source_path = "tracks/half/book.epub", .media_type = "document",
                          .upload_status = "completed"},
            titles::Track{.id = "talk", .source_path = "tracks/talk/a.mp3", .media_type = "audio"},
            titles::Track{.id = "busy", .source_path = "tracks/busy/v.mp4", .media_type = "video",
                          .metadata = {{"captions_status", " Processing"}}, .analyze_status = "QUEUED ",
                          .error = "old"},
            titles::Track{.id = "hls", .source_path = "tracks/hls/a.mp3", .media_type = "audio",
                          .metadata = {{"delivery_format", "HLS"}}},
        }});
  }

  // Declared before routed_, which is made from it, so the router is destroyed after the server
  // that uses it.
  http::Router router_;
  std::unique_ptr<http::testing::RouterServer> routed_;
  std::mutex mu_;
  std::vector<Enqueued> queued_;
  std::atomic<int> passes_{0};
};

TEST_F(BulkQueueingTest, QueuesWhatTheRequestAsksAndStartsOnePass) {
  SaveMixed(true);
  auto res = Post(R"({"queue_upload": true, "queue_analyze": true, "queue_captions": true,
                      "queue_transcode_hls": true, "process_queues": true})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json::Json data = ParsedBody(res)["data"];
  EXPECT_EQ(data["upload_queued_count"], 2);
  EXPECT_EQ(data["analyze_queued_count"], 2);
  EXPECT_EQ(data["captions_queued_count"], 2);
  EXPECT_EQ(data["transcode_hls_queued_count"], 1);
  EXPECT_FALSE(data.contains("errors")) << data.dump();
  // Items are grouped by kind, and within a kind they follow the order of the tracks. The seven
  // entries match the counts above: 2 + 2 + 2 + 1.
  EXPECT_EQ(queued(), (std::vector<Enqueued>{{"upload", "mixed", "doc", "j1"},
                                             {"upload", "mixed", "half", ""},
                                             {"analyze", "mixed", "talk", ""},
                                             {"analyze", "mixed", "hls", ""},
                                             {"caption", "mixed", "talk", "en"},
                                             {"caption", "mixed", "hls", "en"},
                                             {"transcode", "mixed", "talk", "audio-streaming"}}));
  // Seven items lead to a single start of the queues, made once for the request and not per item.
  EXPECT_EQ(passes_, 1);
  auto p = manager().LoadProject("mixed");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tracks[0].upload_status, "queued");
  EXPECT_EQ(p->tracks[3].analyze_status, "queued");
  EXPECT_EQ(p->tracks[3].metadata.at("captions_status"), "queued");
  EXPECT_EQ(p->tracks[3].transcode_status, "queued");
  EXPECT_EQ(p->tracks[4].error, "old");  // not taken, not touched

  // A second run finds the uploads queued: the refusal is listed and noted
  // on the document tracks, the title is still synced, and nothing new
  // queued means no pass.
  auto again = Post(R"({"queue_upload": true, "process_queues": true})");
  ASSERT_TRUE(again);
  json::Json second = ParsedBody(again)["data"];
  EXPECT_EQ(second["synced_count"], 1);
  EXPECT_EQ(second["upload_queued_count"], 0);
  // One entry stands for the title, although both doc and half were queued by the first run.
  EXPECT_EQ(second["errors"], (json::Json::array({"Mixed upload: item already queued"})));
  EXPECT_EQ(passes_, 1);
  p = manager().LoadProject("mixed");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tracks[0].error, "item already queued");
  // Index 3 is the audio track "talk": the upload's refusal must not be noted there.
  EXPECT_EQ(p->tracks[3].error, "");
}

TEST_F(BulkQueueingTest, UnavailableAnalysisAndMissingUploadTargetAreListed) {
  SaveMixed(false);
  SaveProject(titles::Project{.slug = "text-only", .app_id = "7", .title = "Text"});
  // Switched off while the server is already running, so the answer has to follow the current
  // setting and not the one from start-up.
  tree_.config()->ai_tools.enabled = false;
  EventLog log;
  auto res = PostStreamed(R"({"stream": true, "queue_upload": true, "queue_analyze": true, "queue_captions": true,
                              "process_queues": true})",
                          log);
  ASSERT_TRUE(res);
  std::vector<json::Json> events = log.events();
  ASSERT_FALSE(events.empty());
  const json::Json done = events.back();
  ASSERT_EQ(done["type"], "done");
  const std::string off = "ai-tools integration is disabled; enable AI analysis in Settings";
  std::vector<std::string> unavailable;
  // Picks out the messages about the disabled tools; other errors, such as those of the upload,
  // are not compared here.
  for (const auto& e : done["data"]["errors"]) {
    if (e.get<std::string>().find(off) != std::string::npos) unavailable.push_back(e);
  }
  // The project "Text" has no tracks, yet it is listed for captions and not for analysis, so the
  // two kinds report the missing tools under different conditions.
  EXPECT_EQ(unavailable, (std::vector<std::string>{"Mixed analyze: " + off, "Mixed captions: " + off,
                                                   "Text captions: " + off}));
  EXPECT_EQ(done["data"]["analyze_queued_count"], 0);
  EXPECT_EQ(done["data"]["captions_queued_count"], 0);
  // Phases of one title, in order.
  std::vector<std::string> phases;
  for (const auto& e : events) {
    // The stream carries the phases of both projects, so the slug filter is needed to get one
    // title's sequence.
    if (e["type"] == "progress" && e["slug"] == "mixed") phases.push_back(e["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"syncing", "queue_upload", "queue_analyze", "queue_captions"}));
}

}  // namespace
}  // namespace tidemill::api

namespace tidemill::api {
namespace {

// The server's queueing puts items into the real work queues, once per track
// and kind, and refuses without them.
TEST(QueueingOfTest, EnqueuesIntoTheWorkQueues) {
  ServiceTree tree;
  const std::string root = (tree / "titles").string();
  auto queue_manager = queues::NewQueueManager(root);
  ASSERT_TRUE(queue_manager) << queue_manager.error().what();
  std::shared_ptr<app::TitleQueueing> q = app::QueueingOf(*queue_manager, {});
  ASSERT_TRUE(q->EnqueueTranscode("book", "t1", "audio-streaming", true));
  ASSERT_TRUE(q->EnqueueUpload("book", "t2", "11111111-2222-4333-8444-555555555555"));
  ASSERT_TRUE(q->EnqueueAnalyze("book", "t1"));
  ASSERT_TRUE(q->EnqueueCaption("book", "t1", {"en", "de"}));
  // Track t1 was accepted for transcode, analysis and caption alike, so it is the repeat within
  // one queue that is refused.
  EXPECT_FALSE(q->EnqueueTranscode("book", "t1", "audio-streaming", true));  // already queued
  q->ProcessNow();  // without a queue processor: nothing to start
  auto items = (*queue_manager)->transcode().List();
  // One entry shows that the refused repeat left nothing behind in the queue.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title_slug, "book");
  EXPECT_TRUE(items[0].upload_after);
  EXPECT_EQ((*queue_manager)->caption().List().at(0).languages, (std::vector<std::string>{"en", "de"}));

  // A null queue manager still gives an object that can be called: its calls return an error, so
  // callers need no null check of their own.
  std::shared_ptr<app::TitleQueueing> none = app::QueueingOf(nullptr, {});
  auto refused = none->EnqueueAnalyze("book", "t1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "work queues cannot take items yet");
}

}  // namespace
}  // namespace tidemill::api
