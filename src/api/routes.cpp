// The one route table of the service: every route, one row each, in the
// order of the documented table. The router matches fixed segments before
// :slug whatever the order, so the rows stay grouped by subject.
#include <string>
#include <utility>

#include "api/auth_handlers.h"
#include "api/bulk_sync_routes.h"
#include "api/caption_routes.h"
#include "api/drop_routes.h"
#include "api/job_routes.h"
#include "api/local_file_routes.h"
#include "api/publish_routes.h"
#include "api/queue_routes.h"
#include "api/route.h"
#include "api/server.h"
#include "api/settings_routes.h"
#include "api/title_routes.h"
#include "api/vantyr_proxy.h"
#include "http/static_files.h"

namespace tidemill::api {

// Can run only once per router: a second run would add "/" again and AddRoute would throw. It also
// throws when two rows of one method name a parameter differently at the same place, so rows under
// one path share names such as :id and :slug.
void Server::setupRoutes() {
  // The browser UI, outside the API.
  auto to_ui = [](http::RequestContext& c) { c.Redirect(302, "/web/"); };
  router_.Group("").Get("/", to_ui);
  // The redirect does not loop: "/web/" matches the catch-all below, with filepath "/", and not
  // this row.
  router_.Group("").Get("/web", to_ui);
  for (auto [prefix, root] : {std::pair{"/web", "./web"}, std::pair{"/assets", "./web/assets"}}) {
    // The handler keeps its own copy of the directory, since it runs long after this loop has
    // ended.
    std::string dir = root;
    auto serve = [dir](http::RequestContext& c) { http::ServeStatic(c, dir); };
    http::RouterGroup g = router_.Group(prefix);
    g.Get("/*filepath", serve);
    g.Head("/*filepath", serve);
  }

  // A reference, so the rows go in through the server's own group. A row copies the group's
  // middleware when it is added, so middleware must be in the group before this point to cover the
  // routes below.
  http::RouterGroup& api = api_v1_;

  // Jobs, health, metadata probe, presets and the export log.
  api.Post("/transcode", Bind(*this, handleTranscode));
  api.Get("/jobs/:id", Bind(*this, getJobStatus));
  // A trailing slash matters: "/jobs/" matches neither this row nor the one above, as an empty
  // segment does not fill :id.
  api.Get("/jobs", Bind(*this, listJobs));
  api.Get("/health", Bind(*this, healthCheck));
  api.Post("/metadata", Bind(*this, extractMetadata));
  api.Get("/presets", Bind(*this, listPresets));
  api.Get("/presets/:name", Bind(*this, getPreset));
  api.Post("/presets", Bind(*this, createPreset));
  api.Put("/presets/:name", Bind(*this, updatePreset));
  api.Delete("/presets/:name", Bind(*this, deletePreset));
  api.Get("/exports", Bind(*this, getExportLogs));
  api.Get("/exports/stats", Bind(*this, getExportStats));
  api.Get("/exports/job/:jobId", Bind(*this, getJobExports));
  api.Post("/jobs/:id/cancel", Bind(*this, cancelJobHandler));
  api.Post("/jobs/:id/retry", Bind(*this, retryJobHandler));
  api.Delete("/jobs/:id", Bind(*this, deleteJobHandler));
  api.Get("/debug/jobs", Bind(*this, debugJobs));
  api.Post("/jobs/:id/reupload", Bind(*this, reuploadJob));
  api.Delete("/jobs/:id/remove", Bind(*this, removeJob));

  // Settings and the app reset.
  api.Get("/config", Bind(*this, getConfig));
  api.Post("/app/reset", Bind(*this, resetApp));
  api.Put("/config/ingest-path", Bind(*this, updateIngestPath));
  api.Put("/config/processing", Bind(*this, updateProcessingConfig));

  // Browser sign-in and the platform proxy.
  api.Post("/auth/browser/start", Bind(*this, startBrowserAuth));
  api.Get("/auth/browser/status/:state", Bind(*this, getBrowserAuthStatus));
  api.Get("/auth/browser/callback", Bind(*this, browserAuthCallback));
  api.Post("/auth/login", Bind(*this, authLoginProxy));
  api.Post("/auth/validate", Bind(*this, validateAuthToken));
  api.Get("/auth/context", Bind(*this, getAuthContext));
  // The path below /remote is passed on with its leading slash: "/remote/a/b" gives path = "/a/b".
  // The base URL and the logger are fetched here, when the routes are set up, and not on each
  // request.
  api.Any("/remote/*path", proxyVantyrAPI(config()->VYNAPIURL(), logger()));

  // Title projects, their local files, covers, tracks and captions. Every
  // handler starts the title services first, except GET /captions/config.
  api.Get("/titles/activity", Bind(*this, getTrackActivityLog));
  // A title with the slug "summaries" cannot be read through GET /titles/:slug, since the fixed
  // segment wins. Its longer paths still work: "/titles/summaries/cover" finds no cover under the
  // fixed node, goes back and matches with slug = "summaries".
  api.Get("/titles/summaries", Bind(*this, getTitleQueueSummaries));
  // Gives "local-files" a node without a GET handler of its own, so GET "/titles/local-files" goes
  // back to :slug and runs getTitleProject with that name.
  api.Get("/titles/local-files/usage", Bind(*this, localFileUsage));
  api.Post("/titles/local-files/gc", Bind(*this, garbageCollectLocalFiles));
  // Differs from the per-title row by one segment: DELETE "/titles/local-files" runs this handler,
  // DELETE "/titles/x/local-files" runs clearTitleLocalFiles with slug = "x".
  api.Delete("/titles/local-files", Bind(*this, clearAllTitleLocalFiles));
  api.Get("/titles", Bind(*this, listTitleProjects));
  api.Get("/titles/by-isbn/:isbn", Bind(*this, getTitleProjectByISBN));
  // The drop folder; its import, the bulk sync and the push and link of one
  // title share the app's slug locks, so two syncs of one title never run at
  // once.
  api.Get("/titles/drop/scan", Bind(*this, handleDropScan));
  api.Post("/titles/drop/import", Bind(*this, handleDropImport));
  api.Post("/titles/drop/upload", Bind(*this, handleDropUpload));
  api.Post("/titles", Bind(*this, createTitleProject));
  api.Post("/titles/import", Bind(*this, importRemoteTitleProject));
  api.Post("/titles/catalogue/pull", Bind(*this, pullAppCatalogue));
  api.Post("/titles/sync/bulk", Bind(*this, handleBulkSync));
  api.Post("/titles/:slug/push", Bind(*this, handlePushTitle));
  api.Post("/titles/:slug/sync", Bind(*this, handleLinkTitle));
  api.Get("/titles/:slug/paths", Bind(*this, getTitleProjectPaths));
  api.Delete("/titles/:slug/local-files", Bind(*this, clearTitleLocalFiles));
  api.Get("/titles/:slug/input/scan", Bind(*this, scanTitleInput));
  api.Post("/titles/:slug/input/import", Bind(*this, importTitleInput));
  api.Get("/titles/:slug", Bind(*this, getTitleProject));
  api.Put("/titles/:slug", Bind(*this, updateTitleProject));
  api.Get("/titles/:slug/cover", Bind(*this, getTitleCover));
  api.Post("/titles/:slug/cover", Bind(*this, uploadTitleCover));
  api.Post("/titles/:slug/tracks", Bind(*this, addTitleTrack));
  api.Put("/titles/:slug/tracks/:trackId", Bind(*this, updateTitleTrack));
  api.Post("/titles/:slug/tracks/:trackId/fetch-remote", Bind(*this, fetchTrackRemoteMedia));
  api.Get("/titles/:slug/tracks/:trackId/captions", Bind(*this, listTrackCaptions));
  // A catch-all, so langFile keeps the slash before it: a path ending in "captions/en.vtt" gives
  // "/en.vtt".
  api.Get("/titles/:slug/tracks/:trackId/captions/*langFile", Bind(*this, getTrackCaptionVTT));
  api.Get("/titles/:slug/tracks/:trackId/cover", Bind(*this, getTrackCover));
  api.Post("/titles/:slug/tracks/:trackId/cover", Bind(*this, uploadTrackCover));
  // The queue rows carry only the title's slug in the path; the track is no path parameter here,
  // unlike in the rows with :trackId.
  api.Post("/titles/:slug/queue/transcode", Bind(*this, queueTrackTranscode));
  api.Post("/titles/:slug/queue/upload", Bind(*this, queueTrackUpload));
  api.Post("/titles/:slug/queue/analyze", Bind(*this, queueTrackAnalyze));
  api.Post("/titles/:slug/queue/captions", Bind(*this, queueTrackCaptions));
  api.Post("/titles/:slug/tracks/:trackId/sync-captions", Bind(*this, syncTrackCaptions));
  api.Post("/titles/:slug/queue/audio-hls", Bind(*this, queueTrackAudioHLS));
  api.Get("/captions/config", Bind(*this, getCaptionsConfig));
  api.Post("/titles/:slug/epub-lint", Bind(*this, lintTitleEPUBs));
  api.Post("/titles/:slug/epub-normalize", Bind(*this, normalizeTitleEPUBs));

  // The work queues: lists, a processing pass, cancel, retry and removal.
  api.Get("/queues/transcode", Bind(*this, getTranscodeQueue));
  api.Get("/queues/upload", Bind(*this, getUploadQueue));
  api.Get("/queues/analyze", Bind(*this, getAnalyzeQueue));
  api.Get("/queues/captions", Bind(*this, getCaptionQueue));
  api.Post("/queues/process", Bind(*this, processQueues));
  // The kind is a fixed segment with handlers of its own, not a parameter, so
  // "/queues/other/5/cancel" matches no row and ends in the router's 404. A new kind needs its own
  // list, cancel, retry and delete rows.
  api.Post("/queues/transcode/:id/cancel", Bind(*this, cancelTranscodeQueueItem));
  api.Post("/queues/upload/:id/cancel", Bind(*this, cancelUploadQueueItem));
  api.Post("/queues/analyze/:id/cancel", Bind(*this, cancelAnalyzeQueueItem));
  api.Post("/queues/captions/:id/cancel", Bind(*this, cancelCaptionQueueItem));
  api.Post("/queues/transcode/:id/retry", Bind(*this, retryTranscodeQueueItem));
  api.Post("/queues/upload/:id/retry", Bind(*this, retryUploadQueueItem));
  api.Post("/queues/analyze/:id/retry", Bind(*this, retryAnalyzeQueueItem));
  api.Post("/queues/captions/:id/retry", Bind(*this, retryCaptionQueueItem));
  // Two segments without an :id, so it cannot be taken for the retry of one item, whose path has
  // four.
  api.Post("/queues/retry-attention", Bind(*this, retryAttentionQueueItems));
  api.Delete("/queues/transcode/:id", Bind(*this, removeTranscodeQueueItem));
  api.Delete("/queues/upload/:id", Bind(*this, removeUploadQueueItem));
  api.Delete("/queues/analyze/:id", Bind(*this, removeAnalyzeQueueItem));
  api.Delete("/queues/captions/:id", Bind(*this, removeCaptionQueueItem));
}

}  // namespace tidemill::api
