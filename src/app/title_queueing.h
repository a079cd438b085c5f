// What the use cases queue through: the work queues of the started title
// services (enqueue of each kind, and a pass of the queue processor in the
// background), and whether the AI tools can take analyses and captions now.
//
// Thread-safety: the enqueues lock the queue manager; the values here may be
// copied to and called from any thread.
#pragma once

#include <functional>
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

// The queue side of a bulk sync: the queue manager's enqueue operations and
// the processor's immediate pass, which runs on a task of its own and is not
// waited for. An enqueue of a track already queued fails.
struct TitleQueueing {
  std::function<Status(const std::string& slug, const std::string& track_id, const std::string& job_id)>
      EnqueueUpload;
  std::function<Status(const std::string& slug, const std::string& track_id)> EnqueueAnalyze;
  std::function<Status(const std::string& slug, const std::string& track_id,
                       const std::vector<std::string>& languages)>
      EnqueueCaption;
  std::function<Status(const std::string& slug, const std::string& track_id, const std::string& preset,
                       bool upload_after)>
      EnqueueTranscode;
  std::function<void()> ProcessNow;
};

// A queueing without work queues (title services absent): every enqueue
// fails with "work queues cannot take items yet" and no pass is started.
TitleQueueing UnwiredTitleQueueing();
// The work queues of the started title services: the queue manager's
// enqueues and the queue processor's immediate pass in the background.
TitleQueueing QueueingOf(std::shared_ptr<queues::QueueManager> queue_manager,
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
