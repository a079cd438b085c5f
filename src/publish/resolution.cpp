// Resolution of a project's people, series and references against the
// platform app, before its title is written.

#include <cstdlib>
#include <set>
#include <thread>

#include "base/text_form.h"
#include "base/strings.h"
#include "publish/names.h"
#include "publish/publisher.h"
#include "titles/manager.h"
#include "titles/rules.h"
#include "vantyr/client.h"

namespace tidemill::publish {

namespace {

// A record's id as text, trimmed; "" when absent.
std::string RecordID(const vantyr::Value& record) {
  std::string id = str::TrimSpace(vantyr::MemberText(record, "id"));
  // The platform's nil text becomes an empty string here, so callers need only test empty() to
  // skip a record without an id.
  return IsNilID(id) ? std::string() : id;
}

// Reads one attribute as untrimmed text; a missing "attributes" object and an attribute whose text
// is exactly "<nil>" both give "".
std::string AttrText(const vantyr::Value& record, std::string_view key) {
  const vantyr::Value* attrs = vantyr::Member(record, "attributes");
  if (attrs == nullptr) return "";
  std::string t = vantyr::MemberText(*attrs, key);
  return t == "<nil>" ? std::string() : t;
}

std::string SeriesDisplayName(const vantyr::Value& r) { return str::TrimSpace(AttrText(r, "name")); }

std::string ResourceDisplayName(const vantyr::Value& r) {
  std::string name = SeriesDisplayName(r);
  if (!name.empty()) return name;
  const vantyr::Value* attrs = vantyr::Member(r, "attributes");
  if (attrs == nullptr) return "";
  // The first non-blank string wins: a blank "title" beside a "label" of "Essays" gives "Essays".
  // Values of another type are passed over rather than converted.
  for (auto key : {"name", "title", "label"}) {
    const vantyr::Value* v = vantyr::Member(*attrs, key);
    if (v != nullptr && v->is_string()) {
      std::string t = str::TrimSpace(v->get<std::string>());
      if (!t.empty()) return t;
    }
  }
  return "";
}

std::string PersonSurname(const vantyr::Value& r) {
  std::string surname = AttrText(r, "surname");
  return surname.empty() ? AttrText(r, "last_name") : surname;
}

// Trimming after the join means a record with only one of the two name parts yields that part
// without a stray space; "title" is read only when both are blank.
std::string PersonDisplayName(const vantyr::Value& r) {
  std::string name = str::TrimSpace(AttrText(r, "name") + " " + PersonSurname(r));
  return name.empty() ? str::TrimSpace(AttrText(r, "title")) : name;
}

// The id parsed as an integer, when it is one.
std::optional<long long> IntID(std::string_view id) {
  long long n = 0;
  if (!str::ParseInt(id, n)) return std::nullopt;
  return n;
}

}  // namespace

// The first word becomes the given name and the rest the surname, with runs of white space
// collapsed: "A  B C" gives {"A", "B C"}, "A" gives {"A", ""}, and blank text gives two empty
// strings.
std::pair<std::string, std::string> splitPersonName(std::string_view full_name) {
  std::vector<std::string> words;
  std::string word;
  for (char c : str::TrimSpace(full_name)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return {};
  std::string first = words.front();
  words.erase(words.begin());
  return {first, str::Join(words, " ")};
}

// Re-keys a name map by id. One record may stand under several names; emplace keeps the first in
// key order, so the result has one entry for each id.
RefMap titleRefsByID(const RefMap& names) {
  RefMap ids;
  for (const auto& [key, ref] : names) {
    std::string id = str::TrimSpace(ref.id);
    if (!id.empty()) ids.emplace(id, ref);
  }
  return ids;
}

// Carries names learned earlier in a request over to a fresh list. A seed counts only while its id
// is still in `live`, so a remembered name cannot bring back a record that the platform no longer
// lists.
void mergeVerifiedTitleRefsByName(RefMap& live, const RefMap& seeds) {
  std::set<std::string> live_ids;
  for (const auto& [k, ref] : live) live_ids.insert(str::TrimSpace(ref.id));
  for (const auto& [key, seed] : seeds) {
    if (!live_ids.contains(str::TrimSpace(seed.id))) continue;
    auto it = live.find(key);
    // A live entry that has an id wins over the seed of the same name; the seed fills only a
    // missing key or one with a blank id.
    if (it == live.end() || str::TrimSpace(it->second.id).empty()) live[key] = seed;
  }
}

// Blocks the calling thread for kCreatePause unless a pause function was supplied. It runs only
// after a create that returned an id, not after a lookup or an adopted record.
void Publisher::pauseAfterCreate() {
  if (o_.pause) {
    o_.pause(kCreatePause);
  } else {
    std::this_thread::sleep_for(kCreatePause);
  }
}

// Replaces recommendations of the form "local:<slug>" by the platform ids of those projects,
// working on a copy that is saved once at the end.
Result<Project> Publisher::ResolveRecommendationRemoteIDs(const std::string& slug) {
  auto project = o_.manager->LoadProject(slug);
  if (!project) return project;
  std::vector<Reference> recs = project->recommendations;
  bool changed = false;
  for (auto& r : recs) {
    if (!r.id.starts_with("local:")) continue;
    // The prefix "local:" is six characters long, so "local:my-book" loads the project "my-book".
    auto other = o_.manager->LoadProject(r.id.substr(6));
    // A project that cannot be read or has no platform id yet leaves its recommendation in local
    // form, so a later call can still resolve it.
    if (!other || other->remote_id.empty()) continue;
    r = Reference{.id = other->remote_id,
                  .uuid = str::FirstNonEmpty({other->remote_uuid, r.uuid}),
                  .name = str::FirstNonEmpty({other->title, r.name})};
    changed = true;
  }
  if (!changed) return project;
  return o_.manager->UpdateProject(slug, [&](Project& p) -> Status {
    p.recommendations = recs;
    return Ok();
  });
}

Result<RefMap> Publisher::peopleByNameForApp(const std::string& app_id, std::string_view token,
                                             PeopleResolveCache* cache) {
  std::string app = str::TrimSpace(app_id);
  if (cache != nullptr) {
    if (auto it = cache->byApp.find(app); it != cache->byApp.end()) return it->second;
  }
  auto records = o_.client->GetAppResource(app_id, "people", token);
  // A failed listing returns before the cache is written, so the next call asks the platform
  // again.
  if (!records) return Fail(records.error());
  RefMap names;
  for (const auto& r : *records) {
    std::string id = RecordID(r);
    std::string display = PersonDisplayName(r);
    if (id.empty() || display.empty()) continue;
    Reference ref{.id = id, .name = display};
    // emplace keeps the first person listed when two share a normalised name.
    names.emplace(NormalizePersonName(display), ref);
    std::string first = AttrText(r, "name"), surname = PersonSurname(r);
    if (!first.empty() && !surname.empty()) names.emplace(NormalizePersonName(first + " " + surname), ref);
  }
  if (cache != nullptr) cache->byApp[app] = names;
  return names;
}

// Checks each stored person id against the app, then falls back to the name, and creates the
// person only when neither matches. The project is saved once, after the loop, and only if an id
// was cleared or assigned.
Result<Project> Publisher::ensureProjectPeopleIDs(const Project& project, std::string_view token,
                                                  PeopleResolveCache* cache) {
  std::string app = str::TrimSpace(project.app_id);
  if (app.empty() || project.people.empty()) return project;
  auto names = peopleByNameForApp(project.app_id, token, cache);
  if (!names) return Fail(names.error());
  RefMap ids = titleRefsByID(*names);
  std::vector<models::TitlePerson> people = project.people;
  bool changed = false;
  for (auto& person : people) {
    if (str::TrimSpace(person.role).empty()) person.role = "author";
    std::string id = str::TrimSpace(person.id);
    if (!id.empty()) {
      if (auto it = ids.find(id); it != ids.end()) {
        if (auto n = str::TrimSpace(it->second.name); !n.empty()) person.name = n;
        continue;
      }
      o_.logger->warn("Person id {} not found in app {} for {}; re-resolving {}", id, project.app_id,
                      project.slug, textform::Quote(person.name));
      // The unknown id is dropped and marked as a change before the name lookup, so it is removed
      // from the project even if no replacement can be found or created.
      person.id.clear();
      changed = true;
    }
    std::string name = str::TrimSpace(person.name);
    if (name.empty()) continue;
    std::string key = NormalizePersonName(name);
    std::optional<Reference> found;
    if (auto it = names->find(key); it != names->end()) found = it->second;
    if (!found) {
      auto [first, surname] = splitPersonName(name);
      auto created = o_.client->CreatePerson(project.app_id, first, surname, token);
      if (!created) {
        o_.logger->warn("Create person {} failed for {}: {}", textform::Quote(name), project.slug, created.error().what());
        // One failed create does not stop the sync: this person stays without an id and the loop
        // goes on to the next.
        continue;
      }
      std::string new_id = RecordID(*created);
      if (new_id.empty()) continue;
      std::string display = PersonDisplayName(*created);
      if (display.empty()) display = name;
      // The new person is entered under both the requested and the returned name, and in the
      // cache, so a second entry with the same name, say as author and narrator, reuses the id
      // instead of creating a duplicate.
      Reference ref{.id = new_id, .name = display};
      (*names)[key] = ref;
      (*names)[NormalizePersonName(display)] = ref;
      ids[new_id] = ref;
      if (cache != nullptr) cache->byApp[app] = *names;
      found = ref;
      pauseAfterCreate();
    }
    if (std::string found_id = str::TrimSpace(found->id); !found_id.empty()) {
      person.id = found_id;
      if (auto n = str::TrimSpace(found->name); !n.empty()) person.name = n;
      changed = true;
    }
  }
  if (!changed) return project;
  return o_.manager->UpdateProject(project.slug, [&](Project& p) -> Status {
    p.people = people;
    return Ok();
  });
}

// Returns the app's series by normalised name and by id, merged from the live list, the seeds of
// earlier calls and the series created in this request.
Result<std::pair<RefMap, RefMap>> Publisher::seriesMapsForApp(const std::string& app_id, std::string_view token,
                                                              SeriesResolveCache* cache) {
  std::string app = str::TrimSpace(app_id);
  RefMap seeds;
  if (cache != nullptr) {
    if (auto it = cache->byApp.find(app); it != cache->byApp.end()) seeds = it->second;
  }
  // Unlike the people list, this one is fetched on each call even with a cache; the cache only
  // adds to it.
  auto records = o_.client->GetAppResource(app_id, "series", token);
  if (!records) return Fail(records.error());
  RefMap names, ids;
  for (const auto& r : *records) {
    std::string id = RecordID(r);
    std::string display = SeriesDisplayName(r);
    if (id.empty() || display.empty()) continue;
    Reference ref{.id = id, .name = display};
    // Each usable record goes into `ids`, including duplicates that lose their name below, so a
    // stored id of such a duplicate is still recognised.
    ids[id] = ref;
    std::string key = NormalizeSeriesName(display);
    auto it = names.find(key);
    if (it == names.end()) {
      names.emplace(key, ref);
      continue;
    }
    // Of two series with one name the lower numeric id is kept: 40 then 12 leaves 12. If either id
    // is not an integer, the one listed first stays.
    auto kept = IntID(it->second.id), later = IntID(id);
    if (kept && later && *later < *kept) it->second = ref;
  }
  // This must follow the loop, because seeds are verified against the ids that `names` holds once
  // duplicates are settled.
  mergeVerifiedTitleRefsByName(names, seeds);
  if (cache != nullptr) {
    // A series this request created is known even before the list shows it.
    for (const auto& [key, ref] : cache->createdByApp[app]) {
      // emplace lets a listed record take precedence over the remembered one with the same id.
      ids.emplace(ref.id, ref);
      auto it = names.find(key);
      if (it == names.end() || str::TrimSpace(it->second.id).empty()) names[key] = ref;
    }
    // The merged names become the seeds of the next call for this app.
    cache->byApp[app] = names;
    cache->byIDApp[app] = ids;
  }
  return std::pair{std::move(names), std::move(ids)};
}

// Compares normalised names itself, so a search that returns near matches cannot yield the wrong
// series. No match is an empty optional, not an error.
Result<std::optional<Reference>> Publisher::findSeriesByExactName(const std::string& app_id, const std::string& name,
                                                                  std::string_view token) {
  auto records = o_.client->FindSeriesByName(app_id, name, token);
  if (!records) return Fail(records.error());
  std::string want = NormalizeSeriesName(name);
  std::optional<Reference> kept;
  for (const auto& r : *records) {
    std::string id = RecordID(r);
    std::string display = SeriesDisplayName(r);
    if (id.empty() || display.empty() || NormalizeSeriesName(display) != want) continue;
    if (!kept) {
      kept = Reference{.id = id, .name = display};
      continue;
    }
    auto later = IntID(id);
    auto prior = IntID(kept->id);
    // The lowest integer id wins, and an integer id also replaces one that is not an integer or is
    // 0: "x", 9, 7 ends with 7. The choice thus does not depend on the order of integer ids in the
    // answer.
    if (later && (!prior || *prior == 0 || *later < *prior)) kept = Reference{.id = id, .name = display};
  }
  return kept;
}

// Tries the known names, then an exact search on the platform, and only then creates the series.
// Whatever it finds or creates is written back to `names`.
Result<Reference> Publisher::resolveOrCreateSeries(const std::string& app_id, const std::string& name,
                                                   std::string_view token, RefMap& names, RefMap* created_out) {
  std::string key = NormalizeSeriesName(name);
  if (key.empty()) return Fail(Error::Invalid("series name is required"));
  if (auto it = names.find(key); it != names.end() && !str::TrimSpace(it->second.id).empty()) return it->second;
  // A lookup error counts as nothing found here, so the caller reports the failure of the create
  // itself.
  auto search_again = [&]() -> std::optional<Reference> {
    auto found = findSeriesByExactName(app_id, name, token);
    if (found && *found) {
      names[key] = **found;
      return **found;
    }
    return std::nullopt;
  };
  auto found = findSeriesByExactName(app_id, name, token);
  if (!found) {
    o_.logger->warn("Series name lookup failed for {}: {}", textform::Quote(name), found.error().what());
  } else if (*found) {
    names[key] = **found;
    return **found;
  }
  auto created = o_.client->CreateSeries(app_id, name, token);
  if (!created) {
    // A create that reports failure may still have been carried out, so the series is searched for
    // once more and adopted if present.
    if (auto again = search_again()) return *again;
    return Fail(created.error());
  }
  std::string id = RecordID(*created);
  if (id.empty()) {
    if (auto again = search_again()) return *again;
    return Fail(fmt::format("Vantyr API did not return a series id for {}", textform::Quote(name)));
  }
  std::string display = SeriesDisplayName(*created);
  if (display.empty()) display = str::TrimSpace(name);
  Reference ref{.id = id, .name = display};
  names[key] = ref;
  // The platform may return the name in another form than requested; with both keys stored, either
  // spelling finds the series without another create.
  names[NormalizeSeriesName(display)] = ref;
  if (created_out != nullptr) (*created_out)[key] = ref;
  pauseAfterCreate();
  return ref;
}

// Settles which series the project belongs to. A stored id is kept only if the app knows it under
// the project's series name; otherwise the name decides, and the result is saved when id, name or
// number differ.
Result<Project> Publisher::ensureProjectSeriesID(Project& project, std::string_view token, SeriesResolveCache* cache) {
  std::string app = str::TrimSpace(project.app_id);
  if (app.empty()) return project;
  std::string name = projectSeriesName(project);
  std::string number = projectSeriesNo(project);
  std::string stored_id = project.series ? str::TrimSpace(project.series->id) : std::string();
  if (name.empty() && stored_id.empty()) return project;
  // An empty number never counts as a change, so a project without a usable number keeps its
  // stored series_no.
  const bool number_changed = !number.empty() && number != str::TrimSpace(project.series_no);

  auto maps = seriesMapsForApp(project.app_id, token, cache);
  if (!maps) return Fail(maps.error());
  auto& [names, ids] = *maps;
  if (!stored_id.empty()) {
    auto it = ids.find(stored_id);
    if (it == ids.end()) {
      o_.logger->warn("Series id {} not found in app {} for {}; resolving by name {}", stored_id, project.app_id,
                      project.slug, textform::Quote(name));
      stored_id.clear();
    } else if (!name.empty() && NormalizeSeriesName(it->second.name) != NormalizeSeriesName(name)) {
      // The id exists but belongs to a series of another name, so the project's own name takes
      // precedence.
      o_.logger->warn("Series id {} is {} but expected {} for {}; resolving by name", stored_id,
                      textform::Quote(it->second.name), textform::Quote(name), project.slug);
      stored_id.clear();
    }
    // stored_id was not empty on entry, so project.series holds a value here. The clearing reaches
    // the caller's copy and remains there even if a later step fails.
    if (stored_id.empty()) project.series->id.clear();
  }
  Reference resolved;
  if (!name.empty()) {
    auto r = resolveOrCreateSeries(project.app_id, name, token, names,
                                   cache != nullptr ? &cache->createdByApp[app] : nullptr);
    // `names` is a copy of what the cache holds, so a series just found or created must be written
    // back for the next project to see it.
    if (cache != nullptr) cache->byApp[app] = names;
    if (!r) return Fail(Error::Wrap(fmt::format("resolve or create series {}", textform::Quote(name)), r.error()));
    resolved = *r;
  } else if (!stored_id.empty()) {
    // With no name to compare, a stored_id that is still set was found in `ids` above, so the
    // index operator does not insert a blank entry.
    resolved = ids[stored_id];
  } else {
    // Reached when there is no name and the stored id was unknown: the copy returned has the id
    // cleared, and nothing is written to disk.
    return project;
  }
  std::string resolved_id = str::TrimSpace(resolved.id);
  if (resolved_id.empty()) return Fail(fmt::format("could not resolve series for {}", project.slug));
  std::string resolved_name = str::TrimSpace(resolved.name);
  std::string stored_name = project.series ? str::TrimSpace(project.series->name) : std::string();
  // resolved_id is not empty, so a cleared stored_id never matches and a re-resolved series is
  // saved. Names are compared exactly, so a difference that normalising hides is saved too.
  if (!number_changed && stored_id == resolved_id && stored_name == resolved_name) return project;
  std::string saved_name = resolved_name.empty() ? name : resolved_name;
  return o_.manager->UpdateProject(project.slug, [&](Project& p) -> Status {
    p.series = Reference{.id = resolved_id, .uuid = str::TrimSpace(resolved.uuid), .name = saved_name};
    if (!number.empty()) {
      p.series_no = number;
      p.extra["series_number"] = number;
    }
    // The name is mirrored into `extra`, where projectSeriesName looks when the reference has no
    // name.
    if (!saved_name.empty()) p.extra["series"] = saved_name;
    return Ok();
  });
}

Result<RefMap> Publisher::resourceRefsByID(const std::string& app_id, const std::string& resource,
                                           std::string_view token, ReferenceResolveCache* cache) {
  std::string app = str::TrimSpace(app_id);
  if (cache != nullptr) {
    auto& by_resource = cache->byAppResource[app];
    if (auto it = by_resource.find(resource); it != by_resource.end()) return it->second;
  }
  auto records = o_.client->GetAppResource(app_id, resource, token);
  if (!records) return Fail(records.error());
  RefMap ids;
  for (const auto& r : *records) {
    std::string id = RecordID(r);
    // A record without a display name is kept, since callers check mainly that the id exists.
    if (!id.empty()) ids[id] = Reference{.id = id, .name = ResourceDisplayName(r)};
  }
  if (cache != nullptr) cache->byAppResource[app][resource] = ids;
  return ids;
}

namespace {

// Keeps, in their order, the references whose id is in `ids`. `dropped` is only ever set to true,
// so one flag can gather the outcome of several calls.
std::vector<Reference> FilterExisting(const std::vector<Reference>& refs, const RefMap& ids, std::string_view label,
                                      const std::string& slug, const logger::Logger& log, bool& dropped) {
  std::vector<Reference> kept;
  for (const auto& r : refs) {
    std::string id = str::TrimSpace(r.id);
    if (id.empty()) {
      dropped = true;
      continue;
    }
    auto it = ids.find(id);
    if (it == ids.end()) {
      log->warn("{} id {} not found in app for {}; omitting from sync", label, id, slug);
      dropped = true;
      continue;
    }
    // The original reference is copied, so its uuid and own name survive; the app's name fills in
    // only a blank one.
    Reference k = r;
    if (str::TrimSpace(k.name).empty()) k.name = it->second.name;
    kept.push_back(std::move(k));
  }
  return kept;
}

}  // namespace

// Removes categories, tags and a content type that the app does not have, so that the title write
// does not name them.
Result<Project> Publisher::ensureProjectReferenceIDs(const Project& project, std::string_view token,
                                                     ReferenceResolveCache* cache) {
  if (str::TrimSpace(project.app_id).empty()) return project;
  std::map<std::string, RefMap> maps;
  for (const char* resource : {"categories", "tags", "content-types"}) {
    auto ids = resourceRefsByID(project.app_id, resource, token, cache);
    // A list that cannot be fetched ends the call before any filtering; going on with an empty map
    // would drop each reference of that kind.
    if (!ids) return Fail(ids.error());
    maps[resource] = std::move(*ids);
  }
  bool dropped = false;
  auto categories = FilterExisting(project.categories, maps["categories"], "category", project.slug, o_.logger, dropped);
  auto tags = FilterExisting(project.tags, maps["tags"], "tag", project.slug, o_.logger, dropped);
  std::string content_type = str::TrimSpace(project.content_type_id);
  if (!content_type.empty() && !maps["content-types"].contains(content_type)) {
    o_.logger->warn("Content type id {} not found in app {} for {}; omitting from sync", content_type,
                    project.app_id, project.slug);
    content_type.clear();
  }
  // Both sides are trimmed, so surrounding white space in the content type id alone does not cause
  // a save.
  if (!dropped && content_type == str::TrimSpace(project.content_type_id)) return project;
  return o_.manager->UpdateProject(project.slug, [&](Project& p) -> Status {
    p.categories = categories;
    p.tags = tags;
    p.content_type_id = content_type;
    // Recommendations are filtered on the stored project and only for blank ids; those still in
    // "local:" form stay.
    std::vector<Reference> recs;
    for (const auto& r : p.recommendations) {
      if (!str::TrimSpace(r.id).empty()) recs.push_back(r);
    }
    p.recommendations = std::move(recs);
    return Ok();
  });
}

}  // namespace tidemill::publish
