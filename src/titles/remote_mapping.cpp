/*
 * Turns the platform's JSON records into project metadata and tracks. The small readers at the top
 * take a possibly null object and return an empty value for a member that is missing or of the
 * wrong type, so the extractors above them can try several spellings of a key without checks of
 * their own. vantyrTitleToProject and remoteItemsToTracks combine the extractors, one for a title
 * and one for its list of items. Nothing is reported as an error: what cannot be read becomes an
 * empty field or a default.
 */
#include "titles/remote_mapping.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "base/uuid.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::titles {

namespace {

using Json = nlohmann::json;

// Accepts null, so look-ups can be chained: Get(Get(rels, k), "data") is null as soon as one step
// is missing. A member holding JSON null still gives a non-null pointer, which is why callers test
// the type as well.
const Json* Get(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// A text member, untrimmed; "" when absent or of another type.
std::string Text(const Json* object, std::string_view key) {
  const Json* v = Get(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool IsBlank(std::string_view s) { return str::TrimSpace(s).empty(); }

// A float in fixed notation with the fewest digits that read back as the
// same value, never an exponent ("1500000", "0.25").
std::string PlainNumber(double v) {
  // The result code is not checked because the buffer holds every double: the largest need 309
  // digits before the point, and the tiniest fewer than 330 characters in all.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// The whole part of a number, clamped to the 64-bit range.
int64_t WholePart(double v) {
  // Converting NaN or a value out of range to an integer is undefined, so these are caught first.
  // The limit 9.2e18 lies just below 2^63, so the clamp sets in slightly early.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Returns the text untrimmed, and a text of blanks counts as found; remoteAttrString trims first
// and would move on.
std::string FirstText(const Json* attrs, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (std::string v = Text(attrs, k); !v.empty()) return v;
  }
  return "";
}

// The flag reader: a boolean decides; a non-zero number or a text "true"
// (any case) or "1" says true; anything else moves on.
bool Flag(const Json* attrs, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* v = Get(attrs, k);
    if (v == nullptr) continue;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) {
      // A zero leaves the decision to the next spelling, while a false ends the search: 0 followed
      // by true gives true, false followed by true gives false.
      if (v->get<double>() != 0) return true;
      continue;
    }
    if (v->is_string()) {
      const std::string s = v->get<std::string>();
      if (str::EqualFold(s, "true") || s == "1") return true;
    }
  }
  return false;
}

// The first relationship among `keys` whose data is one object with a
// non-empty text id.
std::string RelationshipID(const Json* rels, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* data = Get(Get(rels, k), "data");
    if (data == nullptr || !data->is_object()) continue;
    if (std::string id = Text(data, "id"); !id.empty()) return id;
  }
  return "";
}

// A date that does not normalize under one key does not hide a usable one under a later key.
std::string extractRemotePublishedAt(const Json* attrs) {
  for (std::string_view k : {"publishedAt", "published_at", "published", "publication_date", "publicationDate"}) {
    if (std::string d = NormalizePublicationDate(Text(attrs, k)); !d.empty()) return d;
  }
  return "";
}

// Zero stands for "not stated", and applyRemoteShell then keeps the local count. A fraction loses
// its decimals, so 1200.7 gives 1200.
int64_t extractRemoteWordCount(const Json* attrs) {
  for (std::string_view k : {"wordCount", "word_count"}) {
    const Json* v = Get(attrs, k);
    if (v == nullptr) continue;
    if (v->is_number_integer()) {
      if (v->get<int64_t>() > 0) return v->get<int64_t>();
    } else if (v->is_number()) {
      if (double d = v->get<double>(); d > 0) return WholePart(d);
    } else if (v->is_string()) {
      long long n = 0;
      if (str::ParseInt(str::TrimSpace(v->get<std::string>()), n) && n > 0) return n;
    }
  }
  return 0;
}

// Adds references found under relationship `rel` and the attribute keys.
std::vector<models::TitleReference> extractRemoteReferences(const Json* attrs, const Json* rels, std::string_view rel,
                                                            std::initializer_list<std::string_view> keys) {
  std::vector<models::TitleReference> out;
  // Shared by both sources, so an id is listed once. The relationship is read first, and its
  // entry, name included, wins over an attribute with the same id.
  std::set<std::string> seen;
  auto add = [&](std::string_view id, std::string name) {
    std::string trimmed = str::TrimSpace(id);
    if (trimmed.empty() || !seen.insert(trimmed).second) return;
    out.push_back(models::TitleReference{.id = std::move(trimmed), .uuid = "", .name = std::move(name)});
  };
  if (const Json* data = Get(Get(rels, rel), "data")) {
    if (data->is_object()) {
      add(Text(data, "id"), Text(data, "name"));
    } else if (data->is_array()) {
      for (const Json& e : *data) {
        if (e.is_object()) add(Text(&e, "id"), Text(&e, "name"));
      }
    }
  }
  for (std::string_view k : keys) {
    const Json* v = Get(attrs, k);
    if (v == nullptr) continue;
    if (v->is_object()) {
      add(Text(v, "id"), str::FirstNonEmpty({Text(v, "name"), Text(v, "title")}));
    } else if (v->is_array()) {
      for (const Json& e : *v) {
        if (e.is_object()) {
          add(Text(&e, "id"), str::FirstNonEmpty({Text(&e, "name"), Text(&e, "title"), Text(&e, "label")}));
        } else if (e.is_string()) {
          add(e.get<std::string>(), "");
        }
      }
    } else if (v->is_string()) {
      // A bare text is taken as an id without a name.
      add(v->get<std::string>(), "");
    }
  }
  return out;
}

// Works like extractRemoteReferences: relationship entries come first, and a repeated or blank id
// is dropped. A person with a blank role becomes an "author".
std::vector<models::TitlePerson> extractRemotePeople(const Json* attrs, const Json* rels) {
  std::vector<models::TitlePerson> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view id, std::string_view name, std::string_view role) {
    std::string trimmed = str::TrimSpace(id);
    if (trimmed.empty() || !seen.insert(trimmed).second) return;
    std::string r = str::TrimSpace(role);
    out.push_back(models::TitlePerson{.id = std::move(trimmed),
                                      .uuid = "",
                                      .name = str::TrimSpace(name),
                                      .role = r.empty() ? "author" : std::move(r),
                                      .email = ""});
  };
  auto from_relationship = [&](const Json& e) {
    const Json* meta = Get(&e, "meta");
    // The role of a related person sits in its meta object. If meta is there but has no role, the
    // empty text passed on is turned into "author" by add.
    std::string role = meta != nullptr && meta->is_object() ? Text(meta, "role") : "author";
    add(Text(&e, "id"), Text(&e, "name"), role);
  };
  if (const Json* data = Get(Get(rels, "people"), "data")) {
    if (data->is_object()) {
      from_relationship(*data);
    } else if (data->is_array()) {
      for (const Json& e : *data) {
        if (e.is_object()) from_relationship(e);
      }
    }
  }
  auto from_attribute = [&](const Json& e) {
    add(Text(&e, "id"), str::FirstNonEmpty({Text(&e, "name"), Text(&e, "title")}),
        str::FirstNonEmpty({Text(&e, "role"), "author"}));
  };
  for (std::string_view k : {"people", "person_ids", "person_id"}) {
    const Json* v = Get(attrs, k);
    if (v == nullptr) continue;
    if (v->is_object()) {
      from_attribute(*v);
    } else if (v->is_array()) {
      for (const Json& e : *v) {
        if (e.is_object()) {
          from_attribute(e);
        } else if (e.is_string()) {
          add(e.get<std::string>(), "", "author");
        }
      }
    }
  }
  return out;
}

// A substring test on the lower-cased text, so that "EPUB 3" and "application/pdf" both match.
bool looksLikeEbookContentType(std::string_view content_type) {
  const std::string t = str::ToLower(str::TrimSpace(content_type));
  for (std::string_view w : {"ebook", "epub", "pdf", "document"}) {
    if (str::Contains(t, w)) return true;
  }
  return false;
}

// Asks the attributes first and the record's own type second. Within one candidate the document
// words are tested before audio and video, so "audio ebook" is a document. An empty result leaves
// the choice of a default to the caller.
std::string detectRemoteMediaType(const Json& record, const Json* attrs) {
  for (const std::string& candidate :
       {remoteAttrString(*attrs, {"media_type", "type", "mediaType", "format", "mime_type", "content_type"}),
        Text(&record, "type")}) {
    const std::string c = str::ToLower(candidate);
    if (IsDocumentMediaType(c) || str::Contains(c, "epub") || str::Contains(c, "pdf") || str::Contains(c, "ebook")) {
      return "document";
    }
    if (str::Contains(c, "audio")) return "audio";
    if (str::Contains(c, "video")) return "video";
  }
  // The look-up above stops at the first key with a value, so a type of "chapter" can hide a
  // format of "epub3". Reading the format alone still finds the document.
  const std::string format = str::ToLower(remoteAttrString(*attrs, {"format"}));
  if (format == "epub3" || format == "epub2" || format == "pdf") return "document";
  return std::string();  // the record does not say
}

// A key is set only when the record has a value for it, so absent details leave no empty entries
// behind.
std::map<std::string, std::string> extractRemoteTrackMetadata(const Json& attrs) {
  std::map<std::string, std::string> m;
  const std::string url = remoteAttrString(
      attrs, {"url", "file_url", "media_url", "playback_url", "master_url", "hls_url", "playlist_url", "path"});
  if (!url.empty()) m["remote_playback_url"] = url;
  const std::string format = remoteAttrString(attrs, {"format"});
  if (!format.empty()) m["format"] = format;
  // Either sign is enough: the stated format, or a playlist ending anywhere in the address, even
  // with a query after it. The address is lower-cased for this test but stored as it came.
  if (str::EqualFold(format, "hls") || str::Contains(str::ToLower(url), ".m3u8")) m["delivery_format"] = "hls";
  if (std::string lang = remoteAttrString(attrs, {"language", "lang"}); !lang.empty()) m["language"] = lang;
  if (const Json* pc = Get(&attrs, "page_count")) {
    if (pc->is_number()) {
      m["page_count"] = std::to_string(WholePart(pc->get<double>()));
    } else if (pc->is_string() && !IsBlank(pc->get<std::string>())) {
      m["page_count"] = str::TrimSpace(pc->get<std::string>());
    }
  }
  return m;
}

// One is added to "order", so order 0 becomes chapter 1, and it wins over the other keys. A
// positive chapter_number or track_number is used as it is; failing these, the record's place in
// the list counts.
int64_t ChapterNumber(const Json& attrs, size_t position) {
  if (const Json* order = Get(&attrs, "order"); order != nullptr && order->is_number()) {
    return WholePart(order->get<double>()) + 1;
  }
  for (std::string_view k : {"chapter_number", "track_number"}) {
    if (const Json* v = Get(&attrs, k); v != nullptr && v->is_number() && v->get<double>() > 0) {
      return WholePart(v->get<double>());
    }
  }
  return static_cast<int64_t>(position);
}

}  // namespace

bool IsWebURL(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The order of the keys is the order of preference. A number ends the search and is written
// without an exponent, while a blank text or another type moves on to the next key.
std::string remoteAttrString(const RemoteRecord& attributes, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* v = Get(&attributes, k);
    if (v == nullptr) continue;
    if (v->is_number()) return PlainNumber(v->get<double>());
    if (v->is_string()) {
      if (std::string t = str::TrimSpace(v->get<std::string>()); !t.empty()) return t;
    }
  }
  return "";
}

std::string extractRemoteISBN(const RemoteRecord& attributes) {
  if (!attributes.is_object()) return "";
  for (std::string_view k : {"isbn", "isbn13", "isbn_13", "ISBN", "ean", "ean13"}) {
    const Json* v = Get(&attributes, k);
    if (v == nullptr) continue;
    std::string isbn;
    if (v->is_string()) {
      isbn = NormalizeISBN(v->get<std::string>());
    } else if (v->is_number()) {
      // Written without point or exponent, so the number 9780306406157 gives just those 13 digits.
      // Integers of that length are exact in a double, whose limit for this is 2^53, about 9.0e15.
      isbn = NormalizeISBN(fmt::format("{:.0f}", v->get<double>()));
    }
    if (!isbn.empty()) return isbn;
  }
  return "";
}

// Takes either a bare address or an image object. In an object "src" wins, then the sizes in the
// listed order; a text that is not a web address is passed over.
std::string extractRemoteCoverURL(const RemoteRecord& value) {
  auto web = [](std::string s) { return IsWebURL(s) ? s : std::string(); };
  if (value.is_string()) return web(value.get<std::string>());
  if (!value.is_object()) return "";
  if (std::string src = web(Text(&value, "src")); !src.empty()) return src;
  const Json* sizes = Get(&value, "sizes");
  for (std::string_view k : {"300", "500", "150"}) {
    if (std::string s = web(Text(sizes, k)); !s.empty()) return s;
  }
  return "";
}

models::TitleProjectMetadata vantyrTitleToProject(const RemoteRecord& record, std::string_view app_id,
                                                  std::string_view app_name) {
  models::TitleProjectMetadata p;
  p.preset = "streaming";
  const Json* attrs = Get(&record, "attributes");
  // A member that is not an object is treated as missing, so from here on a null test is enough
  // before attrs is dereferenced. A record without attributes still yields a project with its id
  // and app.
  if (attrs != nullptr && !attrs->is_object()) attrs = nullptr;
  const Json* rels = Get(&record, "relationships");
  if (rels != nullptr && !rels->is_object()) rels = nullptr;

  p.remote_id = Text(&record, "id");
  p.remote_uuid = Text(attrs, "uuid");
  p.app_id = std::string(app_id);
  p.app_name = std::string(app_name);
  p.title = Text(attrs, "title");
  p.subtitle = Text(attrs, "subtitle");
  const Json* status = Get(attrs, "status");
  p.status = DefaultTitleStatus(status != nullptr && status->is_string() ? status->get<std::string>() : "draft");
  p.description = Text(attrs, "description");
  if (p.description.empty()) p.description = Text(attrs, "content");
  if (attrs != nullptr) p.isbn = extractRemoteISBN(*attrs);
  p.published_at = extractRemotePublishedAt(attrs);
  p.word_count = extractRemoteWordCount(attrs);
  p.content_type = FirstText(attrs, {"content_type_display_name", "content_type"});
  if (p.content_type.empty()) p.content_type = Text(attrs, "type");
  p.content_type_id = Text(attrs, "content_type_id");
  // The relationship is asked only when the attributes name no content type id.
  if (p.content_type_id.empty()) p.content_type_id = RelationshipID(rels, {"content-type", "content_type"});
  p.is_purchasable = Flag(attrs, {"is_purchasable", "isPurchasable"});
  p.is_subscription = Flag(attrs, {"is_subscription", "isSubscription"});
  // Only web addresses count as covers: a text of another form would be
  // read as a file of the project, or sent on to the platform as one.
  for (std::string_view k : {"cover_url", "cover_image_url"}) {
    if (std::string url = Text(attrs, k); IsWebURL(url)) {
      p.cover_image = std::move(url);
      break;
    }
  }
  if (p.cover_image.empty()) {
    // Reached only when neither cover key held a web address.
    if (const Json* image = Get(attrs, "image")) p.cover_image = extractRemoteCoverURL(*image);
  }
  p.categories = extractRemoteReferences(attrs, rels, "categories", {"category_ids", "category_id"});
  p.tags = extractRemoteReferences(attrs, rels, "tags", {"tag_ids", "tag_id"});
  p.people = extractRemotePeople(attrs, rels);
  if (std::string series_id = RelationshipID(rels, {"series"}); !series_id.empty()) {
    // RelationshipID gives only the id, so the name is read in a second pass, with null attributes
    // to keep it to the relationship. The list is empty when the id is all blanks, hence the guard
    // on front().
    auto named = extractRemoteReferences(nullptr, rels, "series", {});
    p.series = models::TitleReference{
        .id = std::move(series_id), .uuid = "", .name = named.empty() ? std::string() : named.front().name};
  }
  if (attrs != nullptr) p.series_no = remoteAttrString(*attrs, {"series_no", "seriesNo", "series_number"});
  if (std::string imprint = Text(attrs, "imprint"); !imprint.empty()) p.extra["imprint"] = std::move(imprint);
  // Has to follow the reading of the content type; it replaces the "streaming" preset set at the
  // start.
  if (IsDocumentMediaType(p.content_type) || looksLikeEbookContentType(p.content_type)) p.preset = "document";
  return p;
}

// Every record yields one track with a fresh local id, so converting the same records twice gives
// different ids. Tracks are to be matched by their chapter and media ids, as
// SyncRemoteTrackMetadata does.
std::vector<models::TitleTrack> remoteItemsToTracks(const std::vector<RemoteRecord>& records,
                                                   UnstatedMediaType unstated) {
  const Time now = Time::Now();
  // Stands in for missing attributes so that attrs is never null in the loop. It is declared
  // outside because attrs may point to it.
  const Json empty = Json::object();
  std::vector<models::TitleTrack> tracks;
  tracks.reserve(records.size());
  size_t position = 0;
  for (const Json& record : records) {
    ++position;
    const Json* attrs = Get(&record, "attributes");
    if (attrs == nullptr || !attrs->is_object()) attrs = &empty;

    models::TitleTrack t;
    t.id = NewUUID();
    t.chapter_number = ChapterNumber(*attrs, position);
    t.media_type = detectRemoteMediaType(record, attrs);
    // Otherwise the type stays empty, and SyncRemoteTrackMetadata then keeps the media type of a
    // matching local track.
    if (t.media_type.empty() && unstated == UnstatedMediaType::kVideo) t.media_type = "video";
    const bool document = IsDocumentMediaType(t.media_type);
    t.remote_media_id = remoteAttrString(*attrs, {"media_id"});
    if (t.remote_media_id.empty()) t.remote_media_id = Text(Get(Get(Get(&record, "relationships"), "media"), "data"), "id");
    // The last resort for the media id: a record whose own type contains "media" is itself the
    // media. Its id then serves as both media id and chapter id.
    if (t.remote_media_id.empty() && str::Contains(str::ToLower(Text(&record, "type")), "media")) {
      t.remote_media_id = Text(&record, "id");
    }
    t.title = remoteAttrString(*attrs, {"title", "name", "chapter_title"});
    // Uses the chapter number, which must be set by now: order 4 without a title gives "Chapter
    // 5".
    if (t.title.empty()) t.title = fmt::format("Chapter {}", t.chapter_number);
    t.description = remoteAttrString(*attrs, {"description"});
    t.remote_chapter_id = Text(&record, "id");
    t.transcode_status = document ? models::kTrackSkipped : models::kTrackCompleted;
    // A media id is taken as the sign that the platform already has the media, so no upload is
    // due.
    t.upload_status = t.remote_media_id.empty() ? models::kTrackPending : models::kTrackCompleted;
    t.analyze_status = document ? models::kTrackSkipped : models::kTrackPending;
    t.metadata = extractRemoteTrackMetadata(*attrs);
    if (const Json* d = Get(attrs, "duration"); d != nullptr && d->is_number()) {
      t.duration = d->get<double>();
    } else if (std::string text = remoteAttrString(*attrs, {"duration"}); !text.empty()) {
      double v = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      // The text must be a number to its last character: "12.5" is taken, while "12:30" stops at
      // the colon and leaves the duration unset.
      if (res.ec == std::errc() && res.ptr == text.data() + text.size()) t.duration = v;
    }
    t.created_at = now;
    t.updated_at = now;
    tracks.push_back(std::move(t));
  }
  // Stable, so records with the same chapter number keep the order in which the platform listed
  // them.
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const models::TitleTrack& a, const models::TitleTrack& b) { return a.chapter_number < b.chapter_number; });
  return tracks;
}

}  // namespace tidemill::titles
