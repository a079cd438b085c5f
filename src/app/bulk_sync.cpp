/*
 * Turns a request into a list of title projects and works through them one at a time, linking each
 * with the remote catalogue and then queueing the work asked for. Select fills the list and must
 * come before Begin or Run. Step takes the next title through RunTitle, which hands its queueing
 * to one method per kind of work. Those share queueTracks, which picks tracks, enqueues them and
 * marks the saved project. Counts, items and error texts gather in one result that grows as titles
 * finish.
 */
#include "app/bulk_sync.h"

#include <set>
#include <utility>

#include "app/app.h"
#include "base/strings.h"
#include "captions/media_source.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::app {

namespace {

using titles::Project;
using titles::Track;

// Case and outer blanks are ignored, so " Queued " counts. An empty status does not, which lets
// tracks that were never queued through.
bool IsQueuedOrProcessing(std::string_view status) {
  const std::string s = str::ToLower(str::TrimSpace(status));
  return s == "queued" || s == "processing";
}

bool IsMediaWithSource(const Track& t) {
  return !titles::IsDocumentMediaType(t.media_type) && !str::TrimSpace(t.source_path).empty();
}

// Looks at media type and source only, not at the analyze status. RunTitle uses it to decide
// whether unavailable tools deserve an error for this title.
bool titleHasAnalyzableTracks(const Project& project) {
  for (const auto& t : project.tracks) {
    if (IsMediaWithSource(t)) return true;
  }
  return false;
}

}  // namespace

// (queued, first enqueue error).
struct BulkSync::Queued {
  // Counts successful enqueues only, so it can be above zero while an error is set too.
  int64_t count = 0;
  std::optional<Error> error;
};

// The publisher is built from the member manager_, because the parameter has been moved from by
// then. This relies on manager_ being declared before publisher_ in the class.
BulkSync::BulkSync(App& app, std::shared_ptr<titles::Manager> manager, BulkSyncRequest req, std::string token)
    : manager_(std::move(manager)),
      queueing_(app.titleQueueing()),
      req_(std::move(req)),
      token_(std::move(token)),
      publisher_(app.publisher(manager_)) {
  // Asked once, so every title of the run is judged by the same answer. It stays empty when
  // neither kind of work is requested.
  if (req_.queue_analyze || req_.queue_captions) unavailable_ = app.analysisUnavailable();
}

BulkSync::~BulkSync() = default;

// Blank slugs are dropped before matching, so a request holding just " " filters nothing by slug.
// A slug filter and an app filter must both match. The order is that of the listing, and a slug
// given twice selects its title once.
Result<size_t> BulkSync::Select() {
  auto all = manager_->ListProjects();
  if (!all) return Fail(all.error());
  std::set<std::string> slugs;
  for (const auto& s : req_.slugs) {
    std::string t = str::TrimSpace(s);
    if (!t.empty()) slugs.insert(std::move(t));
  }
  selected_.clear();
  for (auto& p : *all) {
    if (!slugs.empty() && !slugs.contains(p.slug)) continue;
    if (!req_.app_id.empty() && p.app_id != req_.app_id) continue;
    selected_.push_back(std::move(p));
  }
  return selected_.size();
}

void BulkSync::Run(BulkSyncEvents* events) {
  Begin(events);
  while (Step()) {
  }
}

// Rewinds the position but leaves the result alone, so counts from an earlier run on this object
// would be added to.
void BulkSync::Begin(BulkSyncEvents* events) {
  events_ = events;
  total_ = static_cast<int64_t>(selected_.size());
  next_ = 0;
  if (events_) events_->Started(total_);
}

// With two titles selected, the first two calls run them and return true. The third finds next_ at
// 2, moves it to 3, does the closing queue pass and returns false. Later calls see 3 above 2 and
// return false at once, so the pass cannot start twice.
bool BulkSync::Step() {
  if (next_ < selected_.size()) {
    RunTitle(static_cast<int64_t>(next_) + 1, selected_[next_]);
    ++next_;
    return true;
  }
  if (next_ > selected_.size()) return false;
  ++next_;
  const bool queued = result_.upload_queued_count > 0 || result_.analyze_queued_count > 0 ||
                      result_.captions_queued_count > 0 || result_.transcode_hls_queued_count > 0;
  if (req_.process_queues && queued) queueing_->ProcessNow();
  return false;
}

void BulkSync::Progress(int64_t index, const Project& p, std::string_view phase) {
  if (!events_) return;
  std::string name = str::TrimSpace(p.title);
  if (name.empty()) name = p.slug;
  events_->Progress(index, total_, p.slug, name, phase);
}

void BulkSync::Finish(int64_t index, BulkSyncItemResult item) {
  // The item is moved into the result first, so the event must read it from there.
  result_.items.push_back(std::move(item));
  if (events_) events_->Finished(index, total_, result_.items.back());
}

void BulkSync::AddError(const Project& p, std::string_view what, const Error& err) {
  result_.errors.push_back(what.empty() ? fmt::format("{}: {}", p.title, err.what())
                                        : fmt::format("{} {}: {}", p.title, what, err.what()));
}

// Every exit goes through Finish, so each title yields one item. Failures up to the reload count
// the title as failed. Later queueing errors go to the error list only and leave it synced.
void BulkSync::RunTitle(int64_t index, const Project& listed) {
  BulkSyncItemResult item{.slug = listed.slug, .title = listed.title, .isbn = listed.isbn};
  Progress(index, listed, "syncing");
  if (listed.app_id.empty()) {
    item.skipped = "missing app_id";
    ++result_.skipped_count;
    return Finish(index, std::move(item));
  }
  // Both remote ids must be present; a title with just one is synced again.
  if (req_.unsynced_only && !str::TrimSpace(listed.remote_uuid).empty() && !str::TrimSpace(listed.remote_id).empty()) {
    item.skipped = "already synced";
    ++result_.skipped_count;
    return Finish(index, std::move(item));
  }
  if (req_.analyze_epub) {
    Progress(index, listed, "analyze_epub");
    auto analysis = manager_->ReanalyzeProjectEPUBs(listed.slug);
    // The measured count is kept even when the analysis reports an error, and the sync goes ahead
    // either way.
    item.epub_analyzed = analysis.measured;
    result_.epub_analyzed_count += analysis.measured;
    if (!analysis.status) AddError(listed, "epub analyze", analysis.status.error());
  }
  auto linked = publisher_.syncDropImportedTitleWithCaches(listed.slug, token_, &people_, &series_);
  if (!linked) {
    item.error = linked.error().what();
    ++result_.failed_count;
    AddError(listed, "", linked.error());
    noteBulkSyncTrackErrors(listed.slug, item.error);
    return Finish(index, std::move(item));
  }
  // The listed copy dates from Select. The ids and track states used below are read again after
  // the sync.
  auto project = manager_->LoadProject(listed.slug);
  if (!project) {
    item.error = project.error().what();
    ++result_.failed_count;
    AddError(listed, "", project.error());
    return Finish(index, std::move(item));
  }
  item.remote_id = project->remote_id;
  item.remote_uuid = project->remote_uuid;
  item.synced = true;
  item.people_linked = *linked;
  ++result_.synced_count;
  result_.people_linked_count += *linked;

  if (req_.queue_upload) {
    Progress(index, listed, "queue_upload");
    Queued q = queueTitleDocumentUploads(*project);
    item.upload_queued = q.count;
    result_.upload_queued_count += q.count;
    if (q.error) {
      AddError(listed, "upload", *q.error);
      noteBulkSyncTrackErrors(listed.slug, q.error->what());
    }
  }
  if (req_.queue_analyze) {
    Progress(index, listed, "queue_analyze");
    // Without the tools, a title with nothing to analyze passes silently, whereas the captions
    // branch reports the error for every title.
    if (!unavailable_) {
      Queued q = queueTitleAnalyze(*project);
      item.analyze_queued = q.count;
      result_.analyze_queued_count += q.count;
      if (q.error) AddError(listed, "analyze", *q.error);
    } else if (titleHasAnalyzableTracks(*project)) {
      AddError(listed, "analyze", *unavailable_);
    }
  }
  if (req_.queue_captions) {
    Progress(index, listed, "queue_captions");
    if (unavailable_) {
      AddError(listed, "captions", *unavailable_);
    } else {
      Queued q = queueTitleCaptions(*project);
      item.captions_queued = q.count;
      result_.captions_queued_count += q.count;
      if (q.error) AddError(listed, "captions", *q.error);
    }
  }
  if (req_.queue_transcode_hls) {
    Progress(index, listed, "queue_transcode_hls");
    Queued q = queueTitleAudioHLS(*project);
    item.transcode_hls_queued = q.count;
    result_.transcode_hls_queued_count += q.count;
    if (q.error) AddError(listed, "audio HLS", *q.error);
  }
  Finish(index, std::move(item));
}

// Walks the project's tracks: every track `take` accepts is enqueued and,
// once it is, marked through `mark`. The walk goes on past a failed enqueue;
// the first failure comes back with the count.
BulkSync::Queued BulkSync::queueTracks(const Project& p, const std::function<bool(const Track&)>& take,
                                       const std::function<Status(const Track&)>& enqueue,
                                       const std::function<void(Track&)>& mark) {
  Queued out;
  for (const auto& t : p.tracks) {
    if (!take(t)) continue;
    if (auto st = enqueue(t); !st) {
      // Later failures are not kept: if tracks 2 and 3 of four fail, the count is 2 and the error
      // is that of track 2.
      if (!out.error) out.error = st.error();
      continue;
    }
    ++out.count;
    (void)manager_->UpdateTrack(p.slug, t.id, [&](Track& saved) -> Status {
      // The mark goes on the manager's saved track, not on the copy being walked, and any old
      // error text is cleared with it.
      mark(saved);
      saved.error.clear();
      return Ok();
    });
  }
  return out;
}

BulkSync::Queued BulkSync::queueTitleDocumentUploads(const Project& p) {
  // An unusable upload target fails the whole title here, before any track is queued.
  if (auto st = titles::ValidateUploadTarget(p); !st) return Queued{.error = st.error()};
  return queueTracks(
      p,
      [](const Track& t) {
        if (!titles::IsDocumentMediaType(t.media_type) || t.source_path.empty()) return false;
        // A completed upload without a remote media id is not taken as done and is queued again.
        return !(t.upload_status == "completed" && !t.remote_media_id.empty());
      },
      [&](const Track& t) { return queueing_->EnqueueUpload(p.slug, t.id, t.job_id); },
      [](Track& t) { t.upload_status = "queued"; });
}

BulkSync::Queued BulkSync::queueTitleAnalyze(const Project& p) {
  return queueTracks(
      p, [](const Track& t) { return IsMediaWithSource(t) && !IsQueuedOrProcessing(t.analyze_status); },
      [&](const Track& t) { return queueing_->EnqueueAnalyze(p.slug, t.id); },
      [](Track& t) { t.analyze_status = "queued"; });
}

BulkSync::Queued BulkSync::queueTitleCaptions(const Project& p) {
  return queueTracks(
      p,
      [](const Track& t) {
        if (titles::IsDocumentMediaType(t.media_type)) return false;
        // The captions state lives in the metadata map, and a missing key means the track may be
        // queued.
        auto it = t.metadata.find("captions_status");
        return it == t.metadata.end() || !IsQueuedOrProcessing(it->second);
      },
      [&](const Track& t) { return queueing_->EnqueueCaption(p.slug, t.id, {"en"}); },
      [](Track& t) { t.metadata["captions_status"] = "queued"; });
}

BulkSync::Queued BulkSync::queueTitleAudioHLS(const Project& p) {
  // The target matters only when the transcode is to be followed by an upload.
  if (p.upload_on_transcode) {
    if (auto st = titles::ValidateUploadTarget(p); !st) return Queued{.error = st.error()};
  }
  return queueTracks(
      p,
      [](const Track& t) {
        return captions::TrackNeedsAudioHLS(&t) && t.transcode_status != "queued" && t.transcode_status != "processing";
      },
      [&](const Track& t) { return queueing_->EnqueueTranscode(p.slug, t.id, "audio-streaming", p.upload_on_transcode); },
      [](Track& t) { t.transcode_status = "queued"; });
}

// Both callers have already recorded the error in the result, so a project that cannot be loaded
// is simply left without notes.
void BulkSync::noteBulkSyncTrackErrors(const std::string& slug, const std::string& message) {
  auto project = manager_->LoadProject(slug);
  if (!project) return;
  for (const auto& t : project->tracks) {
    if (titles::IsDocumentMediaType(t.media_type)) manager_->NoteDocumentTrackIssue(slug, t.id, message);
  }
}

}  // namespace tidemill::app
