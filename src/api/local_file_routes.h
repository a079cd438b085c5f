// The local-file and input-folder routes under /api/v1: a project's folders,
// what local media take on disk, clearing one project's (or every
// project's) local files, collecting leftovers by scope, and the scan and
// import of a project's input folder with the optional queueing of the
// imported tracks for transcoding.
//
// What a clearing removes and which job ids go is the title library's; the
// job folders themselves belong to the storage service. No job folder of a
// job still active in the job processor is removed by these routes.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; project writes take the title library's per-project lock,
// enqueues the queue manager's lock, and neither is held across steps.
#pragma once

#include "api/route.h"

namespace tidemill::api {

// local_file_routes.cpp
void localFileUsage(Server& s, http::RequestContext& c);
void garbageCollectLocalFiles(Server& s, http::RequestContext& c);
void clearAllTitleLocalFiles(Server& s, http::RequestContext& c);
void getTitleProjectPaths(Server& s, http::RequestContext& c);
void clearTitleLocalFiles(Server& s, http::RequestContext& c);
// input_routes.cpp
void scanTitleInput(Server& s, http::RequestContext& c);
void importTitleInput(Server& s, http::RequestContext& c);

}  // namespace tidemill::api
