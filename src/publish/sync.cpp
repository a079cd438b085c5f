// The title sync engine and the title writes it shares with the link route.

#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "publish/names.h"
#include "publish/publisher.h"
#include "titles/manager.h"
#include "vantyr/client.h"
#include "vantyr/references.h"

namespace tidemill::publish {

namespace {

// Callers test one thing only, an empty string, for a missing, blank or nil id. What empty leads
// to differs: adoptUnconfirmedTitle treats the record as no match, the title sync fails, and the
// chapter loop skips the track.
std::string RecordIDText(const vantyr::Value& record) {
  std::string id = str::TrimSpace(vantyr::MemberText(record, "id"));
  return IsNilID(id) ? std::string() : id;
}

// The uuid sits under "attributes", while the id sits at the top of the record. The text "<nil>"
// counts as no uuid, so callers keep the uuid they have stored instead of overwriting it with that
// text.
std::string RecordUUIDText(const vantyr::Value& record) {
  const vantyr::Value* attrs = vantyr::Member(record, "attributes");
  if (attrs == nullptr) return "";
  std::string uuid = str::TrimSpace(vantyr::MemberText(*attrs, "uuid"));
  return uuid == "<nil>" ? std::string() : uuid;
}

}  // namespace

// Ok means a create may go ahead. `noted` is the stored time of a create that got no answer, and
// the wait runs from it. With a note of 12:00:00 and a create_settle of ten minutes, a call at
// 12:09:59 is refused as Unavailable, while one at exactly 12:10:00 passes, because the time is
// then no longer before `until`.
Status Publisher::settleCheck(const std::string& noted, std::string_view what) const {
  auto at = Time::Parse(noted);
  if (!at) return Ok();  // an unreadable note holds nothing off
  const Time until = at->Add(o_.create_settle);
  if (!Time::Now().Before(until)) return Ok();
  return Fail(Error::Unavailable(fmt::format(
      "an earlier {} create got no answer and may still complete on Vantyr; not creating another before {}", what,
      until.UTC().FormatSeconds())));
}

// Ok has two outcomes: either the title was found and `project` now carries its id, or `project`
// is still unlinked and a create may go ahead. The caller has to look at remote_id again to tell
// them apart. Without a note from an earlier create, nothing is looked up.
Status Publisher::adoptUnconfirmedTitle(Project& project, std::string_view token) {
  auto noted = project.extra.find(kTitleCreateUnconfirmedKey);
  if (noted == project.extra.end()) return Ok();
  const std::string isbn = str::TrimSpace(project.isbn);
  const std::string uuid = str::TrimSpace(project.remote_uuid);
  // Starting from NotFound sends a project without an ISBN down the same path as an ISBN with no
  // match: the UUID is tried next, and if that is missing too, the settle time alone decides.
  Result<vantyr::Value> found = Fail(Error::NotFound("no ISBN or UUID to look the title up by"));
  if (!isbn.empty()) found = o_.client->FindTitleByISBN(project.app_id, isbn, token);
  // The UUID is tried only after a clear NotFound. Any other error from the ISBN look-up is kept
  // and ends the call below, since a title may exist that the look-up could not report.
  if (!found && found.error().IsNotFound() && !uuid.empty()) {
    found = o_.client->GetRemoteTitle("", uuid, project.app_id, token);
  }
  if (!found) {
    // A look-up that failed says nothing: creating now could make a second
    // title.
    if (!found.error().IsNotFound()) return Fail(Error::Wrap("look up title before creating it again", found.error()));
    return settleCheck(noted->second, "title");
  }
  const std::string id = RecordIDText(*found);
  // A record without a usable id cannot be linked, so it counts as no match and the create still
  // has to wait out the settle time.
  if (id.empty()) return settleCheck(noted->second, "title");
  const std::string found_uuid = RecordUUIDText(*found);
  // The id is stored and the note erased in one update, and the caller's copy changes only once
  // that has succeeded. If the save fails, the note is still there for the next sync to act on.
  auto saved = o_.manager->UpdateProject(project.slug, [&](Project& p) -> Status {
    p.remote_id = id;
    if (!found_uuid.empty()) p.remote_uuid = found_uuid;
    p.extra.erase(kTitleCreateUnconfirmedKey);
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  o_.logger->info("Adopted Vantyr title {} for {}: the earlier create got no answer", id, project.slug);
  // The caller writes with this copy next: with remote_id set, pushTitleMetadata updates the
  // adopted title instead of creating another. Only the link fields and the note change, so
  // whatever else was resolved into the copy stays.
  project.remote_id = saved->remote_id;
  project.remote_uuid = saved->remote_uuid;
  project.extra.erase(kTitleCreateUnconfirmedKey);
  return Ok();
}

// mu_ guards only the map and is released on return; the mutex handed back is not yet locked, and
// the caller must lock it. Each one is held by pointer, so a reference given out earlier stays
// valid while other slugs are added.
Mutex& SlugLocks::For(const std::string& slug) {
  MutexLock lock(mu_);
  auto& m = locks_[slug];
  if (!m) m = std::make_unique<Mutex>();
  return *m;
}

// Syncs exclude one another only through a shared SlugLocks. A publisher given none makes its own,
// so publishers that work on the same projects must be passed the same object.
Publisher::Publisher(PublisherOptions options) : o_(std::move(options)) {
  if (!o_.locks) o_.locks = std::make_shared<SlugLocks>();
}

std::string Publisher::projectDir(const Project& project) const {
  if (!files::IsSafePathElement(project.slug)) return "";
  return o_.manager->ProjectPath(project.slug);
}

// An empty result means refused: an unsafe slug, an empty `rel` or a path outside the folder. The
// test runs on the joined path, because `rel` may hold ".." steps that show where it leads only
// after joining.
std::string Publisher::insideProject(const Project& project, const std::string& rel) const {
  std::string dir = projectDir(project);
  if (dir.empty() || rel.empty()) return "";
  std::string path = filepath::Join(dir, rel);
  return files::IsWithin(dir, path) ? path : "";
}

// The error is recognised by its wording alone, in any letter case. Both retries, in
// pushTitleMetadata and in pushTitleSeriesLinkIfNeeded, hang on these two phrases; an error worded
// otherwise is passed on as final.
bool isRelatedResourceMissing(const std::optional<Error>& err) {
  if (!err) return false;
  std::string text = str::ToLower(err->what());
  return str::Contains(text, "related resource does not exist") ||
         str::Contains(text, "the selected series does not exist");
}

// Edits `document` in place and tells whether anything was removed. False means a retry would send
// the same document again, so pushTitleMetadata then gives back the first error. Relationships not
// in the list stay.
bool stripOptionalTitleRelationships(vantyr::Value& document) {
  if (!document.is_object() || !document.contains("data") || !document["data"].is_object()) return false;
  vantyr::Value& data = document["data"];
  if (!data.contains("relationships") || !data["relationships"].is_object()) return false;
  vantyr::Value& rels = data["relationships"];
  bool stripped = false;
  for (auto key : {"series", "categories", "tags", "recommendations", "content-type"}) {
    // The erase must stand left of the ||. The other way round, the first key removed would cut
    // the expression short and leave the later keys in the document.
    stripped = rels.erase(key) > 0 || stripped;
  }
  if (rels.empty()) data.erase("relationships");
  return stripped;
}

// Tells whether a second write after a create has any relationship to send. Recommendations whose
// id starts with "local:" do not count, so a project whose only link is "local:abc" gives false,
// while a single category with an id is enough for true.
bool titleHasSyncableRelationships(const Project* p) {
  if (p == nullptr) return false;
  if (!str::TrimSpace(p->content_type_id).empty()) return true;
  for (const auto* list : {&p->categories, &p->tags}) {
    for (const auto& r : *list) {
      if (!str::TrimSpace(r.id).empty()) return true;
    }
  }
  if (p->series && !str::TrimSpace(p->series->id).empty()) return true;
  for (const auto& r : p->recommendations) {
    std::string id = str::TrimSpace(r.id);
    if (!id.empty() && !id.starts_with("local:")) return true;
  }
  return false;
}

// Creates or updates depending on whether the project has a remote_id, and writes at most twice.
// The second try gives up the optional relationships so that one missing series or tag does not
// keep the rest of the metadata from being written. Any other error is returned after the first
// try.
Result<vantyr::Value> Publisher::pushTitleMetadata(const Project& project, std::string_view token,
                                                   std::string_view image_url) {
  Document doc = buildTitlePayload(project, image_url);
  auto write = [&](const Document& d) {
    if (!project.remote_id.empty()) return o_.client->UpdateTitle(project.remote_id, project.app_id, d, token);
    return o_.client->CreateTitle(project.app_id, d, token);
  };
  auto record = write(doc);
  if (record || !isRelatedResourceMissing(record.error())) return record;
  if (!stripOptionalTitleRelationships(doc)) return record;
  o_.logger->warn("Title write hit missing related resource for {}; retrying without optional relationships: {}",
                  project.slug, record.error().what());
  return write(doc);
}

// An empty string is a success with nothing to upload: there is no cover, or it is already a web
// address. Callers must therefore test for an error first and for an empty address second. Only a
// local cover needs a linked title.
Result<std::string> Publisher::pushTitleCover(const Project& project, std::string_view token) {
  const std::string& cover = project.cover_image;
  if (cover.empty() || cover.starts_with("http://") || cover.starts_with("https://")) return std::string();
  if (project.remote_uuid.empty() && project.remote_id.empty()) {
    return Fail("title must be linked before uploading cover");
  }
  // The cover is read from the project folder only: its bytes go to the
  // platform.
  std::string path = insideProject(project, cover);
  if (path.empty()) return Fail(Error::Invalid("cover path leads outside the project folder"));
  // The uuid is preferred as the upload target; the id serves only when no uuid is stored.
  const std::string& target = project.remote_uuid.empty() ? project.remote_id : project.remote_uuid;
  return o_.client->UploadImage("titles", target, "image", path, token, project.app_id);
}

// A payload builder that returns no document had nothing to send, so that counts as success and no
// request is made.
Status Publisher::patchTitle(const Project& project, const std::optional<Document>& doc, std::string_view token) {
  if (!doc) return Ok();
  auto r = o_.client->UpdateTitle(project.remote_id, project.app_id, *doc, token);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Publisher::pushTitleScalars(const Project& project, std::string_view token) {
  return patchTitle(project, buildTitleScalarsPayload(project), token);
}

Status Publisher::pushTitleSeriesLink(const Project& project, std::string_view token) {
  return patchTitle(project, buildTitleSeriesLinkPayload(project), token);
}

// Sends the stored series id first and resolves the series again only when the platform says a
// related resource is missing. There is one such retry, and its result is final. A title without a
// remote id has nothing to patch and passes as Ok.
Status Publisher::pushTitleSeriesLinkIfNeeded(const Project& project, std::string_view token,
                                              SeriesResolveCache* series) {
  if (str::TrimSpace(project.remote_id).empty()) return Ok();
  auto first = pushTitleSeriesLink(project, token);
  if (first || !isRelatedResourceMissing(first.error())) return first;
  o_.logger->warn("Series link failed for {} ({}); re-resolving series by name", project.slug, first.error().what());
  // Resolving works on a copy, so the caller's project keeps its old series id even when the retry
  // links a different one.
  Project working = project;
  auto resolved = ensureProjectSeriesID(working, token, series);
  if (!resolved) {
    return Fail(Error::WrapText(fmt::format("series link failed and re-resolve failed: {} (original: {})",
                                            resolved.error().what(), first.error().what()),
                                resolved.error()));
  }
  return pushTitleSeriesLink(*resolved, token);
}

// Returns how many people are linked, those linked before included. It fails only when nobody is
// linked and at least one create failed: with three people of whom one is refused the result is 2
// and a warning, with all three refused it is the first error. People without an id are passed
// over, so a project with none gives 0.
Result<int64_t> Publisher::syncTitlePeopleContributions(const Project& project, std::string_view token) {
  std::string remote_id = str::TrimSpace(project.remote_id);
  if (remote_id.empty()) return int64_t{0};
  auto list_keys = [&]() -> Result<std::set<std::string>> {
    auto records = o_.client->ListTitleContributions(project.app_id, remote_id, token);
    if (!records) return Fail(records.error());
    std::set<std::string> keys;
    for (const auto& r : *records) {
      auto [person, role] = vantyr::TitleContributionPersonRole(r);
      if (!person.empty()) keys.insert(vantyr::ContributionPersonRoleKey(person, role));
    }
    return keys;
  };
  // If the listing fails, the set stays empty and a create is tried for each person with an id.
  // Links that exist already then come back as duplicate errors, which count as linked below.
  std::set<std::string> linked_keys;
  if (auto keys = list_keys()) {
    linked_keys = std::move(*keys);
  } else {
    o_.logger->warn("List title contributions failed for {} (will try create): {}", project.slug,
                    keys.error().what());
  }
  int64_t linked = 0, order = 0;
  std::optional<Error> failure;
  for (const auto& person : project.people) {
    std::string id = str::TrimSpace(person.id);
    if (id.empty()) continue;
    std::string role = str::TrimSpace(person.role);
    // The default has to be set before the key is built, or a person without a role would never
    // match the "author" link already on the platform.
    if (role.empty()) role = "author";
    std::string key = vantyr::ContributionPersonRoleKey(id, role);
    // The order counts people with an id, whether or not they are linked already, so a new link
    // gets its place in the whole list. With A linked, B without an id and C new, C is created
    // with order 2.
    ++order;
    if (linked_keys.contains(key)) {
      ++linked;
      continue;
    }
    auto created = o_.client->CreateTitleContribution(project.app_id, remote_id, id, role, order, token);
    if (created || vantyr::IsDuplicateContributionError(created.error())) {
      linked_keys.insert(key);
      ++linked;
      continue;
    }
    // An error does not prove that the link is missing, so the list is read again before the
    // person counts as failed. A fresh list that holds the key also replaces the old set.
    if (auto again = list_keys(); again && again->contains(key)) {
      linked_keys = std::move(*again);
      ++linked;
      continue;
    }
    o_.logger->warn("Title contribution failed for {} person {} ({}): {}", project.slug, id, role,
                    created.error().what());
    // Only the first failure is kept for the result; later ones are just logged.
    if (!failure) {
      std::string who = str::TrimSpace(person.name);
      failure = Error::Wrap(fmt::format("link person {}", who.empty() ? id : who), created.error());
    }
  }
  if (linked > 0) {
    if (failure) o_.logger->warn("Title {} linked {} people with errors: {}", project.slug, linked, failure->what());
    return linked;
  }
  if (failure) return Fail(*failure);
  return int64_t{0};
}

// Resolves ids, writes the title, stores its id, then sends relationships, scalars, series,
// people, cover and chapters. The id is stored before the later steps, so when one of them fails
// the next sync updates the same title. Failures with people ids, references, cover or chapters
// are only logged; the other steps end the sync. The result is the number of linked people.
Result<int64_t> Publisher::syncDropImportedTitleWithCaches(const std::string& slug, std::string_view token,
                                                           PeopleResolveCache* people, SeriesResolveCache* series) {
  // A slug that names no project folder gets no lock of its own: the load
  // below refuses it.
  if (!files::IsSafePathElement(slug)) {
    auto refused = o_.manager->LoadProject(slug);
    return Fail(refused ? Error::Invalid("invalid slug") : refused.error());
  }
  // Two syncs of one title at once would both find no platform id and both
  // create the title.
  Mutex& slug_mu = o_.locks->For(slug);
  MutexLock serial(slug_mu);

  // This works from the slug alone, so it must run before the load for the loaded copy to hold
  // anything it stores.
  if (auto recs = ResolveRecommendationRemoteIDs(slug); !recs) {
    o_.logger->warn("Resolve recommendations before sync failed for {}: {}", slug, recs.error().what());
  }
  auto loaded = o_.manager->LoadProject(slug);
  if (!loaded) return Fail(loaded.error());
  Project project = std::move(*loaded);
  if (str::TrimSpace(project.app_id).empty()) return Fail("app_id is required to sync title");

  if (auto p = ensureProjectPeopleIDs(project, token, people); !p) {
    o_.logger->warn("Resolve people before sync failed for {}: {}", slug, p.error().what());
  } else {
    project = std::move(*p);
  }
  {
    // Unlike people and references, a series that cannot be resolved ends the sync, and it does so
    // before anything is written to the title.
    Project given = project;
    auto p = ensureProjectSeriesID(given, token, series);
    if (!p) return Fail(Error::Wrap("resolve series before sync", p.error()));
    project = std::move(*p);
  }
  if (auto p = ensureProjectReferenceIDs(project, token, nullptr); !p) {
    o_.logger->warn("Resolve title references before sync failed for {}: {}", slug, p.error().what());
  } else {
    project = std::move(*p);
  }

  if (str::TrimSpace(project.remote_id).empty()) {
    if (auto st = adoptUnconfirmedTitle(project, token); !st) return Fail(st.error());
  }
  // Must be read after the adoption: an adopted title counts as linked, so its write is an update,
  // needs no second relationship write and leaves no note if it fails.
  const bool had_remote_id = !str::TrimSpace(project.remote_id).empty();
  if (!project.people.empty()) {
    bool any_id = false;
    for (const auto& person : project.people) any_id = any_id || !str::TrimSpace(person.id).empty();
    if (!any_id) {
      o_.logger->warn("Title {} has {} people without Vantyr IDs; contributions will not sync", slug,
                      project.people.size());
    }
  }

  // No image address yet: the cover can be uploaded only once the title has an id, so it follows
  // in a write of its own.
  auto record = pushTitleMetadata(project, token, "");
  if (!record) {
    // Only a create with an unclear outcome is noted; repeating an update cannot make a second
    // title. The sync still fails, and the next one reads the note in adoptUnconfirmedTitle before
    // it creates anything.
    if (!had_remote_id && vantyr::VantyrClient::WriteMayHaveHappened(record.error())) {
      auto noted = o_.manager->UpdateProject(slug, [](Project& p) -> Status {
        p.extra[kTitleCreateUnconfirmedKey] = Time::Now().UTC().Format();
        return Ok();
      });
      if (!noted) o_.logger->warn("Could not note the unconfirmed title create of {}: {}", slug, noted.error().what());
    }
    return Fail(record.error());
  }
  std::string title_id = RecordIDText(*record);
  if (title_id.empty()) return Fail("Vantyr API did not return a title id");
  std::string title_uuid = RecordUUIDText(*record);
  auto saved = o_.manager->UpdateProject(slug, [&](Project& p) -> Status {
    p.remote_id = title_id;
    if (!title_uuid.empty()) p.remote_uuid = title_uuid;
    p.extra.erase(kTitleCreateUnconfirmedKey);
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  if (auto again = o_.manager->LoadProject(slug); !again) {
    return Fail(again.error());
  } else {
    project = std::move(*again);
  }

  // A new title gets a second write, which is now an update because the stored project has its
  // remote_id. A title that was linked before had its relationships in the first write.
  if (!had_remote_id && titleHasSyncableRelationships(&project)) {
    auto update = pushTitleMetadata(project, token, "");
    if (!update) return Fail(Error::Wrap("title created but relationship sync failed", update.error()));
    // The later steps need the stored project; without it they would work
    // on a stale one, so a failed read ends the sync.
    auto again = o_.manager->LoadProject(slug);
    if (!again) return Fail(again.error());
    project = std::move(*again);
  }

  if (auto st = pushTitleScalars(project, token); !st) {
    return Fail(Error::Wrap("title synced but scalar metadata push failed", st.error()));
  }
  if (auto st = pushTitleSeriesLinkIfNeeded(project, token, series); !st) {
    return Fail(Error::Wrap("title synced but series link failed", st.error()));
  }
  auto linked = syncTitlePeopleContributions(project, token);
  if (!linked) return Fail(linked.error());

  auto image = pushTitleCover(project, token);
  if (!image) {
    o_.logger->warn("Title cover push failed for {} after import sync: {}", slug, image.error().what());
  } else if (!image->empty()) {
    // Repeats the full metadata write, this time with the address the upload returned. A failure
    // costs only the picture, so the sync goes on.
    if (auto r = pushTitleMetadata(project, token, *image); !r) {
      o_.logger->warn("Title cover metadata patch failed for {} after import sync: {}", slug, r.error().what());
    }
  }

  // Only tracks whose media is already on the platform get a chapter. One that fails is skipped
  // and does not hold up the others.
  for (const auto& stored : project.tracks) {
    if (str::TrimSpace(stored.remote_media_id).empty()) continue;
    Track track = stored;
    auto chapter = pushChapter(project, track, token);
    if (!chapter) {
      o_.logger->warn("Chapter push failed for {} track {} after sync: {}", slug, stored.title,
                      chapter.error().what());
      continue;
    }
    std::string chapter_id = RecordIDText(*chapter);
    if (chapter_id.empty()) continue;
    auto st = o_.manager->UpdateTrack(slug, stored.id, [&](Track& t) -> Status {
      t.remote_chapter_id = chapter_id;
      t.metadata.erase(kChapterCreateUnconfirmedKey);
      return Ok();
    });
    (void)st;  // the next push finds the chapter again by its media
  }

  // The time is set last, so a sync that ended early keeps its old synced_at. Cover and chapter
  // failures do not prevent the stamp.
  auto done = o_.manager->UpdateProject(slug, [](Project& p) -> Status {
    p.synced_at = Time::Now();
    return Ok();
  });
  if (!done) return Fail(done.error());
  return *linked;
}

// Ties a project to a title that already exists. The ids are stored first, since the cover upload
// needs them; no other local metadata is sent for the title. Cover trouble is only logged.
Result<LinkResult> Publisher::linkTitle(const std::string& slug, const std::string& remote_id,
                                       const std::string& remote_uuid, std::string_view token) {
  if (auto loaded = o_.manager->LoadProject(slug); !loaded) {
    return Fail(Error::WrapText("title project not found", Error::NotFound(loaded.error().what())));
  }
  auto saved = o_.manager->UpdateProject(slug, [&](Project& p) -> Status {
    p.remote_id = remote_id;
    // An empty uuid leaves the stored one in place.
    if (!remote_uuid.empty()) p.remote_uuid = remote_uuid;
    p.synced_at = Time::Now();
    return Ok();
  });
  if (!saved) return Fail(saved.error());

  auto image = pushTitleCover(*saved, token);
  if (!image) {
    o_.logger->warn("Title cover push failed for {}: {}", slug, image.error().what());
  } else if (!image->empty()) {
    // Only the image: the whole local document would overwrite the platform
    // title's status and flags, unpublishing a live title.
    vantyr::Value doc = {{"data", {{"type", "titles"}, {"id", saved->remote_id}, {"attributes", {{"image", {{"src", *image}}}}}}}};
    if (auto r = o_.client->UpdateTitle(saved->remote_id, saved->app_id, doc, token); !r) {
      o_.logger->warn("Title cover metadata patch failed for {}: {}", slug, r.error().what());
    }
  }

  LinkResult result;
  // A failed reload is not an error here: the link is already saved, so the result goes back
  // without a project and the chapter push is given a null pointer.
  if (auto again = o_.manager->LoadProject(slug)) result.project = std::move(*again);
  result.chapters = pushTitleProjectChapters(slug, result.project ? &*result.project : nullptr, token);
  return result;
}

}  // namespace tidemill::publish
