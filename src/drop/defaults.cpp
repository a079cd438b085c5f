/*
 * Turns one drop entry and the operator's batch options into changes on a title project. The
 * resolve functions look up a row's codes, tags, series and people in the request's tables, first
 * by normalized key and then by the trimmed text, and return references that applyDropMetadataTo
 * stores. The two functions ending in To edit a record in hand; their namesakes run the same edit
 * inside one UpdateProject. When both apply, metadata goes first and batch defaults second, so a
 * batch status or content type overrides what the metadata step left.
 */
#include "drop/defaults.h"

#include <set>

#include "base/strings.h"
#include "drop/mappings.h"
#include "titles/rules.h"

namespace tidemill::drop {

namespace {

using models::TitlePerson;
using models::TitleReference;

// The entry under `key`, else under `as_written`.
const TitleReference* Lookup(const ReferenceTable& table, const std::string& key, const std::string& as_written) {
  // The normalized key wins when both forms are present. The result points into the table, so it
  // is valid only while that table is alive and the entry stays in it.
  if (auto it = table.find(key); it != table.end()) return &it->second;
  if (auto it = table.find(as_written); it != table.end()) return &it->second;
  return nullptr;
}

// Copies with blanks stripped, so that ids differing only in surrounding spaces count as the same
// id in the duplicate checks.
TitleReference Trimmed(const TitleReference& r) {
  return {str::TrimSpace(r.id), str::TrimSpace(r.uuid), str::TrimSpace(r.name)};
}

// A project's document preset: "streaming" is the default of media titles.
void EnsureDocumentPreset(titles::Project& p) {
  if (p.preset.empty() || p.preset == "streaming") p.preset = "document";
}

}  // namespace

std::string dropImportStatus(std::string_view batch_status, std::initializer_list<std::string_view> fallbacks) {
  // A batch status that is not blank settles the matter here, whatever its wording; the fallbacks
  // are not consulted.
  if (!str::TrimSpace(batch_status).empty()) return titles::DefaultTitleStatus(batch_status);
  for (std::string_view f : fallbacks) {
    // An empty mapping means the word is no publishing status, so the next fallback gets its turn.
    if (std::string s = mapPublishingStatus(f); !s.empty()) return s;
  }
  return "draft";
}

std::vector<TitleReference> resolveDropCategories(const std::vector<std::string>& codes,
                                                  const ReferenceTable& categories) {
  std::vector<TitleReference> out;
  if (codes.empty() || categories.empty()) return out;
  std::set<std::string> ids;
  for (const auto& code : codes) {
    const TitleReference* ref = Lookup(categories, NormalizeBISAC(code), str::TrimSpace(code));
    if (ref == nullptr) continue;
    TitleReference r = Trimmed(*ref);
    // Keeps the first reference for each id, in the order of the codes. Two codes that both lead
    // to id "7" give one entry, and a reference without an id is dropped because nothing could
    // link to it.
    if (r.id.empty() || !ids.insert(r.id).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<TitleReference> resolveDropTags(const std::vector<std::string>& tags, const ReferenceTable& table) {
  std::vector<TitleReference> out;
  if (tags.empty() || table.empty()) return out;
  std::set<std::string> ids;
  for (const auto& raw : tags) {
    const std::string tag = str::TrimSpace(raw);
    if (tag.empty()) continue;
    const TitleReference* ref = Lookup(table, NormalizeTagName(tag), tag);
    if (ref == nullptr) continue;
    TitleReference r = Trimmed(*ref);
    if (r.id.empty() || !ids.insert(r.id).second) continue;
    // The table matched but holds no name, so the sheet's spelling stands in.
    if (r.name.empty()) r.name = tag;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<TitleReference> resolveDropSeries(std::string_view name, const ReferenceTable& table) {
  const std::string series = str::TrimSpace(name);
  if (series.empty()) return std::nullopt;
  const TitleReference* ref = Lookup(table, NormalizeSeriesName(series), series);
  // Unlike an unknown tag or category, which is skipped, an unknown series comes back with only
  // its name set; its id and uuid are empty.
  if (ref == nullptr) return TitleReference{.name = series};
  TitleReference r = Trimmed(*ref);
  if (r.name.empty()) r.name = series;
  return r;
}

std::vector<TitlePerson> resolveDropPeople(const std::vector<DropContributor>& contributors,
                                           const ReferenceTable& people) {
  std::vector<TitlePerson> out;
  std::set<std::string> keys;
  for (const auto& c : contributors) {
    TitlePerson person;
    person.name = str::TrimSpace(c.name);
    if (person.name.empty()) continue;
    person.role = str::TrimSpace(c.role);
    if (person.role.empty()) person.role = "author";
    if (!people.empty()) {
      const TitleReference* ref = Lookup(people, NormalizePersonName(person.name), person.name);
      // A match without an id is ignored as a whole, so the person stays as the sheet names them,
      // with no id.
      if (ref != nullptr && !str::TrimSpace(ref->id).empty()) {
        TitleReference r = Trimmed(*ref);
        person.id = r.id;
        person.uuid = r.uuid;
        if (!r.name.empty()) person.name = r.name;
      }
    }
    // The role is not part of the key: the same person listed as author and then as editor is kept
    // once, as author. Keying by id first also merges two spellings that resolve to one platform
    // person.
    const std::string key = !person.id.empty() ? person.id : NormalizePersonName(person.name);
    if (!keys.insert(key).second) continue;
    out.push_back(std::move(person));
  }
  return out;
}

Result<titles::Project> applyDropBatchDefaults(titles::Manager& manager, const std::string& slug,
                                               const DropImportOptions& options) {
  return manager.UpdateProject(slug, [&options](titles::Project& p) -> Status {
    applyDropBatchDefaultsTo(p, options);
    return Ok();
  });
}

void applyDropBatchDefaultsTo(titles::Project& p, const DropImportOptions& options) {
  // The app id and name only fill gaps; a project that already has them keeps them. The content
  // type and status below replace existing values.
  if (!str::TrimSpace(options.AppID).empty() && str::TrimSpace(p.app_id).empty()) p.app_id = options.AppID;
  if (!str::TrimSpace(options.AppName).empty() && str::TrimSpace(p.app_name).empty()) p.app_name = options.AppName;
  if (!options.ContentType.empty()) {
    p.content_type = options.ContentType;
  } else if (p.content_type.empty()) {
    p.content_type = "ebook";
  }
  if (!options.ContentTypeID.empty()) p.content_type_id = options.ContentTypeID;
  if (!str::TrimSpace(options.Status).empty()) p.status = titles::DefaultTitleStatus(options.Status);
  // False means no change, so a flag already set on the project survives the batch.
  if (options.IsPurchasable) p.is_purchasable = true;
  if (options.IsSubscription) p.is_subscription = true;
  EnsureDocumentPreset(p);
}

Result<titles::Project> applyDropMetadata(titles::Manager& manager, const std::string& slug,
                                          const ReferenceTable& categories, const ReferenceTable& tags,
                                          const ReferenceTable& series, const ReferenceTable& people,
                                          const DropEntry& entry) {
  return manager.UpdateProject(slug, [&](titles::Project& p) -> Status {
    applyDropMetadataTo(p, categories, tags, series, people, entry);
    return Ok();
  });
}

void applyDropMetadataTo(titles::Project& p, const ReferenceTable& categories, const ReferenceTable& tags,
                         const ReferenceTable& series, const ReferenceTable& people, const DropEntry& entry) {
  // An empty sheet field leaves the project's value alone, so a sparse row never erases data.
  if (!entry.title.empty()) p.title = entry.title;
  if (!entry.description.empty()) p.description = entry.description;
  if (!entry.published_at.empty()) p.published_at = entry.published_at;
  if (std::string subtitle = str::TrimSpace(entry.subtitle); !subtitle.empty()) p.subtitle = std::move(subtitle);
  // Filled only when blank, because a project's ISBN is also a key by which the import finds it
  // again.
  if (str::TrimSpace(p.isbn).empty()) p.isbn = titles::NormalizeISBN(entry.isbn);

  // The one status cell is read three independent ways: for subscription access, for purchase
  // access and for the publishing status. A word that one reading does not recognise changes
  // nothing there.
  if (mapAccessSubscription(entry.status).on) p.is_subscription = true;
  if (mapAccessPurchasable(entry.status).on) p.is_purchasable = true;
  if (std::string status = mapPublishingStatus(entry.status); !status.empty()) p.status = std::move(status);

  if (p.content_type.empty()) p.content_type = "ebook";
  EnsureDocumentPreset(p);

  // Keeps the sheet's own wording beside the typed fields, with only the related ISBN normalized.
  // linkRelatedISBNRecommendations later reads "related_isbn" from here. Blank values are skipped,
  // so older entries under these keys remain.
  const std::pair<const char*, std::string> extra[] = {
      {"subtitle", entry.subtitle},
      {"related_isbn", titles::NormalizeISBN(entry.related_isbn)},
      {"publisher", entry.publisher},
      {"imprint", entry.imprint},
      {"language", entry.language},
      {"series", entry.series},
      {"series_number", entry.series_number},
      {"search_tags", entry.search_tags},
      {"published_at", entry.published_at},
  };
  for (const auto& [key, value] : extra) {
    if (std::string v = str::TrimSpace(value); !v.empty()) p.extra[key] = std::move(v);
  }

  // A resolved list replaces the project's whole list instead of being merged into it. If one of
  // three codes is known, the project ends with that single category; if none is known, its
  // present categories stay.
  if (auto resolved = resolveDropPeople(entry.contributors, people); !resolved.empty()) p.people = std::move(resolved);
  if (auto resolved = resolveDropCategories(entry.bisacs, categories); !resolved.empty()) {
    p.categories = std::move(resolved);
  }
  if (auto resolved = resolveDropTags(ParseSearchTags(entry.search_tags), tags); !resolved.empty()) {
    p.tags = std::move(resolved);
  }
  // Only a blank series name leaves the project's series untouched; an unknown name replaces it
  // with a reference that has no id.
  if (auto resolved = resolveDropSeries(entry.series, series)) p.series = std::move(resolved);
  if (std::string number = NormalizeSeriesNumber(entry.series_number); !number.empty()) p.series_no = std::move(number);
}

}  // namespace tidemill::drop
