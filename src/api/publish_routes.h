// The publishing routes under /api/v1: POST /titles/:slug/push runs the
// title sync for one project and reports its chapters; POST
// /titles/:slug/sync links a project to an existing platform title (ids,
// cover, chapters) without writing the title's metadata.
//
// Thread-safety: the handlers run concurrently on their requests' tasks;
// syncs of one slug are serialised through the app's shared slug locks,
// project writes through the title library.
#pragma once

#include "api/route.h"

namespace tidemill::api {

class Server;

void handlePushTitle(Server& s, http::RequestContext& c);
void handleLinkTitle(Server& s, http::RequestContext& c);

}  // namespace tidemill::api
