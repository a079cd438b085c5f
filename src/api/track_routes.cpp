// The cover and track routes: cover uploads and reads for a project and its
// tracks, adding a track from a local file or an upload, editing a track.
// Uploads stream to disk through the multipart reader; a cut or refused
// upload leaves no file behind.
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "api/title_routes_internal.h"
#include "app/track_work.h"
#include "base/strings.h"
#include "http/head_parser.h"
#include "http/multipart.h"
#include "http/static_files.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"
#include "titles/remote_mapping.h"

namespace tidemill::api {

using namespace titleapi;

namespace {

using titles::Manager;
using titles::Project;
using titles::Track;

void NotFoundEmpty(http::RequestContext& c) { c.SetStatus(404); }

bool IsRegularFile(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// ---------------------------------------------------------------- covers

// Serves a stored cover: a web address as a redirect, a file of the
// project as an image only when its extension is one, anything else as a
// download, never sniffed.
void ServeCover(http::RequestContext& c, const std::string& cover, const std::string& path) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  if (cover.empty()) return NotFoundEmpty(c);
  if (titles::IsWebURL(cover)) return c.Redirect(302, cover);
  if (path.empty() || !IsRegularFile(path)) return NotFoundEmpty(c);
  http::ServeFile(c, path);
  if (c.status() != 200 && c.status() != 206) return;
  const titles::CoverServing serving = titles::CoverServingFor(path);
  c.SetHeader("Content-Type", serving.content_type);
  if (serving.attachment) c.SetHeader("Content-Disposition", "attachment");
}

}  // namespace

void getTitleCover(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  auto project = m.LoadProject(slug);
  if (!project) return ErrorAnswer(c, 404, "title project not found");
  ServeCover(c, project->cover_image, m.GetProjectCoverPath(slug, *project));
}

void getTrackCover(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  auto project = m.LoadProject(slug);
  if (!project) return ErrorAnswer(c, 404, "title project not found");
  const std::string id = c.Param("trackId");
  if (const Track* t = project->FindTrack(id)) return ServeCover(c, t->cover_image, m.GetTrackCoverPath(slug, *t));
  ServeCover(c, "", "");
}

namespace {

// Reads the cover upload to a temporary file of the titles root and hands
// it to `save` with the upload's extension; the temporary file goes with
// the form.
void receiveCover(http::RequestContext& c, Manager& m,
                  const std::function<Result<std::string>(std::istream&, const std::string& ext)>& save) {
  bool taken = false;
  http::FormOptions options;
  options.file_folder = [&](const http::MultipartPart& part) -> Result<std::optional<std::string>> {
    if (part.name != "cover" || taken) return std::optional<std::string>();
    taken = true;
    return std::optional<std::string>(m.root());
  };
  auto form = http::ReadMultipartForm(c, options);
  if (!form) {
    if (http::IsFormDiskError(form.error())) {
      return ErrorAnswer(c, 500, Error::FromErrno(form.error().FindErrno(), "failed to save cover upload").what());
    }
    return ErrorAnswer(c, 400, "cover file is required");
  }
  const http::FormFile* file = (*form)->File("cover");
  if (file == nullptr) return ErrorAnswer(c, 400, "cover file is required");
  std::ifstream in(file->path, std::ios::binary);
  if (!in) return ErrorAnswer(c, 500, "failed to open cover file");
  auto saved = save(in, titles::PathExt(file->filename));
  // A name the library refuses is the caller's fault.
  if (!saved) return ErrorAnswer(c, saved.error().Is(Error::Kind::kInvalid) ? 400 : 500, saved.error().what());
  c.JSON(200, json::Json{{"cover_image", *saved}});
}

// Answers 404 when the project is not there (the load's error would name
// a folder of the machine); true when it did.
bool RefuseMissingProject(http::RequestContext& c, Manager& m, const std::string& slug) {
  auto project = m.LoadProject(slug);
  if (project || !project.error().IsNotFound()) return false;
  ErrorAnswer(c, 404, kProjectNotFound);
  return true;
}

}  // namespace

void uploadTitleCover(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  if (RefusePathElement(c, "project slug", slug) || RefuseMissingProject(c, m, slug)) return;
  receiveCover(c, m, [&](std::istream& in, const std::string& ext) { return m.SaveCoverImage(slug, in, ext); });
}

void uploadTrackCover(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  const std::string id = c.Param("trackId");
  if (RefuseSlugOrTrack(c, slug, id) || RefuseMissingProject(c, m, slug)) return;
  receiveCover(c, m, [&](std::istream& in, const std::string& ext) { return m.SaveTrackCover(slug, id, in, ext); });
}

namespace {

// ---------------------------------------------------------------- tracks

// A form number as the track's chapter: a whole decimal number with an
// optional sign, untrimmed; anything else is 0 (the library numbers it).
int64_t parseIntDefault(const std::string& text, int64_t fallback) {
  long long n = 0;
  return str::ParseInt(text, n) ? n : fallback;
}

Track FormTrack(const std::function<std::string(std::string_view)>& value) {
  Track t;
  t.title = value("title");
  t.chapter_number = parseIntDefault(value("chapter_number"), 0);
  t.media_type = value("media_type");
  return t;
}

void AddAndAnswer(http::RequestContext& c, Manager& m, const std::string& slug, Track track,
                  const std::string& source_path) {
  auto added = app::AddTrackFromPath(m, slug, std::move(track), source_path);
  if (!added) return ErrorAnswer(c, added.error());
  DataAnswer(c, 201, *added);
}

// A form without an upload, URL-encoded: only a local source path can add.
void addTrackFromURLEncoded(http::RequestContext& c, Manager& m, const std::string& slug) {
  auto body = c.Body(jobapi::kMaxJSONBody);
  http::Params params;
  if (body) http::ParseQuery(*body, params);
  auto value = [&](std::string_view key) {
    auto it = params.find(std::string(key));
    return it == params.end() ? std::string() : it->second;
  };
  const std::string source = value("source_path");
  if (source.empty()) return ErrorAnswer(c, 400, "file or source_path is required");
  AddAndAnswer(c, m, slug, FormTrack(value), source);
}

}  // namespace

void addTitleTrack(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  const std::string slug = c.Param("slug");
  if (RefusePathElement(c, "project slug", slug)) return;
  if (!str::Contains(c.Header("Content-Type"), "multipart/form-data")) return addTrackFromURLEncoded(c, m, slug);

  app::TrackUpload upload(started, s.logger(), slug);
  std::optional<Error> folder_error;
  bool taken = false;
  http::FormOptions options;
  options.file_folder = [&](const http::MultipartPart& part) -> Result<std::optional<std::string>> {
    if (part.name != "file" || taken) return std::optional<std::string>();
    taken = true;
    auto folder = upload.Folder();
    if (!folder) folder_error = folder.error();
    return folder;
  };
  auto form = http::ReadMultipartForm(c, options);
  if (!form) {
    const std::string folder = upload.folder();
    upload.Abandon();
    if (folder_error) return ErrorAnswer(c, *folder_error);
    if (http::IsFormDiskError(form.error())) {
      s.logger()->error("Failed to save uploaded track file to {}: {}", folder, form.error().what());
      return ErrorAnswer(c, 500, "failed to save uploaded file: " + form.error().what());
    }
    // A form that did not arrive whole holds neither field.
    return ErrorAnswer(c, 400, "file or source_path is required");
  }
  auto value = [&](std::string_view key) { return (*form)->Value(key); };
  if (std::string source = value("source_path"); !source.empty()) {
    upload.Abandon();
    return AddAndAnswer(c, m, slug, FormTrack(value), source);
  }
  const http::FormFile* file = (*form)->File("file");
  if (file == nullptr) {
    if (upload.missing_project()) return ErrorAnswer(c, 400, upload.missing_project()->what());
    return ErrorAnswer(c, 400, "file or source_path is required");
  }
  auto added = upload.Finish(FormTrack(value), file->filename,
                             [&](const std::string& dest) { return (*form)->Commit(*file, dest); });
  if (!added) return ErrorAnswer(c, added.error());
  DataAnswer(c, 201, *added);
}

// Changes only what the body gives; identity, source, job, statuses (but
// the document rule), remote ids and error stay.
void updateTitleTrack(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  Manager& m = *started;
  Track body;
  json::Document doc;
  if (!BindBody(c, body, &doc)) return;
  const bool has_metadata = jobapi::HasValue(doc.root(), "metadata");
  auto saved = m.UpdateTrack(c.Param("slug"), c.Param("trackId"), [&](Track& t) -> Status {
    if (!body.title.empty()) t.title = body.title;
    if (body.chapter_number > 0) t.chapter_number = body.chapter_number;
    if (!body.media_type.empty()) {
      t.media_type = titles::NormalizeMediaType(body.media_type);
      titles::SkipDocumentWork(t);
    }
    if (!body.description.empty()) t.description = body.description;
    if (!body.cover_image.empty()) t.cover_image = body.cover_image;
    if (has_metadata) t.metadata = body.metadata;
    if (body.duration > 0) t.duration = body.duration;
    return Ok();
  });
  if (!saved) return ErrorAnswer(c, app::EditFailure(saved.error()));
  DataAnswer(c, 200, *saved);
}

}  // namespace tidemill::api
