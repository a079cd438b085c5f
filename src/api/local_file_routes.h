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

#include <functional>
#include <memory>

#include "app/title_queueing.h"
#include "api/title_routes.h"
#include "http/router.h"

namespace tidemill::storage {
class Storage;
}  // namespace tidemill::storage
namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor

namespace tidemill::api {

struct LocalFileRouteServices {
  // The title manager (starting the services), the logger and the request's
  // bearer token.
  std::shared_ptr<const TitleRouteServices> titles;
  // The job folders under the data folder's outputs and the scratch folder.
  std::shared_ptr<storage::Storage> storage;
  // Which jobs are active, and the collection of stale job folders.
  std::shared_ptr<processor::Processor> processor;
  // Taken after the title services started; the input import enqueues here.
  std::function<std::shared_ptr<app::TitleQueueing>()> queueing = [] {
    return std::make_shared<app::UnwiredTitleQueueing>();
  };
};

// Each call at its place in the route table (paths relative to /api/v1):
//   registerLocalFileRoutes:      GET /titles/local-files/usage,
//                                 POST /titles/local-files/gc,
//                                 DELETE /titles/local-files
//   registerTitleLocalFileRoutes: GET /titles/:slug/paths,
//                                 DELETE /titles/:slug/local-files
//   registerInputRoutes:          GET /titles/:slug/input/scan,
//                                 POST /titles/:slug/input/import
void registerLocalFileRoutes(http::RouterGroup& api, const std::shared_ptr<const LocalFileRouteServices>& s);
void registerTitleLocalFileRoutes(http::RouterGroup& api, const std::shared_ptr<const LocalFileRouteServices>& s);
void registerInputRoutes(http::RouterGroup& api, const std::shared_ptr<const LocalFileRouteServices>& s);

}  // namespace tidemill::api
