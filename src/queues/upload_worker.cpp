// The upload worker: re-uploads a finished job's outputs, or uploads a
// document track over TUS inside the pass, then links the media record to
// the track's platform chapter.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "models/job_id.h"
#include "processor/processor.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/epub_analysis.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::queues {

using models::kQueueCancelled;
using models::kQueueCompleted;
using models::TitleTrack;
using models::UploadQueueItem;

namespace {

// One text for the track's error, the item's error and the returned Status, so all three agree.
constexpr const char* kNoMediaRecord = "Vantyr media record was not created";
constexpr const char* kNoDocumentSource = "document track has no local source file";

// Goes by the last extension alone and ignores case: "Book.EPUB" passes, "book.epub.zip" does not.
// The content is not looked at.
bool IsEPUB(const std::string& path) {
  return str::EqualFold(std::filesystem::path(path).extension().string(), ".epub");
}

}  // namespace

void QueueProcessor::failUploadItem(const std::string& id, const std::string& error) {
  if (!options_.queues) return;
  failItem(options_.queues->upload().List(), id, error, &TitleTrack::upload_status,
           [this](auto&&... a) { return options_.queues->upload().Update(a...); });
}

// Shared by the document upload, the upload sync and the end of a transcode. It records the media
// id on the track, then pushes the chapter. A failure is written to the track and also returned,
// so that the callers can fail their own item.
Status QueueProcessor::applyPostUpload(const std::string& title_slug, const std::string& track_id,
                                       const std::string& media_id) {
  if (media_id.empty()) {
    (void)updateTrack(title_slug, track_id, [](TitleTrack& t) {
      t.upload_status = "failed";
      t.error = kNoMediaRecord;
    });
    if (options_.queues) {
      for (const auto& item : options_.queues->upload().List()) {
        if (item.title_slug == title_slug && item.track_id == track_id) {
          failUploadItem(item.id, kNoMediaRecord);
          break;
        }
      }
    }
    return Fail(Error(kNoMediaRecord));
  }
  (void)updateTrack(title_slug, track_id, [&](TitleTrack& t) {
    // Saved before the push, so the media id is kept on the track even if the push then fails.
    t.upload_status = "completed";
    t.remote_media_id = media_id;
    t.error.clear();
  });
  // Without a chapter pusher the upload counts as finished once the track is saved.
  if (!options_.push_chapter) return Ok();
  auto pushed = options_.push_chapter->pushChapter(title_slug, track_id);
  if (pushed) return Ok();
  if (options_.logger) {
    options_.logger->warn("Chapter push after upload failed for {}/{}: {}", title_slug, track_id,
                          pushed.error().what());
  }
  const std::string text = fmt::format("chapter link failed: {}", pushed.error().what());
  // Stays false when the project cannot be loaded or the track is gone, so only a track known to
  // be a document is treated as one.
  bool document = false;
  if (options_.manager) {
    if (auto project = options_.manager->LoadProject(title_slug)) {
      auto track = FindTrack(*project, track_id);
      document = track && titles::IsDocumentMediaType(track->media_type);
    }
  }
  (void)updateTrack(title_slug, track_id, [&](TitleTrack& t) {
    // A failed link sets a document's upload to failed here, while for other tracks this update
    // leaves the status and adds only the error text.
    if (document) t.upload_status = "failed";
    t.error = text;
  });
  return Fail(Error(text));
}

// Takes at most one item per call. A document track is uploaded to its end inside the call; for
// others the job processor is asked to upload its outputs again, and the item stays in processing
// until syncUploadProgress sees the result.
void QueueProcessor::processUploadQueue() {
  if (!options_.queues || !options_.manager || captionsBusy()) return;
  auto taken = takeItem(options_.queues->upload().NextPending(),
                        [this](const std::string& id, const std::string& e) { failUploadItem(id, e); });
  if (!taken) return;
  const UploadQueueItem& item = taken->first;
  const auto* project = &taken->second;
  if (auto valid = titles::ValidateUploadTarget(*project); !valid) return failUploadItem(item.id, valid.error().what());
  if (token().empty()) {
    return failUploadItem(item.id, "authentication required for upload; sign in with your Vantyr account first");
  }
  // Nothing has been marked or flipped yet, so a stop leaves the item pending.
  if (stop_requested()) return;
  // Marked before the flip, so a sync that sees the item processing also
  // sees the mark; dropped once the job has taken the re-upload (or refused it).
  {
    // The inner block frees the mutex before the flip, so it is not held during the queue update.
    MutexLock lock(mu_);
    upload_handoffs_.insert(item.id);
  }
  // Removes the mark on each return below, whether the upload started, failed or was never
  // flipped. The id is held by reference; that works because the item lives in taken, which is
  // declared earlier and so destroyed later.
  struct HandoffDone {
    QueueProcessor* qp;
    const std::string& id;
    ~HandoffDone() {
      MutexLock lock(qp->mu_);
      qp->upload_handoffs_.erase(id);
    }
  } handoff_done{this, item.id};
  const bool flipped = FlipPending<UploadQueueItem>(
      [this](auto&&... a) { return options_.queues->upload().Update(a...); }, item.id, Time::Now(),
      [](UploadQueueItem&) {});
  if (!flipped) return;

  // The track may be missing. The upload of a job's outputs can still go on, with only the title's
  // fields in its context.
  std::optional<TitleTrack> track = FindTrack(*project, item.track_id);
  std::map<std::string, std::string> context = {
      {"title_uuid", project->remote_uuid}, {"title_name", project->title}, {"title_slug", project->slug},
      {"track_id", item.track_id},          {"app_id", project->app_id},
  };
  if (track) {
    context["chapter_number"] = std::to_string(track->chapter_number);
    context["chapter_title"] = track->title;
    context["title"] = trackTitleOrFilename(*track);
    // Passed only when the track already has a media record, so the key is absent rather than
    // empty.
    if (!track->remote_media_id.empty()) context["remote_media_id"] = track->remote_media_id;
  }
  // A cancel may have come since the flip; the track must not be set to uploading after it.
  if (!IsProcessingNow(options_.queues->upload(), item.id)) return;
  (void)updateTrack(item.title_slug, item.track_id, [](TitleTrack& t) {
    t.upload_status = "uploading";
    t.error.clear();
  });
  // Comes before the job id check because a document is uploaded from its file and needs no job.
  if (track && titles::IsDocumentMediaType(track->media_type)) {
    return uploadDocumentTrack(item, *project, track);
  }
  if (item.job_id.empty()) return failUploadItem(item.id, "job_id is required or track must have completed transcode");
  // Job ids name folders and object keys: only a canonical id goes on.
  auto job_id = models::JobId::Parse(item.job_id);
  if (!job_id) return failUploadItem(item.id, fmt::format("invalid job_id: {}", item.job_id));
  if (!options_.processor) return failUploadItem(item.id, "job processor not available");
  // Success means only that the upload has begun. A refusal is known at once and fails the item
  // here.
  if (auto started = options_.processor->ReuploadJobWithMetadata(*job_id, token(), context, project->remote_id,
                                                                 project->app_id);
      !started) {
    failUploadItem(item.id, started.error().what());
  }
}

// Uploads the file within the call and then links it. The track comes by value because it is
// replaced by the saved version after normalizing. The caller has already set the item to
// processing and the track to uploading.
void QueueProcessor::uploadDocumentTrack(const UploadQueueItem& item, const models::TitleProjectMetadata& project,
                                         std::optional<TitleTrack> track) {
  if (!track || track->source_path.empty()) return failUploadItem(item.id, kNoDocumentSource);
  const std::string& slug = item.title_slug;
  const std::string source = options_.manager->GetTrackSourcePath(slug, *track);
  const std::string current = options_.manager->GetTrackDocumentUploadPath(slug, *track);
  // An empty path, or one equal to the source, means there is no separate prepared copy of the
  // EPUB yet, so one is made now.
  if (IsEPUB(source) && (current.empty() || current == source)) {
    titles::Manager& manager = *options_.manager;
    // The normalizing runs inside the track update, so what it sets on the track is saved with it.
    // The updated track must replace the local one, or the path asked for below would still be the
    // old one.
    auto normalized = manager.UpdateTrack(slug, item.track_id, [&source, &manager](TitleTrack& t) -> Status {
      titles::applyTrackNormalizeMetadata(t, source, manager.work_context());
      return Ok();
    });
    if (normalized) {
      track = *normalized;
    } else if (options_.logger) {
      options_.logger->warn("epub normalize before upload: {}", normalized.error().what());
    }
  }
  // Asked for again because normalizing may have changed it. If normalizing failed, this is
  // whatever path the track still gives.
  const std::string upload_path = options_.manager->GetTrackDocumentUploadPath(slug, *track);
  if (upload_path.empty()) return failUploadItem(item.id, kNoDocumentSource);
  struct stat st {};
  if (::stat(upload_path.c_str(), &st) != 0) {
    return failUploadItem(item.id, Error::FromErrno(errno, "stat", upload_path).what());
  }
  if (!options_.processor) return failUploadItem(item.id, "job processor not available");

  const std::string auth = token();
  // Registered under the item's id so that a cancel from outside can reach this context. The
  // registration is a local and so lasts through both uploads.
  Context ctx = Context::WithCancel(Context::Background());
  const CancelRegistration registered = registerCancel(RegistryKind::kUpload, item.id, ctx);

  // Two files when the EPUB has a prepared copy beside its original, one otherwise: a PDF, or an
  // EPUB whose upload path is the source itself, counts as 1.
  const int64_t files = IsEPUB(source) && upload_path != source ? 2 : 1;
  // Builds the progress callback for one file by mapping its progress onto a part of the whole. At
  // p = 50 the original gives 0 + 0.4 * 50 = 20 and the second file 40 + 0.6 * 50 = 70. The inner
  // lambda copies the figures, as it outlives the call that made it.
  auto progress_to = [this, &item](double base, double share, const char* op, int64_t uploaded, int64_t total) {
    return [=, this](double p) {
      (void)options_.queues->upload().Update(item.id, [&](UploadQueueItem& it) {
        it.progress = base + share * p;
        it.current_operation = op;
        it.uploaded_files = uploaded;
        it.total_files = total;
      });
    };
  };
  if (files == 2) {
    auto original = options_.processor->UploadDocumentFile(
        ctx, source, project.remote_uuid, auth, project.app_id,
        progress_to(0, 0.4, "Uploading original EPUB archive", 0, 2));
    if (!original) {
      // The context is tested too, since a cancel may surface as some other error. Without this
      // the code would go on to the second file.
      if (isCancelErr(original.error()) || ctx.Done()) {
        return noteTrackCancelled(slug, item.track_id, noteUploadCancelled());
      }
      // Losing the original is not fatal: the file the chapter needs is the second one, and it is
      // still uploaded.
      if (options_.logger) options_.logger->warn("original epub upload: {}", original.error().what());
    } else if (!original->URL.empty()) {
      auto stored = options_.manager->UpdateTrack(slug, item.track_id, [&](TitleTrack& t) -> Status {
        t.metadata["original_url"] = original->URL;
        return Ok();
      });
      if (stored) {
        track = *stored;
      } else if (options_.logger) {
        options_.logger->warn("store original epub url: {}", stored.error().what());
      }
    }
  }
  // Starts at 40 with one file already counted when there were two, otherwise at 0 with none.
  auto uploaded = options_.processor->UploadDocumentFile(
      ctx, upload_path, project.remote_uuid, auth, project.app_id,
      progress_to(files == 2 ? 40 : 0, files == 2 ? 0.6 : 1, "Uploading EPUB to Vantyr", files - 1, files));
  if (!uploaded) {
    // A cancel is noted as such on the track and must not be reported as a failed upload.
    if (isCancelErr(uploaded.error())) return noteTrackCancelled(slug, item.track_id, noteUploadCancelled());
    return failUploadItem(item.id, uploaded.error().what());
  }
  // An empty MediaID is dealt with in there too. The item is completed only after the link has
  // succeeded.
  if (auto linked = applyPostUpload(slug, item.track_id, uploaded->MediaID); !linked) {
    return failUploadItem(item.id, linked.error().what());
  }
  (void)CompleteItem<UploadQueueItem>(
      [this](auto&&... a) { return options_.queues->upload().Update(a...); }, item.id, Time::Now(),
      [files](UploadQueueItem& it) {
        it.current_operation = "Upload complete";
        // The callbacks count only the files before the current one, so the item still reads 1 of
        // 2, or 0 of 1, until this sets the full count.
        it.uploaded_files = files;
        it.total_files = files;
        it.error.clear();
      });
}

// Mirrors the job's upload figures onto the items and ends them by the job's upload status. Items
// still being handed over are left out, because their job may still show the result of an earlier
// upload, which would end the new item too soon.
void QueueProcessor::syncUploadProgress() {
  if (!options_.queues || !options_.processor) return;
  // The copy is taken before the marks are read: an item flipped after the
  // copy reads "pending" in it.
  auto items = options_.queues->upload().List();
  {
    // Held only while the local copy is filtered and released before followJobs, whose callback
    // updates queues and tracks.
    MutexLock lock(mu_);
    std::erase_if(items, [this](const UploadQueueItem& it) {
      // The lambda takes no lock itself; this states that the enclosing block holds it.
      mu_.AssertHeld();
      return upload_handoffs_.contains(it.id);
    });
  }
  followJobs(items, [this](const UploadQueueItem& item, const processor::JobSnapshot& status) {
    const std::string& upload_status = status.upload_status;
    const double progress = status.upload_progress;
    const int64_t uploaded = status.uploaded_files;
    const int64_t total = status.total_files;
    std::string operation = status.current_operation;
    if (operation.empty()) operation = describeUploadOperation(upload_status, uploaded, total);
    // The file counts are compared as well, so going from 3 to 4 of 10 files is saved even if the
    // percentage has not changed.
    if (queueProgressChanged(item.progress, progress, item.current_operation, operation) ||
        uploaded != item.uploaded_files || total != item.total_files) {
      (void)options_.queues->upload().Update(item.id, [&](UploadQueueItem& it) {
        it.progress = progress;
        it.current_operation = operation;
        it.uploaded_files = uploaded;
        it.total_files = total;
      });
    }
    // The end is read from the upload status, not the job's status, since a job that completed
    // long ago may be uploading again.
    const std::string lowered = str::ToLower(upload_status);
    const bool job_cancelled = status.status == kQueueCancelled;
    if (lowered == "failed") {
      // A cancelled upload can be reported as "failed", so the job's status and the error are
      // looked at before the item is failed.
      if (job_cancelled || uploadErrLooksCancelled(status)) {
        noteTrackCancelled(item.title_slug, item.track_id, noteUploadCancelled());
      } else {
        failUploadItem(item.id, status.upload_error);
      }
    } else if (lowered == "uploaded" || lowered == kQueueCompleted) {
      const std::string& media_id = status.remote_media_id;
      // A cancelled job is not linked, even when its files had all gone up by then.
      if (job_cancelled) {
        noteTrackCancelled(item.title_slug, item.track_id, noteUploadCancelled());
      } else if (!media_id.empty()) {
        // The order matters: the item is completed only once the chapter is linked, and a failed
        // link fails it with the same text the track has.
        if (auto linked = applyPostUpload(item.title_slug, item.track_id, media_id); !linked) {
          failUploadItem(item.id, linked.error().what());
        } else {
          (void)CompleteItem<UploadQueueItem>(
              [this](auto&&... a) { return options_.queues->upload().Update(a...); }, item.id, Time::Now(),
              [](UploadQueueItem&) {});
        }
      } else {
        // Uploaded without a media id: nothing can be linked, so the item fails with the reason
        // drawn from the job.
        failUploadItem(item.id, MediaRecordError(status));
      }
    }
  });
}

}  // namespace tidemill::queues
