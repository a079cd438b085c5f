// The drop-folder routes under /api/v1: upload of files into the drop
// folder, its scan, and the drop import (app/drop_import.h), answered whole
// or as an NDJSON progress stream. Everything runs on the request's task; a
// client that leaves the stream does not stop the import.
//
// Thread-safety: handlers run concurrently on their requests' tasks; the
// drop folder itself is not locked (uploads, scans and imports may overlap).
#pragma once

#include "http/router.h"

namespace tidemill::api {

class Server;

// Registers, in this order: GET /titles/drop/scan, POST /titles/drop/import,
// POST /titles/drop/upload (relative to the /api/v1 group).
void registerDropRoutes(http::RouterGroup& api, Server& s);

}  // namespace tidemill::api
