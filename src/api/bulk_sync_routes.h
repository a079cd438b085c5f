// The bulk sync route under /api/v1: POST /titles/sync/bulk publishes many
// title projects in one request, one after another on the request's task,
// with one people cache and one series cache for the whole run, and queues
// each title's uploads, analyses, captions and audio-streaming transcodes
// as asked. It answers one JSON result at the end or, with "stream", an
// NDJSON event per title and phase as it happens; a client that leaves the
// stream does not stop the run.
//
// Thread-safety: handlers run concurrently on their requests' tasks; the
// queue operations lock the queue manager, project writes the title library.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/publish_routes.h"
#include "base/error.h"
#include "config/config.h"
#include "http/router.h"
#include "models/title.h"

namespace tidemill::queues {
class QueueManager;
class QueueProcessor;
}  // namespace tidemill::queues

namespace tidemill::api {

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

struct BulkSyncRouteServices {
  PublishRouteServices publish;
  // Why analyses and captions cannot run now (AI tools disabled or not
  // available), or none.
  std::function<std::optional<Error>()> analysis_unavailable;
  // Taken after the title services started.
  std::function<TitleQueueing()> queueing = UnwiredTitleQueueing;
};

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

class Server;
// The publishing services of the running server: its title services, its
// platform client and its bearer tokens.
PublishRouteServices ServerPublishServices(Server& server);
// AIToolsUnavailable on the server's configuration and working folder.
std::function<std::optional<Error>()> AIToolsCheckOf(Server& server,
                                                     std::string_view disabled = kAIToolsDisabledInSettings);

// Registers POST /titles/sync/bulk (relative to the /api/v1 group).
void registerBulkSyncRoutes(http::RouterGroup& api, BulkSyncRouteServices services);

}  // namespace tidemill::api
