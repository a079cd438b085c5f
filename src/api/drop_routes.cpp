#include "api/drop_routes.h"

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "api/job_routes_internal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "drop/import.h"
#include "drop/mappings.h"
#include "drop/scan.h"
#include "http/multipart.h"
#include "http/ndjson_stream.h"
#include "publish/publisher.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/remote_mapping.h"
#include "titles/rules.h"
#include "vantyr/client.h"
#include "vantyr/search.h"
#include "vantyr/value.h"

namespace tidemill::api {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSyncNeedsToken =
    "authentication required to sync or upload on import; sign in with your Vantyr account first";

using RefObject = std::map<std::string, models::TitleReference>;

struct DropImportRequest {
  static constexpr const char* kTypeName = "dropImportRequest";
  std::string app_id, app_name, content_type, content_type_id, status;
  bool is_purchasable = false, is_subscription = false;
  std::vector<std::string> isbns;
  bool apply_metadata = false, import_cover = false, replace_remote = false, create_missing = false;
  bool match_remote = false, sync_on_import = false, queue_upload = false, stream = false;
  RefObject category_by_bisac, tag_by_name, series_by_name, person_by_name;
  template <class V>
  void Fields(V& v) {
    v("app_id", app_id);
    v("app_name", app_name);
    v("content_type", content_type);
    v("content_type_id", content_type_id);
    v("status", status);
    v("is_purchasable", is_purchasable);
    v("is_subscription", is_subscription);
    v("isbns", isbns);
    v("apply_metadata", apply_metadata);
    v("import_cover", import_cover);
    v("replace_remote", replace_remote);
    v("create_missing", create_missing);
    v("match_remote", match_remote);
    v("sync_on_import", sync_on_import);
    v("queue_upload", queue_upload);
    v("stream", stream);
    v("category_by_bisac", category_by_bisac);
    v("tag_by_name", tag_by_name);
    v("series_by_name", series_by_name);
    v("person_by_name", person_by_name);
  }
};

json::Json ErrorBody(std::string_view text) { return json::Json{{"error", std::string(text)}}; }

// A stream event with its keys in their fixed order; every key but "type"
// is left out when empty or 0.
json::Json DropEvent(std::string_view type, int64_t index, int64_t total, std::string_view phase,
                     std::string_view isbn, std::string_view title) {
  json::Json e = json::Json::object();
  e["type"] = std::string(type);
  if (index != 0) e["index"] = index;
  if (total != 0) e["total"] = total;
  if (!phase.empty()) e["phase"] = std::string(phase);
  if (!isbn.empty()) e["isbn"] = std::string(isbn);
  if (!title.empty()) e["title"] = std::string(title);
  return e;
}

// Re-keys a reference object of the request by `key_of`; `keep_blank_id`
// keeps entries without an id (series, which the sync may still find by
// name), `named` fills a missing name from the key as sent.
drop::ReferenceTable Rekey(const RefObject& in, std::string (*key_of)(std::string_view), bool keep_blank_id,
                           bool named, bool key_by_name = false) {
  drop::ReferenceTable out;
  for (const auto& [sent, ref] : in) {
    models::TitleReference r{.id = str::TrimSpace(ref.id), .uuid = str::TrimSpace(ref.uuid),
                             .name = str::TrimSpace(ref.name)};
    std::string key = key_by_name ? key_of(str::FirstNonEmpty({ref.name, sent})) : key_of(sent);
    if (key.empty() && key_by_name) key = key_of(sent);
    if (key.empty() || (!keep_blank_id && r.id.empty())) continue;
    if (named) r.name = str::FirstNonEmpty({ref.name, sent});
    out[key] = std::move(r);
  }
  return out;
}

// A platform title as a drop match: its ids and the fields the import
// takes from it.
drop::DropRemoteMatch MatchOf(const vantyr::Value& record, std::string how) {
  auto text = [](const vantyr::Value& obj, std::string_view key) {
    const vantyr::Value* v = vantyr::Member(obj, key);
    if (v == nullptr || v->is_null()) return std::string();
    return str::TrimSpace(vantyr::ValueText(*v));
  };
  const vantyr::Value* attrs = vantyr::Member(record, "attributes");
  const vantyr::Value empty = vantyr::Value::object();
  const vantyr::Value& a = attrs != nullptr && attrs->is_object() ? *attrs : empty;
  std::string isbn;
  for (std::string_view key : vantyr::kISBNKeys) {
    if (isbn = text(a, key); !isbn.empty()) break;
  }
  const models::TitleProjectMetadata mapped = titles::vantyrTitleToProject(record, "", "");
  return drop::DropRemoteMatch{.RemoteID = text(record, "id"),
                               .RemoteUUID = text(a, "uuid"),
                               .Title = text(a, "title"),
                               .Description = text(a, "description"),
                               .ISBN = isbn,
                               .Status = text(a, "status"),
                               .ContentType = text(a, "content_type"),
                               .ContentTypeID = text(a, "content_type_id"),
                               .IsPurchasable = mapped.is_purchasable,
                               .IsSubscription = mapped.is_subscription,
                               .MatchedBy = std::move(how)};
}

class DropImportRun {
 public:
  DropImportRun(const DropRouteServices& s, std::shared_ptr<titles::Manager> manager, DropImportRequest req,
                std::string token, std::string folder)
      : s_(s),
        manager_(std::move(manager)),
        req_(std::move(req)),
        token_(std::move(token)),
        folder_(std::move(folder)),
        publisher_(MakePublisher(s.publish, manager_)) {}

  struct Failure {
    int status;
    std::string message;
  };

  // The import and its passes; a failure that ends the route, else the
  // result in `result()`.
  std::optional<Failure> Run(http::NDJSONStream* stream) {
    stream_ = stream;
    Send(DropEvent("start", 0, static_cast<int64_t>(req_.isbns.size()), "importing", "", ""));
    drop::DropImportOptions o{
        .AppID = req_.app_id,
        .AppName = req_.app_name,
        .ContentType = req_.content_type,
        .ContentTypeID = req_.content_type_id,
        .Status = req_.status,
        .IsPurchasable = req_.is_purchasable,
        .IsSubscription = req_.is_subscription,
        .ISBNs = req_.isbns,
        .ApplyMetadata = req_.apply_metadata,
        .ImportCover = req_.import_cover,
        .ReplaceRemote = req_.replace_remote,
        .CreateMissing = req_.create_missing,
        .MatchRemote = req_.match_remote,
        .SyncOnImport = req_.sync_on_import,
        .QueueUpload = req_.queue_upload,
        .CategoryByBISAC = Rekey(req_.category_by_bisac, drop::NormalizeBISAC, false, false),
        .TagByName = Rekey(req_.tag_by_name, drop::NormalizeTagName, false, true),
        .SeriesByName = Rekey(req_.series_by_name, drop::NormalizeSeriesName, true, true, true),
        .PersonByName = Rekey(req_.person_by_name, drop::NormalizePersonName, false, true),
    };
    series_seed_ = o.SeriesByName;
    if (req_.match_remote) {
      if (token_.empty()) return Failure{401, "authentication required to match remote titles"};
      if (req_.app_id.empty()) return Failure{400, "app_id is required to match remote titles"};
      o.ResolveRemote = [this](const drop::DropEntry& e) -> Result<std::optional<drop::DropRemoteMatch>> {
        return resolveDropRemoteTitle(e);
      };
    }
    if (stream_) {
      o.OnProgress = [this](size_t i, size_t n, const drop::DropEntry& e) {
        Send(DropEvent("progress", static_cast<int64_t>(i), static_cast<int64_t>(n), "importing", e.isbn,
                       str::FirstNonEmpty({e.title, e.isbn})));
      };
    }
    auto imported = drop::ImportDropFolder(*manager_, folder_, std::move(o), s_.publish.logger);
    if (!imported) return Failure{400, imported.error().what()};
    result_ = std::move(*imported);
    if (req_.sync_on_import || req_.queue_upload) SyncPass();
    if (req_.queue_upload) UploadPass();
    return std::nullopt;
  }

  json::Json Answer() const { return json::Encode(result_); }
  void Send(const json::Json& event) {
    if (stream_) stream_->Send(event);
  }

 private:
  void NoteFailure(drop::DropImportItemResult& item, std::string message, bool item_error = true) {
    if (item_error) item.Error = message;
    manager_->NoteDocumentTrackIssue(item.Slug, item.TrackID, message);
    result_.Errors.push_back(std::move(message));
  }

  void SyncPass() {
    publish::PeopleResolveCache people;
    publish::SeriesResolveCache series;
    const std::string app = str::TrimSpace(req_.app_id);
    if (!app.empty() && !series_seed_.empty()) {
      series.byApp[app] = publish::RefMap(series_seed_.begin(), series_seed_.end());
    }
    int64_t total = 0, index = 0, synced = 0;
    for (const auto& item : result_.Items) total += (!item.Slug.empty() && item.ok()) ? 1 : 0;
    for (auto& item : result_.Items) {
      if (item.Slug.empty() || !item.ok()) continue;
      auto project = manager_->LoadProject(item.Slug);
      if (!project) {
        NoteFailure(item, fmt::format("{} sync: {}", item.ISBN, project.error().what()));
        continue;
      }
      if (!req_.sync_on_import && !str::TrimSpace(project->remote_uuid).empty()) continue;
      Send(DropEvent("progress", ++index, total, "syncing", item.ISBN, str::FirstNonEmpty({item.Title, item.ISBN})));
      auto linked = publisher_.syncDropImportedTitleWithCaches(item.Slug, token_, &people, &series);
      if (!linked) {
        NoteFailure(item, fmt::format("{} sync: {}", item.ISBN, linked.error().what()));
        continue;
      }
      if (auto again = manager_->LoadProject(item.Slug)) {
        item.RemoteID = again->remote_id;
        item.RemoteUUID = again->remote_uuid;
      }
      item.Synced = true;
      ++synced;
    }
    if (synced > 0) s_.publish.logger->info("Synced {} title(s) to Vantyr after drop import", synced);
    if (req_.sync_on_import) linkDropRelatedRecommendations();
  }

  void linkDropRelatedRecommendations() {
    if (token_.empty()) return;
    for (const auto& item : result_.Items) {
      if (item.Slug.empty() || !item.Synced || !item.ok()) continue;
      auto project = manager_->LoadProject(item.Slug);
      if (!project) continue;
      auto extra = project->extra.find("related_isbn");
      const std::string related = extra == project->extra.end() ? "" : titles::NormalizeISBN(extra->second);
      if (related.empty()) continue;
      models::TitleReference target{.name = related};
      std::string local_id;  // the form the import linked a local edition by
      if (auto other = manager_->FindByISBN(related); other && *other && (*other)->slug != item.Slug) {
        target = {.id = (*other)->remote_id, .uuid = (*other)->remote_uuid,
                  .name = str::FirstNonEmpty({(*other)->title, related})};
        local_id = "local:" + (*other)->slug;
      }
      if (target.id.empty() && !req_.app_id.empty()) {
        if (auto found = s_.publish.vantyr_client->FindTitleByISBN(req_.app_id, related, token_)) {
          drop::DropRemoteMatch m = MatchOf(*found, "isbn");
          if (const vantyr::Value* id = vantyr::Member(*found, "id"); id != nullptr && id->is_string()) {
            target.id = id->get<std::string>();
          }
          if (!m.Title.empty() && m.Title != "<nil>") target.name = m.Title;
          if (!m.RemoteUUID.empty() && m.RemoteUUID != "<nil>") target.uuid = m.RemoteUUID;
        }
      }
      if (target.id.empty() || target.id == project->remote_id) continue;
      auto saved = manager_->UpdateProject(item.Slug, [&](titles::Project& p) -> Status {
        drop::addRecommendation(p.recommendations, target, local_id);
        return Ok();
      });
      if (!saved) {
        result_.Errors.push_back(fmt::format("{} recommendations: {}", item.ISBN, saved.error().what()));
        continue;
      }
      if (auto resolved = publisher_.ResolveRecommendationRemoteIDs(item.Slug); !resolved) {
        s_.publish.logger->warn("Resolve recommendations failed for {}: {}", item.Slug, resolved.error().what());
      }
      if (auto synced = publisher_.syncDropImportedTitle(item.Slug, token_); !synced) {
        std::string line = fmt::format("{} recommendations sync: {}", item.ISBN, synced.error().what());
        s_.publish.logger->warn("{}", line);
        result_.Errors.push_back(std::move(line));
      }
    }
  }

  void UploadPass() {
    app::TitleQueueing queueing = s_.queueing();
    int64_t total = 0, index = 0, queued = 0;
    for (const auto& item : result_.Items) total += (!item.Slug.empty() && !item.TrackID.empty() && item.ok());
    for (auto& item : result_.Items) {
      if (item.Slug.empty() || item.TrackID.empty() || !item.ok()) continue;
      Send(DropEvent("progress", ++index, total, "queueing_upload", item.ISBN,
                     str::FirstNonEmpty({item.Title, item.ISBN})));
      auto project = manager_->LoadProject(item.Slug);
      if (!project) {
        NoteFailure(item, fmt::format("{} upload queue: {}", item.ISBN, project.error().what()));
        continue;
      }
      if (auto st = titles::ValidateUploadTarget(*project); !st) {
        NoteFailure(item, fmt::format("{} upload skipped: {}", item.ISBN, st.error().what()), false);
        continue;
      }
      if (auto st = queueing.EnqueueUpload(item.Slug, item.TrackID, ""); !st) {
        NoteFailure(item, fmt::format("{} upload queue: {}", item.ISBN, st.error().what()));
        continue;
      }
      (void)manager_->UpdateTrack(item.Slug, item.TrackID, [](titles::Track& t) -> Status {
        t.upload_status = "queued";
        return Ok();
      });
      item.UploadQueued = true;
      ++queued;
    }
    if (queued > 0) s_.publish.logger->info("Queued {} document upload(s) after drop import", queued);
  }

  // The platform title of an entry by id, then UUID, then ISBN against the
  // app's title list, which is read once per request while it is not
  // empty. Every platform failure only means no match for that step.
  Result<std::optional<drop::DropRemoteMatch>> resolveDropRemoteTitle(const drop::DropEntry& e) {
    const vantyr::VantyrClient& client = *s_.publish.vantyr_client;
    if (!e.remote_id.empty()) {
      if (auto r = client.GetRemoteTitle(e.remote_id, "", req_.app_id, token_)) return MatchOf(*r, "id");
    }
    if (!e.remote_uuid.empty()) {
      if (auto r = client.GetRemoteTitle(e.remote_id, e.remote_uuid, req_.app_id, token_)) {
        return MatchOf(*r, "uuid");
      }
    }
    if (e.isbn.empty()) return std::optional<drop::DropRemoteMatch>();
    if (titles_.empty()) {
      auto listed = client.ListAllAppTitles(req_.app_id, token_);
      if (!listed) {
        if (auto r = client.FindTitleByISBN(req_.app_id, e.isbn, token_)) return MatchOf(*r, "isbn");
        return std::optional<drop::DropRemoteMatch>();
      }
      titles_ = std::move(*listed);
    }
    for (const auto& record : titles_) {
      const vantyr::Value* attrs = vantyr::Member(record, "attributes");
      if (attrs != nullptr && vantyr::remoteISBNMatches(*attrs, e.isbn)) return MatchOf(record, "isbn");
    }
    return std::optional<drop::DropRemoteMatch>();
  }

  const DropRouteServices& s_;
  std::shared_ptr<titles::Manager> manager_;
  const DropImportRequest req_;
  const std::string token_;
  const std::string folder_;
  publish::Publisher publisher_;
  drop::ReferenceTable series_seed_;
  std::vector<vantyr::Value> titles_;  // the app's titles, listed once
  drop::DropImportResult result_;
  http::NDJSONStream* stream_ = nullptr;
};

std::string DropFolder(const config::Config& cfg) {
  return drop::DropInputPath(cfg.IngestPath(), cfg.storage.local_path);
}

}  // namespace

void registerDropRoutes(http::RouterGroup& api, DropRouteServices services) {
  auto s = std::make_shared<const DropRouteServices>(std::move(services));

  api.Get("/titles/drop/scan", [s](http::RequestContext& c) {
    if (auto st = s->publish.init_title_services(); !st) return c.JSON(500, ErrorBody(st.error().what()));
    const bool match = str::TrimSpace(c.Query("match")) != "0";
    auto scan = drop::ScanDropFolderOpts(*s->publish.manager(), DropFolder(*s->config), match);
    if (!scan) return c.JSON(400, ErrorBody(scan.error().what()));
    c.JSON(200, json::Json{{"data", json::Encode(*scan)}});
  });

  api.Post("/titles/drop/import", [s](http::RequestContext& c) {
    const PublishRouteServices& p = s->publish;
    if (auto st = p.init_title_services(); !st) return c.JSON(500, ErrorBody(st.error().what()));
    DropImportRequest req;
    auto doc = jobapi::ReadJSONBody(c);
    if (!doc) return c.JSON(400, ErrorBody(doc.error().what()));
    if (auto st = doc->Decode(req); !st) return c.JSON(400, ErrorBody(st.error().what()));
    const std::string token = p.request_token(c);
    if ((req.sync_on_import || req.queue_upload) && token.empty()) return c.JSON(401, ErrorBody(kSyncNeedsToken));

    const bool stream = req.stream;
    auto run = std::make_shared<DropImportRun>(*s, p.manager(), std::move(req), token, DropFolder(*s->config));
    if (!stream) {
      if (auto failed = run->Run(nullptr)) return c.JSON(failed->status, ErrorBody(failed->message));
      return c.JSON(200, json::Json{{"data", run->Answer()}});
    }
    // The run reads the services through `s` for as long as it streams.
    http::StreamNDJSON(c, [s, run](http::NDJSONStream& out) {
      if (auto failed = run->Run(&out)) {
        out.SendError(failed->message);
        return;
      }
      json::Json done = json::Json::object();
      done["type"] = "done";
      done["data"] = run->Answer();
      out.Send(done);
    });
  });

  api.Post("/titles/drop/upload", [s](http::RequestContext& c) {
    if (auto st = s->publish.init_title_services(); !st) return c.JSON(500, ErrorBody(st.error().what()));
    const std::string folder = DropFolder(*s->config);
    if (auto st = drop::EnsureDropDir(folder); !st) return c.JSON(500, ErrorBody(st.error().what()));
    http::FormOptions options;
    options.file_folder = [&folder](const http::MultipartPart& part) -> Result<std::optional<std::string>> {
      if (part.name != "files" && part.name != "file") return std::optional<std::string>();
      return std::optional<std::string>(folder);
    };
    // A form cut midway leaves nothing: its parts were only temporary files.
    auto form = http::ReadMultipartForm(c, options);
    if (!form) {
      if (http::IsFormDiskError(form.error())) {
        return c.JSON(500, ErrorBody(Error::FromErrno(form.error().FindErrno(), "failed to save upload").what()));
      }
      return c.JSON(400, ErrorBody("expected multipart form with files"));
    }
    std::vector<const http::FormFile*> files;
    for (const char* field : {"files", "file"}) {
      for (const auto& f : (*form)->files) {
        if (f.field == field) files.push_back(&f);
      }
      if (!files.empty()) break;
    }
    if (files.empty()) return c.JSON(400, ErrorBody("no files uploaded"));

    json::Json saved = json::Json::array();
    std::vector<std::string> errors;
    for (const http::FormFile* f : files) {
      const std::string name = jobapi::UploadBaseName(f->filename);
      if (!files::IsSafePathElement(name)) {
        errors.push_back("invalid filename");
        continue;
      }
      if (auto st = (*form)->Commit(*f, (fs::path(folder) / name).string()); !st) {
        errors.push_back(fmt::format("{}: {}", name, st.error().what()));
        continue;
      }
      saved.push_back(name);
    }
    json::Json data = json::Json::object();
    data["ingest_path"] = folder;
    data["saved"] = std::move(saved);
    data["errors"] = errors.empty() ? json::Json() : json::Json(errors);
    c.JSON(200, json::Json{{"data", std::move(data)}});
  });
}

}  // namespace tidemill::api
