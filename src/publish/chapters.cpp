// The chapter push: one track's chapter on the platform, its cover and its
// captions, and the chapter pass of the push and link routes.

#include <algorithm>

#include "base/text_form.h"
#include "base/strings.h"
#include "publish/names.h"
#include "publish/publisher.h"
#include "titles/manager.h"
#include "vantyr/client.h"

namespace tidemill::publish {

namespace {

// The reason given in the chapter report for a track passed over because it has no media on the
// platform yet.
constexpr std::string_view kNoMediaReason = "no remote media id — transcode and upload first";

// Turns an id that IsNilID rejects into "", so callers need only test for empty before they store
// or compare it.
std::string RecordIDText(const vantyr::Value& record) {
  std::string id = vantyr::MemberText(record, "id");
  return IsNilID(id) ? std::string() : id;
}

// A media id attribute as text: numbers in their shortest decimal form,
// texts trimmed; "" when absent or blank.
std::string MediaIDText(const vantyr::Value& v) {
  if (v.is_string()) return str::TrimSpace(v.get<std::string>());
  // Integers are taken before the general number case, which would match them too, so a large id
  // keeps all its digits instead of passing through a double.
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return textform::FormatFloat(v.get<double>(), 'f');
  return "";
}

// True when the track has caption files to push: a finished caption run.
bool TrackHasCaptions(const Track& track) {
  auto status = track.metadata.find("captions_status");
  if (status != track.metadata.end() && str::ToLower(str::TrimSpace(status->second)) == "completed") return true;
  // A non-blank language list is enough by itself, whatever the status says.
  auto langs = track.metadata.find("captions_languages");
  return langs != track.metadata.end() && !str::TrimSpace(langs->second).empty();
}

}  // namespace

// Looks for the media id in two places of each record, first the "media_id" attribute, then the
// "media" relationship, and returns the id of the first record that matches and has a usable id.
// With media id "42", a record holding the number 42 matches as well, since MediaIDText turns it
// into text. Returns "" when nothing matches.
std::string findRemoteChapterIDByMedia(const std::vector<vantyr::Value>& records, std::string_view media_id) {
  // An absent or blank attribute also reads as "", so without this check an empty media id would
  // match a chapter that has no media.
  if (media_id.empty()) return "";
  for (const auto& r : records) {
    std::string id = RecordIDText(r);
    if (const vantyr::Value* attrs = vantyr::Member(r, "attributes"); attrs != nullptr) {
      if (const vantyr::Value* m = vantyr::Member(*attrs, "media_id"); m != nullptr) {
        if (MediaIDText(*m) == media_id && !id.empty()) return id;
      }
    }
    const vantyr::Value* rels = vantyr::Member(r, "relationships");
    // Each step down may be missing; a null carries through to the test below instead of being
    // dereferenced.
    const vantyr::Value* media = rels != nullptr ? vantyr::Member(*rels, "media") : nullptr;
    const vantyr::Value* data = media != nullptr ? vantyr::Member(*media, "data") : nullptr;
    if (data != nullptr && vantyr::MemberText(*data, "id") == media_id && !id.empty()) return id;
  }
  return "";
}

// Accepts the image as plain text or as an object. In an object a non-empty "src" wins over the
// sizes; any other shape gives "".
std::string extractRemoteCoverURL(const vantyr::Value& image) {
  if (image.is_string()) return image.get<std::string>();
  if (!image.is_object()) return "";
  if (const vantyr::Value* src = vantyr::Member(image, "src"); src != nullptr && src->is_string()) {
    if (!src->get<std::string>().empty()) return src->get<std::string>();
  }
  if (const vantyr::Value* sizes = vantyr::Member(image, "sizes"); sizes != nullptr && sizes->is_object()) {
    // The order is the preference: with only "500" and "150" filled, the "500" URL is returned.
    for (auto key : {"300", "500", "150"}) {
      const vantyr::Value* v = vantyr::Member(*sizes, key);
      if (v != nullptr && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
    }
  }
  return "";
}

// Creates or updates the chapter and returns the platform's record. An id found by look-up is set
// on the caller's track but not stored here; the callers store the id after success. Steps after
// the write can still fail the push, and then the chapter exists although an error is returned.
Result<vantyr::Value> Publisher::pushChapter(const Project& project, Track& track, std::string_view token) {
  if (project.remote_id.empty()) return Fail("title must be pushed before chapters");
  if (track.remote_media_id.empty()) return Fail("chapter requires uploaded media");

  // Without a stored id, the title's chapters are searched for this media first, so a chapter that
  // already exists is updated rather than created again. A not-found answer counts as "no
  // chapters".
  if (track.remote_chapter_id.empty()) {
    auto records = o_.client->GetTitleChapters(project.remote_id, project.remote_uuid, project.app_id, token);
    if (records) {
      if (auto id = findRemoteChapterIDByMedia(*records, track.remote_media_id); !id.empty()) {
        track.remote_chapter_id = id;
      }
    } else if (!records.error().IsNotFound()) {
      // A look-up that failed says nothing about the chapter: creating one
      // now could make a second chapter for the same media.
      return Fail(Error::Wrap("look up chapters", records.error()));
    }
    // Still no id, so a create lies ahead. It is held back while an earlier create with an unknown
    // outcome may yet show up in the look-up.
    if (track.remote_chapter_id.empty()) {
      if (auto st = refuseWhileChapterCreateSettles(project, track); !st) return Fail(st.error());
    }
  }
  // From here on an empty chapter_id means "create" and a filled one "update".
  std::string chapter_id = str::TrimSpace(track.remote_chapter_id);

  std::string image_url;
  const std::string& cover = track.cover_image;
  const bool local_cover = !cover.empty() && !cover.starts_with("http");
  std::string cover_path = local_cover ? insideProject(project, cover) : std::string();
  // Returns "" on any failure after logging it, so a cover that cannot be uploaded does not stop
  // the chapter itself. It needs a chapter id, because the image is attached to an existing
  // chapter.
  auto upload_cover = [&](const std::string& id) -> std::string {
    if (cover_path.empty()) {
      o_.logger->warn("Chapter cover upload failed for track {}: cover path leads outside the project folder",
                      track.id);
      return "";
    }
    auto url = o_.client->UploadImage("chapters", id, "image", cover_path, token, project.app_id);
    if (!url) {
      o_.logger->warn("Chapter cover upload failed for track {}: {}", track.id, url.error().what());
      return "";
    }
    return *url;
  };
  // A web address is used as it is. A local file can be uploaded now only if the chapter exists;
  // for a new one it waits until after the create.
  if (!cover.empty() && !local_cover) {
    if (cover.starts_with("http://") || cover.starts_with("https://")) image_url = cover;
  } else if (local_cover && !chapter_id.empty()) {
    image_url = upload_cover(chapter_id);
  }
  // With no new cover URL, the one the platform holds is read back so that the update names it
  // again; buildChapterPayload leaves out an empty image. A failed read is only logged.
  if (!chapter_id.empty() && image_url.empty()) {
    auto existing = o_.client->GetChapter(chapter_id, project.app_id, token);
    if (!existing) {
      o_.logger->debug("Could not fetch chapter {} for image URL: {}", chapter_id, existing.error().what());
    } else if (const vantyr::Value* attrs = vantyr::Member(*existing, "attributes"); attrs != nullptr) {
      if (const vantyr::Value* image = vantyr::Member(*attrs, "image"); image != nullptr) {
        image_url = extractRemoteCoverURL(*image);
      }
    }
  }

  ChapterDocumentContext ctx{.project_dir = projectDir(project)};
  Document doc = buildChapterPayload(&project, track, image_url, ctx);
  Result<vantyr::Value> record = chapter_id.empty() ? o_.client->CreateChapter(project.app_id, doc, token)
                                                    : o_.client->UpdateChapter(chapter_id, project.app_id, doc, token);
  if (!record) {
    // Only a create is noted: repeating an update hits the same id, but repeating a create whose
    // answer was lost could make a second chapter. The time goes into the stored track, where
    // refuseWhileChapterCreateSettles reads it on the next push. The original error is returned
    // even if the note cannot be saved.
    if (chapter_id.empty() && vantyr::VantyrClient::WriteMayHaveHappened(record.error())) {
      auto noted = o_.manager->UpdateTrack(project.slug, track.id, [](Track& t) -> Status {
        t.metadata[kChapterCreateUnconfirmedKey] = Time::Now().UTC().Format();
        return Ok();
      });
      if (!noted) {
        o_.logger->warn("Could not note the unconfirmed chapter create of track {}: {}", track.id,
                        noted.error().what());
      }
    }
    return record;
  }
  if (chapter_id.empty()) chapter_id = vantyr::MemberText(*record, "id");

  // Second pass for a local cover that has no URL yet, mainly that of a chapter just created:
  // upload it under the new id, then update the chapter with the URL.
  if (local_cover && image_url.empty() && !IsNilID(chapter_id)) {
    std::string url = upload_cover(chapter_id);
    if (!url.empty()) {
      // The document takes its id from the track, which is still empty after a create, so a copy
      // carries the new id.
      Track with_id = track;
      with_id.remote_chapter_id = chapter_id;
      Document patched = buildChapterPayload(&project, with_id, url, ctx);
      auto updated = o_.client->UpdateChapter(chapter_id, project.app_id, patched, token);
      if (!updated) return Fail(Error::Wrap("chapter created but cover patch failed", updated.error()));
      record = std::move(updated);
    }
  }

  // Only a track with captions has anything to sync; syncing the others
  // would fail every push where caption storage is not set up.
  if (!TrackHasCaptions(track) || !o_.sync_captions) return record;
  auto synced = o_.sync_captions->syncCaptions(project, track, token);
  // The outcome is recorded on the track for success and failure alike, before a failed sync ends
  // the push.
  auto noted = o_.manager->ApplyCaptionVantyrSyncMetadata(project.slug, track.id, synced.has_value(),
                                                          synced ? std::string_view() : synced.error().what(), "");
  (void)noted;
  if (!synced) {
    o_.logger->warn("Caption sync to Vantyr failed for track {}: {}", track.id, synced.error().what());
    return Fail(Error::Wrap("chapter updated but caption sync failed", synced.error()));
  }
  return record;
}

// Pushes one stored track by slug and id: works on a copy, fills in a missing duration, calls
// pushChapter and then writes the results back to the stored track.
Status Publisher::pushChapterForTrack(std::string_view slug_view, std::string_view track_id) {
  std::string token = o_.token ? o_.token->lastAuthToken() : std::string();
  if (token.empty()) return Fail("authentication required");
  std::string slug(slug_view);
  auto project = o_.manager->LoadProject(slug);
  if (!project) return Fail(project.error());
  const Track* found = project->FindTrack(track_id);
  if (found == nullptr) return Fail(Error::NotFound("track not found"));
  Track track = *found;
  if (track.remote_media_id.empty()) return Fail("chapter requires uploaded media");
  // Must come before the push, since the chapter document carries the duration. Failing to save it
  // is ignored: the copy being pushed already has the value.
  if (track.duration <= 0 && !track.job_id.empty() && o_.job_duration) {
    if (auto seconds = o_.job_duration->jobDuration(track.job_id); seconds && *seconds > 0) {
      track.duration = *seconds;
      auto st = o_.manager->UpdateTrack(slug, track.id, [&](Track& t) -> Status {
        t.duration = *seconds;
        return Ok();
      });
      (void)st;
    }
  }
  auto record = pushChapter(*project, track, token);
  if (!record) return Fail(record.error());
  std::string chapter_id = RecordIDText(*record);
  auto saved = o_.manager->UpdateTrack(slug, track.id, [&](Track& t) -> Status {
    // The unconfirmed-create note is dropped only when an id is known, as that id settles whether
    // the chapter exists.
    if (!chapter_id.empty()) {
      t.remote_chapter_id = chapter_id;
      t.metadata.erase(kChapterCreateUnconfirmedKey);
    }
    t.remote_media_id = track.remote_media_id;
    t.upload_status = models::kTrackCompleted;
    return Ok();
  });
  // The chapter is already on the platform here; the error says only that the local track was not
  // updated.
  if (!saved) return Fail(saved.error());
  return Ok();
}

// Blocks a create only on a recorded doubt: an unreadable project, an unknown track or a missing
// note all let it go ahead. With a note, settleCheck decides from the noted time.
Status Publisher::refuseWhileChapterCreateSettles(const Project& project, const Track& track) {
  // The note is read from the stored track: the caller's copy may predate
  // a create that failed a moment ago.
  auto stored = o_.manager->LoadProject(project.slug);
  if (!stored) return Ok();
  const Track* t = stored->FindTrack(track.id);
  if (t == nullptr) return Ok();
  auto noted = t->metadata.find(kChapterCreateUnconfirmedKey);
  if (noted == t->metadata.end()) return Ok();
  return settleCheck(noted->second, "chapter");
}

// Pushes the tracks one by one and sorts each into skipped, errors or pushed; one failure does not
// stop the rest. A null project gives an empty report.
ChapterReport Publisher::pushTitleProjectChapters(const std::string& slug, const Project* project,
                                                  std::string_view token) {
  ChapterReport report;
  if (project == nullptr) return report;
  for (const auto& stored : project->tracks) {
    if (stored.remote_media_id.empty()) {
      report.skipped.push_back({{"track_id", stored.id}, {"title", stored.title}, {"reason", kNoMediaReason}});
      continue;
    }
    // A copy, because pushChapter may set the chapter id on it and the project passed in is const.
    Track track = stored;
    auto record = pushChapter(*project, track, token);
    if (!record) {
      report.errors.push_back(fmt::format("{}: {}", stored.title, record.error().what()));
      continue;
    }
    // Reported as the platform sent it, or as JSON null when the record has no id; the text form
    // below is what gets stored.
    vantyr::Value chapter_id = record->contains("id") ? (*record)["id"] : vantyr::Value();
    report.pushed.push_back({{"track_id", stored.id}, {"chapter_id", chapter_id}, {"title", stored.title}});
    std::string id_text = RecordIDText(*record);
    // Saved before the next track is pushed, so later failures do not lose this id. A failed save
    // leaves the track listed as pushed.
    auto st = o_.manager->UpdateTrack(slug, stored.id, [&](Track& t) -> Status {
      if (!id_text.empty()) {
        t.remote_chapter_id = id_text;
        t.metadata.erase(kChapterCreateUnconfirmedKey);
      }
      t.remote_media_id = track.remote_media_id;
      return Ok();
    });
    (void)st;
  }
  return report;
}

}  // namespace tidemill::publish
