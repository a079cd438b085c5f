// The title project routes under /api/v1 (list, read by slug or ISBN,
// create, edit, import one platform title, pull an app's catalogue) and the
// cover and track routes (cover uploads and reads, adding a track from a
// local file or an upload, editing a track). The handlers validate and
// translate; projects live in the title library, platform records come
// through the platform client and are mapped by titles/remote_mapping.h.
//
// Every handler first starts the title services through the function it is
// given and answers 500 {"error": text} when that fails.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; the title library serialises the writers of one project.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"
#include "logger/logger.h"

namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles
namespace tidemill::vantyr {
class VantyrClient;
}  // namespace tidemill::vantyr

namespace tidemill::api {

struct TitleRouteServices {
  logger::Logger logger;
  std::shared_ptr<vantyr::VantyrClient> vantyr;
  // Starts the title services when absent and hands out the title manager.
  std::function<Result<std::shared_ptr<titles::Manager>>()> title_manager;
  // The operator's bearer token of a request (header, else query).
  std::function<std::string(const http::RequestContext&)> request_token;
};

// The routes register in the route table's order, each call at its place
// among the other areas' rows (paths relative to the /api/v1 group):
//   registerTitleListRoutes:    GET /titles, GET /titles/by-isbn/:isbn
//   registerTitleImportRoutes:  POST /titles, POST /titles/import,
//                               POST /titles/catalogue/pull
//   registerTitleProjectRoutes: GET /titles/:slug, PUT /titles/:slug
//   registerCoverAndTrackRoutes: GET and POST /titles/:slug/cover,
//                               POST /titles/:slug/tracks,
//                               PUT /titles/:slug/tracks/:trackId
//   registerTrackCoverRoutes:   GET and POST /titles/:slug/tracks/:trackId/cover
//   registerTitleEPUBRoutes:    POST /titles/:slug/epub-lint,
//                               POST /titles/:slug/epub-normalize
void registerTitleListRoutes(http::RouterGroup& api, const std::shared_ptr<const TitleRouteServices>& s);
void registerTitleImportRoutes(http::RouterGroup& api, const std::shared_ptr<const TitleRouteServices>& s);
void registerTitleProjectRoutes(http::RouterGroup& api, const std::shared_ptr<const TitleRouteServices>& s);
void registerCoverAndTrackRoutes(http::RouterGroup& api, const std::shared_ptr<const TitleRouteServices>& s);
void registerTrackCoverRoutes(http::RouterGroup& api, const std::shared_ptr<const TitleRouteServices>& s);
void registerTitleEPUBRoutes(http::RouterGroup& api, const std::shared_ptr<const TitleRouteServices>& s);

}  // namespace tidemill::api
