// What the use cases queue through: the work queues of the started title
// services (enqueue of each kind, and a pass of the queue processor in the
// background), and whether the AI tools can take analyses and captions now.
//
// Thread-safety: the enqueues lock the queue manager; a queueing may be
// shared with and called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tidemill::queues {
class QueueManager;
class QueueProcessor;
}  // namespace tidemill::queues

namespace tidemill::app {

// The queue side of the use cases: the queue manager's enqueue operations
// and the processor's immediate pass, which runs on a task of its own and is
// not waited for. An enqueue of a track already queued fails.
class TitleQueueing {
 public:
  virtual ~TitleQueueing() = default;
  virtual Status EnqueueUpload(const std::string& slug, const std::string& track_id, const std::string& job_id) = 0;
  virtual Status EnqueueAnalyze(const std::string& slug, const std::string& track_id) = 0;
  virtual Status EnqueueCaption(const std::string& slug, const std::string& track_id,
                                const std::vector<std::string>& languages) = 0;
  virtual Status EnqueueTranscode(const std::string& slug, const std::string& track_id, const std::string& preset,
                                  bool upload_after) = 0;
  virtual void ProcessNow() = 0;
};

// A queueing without work queues (title services absent): every enqueue
// fails with "work queues cannot take items yet" and no pass is started.
class UnwiredTitleQueueing : public TitleQueueing {
 public:
  Status EnqueueUpload(const std::string& slug, const std::string& track_id, const std::string& job_id) override;
  Status EnqueueAnalyze(const std::string& slug, const std::string& track_id) override;
  Status EnqueueCaption(const std::string& slug, const std::string& track_id,
                        const std::vector<std::string>& languages) override;
  Status EnqueueTranscode(const std::string& slug, const std::string& track_id, const std::string& preset,
                          bool upload_after) override;
  void ProcessNow() override {}
};

// The work queues of the started title services: the queue manager's
// enqueues and the queue processor's immediate pass in the background
// (unwired without a queue manager).
std::shared_ptr<TitleQueueing> QueueingOf(std::shared_ptr<queues::QueueManager> queue_manager,
                                          std::weak_ptr<queues::QueueProcessor> queue_processor);

// What the bulk sync says of AI tools that are switched off.
inline constexpr std::string_view kAIToolsDisabledInSettings =
    "ai-tools integration is disabled; enable AI analysis in Settings";
// What the analysis and caption enqueues say of them.
inline constexpr std::string_view kAIToolsDisabledInConfig =
    "ai-tools integration is disabled; set ai_tools.enabled in config";

// The availability check of the configured AI tools: `disabled` when they
// are off, else the client's own check.
std::optional<Error> AIToolsUnavailable(const config::Config& cfg, const std::string& working_dir,
                                        std::string_view disabled = kAIToolsDisabledInSettings);

}  // namespace tidemill::app
