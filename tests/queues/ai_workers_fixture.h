// The queue processor of workers_fixture.h with an AI-tools client on the
// fake tool (tests/support/fake_ai_tool), which writes results files and
// translated cues, records its arguments and pids, and sleeps or fails when
// its environment says so.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "aitools/client.h"
#include "base/json.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "workers_fixture.h"

namespace tidemill::queues::testutil {

template <class Suite>
class AIWorkersTest : public WorkersTest<Suite> {
 protected:
  void SetUp() override {
    WorkersTest<Suite>::SetUp();
    env_.Set("PYTHONDONTWRITEBYTECODE", "1");
    env_.Set("FAKE_AI_RECORD", record_.string());
    for (const char* name : {"FAKE_AI_STDERR", "FAKE_AI_EXIT", "FAKE_AI_SLEEP", "FAKE_AI_RESULTS", "FAKE_AI_NO_RESULTS",
                             "FAKE_AI_TRANSLATE_MARK", "FAKE_AI_TRANSLATE_EXIT"}) {
      env_.Set(name, std::nullopt);
    }
  }
  void TearDown() override {
    // Runs end (cancelled) before the environment is put back.
    WorkersTest<Suite>::TearDown();
  }

  static config::AIToolsConfig ToolSettings(bool enabled = true) {
    config::AIToolsConfig s;
    s.enabled = enabled;
    s.project_path = (tidemill::testing::SourceDir() / "tests/support/fake_ai_tool").string();
    s.python_path = "/usr/bin/python3";
    return s;
  }

  // The processor with an AI tool; the caption settings are applied before
  // it is returned. Its clock answers clock_ when set.
  QueueProcessor& MakeAIProcessor(const config::CaptionsConfig& captions = DefaultCaptions(), bool enabled = true,
                                  int64_t analysis_limit = 1, std::string token = kToken) {
    auto& qp = this->MakeProcessor(std::move(token), nullptr, [&](QueueProcessorOptions& o) {
      o.ai_tools = aitools::NewClient(ToolSettings(enabled), "", aitools::Host{.cwd = this->root_.path()});
      o.analysis_concurrency = analysis_limit;
      o.now = [this] { return clock_ ? clock_() : Time::Now(); };
      o.caption_pulse_every = pulse_every_;
    });
    qp.ApplyCaptionsConfig(captions);
    return qp;
  }

  static config::CaptionsConfig DefaultCaptions() {
    config::CaptionsConfig c;
    c.upload_enabled = false;
    c.translate_batch_delay_ms = 0;
    return c;
  }

  // What the fake tool recorded of its last run.
  json::Json Record() {
    auto parsed = json::Parse(tidemill::testing::ReadFile(record_));
    EXPECT_TRUE(parsed) << parsed.error().what();
    return parsed ? *parsed : json::Json();
  }
  bool Recorded() const { return std::filesystem::exists(record_); }

  std::optional<models::AnalyzeQueueItem> AnalyzeItem(const std::string& id) {
    return FindItem(this->queues_->analyze().List(), id);
  }
  std::optional<models::CaptionQueueItem> CaptionItem(const std::string& id) {
    return FindItem(this->queues_->caption().List(), id);
  }
  // Whether the item left "pending" and "processing".
  template <class Item>
  static bool Ended(const std::optional<Item>& item) {
    return item && item->status != "pending" && item->status != "processing";
  }

  std::string TrackDir(const std::string& id) const {
    return (std::filesystem::path(this->manager_->ProjectPath(this->slug_)) / "tracks" / id).string();
  }

  // Sets the track's fields through the library.
  void ChangeTrack(const std::string& id, const std::function<void(models::TitleTrack&)>& change) {
    auto updated = this->manager_->UpdateTrack(this->slug_, id, [&](models::TitleTrack& t) -> Status {
      change(t);
      return Ok();
    });
    ASSERT_TRUE(updated) << updated.error().what();
  }

  tidemill::testing::ScopedEnv env_;
  std::filesystem::path record_ = this->root_.path() / "tool-record.json";
  std::function<Time()> clock_;
  std::chrono::milliseconds pulse_every_{std::chrono::seconds(15)};
};

}  // namespace tidemill::queues::testutil
