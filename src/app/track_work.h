// The track use cases behind the title routes: adding a track from a local
// file or from an upload that goes straight into the new track's folder,
// and queueing a track's work, after which the track is marked "queued".
//
// Knows nothing of HTTP: an upload is read by the caller, which hands in
// the folder it wrote to and a function that moves the file into place.
//
// Thread-safety: the functions may run on any thread; a TrackUpload belongs
// to one request and is used from one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "logger/logger.h"
#include "models/queue.h"
#include "models/title.h"

namespace tidemill::app {

// Adds `track` to the project `slug` with the file at `source_path` as its
// source. Errors: EditFailure of the add.
Result<models::TitleTrack> AddTrackFromPath(titles::Manager& m, const std::string& slug, models::TitleTrack track,
                                            const std::string& source_path);

// A track add whose file arrives as an upload. The upload goes straight
// into the folder of a new track, so no two uploads ever share one; the
// folder goes again unless the track is added (also when the add is
// abandoned by destroying the record).
class TrackUpload {
 public:
  TrackUpload(std::shared_ptr<titles::Manager> manager, logger::Logger log, std::string slug);
  ~TrackUpload();
  TrackUpload(const TrackUpload&) = delete;
  TrackUpload& operator=(const TrackUpload&) = delete;

  // The folder the upload is written into, made on the first call; none
  // when the project is not there (missing_project() then says why).
  // Errors (logged): "failed to prepare track folder: <cause>" (kInternal).
  Result<std::optional<std::string>> Folder();
  // Why Folder gave none.
  const std::optional<Error>& missing_project() const { return missing_project_; }
  // The folder Folder made, or empty.
  const std::string& folder() const { return folder_; }

  // Removes the folder and what was written into it.
  void Abandon();

  // Adds the track from the upload named `upload_name`: notes the upload
  // first, so a service killed before the track is saved removes the
  // folder at its next start, has `save` put the file at the track's
  // source path ("source" and the upload's extension, in the folder), then
  // adds the track. Any failure removes the folder. Errors (logged):
  // "failed to save uploaded file: <cause>" (kInternal) for the note and the
  // save; EditFailure of the add.
  Result<models::TitleTrack> Finish(models::TitleTrack track, std::string_view upload_name,
                                    const std::function<Status(const std::string& dest)>& save);

 private:
  const std::shared_ptr<titles::Manager> manager_;
  const logger::Logger log_;
  const std::string slug_;
  const std::string id_;
  std::string folder_;
  std::optional<Error> missing_project_;
  bool added_ = false;
};

// Marks the track queued through `mark` (or its `status` "queued") once
// its item is in the queue. The item stands whatever happens here: a track
// the project does not hold, or a write that fails, leaves the track as it
// was.
void MarkTrackQueued(titles::Manager& m, const std::string& slug, const std::string& track_id,
                     const std::function<void(models::TitleTrack&)>& mark);
void MarkTrackQueued(titles::Manager& m, const std::string& slug, const std::string& track_id,
                     std::string models::TitleTrack::*status);

// Queues the track's work on the started title services `t` and marks the
// track's status of that work "queued". Errors: QueueStepFailure of the
// enqueue; the track is then left as it was.
Result<models::TranscodeQueueItem> QueueTrackTranscode(const TitleServices& t, const std::string& slug,
                                                       const std::string& track_id, const std::string& preset,
                                                       bool upload_after);
Result<models::AnalyzeQueueItem> QueueTrackAnalyze(const TitleServices& t, const std::string& slug,
                                                   const std::string& track_id);
Result<models::UploadQueueItem> QueueTrackUpload(const TitleServices& t, const std::string& slug,
                                                 const std::string& track_id, const std::string& job_id);
// The caption run in `languages`; the track's metadata "captions_status"
// is what reads "queued".
Result<models::CaptionQueueItem> QueueTrackCaptions(const TitleServices& t, const std::string& slug,
                                                    const std::string& track_id,
                                                    const std::vector<std::string>& languages);

// Queues a transcode of each listed track with the project's preset and
// upload flag through `queueing` and marks the track "queued"; a track whose
// enqueue is refused is logged and left out, so what comes back names only
// the tracks whose items really wait in the queue.
std::vector<std::string> QueueImportedTracks(TitleQueueing& queueing, titles::Manager& m, const logger::Logger& log,
                                             const std::string& slug, const models::TitleProjectMetadata& project,
                                             const std::vector<std::string>& track_ids);

}  // namespace tidemill::app
