// The queue routes under /api/v1: putting a track's transcode, analysis or
// upload into its work queue, listing the four queues, an immediate
// processing pass, cancel, retry and removal of queue items, and the
// per-title queue summaries and the activity feed. The handlers validate
// and translate; the queue manager keeps the items and the queue processor
// steers them.
//
// Every handler first starts the title services and answers 500
// {"error": text} when that fails. The process-now and retry routes start
// one processing pass on a task of the processor's own and answer without
// waiting for it; the enqueue routes leave their items to the next tick.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; each queue operation takes the queue manager's lock, each
// track write the project's lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "http/router.h"

namespace tidemill::api {

struct QueueRouteServices {
  // Starts the title services when absent and hands out all three.
  std::function<Result<app::TitleServices>()> title_services;
  // The operator's bearer token of a request (header, else query).
  std::function<std::string(const http::RequestContext&)> request_token;
  // The server's remembered bearer token.
  std::function<std::string()> last_token;
  // Why an analysis cannot be queued now (AI tools off or not runnable), or
  // none.
  std::function<std::optional<Error>()> analysis_unavailable;
};

// The routes register in the route table's order, each call at its place
// among the other areas' rows (paths relative to the /api/v1 group):
//   registerQueueOverviewRoutes: GET /titles/activity, GET /titles/summaries
//   registerTrackQueueRoutes:    POST /titles/:slug/queue/transcode,
//                                /titles/:slug/queue/upload,
//                                /titles/:slug/queue/analyze
//   registerQueueRoutes:         /queues/... (lists, process, cancel, retry,
//                                retry-attention, remove)
void registerQueueOverviewRoutes(http::RouterGroup& api, const std::shared_ptr<const QueueRouteServices>& s);
void registerTrackQueueRoutes(http::RouterGroup& api, const std::shared_ptr<const QueueRouteServices>& s);
void registerQueueRoutes(http::RouterGroup& api, const std::shared_ptr<const QueueRouteServices>& s);

}  // namespace tidemill::api
