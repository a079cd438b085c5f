/*
 * Exercises four persistent work queues, transcode, upload, analyze and caption, through the one
 * manager that owns them and through the JSON files it keeps in a .queues folder. A test usually
 * lays out that folder, builds a manager over it, moves items through enqueue, update, cancel,
 * requeue and reset, then compares the lists in memory with the file text or with a second manager
 * loaded from the same folder. The files are read when the manager is built, so a prepared file
 * has to be in place before that call. Rules that the kinds share run through a table of
 * callables, while differences between kinds have their own tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"

#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "support/test_paths.h"

namespace tidemill::queues {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// The mask drops the file type bits, so a regular file with st_mode 0100644 gives 0644. If stat
// fails, the expectation is recorded without stopping the test and the zeroed struct yields 0, so
// the caller's comparison with a real mode fails too.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// gtest builds a new fixture object for each test, so tmp_ is not shared and queue files from one
// test do not reach the next.
class QueueManagerTest : public ::testing::Test {
 protected:
  // This only composes a path and creates nothing. Tests make the folder themselves or rely on
  // NewQueueManager to do it.
  fs::path Root() const { return tmp_.path() / "titles"; }
  fs::path QueueFile(const char* name) const { return Root() / ".queues" / name; }
  TempDir tmp_;
};

TEST_F(QueueManagerTest, MissingFilesAreEmptyQueues) {
  // The folder exists but holds no files, so the case under test is a missing file and not a
  // missing folder.
  fs::create_directories(Root() / ".queues");
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm) << qm.error().what();
  EXPECT_TRUE((*qm)->transcode().List().empty());
  EXPECT_TRUE((*qm)->upload().List().empty());
  EXPECT_TRUE((*qm)->analyze().List().empty());
  EXPECT_TRUE((*qm)->caption().List().empty());
}

TEST_F(QueueManagerTest, ReadsTheFourQueueFiles) {
  // The records are sparse on purpose of the check: most item keys are absent and three of the
  // files have no updated_at, yet the load must succeed.
  WriteFile(QueueFile("transcode.json"), R"({"items":[{"id":"t1","title_slug":"book"}],"updated_at":"2026-01-02T03:04:05Z"})");
  WriteFile(QueueFile("upload.json"), R"({"items":[{"id":"u1"},{"id":"u2"}]})");
  WriteFile(QueueFile("analyze.json"), R"({"items":[{"id":"a1"}]})");
  // A null items value has to read as an empty queue, the same as a file that is not there.
  WriteFile(QueueFile("caption.json"), R"({"items":null})");
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm) << qm.error().what();
  // The size is asserted, not just expected, because the next line indexes element 0 and would
  // read past the end of an empty list.
  ASSERT_EQ((*qm)->transcode().List().size(), 1u);
  EXPECT_EQ((*qm)->transcode().List()[0].id, "t1");
  EXPECT_EQ((*qm)->upload().List().size(), 2u);
  EXPECT_EQ((*qm)->analyze().List().size(), 1u);
  EXPECT_TRUE((*qm)->caption().List().empty());
}

TEST_F(QueueManagerTest, UnreadableOrBadFilesFailTheBuild) {
  struct Case {
    const char* name;
    const char* file;
    bool as_folder;
    std::string content;
    std::string want_prefix;
  };
  // Each row spoils one file and leaves the other three missing. Missing files load as empty
  // queues, so the failure can only come from the file named in the row.
  const Case cases[] = {
      {"bad JSON", "upload.json", false, "{\"items\": [", "failed to parse queue file "},
      {"wrong type", "analyze.json", false, "{\"items\": 3}", "failed to parse queue file "},
      {"a folder in place of the file", "caption.json", true, "", "failed to read queue file "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The tree is wiped for each row. Otherwise the broken upload.json of the first row would
    // still be there in the second, and the error could name the wrong file.
    fs::remove_all(Root());
    fs::create_directories(Root() / ".queues");
    if (tc.as_folder) {
      // Something does exist under the file's name here, so this must not pass as a missing file
      // and load as an empty queue.
      fs::create_directories(QueueFile(tc.file));
    } else {
      WriteFile(QueueFile(tc.file), tc.content);
    }
    auto qm = NewQueueManager(Root().string());
    ASSERT_FALSE(qm);
    // The expected start is the prefix, the full path and a colon. The cause that follows is left
    // open, so its wording may change without breaking this test.
    EXPECT_TRUE(qm.error().what().starts_with(tc.want_prefix + QueueFile(tc.file).string() + ": "))
        << qm.error().what();
  }
}

// A file as an operator's earlier run left it: optional keys, an unknown
// key, an unknown status word. The first rewrite must keep every item as it
// reads, with only the file's updated_at new.
constexpr const char* kGoldenTranscode = R"({
  "items": [
    {
      "id": "3f1c2a9e-8b7d-4c6e-9a1b-2d3e4f5a6b7c",
      "title_slug": "the-book",
      "track_id": "t-1",
      "preset": "best",
      "upload_after": true,
      "status": "paused",
      "progress": 42.5,
      "job_id": "11111111-2222-4333-8444-555555555555",
      "current_operation": "Transcoding \u003c720p\u003e \u0026 more",
      "error": "disk full",
      "created_at": "2026-01-02T03:04:05.123456789Z",
      "updated_at": "2026-01-02T03:04:06Z",
      "started_at": "2026-01-02T03:04:05.5Z",
      "unknown_key": {"nested": [1, 2]}
    },
    {
      "id": "b2",
      "title_slug": "the-book",
      "track_id": "t-2",
      "upload_after": false,
      "status": "pending",
      "progress": 0,
      "created_at": "2026-01-02T03:04:05Z",
      "updated_at": "2026-01-02T03:04:05Z"
    }
  ],
  "updated_at": "2026-01-02T03:04:07Z"
})";

constexpr const char* kGoldenTranscodeRewritten = R"({
  "items": [
    {
      "id": "3f1c2a9e-8b7d-4c6e-9a1b-2d3e4f5a6b7c",
      "title_slug": "the-book",
      "track_id": "t-1",
      "preset": "best",
      "upload_after": true,
      "status": "paused",
      "progress": 42.5,
      "job_id": "11111111-2222-4333-8444-555555555555",
      "current_operation": "Transcoding \u003c720p\u003e \u0026 more",
      "error": "disk full",
      "created_at": "2026-01-02T03:04:05.123456789Z",
      "updated_at": "2026-01-02T03:04:06Z",
      "started_at": "2026-01-02T03:04:05.5Z"
    },
    {
      "id": "b2",
      "title_slug": "the-book",
      "track_id": "t-2",
      "upload_after": false,
      "status": "pending",
      "progress": 0,
      "created_at": "2026-01-02T03:04:05Z",
      "updated_at": "2026-01-02T03:04:05Z"
    }
  ],
  "updated_at": ")";

// Loads the golden file, forces a rewrite through a removal that matches nothing, compares the
// text, then reloads it and empties the queue. The items listed before the rewrite serve as the
// reference for the reload.
TEST_F(QueueManagerTest, GoldenFileRoundTrip) {
  WriteFile(QueueFile("transcode.json"), kGoldenTranscode);
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm) << qm.error().what();
  auto items = (*qm)->transcode().List();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].status, "paused");  // kept as it stands
  ASSERT_TRUE(items[0].started_at.has_value());
  EXPECT_FALSE(items[0].completed_at.has_value());
  // An unknown status is never picked as pending.
  ASSERT_TRUE((*qm)->transcode().NextPending().has_value());
  EXPECT_EQ((*qm)->transcode().NextPending()->id, "b2");

  // Removing an unknown id rewrites the file all the same.
  ASSERT_TRUE((*qm)->transcode().Remove("no-such-id"));
  const std::string text = ReadFile(QueueFile("transcode.json"));
  // The golden text ends with the opening quote of updated_at and the tail checked next begins
  // with its closing quote, so the time between them is the part left unchecked.
  ASSERT_TRUE(text.starts_with(kGoldenTranscodeRewritten)) << text;
  EXPECT_TRUE(text.ends_with("\"\n}")) << "no newline at the end: " << text;
  // The manager's own text is what the shared writer gives for the record.
  auto record = json::FromText<models::PersistentQueue>(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(json::ToFileText(*record), text);

  // A reload gives the same items; an emptied queue loses its items key.
  auto again = NewQueueManager(Root().string());
  ASSERT_TRUE(again);
  // Comparing the lists as JSON text covers every field that gets written, including the order of
  // the items and their own timestamps.
  EXPECT_EQ(json::ToText((*again)->transcode().List()), json::ToText(items));
  ASSERT_TRUE((*again)->transcode().Remove("b2"));
  ASSERT_TRUE((*again)->transcode().Remove("3f1c2a9e-8b7d-4c6e-9a1b-2d3e4f5a6b7c"));
  const std::string empty = ReadFile(QueueFile("transcode.json"));
  // With the items key gone, updated_at must come directly after the opening brace. The reload
  // below shows that a file in this form still loads as an empty queue.
  EXPECT_TRUE(empty.starts_with("{\n  \"updated_at\": \"")) << empty;
  EXPECT_EQ(empty.find("items"), std::string::npos);
  auto reloaded = NewQueueManager(Root().string());
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE((*reloaded)->transcode().List().empty());
}

TEST_F(QueueManagerTest, EnqueueWritesOnlyItsQueueWithTheOptionalKeysLeftOut) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm) << qm.error().what();
  // The test has created no folder, so its presence here shows that building the manager made it.
  EXPECT_EQ(ModeOf(Root() / ".queues"), 0755u);
  EXPECT_FALSE(fs::exists(QueueFile("transcode.json")));  // nothing written until a change
  auto cap = (*qm)->caption().Enqueue("book", "t1", {"en", "pt-BR"});
  ASSERT_TRUE(cap) << cap.error().what();
  EXPECT_TRUE(files::IsCanonicalUUID(cap->id)) << cap->id;
  EXPECT_EQ(cap->status, "pending");
  // Both stamps must be the same instant. Two separate clock readings could differ and fail this.
  EXPECT_EQ(cap->created_at, cap->updated_at);
  EXPECT_FALSE(fs::exists(QueueFile("transcode.json")));
  EXPECT_EQ(ModeOf(QueueFile("caption.json")), 0644u);
  const std::string text = ReadFile(QueueFile("caption.json"));
  // The pattern includes the line breaks, the eight-space indent of the array entries and the
  // trailing comma, so it pins the layout of the file as well as the order of the languages.
  EXPECT_NE(text.find("\"languages\": [\n        \"en\",\n        \"pt-BR\"\n      ],"), std::string::npos) << text;
  // The whole file is searched for these words, which works because none of the enqueued values
  // contains one of them. A match could only be a key written for an unset field.
  for (const char* absent : {"current_operation", "error", "started_at", "completed_at"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

// The four kinds through one table of steps.
struct KindOps {
  const char* name;
  // The wording this kind uses when it refuses a duplicate, as in "track already queued for AI
  // analysis". It differs from the name used in not-found messages, hence two fields.
  const char* queued_as;
  const char* item_name;
  // Selects the looser caption rules in the state table: requeue from any status but processing,
  // and reset from any status.
  bool caption;
  // Returns just the id of the new item, so the table needs no knowledge of the four item types.
  std::function<Result<std::string>(QueueManager&, const std::string& track)> enqueue;
  // Writes the status directly through Update, without the checks that cancel, requeue and reset
  // make. This is how a test puts an item into any state, even an unknown one such as "paused".
  std::function<Status(QueueManager&, const std::string& id, const std::string& status)> set_status;
  std::function<std::string(QueueManager&, const std::string& id)> status_of;
  std::function<Status(QueueManager&, const std::string& id)> mark, requeue, reset;
};

template <class Item>
std::string StatusIn(const std::vector<Item>& items, const std::string& id) {
  for (const auto& i : items) {
    if (i.id == id) return i.status;
  }
  return "<none>";
}

// Drops the item from a successful result and keeps the error, so that operations returning
// different item types fit one std::function signature.
template <class R>
Status AsStatus(const R& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

template <class R>
Result<std::string> IdOf(const R& r) {
  if (!r) return Fail(r.error());
  return r->id;
}

// Builds one row per kind. The lambdas keep no state and take the manager as an argument, so a row
// works with any manager. All rows enqueue under the title "book", which leaves the track as the
// thing that tells items apart.
std::vector<KindOps> Kinds() {
  return {
      {"transcode", "transcoding", "transcode", false,
       [](QueueManager& q, const std::string& t) { return IdOf(q.transcode().Enqueue("book", t, "best", true)); },
       [](QueueManager& q, const std::string& id, const std::string& s) {
         return q.transcode().Update(id, [&](TranscodeQueueItem& i) { i.status = s; });
       },
       [](QueueManager& q, const std::string& id) { return StatusIn(q.transcode().List(), id); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.transcode().MarkCancelled(id)); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.transcode().Requeue(id, {})); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.transcode().ResetInterrupted(id)); }},
      {"upload", "upload", "upload", false,
       [](QueueManager& q, const std::string& t) { return IdOf(q.upload().Enqueue("book", t, "job")); },
       [](QueueManager& q, const std::string& id, const std::string& s) {
         return q.upload().Update(id, [&](UploadQueueItem& i) { i.status = s; });
       },
       [](QueueManager& q, const std::string& id) { return StatusIn(q.upload().List(), id); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.upload().MarkCancelled(id)); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.upload().Requeue(id)); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.upload().ResetInterrupted(id)); }},
      {"analyze", "AI analysis", "analyze", false,
       [](QueueManager& q, const std::string& t) { return IdOf(q.analyze().Enqueue("book", t)); },
       [](QueueManager& q, const std::string& id, const std::string& s) {
         return q.analyze().Update(id, [&](AnalyzeQueueItem& i) { i.status = s; });
       },
       [](QueueManager& q, const std::string& id) { return StatusIn(q.analyze().List(), id); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.analyze().MarkCancelled(id)); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.analyze().Requeue(id)); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.analyze().ResetInterrupted(id)); }},
      {"caption", "captions", "caption", true,
       [](QueueManager& q, const std::string& t) { return IdOf(q.caption().Enqueue("book", t, {"en"})); },
       [](QueueManager& q, const std::string& id, const std::string& s) {
         return q.caption().Update(id, [&](CaptionQueueItem& i) { i.status = s; });
       },
       [](QueueManager& q, const std::string& id) { return StatusIn(q.caption().List(), id); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.caption().MarkCancelled(id)); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.caption().Requeue(id)); },
       [](QueueManager& q, const std::string& id) { return AsStatus(q.caption().ResetInterrupted(id)); }},
  };
}

// For each kind this checks duplicates and unknown ids first, then runs three operations from each
// of six statuses, which makes 18 steps per kind and 72 in all.
TEST_F(QueueManagerTest, StateMachineOfEveryKind) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  QueueManager& q = **qm;
  const char* statuses[] = {"pending", "processing", "completed", "failed", "cancelled", "paused"};
  // Counts on across statuses and kinds without a reset, so each step enqueues a track of its own,
  // t1, t2 and so on, and is not refused as a duplicate of an earlier step's live item.
  int track = 0;
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    // Duplicate enqueue while live; a finished item no longer blocks.
    auto first = k.enqueue(q, "dup");
    ASSERT_TRUE(first) << first.error().what();
    for (const char* live : {"pending", "processing"}) {
      ASSERT_TRUE(k.set_status(q, *first, live));
      auto again = k.enqueue(q, "dup");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().what(), std::string("track already queued for ") + k.queued_as);
    }
    ASSERT_TRUE(k.set_status(q, *first, "completed"));
    // This leaves a second, pending "dup" item in the queue. The steps below use other track
    // names, so it does not get in their way.
    EXPECT_TRUE(k.enqueue(q, "dup"));

    // Unknown ids: the mark leaves the id out, the others name it.
    EXPECT_EQ(k.mark(q, "nope").error().what(), std::string(k.item_name) + " queue item not found");
    EXPECT_EQ(k.requeue(q, "nope").error().what(), std::string(k.item_name) + " queue item not found: nope");
    EXPECT_EQ(k.reset(q, "nope").error().what(), std::string(k.item_name) + " queue item not found: nope");
    EXPECT_EQ(k.set_status(q, "nope", "x").error().what(), std::string(k.item_name) + " queue item not found: nope");

    for (const std::string from : statuses) {
      SCOPED_TRACE(from);
      struct Step {
        const char* op;
        // A reference into the current row of the table, which outlives the steps array built from
        // it.
        const std::function<Status(QueueManager&, const std::string&)>& run;
        std::string want_error;  // empty: accepted
        std::string want_status;
      };
      // An empty text means that cancel is accepted, which holds for pending, processing,
      // cancelled and paused. Only the two ended states, failed and completed, refuse it.
      std::string cancel_error = from == "failed"      ? "cannot cancel a failed item"
                                 : from == "completed" ? "cannot cancel a completed item"
                                                       : "";
      // From "completed", for example, a caption goes back to pending, while the other kinds
      // answer "cannot requeue item in status: completed". From "processing" all four refuse.
      const bool requeue_ok = k.caption ? from != "processing" : (from == "failed" || from == "cancelled");
      const bool reset_ok = k.caption || from == "processing";
      // Where an error is expected, the wanted status is the starting one, so a refused operation
      // must also leave the item as it was.
      const Step steps[] = {
          {"cancel", k.mark, cancel_error, cancel_error.empty() ? "cancelled" : from},
          {"requeue", k.requeue, requeue_ok ? "" : "cannot requeue item in status: " + from,
           requeue_ok ? "pending" : from},
          {"reset", k.reset, reset_ok ? "" : "item is not processing", reset_ok ? "pending" : from},
      };
      for (const auto& step : steps) {
        SCOPED_TRACE(step.op);
        // Each step takes a new item, since an accepted operation changes the status and would
        // spoil the starting point of the next one.
        auto id = k.enqueue(q, "t" + std::to_string(++track));
        ASSERT_TRUE(id);
        ASSERT_TRUE(k.set_status(q, *id, from));
        auto st = step.run(q, *id);
        if (step.want_error.empty()) {
          EXPECT_TRUE(st) << st.error().what();
        } else {
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().what(), step.want_error);
        }
        // The status is read back from the list and not from the operation's result, so this
        // checks what the queue holds.
        EXPECT_EQ(k.status_of(q, *id), step.want_status);
      }
    }
  }
}

// A retry gives a track no second live item: it is refused as a second
// enqueue is while a newer item of the track runs or waits, and goes
// through once that item has ended.
TEST_F(QueueManagerTest, RequeueBesideALiveItemOfTheTrackIsRefused) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  QueueManager& q = **qm;
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    auto older = k.enqueue(q, "r");
    ASSERT_TRUE(older);
    // The older item has to leave the live states first, or the second enqueue of track "r" would
    // be refused.
    ASSERT_TRUE(k.mark(q, *older));
    auto newer = k.enqueue(q, "r");
    ASSERT_TRUE(newer) << newer.error().what();
    for (const char* live : {"pending", "processing"}) {
      ASSERT_TRUE(k.set_status(q, *newer, live));
      auto refused = k.requeue(q, *older);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().what(), std::string("track already queued for ") + k.queued_as);
      // The refusal must not move the older item halfway: it stays cancelled and can be retried
      // later.
      EXPECT_EQ(k.status_of(q, *older), "cancelled");
    }
    // Ending the newer item takes away the only live one on the track, so the same requeue that
    // was refused twice now goes through.
    ASSERT_TRUE(k.set_status(q, *newer, "failed"));
    EXPECT_TRUE(k.requeue(q, *older));
    EXPECT_EQ(k.status_of(q, *older), "pending");
  }
}

TEST_F(QueueManagerTest, CancelStampsOnceAndAcceptsACancelledItemUnchanged) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  auto item = (*qm)->upload().Enqueue("book", "t1", "job-1");
  ASSERT_TRUE(item);
  auto first = (*qm)->upload().MarkCancelled(item->id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "cancelled");
  EXPECT_EQ(first->error, "Cancelled");
  ASSERT_TRUE(first->completed_at.has_value());
  // One instant is used for both fields, so a cancelled item's end time and its last change agree
  // exactly.
  EXPECT_EQ(*first->completed_at, first->updated_at);
  const std::string before = ReadFile(QueueFile("upload.json"));
  auto second = (*qm)->upload().MarkCancelled(item->id);
  ASSERT_TRUE(second);
  // The comparison covers the stamps too: a second cancel returns the item with its first
  // completed_at and updated_at, although the file itself is written again.
  EXPECT_EQ(json::ToText(*second), json::ToText(*first));
  EXPECT_NE(ReadFile(QueueFile("upload.json")), before);  // rewritten with a fresh updated_at
}

TEST_F(QueueManagerTest, RequeueAndResetClearTheRunButKeepWhatTheKindKeeps) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  QueueManager& q = **qm;
  // Fills the run fields that the item types have in common, so anything a requeue or reset
  // forgets to clear shows up. It is generic over the item type and leaves the status to the
  // caller, because the allowed starting status depends on the operation.
  auto run = [](auto& i) {
    i.progress = 50;
    i.error = "boom";
    i.current_operation = "working";
    i.started_at = Time::Now();
    i.completed_at = Time::Now();
  };
  auto t = q.transcode().Enqueue("book", "t1", "best", true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(q.transcode().Update(t->id, [&](TranscodeQueueItem& i) {
    run(i);
    i.status = "cancelled";
    i.job_id = "job-1";
    i.current_file = "a.mp4";
    i.current_quality = "720p";
  }));
  // With keep_job_id set, job-1 survives while the progress, error, operation, file, quality and
  // run times are cleared. The preset and upload_after belong to the request and stay in either
  // case.
  auto kept = q.transcode().Requeue(t->id, {.keep_job_id = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->job_id, "job-1");
  EXPECT_EQ(kept->status, "pending");
  EXPECT_EQ(kept->progress, 0);
  EXPECT_EQ(kept->preset, "best");
  EXPECT_TRUE(kept->upload_after);
  EXPECT_TRUE(kept->error.empty() && kept->current_operation.empty() && kept->current_file.empty() &&
              kept->current_quality.empty());
  EXPECT_FALSE(kept->started_at || kept->completed_at);
  // The requeue above left the item pending, a status from which a transcode requeue is refused,
  // so it is set to failed before the second try. Without the option the job id is then dropped.
  ASSERT_TRUE(q.transcode().Update(t->id, [](TranscodeQueueItem& i) { i.status = "failed"; }));
  EXPECT_EQ(q.transcode().Requeue(t->id, {})->job_id, "");
  ASSERT_TRUE(q.transcode().Update(t->id, [](TranscodeQueueItem& i) {
    i.status = "processing";
    i.job_id = "job-2";
  }));
  // A transcode reset drops the job id and has no option here to keep it. It needs the processing
  // status set just above.
  EXPECT_EQ(q.transcode().ResetInterrupted(t->id)->job_id, "");

  auto u = q.upload().Enqueue("book", "t1", "job-3");
  ASSERT_TRUE(u);
  ASSERT_TRUE(q.upload().Update(u->id, [&](UploadQueueItem& i) {
    run(i);
    i.status = "processing";
    i.uploaded_files = 2;
    i.total_files = 4;
  }));
  auto reset = q.upload().ResetInterrupted(u->id);
  ASSERT_TRUE(reset);
  // An upload gets its job id at enqueue, so unlike the transcode case it stays through a reset.
  // Only the file counters, 2 of 4 here, return to zero.
  EXPECT_EQ(reset->job_id, "job-3");
  EXPECT_EQ(reset->uploaded_files, 0);
  EXPECT_EQ(reset->total_files, 0);

  // Caption requeue and reset leave updated_at as it was.
  auto c = q.caption().Enqueue("book", "t1", {"en"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(q.caption().Update(c->id, [&](CaptionQueueItem& i) {
    run(i);
    i.status = "completed";
  }));
  // Read after the update, so any stamp that the update itself sets is already in the value that
  // the requeue must preserve.
  const Time stamped = q.caption().List()[0].updated_at;
  auto again = q.caption().Requeue(c->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->updated_at, stamped);
  EXPECT_EQ(again->languages, (std::vector<std::string>{"en"}));
  EXPECT_TRUE(again->error.empty() && again->current_operation.empty());
}

TEST_F(QueueManagerTest, FirstInFirstOutWithRequeuedItemsInTheirPlace) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  QueueManager& q = **qm;
  auto a = q.analyze().Enqueue("book", "a");
  auto b = q.analyze().Enqueue("book", "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(q.analyze().NextPending()->id, a->id);
  ASSERT_TRUE(q.analyze().Update(a->id, [](AnalyzeQueueItem& i) { i.status = "failed"; }));
  EXPECT_EQ(q.analyze().NextPending()->id, b->id);
  ASSERT_TRUE(q.analyze().Requeue(a->id));
  // The requeued item is picked ahead of b, although b has been pending without a break. A requeue
  // therefore keeps the item's place in the list instead of moving it to the end.
  EXPECT_EQ(q.analyze().NextPending()->id, a->id);
  ASSERT_TRUE(q.analyze().Update(a->id, [](AnalyzeQueueItem& i) { i.status = "processing"; }));
  ASSERT_TRUE(q.analyze().Update(b->id, [](AnalyzeQueueItem& i) { i.status = "processing"; }));
  // With both items processing there is nothing to hand out, and the result is an empty optional,
  // not an error.
  EXPECT_FALSE(q.analyze().NextPending().has_value());
  EXPECT_EQ(q.analyze().CountProcessing(), 2);
}

TEST_F(QueueManagerTest, CountsLeaveCaptionsOutOfThePendingCounts) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  QueueManager& q = **qm;
  ASSERT_TRUE(q.transcode().Enqueue("b", "1", "", false));
  ASSERT_TRUE(q.upload().Enqueue("b", "1", ""));
  ASSERT_TRUE(q.upload().Enqueue("b", "2", ""));
  auto c1 = q.caption().Enqueue("b", "1", {});
  ASSERT_TRUE(q.caption().Enqueue("b", "2", {}));
  ASSERT_TRUE(q.caption().Update(c1->id, [](CaptionQueueItem& i) { i.status = "processing"; }));
  // The combined counts are checked for transcode, upload and analyze. Captions are counted
  // through their own queue below, where one of the two items is processing and so only one is
  // pending.
  const auto counts = q.PendingCounts();
  EXPECT_EQ(counts.transcode, 1);
  EXPECT_EQ(counts.upload, 2);
  EXPECT_EQ(counts.analyze, 0);
  EXPECT_EQ(q.caption().CountPending(), 1);
  EXPECT_EQ(q.caption().CountProcessing(), 1);
}

TEST_F(QueueManagerTest, FindAndCountsOfEveryKind) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  QueueManager& q = **qm;
  // Generic over the queue and item types. An ASSERT in here returns from the lambda alone, so a
  // failure for one kind does not keep the other kinds from being checked.
  auto check = [](auto& kind, const auto& first, const auto& second, const char* not_found) {
    ASSERT_TRUE(first && second);
    // Moving just the second item leaves one pending and one processing, which is why both counts
    // below must be 1.
    ASSERT_TRUE(kind.Update(second->id, [](auto& i) { i.status = "processing"; }));
    auto found = kind.Find(second->id);
    ASSERT_TRUE(found) << not_found;
    EXPECT_EQ(found->track_id, "2");
    EXPECT_EQ(found->status, "processing");
    auto missing = kind.Find("nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().IsNotFound());
    EXPECT_EQ(missing.error().what(), std::string(not_found) + ": nope");
    EXPECT_EQ(kind.CountPending(), 1) << not_found;
    EXPECT_EQ(kind.CountProcessing(), 1) << not_found;
    EXPECT_TRUE(IsProcessingNow(kind, second->id));
    EXPECT_FALSE(IsProcessingNow(kind, first->id));
    EXPECT_FALSE(IsProcessingNow(kind, "nope"));
  };
  // C++ does not fix the order in which the two enqueue arguments run, so the second item may
  // enter the queue before the first. The checks go by id and track and do not depend on list
  // order.
  check(q.transcode(), q.transcode().Enqueue("b", "1", "", false), q.transcode().Enqueue("b", "2", "", false),
        "transcode queue item not found");
  check(q.upload(), q.upload().Enqueue("b", "1", ""), q.upload().Enqueue("b", "2", ""),
        "upload queue item not found");
  check(q.analyze(), q.analyze().Enqueue("b", "1"), q.analyze().Enqueue("b", "2"), "analyze queue item not found");
  check(q.caption(), q.caption().Enqueue("b", "1", {}), q.caption().Enqueue("b", "2", {}),
        "caption queue item not found");
}

// Eight threads enqueue the same track at once. The duplicate check and the insertion must act as
// one step, or two threads could both find the track free.
TEST_F(QueueManagerTest, ParallelEnqueuesOfOneTrackLetExactlyOneWin) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the totals read
    // afterwards are final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto r = (*qm)->transcode().Enqueue("book", "t1", "", false);
        ++(r ? won : refused);
        if (!r) {
          EXPECT_EQ(r.error().what(), "track already queued for transcoding");
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  // The reload checks the file as well as the counters: it must hold the winner's item and no
  // other.
  auto again = NewQueueManager(Root().string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->transcode().List().size(), 1u);
}

TEST_F(QueueManagerTest, AFailedWriteKeepsTheChangeOutOfMemory) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  QueueManager& q = **qm;
  auto kept = q.transcode().Enqueue("book", "t1", "", false);
  ASSERT_TRUE(kept);
  const std::string saved = ReadFile(QueueFile("transcode.json"));
  // A file where the folder was: every write now fails.
  fs::rename(Root() / ".queues", Root() / "queues-aside");
  WriteFile(Root() / ".queues", "not a folder");

  // Adding, changing, cancelling and removing must each report the failed write. The list is then
  // compared with the item as first enqueued, so a change applied in memory before the write and
  // not undone would show.
  EXPECT_FALSE(q.transcode().Enqueue("book", "t2", "", false));
  EXPECT_FALSE(q.transcode().Update(kept->id, [](TranscodeQueueItem& i) { i.status = "processing"; }));
  EXPECT_FALSE(q.transcode().MarkCancelled(kept->id));
  EXPECT_FALSE(q.transcode().Remove(kept->id));
  auto items = q.transcode().List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::ToText(items[0]), json::ToText(*kept));

  // Once the folder is back, the next write holds exactly what memory holds.
  fs::remove(Root() / ".queues");
  fs::rename(Root() / "queues-aside", Root() / ".queues");
  EXPECT_EQ(ReadFile(QueueFile("transcode.json")), saved);
  // This write must hold t1 and t3. Had the refused t2 stayed in memory, it would reach the disk
  // now.
  ASSERT_TRUE(q.transcode().Enqueue("book", "t3", "", false));
  auto again = NewQueueManager(Root().string());
  ASSERT_TRUE(again);
  EXPECT_EQ(json::ToText((*again)->transcode().List()), json::ToText(q.transcode().List()));
}

TEST_F(QueueManagerTest, ACorruptFileFailsTheStartAndIsLeftAsItWas) {
  fs::create_directories(Root() / ".queues");
  // The text breaks off after a comma inside the array, so one complete item comes before the
  // damage. The load must still fail as a whole instead of keeping that item.
  const std::string bad = "{\"items\": [{\"id\": \"a\"},";
  WriteFile(QueueFile("analyze.json"), bad);
  auto qm = NewQueueManager(Root().string());
  ASSERT_FALSE(qm);
  EXPECT_EQ(qm.error().what(), "failed to parse queue file " + QueueFile("analyze.json").string() +
                                   ": JSON text ends early");
  // A failed start must not replace the file with an empty queue, so its bytes are compared with
  // what was written.
  EXPECT_EQ(ReadFile(QueueFile("analyze.json")), bad);
}

TEST_F(QueueManagerTest, AClosedManagerRefusesChanges) {
  auto qm = NewQueueManager(Root().string());
  ASSERT_TRUE(qm);
  auto item = (*qm)->transcode().Enqueue("book", "first", "", false);
  ASSERT_TRUE(item);
  const std::string saved = ReadFile(QueueFile("transcode.json"));
  EXPECT_EQ(ModeOf(QueueFile("transcode.json")), 0644u);

  // A queue manager that was replaced must not write into the new tree.
  (*qm)->Close();
  EXPECT_TRUE((*qm)->closed());
  // Both an addition and a removal are tried after closing. Each must fail with the same message
  // and leave the file text as it was.
  auto late = (*qm)->transcode().Enqueue("book", "late", "", false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), "queue manager is closed");
  EXPECT_EQ((*qm)->transcode().Remove(item->id).error().what(), "queue manager is closed");
  EXPECT_EQ(ReadFile(QueueFile("transcode.json")), saved);
  // Closing stops changes, not reads: the list still answers, and without the refused item.
  ASSERT_EQ((*qm)->transcode().List().size(), 1u);

  auto again = NewQueueManager(Root().string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->transcode().List().at(0).track_id, "first");
}

}  // namespace
}  // namespace tidemill::queues
