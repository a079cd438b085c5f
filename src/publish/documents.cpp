/*
 * Builds the JSON documents that describe a project's title, its series link and its chapters to
 * the platform. Small readers settle each value first, often from a project field with a fallback
 * in the free-form extra or metadata maps, and return an empty text or 0 when nothing usable is
 * found. The builders then leave such optional values out instead of sending blanks. The full
 * title document and the scalars document share one helper, so those attributes stay the same in
 * both. No state is kept between calls, and the disk is touched only to read a document track's
 * sidecar.
 */
#include "publish/documents.h"

#include <cmath>

#include "base/files.h"
#include "base/filepath.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "publish/names.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::publish {

namespace {

// A missing key and a blank value both come back as "", so callers treat them alike.
std::string ExtraTrimmed(const Project& p, const std::string& key) {
  auto it = p.extra.find(key);
  return it == p.extra.end() ? std::string() : str::TrimSpace(it->second);
}

std::string MetaTrimmed(const Track& t, const std::string& key) {
  auto it = t.metadata.find(key);
  return it == t.metadata.end() ? std::string() : str::TrimSpace(it->second);
}

// References without an id are dropped. The result may be an empty array, which the callers test
// for to leave the whole relationship out.
vantyr::Value RefList(const std::vector<models::TitleReference>& refs, std::string_view type) {
  vantyr::Value data = vantyr::Value::array();
  for (const auto& r : refs) {
    if (r.id.empty()) continue;
    data.push_back({{"type", type}, {"id", r.id}});
  }
  return data;
}

// The attributes shared by the title and scalars documents.
void PutScalarAttributes(const Project& p, vantyr::Value& attrs) {
  if (auto s = projectSubtitle(&p); !s.empty()) attrs["subtitle"] = s;
  if (auto isbn = titles::NormalizeISBN(p.isbn); !isbn.empty()) attrs["isbn"] = isbn;
  if (auto d = str::TrimSpace(p.published_at); !d.empty()) attrs["publishedAt"] = d;
  if (auto wc = projectWordCount(&p); wc > 0) attrs["wordCount"] = wc;
  if (auto imprint = ExtraTrimmed(p, "imprint"); !imprint.empty()) attrs["imprint"] = imprint;
  if (auto no = projectSeriesNo(p); !no.empty()) attrs["series_no"] = no;
}

}  // namespace

std::string projectSubtitle(const Project* project) {
  if (project == nullptr) return "";
  std::string s = str::TrimSpace(project->subtitle);
  return s.empty() ? ExtraTrimmed(*project, "subtitle") : s;
}

// Gives 0 for text that is no number, for zero and for negatives, so 0 can mean "unknown": " 1200
// " gives 1200, "-5" gives 0.
int64_t parsePositiveInt(std::string_view text) {
  std::string t = str::TrimSpace(text);
  long long n = 0;
  if (!str::ParseInt(t, n) || n <= 0) return 0;
  return n;
}

// Tries the project's own count, then the metadata of one track, then the project's extra map; the
// first positive number wins.
int64_t projectWordCount(const Project* project) {
  if (project == nullptr) return 0;
  if (project->word_count > 0) return project->word_count;
  const Track* pick = nullptr;
  for (const auto& t : project->tracks) {
    // Picks the lowest positive chapter number: of chapters 3, 1 and 2 it takes 1. On equal
    // numbers the earlier track stays.
    if (t.chapter_number > 0 && (pick == nullptr || t.chapter_number < pick->chapter_number)) pick = &t;
  }
  // No track has a chapter number, so the first in the list stands in.
  if (pick == nullptr && !project->tracks.empty()) pick = &project->tracks.front();
  if (pick != nullptr) {
    if (auto it = pick->metadata.find("word_count"); it != pick->metadata.end()) {
      // A count that is no positive number is passed over, and the extra map still gets its turn.
      if (int64_t n = parsePositiveInt(it->second); n > 0) return n;
    }
  }
  auto it = project->extra.find("word_count");
  return it == project->extra.end() ? 0 : parsePositiveInt(it->second);
}

std::string formatChapterDuration(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also gives "0".
  if (!(seconds > 0)) return "0";
  return textform::FormatFloat(seconds, 'f');
}

// The fallback is tried on the result of VantyrSeriesNo, not on the raw field, so a series number
// which that function turns into "" does not hide the one in extra.
std::string projectSeriesNo(const Project& project) {
  std::string no = VantyrSeriesNo(project.series_no);
  if (no.empty()) {
    auto it = project.extra.find("series_number");
    if (it != project.extra.end()) no = VantyrSeriesNo(it->second);
  }
  return no;
}

std::string projectSeriesName(const Project& project) {
  std::string name = project.series ? str::TrimSpace(project.series->name) : std::string();
  return name.empty() ? ExtraTrimmed(project, "series") : name;
}

// Reads the track's sidecar, preferring "sidecar_abs" to "sidecar_path" and joining a relative
// path to the project folder. A missing path, folder or file and unusable content all give
// nullopt, so the chapter is sent without a sidecar rather than failing.
std::optional<vantyr::Value> loadSidecarJSON(const Track* track, std::string_view project_dir) {
  if (track == nullptr || track->metadata.empty()) return std::nullopt;
  std::string path = MetaTrimmed(*track, "sidecar_abs");
  if (path.empty()) path = MetaTrimmed(*track, "sidecar_path");
  if (path.empty() || project_dir.empty()) return std::nullopt;
  if (!path.starts_with('/')) path = filepath::Join(std::string(project_dir), path);
  // Stored paths, absolute ones too, name files of this project only: the
  // sidecar's content goes to the platform.
  if (!files::IsWithin(std::string(project_dir), path)) return std::nullopt;
  auto text = files::ReadFile(path);
  if (!text) return std::nullopt;
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, which the
  // next line refuses along with arrays and plain values.
  vantyr::Value doc = vantyr::Value::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

Document buildTitlePayload(const Project& p, std::string_view image_url) {
  vantyr::Value attrs = vantyr::Value::object();
  attrs["title"] = p.title;
  // A title without a description sends its name as the content, so the attribute is filled
  // whenever the title is.
  attrs["content"] = p.description.empty() ? p.title : p.description;
  attrs["status"] = titles::DefaultTitleStatus(p.status);
  attrs["is_purchasable"] = p.is_purchasable;
  attrs["is_subscription"] = p.is_subscription;
  // The title's image is an object with "src", while the chapter document below sends the URL as
  // plain text.
  if (!image_url.empty()) attrs["image"] = {{"src", image_url}};
  if (!p.app_id.empty()) attrs["app_id"] = p.app_id;
  if (!p.remote_uuid.empty()) attrs["uuid"] = p.remote_uuid;
  PutScalarAttributes(p, attrs);

  vantyr::Value rels = vantyr::Value::object();
  if (!p.content_type_id.empty()) {
    rels["content-type"] = {{"data", {{"type", "content-types"}, {"id", p.content_type_id}}}};
  }
  if (auto cats = RefList(p.categories, "categories"); !cats.empty()) rels["categories"] = {{"data", cats}};
  if (auto tags = RefList(p.tags, "tags"); !tags.empty()) rels["tags"] = {{"data", tags}};
  vantyr::Value recs = vantyr::Value::array();
  int64_t order = 0;
  for (const auto& r : p.recommendations) {
    std::string id = str::TrimSpace(r.id);
    // Ids starting with "local:" are left out of the document. The order number grows only for
    // kept entries: "7", "local:x", "9" give 7 order 1 and 9 order 2, without a gap.
    if (id.empty() || id.starts_with("local:")) continue;
    recs.push_back({{"type", "titles"}, {"id", id}, {"meta", {{"order", ++order}}}});
  }
  if (!recs.empty()) rels["recommendations"] = {{"data", recs}};

  vantyr::Value resource = {{"type", "titles"}, {"attributes", std::move(attrs)}};
  // Present only for a title that already has a platform id.
  if (!p.remote_id.empty()) resource["id"] = p.remote_id;
  if (!rels.empty()) resource["relationships"] = std::move(rels);
  return {{"data", std::move(resource)}};
}

// Covers only the simple attributes, without relationships, description or image. It addresses an
// existing title, so there is no document without a platform id. The two flags are sent even when
// false.
std::optional<Document> buildTitleScalarsPayload(const Project& p) {
  std::string id = str::TrimSpace(p.remote_id);
  if (id.empty()) return std::nullopt;
  vantyr::Value attrs = {{"is_purchasable", p.is_purchasable}, {"is_subscription", p.is_subscription}};
  PutScalarAttributes(p, attrs);
  return Document{{"data", {{"type", "titles"}, {"id", id}, {"attributes", std::move(attrs)}}}};
}

// Needs the platform ids of both title and series, else nullopt. The series name travels as "meta"
// of the link, while the number is an attribute of the title, since it is the title's place in the
// series.
std::optional<Document> buildTitleSeriesLinkPayload(const Project& p) {
  std::string id = str::TrimSpace(p.remote_id);
  if (id.empty() || !p.series) return std::nullopt;
  std::string series_id = str::TrimSpace(p.series->id);
  if (series_id.empty()) return std::nullopt;
  vantyr::Value data = {{"type", "series"}, {"id", series_id}};
  if (auto name = projectSeriesName(p); !name.empty()) data["meta"] = {{"name", name}};
  vantyr::Value resource = {{"type", "titles"}, {"id", id}, {"relationships", {{"series", {{"data", data}}}}}};
  if (auto no = projectSeriesNo(p); !no.empty()) resource["attributes"] = {{"series_no", no}};
  return Document{{"data", std::move(resource)}};
}

// Serves creates and updates alike: the document carries an id only if the track has one, so after
// a create the caller must set it on the track before building the cover update.
Document buildChapterPayload(const Project* project, const Track& track, std::string_view image_url,
                             const ChapterDocumentContext& ctx) {
  std::string name = str::TrimSpace(track.title);
  // A blank title becomes, for example, "Chapter 4" from the chapter number.
  if (name.empty()) name = "Chapter " + std::to_string(track.chapter_number);
  const bool document = titles::IsDocumentMediaType(track.media_type);
  // The order counts from zero: chapter 1 gives 0, chapter 5 gives 4, and an unnumbered chapter is
  // held at 0 instead of going negative. The duration is sent as text, "0" for documents, whatever
  // the track holds.
  vantyr::Value attrs = {
      {"name", name},
      {"description", track.description},
      {"media_id", track.remote_media_id},
      {"title_id", project != nullptr ? str::TrimSpace(project->remote_id) : std::string()},
      {"order", std::max<int64_t>(track.chapter_number - 1, 0)},
      {"status", "active"},
      {"published_at", ctx.now.UTC().FormatSeconds()},
      {"is_preview", false},
      {"duration", document ? std::string("0") : formatChapterDuration(track.duration)},
  };
  if (!image_url.empty()) attrs["image"] = std::string(image_url);
  if (document && !track.metadata.empty()) {
    // Each pair is the attribute's name and the metadata key it is read from; they differ for
    // some, as "source_sha256" is sent as "epub_source_sha256". Blank values are left out.
    for (auto [attr, key] : {std::pair{"format", "format"}, std::pair{"language", "language"},
                             std::pair{"epub_original_url", "original_url"},
                             std::pair{"optimizer_version", "optimizer_version"},
                             std::pair{"epub_source_sha256", "source_sha256"},
                             std::pair{"epub_normalized_sha256", "normalized_sha256"}}) {
      if (auto v = MetaTrimmed(track, key); !v.empty()) attrs[attr] = v;
    }
    long long pages = 0;
    // Sent as a number, and only when the text parses; otherwise the attribute is absent.
    if (str::ParseInt(MetaTrimmed(track, "page_count"), pages)) attrs["page_count"] = pages;
    if (auto sidecar = loadSidecarJSON(&track, ctx.project_dir)) attrs["epub_sidecar"] = std::move(*sidecar);
  }
  // The media id is given both as an attribute and as a relationship, the two places
  // findRemoteChapterIDByMedia searches when it looks for an existing chapter.
  vantyr::Value resource = {{"type", "chapters"},
                            {"attributes", std::move(attrs)},
                            {"relationships", {{"media", {{"data", {{"type", "media"}, {"id", track.remote_media_id}}}}}}}};
  if (!track.remote_chapter_id.empty()) resource["id"] = track.remote_chapter_id;
  return {{"data", std::move(resource)}};
}

}  // namespace tidemill::publish
