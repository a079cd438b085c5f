// The merge of platform titles and chapters into local projects: which
// project a platform title lands in, which of its fields win, and how its
// chapters join the local tracks. Every change goes through CreateProject and
// UpdateProject, so it is made under the project's lock on a fresh copy.
#include <unordered_map>

#include "base/strings.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::titles {

// Tries the platform id, then the platform uuid, then the ISBN, and stops at the first hit. A
// project already tied to the record by id is thus preferred to one that merely shares its book
// number. An ISBN without a normal form is not looked up.
std::optional<Project> Manager::findExistingForRemote(const Project& remote) const {
  // A failed look-up counts as no hit; CreateProject's own finds report it.
  auto hit = [](Result<std::optional<Project>> r) { return r ? std::move(*r) : std::nullopt; };
  if (!remote.remote_id.empty()) {
    if (auto p = hit(FindByRemoteID(remote.remote_id))) return p;
  }
  if (!remote.remote_uuid.empty()) {
    if (auto p = hit(FindByRemoteUUID(remote.remote_uuid))) return p;
  }
  if (!NormalizeISBN(remote.isbn).empty()) return hit(FindByISBN(remote.isbn));
  return std::nullopt;
}

// Both paths end in applyRemoteShell. For a new project that second step is what brings in the
// fields the creation input has no place for here: subtitle, publication date, word count,
// categories, tags, series, people and cover.
Result<Project> Manager::ImportFromRemote(const Project& remote) {
  if (auto existing = findExistingForRemote(remote)) return applyRemoteShell(existing->slug, false, remote);
  auto created = CreateProject(CreateProjectInput{
      .Title = remote.title,
      .Status = remote.status,
      .Description = remote.description,
      .ISBN = remote.isbn,
      .AppID = remote.app_id,
      .AppName = remote.app_name,
      .ContentType = remote.content_type,
      .ContentTypeID = remote.content_type_id,
      .IsPurchasable = remote.is_purchasable,
      .IsSubscription = remote.is_subscription,
      .RemoteID = remote.remote_id,
      .RemoteUUID = remote.remote_uuid,
      .Preset = remote.preset,
      .UploadOnTranscode = remote.upload_on_transcode,
  });
  if (!created) return Fail(created.error());
  return applyRemoteShell(created->slug, true, remote);
}

// The bool in the result is false when the look-up here found a project, and true when the title
// went through ImportFromRemote, which looks again before it creates.
Result<std::pair<bool, Project>> Manager::UpsertCatalogueShell(const Project& remote) {
  if (auto existing = findExistingForRemote(remote)) {
    auto p = applyRemoteShell(existing->slug, false, remote);
    if (!p) return Fail(p.error());
    return std::pair<bool, Project>(false, std::move(*p));
  }
  auto p = ImportFromRemote(remote);
  if (!p) return Fail(p.error());
  return std::pair<bool, Project>(true, std::move(*p));
}

// A text the platform leaves empty keeps the local value, so a sparse record cannot blank out a
// full project. The two sale flags have no unset state and are copied as they come.
Result<Project> Manager::applyRemoteShell(const std::string& slug, bool is_new, const Project& remote) {
  return UpdateProject(slug, [&](Project& p) -> Status {
    auto take = [](std::string& field, const std::string& value) {
      if (!value.empty()) field = value;
    };
    take(p.title, remote.title);
    if (!remote.subtitle.empty()) {
      p.subtitle = str::TrimSpace(remote.subtitle);
      // The subtitle is held both as a field and in extra; the two are written together so that
      // they stay equal.
      p.extra["subtitle"] = p.subtitle;
    }
    if (!remote.status.empty()) p.status = DefaultTitleStatus(remote.status);
    take(p.description, remote.description);
    // An ISBN that normalizes to nothing is treated by take like an absent one, and the local
    // number stays.
    take(p.isbn, NormalizeISBN(remote.isbn));
    take(p.published_at, remote.published_at);
    if (remote.word_count > 0) p.word_count = remote.word_count;
    if (auto it = remote.extra.find("imprint"); it != remote.extra.end()) {
      if (std::string imprint = str::TrimSpace(it->second); !imprint.empty()) p.extra["imprint"] = imprint;
    }
    take(p.app_id, remote.app_id);
    take(p.app_name, remote.app_name);
    // Must be merged before the preset further down, which is derived from the project's merged
    // content type.
    take(p.content_type, remote.content_type);
    take(p.content_type_id, remote.content_type_id);
    p.is_purchasable = remote.is_purchasable;
    p.is_subscription = remote.is_subscription;
    take(p.remote_id, remote.remote_id);
    take(p.remote_uuid, remote.remote_uuid);
    // An operator's own choice of preset outlives every pull from the
    // platform; the platform's fills only a project that has none.
    if (p.preset.empty()) p.preset = defaultPreset(p.content_type, remote.preset);
    // Lists are replaced whole, not joined: local categories A and B with a remote C become just
    // C. An empty remote list changes nothing.
    if (!remote.categories.empty()) p.categories = remote.categories;
    if (!remote.tags.empty()) p.tags = remote.tags;
    if (remote.series && !str::TrimSpace(remote.series->id).empty()) p.series = remote.series;
    if (!str::TrimSpace(remote.series_no).empty()) p.series_no = remote.series_no;
    if (!remote.people.empty()) p.people = remote.people;
    // On an existing project a cover that is not a web address, such as a local file name, is
    // kept. A new project, an empty cover or an earlier web address takes the platform's.
    if (!remote.cover_image.empty() && (is_new || p.cover_image.empty() || p.cover_image.starts_with("http"))) {
      p.cover_image = remote.cover_image;
    }
    if (!remote.remote_uuid.empty()) p.synced_at = Time::Now();
    return Ok();
  });
}

Result<Project> Manager::MergeRemoteTracks(const std::string& slug, const std::vector<Track>& remote_tracks) {
  if (remote_tracks.empty()) return LoadProject(slug);
  return UpdateProject(slug, [&](Project& p) -> Status {
    // Tested inside the callback, on the copy being saved; a project that already has tracks keeps
    // them untouched.
    if (p.tracks.empty()) p.tracks = remote_tracks;
    return Ok();
  });
}

// Matches each remote track by chapter id, then by media id. A match is updated in place, a miss
// is appended, and local tracks without a counterpart stay.
Result<Project> Manager::SyncRemoteTrackMetadata(const std::string& slug, const std::vector<Track>& remote_tracks) {
  if (remote_tracks.empty()) return LoadProject(slug);
  return UpdateProject(slug, [&](Project& p) -> Status {
    // The maps hold positions, not pointers, because push_back may move the tracks in memory.
    std::unordered_map<std::string, size_t> by_chapter, by_media;
    auto index = [&](const Track& t, size_t at) {
      if (!t.remote_chapter_id.empty()) by_chapter[t.remote_chapter_id] = at;
      if (!t.remote_media_id.empty()) by_media[t.remote_media_id] = at;
    };
    for (size_t i = 0; i < p.tracks.size(); ++i) index(p.tracks[i], i);
    for (const Track& remote : remote_tracks) {
      std::optional<size_t> at;
      if (!remote.remote_chapter_id.empty()) {
        if (auto it = by_chapter.find(remote.remote_chapter_id); it != by_chapter.end()) at = it->second;
      }
      if (!at && !remote.remote_media_id.empty()) {
        if (auto it = by_media.find(remote.remote_media_id); it != by_media.end()) at = it->second;
      }
      if (!at) {
        p.tracks.push_back(remote);
        if (p.tracks.back().media_type.empty()) p.tracks.back().media_type = "video";
        // Indexed at once, so that a second remote track with the same chapter id updates this one
        // instead of being appended again.
        index(remote, p.tracks.size() - 1);
        continue;
      }
      Track& local = p.tracks[*at];
      if (!remote.title.empty()) local.title = remote.title;
      if (!remote.description.empty()) local.description = remote.description;
      if (remote.chapter_number > 0) local.chapter_number = remote.chapter_number;
      if (!remote.media_type.empty()) local.media_type = NormalizeMediaType(remote.media_type);
      if (!remote.remote_chapter_id.empty()) local.remote_chapter_id = remote.remote_chapter_id;
      if (!remote.remote_media_id.empty()) local.remote_media_id = remote.remote_media_id;
      if (remote.duration > 0) local.duration = remote.duration;
      for (const auto& [k, v] : remote.metadata) {
        if (!str::TrimSpace(v).empty()) local.metadata[k] = v;
      }
      SkipDocumentWork(local);
      // Without a local source there is nothing to upload, and the media id shows that the
      // platform has the media. A track with a source keeps its upload status.
      if (local.source_path.empty() && !remote.remote_media_id.empty()) local.upload_status = models::kTrackCompleted;
      local.updated_at = Time::Now();
    }
    return Ok();
  });
}

}  // namespace tidemill::titles
