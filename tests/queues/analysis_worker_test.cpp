// The analysis worker over the fake AI tool: results stored on the track,
// the limit on runs at once, cancellation of the tool's whole process group,
// and the failures of the tool, each leaving the track's earlier analysis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_workers_fixture.h"
#include "support/proc_watch.h"

namespace tidemill::queues {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tidemill::testing::ProcessGoneWithin;

// Runs single analyses from the queue to their stored result. The class is its own template
// argument, so static members of the base templates are not shared with other suites.
class AnalysisWorkerTest : public AIWorkersTest<AnalysisWorkerTest> {
 protected:
  // Enqueues an analysis of the track, runs one pass and waits for its end.
  models::AnalyzeQueueItem Analyze(const std::string& track_id) {
    // MakeAIProcessor has to be called before this, since the pass below runs on qp_.
    auto item = queues_->analyze().Enqueue(slug_, track_id);
    EXPECT_TRUE(item);
    qp_->ProcessNow();
    // The wait is long because a real Python process is started for the run.
    EXPECT_TRUE(WaitFor([&] { return Ended(AnalyzeItem(item->id)); }, 30s));
    // A failed item's track follows it.
    EXPECT_TRUE(WaitFor([&] {
      const auto s = Track(track_id).analyze_status;
      return s != "processing" && s != "queued";
    }));
    // Read again after both waits, so the caller gets the final state and not the copy made at
    // enqueueing.
    return *AnalyzeItem(item->id);
  }
  // The arguments of the tool's last run; the record must exist, so call it after a run.
  std::vector<std::string> Args() { return Record()["args"].get<std::vector<std::string>>(); }
};

TEST_F(AnalysisWorkerTest, ResultsLandOnTheTrackAndALaterRunUpdatesThem) {
  AddTrack("a1", "audio", AudioClip());
  MakeAIProcessor();
  // The run fills in a duration only where the track has none, so it has to start from 0 for the
  // 3.25 below to prove anything.
  ASSERT_EQ(Track("a1").duration, 0);

  auto item = Analyze("a1");
  EXPECT_EQ(item.status, "completed") << item.error;
  EXPECT_EQ(item.progress, 100);
  EXPECT_EQ(item.current_operation, "Analysis complete");
  EXPECT_TRUE(item.started_at && item.completed_at);
  auto t = Track("a1");
  EXPECT_EQ(t.analyze_status, "completed");
  EXPECT_EQ(t.metadata["transcript"], "Hello world. Second line.");
  EXPECT_EQ(t.metadata["analyze_keywords"], "hello, world");
  const std::string stem = fs::path(manager_->GetTrackSourcePath(slug_, t)).stem().string();
  // The stored path is relative to the project folder, while TrackDir in the next check gives the
  // full path of the same file.
  EXPECT_EQ(t.metadata["analyze_output"], "tracks/a1/ai/" + stem + "_results.json");
  EXPECT_TRUE(fs::exists(fs::path(TrackDir("a1")) / "ai" / (stem + "_results.json")));
  EXPECT_EQ(t.description, "A greeting.");
  EXPECT_EQ(t.duration, 3.25);
  EXPECT_TRUE(t.error.empty());
  auto args = Args();
  // Comparing the end of the list also shows that --update-existing is not passed on a first run.
  // 41 is the project's platform id.
  EXPECT_THAT(std::vector<std::string>(args.end() - 4, args.end()), ElementsAre("--title-id", "41", "--chapter-id", "a1"));
  auto env = Record()["env"];
  EXPECT_FALSE(env.contains("VANTYR_CAPTIONS_ONLY"));
  EXPECT_FALSE(env.contains("WHISPER_LANGUAGE"));

  // A second run: the project has no platform id now (its slug goes), the
  // track was analysed before (update existing), its description and
  // duration stay, and a result without keywords keeps the earlier ones.
  ASSERT_TRUE(manager_->UpdateProject(slug_, [](models::TitleProjectMetadata& p) -> Status {
    p.remote_id.clear();
    return Ok();
  }));
  ChangeTrack("a1", [](models::TitleTrack& t) {
    t.description = "Mine.";
    t.duration = 7;
  });
  // The duration and description differ from the track's, 9 against 7 and "Other." against
  // "Mine.", so an unwanted overwrite would be seen.
  env_.Set("FAKE_AI_RESULTS", R"({"transcription": "", "metadata": {"duration": 9}, "seo": {"description": "Other."}})");
  item = Analyze("a1");
  EXPECT_EQ(item.status, "completed") << item.error;
  t = Track("a1");
  EXPECT_EQ(t.metadata["transcript"], "");  // written also when empty
  EXPECT_EQ(t.metadata["analyze_keywords"], "hello, world");
  EXPECT_EQ(t.description, "Mine.");
  EXPECT_EQ(t.duration, 7);
  args = Args();
  EXPECT_THAT(std::vector<std::string>(args.end() - 5, args.end()),
              ElementsAre("--title-id", slug_, "--chapter-id", "a1", "--update-existing"));
}

TEST_F(AnalysisWorkerTest, PendingItemsWaitWhileTheToolIsOff) {
  AddTrack("a1", "audio", AudioClip());
  auto item = queues_->analyze().Enqueue(slug_, "a1");
  ASSERT_TRUE(item);
  MakeAIProcessor(DefaultCaptions(), /*enabled=*/false);
  qp_->ProcessNow();
  // The item must wait and not fail, so that it is still in the queue when the tool is turned on.
  EXPECT_EQ(AnalyzeItem(item->id)->status, "pending");
  EXPECT_FALSE(Recorded());
}

TEST_F(AnalysisWorkerTest, TheLimitHoldsTheNextItemUntilTheRunningOneEnds) {
  AddTrack("a1", "audio", AudioClip());
  AddTrack("a2", "audio", AudioClip());
  // Keeps the first run going during both passes; a run that ended at once would free the place
  // and the second item could start.
  env_.Set("FAKE_AI_SLEEP", "1");
  auto first = queues_->analyze().Enqueue(slug_, "a1");
  auto second = queues_->analyze().Enqueue(slug_, "a2");
  ASSERT_TRUE(first && second);
  MakeAIProcessor(DefaultCaptions(), true, /*analysis_limit=*/1);
  qp_->ProcessNow();
  // This second pass is the real test: it finds a pending item and must leave it, because the one
  // place is taken.
  qp_->ProcessNow();
  EXPECT_EQ(AnalyzeItem(first->id)->status, "processing");
  EXPECT_EQ(AnalyzeItem(second->id)->status, "pending");
  EXPECT_EQ(Track("a1").analyze_status, "processing");
  ASSERT_TRUE(WaitFor([&] { return Ended(AnalyzeItem(first->id)); }, 30s));
  // The end of a run does not start the next item by itself; that takes another pass.
  EXPECT_EQ(AnalyzeItem(second->id)->status, "pending");
  qp_->ProcessNow();
  ASSERT_TRUE(WaitFor([&] { return Ended(AnalyzeItem(second->id)); }, 30s));
  EXPECT_EQ(AnalyzeItem(second->id)->status, "completed");
}

TEST_F(AnalysisWorkerTest, CancelEndsTheToolAndItsChildrenAndKeepsTheEarlierAnalysis) {
  AddTrack("a1", "audio", AudioClip());
  ChangeTrack("a1", [](models::TitleTrack& t) { t.metadata["transcript"] = "earlier"; });
  // Far longer than the waits below, so a process that is gone within 10 seconds was ended by the
  // cancel and did not finish by itself.
  env_.Set("FAKE_AI_SLEEP", "60");
  auto item = queues_->analyze().Enqueue(slug_, "a1");
  ASSERT_TRUE(item);
  MakeAIProcessor();
  qp_->ProcessNow();
  // The record is the sign that the tool is running, and it holds the process ids. Cancelling
  // earlier would leave nothing to watch.
  ASSERT_TRUE(WaitFor([&] { return Recorded(); }, 20s));
  const auto rec = Record();
  const auto pid = rec["pid"].get<pid_t>();
  const auto grandchild = rec["grandchild_pid"].get<pid_t>();

  ASSERT_TRUE(qp_->CancelAnalyze(item->id));
  EXPECT_TRUE(ProcessGoneWithin(pid, 10000ms));
  // Ending the direct child alone would leave this process running, so the cancel has to reach the
  // whole group.
  EXPECT_TRUE(ProcessGoneWithin(grandchild, 10000ms));
  EXPECT_TRUE(WaitFor([&] { return Track("a1").analyze_status == "cancelled"; }));
  EXPECT_EQ(AnalyzeItem(item->id)->status, "cancelled");
  auto t = Track("a1");
  // A cancelled run is not a failure and must leave no error on the track.
  EXPECT_TRUE(t.error.empty());
  EXPECT_EQ(t.metadata["transcript"], "earlier");
}

TEST_F(AnalysisWorkerTest, ToolFailuresFailTheItemAndKeepTheEarlierAnalysis) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    // A prefix, because the rest of the message can vary with the file path or the parser's
    // wording.
    std::string error_prefix;
  } cases[] = {
      {"non-zero exit", {{"FAKE_AI_EXIT", "3"}, {"FAKE_AI_STDERR", "whisper crashed\n"}},
       "ai-tools process failed: whisper crashed"},
      {"no results file", {{"FAKE_AI_NO_RESULTS", "1"}}, "read ai-tools results: "},
      {"malformed results", {{"FAKE_AI_RESULTS", "{\"transcription\": "}}, "parse ai-tools results: "},
  };
  AddTrack("a1", "audio", AudioClip());
  MakeAIProcessor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the track back to an analysed state, since the case before left it failed and with an
    // error.
    ChangeTrack("a1", [](models::TitleTrack& t) {
      t.metadata["transcript"] = "earlier";
      t.metadata["analyze_output"] = "tracks/a1/ai/old_results.json";
      t.analyze_status = "completed";
      t.error.clear();
    });
    // Lives for one round of the loop, so its variables are undone before the next case and faults
    // do not add up.
    tidemill::testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto item = Analyze("a1");
    EXPECT_EQ(item.status, "failed");
    EXPECT_THAT(item.error, StartsWith(c.error_prefix));
    auto t = Track("a1");
    EXPECT_EQ(t.analyze_status, "failed");
    EXPECT_EQ(t.error, item.error);
    EXPECT_EQ(t.metadata["transcript"], "earlier");
    // The old path has to stay too: it belongs to the old transcript, and the failed run has no
    // usable results to point to.
    EXPECT_EQ(t.metadata["analyze_output"], "tracks/a1/ai/old_results.json");
    EXPECT_TRUE(ProcessGoneWithin(Record()["pid"].get<pid_t>(), 5000ms));
  }
}

TEST_F(AnalysisWorkerTest, ATrackRemovedDuringTheRunFailsItsItem) {
  AddTrack("a1", "audio", AudioClip());
  // Leaves time to remove the track while the tool is at work.
  env_.Set("FAKE_AI_SLEEP", "1");
  auto item = queues_->analyze().Enqueue(slug_, "a1");
  ASSERT_TRUE(item);
  MakeAIProcessor();
  qp_->ProcessNow();
  // Has to follow the pass, so that the item starts with its track present and the loss is met
  // when the results are stored.
  ASSERT_TRUE(manager_->UpdateProject(slug_, [](models::TitleProjectMetadata& p) -> Status {
    p.tracks.clear();
    return Ok();
  }));
  ASSERT_TRUE(WaitFor([&] { return Ended(AnalyzeItem(item->id)); }, 30s));
  EXPECT_EQ(AnalyzeItem(item->id)->status, "failed");
  // The message names the track, unlike the plain "track not found" of an item whose track is
  // missing at the start.
  EXPECT_EQ(AnalyzeItem(item->id)->error, "track not found: a1");
}

TEST_F(AnalysisWorkerTest, ItemsThatCannotStartFailWithTheirReason) {
  AddTrack("a1", "audio", AudioClip());
  ChangeTrack("a1", [](models::TitleTrack& t) { t.source_path.clear(); });
  auto no_track = queues_->analyze().Enqueue(slug_, "nope");
  auto no_source = queues_->analyze().Enqueue(slug_, "a1");
  auto no_project = queues_->analyze().Enqueue("missing-title", "a1");
  ASSERT_TRUE(no_track && no_source && no_project);
  MakeAIProcessor();
  // Three items and a limit of one run at a time: a pass for each gives all of them their turn.
  for (int i = 0; i < 3; ++i) qp_->ProcessNow();
  EXPECT_EQ(AnalyzeItem(no_track->id)->error, "track not found");
  EXPECT_EQ(AnalyzeItem(no_source->id)->error, "track source path missing");
  // The track exists here, so the failure is shown on it as well as on the item.
  EXPECT_EQ(Track("a1").analyze_status, "failed");
  EXPECT_THAT(AnalyzeItem(no_project->id)->error, HasSubstr("failed to read metadata"));
  // The checks come before the launch, so the tool was not started for any of the three.
  EXPECT_FALSE(Recorded());
}

}  // namespace
}  // namespace tidemill::queues
