// The caption routes under /api/v1: queueing a caption job or an audio-to-HLS
// transcode for one track, the caption settings, fetching a platform track's
// playback copy as a caption source, listing and serving a track's WebVTT
// files, and pushing those files to the track's platform media record. The
// caption work itself is the queue processor's; the handlers validate, queue
// and answer, and the enqueues start a processing pass they do not wait for.
//
// Every handler but the settings one starts the title services first and
// answers 500 {"error": text} when that fails. Ids from a request that become
// paths (slug, track id, caption file name, language codes) are checked
// before anything touches the disk.
//
// Thread-safety: the handlers keep no state of their own and run
// concurrently; queue operations lock the queue manager, track writes the
// title library's project lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "config/config.h"
#include "http/router.h"
#include "models/title.h"

namespace tidemill::api {

struct CaptionRouteServices {
  // The loaded configuration: the captions and ai_tools sections, the API URL.
  std::shared_ptr<const config::Config> config;
  // The service's working folder, where the AI tools are looked for.
  std::string working_dir;
  // The job processor: the remote playback fetch.
  std::shared_ptr<processor::Processor> processor;
  // Starts the title services when absent and hands them out (all present).
  std::function<Result<app::TitleServices>()> title_services;
  // The operator's bearer token of a request (header, else query).
  std::function<std::string(const http::RequestContext&)> request_token;
  // Pushes a track's caption files to its media record; writes no track state.
  std::function<Status(const models::TitleProjectMetadata&, const models::TitleTrack&, std::string_view token)>
      sync_captions;
};

// The rows register in the route table's order, each call at its place
// among the other areas' rows (paths relative to the /api/v1 group):
//   registerTrackCaptionRoutes: POST /titles/:slug/tracks/:trackId/fetch-remote,
//                               GET /titles/:slug/tracks/:trackId/captions,
//                               GET /titles/:slug/tracks/:trackId/captions/*langFile
//   registerCaptionQueueRoutes: POST /titles/:slug/queue/captions,
//                               POST /titles/:slug/tracks/:trackId/sync-captions,
//                               POST /titles/:slug/queue/audio-hls,
//                               GET /captions/config
void registerTrackCaptionRoutes(http::RouterGroup& api, const std::shared_ptr<const CaptionRouteServices>& s);
void registerCaptionQueueRoutes(http::RouterGroup& api, const std::shared_ptr<const CaptionRouteServices>& s);

}  // namespace tidemill::api
