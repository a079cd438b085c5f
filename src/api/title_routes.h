// The title project routes under /api/v1 (list, read by slug or ISBN,
// create, edit, import one platform title, pull an app's catalogue) and the
// cover and track routes (cover uploads and reads, adding a track from a
// local file or an upload, editing a track). The handlers validate and
// translate; projects live in the title library, platform records come
// through the platform client and are mapped by titles/remote_mapping.h.
//
// Every handler first starts the title services and answers 500
// {"error": text} when that fails.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; the title library serialises the writers of one project.
#pragma once

#include "api/route.h"

namespace tidemill::api {

// title_routes.cpp
void listTitleProjects(Server& s, http::RequestContext& c);
void getTitleProjectByISBN(Server& s, http::RequestContext& c);
void createTitleProject(Server& s, http::RequestContext& c);
void importRemoteTitleProject(Server& s, http::RequestContext& c);
void pullAppCatalogue(Server& s, http::RequestContext& c);
void getTitleProject(Server& s, http::RequestContext& c);
void updateTitleProject(Server& s, http::RequestContext& c);
// track_routes.cpp
void getTitleCover(Server& s, http::RequestContext& c);
void uploadTitleCover(Server& s, http::RequestContext& c);
void addTitleTrack(Server& s, http::RequestContext& c);
void updateTitleTrack(Server& s, http::RequestContext& c);
void getTrackCover(Server& s, http::RequestContext& c);
void uploadTrackCover(Server& s, http::RequestContext& c);
// epub_routes.cpp
void lintTitleEPUBs(Server& s, http::RequestContext& c);
void normalizeTitleEPUBs(Server& s, http::RequestContext& c);

}  // namespace tidemill::api
