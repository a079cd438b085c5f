/*
 * Adds tracks to a title project, from a file path or from an upload, and puts a track's work into
 * the queues. An upload runs through Folder, the caller's own writing, then Finish; one id drawn
 * at construction ties the folder to the saved track, and added_ decides whether the destructor
 * removes that folder. The queue functions enqueue first and mark the track only when that
 * succeeded, so a refused item leaves the track's status alone.
 */
#include "app/track_work.h"

#include <cassert>
#include <filesystem>
#include <utility>

#include "app/failures.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/uuid.h"
#include "queues/queue_manager.h"
#include "titles/manager.h"
#include "titles/media.h"

namespace tidemill::app {

using models::TitleTrack;

Result<TitleTrack> AddTrackFromPath(titles::Manager& m, const std::string& slug, TitleTrack track,
                                    const std::string& source_path) {
  auto added = m.AddTrack(slug, std::move(track), source_path);
  if (!added) return Fail(EditFailure(added.error()));
  return added;
}

// ---------------------------------------------------------------- uploads

TrackUpload::TrackUpload(std::shared_ptr<titles::Manager> manager, logger::Logger log, std::string slug)
    : manager_(std::move(manager)), log_(std::move(log)), slug_(std::move(slug)), id_(NewUUID()) {}

// Does nothing when Folder never made a directory, since Abandon returns at once on an empty
// folder_.
TrackUpload::~TrackUpload() {
  if (!added_) Abandon();
}

// Later calls return the stored path without asking the manager again. folder_ is set only once
// MkdirAll has succeeded, so a call that failed can simply be repeated.
Result<std::optional<std::string>> TrackUpload::Folder() {
  if (!folder_.empty()) return std::optional<std::string>(folder_);
  // No folder for a project that is not there.
  if (auto p = manager_->LoadProject(slug_); !p) {
    missing_project_ = p.error();
    // This is a success holding an empty optional, so a caller has to check the optional as well
    // as the Result before using the path.
    return std::optional<std::string>();
  }
  const std::string dir = manager_->TrackPath(slug_, id_);
  if (auto st = files::MkdirAll(dir, 0755); !st) {
    log_->error("Failed to prepare track folder {}: {}", dir, st.error().what());
    return Fail(Error::Wrap("failed to prepare track folder", st.error()).As(Error::Kind::kInternal));
  }
  folder_ = dir;
  return std::optional<std::string>(dir);
}

void TrackUpload::Abandon() {
  if (folder_.empty()) return;
  std::error_code ec;
  // This overload reports a failed removal through ec instead of throwing a filesystem_error,
  // which matters because the destructor comes through here. The removal is best effort: ec is not
  // looked at.
  std::filesystem::remove_all(folder_, ec);
  // Makes a second Abandon harmless, such as the destructor's after a failed Finish.
  folder_.clear();
}

Result<TitleTrack> TrackUpload::Finish(TitleTrack track, std::string_view upload_name,
                                       const std::function<Status(const std::string& dest)>& save) {
  // Folder must have given a path first, and Finish may not follow a Finish that succeeded. Builds
  // with NDEBUG drop this check.
  assert(!folder_.empty() && !added_);
  const std::string dest = filepath::Join(folder_, "source" + titles::PathExt(upload_name));
  auto save_failed = [&](const Error& err) {
    log_->error("Failed to save uploaded track file to {}: {}", dest, err.what());
    Abandon();
    return Fail(Error::Wrap("failed to save uploaded file", err).As(Error::Kind::kInternal));
  };
  // Killed from here until the track is saved, the service removes the
  // folder at its next start.
  if (auto st = manager_->NoteTrackUpload(slug_, id_); !st) return save_failed(st.error());
  if (auto st = save(dest); !st) return save_failed(st.error());
  // The folder was made for id_, so the record has to carry the same id, whatever the caller put
  // there.
  track.id = id_;
  auto added = AddTrackFromPath(*manager_, slug_, std::move(track), dest);
  if (!added) {
    Abandon();
    return added;
  }
  // From here on the folder belongs to the saved track; without the flag the destructor would
  // delete it along with the source file.
  added_ = true;
  return added;
}

// ---------------------------------------------------------------- queueing

void MarkTrackQueued(titles::Manager& m, const std::string& slug, const std::string& track_id,
                     const std::function<void(TitleTrack&)>& mark) {
  (void)m.UpdateTrack(slug, track_id, [&mark](TitleTrack& t) -> Status {
    mark(t);
    return Ok();
  });
}

// A pointer to a data member would also convert to std::function, where calling it merely reads
// the field. This exact match wins overload resolution, so the field is really assigned.
void MarkTrackQueued(titles::Manager& m, const std::string& slug, const std::string& track_id,
                     std::string TitleTrack::*status) {
  MarkTrackQueued(m, slug, track_id, [status](TitleTrack& t) { t.*status = models::kTrackQueued; });
}

namespace {

// The enqueue is an argument of this call, so it has already run when the body starts. Mark is
// either a member pointer or a callable, and its type picks the MarkTrackQueued overload.
template <class Item, class Mark>
Result<Item> Marked(Result<Item> item, titles::Manager& m, const std::string& slug, const std::string& track_id,
                    Mark mark) {
  if (!item) return Fail(QueueStepFailure(item.error()));
  MarkTrackQueued(m, slug, track_id, mark);
  return item;
}

}  // namespace

Result<models::TranscodeQueueItem> QueueTrackTranscode(const TitleServices& t, const std::string& slug,
                                                       const std::string& track_id, const std::string& preset,
                                                       bool upload_after) {
  return Marked(t.queues->transcode().Enqueue(slug, track_id, preset, upload_after), *t.manager, slug, track_id,
                &TitleTrack::transcode_status);
}

Result<models::AnalyzeQueueItem> QueueTrackAnalyze(const TitleServices& t, const std::string& slug,
                                                   const std::string& track_id) {
  return Marked(t.queues->analyze().Enqueue(slug, track_id), *t.manager, slug, track_id,
                &TitleTrack::analyze_status);
}

Result<models::UploadQueueItem> QueueTrackUpload(const TitleServices& t, const std::string& slug,
                                                 const std::string& track_id, const std::string& job_id) {
  return Marked(t.queues->upload().Enqueue(slug, track_id, job_id), *t.manager, slug, track_id,
                &TitleTrack::upload_status);
}

Result<models::CaptionQueueItem> QueueTrackCaptions(const TitleServices& t, const std::string& slug,
                                                    const std::string& track_id,
                                                    const std::vector<std::string>& languages) {
  // Captions have no status field of their own; theirs is a metadata key.
  return Marked(t.queues->caption().Enqueue(slug, track_id, languages), *t.manager, slug, track_id,
                [](TitleTrack& tr) { tr.metadata["captions_status"] = models::kTrackQueued; });
}

// Works through the ids in order and does not stop at a refusal: with ids a, b, c and b refused,
// it returns a, c.
std::vector<std::string> QueueImportedTracks(TitleQueueing& queueing, titles::Manager& m, const logger::Logger& log,
                                             const std::string& slug, const models::TitleProjectMetadata& project,
                                             const std::vector<std::string>& track_ids) {
  std::vector<std::string> queued;
  for (const auto& id : track_ids) {
    if (auto st = queueing.EnqueueTranscode(slug, id, project.preset, project.upload_on_transcode); !st) {
      log->warn("Failed to queue transcode for track {}: {}", id, st.error().what());
      continue;
    }
    MarkTrackQueued(m, slug, id, &TitleTrack::transcode_status);
    queued.push_back(id);
  }
  return queued;
}

}  // namespace tidemill::app
