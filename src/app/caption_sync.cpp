// The caption sync of one track to its platform media record, shared by the
// caption routes and the chapter push.
#include <string>

#include "app/app.h"
#include "base/context.h"
#include "base/strings.h"
#include "processor/processor.h"
#include "titles/manager.h"

namespace tidemill::app {

Status App::syncTrackCaptionsToVantyr(const models::TitleProjectMetadata& project, const models::TitleTrack& track,
                                         std::string_view token) const {
  auto manager = titleServices().manager;
  // Without the title services or the job processor the sync cannot run;
  // callers answer that like any sync that failed past the request's own
  // checks (502), not as a fault of the request.
  if (!manager) return Fail(Error("caption sync not configured", Error::Kind::kUpstream));
  return syncTrackCaptionsToVantyr(*manager, project, track, token);
}

Status App::syncTrackCaptionsToVantyr(const titles::Manager& manager, const models::TitleProjectMetadata& project,
                                         const models::TitleTrack& track, std::string_view token) const {
  if (!s_.processor) return Fail(Error("caption sync not configured", Error::Kind::kUpstream));
  const std::string bearer = str::TrimSpace(token);
  if (bearer.empty()) return Fail(Error::Invalid("authentication required"));
  if (str::TrimSpace(track.remote_media_id).empty()) return Fail(Error::Invalid("track has no remote media id"));
  const std::string title_uuid = str::TrimSpace(project.remote_uuid);
  if (title_uuid.empty()) return Fail(Error::Invalid("title has no remote UUID; push title metadata first"));
  auto synced = s_.processor->SyncCaptionsToMediaRecord(Context::Background(), processor::CaptionsMediaSyncInput{
                                                                         .AuthToken = bearer,
                                                                         .AppID = project.app_id,
                                                                         .MediaID = track.remote_media_id,
                                                                         .TitleUUID = title_uuid,
                                                                         .TrackID = track.id,
                                                                         .JobID = track.job_id,
                                                                         .CaptionsDir = manager.GetTrackCaptionsDir(project.slug, track.id),
                                                                     });
  // Past the checks above, what fails is the platform or object storage,
  // unless object storage is not set up at all.
  if (!synced && synced.error().kind() != Error::Kind::kUnconfigured) {
    return Fail(synced.error().As(Error::Kind::kUpstream));
  }
  return synced;
}

}  // namespace tidemill::app
