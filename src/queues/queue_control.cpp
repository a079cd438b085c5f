// Queue control: cancel, retry, removal, recovery after a restart, the
// retention clean-up, the track notes and the cancel registries.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::queues {

namespace {

using models::kQueueCancelled;
using models::kQueueFailed;
using models::kQueuePending;
using models::kQueueProcessing;
using models::TitleTrack;

// A note's rule: the status it moves, the statuses it moves from, and what
// it does to the track's error.
struct NoteRule {
  std::string& (*field)(TitleTrack&);
  std::vector<const char*> from;  // owned: the note outlives the call that made it
  const char* to;
  bool clear_error;
};

std::string& TranscodeStatus(TitleTrack& t) { return t.transcode_status; }
std::string& UploadStatus(TitleTrack& t) { return t.upload_status; }
std::string& AnalyzeStatus(TitleTrack& t) { return t.analyze_status; }
std::string& CaptionsStatus(TitleTrack& t) { return t.metadata["captions_status"]; }

// Reading the captions status through its field makes the key when it is
// missing: a captions status that was missing, and was not set, stays
// missing.
void KeepMissingCaptionsStatus(TitleTrack& track, std::string& (*field)(TitleTrack&)) {
  if (field != CaptionsStatus) return;
  auto it = track.metadata.find("captions_status");
  if (it != track.metadata.end() && it->second.empty()) track.metadata.erase(it);
}

TrackNote Note(NoteRule rule, bool clear_job_id = false) {
  return [rule, clear_job_id](TitleTrack& track) {
    std::string& status = rule.field(track);
    const bool applies = std::any_of(rule.from.begin(), rule.from.end(), [&](const char* s) { return status == s; });
    if (!applies) {
      KeepMissingCaptionsStatus(track, rule.field);
      return;
    }
    status = rule.to;
    if (rule.clear_error) track.error.clear();
    if (clear_job_id) track.job_id.clear();
  };
}

bool IsAttention(const std::string& status) { return status == kQueueFailed || status == kQueueCancelled; }

}  // namespace

TrackNote noteTranscodeRequeued(bool clear_job_id) {
  return Note({TranscodeStatus, {"failed", "queued", "pending", "cancelled", "processing"}, "queued", true},
              clear_job_id);
}
TrackNote noteUploadRequeued() {
  return Note({UploadStatus, {"failed", "queued", "pending", "cancelled", "uploading"}, "queued", true});
}
TrackNote noteAnalyzeRequeued() {
  return Note({AnalyzeStatus, {"failed", "queued", "pending", "cancelled", "processing"}, "queued", true});
}
TrackNote noteCaptionRequeued() {
  return Note({CaptionsStatus, {"failed", "queued", "pending", "cancelled", "processing"}, "queued", true});
}
TrackNote noteTranscodeCancelled() {
  return Note({TranscodeStatus, {"queued", "pending", "processing"}, "cancelled", true});
}
TrackNote noteUploadCancelled() { return Note({UploadStatus, {"queued", "pending", "uploading"}, "cancelled", true}); }
TrackNote noteAnalyzeCancelled() {
  return Note({AnalyzeStatus, {"queued", "pending", "processing"}, "cancelled", true});
}
TrackNote noteCaptionCancelled() { return Note({CaptionsStatus, {"processing"}, "cancelled", false}); }

bool isCancelErr(const Error& err) {
  if (err.IsCancelled()) return true;
  const std::string text = str::ToLower(err.what());
  return text.find("context canceled") != std::string::npos || text.find("context cancelled") != std::string::npos;
}

bool uploadErrLooksCancelled(const processor::JobSnapshot& status) {
  const std::string text = str::ToLower(status.upload_error);
  return text == "cancelled" || text == "canceled";
}

void QueueProcessor::noteTrackCancelled(const std::string& title_slug, const std::string& track_id,
                                        const TrackNote& note) {
  if (!options_.manager || title_slug.empty() || track_id.empty()) return;
  (void)options_.manager->UpdateTrack(title_slug, track_id, [&note](TitleTrack& track) -> Status {
    note(track);
    return Ok();
  });
}

// ---------------------------------------------------------------------------
// Cancel registries.

QueueProcessor::Registry& QueueProcessor::registryLocked(RegistryKind kind) {
  switch (kind) {
    case RegistryKind::kUpload:
      return upload_cancels_;
    case RegistryKind::kAnalyze:
      return analyze_cancels_;
    case RegistryKind::kCaption:
      break;
  }
  return caption_cancels_;
}

void QueueProcessor::setCancel(RegistryKind kind, const std::string& id, CancelFunc cancel) {
  MutexLock lock(cancel_mu_);
  Registry& registry = registryLocked(kind);
  auto it = registry.find(id);
  // A cancel function only signals its context, so it may run under the lock.
  if (it != registry.end() && it->second) it->second();
  registry[id] = std::move(cancel);
}

void QueueProcessor::clearCancel(RegistryKind kind, const std::string& id) {
  MutexLock lock(cancel_mu_);
  registryLocked(kind).erase(id);
}

void QueueProcessor::invokeCancel(RegistryKind kind, const std::string& id) {
  CancelFunc cancel;
  {
    MutexLock lock(cancel_mu_);
    Registry& registry = registryLocked(kind);
    auto it = registry.find(id);
    if (it != registry.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

QueueProcessor::CancelRegistration QueueProcessor::registerCancel(RegistryKind kind, const std::string& id,
                                                                  const Context& ctx) {
  setCancel(kind, id, [ctx] { ctx.Cancel(); });
  return CancelRegistration(this, kind, id);
}

// ---------------------------------------------------------------------------
// Cancel and removal.

Status QueueProcessor::CancelTranscode(const std::string& id) {
  auto item = options_.queues->transcode().MarkCancelled(id);
  if (!item) return Fail(item.error());
  if (!item->job_id.empty() && jobs_) (void)jobs_->CancelJob(item->job_id);
  noteTrackCancelled(item->title_slug, item->track_id, noteTranscodeCancelled());
  return Ok();
}

Status QueueProcessor::CancelUpload(const std::string& id) {
  auto item = options_.queues->upload().MarkCancelled(id);
  if (!item) return Fail(item.error());
  invokeCancel(RegistryKind::kUpload, id);
  if (!item->job_id.empty() && jobs_) (void)jobs_->CancelJob(item->job_id);
  noteTrackCancelled(item->title_slug, item->track_id, noteUploadCancelled());
  return Ok();
}

Status QueueProcessor::CancelAnalyze(const std::string& id) {
  auto item = options_.queues->analyze().MarkCancelled(id);
  if (!item) return Fail(item.error());
  invokeCancel(RegistryKind::kAnalyze, id);
  noteTrackCancelled(item->title_slug, item->track_id, noteAnalyzeCancelled());
  return Ok();
}

Status QueueProcessor::CancelCaption(const std::string& id) {
  auto item = options_.queues->caption().MarkCancelled(id);
  if (!item) return Fail(item.error());
  invokeCancel(RegistryKind::kCaption, id);
  noteTrackCancelled(item->title_slug, item->track_id, noteCaptionCancelled());
  return Ok();
}

namespace {

// Only a live item is cancelled on its way out: a finished one's job may
// since serve a newer upload of the same track, and its track a newer item.
template <class Kind, class Cancel>
Status RemoveItem(Kind& queue, const std::string& id, Cancel&& cancel) {
  if (auto item = queue.Find(id); item && IsLive(item->status)) (void)cancel(id);
  return queue.Remove(id);
}

}  // namespace

Status QueueProcessor::RemoveTranscode(const std::string& id) {
  return RemoveItem(options_.queues->transcode(), id, [this](const std::string& i) { return CancelTranscode(i); });
}

Status QueueProcessor::RemoveUpload(const std::string& id) {
  return RemoveItem(options_.queues->upload(), id, [this](const std::string& i) { return CancelUpload(i); });
}

Status QueueProcessor::RemoveAnalyze(const std::string& id) {
  return RemoveItem(options_.queues->analyze(), id, [this](const std::string& i) { return CancelAnalyze(i); });
}

Status QueueProcessor::RemoveCaption(const std::string& id) {
  return RemoveItem(options_.queues->caption(), id, [this](const std::string& i) { return CancelCaption(i); });
}

// ---------------------------------------------------------------------------
// Retry.

Status QueueProcessor::RetryUpload(const std::string& id) {
  auto item = options_.queues->upload().Requeue(id);
  if (!item) return Fail(item.error());
  noteTrackCancelled(item->title_slug, item->track_id, noteUploadRequeued());
  return Ok();
}

Status QueueProcessor::RetryAnalyze(const std::string& id) {
  auto item = options_.queues->analyze().Requeue(id);
  if (!item) return Fail(item.error());
  noteTrackCancelled(item->title_slug, item->track_id, noteAnalyzeRequeued());
  return Ok();
}

Status QueueProcessor::RetryCaption(const std::string& id) {
  auto item = options_.queues->caption().Requeue(id);
  if (!item) return Fail(item.error());
  noteTrackCancelled(item->title_slug, item->track_id, noteCaptionRequeued());
  return Ok();
}

Status QueueProcessor::RetryTranscodeWithOptions(const std::string& id, models::QueueRetryOptions options) {
  auto found = options_.queues->transcode().Find(id);
  if (!found) return Fail(found.error());
  if (!IsAttention(found->status)) {
    return Fail(Error::Invalid(fmt::format("cannot requeue item in status: {}", found->status)));
  }
  // Refused before any output is discarded: the newer item may be using it.
  for (const auto& other : options_.queues->transcode().List()) {
    if (other.id != id && other.title_slug == found->title_slug && other.track_id == found->track_id &&
        IsLive(other.status)) {
      return Fail(Error::Invalid("track already queued for transcoding"));
    }
  }
  std::string job_id = found->job_id;
  if (job_id.empty() && options_.manager) {
    if (auto project = options_.manager->LoadProject(found->title_slug)) {
      if (const auto* track = project->FindTrack(found->track_id)) job_id = track->job_id;
    }
  }
  if (!job_id.empty() && jobs_) {
    if (options.discard_output) {
      (void)jobs_->DiscardJobOutput(job_id);
    } else if (jobs_->JobOutputReusable(job_id)) {
      options.keep_job_id = true;
    }
  }
  auto item = options_.queues->transcode().Requeue(id, options);
  if (!item) return Fail(item.error());
  noteTrackCancelled(item->title_slug, item->track_id, noteTranscodeRequeued(!options.keep_job_id));
  return Ok();
}

Result<models::BulkRetryResult> QueueProcessor::RetryAllAttention(models::QueueRetryOptions options) {
  models::BulkRetryResult result;
  for (const auto& item : options_.queues->transcode().List()) {
    if (IsAttention(item.status) && RetryTranscodeWithOptions(item.id, options)) ++result.transcode;
  }
  for (const auto& item : options_.queues->upload().List()) {
    if (IsAttention(item.status) && RetryUpload(item.id)) ++result.upload;
  }
  for (const auto& item : options_.queues->analyze().List()) {
    if (IsAttention(item.status) && RetryAnalyze(item.id)) ++result.analyze;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Recovery and retention.

int64_t QueueProcessor::RecoverInterruptedQueueItems() {
  if (!options_.queues) return 0;
  QueueManager& queues = *options_.queues;
  const std::set<std::string> active = jobs_ ? jobs_->ActiveJobIDs() : std::set<std::string>{};
  auto orphaned = [&active](const std::string& job_id) { return job_id.empty() || !active.contains(job_id); };
  int64_t count = 0;
  for (const auto& item : queues.transcode().List()) {
    if (item.status != kQueueProcessing || !orphaned(item.job_id)) continue;
    // The cut run's job folder stays behind. A whole ladder (the cut came
    // during its upload) is taken up by the next run, not transcoded a
    // second time beside it; a partial one is removed, as nothing will
    // ever read it.
    const bool reuse = !item.job_id.empty() && jobs_ && jobs_->JobOutputReusable(item.job_id);
    if (!queues.transcode().ResetInterrupted(item.id, reuse)) continue;
    if (!reuse && !item.job_id.empty() && jobs_) (void)jobs_->DiscardJobOutput(item.job_id);
    noteTrackCancelled(item.title_slug, item.track_id, noteTranscodeRequeued(!reuse));
    ++count;
  }
  for (const auto& item : queues.upload().List()) {
    if (item.status != kQueueProcessing || !orphaned(item.job_id)) continue;
    if (!queues.upload().ResetInterrupted(item.id)) continue;
    noteTrackCancelled(item.title_slug, item.track_id, noteUploadRequeued());
    ++count;
  }
  for (const auto& item : queues.analyze().List()) {
    if (item.status != kQueueProcessing) continue;
    if (!queues.analyze().ResetInterrupted(item.id)) continue;
    noteTrackCancelled(item.title_slug, item.track_id, noteAnalyzeRequeued());
    ++count;
  }
  for (const auto& item : queues.caption().List()) {
    if (item.status != kQueueProcessing) continue;
    if (!queues.caption().ResetInterrupted(item.id)) continue;
    noteTrackCancelled(item.title_slug, item.track_id, noteCaptionRequeued());
    ++count;
  }
  if (count > 0 && options_.logger) {
    options_.logger->info("Re-queued {} interrupted queue item(s) after startup", count);
  }
  return count;
}

void QueueProcessor::collectGarbage() {
  if (!options_.manager) return;
  titles::Manager& manager = *options_.manager;
  const auto processed = processed_retention();
  const auto outputs = output_retention();
  // An empty slug means every project.
  if (processed.count() > 0) {
    const auto removed = manager.CollectProcessedArchives("", processed);
    if (removed.removed > 0 && options_.logger) {
      options_.logger->info("Removed {} processed archive files ({})", removed.removed,
                            titles::FormatBytes(removed.bytes));
    }
  }
  if (outputs.count() > 0 && jobs_) {
    // Without the keep set every output still waiting for upload would go.
    auto keep = manager.JobIDsNeededLocally("");
    if (!keep) return;
    const auto removed = jobs_->CollectStaleOutputs(outputs, *keep);
    if (removed.folders > 0 && options_.logger) {
      options_.logger->info("Removed {} transcode output folders ({})", removed.folders,
                            titles::FormatBytes(removed.bytes));
    }
  }
}

// ---------------------------------------------------------------------------
// Track states from queue items.

namespace {

using models::kQueueCompleted;

// What a track's latest item of one kind says: the live item when there is
// one (at most one per track and kind), else the item changed last.
struct LatestItem {
  std::string status;
  std::string error;
  Time updated_at;
};
using LatestItems = std::map<std::string, LatestItem>;

std::string TrackKey(const std::string& slug, const std::string& track_id) { return slug + ":" + track_id; }

template <class Item>
LatestItems LatestByTrack(const std::vector<Item>& items) {
  LatestItems out;
  for (const auto& item : items) {
    LatestItem next{item.status, item.error, item.updated_at};
    auto [it, added] = out.try_emplace(TrackKey(item.title_slug, item.track_id), next);
    if (added || IsLive(it->second.status)) continue;
    if (IsLive(next.status) || next.updated_at >= it->second.updated_at) it->second = std::move(next);
  }
  return out;
}

// One kind's side of a track: where its status lives and the word its
// running state uses.
struct TrackSide {
  std::string& (*field)(TitleTrack&);
  const char* running;
};

constexpr TrackSide kTranscodeSide{TranscodeStatus, models::kTrackProcessing};
constexpr TrackSide kUploadSide{UploadStatus, models::kTrackUploading};
constexpr TrackSide kAnalyzeSide{AnalyzeStatus, models::kTrackProcessing};
constexpr TrackSide kCaptionSide{CaptionsStatus, models::kTrackProcessing};

bool TrackLive(const std::string& status) {
  return status == models::kTrackQueued || status == models::kTrackProcessing || status == models::kTrackUploading;
}

// Brings one side of the track in line with its latest item; true when it
// changed. Only a split is repaired: a track that waits or runs while its
// item has ended takes the item's end, and a track at rest while its item
// waits or runs reads queued or running. A track at rest keeps its own word
// otherwise (a clean-up resets finished tracks on purpose), and a track
// with no item of the kind is the reconciliation's to enqueue.
bool RepairStatus(TitleTrack& track, const TrackSide& side, const LatestItem& latest) {
  std::string& status = side.field(track);
  if (IsLive(latest.status)) {
    if (TrackLive(status)) return false;
    status = latest.status == kQueuePending ? models::kTrackQueued : side.running;
    track.error.clear();
    return true;
  }
  if (!TrackLive(status)) return false;
  if (latest.status == kQueueCancelled) {
    status = models::kTrackCancelled;
    track.error.clear();
  } else if (latest.status == kQueueFailed) {
    status = models::kTrackFailed;
    track.error = latest.error;
  } else if (latest.status == kQueueCompleted) {
    // An upload counts as done only with the media record it made.
    if (side.field == UploadStatus && track.remote_media_id.empty()) return false;
    status = models::kTrackCompleted;
  } else {
    return false;
  }
  return true;
}

bool RepairSide(TitleTrack& track, const TrackSide& side, const LatestItem& latest) {
  const bool changed = RepairStatus(track, side, latest);
  KeepMissingCaptionsStatus(track, side.field);
  return changed;
}

struct QueueSnapshot {
  LatestItems transcode, upload, analyze, caption;
};

QueueSnapshot TakeSnapshot(const QueueManager& queues) {
  return {LatestByTrack(queues.transcode().List()), LatestByTrack(queues.upload().List()),
          LatestByTrack(queues.analyze().List()), LatestByTrack(queues.caption().List())};
}

// The tracks of the project whose sides disagree with the snapshot, repaired
// in place; the number of tracks changed.
int64_t RepairProjectTracks(std::vector<TitleTrack>& tracks, const std::string& slug, const QueueSnapshot& snap) {
  int64_t changed = 0;
  const Time now = Time::Now();
  for (auto& track : tracks) {
    const std::string key = TrackKey(slug, track.id);
    bool repaired = false;
    for (const auto& [side, latest] : {std::pair{&kTranscodeSide, &snap.transcode},
                                       std::pair{&kUploadSide, &snap.upload},
                                       std::pair{&kAnalyzeSide, &snap.analyze},
                                       std::pair{&kCaptionSide, &snap.caption}}) {
      auto it = latest->find(key);
      if (it != latest->end() && RepairSide(track, *side, it->second)) repaired = true;
    }
    if (!repaired) continue;
    track.updated_at = now;
    ++changed;
  }
  return changed;
}

}  // namespace

int64_t RepairTrackStates(titles::Manager& manager, const QueueManager& queues) {
  auto projects = manager.ListProjects();
  if (!projects) return 0;
  const QueueSnapshot first = TakeSnapshot(queues);
  int64_t repaired = 0;
  for (auto& project : *projects) {
    if (RepairProjectTracks(project.tracks, project.slug, first) == 0) continue;
    // Decided again under the project's lock with the queues read afresh,
    // so a worker's or a route's write since the first look is not undone.
    int64_t changed = 0;
    (void)manager.UpdateProject(project.slug, [&](titles::Project& p) -> Status {
      changed = RepairProjectTracks(p.tracks, p.slug, TakeSnapshot(queues));
      if (changed == 0) return Fail(Error("nothing to repair"));
      return Ok();
    });
    repaired += changed;
  }
  return repaired;
}

int64_t QueueProcessor::repairTrackStates() {
  if (!options_.manager || !options_.queues) return 0;
  const int64_t count = RepairTrackStates(*options_.manager, *options_.queues);
  if (count > 0 && options_.logger) {
    options_.logger->info("Repaired the status of {} track(s) from their queue items", count);
  }
  return count;
}

// ---------------------------------------------------------------------------
// Reconciliation.

Result<models::ReconcileQueuesResult> ReconcileQueuedTracks(titles::Manager& manager, QueueManager& queues) {
  (void)RepairTrackStates(manager, queues);
  auto projects = manager.ListProjects();
  if (!projects) return Fail(projects.error());
  QueueSnapshot snap = TakeSnapshot(queues);
  // A track is enqueued again only when it has no item of the kind, or its
  // latest ended without a cancel: a cancel is the operator's last word.
  auto wanted = [](const LatestItems& latest, const std::string& k) {
    auto it = latest.find(k);
    return it == latest.end() || (!IsLive(it->second.status) && it->second.status != kQueueCancelled);
  };
  auto enqueued = [](LatestItems& latest, const std::string& k) { latest[k] = LatestItem{kQueuePending, "", Time()}; };
  models::ReconcileQueuesResult result;
  for (const auto& project : *projects) {
    for (const auto& track : project.tracks) {
      const std::string k = TrackKey(project.slug, track.id);
      if (track.transcode_status == "queued" && wanted(snap.transcode, k) &&
          queues.transcode().Enqueue(project.slug, track.id, project.preset, project.upload_on_transcode)) {
        enqueued(snap.transcode, k);
        ++result.transcode_requeued;
      }
      if (track.upload_status == "queued" && wanted(snap.upload, k)) {
        if (auto st = titles::ValidateUploadTarget(project); !st) {
          manager.NoteDocumentTrackIssue(project.slug, track.id, st.error().what());
          continue;
        }
        if (queues.upload().Enqueue(project.slug, track.id, track.job_id)) {
          enqueued(snap.upload, k);
          ++result.upload_requeued;
        }
      }
      if (track.analyze_status == "queued" && wanted(snap.analyze, k) &&
          queues.analyze().Enqueue(project.slug, track.id)) {
        enqueued(snap.analyze, k);
        ++result.analyze_requeued;
      }
    }
  }
  return result;
}

}  // namespace tidemill::queues
