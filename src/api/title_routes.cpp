// The title project routes: list, read, create, edit, import and the
// catalogue pull.
#include "api/title_routes.h"

#include <fmt/format.h>

#include "api/title_routes_internal.h"
#include "base/files.h"
#include "base/text_form.h"
#include "base/json.h"
#include "base/strings.h"
#include "queues/worker_util.h"
#include "titles/manager.h"
#include "titles/remote_mapping.h"
#include "titles/rules.h"
#include "vantyr/client.h"

namespace tidemill::api {

namespace titleapi {

// An empty result means the 500 has already been written: the caller must return without answering
// again.
std::optional<app::TitleServices> StartedTitleServices(Server& s, http::RequestContext& c) {
  auto services = s.app().startedTitleServices();
  if (!services) {
    ErrorAnswer(c, 500, services.error().what());
    return std::nullopt;
  }
  return std::move(*services);
}

// Null carries the same meaning as the empty result of StartedTitleServices: the answer is out and
// the handler just returns.
std::shared_ptr<titles::Manager> StartedManager(Server& s, http::RequestContext& c) {
  auto services = StartedTitleServices(s, c);
  return services ? std::move(services->manager) : nullptr;
}

// True means refused and answered, as with the other Refuse helpers, so callers write "if
// (Refuse...) return". The value is quoted in the message so that odd characters in it stay
// visible.
bool RefusePathElement(http::RequestContext& c, std::string_view what, const std::string& value) {
  if (files::IsSafePathElement(value)) return false;
  ErrorAnswer(c, 400, fmt::format("invalid {} {}: must be a single path element", what, textform::Quote(value)));
  return true;
}

bool RefuseSlugOrTrack(http::RequestContext& c, const std::string& slug, const std::string& track_id) {
  // The short circuit matters: once the slug is refused the track id is not examined, so a request
  // gets one answer and not two.
  return RefusePathElement(c, "project slug", slug) || RefusePathElement(c, "track id", track_id);
}

bool RefuseTrackRequest(http::RequestContext& c, std::string_view type, const std::string& slug,
                        const std::string& track_id) {
  // Tested ahead of the path check so that a missing id gets the required-field text, with `type`
  // naming the request it was missing from.
  if (track_id.empty()) {
    ErrorAnswer(c, 400, json::RequiredFieldError(type, "TrackID"));
    return true;
  }
  return RefuseSlugOrTrack(c, slug, track_id);
}

// Sign-in is judged before the project: without a token the answer is 401 even if the project
// could not be uploaded anyway. A project that fails the target check gets 400 with the
// validator's own text.
bool RefuseUpload(http::RequestContext& c, const std::string& token, const models::TitleProjectMetadata& project) {
  if (token.empty()) {
    ErrorAnswer(c, 401, kUploadNeedsSignIn);
    return true;
  }
  if (auto st = titles::ValidateUploadTarget(project); !st) {
    ErrorAnswer(c, 400, st.error().what());
    return true;
  }
  return false;
}

std::optional<models::TitleTrack> LoadTrack(http::RequestContext& c, titles::Manager& m, const std::string& slug,
                                            const std::string& track_id,
                                            std::optional<models::TitleProjectMetadata>* project_out) {
  // Whatever the reason the project did not load, the answer is 404.
  auto project = m.LoadProject(slug);
  if (!project) {
    ErrorAnswer(c, 404, kProjectNotFound);
    return std::nullopt;
  }
  std::optional<models::TitleTrack> track = queues::FindTrack(*project, track_id);
  if (!track) {
    ErrorAnswer(c, 404, kTrackNotFound);
    return std::nullopt;
  }
  // The track is a value of its own, so moving the project out leaves it intact. On both 404 paths
  // `project_out` is left untouched; callers that need just the track pass null.
  if (project_out != nullptr) *project_out = std::move(*project);
  return track;
}

}  // namespace titleapi

using namespace titleapi;

namespace {

using titles::Manager;
using titles::Project;

// Answers 400 naming every required field left empty; true when it did.
bool RefuseMissing(http::RequestContext& c, std::string_view type,
                   std::initializer_list<std::pair<std::string_view, const std::string*>> required) {
  // All gaps are collected before answering, one line each in the order the caller lists them: a
  // create request with neither title nor app_id gets two lines in one 400.
  std::vector<std::string> missing;
  for (const auto& [field, value] : required) {
    if (value->empty()) missing.push_back(json::RequiredFieldError(type, field));
  }
  if (missing.empty()) return false;
  ErrorAnswer(c, 400, str::Join(missing, "\n"));
  return true;
}

// ---------------------------------------------------------------- reads

void findByISBN(http::RequestContext& c, Manager& m, const std::string& isbn) {
  // Two layers are unwrapped here: a failed lookup is a 500, while a lookup that worked but
  // matched nothing is a 404.
  auto found = m.FindByISBN(isbn);
  if (!found) return ErrorAnswer(c, 500, found.error().what());
  if (!*found) return ErrorAnswer(c, 404, "no title project found for isbn");
  DataAnswer(c, 200, **found);
}

}  // namespace

void listTitleProjects(Server& s, http::RequestContext& c) {
  auto started = StartedManager(s, c);
  if (!started) return;
  // With ?isbn= the route answers a single project, or 404, instead of a list.
  if (std::string isbn = c.Query("isbn"); !isbn.empty()) return findByISBN(c, *started, isbn);
  // The folder names are gathered before streaming starts because this is the last point where a
  // failure can still become a 500; after that the 200 status is committed.
  auto folders = started->ProjectFolders();
  if (!folders) return ErrorAnswer(c, 500, folders.error().what());
  // The text of a thousand projects is megabytes: it goes out piece by
  // piece as the projects are read, so neither the records nor the whole
  // text stand in memory, the client takes the first while the rest are
  // read, and a client slow to read holds no thread between pieces.
  struct Pieces {
    // State carried from one step to the next. The step function shares ownership of it, which
    // keeps the manager alive after this handler has returned.
    std::shared_ptr<Manager> manager;
    std::vector<std::string> folders;
    // Index of the first folder not yet dealt with; each step resumes here.
    size_t next = 0;
    std::string text = "{\"data\":";
    // Built on `text`, so it must stay declared after it: members are initialised in declaration
    // order.
    json::detail::ListText list{text, json::kAlways};
  };
  // Takes over `started` and the folder list; neither may be used below this line.
  auto pieces = std::make_shared<Pieces>(std::move(started), std::move(*folders));
  c.StreamSteps(200, "application/json; charset=utf-8", [pieces](http::StreamWriter& out) {
    // 32 << 10 is 32768 bytes. It is a threshold, not a cap: the size is tested after a project
    // has been added, so a piece can run over by up to that project's text.
    constexpr size_t kPiece = 32 << 10;
    Pieces& p = *pieces;
    // The returned count moves `next` past the folders handled in this step. Returning false from
    // the callback ends the step once enough text has gathered.
    p.next += p.manager->ForEachProject(std::span(p.folders).subspan(p.next), [&](Project&& project) {
      p.list.Add(project, 1);
      return p.text.size() < kPiece;
    });
    const bool more = p.next < p.folders.size();
    // The closing brackets belong to the last piece. With no folders at all the first step is also
    // the last, and the answer is still complete JSON.
    if (!more) {
      p.list.Close();
      p.text += '}';
    }
    const bool sent = out.Write(p.text);
    // Cleared after the write, so the next piece starts empty. A failed write ends the stream even
    // when folders remain.
    p.text.clear();
    return sent && more;
  });
}

void getTitleProjectByISBN(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  findByISBN(c, m, c.Param("isbn"));
}

void getTitleProject(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  auto project = m.LoadProject(c.Param("slug"));
  if (!project) return ErrorAnswer(c, 404, "Title project not found");
  DataAnswer(c, 200, *project);
}

namespace {

// ---------------------------------------------------------------- edit

// The stored project's editable fields from a whole record: a key the body
// leaves out empties its field, except the cover and the extra map.
void ApplyProjectEdit(Project& p, const Project& body) {
  // Runs on the stored record inside UpdateProject. Fields not assigned here, such as the slug and
  // the tracks, keep their stored values whatever the body says about them.
  p.title = body.title;
  p.description = body.description;
  p.word_count = body.word_count;
  p.app_id = body.app_id;
  p.app_name = body.app_name;
  p.content_type = body.content_type;
  p.content_type_id = body.content_type_id;
  p.is_purchasable = body.is_purchasable;
  p.is_subscription = body.is_subscription;
  p.remote_id = body.remote_id;
  p.remote_uuid = body.remote_uuid;
  p.preset = body.preset;
  p.upload_on_transcode = body.upload_on_transcode;
  p.status = titles::DefaultTitleStatus(body.status);
  p.isbn = titles::NormalizeISBN(body.isbn);
  p.published_at = str::TrimSpace(body.published_at);
  p.categories = body.categories;
  p.tags = body.tags;
  p.people = body.people;
  p.recommendations = body.recommendations;
  p.series = body.series;
  p.series_no = str::TrimSpace(body.series_no);
  // Extra keys are merged, not replaced: a key absent from the body, or sent with a blank value,
  // keeps what is stored. A body of {"a": " x ", "b": " "} sets a to "x" and leaves b alone.
  for (const auto& [key, value] : body.extra) {
    std::string v = str::TrimSpace(value);
    if (!v.empty()) p.extra[key] = std::move(v);
  }
  p.subtitle = str::TrimSpace(body.subtitle);
  // Comes after the merge above so that a non-empty subtitle field wins over a "subtitle" key sent
  // in the extra map.
  if (!p.subtitle.empty()) p.extra["subtitle"] = p.subtitle;
  if (!body.cover_image.empty()) p.cover_image = body.cover_image;
}

}  // namespace

void updateTitleProject(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  Project body;
  if (!BindBody(c, body)) return;
  // The body is bound before this call, so a malformed request does not reach the stored project.
  // The answer is the record as the manager saved it, after trimming and normalising.
  auto saved = m.UpdateProject(c.Param("slug"), [&](Project& p) -> Status {
    ApplyProjectEdit(p, body);
    return Ok();
  });
  if (!saved) return ErrorAnswer(c, app::EditFailure(saved.error()));
  DataAnswer(c, 200, *saved);
}

namespace {

// ---------------------------------------------------------------- create and import

struct createTitleRequest {
  static constexpr const char* kTypeName = "createTitleRequest";
  std::string title, description, isbn, app_id, app_name, content_type, content_type_id, remote_id, remote_uuid,
      preset;
  bool upload_on_transcode = false;
  // Takes effect only together with remote_uuid; otherwise the project is created from the fields
  // above.
  bool sync_from_remote = false;
  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("description", description);
    v("isbn", isbn);
    v("app_id", app_id);
    v("app_name", app_name);
    v("content_type", content_type);
    v("content_type_id", content_type_id);
    v("remote_id", remote_id);
    v("remote_uuid", remote_uuid);
    v("preset", preset);
    v("upload_on_transcode", upload_on_transcode);
    v("sync_from_remote", sync_from_remote);
  }
};

struct importRemoteTitleRequest {
  static constexpr const char* kTypeName = "importRemoteTitleRequest";
  std::string remote_uuid, remote_id, app_id, app_name;
  // The caller's own copy of the record, used when the platform cannot supply it.
  std::map<std::string, nlohmann::json> attributes;
  std::map<std::string, nlohmann::json> relationships;
  // Optional so that an omitted key can be told from an explicit false; the handler reads omission
  // as true.
  std::optional<bool> include_chapters;
  template <class V>
  void Fields(V& v) {
    v("remote_uuid", remote_uuid);
    v("remote_id", remote_id);
    v("app_id", app_id);
    v("app_name", app_name);
    v("attributes", attributes);
    v("relationships", relationships);
    v("include_chapters", include_chapters);
  }
};

struct cataloguePullRequest {
  static constexpr const char* kTypeName = "cataloguePullRequest";
  std::string app_id, app_name;
  template <class V>
  void Fields(V& v) {
    v("app_id", app_id);
    v("app_name", app_name);
  }
};

struct CataloguePullSummary {
  static constexpr const char* kTypeName = "CataloguePullSummary";
  std::string app_id;
  // A record ends up skipped, created, updated, or as an upsert error, so total is at least
  // skipped + created + updated. A chapter sync error adds to `errors` as well, although its
  // record still counts as created or updated.
  json::Tally total = 0, created = 0, updated = 0, skipped = 0, tracks_synced = 0;
  std::vector<std::string> errors, slugs;
  template <class V>
  void Fields(V& v) {
    v("app_id", app_id);
    v("total", total);
    v("created", created);
    v("updated", updated);
    v("skipped", skipped);
    v("tracks_synced", tracks_synced);
    v("errors", errors, json::kEmptyArray);
    v("slugs", slugs, json::kEmptyArray);
  }
};

// A failed lookup is treated like no match, so the create and import handlers carry on instead of
// answering an error.
std::optional<Project> FindQuietly(const Result<std::optional<Project>>& found) {
  return found ? *found : std::nullopt;
}

// Fetches the title's chapters and merges them into the project; the merged
// project replaces `project` on success. Failures are logged only.
void MergeChapters(const Server& s, Manager& m, Project& project, const std::string& remote_id,
                   const std::string& remote_uuid, const std::string& app_id, const std::string& token, bool log) {
  auto chapters = s.vantyr_client()->GetTitleChapters(remote_id, remote_uuid, app_id, token);
  if (!chapters) {
    if (log) s.logger()->warn("Could not fetch remote chapters for {}: {}", remote_uuid, chapters.error().what());
    return;
  }
  // Nothing to merge: the project stays as the caller had it.
  if (chapters->empty()) return;
  auto merged = m.MergeRemoteTracks(project.slug, titles::remoteItemsToTracks(*chapters));
  if (!merged) {
    if (log) s.logger()->warn("Failed to merge remote tracks for {}: {}", project.slug, merged.error().what());
    return;
  }
  // Reached only after a successful merge. On the earlier returns the caller still holds a valid
  // project and answers with it, so missing chapters do not fail a create or an import.
  project = std::move(*merged);
}

void Existing(http::RequestContext& c, const Project& p) {
  c.JSON(200, json::Json{{"data", json::ToJson(p)}, {"existing", true}});
}

}  // namespace

void createTitleProject(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  createTitleRequest req;
  if (!BindBody(c, req)) return;
  if (RefuseMissing(c, "createTitleRequest", {{"Title", &req.title}, {"AppID", &req.app_id}})) return;
  const std::string token = http::getAuthTokenFromRequest(c);

  // Local matches are looked for before the platform is asked or anything is written, so repeating
  // a create returns the stored project. The remote UUID is tried ahead of the ISBN.
  if (!req.remote_uuid.empty()) {
    if (auto p = FindQuietly(m.FindByRemoteUUID(req.remote_uuid))) return Existing(c, *p);
  }
  if (!req.isbn.empty()) {
    if (auto p = FindQuietly(m.FindByISBN(req.isbn))) return Existing(c, *p);
  }
  if (req.sync_from_remote && !req.remote_uuid.empty()) {
    // If the platform cannot supply the record, control drops out of this block and the project is
    // created from the request's own fields.
    if (auto record = s.vantyr_client()->GetRemoteTitle(req.remote_id, req.remote_uuid, req.app_id, token)) {
      Project mapped = titles::vantyrTitleToProject(*record, req.app_id, req.app_name);
      // The platform's ISBN takes precedence; the one in the request just fills a gap.
      if (mapped.isbn.empty() && !req.isbn.empty()) mapped.isbn = titles::NormalizeISBN(req.isbn);
      auto imported = m.ImportFromRemote(mapped);
      if (!imported) return ErrorAnswer(c, 500, imported.error().what());
      MergeChapters(s, m, *imported, mapped.remote_id, mapped.remote_uuid, req.app_id, token, false);
      c.JSON(201, json::Json{{"data", json::ToJson(*imported)}, {"imported", true}});
      return;
    }
  }
  // Plain creation from the request. Status is left blank and both sale flags are off, since the
  // request has no fields for them.
  auto created = m.CreateProject(titles::CreateProjectInput{
      .Title = req.title,
      .Status = "",
      .Description = req.description,
      .ISBN = req.isbn,
      .AppID = req.app_id,
      .AppName = req.app_name,
      .ContentType = req.content_type,
      .ContentTypeID = req.content_type_id,
      .IsPurchasable = false,
      .IsSubscription = false,
      .RemoteID = req.remote_id,
      .RemoteUUID = req.remote_uuid,
      .Preset = req.preset,
      .UploadOnTranscode = req.upload_on_transcode,
  });
  if (!created) return ErrorAnswer(c, app::EditFailure(created.error()));
  DataAnswer(c, 201, *created);
}

void importRemoteTitleProject(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  importRemoteTitleRequest req;
  if (!BindBody(c, req)) return;
  if (RefuseMissing(c, "importRemoteTitleRequest", {{"RemoteUUID", &req.remote_uuid}, {"AppID", &req.app_id}})) {
    return;
  }
  const bool chapters = req.include_chapters.value_or(true);
  const std::string token = http::getAuthTokenFromRequest(c);

  if (auto p = FindQuietly(m.FindByRemoteUUID(req.remote_uuid))) {
    // Chapters are fetched for a known project only while it has no tracks; one that has some is
    // returned as stored. The lookup uses the stored remote ids, not those of the request.
    if (chapters && p->tracks.empty()) {
      MergeChapters(s, m, *p, p->remote_id, p->remote_uuid, req.app_id, token, false);
    }
    return Existing(c, *p);
  }

  auto record = s.vantyr_client()->GetRemoteTitle(req.remote_id, req.remote_uuid, req.app_id, token);
  if (!record) {
    // Attributes sent in the body can stand in for the failed fetch; without them there is nothing
    // to build a project from, and the platform's error goes out as 502.
    if (req.attributes.empty()) return ErrorAnswer(c, 502, record.error().what());
    titles::RemoteRecord built = {{"id", req.remote_id}, {"type", "titles"}};
    built["attributes"] = nlohmann::json(req.attributes);
    if (!req.relationships.empty()) built["relationships"] = nlohmann::json(req.relationships);
    // Replaces the failed result, so both sources share the mapping and import below.
    record = std::move(built);
  }
  Project mapped = titles::vantyrTitleToProject(*record, req.app_id, req.app_name);
  auto imported = m.ImportFromRemote(mapped);
  if (!imported) return ErrorAnswer(c, 500, imported.error().what());
  // Failures are logged here, unlike in the quiet merges for existing and newly created projects.
  if (chapters) MergeChapters(s, m, *imported, mapped.remote_id, mapped.remote_uuid, req.app_id, token, true);
  DataAnswer(c, 201, *imported);
}

void pullAppCatalogue(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  cataloguePullRequest req;
  if (!BindBody(c, req)) return;
  if (RefuseMissing(c, "cataloguePullRequest", {{"AppID", &req.app_id}})) return;
  // Only the request's own token: a pull acts for the operator asking.
  const std::string token = http::getAuthTokenFromRequest(c);
  if (token.empty()) return ErrorAnswer(c, 401, "authentication required to pull catalogue");
  auto records = s.vantyr_client()->ListAllAppTitles(req.app_id, token);
  if (!records) return ErrorAnswer(c, 502, records.error().what());

  CataloguePullSummary sum;
  sum.app_id = req.app_id;
  sum.total = static_cast<json::Tally>(records->size());
  for (const auto& record : *records) {
    Project mapped = titles::vantyrTitleToProject(record, req.app_id, req.app_name);
    // A record without a title is listed under its UUID; with neither there is nothing to identify
    // it by, and it is skipped.
    if (mapped.title.empty()) {
      if (mapped.remote_uuid.empty()) {
        ++sum.skipped;
        continue;
      }
      mapped.title = mapped.remote_uuid;
    }
    auto upserted = m.UpsertCatalogueShell(mapped);
    // One bad record does not stop the pull: its error is noted and the loop goes on.
    if (!upserted) {
      sum.errors.push_back(fmt::format("{}: {}", mapped.remote_uuid, upserted.error().what()));
      continue;
    }
    const auto& [created, project] = *upserted;
    // Asks with the ids of the stored project, which is what the tracks will be attached to.
    auto chapters = s.vantyr_client()->GetTitleChapters(project.remote_id, project.remote_uuid, req.app_id, token);
    if (!chapters) {
      // Logged at debug level and left out of `errors`; the title itself still counts as pulled.
      s.logger()->debug("Catalogue pull: no chapters for {}: {}", mapped.remote_uuid, chapters.error().what());
    } else if (!chapters->empty()) {
      // Passes its own rule for items that state no media type, where MergeChapters uses the
      // default.
      auto tracks = titles::remoteItemsToTracks(*chapters, titles::UnstatedMediaType::kEmpty);
      if (auto synced = m.SyncRemoteTrackMetadata(project.slug, tracks); !synced) {
        sum.errors.push_back(fmt::format("{} chapters: {}", mapped.remote_uuid, synced.error().what()));
      } else {
        sum.tracks_synced += static_cast<json::Tally>(tracks.size());
      }
    }
    sum.slugs.push_back(project.slug);
    // The conditional picks which counter to increment. It is reached even when the chapters
    // failed, since the project itself was stored.
    ++(created ? sum.created : sum.updated);
  }
  // The status is 200 even if some records failed; callers have to look at `errors` to find out.
  DataAnswer(c, 200, sum);
}

}  // namespace tidemill::api
