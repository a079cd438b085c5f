// The drop-folder routes under /api/v1: upload of files into the drop
// folder, its scan, and the import of its catalogue into title projects,
// answered whole or as an NDJSON progress stream, followed by the sync of
// the imported titles, the linking of related editions and the queueing of
// their documents for upload when asked. Everything runs on the request's
// task; a client that leaves the stream does not stop the import.
//
// Thread-safety: handlers run concurrently on their requests' tasks; the
// drop folder itself is not locked (uploads, scans and imports may overlap),
// project writes go through the title library's per-project lock.
#pragma once

#include <memory>

#include "api/bulk_sync_routes.h"
#include "api/publish_routes.h"
#include "config/config.h"
#include "http/router.h"

namespace tidemill::api {

struct DropRouteServices {
  PublishRouteServices publish;
  std::shared_ptr<config::Config> config;
  // Taken after the title services started; the upload pass enqueues here.
  std::function<app::TitleQueueing()> queueing = app::UnwiredTitleQueueing;
};

// Registers, in this order: GET /titles/drop/scan, POST /titles/drop/import,
// POST /titles/drop/upload (relative to the /api/v1 group).
void registerDropRoutes(http::RouterGroup& api, DropRouteServices services);

}  // namespace tidemill::api
