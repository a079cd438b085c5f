// The drop-folder routes under /api/v1: upload of files into the drop
// folder, its scan, and the drop import (app/drop_import.h), answered whole
// or as an NDJSON progress stream. Everything runs on the request's task; a
// client that leaves the stream does not stop the import.
//
// Thread-safety: handlers run concurrently on their requests' tasks; the
// drop folder itself is not locked (uploads, scans and imports may overlap).
#pragma once

#include "api/route.h"

namespace tidemill::api {

class Server;

void handleDropScan(Server& s, http::RequestContext& c);
void handleDropImport(Server& s, http::RequestContext& c);
void handleDropUpload(Server& s, http::RequestContext& c);

}  // namespace tidemill::api
