// The caption operations of the job processor: the fetch of a track's
// platform playback copy for speech-to-text, and the caption sync that
// publishes a track's WebVTT files to object storage and lists them on its
// platform media record. Beside them, the pure rules the sync is made of,
// for the tests and for callers that show what a sync would do.
//
// Thread-safety: the free functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "vantyr/value.h"

namespace tidemill::processor {

// What a caption sync works on; all text.
struct CaptionsMediaSyncInput {
  std::string AuthToken{};
  std::string AppID{};
  std::string MediaID{};
  std::string TitleUUID{};
  std::string TrackID{};
  std::string JobID{};  // may be empty: then no master playlist is captioned
  std::string CaptionsDir{};
};

// The folder of the track's media below titles/<title UUID>/, taken from the
// media record's URL; the track id when the URL names no such folder.
std::string captionStorageSegment(std::string_view media_url, std::string_view title_uuid, std::string_view track_id);
// True for a file name whose extension names a single media file.
bool singleFileMediaLeaf(std::string_view name);
// Whether the record's media lies in the HLS object layout (its attributes).
bool mediaUsesHLSObjectLayout(const vantyr::Value& attributes);
// The subtitle entries of the fetched value (a list) and the new ones, one
// per language (the new ones win), sorted by language, the first "en" the
// only default.
vantyr::Value mergeSubtitleTracks(const vantyr::Value& fetched, const vantyr::Value& new_entries);
// The text of a failed caption upload, with a hint at the missing right when
// the store said access denied.
std::string captionUploadError(std::string_view code, std::string_view bucket, std::string_view key,
                               std::string_view cause);
// The subtitle entries of a media record's meta (object or JSON text).
vantyr::Value extractSubtitleTracksFromMedia(const vantyr::Value& record);

}  // namespace tidemill::processor
