// The bulk sync route under /api/v1: POST /titles/sync/bulk runs the bulk
// sync (app/bulk_sync.h) on the request's task. It answers one JSON result at
// the end or, with "stream", an NDJSON event per title and phase as it
// happens; a client that leaves the stream does not stop the run.
//
// Thread-safety: handlers run concurrently on their requests' tasks.
#pragma once

#include "api/route.h"

namespace tidemill::api {

class Server;

void handleBulkSync(Server& s, http::RequestContext& c);

}  // namespace tidemill::api
