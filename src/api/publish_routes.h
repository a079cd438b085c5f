// The publishing routes under /api/v1: POST /titles/:slug/push runs the
// title sync for one project and reports its chapters; POST
// /titles/:slug/sync links a project to an existing platform title (ids,
// cover, chapters) without writing the title's metadata.
//
// Thread-safety: the handlers run concurrently on their requests' tasks;
// syncs of one slug are serialised through the app's shared slug locks,
// project writes through the title library.
#pragma once

#include "http/router.h"

namespace tidemill::api {

class Server;

// Registers, in this order: POST /titles/:slug/push, POST /titles/:slug/sync
// (paths relative to the /api/v1 group).
void registerPublishRoutes(http::RouterGroup& api, Server& s);

}  // namespace tidemill::api
