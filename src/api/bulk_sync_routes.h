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
#include "app/title_queueing.h"
#include "base/error.h"
#include "config/config.h"
#include "http/router.h"
#include "models/title.h"

namespace tidemill::api {

struct BulkSyncRouteServices {
  PublishRouteServices publish;
  // Why analyses and captions cannot run now (AI tools disabled or not
  // available), or none.
  std::function<std::optional<Error>()> analysis_unavailable;
  // Taken after the title services started.
  std::function<app::TitleQueueing()> queueing = app::UnwiredTitleQueueing;
};

class Server;
// The publishing services of the running server: its title services, its
// platform client and its bearer tokens.
PublishRouteServices ServerPublishServices(Server& server);
// The app's AI tools check, with what it says of tools switched off.
std::function<std::optional<Error>()> AIToolsCheckOf(Server& server,
                                                     std::string_view disabled = app::kAIToolsDisabledInSettings);

// Registers POST /titles/sync/bulk (relative to the /api/v1 group).
void registerBulkSyncRoutes(http::RouterGroup& api, BulkSyncRouteServices services);

}  // namespace tidemill::api
