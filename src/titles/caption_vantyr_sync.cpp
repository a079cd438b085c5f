#include "base/strings.h"
#include "titles/manager.h"

namespace tidemill::titles {

Status Manager::ApplyCaptionVantyrSyncMetadata(const std::string& slug, const std::string& track_id, bool synced,
                                              std::string_view sync_error, std::string_view skip_reason) {
  auto updated = UpdateTrack(slug, track_id, [&](Track& t) -> Status {
    if (synced) {
      t.metadata["captions_vantyr_synced"] = "1";
      t.metadata.erase("captions_sync_error");
      return Ok();
    }
    // The track must always say why it is not synced, even when the caller
    // had nothing to tell.
    std::string why = str::TrimSpace(sync_error);
    if (why.empty()) why = str::TrimSpace(skip_reason);
    if (why.empty()) why = "caption sync to Vantyr was not run";
    t.metadata["captions_vantyr_synced"] = "0";
    t.metadata["captions_sync_error"] = std::move(why);
    return Ok();
  });
  if (!updated) return Fail(updated.error());
  return Ok();
}

}  // namespace tidemill::titles
