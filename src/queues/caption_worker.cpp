// The caption worker: finds playable media for a caption item (fetching the
// platform's playback copy when nothing local exists), then on a task of its
// own transcribes English, translates the cues, places the WebVTT files
// beside the track's renditions with a subtitle group in their master, and
// pushes them to the track's platform media record.
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "aitools/client.h"
#include "base/files.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "captions/media_source.h"
#include "captions/subtitle_group.h"
#include "captions/webvtt.h"
#include "models/job_id.h"
#include "processor/captions.h"
#include "processor/processor.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/caption_files.h"
#include "titles/manager.h"
#include "titles/media.h"

namespace tidemill::queues {

namespace fs = std::filesystem;

using models::CaptionQueueItem;
using models::kQueueCompleted;
using models::kQueueProcessing;
using models::TitleTrack;

namespace {

constexpr const char* kTranscribing = "Transcribing in English (Whisper)";

// The output folder of a job named by text that may be no job id.
std::string JobOutputDir(const processor::Processor& jobs, std::string_view job_id) {
  auto id = models::JobId::Parse(job_id);
  return id ? jobs.OutputPathForJob(*id) : std::string();
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Moves a finished translation into the captions folder, over the earlier
// file of its language.
Status MoveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "rename", from.string()));
  return Ok();
}

}  // namespace

void QueueProcessor::failCaptionItem(const std::string& id, const std::string& error) {
  if (!options_.queues) return;
  failItem(
      options_.queues->caption().List(), id, error,
      [](TitleTrack& t) -> std::string& { return t.metadata["captions_status"]; },
      [this](auto&&... a) { return options_.queues->caption().Update(a...); });
}

std::optional<CaptionQueueItem> QueueProcessor::findCaptionItem(const std::string& id) const {
  if (!options_.queues) return std::nullopt;
  auto found = options_.queues->caption().Find(id);
  if (!found) return std::nullopt;
  return std::move(*found);
}

void QueueProcessor::processCaptionQueue() {
  if (!options_.queues || !options_.manager) return;
  if (!aitools::Enabled(options_.ai_tools.get())) return;
  if (options_.queues->caption().CountProcessing() >= std::max<int64_t>(1, caption_concurrency())) return;
  auto taken = takeItem(options_.queues->caption().NextPending(),
                        [this](const std::string& id, const std::string& e) { failCaptionItem(id, e); });
  if (!taken) return;
  const CaptionQueueItem& item = taken->first;
  const models::TitleProjectMetadata& project = taken->second;
  const std::string& slug = item.title_slug;
  auto track = FindTrack(project, item.track_id);
  if (!track) return failCaptionItem(item.id, "track not found");
  if (titles::IsDocumentMediaType(track->media_type)) {
    return failCaptionItem(item.id, "documents do not support captions");
  }

  const auto& jobs = options_.processor;
  captions::SourceResolver resolver{
      .ProjectPath = [this](std::string_view s) { return options_.manager->ProjectPath(std::string(s)); },
      .TrackSource = [this](std::string_view s,
                            const TitleTrack& t) { return options_.manager->GetTrackSourcePath(std::string(s), t); },
      .JobOutputPath = nullptr,
  };
  if (jobs) resolver.JobOutputPath = [jobs](std::string_view job_id) { return JobOutputDir(*jobs, job_id); };
  auto media = resolver.Resolve(slug, &*track);
  const bool fetch = !media.has_value();
  if (fetch && !(captions_settings().remote_fetch_enabled && !track->remote_media_id.empty() && jobs)) {
    return failCaptionItem(item.id, media.error().what());
  }
  if (stop_requested()) return;

  // The flip comes before any download, so two passes never fetch into the
  // same file.
  const bool flipped = FlipPending<CaptionQueueItem>(
      [this](auto&&... a) { return options_.queues->caption().Update(a...); }, item.id, now(),
      [](CaptionQueueItem& it) {
        it.progress = 5;
        it.current_operation = "Starting caption generation";
      });
  if (!flipped) return;
  (void)updateTrack(slug, item.track_id, [](TitleTrack& t) { t.metadata["captions_status"] = "processing"; });

  std::string media_path = fetch ? std::string() : *media;
  if (fetch) {
    const fs::path remote_dir =
        fs::path(options_.manager->GetTrackCaptionsDir(slug, item.track_id)).parent_path() / "remote";
    // The download may be long: the queue's cancel reaches it like a run.
    Context ctx = Context::WithCancel(Context::Background());
    auto fetched = [&] {
      const CancelRegistration registered = registerCancel(RegistryKind::kCaption, item.id, ctx);
      if (closed()) ctx.Cancel();
      auto url = track->metadata.find("remote_playback_url");
      return jobs->FetchRemotePlayback(ctx, track->remote_media_id, project.app_id, token(),
                                       url != track->metadata.end() ? url->second : std::string(),
                                       remote_dir.string());
    }();
    if (!fetched) {
      if (closed()) return;  // left "processing" for the next start's recovery
      return failCaptionItem(item.id, fetched.error().what());
    }
    media_path = *fetched;
    const std::string rel = RelativePath(options_.manager->ProjectPath(slug), media_path);
    if (!rel.empty()) {
      (void)updateTrack(slug, item.track_id, [&rel](TitleTrack& t) { t.metadata["remote_audio_path"] = rel; });
    }
  }

  startRun([this, id = item.id, slug, track_id = item.track_id, project, track = *track, media_path] {
    runCaptionJob(id, slug, track_id, project, track, media_path);
  });
}

void QueueProcessor::pulseCaptionProgress(const std::string& item_id, const Context& stop, Time start, double from,
                                          double to, const std::string& operation) {
  double counter = from;
  while (stop.SleepFor(options_.caption_pulse_every)) {
    if (!(to > counter)) continue;
    counter = std::min(counter + 1.25, to);
    const std::string text =
        fmt::format("{} · {} elapsed", operation, titles::formatCaptionElapsed(now().Sub(start)));
    (void)options_.queues->caption().Update(item_id, [&](CaptionQueueItem& it) {
      if (it.status != kQueueProcessing) return;
      it.progress = counter;
      it.current_operation = text;
    });
  }
}

void QueueProcessor::runCaptionJob(const std::string& item_id, const std::string& title_slug,
                                   const std::string& track_id, const models::TitleProjectMetadata& project,
                                   const TitleTrack& track, const std::string& media_path) {
  const config::CaptionsConfig settings = captions_settings();
  const std::optional<CaptionQueueItem> found = findCaptionItem(item_id);
  std::vector<std::string> languages{"en"};
  if (found && !found->languages.empty()) languages = captions::NormalizeJobLanguages(found->languages);
  // Codes become file names, folder names and playlist text.
  for (const auto& code : languages) {
    if (!captions::IsValidLanguageCode(code)) {
      return failCaptionItem(item_id, fmt::format("invalid caption language code {}", textform::Quote(code)));
    }
  }
  const bool transcribe = captions::JobIncludesSTT(languages);
  const std::vector<std::string> targets = captions::JobTranslateTargets(languages);
  if (!targets.empty() && !settings.translate_enabled) {
    return failCaptionItem(item_id, "translation languages selected but captions.translate_enabled is false in config");
  }

  const fs::path captions_dir = options_.manager->GetTrackCaptionsDir(title_slug, track_id);
  // The speech-to-text run keeps its results apart from the analysis run's,
  // which lie in the AI folder itself: the two may run at once.
  const fs::path stt_dir = fs::path(options_.manager->GetTrackAIOutputDir(title_slug, track_id)) / "captions";
  const std::string title_id = project.remote_id.empty() ? project.slug : project.remote_id;
  const fs::path en_vtt = captions_dir / "en.vtt";

  Context ctx = Context::WithCancel(Context::Background());
  const CancelRegistration registered = registerCancel(RegistryKind::kCaption, item_id, ctx);
  if (closed()) return;

  const Time start = found && found->started_at ? *found->started_at : now();
  auto progress = [this, &item_id](double value, std::string operation, bool only_processing = false) {
    (void)options_.queues->caption().Update(item_id, [&](CaptionQueueItem& it) {
      if (only_processing && it.status != kQueueProcessing) return;
      it.progress = value;
      it.current_operation = std::move(operation);
    });
  };
  // One pulse at a time; stopping it waits for its task.
  struct Pulse {
    Context stop = Context::WithCancel(Context::Background());
    std::jthread task;
    void Stop() {
      stop.Cancel();
      if (task.joinable()) task.join();
    }
    ~Pulse() { Stop(); }
  };
  auto start_pulse = [&](double from, double to, std::string operation) {
    auto pulse = std::make_unique<Pulse>();
    pulse->task = std::jthread([this, &item_id, stop = pulse->stop, start, from, to, operation] {
      pulseCaptionProgress(item_id, stop, start, from, to, operation);
    });
    return pulse;
  };
  std::string transcription;
  if (!transcribe) {
    if (!IsFile(en_vtt)) {
      return failCaptionItem(item_id,
                             "English VTT (en.vtt) is required before translating other languages; run captions "
                             "with English selected first");
    }
    if (auto st = files::MkdirAll(captions_dir); !st) return failCaptionItem(item_id, st.error().what());
    progress(40, "Using existing English VTT");
  } else {
    progress(15, kTranscribing);
    std::string stt_language = str::TrimSpace(settings.stt_language);
    if (stt_language.empty()) stt_language = "en";
    auto pulse = start_pulse(15, 42, kTranscribing);
    auto result = options_.ai_tools->Process(ctx, media_path, stt_dir,
                                             aitools::ProcessOptions{.title_id = title_id,
                                                                     .chapter_id = track_id,
                                                                     .update_existing = false,
                                                                     .captions_only = true,
                                                                     .stt_language = stt_language});
    pulse->Stop();
    if (!result) {
      // A processor going away ends its runs, by cancel or by the service's
      // stop killing the tool: their items stay "processing" for the next
      // start's recovery.
      if (closed()) return;
      if (isCancelErr(result.error()) || ctx.Done()) {
        return noteTrackCancelled(title_slug, track_id, noteCaptionCancelled());
      }
      return failCaptionItem(item_id, result.error().what());
    }
    std::vector<captions::Segment> segments = result->segments;
    if (segments.empty() && !str::TrimSpace(result->transcription).empty()) {
      segments.push_back({.start = 0, .end = result->duration, .text = result->transcription});
    }
    const std::string vtt = captions::BuildWebVTT(captions::SegmentsToCues(segments));
    if (auto st = files::MkdirAll(captions_dir); !st) return failCaptionItem(item_id, st.error().what());
    if (auto st = files::WriteFileAtomic(en_vtt, vtt, 0644); !st) return failCaptionItem(item_id, st.error().what());
    transcription = result->transcription;
  }

  if (!targets.empty()) {
    progress(45, "Translating captions");
    // The tool writes each translation beside the speech-to-text results
    // first; only a whole one replaces the language's earlier file.
    const fs::path work_dir = stt_dir / "translations";
    if (auto st = files::MkdirAll(work_dir); !st) return failCaptionItem(item_id, st.error().what());
    auto pulse = start_pulse(45, 88, "Translating from English");
    const double step = 40.0 / static_cast<double>(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      const std::string& code = targets[i];
      progress(45 + step * static_cast<double>(i),
               fmt::format("Translating to {} from English", captions::DisplayName(code)), true);
      const fs::path out = captions_dir / (code + ".vtt");
      const fs::path work = work_dir / (code + ".vtt");
      Status st = captions::EnsureVTTOutputPath(out.string());
      if (st) st = captions::EnsureVTTOutputPath(work.string());
      if (st) {
        std::error_code ec;
        fs::remove(work, ec);
        st = options_.ai_tools->TranslateVTT(ctx, en_vtt, work, code);
      }
      if (st) st = MoveInto(work, out);
      if (!st) {
        pulse->Stop();
        if (closed()) return;  // as above
        return failCaptionItem(item_id, st.error().what());
      }
    }
    pulse->Stop();
  }

  auto listed = captions::ListVTTLanguages(captions_dir);
  if (!listed) return failCaptionItem(item_id, listed.error().what());
  std::vector<std::string> result_languages = listed->empty() ? languages : *listed;
  const std::vector<captions::SubtitleTrack> subtitle_tracks = captions::SubtitleTracksFor(result_languages);
  // Each caption file gets the media playlist the master's subtitle group
  // names, lasting as long as the track.
  for (const auto& code : result_languages) {
    if (auto st = captions::WriteCaptionPlaylist(captions_dir, code, track.duration); !st) {
      return failCaptionItem(item_id, st.error().what());
    }
  }

  if (!track.job_id.empty() && options_.processor) {
    if (const std::string out_dir = JobOutputDir(*options_.processor, track.job_id); !out_dir.empty()) {
      // Players of the renditions find the captions beside them; a failure
      // here leaves the track's own captions in place.
      (void)titles::copyDir(captions_dir, fs::path(out_dir) / "captions");
      const fs::path master = fs::path(out_dir) / "master.m3u8";
      if (IsFile(master)) (void)captions::InjectSubtitleGroup(master, subtitle_tracks, captions::kDefaultSubtitleGroup);
    }
  }

  const std::string captions_rel = RelativePath(options_.manager->ProjectPath(title_slug), captions_dir.string());
  auto updated = options_.manager->UpdateTrack(title_slug, track_id, [&](TitleTrack& t) -> Status {
    t.metadata["captions_status"] = kQueueCompleted;
    t.metadata["captions_languages"] = str::Join(result_languages, ",");
    if (!captions_rel.empty()) t.metadata["captions_dir"] = captions_rel;
    t.metadata["stt_language"] = settings.stt_language.empty() ? "en" : settings.stt_language;
    if (transcribe && !str::TrimSpace(transcription).empty()) t.metadata["transcript"] = transcription;
    return Ok();
  });
  if (!updated) return failCaptionItem(item_id, updated.error().what());

  const std::string auth = token();
  std::string skip_reason;
  std::string sync_error;
  bool synced = false;
  if (track.remote_media_id.empty()) {
    skip_reason = "track has no remote media id; upload media before pushing captions to the API";
  } else if (str::TrimSpace(project.remote_uuid).empty()) {
    skip_reason = "title has no remote UUID; push title metadata first";
  } else if (!options_.processor) {
    skip_reason = "processor not configured for Vantyr caption sync";
  } else if (auth.empty()) {
    skip_reason = "sign in required to push captions to Vantyr (Push to server or Sync captions)";
  } else {
    auto st = options_.processor->SyncCaptionsToMediaRecord(ctx, processor::CaptionsMediaSyncInput{
                                                                     .AuthToken = auth,
                                                                     .AppID = project.app_id,
                                                                     .MediaID = track.remote_media_id,
                                                                     .TitleUUID = project.remote_uuid,
                                                                     .TrackID = track_id,
                                                                     .JobID = track.job_id,
                                                                     .CaptionsDir = captions_dir.string(),
                                                                 });
    if (st) {
      synced = true;
    } else {
      sync_error = st.error().what();
      if (options_.logger) {
        options_.logger->warn("Caption media sync failed for {}/{}: {}", title_slug, track_id, sync_error);
      }
    }
  }
  (void)options_.manager->ApplyCaptionVantyrSyncMetadata(title_slug, track_id, synced, sync_error, skip_reason);

  if (settings.upload_enabled && !track.job_id.empty() && options_.processor && !auth.empty()) {
    auto job_id = models::JobId::Parse(track.job_id);
    std::map<std::string, std::string> context = {{"title_uuid", project.remote_uuid}, {"title_name", project.title}};
    // The renditions' media record exists already: the upload updates it
    // instead of making a second one.
    if (!track.remote_media_id.empty()) context["remote_media_id"] = track.remote_media_id;
    Status st = job_id ? options_.processor->ReuploadJobWithMetadata(*job_id, auth, context, project.remote_id,
                                                                     project.app_id)
                       : Fail(Error::NotFound(fmt::format("job not found: {}", track.job_id)));
    if (!st && options_.logger) {
      options_.logger->warn("Caption upload reupload failed for {}/{}: {}", title_slug, track_id, st.error().what());
    }
  }

  (void)CompleteItem<CaptionQueueItem>(
      [this](auto&&... a) { return options_.queues->caption().Update(a...); }, item_id, now(),
      [](CaptionQueueItem& it) { it.current_operation = "Captions complete"; });
}

}  // namespace tidemill::queues
