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
  if (!manager) return Fail("caption sync not configured");
  return syncTrackCaptionsToVantyr(*manager, project, track, token);
}

Status App::syncTrackCaptionsToVantyr(const titles::Manager& manager, const models::TitleProjectMetadata& project,
                                         const models::TitleTrack& track, std::string_view token) const {
  if (!s_.processor) return Fail("caption sync not configured");
  const std::string bearer = str::TrimSpace(token);
  if (bearer.empty()) return Fail("authentication required");
  if (str::TrimSpace(track.remote_media_id).empty()) return Fail("track has no remote media id");
  const std::string title_uuid = str::TrimSpace(project.remote_uuid);
  if (title_uuid.empty()) return Fail("title has no remote UUID; push title metadata first");
  return s_.processor->SyncCaptionsToMediaRecord(Context::Background(), processor::CaptionsMediaSyncInput{
                                                                         .AuthToken = bearer,
                                                                         .AppID = project.app_id,
                                                                         .MediaID = track.remote_media_id,
                                                                         .TitleUUID = title_uuid,
                                                                         .TrackID = track.id,
                                                                         .JobID = track.job_id,
                                                                         .CaptionsDir = manager.GetTrackCaptionsDir(project.slug, track.id),
                                                                     });
}

}  // namespace tidemill::app
