// The transcode worker: turns pending transcode items into jobs of the job
// processor and follows those jobs, mirroring their progress onto the item
// and their end onto the track (and the upload that may follow).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include <fmt/format.h>

#include "base/uuid.h"
#include "base/strings.h"
#include "presets/preset_manager.h"
#include "processor/processor.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/manager.h"
#include "titles/rules.h"

namespace tidemill::queues {

using models::kQueueCancelled;
using models::kQueueCompleted;
using models::kQueueProcessing;
using models::TitleTrack;
using models::TranscodeQueueItem;
using models::TranscodeRequest;

// Both workers ask this at the start of a pass. It holds back new items while a caption item is
// processing, and only when the setting asks for it. The two sync methods do not ask, so jobs
// already started are still followed during the pause.
bool QueueProcessor::captionsBusy() const {
  return captions_settings().pause_other_queues && options_.queues && options_.queues->caption().CountProcessing() > 0;
}

// Wraps a change that cannot fail in the callback UpdateTrack expects, which returns a Status.
// Without a manager nothing is changed and the answer is still Ok, so callers need no check of
// their own.
Status QueueProcessor::updateTrack(const std::string& slug, const std::string& track_id,
                                   const std::function<void(TitleTrack&)>& change) {
  if (!options_.manager) return Ok();
  auto updated = options_.manager->UpdateTrack(slug, track_id, [&change](TitleTrack& track) -> Status {
    change(track);
    return Ok();
  });
  if (!updated) return Fail(updated.error());
  return Ok();
}

// Unlike updateTrack, a missing manager is an error here, because the caller needs a project back.
Result<models::TitleProjectMetadata> QueueProcessor::loadProject(const std::string& slug) const {
  if (!options_.manager) return Fail(Error("title manager not available"));
  return options_.manager->LoadProject(slug);
}

Result<processor::JobSnapshot> QueueProcessor::jobStatus(const std::string& job_id) const {
  if (!options_.processor) return Fail(Error("job processor not available"));
  return options_.processor->GetDetailedJobStatus(job_id);
}

// Gives the caller its own copy of the item as it stands now, for use where an earlier copy may be
// out of date. No queues and a failed lookup both come back as nullopt.
std::optional<TranscodeQueueItem> QueueProcessor::findTranscodeItem(const std::string& id) const {
  if (!options_.queues) return std::nullopt;
  auto found = options_.queues->transcode().Find(id);
  if (!found) return std::nullopt;
  return std::move(*found);
}

// Hands failItem a fresh list, the id, and a member pointer naming which of the track's statuses
// belongs to this queue. failUploadItem uses the same helper with upload_status.
void QueueProcessor::failTranscodeItem(const std::string& id, const std::string& error) {
  if (!options_.queues) return;
  failItem(options_.queues->transcode().List(), id, error, &TitleTrack::transcode_status,
           [this](auto&&... a) { return options_.queues->transcode().Update(a...); });
}

// Makes sure an audio track gets an audio ladder. A request whose levels are already audio-only
// comes back with just its media type set, and preset_name is left alone. Otherwise preset_name is
// changed to "audio-streaming" as well, so the caller logs and saves the preset really used.
TranscodeRequest QueueProcessor::ensureAudioHLSRequest(TranscodeRequest request, std::string& preset_name) const {
  request.metadata["media_type"] = "audio";
  if (models::AudioOnlyLadder(request.quality)) return request;
  preset_name = "audio-streaming";
  request.preset = preset_name;
  request.format = "hls";
  // The ladder that failed the test above is dropped before the preset is applied, so none of its
  // levels reach the job even if the preset cannot be applied.
  request.quality.clear();
  if (options_.presets) {
    if (auto applied = options_.presets->ApplyPreset("audio-streaming", request); !applied) {
      if (options_.logger) options_.logger->warn("Failed to apply audio-streaming preset: {}", applied.error().what());
    }
  }
  // Tested again because the preset may have failed, or may have brought a ladder that is not
  // audio-only either.
  if (!models::AudioOnlyLadder(request.quality)) request.quality = models::DefaultAudioQualities();
  // HLS is forced on, but the other streaming values are only filled where the preset left them
  // zero or empty: a segment_time of 6 stays 6, while 0 becomes 10.
  if (!request.streaming) request.streaming.emplace();
  auto& st = *request.streaming;
  st.enable_hls = true;
  if (st.segment_time == 0) st.segment_time = 10;
  if (st.playlist_type.empty()) st.playlist_type = "vod";
  if (st.hls_version == 0) st.hls_version = 4;
  // Set a second time because ApplyPreset had the whole request in hand since the first.
  request.metadata["media_type"] = "audio";
  return request;
}

// Handles at most one item per call. The checks and the building of the request come first, while
// the item is still pending; then it is flipped to processing, and an earlier job is reused or a
// new one started. The method does not wait for the job: syncTranscodeProgress carries the item to
// its end.
void QueueProcessor::processTranscodeQueue() {
  if (!options_.queues || !options_.manager || captionsBusy()) return;
  auto taken = takeItem(options_.queues->transcode().NextPending(),
                        [this](const std::string& id, const std::string& e) { failTranscodeItem(id, e); });
  if (!taken) return;
  const TranscodeQueueItem& item = taken->first;
  const auto* project = &taken->second;
  auto found = FindTrack(*project, item.track_id);
  if (!found) return failTranscodeItem(item.id, "track not found");
  // A copy, so the track updates further down do not show in it: its job_id stays the one from the
  // project as loaded.
  const TitleTrack track = *found;
  const std::string source = options_.manager->GetTrackSourcePath(item.title_slug, track);
  if (source.empty()) return failTranscodeItem(item.id, "track source path missing");
  // A source removed since it was queued fails here with the file's own
  // error, before a job retries it in vain.
  if (struct stat st {}; ::stat(source.c_str(), &st) != 0) {
    return failTranscodeItem(item.id, Error::FromErrno(errno, "stat", source).what());
  }
  // Checked before the transcode, so that no job is spent on a title that could not take the
  // upload afterwards.
  if (item.upload_after) {
    if (auto valid = titles::ValidateUploadTarget(*project); !valid) {
      return failTranscodeItem(item.id, valid.error().what());
    }
  }

  // The most specific choice wins: the item's preset, then the project's, then the default for the
  // content type. An item without a preset in a project set to "hd" gets "hd".
  std::string preset_name = !item.preset.empty()    ? item.preset
                            : !project->preset.empty() ? project->preset
                                                       : titles::defaultPreset(project->content_type, "");

  TranscodeRequest request;
  // Each pass builds a request with a new id, so a repeated transcode does not carry the id of the
  // earlier one.
  request.id = NewUUID();
  request.input_paths = {source};
  // Set before the preset is applied, so it is the format that remains if applying fails.
  request.format = "hls";
  request.upload_to_s3 = item.upload_after;
  request.record_id = project->remote_id;
  request.app_name = project->app_id;
  request.preset = preset_name;
  request.created_at = Time::Now();
  request.updated_at = request.created_at;
  request.metadata = {
      {"title_uuid", project->remote_uuid},
      {"title_name", project->title},
      {"chapter_number", std::to_string(track.chapter_number)},
      {"chapter_title", track.title},
      {"title", trackTitleOrFilename(track)},
      {"track_id", track.id},
      {"title_slug", project->slug},
      {"app_id", project->app_id},
  };
  // The call needs this-> because the local string is already in scope in its own initializer and
  // hides the method of the same name. When the token is empty the key is left out altogether.
  if (std::string token = this->token(); !token.empty()) request.metadata["auth_token"] = std::move(token);
  if (options_.presets) {
    // A preset that cannot be applied does not fail the item; the job goes on with the values
    // above and the fallback ladders below.
    if (auto applied = options_.presets->ApplyPreset(preset_name, request); !applied) {
      if (options_.logger) options_.logger->warn("Failed to apply preset {}: {}", preset_name, applied.error().what());
    }
  }
  // This has to follow ApplyPreset, since it judges the ladder the preset has just filled in.
  if (track.media_type == "audio") {
    request = ensureAudioHLSRequest(std::move(request), preset_name);
  } else if (request.quality.empty()) {
    // A preset that is missing or names no levels must not leave the job
    // with nothing to render: it gets the ladder of a request without one.
    request.quality = models::DefaultVideoQualities();
  }

  if (options_.logger) {
    if (request.streaming) {
      options_.logger->info("Transcode preset {}: format={} hls={} dash={} qualities={}", preset_name, request.format,
                            request.streaming->enable_hls, request.streaming->enable_dash, request.quality.size());
    } else {
      options_.logger->warn("Transcode preset {} applied without streaming config (format={})", preset_name,
                            request.format);
    }
  }

  // Last way out before the item is changed: on a stop it remains pending and can be picked up by
  // a later pass.
  if (stop_requested()) return;
  // The preset is saved in the same update as the flip, so a processing item already names the
  // preset it runs with, including a switch to "audio-streaming".
  const bool flipped = FlipPending<TranscodeQueueItem>(
      [this](auto&&... a) { return options_.queues->transcode().Update(a...); }, item.id, Time::Now(),
      [&](TranscodeQueueItem& it) { it.preset = preset_name; });
  // The second test catches an item cancelled right after the flip. In both cases the track has
  // not been touched yet.
  if (!flipped || !IsProcessingNow(options_.queues->transcode(), item.id)) return;

  // Read from the request after the preset was applied, so it reflects the final format; "HLS" and
  // "hls" count alike.
  const bool hls = str::EqualFold(request.format, "hls");
  if (auto marked = updateTrack(item.title_slug, item.track_id,
                                [hls](TitleTrack& t) {
                                  t.transcode_status = "processing";
                                  if (hls) t.metadata["delivery_format"] = "hls";
                                });
      !marked && options_.logger) {
    options_.logger->warn("Failed to update track status: {}", marked.error().what());
  }

  auto* processor = options_.processor.get();
  // Read again because the copy in hand dates from before the flip. The item's own job id goes
  // before the track's: with "a" on the item and "b" on the track, "a" is tried, and "b" only when
  // the item has none.
  auto fresh = findTranscodeItem(item.id);
  const std::string candidate = fresh && !fresh->job_id.empty() ? fresh->job_id : track.job_id;
  // When the candidate cannot be reused, its id is cleared from the item below, so that the item
  // does not point at the old job while the new one is being started.
  if (!candidate.empty() && processor != nullptr) {
    // Only a job that completed is reused: a failed or cancelled one is
    // transcoded again, even when its folder happens to look whole.
    auto status = processor->GetDetailedJobStatus(candidate);
    // A job whose status cannot be read counts as not completed and so leads to a new transcode.
    const bool completed = status && status->status == kQueueCompleted;
    if (completed && processor->JobOutputReusable(candidate)) {
      (void)options_.queues->transcode().Update(item.id, [&](TranscodeQueueItem& it) { it.job_id = candidate; });
      (void)updateTrack(item.title_slug, item.track_id, [&](TitleTrack& t) { t.job_id = candidate; });
      if (options_.logger) {
        options_.logger->info("Reusing existing transcode output for queue item {} (job {})", item.id, candidate);
      }
      // The item is left in processing on purpose. The next sync finds its job completed and runs
      // completeTranscode, so a reused output takes the same path to the track and the upload as a
      // new one.
      return;
    }
    (void)options_.queues->transcode().Update(item.id, [](TranscodeQueueItem& it) { it.job_id.clear(); });
  }
  if (processor == nullptr) return failTranscodeItem(item.id, "job processor not available");

  auto started = processor->StartJob(request);
  if (!started) return failTranscodeItem(item.id, started.error().what());
  const std::string job_id = started->id;
  // Starting the job takes time in which the item may be cancelled. Its job id was not on the item
  // yet, so a cancel in that gap could not have found the job through it; the else branch cancels
  // the job here instead.
  if (IsProcessingNow(options_.queues->transcode(), item.id)) {
    if (auto recorded =
            options_.queues->transcode().Update(item.id, [&](TranscodeQueueItem& it) { it.job_id = job_id; });
        !recorded && options_.logger) {
      options_.logger->warn("Failed to record job {} on queue item {}: {}", job_id, item.id, recorded.error().what());
    }
    (void)updateTrack(item.title_slug, item.track_id, [&](TitleTrack& t) { t.job_id = job_id; });
  } else {
    (void)processor->CancelJob(job_id);
  }
}

// Follows the jobs of the listed items. For each one it first mirrors the progress, then acts on
// the job's end, so the last figures are saved before the item leaves processing.
void QueueProcessor::syncTranscodeProgress() {
  if (!options_.queues || !options_.processor) return;
  // A local copy, so the updates made in the callback do not change the list being walked.
  const auto items = options_.queues->transcode().List();
  followJobs(items, [this](const TranscodeQueueItem& item, const processor::JobSnapshot& status) {
    const std::string& job_status = status.status;
    double progress = status.progress;
    std::string operation = status.current_operation;
    const std::string& file = status.current_file;
    const std::string& quality = status.current_quality;
    // In the upload phase the figures switch to the upload's own, so the bar starts over: a job
    // with progress 100 and upload_progress 30 shows 30.
    if (job_status == "uploading") {
      progress = status.upload_progress;
      if (operation.empty()) {
        operation = describeUploadOperation(status.upload_status, status.uploaded_files, status.total_files);
      }
    }
    // The item is saved only when something differs, which spares a write on every tick for a job
    // that has not moved.
    if (queueProgressChanged(item.progress, progress, item.current_operation, operation) ||
        file != item.current_file || quality != item.current_quality) {
      (void)options_.queues->transcode().Update(item.id, [&](TranscodeQueueItem& it) {
        it.progress = progress;
        it.current_operation = operation;
        it.current_file = file;
        it.current_quality = quality;
      });
    }
    if (job_status == "failed") {
      failTranscodeItem(item.id, status.error);
    } else if (job_status == "cancelled") {
      // A job cancelled by other means than the queue's cancel: the item
      // follows it out of "processing", so it is not rewritten every tick.
      (void)options_.queues->transcode().Update(item.id, [](TranscodeQueueItem& it) {
        // Tested inside the update, against the stored item and not the listed copy, so an item
        // that has already ended keeps its status and completion time.
        if (it.status != kQueueProcessing) return;
        it.status = kQueueCancelled;
        it.completed_at = Time::Now();
      });
      noteTrackCancelled(item.title_slug, item.track_id, noteTranscodeCancelled());
    } else if (job_status == kQueueCompleted) {
      completeTranscode(item, status);
    }
  });
}

// The upload the transcode's end decides is carried out before the item is
// saved "completed": a crash in between leaves the item "processing", which
// the next start runs again, never a completed transcode whose upload
// nobody remembers. Each step may thus run twice: an upload item still live
// for the track is the one asked for, and linking the same media record
// again changes nothing.
void QueueProcessor::completeTranscode(const TranscodeQueueItem& item, const processor::JobSnapshot& status) {
  // The listed copy may be old. An item removed or cancelled since then must not mark its track
  // completed or start an upload.
  if (auto current = findTranscodeItem(item.id); !current || current->status == models::kQueueCancelled) return;
  // Zero stands for an unknown duration, and then the track keeps the one it has.
  const double duration = status.duration_seconds.value_or(0);
  (void)updateTrack(item.title_slug, item.track_id, [&](TitleTrack& t) {
    t.transcode_status = "completed";
    if (duration > 0) t.duration = duration;
    // Set together with the completed transcode, so the track is not seen as finished with no sign
    // of the upload to come.
    if (item.upload_after) t.upload_status = "uploading";
  });
  if (item.upload_after) startUploadAfterTranscode(item, status);
  (void)CompleteItem<TranscodeQueueItem>([this](auto&&... a) { return options_.queues->transcode().Update(a...); },
                                         item.id, Time::Now(), [](TranscodeQueueItem&) {});
}

// Chooses by the job's upload status and media id. "failed" queues another upload whatever the id;
// "uploaded" or "completed" links the id, or fails the track when there is none; with any other
// status an id is linked, and without one an upload is queued. No outcome is returned, so the
// transcode item completes in every case.
void QueueProcessor::startUploadAfterTranscode(const TranscodeQueueItem& item, const processor::JobSnapshot& status) {
  const std::string upload_status = str::ToLower(status.upload_status);
  const std::string& media_id = status.remote_media_id;
  // The message is a format string with two places, for the track id and the error. It is known
  // only at run time, hence fmt::runtime.
  auto enqueue = [&](const char* message) {
    const auto uploads = options_.queues->upload().List();
    // Only live items block a new one; an upload of this track that has already ended does not.
    const bool live = std::any_of(uploads.begin(), uploads.end(), [&](const UploadQueueItem& u) {
      return u.title_slug == item.title_slug && u.track_id == item.track_id && IsLive(u.status);
    });
    if (live) return;
    if (auto queued = options_.queues->upload().Enqueue(item.title_slug, item.track_id, item.job_id);
        !queued && options_.logger) {
      options_.logger->warn(fmt::runtime(message), item.track_id, queued.error().what());
    }
  };
  auto link = [&] {
    // A failure is only logged here because applyPostUpload has already written its text to the
    // track.
    if (auto linked = applyPostUpload(item.title_slug, item.track_id, media_id); !linked && options_.logger) {
      options_.logger->warn("Post-upload handling failed for {}/{}: {}", item.title_slug, item.track_id,
                            linked.error().what());
    }
  };
  if (upload_status == "failed") {
    enqueue("Failed to enqueue upload retry for {}: {}");
  } else if (upload_status == "uploaded" || upload_status == kQueueCompleted) {
    if (!media_id.empty()) {
      link();
    } else {
      // The files went up but no media record came back, so there is nothing to link, and the
      // track is failed with the reason taken from the job.
      const std::string error = MediaRecordError(status);
      (void)updateTrack(item.title_slug, item.track_id, [&](TitleTrack& t) {
        t.upload_status = "failed";
        t.error = error;
      });
    }
  } else if (!media_id.empty()) {
    link();
  } else {
    enqueue("Failed to enqueue upload for {}: {}");
  }
}

}  // namespace tidemill::queues
