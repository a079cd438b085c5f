// The publishing routes under /api/v1: POST /titles/:slug/push runs the
// title sync for one project and reports its chapters; POST
// /titles/:slug/sync links a project to an existing platform title (ids,
// cover, chapters) without writing the title's metadata.
//
// Thread-safety: the handlers run concurrently on their requests' tasks;
// syncs of one slug are serialised through the shared slug locks, project
// writes through the title library.
#pragma once

#include "http/router.h"
#include "publish/publisher.h"

namespace tidemill::api {

struct PublishRouteServices {
  logger::Logger logger;
  std::shared_ptr<vantyr::VantyrClient> vantyr_client;
  // Starts the title services; its failure answers 500.
  std::function<Status()> init_title_services;
  // The title manager of the started services.
  std::function<std::shared_ptr<titles::Manager>()> manager;
  // The request's bearer token (header, else query).
  std::function<std::string(const http::RequestContext&)> request_token;
  // The remembered token: the /api/v1 capture replaces it only with a
  // token whose sender is proven.
  std::function<std::string()> last_token;
  // The caption sync of a track's files to its media record; absent, chapter
  // pushes leave the caption keys as they were.
  publish::CaptionSync sync_captions{};
  std::shared_ptr<publish::SlugLocks> locks = std::make_shared<publish::SlugLocks>();
};

// A publisher on these services and the started title manager.
publish::Publisher MakePublisher(const PublishRouteServices& s, std::shared_ptr<titles::Manager> manager);

// Registers, in this order: POST /titles/:slug/push, POST /titles/:slug/sync
// (paths relative to the /api/v1 group).
void registerPublishRoutes(http::RouterGroup& api, PublishRouteServices services);

}  // namespace tidemill::api
