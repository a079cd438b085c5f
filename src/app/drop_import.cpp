/*
 * Carries one drop import from request to upload queue, with result_ as the thread between the
 * stages. Run turns the request into importer options and keeps the importer's items; the later
 * passes walk those items, reload each project by slug and write ids, flags and errors back. Order
 * matters: the sync gives titles the platform ids that the linking and upload steps read. After
 * the import itself, a failure stays with its item or in the error list and the remaining items go
 * on.
 */
#include "app/drop_import.h"

#include <utility>

#include "app/app.h"
#include "base/strings.h"
#include "config/paths.h"
#include "drop/mappings.h"
#include "drop/scan.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/remote_mapping.h"
#include "titles/rules.h"
#include "vantyr/client.h"
#include "vantyr/search.h"

namespace tidemill::app {

namespace {

// Re-keys a reference object of the request by `key_of`; `keep_blank_id`
// keeps entries without an id (series, which the sync may still find by
// name), `named` fills a missing name from the key as sent.
drop::ReferenceTable Rekey(const DropImportRequest::RefObject& in, std::string (*key_of)(std::string_view),
                           bool keep_blank_id, bool named, bool key_by_name = false) {
  // Entries are visited in the order of the keys as sent, so when two normalize to the same key
  // the later one replaces the earlier.
  drop::ReferenceTable out;
  for (const auto& [sent, ref] : in) {
    models::TitleReference r{.id = str::TrimSpace(ref.id), .uuid = str::TrimSpace(ref.uuid),
                             .name = str::TrimSpace(ref.name)};
    // With key_by_name the reference's own name decides the key: a series sent under "s1" with the
    // name "Dune" is keyed by the normalized "Dune", and by "s1" only if it has no name.
    std::string key = key_by_name ? key_of(str::FirstNonEmpty({ref.name, sent})) : key_of(sent);
    // A name that normalizes to nothing still gets a second chance through the key as sent.
    if (key.empty() && key_by_name) key = key_of(sent);
    // An entry without a usable key is dropped, since nothing could look it up.
    if (key.empty() || (!keep_blank_id && r.id.empty())) continue;
    if (named) r.name = str::FirstNonEmpty({ref.name, sent});
    out[key] = std::move(r);
  }
  return out;
}

// A platform title as a drop match: its ids and the fields the import takes
// from it.
drop::DropRemoteMatch MatchOf(const vantyr::Value& record, std::string how) {
  // A missing member and a JSON null both read as "", so callers need only test for empty.
  auto text = [](const vantyr::Value& obj, std::string_view key) {
    const vantyr::Value* v = vantyr::Member(obj, key);
    if (v == nullptr || v->is_null()) return std::string();
    return str::TrimSpace(vantyr::ValueText(*v));
  };
  const vantyr::Value* attrs = vantyr::Member(record, "attributes");
  // A named empty object, because the reference below must stay valid for the whole function when
  // the record has no attributes object.
  const vantyr::Value empty = vantyr::Value::object();
  const vantyr::Value& a = attrs != nullptr && attrs->is_object() ? *attrs : empty;
  std::string isbn;
  // The first key with a non-blank value wins, so the order of kISBNKeys is the order of
  // preference.
  for (std::string_view key : vantyr::kISBNKeys) {
    if (isbn = text(a, key); !isbn.empty()) break;
  }
  // Mapped only for the two sale flags, so they are read by the same rules as elsewhere; the text
  // fields come straight from the record.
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

}  // namespace

// Takes the ingest path as it is at the call, so a changed setting reaches the next run and not
// one already constructed.
std::string DropFolder(const config::Config& cfg) {
  return config::DropInputPath(cfg.IngestPath(), cfg.storage.local_path);
}

// publisher_ is built from manager_, as the parameter has been moved from by then; this relies on
// manager_ being declared before publisher_ in the class.
DropImport::DropImport(App& app, std::shared_ptr<titles::Manager> manager, DropImportRequest req,
                       std::string token)
    : app_(app),
      manager_(std::move(manager)),
      req_(std::move(req)),
      token_(std::move(token)),
      folder_(DropFolder(*app.config())),
      publisher_(app.publisher(manager_)) {}

DropImport::~DropImport() = default;

void DropImport::Progress(int64_t index, int64_t total, std::string_view phase, std::string_view isbn,
                          std::string_view title) {
  if (events_) events_->Progress(index, total, phase, isbn, title);
}

// Nothing is imported before the token and app checks have passed, though Started has already been
// reported by then. Once the import has succeeded the run returns Ok whatever the passes meet, so
// callers must read result() for failures of single titles.
Status DropImport::Run(DropImportEvents* events) {
  events_ = events;
  if (events_) events_->Started(static_cast<int64_t>(req_.isbns.size()));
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
  // Copied before the options are moved into the importer; SyncPass seeds its series cache from
  // it.
  series_seed_ = o.SeriesByName;
  if (req_.match_remote) {
    if (token_.empty()) return Fail(Error::Unauthenticated("authentication required to match remote titles"));
    if (req_.app_id.empty()) return Fail(Error::Invalid("app_id is required to match remote titles"));
    o.ResolveRemote = [this](const drop::DropEntry& e) -> Result<std::optional<drop::DropRemoteMatch>> {
      return resolveDropRemoteTitle(e);
    };
  }
  if (events_) {
    o.OnProgress = [this](size_t i, size_t n, const drop::DropEntry& e) {
      Progress(static_cast<int64_t>(i), static_cast<int64_t>(n), "importing", e.isbn,
               str::FirstNonEmpty({e.title, e.isbn}));
    };
  }
  auto imported = drop::ImportDropFolder(*manager_, folder_, std::move(o), app_.logger());
  if (!imported) return Fail(imported.error().As(Error::Kind::kInvalid));
  result_ = std::move(*imported);
  // Queueing uploads alone also needs this pass, because a title unknown to the platform has to be
  // linked before its document can be queued.
  if (req_.sync_on_import || req_.queue_upload) SyncPass();
  if (req_.queue_upload) UploadPass();
  return Ok();
}

// Records one message in up to three places: the item, the track's stored issue and the run's
// error list. With item_error false the item itself keeps no error. The message is moved last
// because the other two still need it.
void DropImport::NoteFailure(drop::DropImportItemResult& item, std::string message, bool item_error) {
  if (item_error) item.Error = message;
  manager_->NoteDocumentTrackIssue(item.Slug, item.TrackID, message);
  result_.Errors.push_back(std::move(message));
}

// Both caches live for the whole pass, so people and series resolved for one title can serve the
// next.
void DropImport::SyncPass() {
  publish::PeopleResolveCache people;
  publish::SeriesResolveCache series;
  const std::string app = str::TrimSpace(req_.app_id);
  if (!app.empty() && !series_seed_.empty()) {
    // Filed under the trimmed app id, so references sent with the request are in the cache before
    // the first title is synced.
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
    // When only uploads were asked for, a title that already has a platform UUID is left as it is;
    // with sync_on_import it is synced again.
    if (!req_.sync_on_import && !str::TrimSpace(project->remote_uuid).empty()) continue;
    Progress(++index, total, "syncing", item.ISBN, str::FirstNonEmpty({item.Title, item.ISBN}));
    auto linked = publisher_.syncDropImportedTitleWithCaches(item.Slug, token_, &people, &series);
    if (!linked) {
      NoteFailure(item, fmt::format("{} sync: {}", item.ISBN, linked.error().what()));
      continue;
    }
    // The ids are read back from the saved project. If that read fails the item still counts as
    // synced, just without refreshed ids.
    if (auto again = manager_->LoadProject(item.Slug)) {
      item.RemoteID = again->remote_id;
      item.RemoteUUID = again->remote_uuid;
    }
    item.Synced = true;
    ++synced;
  }
  if (synced > 0) app_.logger()->info("Synced {} title(s) to Vantyr after drop import", synced);
  // Runs after the whole loop so that editions imported together can find each other: if A names B
  // and A is synced first, B has its platform id only once the loop is done.
  if (req_.sync_on_import) linkDropRelatedRecommendations();
}

void DropImport::linkDropRelatedRecommendations() {
  if (token_.empty()) return;
  for (const auto& item : result_.Items) {
    if (item.Slug.empty() || !item.Synced || !item.ok()) continue;
    auto project = manager_->LoadProject(item.Slug);
    if (!project) continue;
    auto extra = project->extra.find("related_isbn");
    const std::string related = extra == project->extra.end() ? "" : titles::NormalizeISBN(extra->second);
    if (related.empty()) continue;
    // Starts with the bare ISBN as its name, which stays if no better title turns up.
    models::TitleReference target{.name = related};
    std::string local_id;  // the form the import linked a local edition by
    // A title whose related ISBN leads back to itself is not taken as its own edition.
    if (auto other = manager_->FindByISBN(related); other && *other && (*other)->slug != item.Slug) {
      target = {.id = (*other)->remote_id, .uuid = (*other)->remote_uuid,
                .name = str::FirstNonEmpty({(*other)->title, related})};
      local_id = "local:" + (*other)->slug;
    }
    // Asks the platform only when no local edition supplied an id, which includes a local one not
    // yet synced.
    if (target.id.empty() && !req_.app_id.empty()) {
      if (auto found = app_.vantyr_client()->FindTitleByISBN(req_.app_id, related, token_)) {
        drop::DropRemoteMatch m = MatchOf(*found, "isbn");
        // Only a string id is accepted; with any other type the target stays without an id and is
        // skipped below.
        if (const vantyr::Value* id = vantyr::Member(*found, "id"); id != nullptr && id->is_string()) {
          target.id = id->get<std::string>();
        }
        if (!m.Title.empty() && m.Title != "<nil>") target.name = m.Title;
        if (!m.RemoteUUID.empty() && m.RemoteUUID != "<nil>") target.uuid = m.RemoteUUID;
      }
    }
    // The second test catches a platform lookup that returned this very title.
    if (target.id.empty() || target.id == project->remote_id) continue;
    auto saved = manager_->UpdateProject(item.Slug, [&](titles::Project& p) -> Status {
      drop::addRecommendation(p.recommendations, target, local_id);
      return Ok();
    });
    if (!saved) {
      result_.Errors.push_back(fmt::format("{} recommendations: {}", item.ISBN, saved.error().what()));
      continue;
    }
    // A failure here is only logged, and the sync below still sends what was saved.
    if (auto resolved = publisher_.ResolveRecommendationRemoteIDs(item.Slug); !resolved) {
      app_.logger()->warn("Resolve recommendations failed for {}: {}", item.Slug, resolved.error().what());
    }
    // The first sync ran before this recommendation existed, so the title is sent once more. A
    // failure goes to the run's errors while the item stays marked as synced.
    if (auto synced = publisher_.syncDropImportedTitle(item.Slug, token_); !synced) {
      std::string line = fmt::format("{} recommendations sync: {}", item.ISBN, synced.error().what());
      app_.logger()->warn("{}", line);
      result_.Errors.push_back(std::move(line));
    }
  }
}

void DropImport::UploadPass() {
  std::shared_ptr<TitleQueueing> queueing = app_.titleQueueing();
  int64_t total = 0, index = 0, queued = 0;
  // Uses the same filter as the loop below, so the reported index ends at total.
  for (const auto& item : result_.Items) total += (!item.Slug.empty() && !item.TrackID.empty() && item.ok());
  for (auto& item : result_.Items) {
    if (item.Slug.empty() || item.TrackID.empty() || !item.ok()) continue;
    Progress(++index, total, "queueing_upload", item.ISBN, str::FirstNonEmpty({item.Title, item.ISBN}));
    // Loaded afresh so the target check sees the ids the sync pass saved.
    auto project = manager_->LoadProject(item.Slug);
    if (!project) {
      NoteFailure(item, fmt::format("{} upload queue: {}", item.ISBN, project.error().what()));
      continue;
    }
    if (auto st = titles::ValidateUploadTarget(*project); !st) {
      // Passing false keeps the item's import free of an error: the title is in the library, only
      // its upload was skipped.
      NoteFailure(item, fmt::format("{} upload skipped: {}", item.ISBN, st.error().what()), false);
      continue;
    }
    if (auto st = queueing->EnqueueUpload(item.Slug, item.TrackID, ""); !st) {
      NoteFailure(item, fmt::format("{} upload queue: {}", item.ISBN, st.error().what()));
      continue;
    }
    (void)manager_->UpdateTrack(item.Slug, item.TrackID, [](titles::Track& t) -> Status {
      // Set only after the enqueue succeeded, so a refused track is not marked as queued. The
      // update's own result is ignored, since the queue item already exists.
      t.upload_status = "queued";
      return Ok();
    });
    item.UploadQueued = true;
    ++queued;
  }
  if (queued > 0) app_.logger()->info("Queued {} document upload(s) after drop import", queued);
}

// The platform title of an entry by id, then UUID, then ISBN against the
// app's title list, which is read once per request while it is not empty.
// Every platform failure only means no match for that step.
Result<std::optional<drop::DropRemoteMatch>> DropImport::resolveDropRemoteTitle(const drop::DropEntry& e) {
  const vantyr::VantyrClient& client = *app_.vantyr_client();
  if (!e.remote_id.empty()) {
    if (auto r = client.GetRemoteTitle(e.remote_id, "", req_.app_id, token_)) return MatchOf(*r, "id");
  }
  if (!e.remote_uuid.empty()) {
    // Reached also when the id lookup failed, so a stale id does not hide a title that its UUID
    // can still find.
    if (auto r = client.GetRemoteTitle(e.remote_id, e.remote_uuid, req_.app_id, token_)) return MatchOf(*r, "uuid");
  }
  if (e.isbn.empty()) return std::optional<drop::DropRemoteMatch>();
  if (titles_.empty()) {
    auto listed = client.ListAllAppTitles(req_.app_id, token_);
    if (!listed) {
      // Without the list this entry gets a single lookup; titles_ stays empty, so the next entry
      // tries the listing again.
      if (auto r = client.FindTitleByISBN(req_.app_id, e.isbn, token_)) return MatchOf(*r, "isbn");
      return std::optional<drop::DropRemoteMatch>();
    }
    titles_ = std::move(*listed);
  }
  // The first record in list order wins when several carry the ISBN.
  for (const auto& record : titles_) {
    const vantyr::Value* attrs = vantyr::Member(record, "attributes");
    if (attrs != nullptr && vantyr::remoteISBNMatches(*attrs, e.isbn)) return MatchOf(record, "isbn");
  }
  return std::optional<drop::DropRemoteMatch>();
}

}  // namespace tidemill::app
