// The bulk sync route under /api/v1: POST /titles/sync/bulk runs the bulk
// sync (app/bulk_sync.h) on the request's task. It answers one JSON result at
// the end or, with "stream", an NDJSON event per title and phase as it
// happens; a client that leaves the stream does not stop the run.
//
// Thread-safety: handlers run concurrently on their requests' tasks.
#pragma once

#include "http/router.h"

namespace tidemill::api {

class Server;

// Registers POST /titles/sync/bulk (relative to the /api/v1 group).
void registerBulkSyncRoutes(http::RouterGroup& api, Server& s);

}  // namespace tidemill::api
