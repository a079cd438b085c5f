#include "api/bulk_sync_routes.h"

#include <set>
#include <utility>

#include "aitools/client.h"
#include "api/job_routes_internal.h"
#include "api/server.h"
#include "captions/media_source.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/ndjson_stream.h"
#include "publish/publisher.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::api {

namespace {

constexpr const char* kSignInFirst = "authentication required; sign in with your Vantyr account first";
constexpr const char* kNothingSelected = "no title projects matched the bulk sync request";

struct BulkSyncRequest {
  static constexpr const char* kTypeName = "bulkSyncRequest";
  std::vector<std::string> slugs;
  std::string app_id;
  bool unsynced_only = false;
  bool analyze_epub = false;
  bool queue_upload = false;
  bool queue_analyze = false;
  bool queue_captions = false;
  bool queue_transcode_hls = false;
  bool process_queues = false;
  bool stream = false;
  template <class V>
  void Fields(V& v) {
    v("slugs", slugs);
    v("app_id", app_id);
    v("unsynced_only", unsynced_only);
    v("analyze_epub", analyze_epub);
    v("queue_upload", queue_upload);
    v("queue_analyze", queue_analyze);
    v("queue_captions", queue_captions);
    v("queue_transcode_hls", queue_transcode_hls);
    v("process_queues", process_queues);
    v("stream", stream);
  }
};

struct BulkSyncItemResult {
  std::string slug{};
  std::string title{};
  std::string isbn{};
  std::string remote_id{};
  std::string remote_uuid{};
  bool synced = false;
  int64_t people_linked = 0;
  int64_t epub_analyzed = 0;
  int64_t upload_queued = 0;
  int64_t analyze_queued = 0;
  int64_t captions_queued = 0;
  int64_t transcode_hls_queued = 0;
  std::string skipped{};
  std::string error{};
  template <class V>
  void Fields(V& v) {
    v("slug", slug);
    v("title", title, json::kOmitEmpty);
    v("isbn", isbn, json::kOmitEmpty);
    v("remote_id", remote_id, json::kOmitEmpty);
    v("remote_uuid", remote_uuid, json::kOmitEmpty);
    v("synced", synced, json::kOmitEmpty);
    v("people_linked", people_linked, json::kOmitEmpty);
    v("epub_analyzed", epub_analyzed, json::kOmitEmpty);
    v("upload_queued", upload_queued, json::kOmitEmpty);
    v("analyze_queued", analyze_queued, json::kOmitEmpty);
    v("captions_queued", captions_queued, json::kOmitEmpty);
    v("transcode_hls_queued", transcode_hls_queued, json::kOmitEmpty);
    v("skipped", skipped, json::kOmitEmpty);
    v("error", error, json::kOmitEmpty);
  }
};

struct BulkSyncResult {
  int64_t synced_count = 0;
  int64_t people_linked_count = 0;
  int64_t epub_analyzed_count = 0;
  int64_t upload_queued_count = 0;
  int64_t analyze_queued_count = 0;
  int64_t captions_queued_count = 0;
  int64_t transcode_hls_queued_count = 0;
  int64_t skipped_count = 0;
  int64_t failed_count = 0;
  std::vector<BulkSyncItemResult> items;
  std::vector<std::string> errors;
  template <class V>
  void Fields(V& v) {
    v("synced_count", synced_count);
    v("people_linked_count", people_linked_count);
    v("epub_analyzed_count", epub_analyzed_count);
    v("upload_queued_count", upload_queued_count);
    v("analyze_queued_count", analyze_queued_count);
    v("captions_queued_count", captions_queued_count);
    v("transcode_hls_queued_count", transcode_hls_queued_count);
    v("skipped_count", skipped_count);
    v("failed_count", failed_count);
    v("items", items);
    v("errors", errors, json::kOmitEmpty);
  }
};

json::Json ErrorBody(std::string_view text) { return json::Json{{"error", std::string(text)}}; }

// (queued, first enqueue error).
struct Queued {
  int64_t count = 0;
  std::optional<Error> error;
};

bool IsQueuedOrProcessing(std::string_view status) {
  const std::string s = str::ToLower(str::TrimSpace(status));
  return s == "queued" || s == "processing";
}

bool IsMediaWithSource(const titles::Track& t) {
  return !titles::IsDocumentMediaType(t.media_type) && !str::TrimSpace(t.source_path).empty();
}

bool titleHasAnalyzableTracks(const titles::Project* project) {
  if (!project) return false;
  for (const auto& t : project->tracks) {
    if (IsMediaWithSource(t)) return true;
  }
  return false;
}

// One bulk sync request: its caches, its totals and its stream.
class BulkSyncRun {
 public:
  BulkSyncRun(const BulkSyncRouteServices& s, std::shared_ptr<titles::Manager> manager, TitleQueueing queueing,
              BulkSyncRequest req, std::string token, std::optional<Error> unavailable)
      : manager_(std::move(manager)),
        queueing_(std::move(queueing)),
        req_(std::move(req)),
        token_(std::move(token)),
        unavailable_(std::move(unavailable)),
        publisher_(MakePublisher(s.publish, manager_)) {}

  // Runs every selected title; `stream` is null without streaming.
  void Run(const std::vector<titles::Project>& selected, http::NDJSONStream* stream) {
    stream_ = stream;
    total_ = static_cast<int64_t>(selected.size());
    Send(Event("start", [&](json::Json& e) { e["total"] = total_; }));
    for (size_t i = 0; i < selected.size(); ++i) RunTitle(static_cast<int64_t>(i) + 1, selected[i]);
    const bool queued = result_.upload_queued_count > 0 || result_.analyze_queued_count > 0 ||
                        result_.captions_queued_count > 0 || result_.transcode_hls_queued_count > 0;
    if (req_.process_queues && queued && queueing_.ProcessNow) queueing_.ProcessNow();
  }

  json::Json Totals() const { return json::Encode(result_); }
  void SendDone() {
    Send(Event("done", [&](json::Json& e) { e["data"] = Totals(); }));
  }

 private:
  // The event with its keys in their fixed order, empty ones left out.
  json::Json Event(std::string_view type, const std::function<void(json::Json&)>& fill) const {
    json::Json raw = json::Json::object();
    fill(raw);
    json::Json e = json::Json::object();
    e["type"] = std::string(type);
    for (const char* key : {"index", "total", "slug", "title", "phase", "item", "data", "message"}) {
      auto it = raw.find(key);
      if (it == raw.end()) continue;
      if ((it->is_number() && *it == 0) || (it->is_string() && it->get<std::string>().empty())) continue;
      e[key] = *it;
    }
    return e;
  }
  void Send(const json::Json& event) {
    if (stream_) stream_->Send(event);
  }
  void Progress(int64_t index, const titles::Project& p, std::string_view phase) {
    std::string name = str::TrimSpace(p.title);
    if (name.empty()) name = p.slug;
    Send(Event("progress", [&](json::Json& e) {
      e["index"] = index;
      e["total"] = total_;
      e["slug"] = p.slug;
      e["title"] = name;
      e["phase"] = std::string(phase);
    }));
  }
  void Finish(int64_t index, BulkSyncItemResult item) {
    json::Json encoded = json::Encode(item);
    result_.items.push_back(std::move(item));
    Send(Event("item", [&](json::Json& e) {
      e["index"] = index;
      e["total"] = total_;
      e["item"] = std::move(encoded);
    }));
  }
  void AddError(const titles::Project& p, std::string_view what, const Error& err) {
    result_.errors.push_back(what.empty() ? fmt::format("{}: {}", p.title, err.what())
                                          : fmt::format("{} {}: {}", p.title, what, err.what()));
  }

  void RunTitle(int64_t index, const titles::Project& listed) {
    BulkSyncItemResult item{.slug = listed.slug, .title = listed.title, .isbn = listed.isbn};
    Progress(index, listed, "syncing");
    if (listed.app_id.empty()) {
      item.skipped = "missing app_id";
      ++result_.skipped_count;
      return Finish(index, std::move(item));
    }
    if (req_.unsynced_only && !str::TrimSpace(listed.remote_uuid).empty() &&
        !str::TrimSpace(listed.remote_id).empty()) {
      item.skipped = "already synced";
      ++result_.skipped_count;
      return Finish(index, std::move(item));
    }
    if (req_.analyze_epub) {
      Progress(index, listed, "analyze_epub");
      auto analysis = manager_->ReanalyzeProjectEPUBs(listed.slug);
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
      if (!unavailable_) {
        Queued q = queueTitleAnalyze(&*project);
        item.analyze_queued = q.count;
        result_.analyze_queued_count += q.count;
        if (q.error) AddError(listed, "analyze", *q.error);
      } else if (titleHasAnalyzableTracks(&*project)) {
        AddError(listed, "analyze", *unavailable_);
      }
    }
    if (req_.queue_captions) {
      Progress(index, listed, "queue_captions");
      if (unavailable_) {
        AddError(listed, "captions", *unavailable_);
      } else {
        Queued q = queueTitleCaptions(&*project);
        item.captions_queued = q.count;
        result_.captions_queued_count += q.count;
        if (q.error) AddError(listed, "captions", *q.error);
      }
    }
    if (req_.queue_transcode_hls) {
      Progress(index, listed, "queue_transcode_hls");
      Queued q = queueTitleAudioHLS(&*project);
      item.transcode_hls_queued = q.count;
      result_.transcode_hls_queued_count += q.count;
      if (q.error) AddError(listed, "audio HLS", *q.error);
    }
    Finish(index, std::move(item));
  }

  // Walks the project's tracks: every track `take` accepts is enqueued and,
  // once it is, marked through `mark`. The walk goes on past a failed
  // enqueue; the first failure comes back with the count.
  Queued queueTracks(const titles::Project& p, const std::function<bool(const titles::Track&)>& take,
                     const std::function<Status(const titles::Track&)>& enqueue,
                     const std::function<void(titles::Track&)>& mark) {
    Queued out;
    for (const auto& t : p.tracks) {
      if (!take(t)) continue;
      if (auto st = enqueue(t); !st) {
        if (!out.error) out.error = st.error();
        continue;
      }
      ++out.count;
      (void)manager_->UpdateTrack(p.slug, t.id, [&](titles::Track& saved) -> Status {
        mark(saved);
        saved.error.clear();
        return Ok();
      });
    }
    return out;
  }

  Queued queueTitleDocumentUploads(const titles::Project& p) {
    if (auto st = titles::ValidateUploadTarget(p); !st) return Queued{.error = st.error()};
    return queueTracks(
        p,
        [](const titles::Track& t) {
          if (!titles::IsDocumentMediaType(t.media_type) || t.source_path.empty()) return false;
          return !(t.upload_status == "completed" && !t.remote_media_id.empty());
        },
        [&](const titles::Track& t) { return queueing_.EnqueueUpload(p.slug, t.id, t.job_id); },
        [](titles::Track& t) { t.upload_status = "queued"; });
  }
  Queued queueTitleAnalyze(const titles::Project* p) {
    if (!p) return {};
    return queueTracks(
        *p, [](const titles::Track& t) { return IsMediaWithSource(t) && !IsQueuedOrProcessing(t.analyze_status); },
        [&](const titles::Track& t) { return queueing_.EnqueueAnalyze(p->slug, t.id); },
        [](titles::Track& t) { t.analyze_status = "queued"; });
  }
  Queued queueTitleCaptions(const titles::Project* p) {
    if (!p) return {};
    return queueTracks(
        *p,
        [](const titles::Track& t) {
          if (titles::IsDocumentMediaType(t.media_type)) return false;
          auto it = t.metadata.find("captions_status");
          return it == t.metadata.end() || !IsQueuedOrProcessing(it->second);
        },
        [&](const titles::Track& t) { return queueing_.EnqueueCaption(p->slug, t.id, {"en"}); },
        [](titles::Track& t) { t.metadata["captions_status"] = "queued"; });
  }
  Queued queueTitleAudioHLS(const titles::Project* p) {
    if (!p) return {};
    if (p->upload_on_transcode) {
      if (auto st = titles::ValidateUploadTarget(*p); !st) return Queued{.error = st.error()};
    }
    return queueTracks(
        *p,
        [](const titles::Track& t) {
          return captions::TrackNeedsAudioHLS(&t) && t.transcode_status != "queued" && t.transcode_status != "processing";
        },
        [&](const titles::Track& t) {
          return queueing_.EnqueueTranscode(p->slug, t.id, "audio-streaming", p->upload_on_transcode);
        },
        [](titles::Track& t) { t.transcode_status = "queued"; });
  }

  void noteBulkSyncTrackErrors(const std::string& slug, const std::string& message) {
    auto project = manager_->LoadProject(slug);
    if (!project) return;
    for (const auto& t : project->tracks) {
      if (titles::IsDocumentMediaType(t.media_type)) manager_->NoteDocumentTrackIssue(slug, t.id, message);
    }
  }

  std::shared_ptr<titles::Manager> manager_;
  TitleQueueing queueing_;
  const BulkSyncRequest req_;
  const std::string token_;
  const std::optional<Error> unavailable_;
  publish::Publisher publisher_;
  publish::PeopleResolveCache people_;
  publish::SeriesResolveCache series_;
  BulkSyncResult result_;
  http::NDJSONStream* stream_ = nullptr;
  int64_t total_ = 0;
};

std::vector<titles::Project> SelectTitles(std::vector<titles::Project> all, const BulkSyncRequest& req) {
  std::set<std::string> slugs;
  for (const auto& s : req.slugs) {
    std::string t = str::TrimSpace(s);
    if (!t.empty()) slugs.insert(std::move(t));
  }
  std::vector<titles::Project> out;
  for (auto& p : all) {
    if (!slugs.empty() && !slugs.contains(p.slug)) continue;
    if (!req.app_id.empty() && p.app_id != req.app_id) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

TitleQueueing UnwiredTitleQueueing() {
  auto refuse = [] { return Fail(Error::Unavailable("work queues cannot take items yet")); };
  return TitleQueueing{
      .EnqueueUpload = [refuse](const std::string&, const std::string&, const std::string&) { return refuse(); },
      .EnqueueAnalyze = [refuse](const std::string&, const std::string&) { return refuse(); },
      .EnqueueCaption = [refuse](const std::string&, const std::string&,
                                 const std::vector<std::string>&) { return refuse(); },
      .EnqueueTranscode = [refuse](const std::string&, const std::string&, const std::string&,
                                   bool) { return refuse(); },
      .ProcessNow = {},
  };
}

TitleQueueing QueueingOf(std::shared_ptr<queues::QueueManager> queue_manager,
                         std::weak_ptr<queues::QueueProcessor> processor) {
  if (!queue_manager) return UnwiredTitleQueueing();
  auto done = [](const auto& item) -> Status {
    if (!item) return Fail(item.error());
    return Ok();
  };
  return TitleQueueing{
      .EnqueueUpload =
          [queue_manager, done](const std::string& slug, const std::string& track_id, const std::string& job_id) {
            return done(queue_manager->upload().Enqueue(slug, track_id, job_id));
          },
      .EnqueueAnalyze = [queue_manager, done](const std::string& slug,
                                              const std::string& track_id) {
        return done(queue_manager->analyze().Enqueue(slug, track_id));
      },
      .EnqueueCaption =
          [queue_manager, done](const std::string& slug, const std::string& track_id,
                                const std::vector<std::string>& languages) {
            return done(queue_manager->caption().Enqueue(slug, track_id, languages));
          },
      .EnqueueTranscode =
          [queue_manager, done](const std::string& slug, const std::string& track_id, const std::string& preset,
                                bool upload_after) {
            return done(queue_manager->transcode().Enqueue(slug, track_id, preset, upload_after));
          },
      // The pass runs on a task of the queue processor's own; the answer
      // does not wait for it.
      .ProcessNow =
          [processor] {
            if (auto p = processor.lock()) p->ProcessNowInBackground();
          },
  };
}

std::optional<Error> AIToolsUnavailable(const config::Config& cfg, const std::string& working_dir,
                                        std::string_view disabled) {
  auto ai = aitools::NewClient(cfg.ai_tools, cfg.VYNAPIURL(), aitools::Host{.cwd = working_dir});
  if (!ai->Enabled()) return Error(std::string(disabled));
  if (auto st = ai->Available(); !st) return st.error();
  return std::nullopt;
}

PublishRouteServices ServerPublishServices(Server& server) {
  Server* sv = &server;
  return PublishRouteServices{
      .logger = sv->logger,
      .vantyr_client = sv->vantyr_client,
      .init_title_services = [sv] { return sv->initTitleServices(); },
      .manager = [sv] { return sv->titleServices().manager; },
      .request_token = [sv](const http::RequestContext& c) { return sv->getAuthTokenFromRequest(c); },
      .last_token = [sv] { return sv->last_auth_token(); },
      .sync_captions =
          [sv](const models::TitleProjectMetadata& project, const models::TitleTrack& track, std::string_view token) {
            return sv->syncTrackCaptionsToVantyr(project, track, token);
          },
  };
}

std::function<std::optional<Error>()> AIToolsCheckOf(Server& server, std::string_view disabled) {
  Server* sv = &server;
  return [sv, disabled = std::string(disabled)] {
    return AIToolsUnavailable(*sv->config, sv->host.working_dir, disabled);
  };
}

void registerBulkSyncRoutes(http::RouterGroup& api, BulkSyncRouteServices services) {
  auto s = std::make_shared<const BulkSyncRouteServices>(std::move(services));

  api.Post("/titles/sync/bulk", [s](http::RequestContext& c) {
    const PublishRouteServices& p = s->publish;
    if (auto st = p.init_title_services(); !st) return c.JSON(500, ErrorBody(st.error().what()));
    std::string token = p.request_token(c);
    if (token.empty()) token = p.last_token();
    if (token.empty()) return c.JSON(401, ErrorBody(kSignInFirst));

    BulkSyncRequest req;
    auto doc = jobapi::ReadJSONBody(c);
    if (!doc) return c.JSON(400, ErrorBody(doc.error().what()));
    if (auto st = doc->Decode(req); !st) return c.JSON(400, ErrorBody(st.error().what()));

    std::optional<Error> unavailable;
    if ((req.queue_analyze || req.queue_captions) && s->analysis_unavailable) unavailable = s->analysis_unavailable();

    auto manager = p.manager();
    auto listed = manager->ListProjects();
    if (!listed) return c.JSON(500, ErrorBody(listed.error().what()));
    auto selected = std::make_shared<std::vector<titles::Project>>(SelectTitles(std::move(*listed), req));
    if (selected->empty()) return c.JSON(400, ErrorBody(kNothingSelected));

    const bool stream = req.stream;
    auto run = std::make_shared<BulkSyncRun>(*s, std::move(manager), s->queueing(), std::move(req), token,
                                             std::move(unavailable));
    if (!stream) {
      run->Run(*selected, nullptr);
      return c.JSON(200, json::Json{{"data", run->Totals()}});
    }
    http::StreamNDJSON(c, [run, selected](http::NDJSONStream& out) {
      run->Run(*selected, &out);
      run->SendDone();
    });
  });
}

}  // namespace tidemill::api
