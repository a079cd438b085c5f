// The analysis worker: runs the AI tool over a track's source (transcript,
// description, keywords) on a task of its own and stores the results on the
// track.
#include <fmt/format.h>

#include "aitools/client.h"
#include "base/strings.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/manager.h"

namespace tidemill::queues {

using models::AnalyzeQueueItem;
using models::kQueueCompleted;
using models::TitleTrack;

void QueueProcessor::failAnalyzeItem(const std::string& id, const std::string& error) {
  if (!options_.queues) return;
  failItem(options_.queues->analyze().List(), id, error, &TitleTrack::analyze_status,
           [this](auto&&... a) { return options_.queues->analyze().Update(a...); });
}

void QueueProcessor::processAnalyzeQueue() {
  if (!options_.queues || !options_.manager || captionsBusy()) return;
  if (!aitools::Enabled(options_.ai_tools.get())) return;
  if (options_.queues->analyze().CountProcessing() >= analysis_concurrency_) return;
  auto taken = takeItem(options_.queues->analyze().NextPending(),
                        [this](const std::string& id, const std::string& e) { failAnalyzeItem(id, e); });
  if (!taken) return;
  const AnalyzeQueueItem& item = taken->first;
  const models::TitleProjectMetadata& project = taken->second;
  auto track = FindTrack(project, item.track_id);
  if (!track) return failAnalyzeItem(item.id, "track not found");
  const std::string source = options_.manager->GetTrackSourcePath(item.title_slug, *track);
  if (source.empty()) return failAnalyzeItem(item.id, "track source path missing");
  if (stop_requested()) return;

  const bool flipped = FlipPending<AnalyzeQueueItem>(
      [this](auto&&... a) { return options_.queues->analyze().Update(a...); }, item.id, Time::Now(),
      [](AnalyzeQueueItem& it) {
        it.progress = 5;
        it.current_operation = "Starting AI analysis";
      });
  if (!flipped || !IsProcessingNow(options_.queues->analyze(), item.id)) return;
  (void)updateTrack(item.title_slug, item.track_id, [](TitleTrack& t) { t.analyze_status = "processing"; });

  startRun([this, id = item.id, slug = item.title_slug, track_id = item.track_id, project, track = *track, source] {
    runAnalyzeJob(id, slug, track_id, project, track, source);
  });
}

void QueueProcessor::runAnalyzeJob(const std::string& item_id, const std::string& title_slug,
                                   const std::string& track_id, const models::TitleProjectMetadata& project,
                                   const TitleTrack& track, const std::string& source_path) {
  const std::string output_dir = options_.manager->GetTrackAIOutputDir(title_slug, track_id);
  const std::string title_id = project.remote_id.empty() ? project.slug : project.remote_id;
  const bool update_existing = track.analyze_status == kQueueCompleted || track.analyze_status == "failed";

  Context ctx = Context::WithCancel(Context::Background());
  const CancelRegistration registered = registerCancel(RegistryKind::kAnalyze, item_id, ctx);
  if (closed()) return;

  if (!IsProcessingNow(options_.queues->analyze(), item_id)) return;
  (void)options_.queues->analyze().Update(item_id, [](AnalyzeQueueItem& it) {
    it.progress = 15;
    it.current_operation = "Transcribing with Whisper";
  });

  auto result = options_.ai_tools->Process(ctx, source_path, output_dir,
                                           aitools::ProcessOptions{.title_id = title_id,
                                                                   .chapter_id = track_id,
                                                                   .update_existing = update_existing,
                                                                   .captions_only = false,
                                                                   .stt_language = ""});
  if (!result) {
    // A processor going away ends its runs, by cancel or by the service's
    // stop killing the tool: their items stay "processing" for the next
    // start's recovery.
    if (closed()) return;
    if (isCancelErr(result.error()) || ctx.Done()) {
      return noteTrackCancelled(title_slug, track_id, noteAnalyzeCancelled());
    }
    return failAnalyzeItem(item_id, result.error().what());
  }

  const std::string results_rel =
      RelativePath(options_.manager->ProjectPath(title_slug), result->results_path.string());
  auto updated = options_.manager->UpdateTrack(title_slug, track_id, [&](TitleTrack& t) -> Status {
    t.metadata["transcript"] = result->transcription;
    if (!results_rel.empty()) t.metadata["analyze_output"] = results_rel;
    if (!result->keywords.empty()) t.metadata["analyze_keywords"] = str::Join(result->keywords, ", ");
    if (str::TrimSpace(t.description).empty() && !str::TrimSpace(result->description).empty()) {
      t.description = result->description;
    }
    if (t.duration == 0 && result->duration > 0) t.duration = result->duration;
    t.analyze_status = kQueueCompleted;
    t.error.clear();
    return Ok();
  });
  if (!updated) return failAnalyzeItem(item_id, updated.error().what());

  (void)CompleteItem<AnalyzeQueueItem>(
      [this](auto&&... a) { return options_.queues->analyze().Update(a...); }, item_id, Time::Now(),
      [](AnalyzeQueueItem& it) { it.current_operation = "Analysis complete"; });
}

}  // namespace tidemill::queues
