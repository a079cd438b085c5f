/*
 * Checks the local data reset at several depths: the path rules and the emptying of one folder as
 * plain functions, the whole wipe driven by a configuration, and the reset of a server, by its
 * route or by a direct call. The function tests pass a HostPaths with a home and working folder of
 * their own, so refusals are judged against those and not the machine's. The server tests put
 * content into a ServiceTree, start a server on it, reset it, then compare folder listings, the
 * remembered token and the title services with what was there before. The closing tests cover how
 * the title services are built, since a reset closes the old set and puts a new one in its place.
 */
#include "app/app_reset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "processor/processor.h"
#include "service_fixture.h"
#include "support/test_paths.h"
#include "titles/manager.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"

namespace tidemill::api {
namespace {
using app::HostPaths;
using app::wipeLocalAppData;
using app::removeDirContents;
using app::unsafeResetPath;
using app::pathInsideAny;

namespace fs = std::filesystem;
using namespace testing;

// Sorted because directory_iterator promises no order. Dot names are listed too, so `.queues` has
// to appear in the expected lists. A missing folder makes the iterator throw, which fails the
// test, so a call also checks that the folder is there.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Nothing here is created on disk, so the expected answers have to follow from the path and the
// given host alone.
TEST(UnsafeResetPathTest, RefusesRootHomeWellKnownFoldersAndTheWorkingFolder) {
  const HostPaths host{.home = "/home/ann", .working_dir = "/srv/tidemill/app"};
  struct Case {
    const char* path;
    bool unsafe;
  };
  // Being below a protected folder is no reason for refusal: `/home/ann/Documents` is unsafe but
  // `/home/ann/Documents/Titles` is not. For the working folder it is the parents that count:
  // `/srv/tidemill` holds `/srv/tidemill/app` and is unsafe, while `/srv/tidemill/app/data`
  // passes. `/srv/tidemill/application` starts with the working folder's text without being
  // related to it, so a plain prefix comparison would fail this table.
  const Case cases[] = {
      {"/", true},
      {"/home/ann", true},
      {"/home/ann/", true},
      {"/home/ann/Documents", true},
      {"/home/ann/Documents/Titles", false},
      {"/home/ann/Music", true},
      {"/home/Downloads", true},  // the home folder's parent
      {"/Users", true},
      {"/home", true},
      {"/Desktop", true},
      {"/data/Documents", false},
      {"/home/ann/documents", false},  // exact case only
      {"/home/ann/titles", false},
      {"/srv/tidemill/app", true},  // the working folder
      {"/srv/tidemill", true},      // ...and every folder that holds it
      {"/srv", true},
      {"/srv/tidemill/app/data", false},
      {"/srv/tidemill/application", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(unsafeResetPath(tc.path, host), tc.unsafe) << tc.path;
  }
  // Without a known home folder only the root rules apply.
  const HostPaths no_home{.home = "", .working_dir = "/srv/app"};
  // The table above refuses this same path, because there ann's home is known.
  EXPECT_FALSE(unsafeResetPath("/home/ann/Documents", no_home));
  EXPECT_TRUE(unsafeResetPath("/Documents", no_home));
}

// A child counts as inside when it equals a parent or lies below one, after both are made absolute
// against the working folder and their `..` parts are resolved. One matching parent is enough.
TEST(PathInsideAnyTest, LexicalContainment) {
  const HostPaths host{.home = "/home/ann", .working_dir = "/srv/app"};
  struct Case {
    const char* child;
    std::vector<std::string> parents;
    bool inside;
  };
  // `/srv/app/data/../ingest` resolves to `/srv/app/ingest` and is outside, although its text
  // begins with the parent. `..foo` is the opposite trap: it is an ordinary name, so a check for a
  // relative path that merely starts with two dots would wrongly put it outside.
  const Case cases[] = {
      {"/srv/app/data/input", {"/srv/app/titles", "/srv/app/data"}, true},
      {"/srv/app/data", {"/srv/app/data"}, true},
      {"/srv/app/data/../ingest", {"/srv/app/data"}, false},
      {"/srv/app/database", {"/srv/app/data"}, false},
      {"data/input", {"/srv/app/data"}, true},   // relative to the working folder
      {"/srv/app/data/x", {"data"}, true},       // relative parent too
      {"/srv/app/data/x", {"", "  "}, false},     // blank parents are skipped
      {"/elsewhere/ingest", {"/srv/app/data", "/srv/app/temp"}, false},
      {"/srv/app/data/..foo", {"/srv/app/data"}, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(pathInsideAny(tc.child, tc.parents, host), tc.inside) << tc.child;
  }
}

// The box holds a plain file, a nested folder, a hidden file and a link, so a removal that does
// not recurse or that skips dot names leaves something for Entries to find.
TEST(RemoveDirContentsTest, EmptiesTheFolderAndKeepsIt) {
  TempDir tmp;
  const HostPaths host{.home = (tmp / "home").string(), .working_dir = (tmp / "work").string()};
  WriteFile(tmp / "box" / "a.txt", "a");
  WriteFile(tmp / "box" / "sub" / "deep" / "b.txt", "b");
  WriteFile(tmp / "box" / ".hidden", "h");
  // The link is made before its target exists, which is legal for a symbolic link; the next line
  // creates the folder it points to.
  fs::create_symlink(tmp / "outside", tmp / "box" / "link");
  WriteFile(tmp / "outside" / "keep.txt", "k");
  // The trailing slash and blank have to be trimmed off. Taken literally, the path would name a
  // missing entry inside the box, and a missing folder counts as success, so the call would pass
  // without removing a thing.
  ASSERT_TRUE(removeDirContents((tmp / "box").string() + "/ ", host));
  EXPECT_TRUE(fs::is_directory(tmp / "box"));
  EXPECT_TRUE(Entries(tmp / "box").empty());
  // A link inside is removed, never followed.
  EXPECT_EQ(ReadFile(tmp / "outside" / "keep.txt"), "k");
}

// A blank or missing folder is a success, since there is nothing to empty. A plain file or a
// protected folder is an error that names the full path.
TEST(RemoveDirContentsTest, SkipsRefusesAndReportsTable) {
  TempDir tmp;
  const HostPaths host{.home = (tmp / "home").string(), .working_dir = (tmp / "work").string()};
  // The protected folders really exist, so a refusal cannot be confused with the quiet success
  // that a missing folder gives.
  fs::create_directories(tmp / "home" / "Documents" / "Titles");
  fs::create_directories(tmp / "work");
  WriteFile(tmp / "plain-file", "x");
  struct Case {
    const char* name;
    std::string dir;
    std::string error;  // "" for success
  };
  // The `.` case is resolved against host.working_dir and not the folder the test process runs in,
  // which is why its message names the `work` folder of the temporary tree.
  const Case cases[] = {
      {"blank", "  ", ""},
      {"missing", (tmp / "missing").string(), ""},
      {"regular file", (tmp / "plain-file").string(),
       "reset path is not a directory: " + (tmp / "plain-file").string()},
      {"home", (tmp / "home").string(), "refusing to reset " + (tmp / "home").string()},
      {"~/Documents", (tmp / "home" / "Documents").string(),
       "refusing to reset " + (tmp / "home" / "Documents").string()},
      {"~/Documents/Titles", (tmp / "home" / "Documents" / "Titles").string(), ""},
      {"working folder", (tmp / "work").string(), "refusing to reset " + (tmp / "work").string()},
      {"relative working folder", ".", "refusing to reset " + (tmp / "work").string()},
      {"root", "/", "refusing to reset /"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = removeDirContents(tc.dir, host);
    if (tc.error.empty()) {
      // The message is streamed just when the expectation fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), tc.error);
    }
  }
  // The failed call must leave the file as it was, not swap it for an empty folder.
  EXPECT_EQ(ReadFile(tmp / "plain-file"), "x");
}

// Makes `dir` keep its entries: read-only for an ordinary user, immutable
// for root (who ignores permissions). False when neither can be done here.
bool LockFolder(const fs::path& dir, bool lock) {
  // Removing an entry needs write permission on the folder that holds it, not on the entry. Read
  // and execute stay, so the folder can still be listed and its failure comes from the removal
  // itself.
  if (::geteuid() != 0) {
    fs::permissions(dir, lock ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
    return true;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  // A filesystem without inode flags fails here, and setting the immutable flag can be refused
  // even to root when the process lacks the capability for it, as in many containers. Both give
  // false, and the test that wanted the lock is skipped.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // One bit is changed in the flags just read, so the folder's other flags survive both locking
    // and unlocking.
    flags = lock ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// By name the order is `a.txt`, `m`, `z.txt`. The first is removed, `m` fails because the file
// inside it cannot go, and `z.txt` is not tried, so `m` and `z.txt` are what remains.
TEST(RemoveDirContentsTest, AnEntryThatCannotGoStopsTheRestInNameOrder) {
  TempDir tmp;
  const HostPaths host{.home = "", .working_dir = (tmp / "work").string()};
  WriteFile(tmp / "box" / "a.txt", "a");
  WriteFile(tmp / "box" / "m" / "locked.txt", "l");
  WriteFile(tmp / "box" / "z.txt", "z");
  if (!LockFolder(tmp / "box" / "m", true)) GTEST_SKIP() << "no way to lock a folder here";
  auto st = removeDirContents((tmp / "box").string(), host);
  // Unlocked before the result is judged, because a failed ASSERT leaves the test at once and a
  // locked folder would then keep the temporary tree from being deleted.
  ASSERT_TRUE(LockFolder(tmp / "box" / "m", false));
  ASSERT_FALSE(st);
  // The error names `m`, the direct child of the emptied folder, and not the locked file below it.
  // What follows the prefix is the system's own wording, so it is not compared.
  EXPECT_TRUE(st.error().what().starts_with("failed to remove m: ")) << st.error().what();
  EXPECT_EQ(Entries(tmp / "box"), (std::vector<std::string>{"m", "z.txt"}));
}

TEST(WipeLocalAppDataTest, NeedsAConfiguration) {
  auto r = wipeLocalAppData(nullptr, HostPaths{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "config is required");
}

// With the data folder inside the titles root, emptying the root takes the data folder along, so
// the wipe has to build it again afterwards.
TEST(WipeLocalAppDataTest, DataFolderInsideTheTitlesRootIsEmptiedAndRecreated) {
  ServiceTree tree;
  auto& cfg = *tree.config();
  cfg.storage.local_path = (tree / "titles" / "data").string();
  cfg.SetIngestPath((tree / "titles" / "data" / "input").string());
  WriteFile(tree / "titles" / "data" / "outputs" / "job" / "f.ts", "x");
  WriteFile(tree / "titles" / "book" / "metadata.json", "{}");
  // Guards the last check of this test: a scratch folder that was there from the start would prove
  // nothing about its creation.
  ASSERT_FALSE(fs::exists(tree / "scratch"));
  auto kept = wipeLocalAppData(&cfg, tree.host());
  ASSERT_TRUE(kept) << kept.error().what();
  // `kept` itself says whether the wipe worked; the value inside says whether the ingest folder
  // was spared. Here that folder lies under the data folder and was emptied with it, hence false.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(Entries(tree / "titles"), (std::vector<std::string>{".queues", "data"}));
  EXPECT_EQ(Entries(tree / "titles" / "data"), (std::vector<std::string>{"input", "outputs", "temp", "uploads"}));
  EXPECT_TRUE(Entries(tree / "titles" / "data" / "outputs").empty());
  // The scratch folder did not exist: skipped by the wipe, then created.
  EXPECT_TRUE(fs::is_directory(tree / "scratch"));
}

// The service's tree with content in every folder, and the server on it.
class AppResetTest : public ::testing::Test {
 protected:
  // Besides a file in each content folder there are two loose files directly in `data`, one of
  // them a dot file. Listing `data` after a reset then shows that these went as well as the
  // contents of its sub-folders.
  void Fill() {
    WriteFile(tree_ / "titles" / "book" / "metadata.json", "{}");
    WriteFile(tree_ / "titles" / ".queues" / "transcode.json", R"({"items":[{"id":"q1"}]})");
    WriteFile(tree_ / "data" / "outputs" / "job-1" / "720p.mp4", "video");
    WriteFile(tree_ / "data" / "uploads" / "u.bin", "u");
    WriteFile(tree_ / "data" / "input" / "talk.mp3", "audio");
    WriteFile(tree_ / "data" / "export_logs.json", "[]");
    WriteFile(tree_ / "data" / ".max_concurrent_jobs", "4\n");
    WriteFile(tree_ / "scratch" / "job-1" / "part.ts", "t");
  }
  httplib::Result Reset(httplib::Client& cli) { return SendBody(cli, "POST", "/api/v1/app/reset", ""); }

  ServiceTree tree_;
};

// Follows one reset through three groups of state: folder contents and token must vanish, the
// title services must be replaced, and the job table and running settings must survive.
TEST_F(AppResetTest, DefaultLayoutIsEmptiedAndRecreated) {
  Fill();
  auto sink = std::make_shared<std::ostringstream>();
  auto server = tree_.NewTestServer(logger::ToStream(sink));
  // A job of this run, which the reset cancels but keeps in the table.
  models::TranscodeRequest req;
  req.id = NewUUID();
  // The input does not exist, so there is nothing to transcode. The test needs just an accepted
  // job with a known id in the table.
  req.input_paths = {(tree_ / "missing.mp4").string()};
  req.format = "mp4";
  ASSERT_TRUE(server->processor()->StartJob(req));

  // The services are built before the request so that there is an old set to compare with. `old`
  // is used again after the reset, when the server no longer hands these objects out.
  ASSERT_TRUE(server->app().initTitleServices());
  auto old = server->app().titleServices();
  // Shows that the queue file from Fill() was really loaded. Without this, the empty list seen
  // after the reset could mean that it had been empty all along.
  EXPECT_EQ(old.queues->transcode().List().size(), 1u);
  server->app().session_token().Store("operator-token");

  RunningServer run(server);
  auto cli = run.Client();
  auto res = Reset(*cli);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"data":{"reset":true,"ingest_kept":false}})");
  EXPECT_NE(sink->str().find("Local app data reset (ingest kept: false)"), std::string::npos) << sink->str();

  EXPECT_EQ(Entries(tree_ / "titles"), (std::vector<std::string>{".queues"}));
  EXPECT_TRUE(Entries(tree_ / "titles" / ".queues").empty());
  EXPECT_EQ(Entries(tree_ / "data"), (std::vector<std::string>{"input", "outputs", "temp", "uploads"}));
  // The listing of `data` would look right even with `u.bin` still in `uploads`, so the
  // sub-folders are looked into one by one.
  for (const char* sub : {"input", "outputs", "temp", "uploads"}) EXPECT_TRUE(Entries(tree_ / "data" / sub).empty());
  EXPECT_TRUE(Entries(tree_ / "scratch").empty());
  EXPECT_EQ(server->app().session_token().lastAuthToken(), "");

  // New title services on the empty tree; the old ones are closed for good.
  auto now = server->app().titleServices();
  ASSERT_NE(now.manager, nullptr);
  ASSERT_NE(now.queues, nullptr);
  ASSERT_NE(now.queue_processor, nullptr);
  // The old objects are still in use below, so an equal address here could only mean that the same
  // object was handed out again.
  EXPECT_NE(now.manager, old.manager);
  EXPECT_NE(now.queues, old.queues);
  EXPECT_NE(now.queue_processor, old.queue_processor);
  EXPECT_TRUE(now.queues->transcode().List().empty());
  EXPECT_TRUE(now.queue_processor->running());
  EXPECT_FALSE(old.queue_processor->running());
  EXPECT_TRUE(old.manager->closed());
  // Old and new managers share one path for their queue file. A caller that still holds the old
  // manager must therefore be turned away, or its save would bring old items into the new tree.
  auto late = old.queues->transcode().Enqueue("late", "t1", "", false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), "queue manager is closed");
  // Has to stand before the next Enqueue, which goes through the new manager and may create this
  // very file.
  EXPECT_FALSE(fs::exists(tree_ / "titles" / ".queues" / "transcode.json"));
  EXPECT_TRUE(now.queues->transcode().Enqueue("book", "t1", "", false).has_value());
  // Built once by the reset: the next route finds them in place.
  ASSERT_TRUE(server->app().initTitleServices());
  EXPECT_EQ(server->app().titleServices().queue_processor, now.queue_processor);
  EXPECT_EQ(server->app().titleServices().queues, now.queues);

  // The job table survives the reset.
  auto jobs = server->processor()->ListJobs();
  ASSERT_TRUE(jobs);
  bool found = false;
  for (const auto& j : *jobs) found = found || j.id == req.id;
  EXPECT_TRUE(found);
  auto listed = cli->Get("/api/v1/jobs");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find(req.id), std::string::npos) << listed->body;
  // The running settings survive too.
  EXPECT_EQ(tree_.config()->IngestPath(), (tree_ / "data" / "input").string());
}

// Four threads keep enqueuing through the old manager while the reset runs, so calls can fall
// before, during and after its closing. Whatever the timing, none of their items may turn up in
// the new tree.
TEST_F(AppResetTest, WritersOfTheOldQueuesNeverReachTheNewTree) {
  auto server = tree_.NewTestServer();
  ASSERT_TRUE(server->app().initTitleServices());
  const auto old = server->app().titleServices();
  std::atomic<bool> stop{false};
  // The counters are atomic because the writers and the test thread share them. `track++` hands
  // each call a different number, so no call repeats another's track id.
  std::atomic<int> saved{0};
  std::atomic<int> refused{0};
  std::atomic<int> track{0};
  {
    // Writers that keep saving through the queue manager they picked up,
    // as a queue pass under way during the reset would.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&] {
        while (!stop) {
          auto st = old.queues->transcode().Enqueue("written-by-the-old-manager", std::to_string(track++), "", false);
          ++(st ? saved : refused);
          // A closed manager is the one acceptable failure. A write error from a folder vanishing
          // under a save would show up here with another message.
          if (!st) {
            EXPECT_EQ(st.error().what(), "queue manager is closed");
          }
        }
      });
    }
    while (saved == 0) std::this_thread::yield();
    // One save has gone through by now, so the reset meets queues in real use. The result is
    // checked with EXPECT because an ASSERT would leave the block without setting `stop`, and
    // joining the still looping threads would then hang.
    auto result = server->app().resetLocalApp();
    EXPECT_TRUE(result) << result.error().what();
    // Until the writers have met the closed manager, or have written on
    // long after the reset (which the check below then reports).
    const int saved_at_reset = saved;
    while (refused == 0 && saved < saved_at_reset + 200) std::this_thread::yield();
    // Must be set inside the block: the vector's jthreads join when it ends, and their loops watch
    // this flag alone. After the joins no writer is left to disturb the checks below.
    stop = true;
  }
  EXPECT_FALSE(fs::exists(tree_ / "titles" / ".queues" / "transcode.json"));
  EXPECT_TRUE(server->app().titleServices().queues->transcode().List().empty());
}

TEST_F(AppResetTest, AnIngestFolderElsewhereIsKept) {
  Fill();
  tree_.config()->SetIngestPath((tree_ / "ingest").string());
  WriteFile(tree_ / "ingest" / "chapter1.mp3", "keep me");
  auto server = tree_.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  auto res = Reset(*cli);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"data":{"reset":true,"ingest_kept":true}})");
  EXPECT_EQ(ReadFile(tree_ / "ingest" / "chapter1.mp3"), "keep me");
  // `input` is absent from this list. The `talk.mp3` that Fill() put there went with the data
  // folder, and since the ingest path points elsewhere, no `input` folder is made again.
  EXPECT_EQ(Entries(tree_ / "data"), (std::vector<std::string>{"outputs", "temp", "uploads"}));
}

// Each case aims one configured folder at a place that must not be emptied and expects the reset
// to be refused as a whole. If folders were checked one at a time during the wipe, titles and
// outputs could be gone before the bad one was reached.
TEST_F(AppResetTest, UnsafeFoldersAreRefusedBeforeAnythingIsRemoved) {
  struct Case {
    const char* name;
    std::function<std::string(ServiceTree&)> point;  // returns the refused folder
  };
  // Each lambda returns the value of its assignment, so the folder put into the configuration is
  // also the one expected in the error message.
  const Case cases[] = {
      {"scratch folder is the home folder",
       [](ServiceTree& t) { return t.config()->processing.temp_dir = t.host().home; }},
      {"scratch folder is the working folder",
       [](ServiceTree& t) { return t.config()->processing.temp_dir = t.host().working_dir; }},
      {"scratch folder holds the working folder",
       [](ServiceTree& t) { return t.config()->processing.temp_dir = t.root().string(); }},
      {"titles root is ~/Documents",
       [](ServiceTree& t) { return t.config()->titles_root = t.host().home + "/Documents"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A tree for each case instead of the fixture's, because the cases change the configuration
    // and must not inherit each other's settings.
    ServiceTree tree;
    WriteFile(tree / "titles" / "book" / "metadata.json", "{}");
    WriteFile(tree / "data" / "outputs" / "job-1" / "720p.mp4", "video");
    WriteFile(tree / "home" / "notes.txt", "precious");
    WriteFile(tree / "work" / "web" / "index.html", "ui");
    // Runs before the server is made, so the server starts with the bad folder already configured.
    const std::string refused = tc.point(tree);
    auto sink = std::make_shared<std::ostringstream>();
    auto server = tree.NewTestServer(logger::ToStream(sink));
    server->app().session_token().Store("operator-token");
    RunningServer run(server);
    auto cli = run.Client();
    auto res = Reset(*cli);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(ParsedBody(res), (json::Json{{"error", "refusing to reset " + refused}}));
    EXPECT_NE(sink->str().find("App reset failed: refusing to reset " + refused), std::string::npos);
    // Nothing anywhere was removed, and the token stays.
    EXPECT_EQ(ReadFile(tree / "titles" / "book" / "metadata.json"), "{}");
    EXPECT_EQ(ReadFile(tree / "data" / "outputs" / "job-1" / "720p.mp4"), "video");
    EXPECT_EQ(ReadFile(tree / "home" / "notes.txt"), "precious");
    EXPECT_EQ(ReadFile(tree / "work" / "web" / "index.html"), "ui");
    EXPECT_EQ(server->app().session_token().lastAuthToken(), "operator-token");
    // The title services are absent until the next route needs them.
    EXPECT_EQ(server->app().titleServices().manager, nullptr);
  }
}

// The scratch path breaks no refusal rule but is a plain file, so the answer carries the folder
// check's error and not a refusal. The server has to stay usable after such a failed reset.
TEST_F(AppResetTest, AFolderThatIsAFileFailsTheReset) {
  WriteFile(tree_ / "scratch", "a file where the scratch folder belongs");
  auto server = tree_.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();
  auto res = Reset(*cli);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(ParsedBody(res),
            (json::Json{{"error", "reset path is not a directory: " + (tree_ / "scratch").string()}}));
  // The next title route builds the services again.
  EXPECT_TRUE(server->app().initTitleServices());
  EXPECT_NE(server->app().titleServices().queue_processor, nullptr);
}

TEST(TitleServicesTest, ConcurrentCallersBuildThemOnce) {
  ServiceTree tree;
  auto server = tree.NewTestServer();
  constexpr int kCallers = 8;
  // Sized before the threads start. Each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<app::TitleServices> seen(kCallers);
  {
    // The block joins the threads when it ends, so `seen` is read after the last write to it.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        ASSERT_TRUE(server->app().initTitleServices());
        seen[i] = server->app().titleServices();
      });
    }
  }
  for (const auto& s : seen) {
    EXPECT_EQ(s.manager, seen[0].manager);
    EXPECT_EQ(s.queues, seen[0].queues);
    EXPECT_EQ(s.queue_processor, seen[0].queue_processor);
  }
  // Without this check, eight empty results would compare equal to each other and the test would
  // pass.
  ASSERT_NE(seen[0].queue_processor, nullptr);
  EXPECT_TRUE(seen[0].queue_processor->running());
  EXPECT_EQ(seen[0].manager->root(), (tree / "titles").string());
}

TEST(TitleServicesTest, AnUnreachableRootNamesTheFolder) {
  ServiceTree tree;
  const std::string root = "/mnt/tidemill-test-nas/titles";
  tree.config()->titles_root = root;
  // Replacing the mkdir hook produces the failure of a lost network drive without needing one, and
  // nothing is created under `/mnt`.
  tree.dirs().mkdir = [](const std::string& dir) -> Status {
    return Fail(Error("mkdir " + dir + ": network is unreachable"));
  };
  auto server = tree.NewTestServer();
  auto st = server->app().initTitleServices();
  ASSERT_FALSE(st);
  // Read from the end, the message shows its layers: the hook's own error, the step that failed,
  // and in front the folder with advice for the user.
  EXPECT_EQ(st.error().what(), "cannot use project folder " + root +
                                   " yet. Connect the network drive or mount, then try again: failed to create "
                                   "titles root: mkdir " + root + ": network is unreachable");
  EXPECT_EQ(server->app().titleServices().manager, nullptr);
}

// Broken JSON has nothing to do with reaching the titles root, so this error must arrive without
// the advice about network drives.
TEST(TitleServicesTest, OtherFailuresPassThroughAndABadQueueFileStoresNothing) {
  ServiceTree tree;
  WriteFile(tree / "titles" / ".queues" / "upload.json", "{oops");
  auto server = tree.NewTestServer();
  auto st = server->app().initTitleServices();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().what().starts_with("failed to parse queue file ")) << st.error().what();
  // Both are checked because a failure over the queues must not leave a manager behind on its own;
  // a half-filled set could pass for a ready one.
  EXPECT_EQ(server->app().titleServices().manager, nullptr);
  EXPECT_EQ(server->app().titleServices().queues, nullptr);
}

// The processor is built while no token is stored and must still see `abc` afterwards, so it has
// to read the token when asked and not keep the one from its construction.
TEST(TitleServicesTest, TheQueueProcessorReadsTheRememberedToken) {
  ServiceTree tree;
  // A configured limit of 0 has to come out as 1 for analysis and for captions alike, the lowest
  // number that still lets work go on.
  tree.config()->ai_tools.max_concurrent = 0;
  tree.config()->processing.processed_retention_hours = 12;
  tree.config()->processing.output_retention_hours = 36;
  auto server = tree.NewTestServer();
  ASSERT_TRUE(server->app().initTitleServices());
  auto qp = server->app().titleServices().queue_processor;
  EXPECT_EQ(qp->token(), "");
  server->app().session_token().Store("abc");
  EXPECT_EQ(qp->token(), "abc");
  EXPECT_EQ(qp->analysis_concurrency(), 1);
  EXPECT_EQ(qp->caption_concurrency(), 1);
  // The two settings differ, 12 and 36, so mixing them up would be noticed.
  EXPECT_EQ(qp->processed_retention(), std::chrono::hours(12));
  EXPECT_EQ(qp->output_retention(), std::chrono::hours(36));
  EXPECT_NE(qp->ai_tools(), nullptr);
}

}  // namespace
}  // namespace tidemill::api
