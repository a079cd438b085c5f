// The queue routes: enqueue a track's work, list and steer the four work
// queues, and read the summaries and the activity feed.
#include "api/queue_routes.h"

#include "api/title_routes_internal.h"
#include "app/track_work.h"
#include "base/json.h"
#include "queues/activity.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::api {

namespace {

using queues::QueueManager;
using queues::QueueProcessor;
using titleapi::DataAnswer;
using titleapi::kProjectNotFound;
using titleapi::kUploadNeedsSignIn;
using titleapi::RefuseTrackRequest;
using titleapi::StartedTitleServices;
using titles::Track;


// The status and text come from the app's mapping of queue step errors, so cancel and retry answer
// the same failure alike.
void QueueErrorAnswer(http::RequestContext& c, const Error& err) { ErrorAnswer(c, app::QueueStepFailure(err)); }

void MessageAnswer(http::RequestContext& c, const char* message) {
  c.JSON(200, json::Json{{"message", message}});
}

// ---------------------------------------------------------------- enqueue

struct queueTranscodeRequest {
  static constexpr const char* kTypeName = "queueTranscodeRequest";
  std::string track_id, preset;
  // Optional rather than a plain bool, because a missing value and an explicit false lead to
  // different results: only the missing one falls back to the project's setting.
  std::optional<bool> upload_after;
  template <class V>
  void Fields(V& v) {
    v("track_id", track_id);
    v("preset", preset);
    v("upload_after", upload_after);
  }
};

struct queueAnalyzeRequest {
  static constexpr const char* kTypeName = "queueAnalyzeRequest";
  std::string track_id;
  template <class V>
  void Fields(V& v) {
    v("track_id", track_id);
  }
};

struct queueUploadRequest {
  static constexpr const char* kTypeName = "queueUploadRequest";
  // The job id may be left empty; the handler then takes the one stored on the track.
  std::string track_id, job_id;
  template <class V>
  void Fields(V& v) {
    v("track_id", track_id);
    v("job_id", job_id);
  }
};

}  // namespace

// Settles the preset and the upload wish from the request and the project, then queues the item
// and answers 202, since the transcode itself runs later in a worker. Every refusal comes before
// the enqueue, so a refused request leaves the queue as it was.
void queueTrackTranscode(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  queueTranscodeRequest req;
  if (!titleapi::BindBody(c, req)) return;
  const std::string slug = c.Param("slug");
  if (RefuseTrackRequest(c, req.kTypeName, slug, req.track_id)) return;
  auto project = t.manager->LoadProject(slug);
  if (!project) return ErrorAnswer(c, 404, kProjectNotFound);
  // Only a track that is there and is a document is refused: the worker
  // fails an item whose track is missing.
  if (const std::optional<Track> track = queues::FindTrack(*project, req.track_id);
      track && titles::IsDocumentMediaType(track->media_type)) {
    return ErrorAnswer(c, 400, "EPUB/PDF documents do not need transcoding; use Upload instead");
  }
  // An explicit value wins over the project: with upload_on_transcode true, a request saying false
  // queues the track without an upload, and one that omits the member queues it with one.
  const bool upload_after = req.upload_after.value_or(project->upload_on_transcode);
  // An empty preset counts as not given, so a client cannot use it to clear the project's preset
  // for one run.
  const std::string preset = req.preset.empty() ? project->preset : req.preset;
  // The worker takes the remembered token when the job starts; this only
  // makes sure someone asking for an upload is signed in.
  if (upload_after && titleapi::RefuseUpload(c, http::getAuthTokenFromRequest(c), *project)) return;
  auto item = app::QueueTrackTranscode(t, slug, req.track_id, preset, upload_after);
  if (!item) return ErrorAnswer(c, item.error());
  DataAnswer(c, 202, *item);
}

void queueTrackAnalyze(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  // Asked before the body is read, so while analysis is unavailable every request gets this
  // reason, even one whose body would be refused too.
  if (auto unavailable = s.app().analysisUnavailable(app::kAIToolsDisabledInConfig)) {
    return ErrorAnswer(c, 400, unavailable->what());
  }
  queueAnalyzeRequest req;
  if (!titleapi::BindBody(c, req)) return;
  const std::string slug = c.Param("slug");
  if (RefuseTrackRequest(c, req.kTypeName, slug, req.track_id)) return;
  // Unlike the transcode and upload routes, this one needs the track to exist: without it the
  // handler ends here and nothing is queued.
  const std::optional<Track> track = titleapi::LoadTrack(c, *t.manager, slug, req.track_id);
  if (!track) return;
  if (titles::IsDocumentMediaType(track->media_type)) {
    return ErrorAnswer(c, 400, "EPUB/PDF documents do not use AI analysis; map titles by ISBN instead");
  }
  // A track can be on record without a local file; it is refused here rather than queued.
  if (track->source_path.empty()) return ErrorAnswer(c, 400, "track has no local source file");
  auto item = app::QueueTrackAnalyze(t, slug, req.track_id);
  if (!item) return ErrorAnswer(c, item.error());
  DataAnswer(c, 202, *item);
}

void queueTrackUpload(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  // The remembered token, before the body: the upload worker acts with it.
  if (s.app().session_token().lastAuthToken().empty()) return ErrorAnswer(c, 401, kUploadNeedsSignIn);
  queueUploadRequest req;
  if (!titleapi::BindBody(c, req)) return;
  const std::string slug = c.Param("slug");
  if (RefuseTrackRequest(c, req.kTypeName, slug, req.track_id)) return;
  auto project = t.manager->LoadProject(slug);
  if (!project) return ErrorAnswer(c, 404, kProjectNotFound);
  // Checks the project as a whole before looking at the track, so a project that is no valid
  // upload target is refused whatever job id the request names.
  if (auto st = titles::ValidateUploadTarget(*project); !st) return ErrorAnswer(c, 400, st.error().what());
  const std::optional<Track> track = queues::FindTrack(*project, req.track_id);
  // The request's job id comes first, then the track's own, else none. With "a" in the request and
  // "b" on the track, "a" is uploaded; with no id in the request, "b" is. A track that is not
  // found is no error as long as the request names a job.
  const std::string job_id = !req.job_id.empty() ? req.job_id : track ? track->job_id : std::string();
  const bool document = track && titles::IsDocumentMediaType(track->media_type);
  // Documents are not transcoded and so may have no job; they pass with an empty job id, which any
  // other track may not.
  if (job_id.empty() && !document) return ErrorAnswer(c, 400, "job_id is required or track must have completed transcode");
  auto item = app::QueueTrackUpload(t, slug, req.track_id, job_id);
  if (!item) return ErrorAnswer(c, item.error());
  DataAnswer(c, 202, *item);
}

namespace {

// ---------------------------------------------------------------- queues

// `kind` picks the queue of one kind from the manager.
template <class Kind>
void listQueue(Server& s, http::RequestContext& c, Kind kind) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  // The manager is taken as const, so a listing can only reach the queues' const methods.
  const QueueManager& queues = *started->queues;
  DataAnswer(c, 200, kind(queues).List(), json::kEmptyArray);
}

// Removal cancels a live item (its job and its track) first; an unknown id
// removes nothing and is no error.
template <Status (QueueProcessor::*Remove)(const std::string&)>
void removeQueueItem(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  // The member function is a template argument, so one body serves all four queues and each route
  // fixes its own at compile time. Any failure here is a 500, without the status mapping that
  // cancel and retry use.
  if (auto st = ((*started->queue_processor).*Remove)(c.Param("id")); !st) {
    return ErrorAnswer(c, 500, st.error().what());
  }
  MessageAnswer(c, "removed");
}

template <Status (QueueProcessor::*Cancel)(const std::string&)>
void cancelQueueItem(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  // A failed cancel goes through the shared mapping, so the status depends on the error's kind;
  // "cancelled" is sent only once the processor has reported success.
  if (auto st = ((*started->queue_processor).*Cancel)(c.Param("id")); !st) return QueueErrorAnswer(c, st.error());
  MessageAnswer(c, "cancelled");
}

template <Status (QueueProcessor::*Retry)(const std::string&)>
void retryQueueItem(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  if (auto st = ((*started->queue_processor).*Retry)(c.Param("id")); !st) return QueueErrorAnswer(c, st.error());
  // Starts a pass once the item is back in its queue, so it need not wait for the next one. The
  // answer does not wait for that pass, so "requeued" says nothing about how the new try ends.
  started->queue_processor->ProcessNowInBackground();
  MessageAnswer(c, "requeued");
}

}  // namespace

void getTranscodeQueue(Server& s, http::RequestContext& c) {
  // The trailing auto& is needed: plain return type deduction would drop the reference and make
  // the lambda return the queue by value.
  listQueue(s, c, [](const QueueManager& q) -> auto& { return q.transcode(); });
}
void getUploadQueue(Server& s, http::RequestContext& c) {
  listQueue(s, c, [](const QueueManager& q) -> auto& { return q.upload(); });
}
void getAnalyzeQueue(Server& s, http::RequestContext& c) {
  listQueue(s, c, [](const QueueManager& q) -> auto& { return q.analyze(); });
}
void getCaptionQueue(Server& s, http::RequestContext& c) {
  listQueue(s, c, [](const QueueManager& q) -> auto& { return q.caption(); });
}

void processQueues(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  // Runs before the counts are taken, so that items it queues are included in them and in the
  // sign-in check below. If it fails, no pass is started.
  auto reconciled = queues::ReconcileQueuedTracks(*t.manager, *t.queues);
  if (!reconciled) return ErrorAnswer(c, 500, reconciled.error().what());
  const queues::PendingCountsResult pending = t.queues->PendingCounts();
  const int64_t caption_pending = t.queues->caption().CountPending();
  // What the reconciliation queued stays queued for a later pass.
  if (pending.upload > 0 && s.app().session_token().lastAuthToken().empty()) {
    return ErrorAnswer(c, 401, "Sign in to Vantyr before processing upload queue items");
  }
  t.queue_processor->ProcessNowInBackground();
  // Keys sorted: the documented order of this answer.
  json::Json data = json::Json::object();
  data["analyze_pending"] = pending.analyze;
  data["caption_pending"] = caption_pending;
  // Both this and "started" are constants, as this point is reached only after the pass was asked
  // for. The pending numbers were read before that, so the pass may already have taken some of
  // those items.
  data["processor_running"] = true;
  data["reconciled"] = json::ToJson(*reconciled);
  data["started"] = true;
  data["transcode_pending"] = pending.transcode;
  data["upload_pending"] = pending.upload;
  c.JSON(202, json::Json{{"data", std::move(data)}});
}

// Each named handler only picks the processor method for its queue; the order of steps and the
// error answers are those of the shared template.
void cancelTranscodeQueueItem(Server& s, http::RequestContext& c) {
  cancelQueueItem<&QueueProcessor::CancelTranscode>(s, c);
}
void cancelUploadQueueItem(Server& s, http::RequestContext& c) { cancelQueueItem<&QueueProcessor::CancelUpload>(s, c); }
void cancelAnalyzeQueueItem(Server& s, http::RequestContext& c) {
  cancelQueueItem<&QueueProcessor::CancelAnalyze>(s, c);
}
void cancelCaptionQueueItem(Server& s, http::RequestContext& c) {
  cancelQueueItem<&QueueProcessor::CancelCaption>(s, c);
}

void retryUploadQueueItem(Server& s, http::RequestContext& c) { retryQueueItem<&QueueProcessor::RetryUpload>(s, c); }
void retryAnalyzeQueueItem(Server& s, http::RequestContext& c) { retryQueueItem<&QueueProcessor::RetryAnalyze>(s, c); }
void retryCaptionQueueItem(Server& s, http::RequestContext& c) { retryQueueItem<&QueueProcessor::RetryCaption>(s, c); }

void removeTranscodeQueueItem(Server& s, http::RequestContext& c) {
  removeQueueItem<&QueueProcessor::RemoveTranscode>(s, c);
}
void removeUploadQueueItem(Server& s, http::RequestContext& c) { removeQueueItem<&QueueProcessor::RemoveUpload>(s, c); }
void removeAnalyzeQueueItem(Server& s, http::RequestContext& c) {
  removeQueueItem<&QueueProcessor::RemoveAnalyze>(s, c);
}
void removeCaptionQueueItem(Server& s, http::RequestContext& c) {
  removeQueueItem<&QueueProcessor::RemoveCaption>(s, c);
}

namespace {

// Shared by the single transcode retry and the retry of all attention items. The value stays
// optional so that Options can tell silence from an explicit false.
struct queueRetryBody {
  static constexpr const char* kTypeName = "queueRetryBody";
  std::optional<bool> discard_output;
  template <class V>
  void Fields(V& v) {
    v("discard_output", discard_output);
  }

  // Without a word from the client the old output goes.
  models::QueueRetryOptions Options() const {
    // A missing value gives discard_output true, and only an explicit false keeps the output.
    // keep_job_id is fixed at false and cannot be set by the client.
    return models::QueueRetryOptions{.discard_output = discard_output.value_or(true), .keep_job_id = false};
  }
};

}  // namespace

void retryTranscodeQueueItem(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  // Any body that does not read, none included, asks for nothing.
  queueRetryBody body;
  // The reset also drops whatever a failed decode had already filled in, so an unusable body gives
  // the same options as none: the old output is discarded.
  if (auto doc = jobapi::ReadJSONBody(c); !doc || !doc->Decode(body)) body = {};
  if (auto st = t.queue_processor->RetryTranscodeWithOptions(c.Param("id"), body.Options()); !st) {
    return QueueErrorAnswer(c, st.error());
  }
  t.queue_processor->ProcessNowInBackground();
  MessageAnswer(c, "requeued");
}

void retryAttentionQueueItems(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  queueRetryBody body;
  auto doc = jobapi::ReadJSONBody(c);
  // Stricter than the retry of one item, since this acts on many at once: an empty body means the
  // defaults, but one that is malformed or does not decode is refused before any item is touched.
  if (doc) {
    if (auto st = doc->Decode(body); !st) return ErrorAnswer(c, 400, st.error().what());
  } else if (doc.error().kind() != Error::Kind::kEmpty) {
    return ErrorAnswer(c, 400, doc.error().what());
  }
  // The same options apply to every item retried, so a client that wants to keep some outputs and
  // discard others has to retry those items one by one.
  auto retried = t.queue_processor->RetryAllAttention(body.Options());
  if (!retried) return QueueErrorAnswer(c, retried.error());
  t.queue_processor->ProcessNowInBackground();
  DataAnswer(c, 200, *retried);
}

// ---------------------------------------------------------------- overview

void getTitleQueueSummaries(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  auto projects = t.manager->ListProjects();
  if (!projects) return ErrorAnswer(c, 500, projects.error().what());
  // Only the transcode and upload queues are handed to the summaries; analyze and caption items
  // are not. The projects and the two lists are read one after another, so they need not show the
  // same instant.
  DataAnswer(c, 200,
             queues::BuildQueueSummaries(*projects, t.queues->transcode().List(), t.queues->upload().List()),
             json::kEmptyArray);
}

void getTrackActivityLog(Server& s, http::RequestContext& c) {
  const auto started = StartedTitleServices(s, c);
  if (!started) return;
  const app::TitleServices& t = *started;
  auto projects = t.manager->ListProjects();
  if (!projects) return ErrorAnswer(c, 500, projects.error().what());
  // Entries are first drawn from the projects' tracks, and those of the queues are then added to
  // them. The projects are passed to both steps from the one listing above, so both work on the
  // same records.
  DataAnswer(c, 200, queues::AppendActivityFromQueues(*t.queues, queues::TrackActivityEntries(*projects), *projects),
             json::kEmptyArray);
}

}  // namespace tidemill::api
