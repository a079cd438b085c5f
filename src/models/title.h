// Records of a title project as stored in its metadata.json: the project,
// its tracks, references to platform records and contributors. Plain values
// without locks: the title library changes a project only under its
// per-project lock. The file form is json::ToFileText of
// TitleProjectMetadata; reading is json::FromText (unknown keys ignored,
// null and missing keys leave zero values).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tidemill::models {

// Track status words (transcode, analyze and caption status; the upload
// status uses kTrackUploading in place of kTrackProcessing).
inline constexpr const char* kTrackQueued = "queued";
inline constexpr const char* kTrackPending = "pending";
inline constexpr const char* kTrackProcessing = "processing";
inline constexpr const char* kTrackUploading = "uploading";
inline constexpr const char* kTrackCompleted = "completed";
inline constexpr const char* kTrackFailed = "failed";
inline constexpr const char* kTrackCancelled = "cancelled";
inline constexpr const char* kTrackSkipped = "skipped";

// A reference to a platform category, tag, series or recommended title. An
// id of "local:" plus a slug names a local project not yet on the platform.
struct TitleReference {
  static constexpr const char* kTypeName = "TitleReference";

  std::string id{};
  std::string uuid{};
  std::string name{};

  template <class V>
  void Fields(V& v) {
    v("id", id, json::kOmitEmpty);
    v("uuid", uuid, json::kOmitEmpty);
    v("name", name, json::kOmitEmpty);
  }

  friend bool operator==(const TitleReference&, const TitleReference&) = default;
};

// A contributor of a title; name and role are always written.
struct TitlePerson {
  static constexpr const char* kTypeName = "TitlePerson";

  std::string id{};
  std::string uuid{};
  std::string name{};
  std::string role{};  // "author" where the program fills a default
  std::string email{};

  template <class V>
  void Fields(V& v) {
    v("id", id, json::kOmitEmpty);
    v("uuid", uuid, json::kOmitEmpty);
    v("name", name);
    v("role", role);
    v("email", email, json::kOmitEmpty);
  }

  friend bool operator==(const TitlePerson&, const TitlePerson&) = default;
};

// One track of a project. Paths are relative to the project folder.
struct TitleTrack {
  static constexpr const char* kTypeName = "TitleTrack";

  std::string id{};
  int64_t chapter_number = 0;
  std::string title{};
  std::string description{};
  std::string cover_image{};
  std::string source_path{};
  std::string source_filename{};
  std::string media_type{};  // "video", "audio" or "document"
  double duration = 0;     // seconds
  std::map<std::string, std::string> metadata{};
  std::string transcode_status{};
  std::string upload_status{};
  std::string analyze_status{};
  std::string job_id{};
  std::string output_path{};
  std::string remote_chapter_id{};
  std::string remote_media_id{};
  std::string error{};
  Time created_at{};
  Time updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("chapter_number", chapter_number);
    v("title", title);
    v("description", description, json::kOmitEmpty);
    v("cover_image", cover_image, json::kOmitEmpty);
    v("source_path", source_path, json::kOmitEmpty);
    v("source_filename", source_filename, json::kOmitEmpty);
    v("media_type", media_type);
    v("duration", duration, json::kOmitEmpty);
    v("metadata", metadata, json::kOmitEmpty);
    v("transcode_status", transcode_status);
    v("upload_status", upload_status);
    v("analyze_status", analyze_status);
    v("job_id", job_id, json::kOmitEmpty);
    v("output_path", output_path, json::kOmitEmpty);
    v("remote_chapter_id", remote_chapter_id, json::kOmitEmpty);
    v("remote_media_id", remote_media_id, json::kOmitEmpty);
    v("error", error, json::kOmitEmpty);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

// One title project, stored as metadata.json in the project's folder.
struct TitleProjectMetadata {
  static constexpr const char* kTypeName = "TitleProjectMetadata";

  // The track with this id; nullptr when the project has none.
  const TitleTrack* FindTrack(std::string_view track_id) const {
    for (const TitleTrack& t : tracks) {
      if (t.id == track_id) return &t;
    }
    return nullptr;
  }
  TitleTrack* FindTrack(std::string_view track_id) {
    return const_cast<TitleTrack*>(std::as_const(*this).FindTrack(track_id));
  }

  std::string id{};
  std::string slug{};
  std::string remote_id{};
  std::string remote_uuid{};
  std::string app_id{};
  std::string app_name{};
  std::string title{};
  std::string subtitle{};
  std::string status{};  // "draft", "published" or "archive"
  std::string description{};
  std::string isbn{};
  std::string published_at{};  // a date as text
  int64_t word_count = 0;
  std::string content_type{};
  std::string content_type_id{};
  bool is_purchasable = false;
  bool is_subscription = false;
  std::string cover_image{};  // relative path or URL
  std::vector<TitleReference> categories{};
  std::vector<TitleReference> tags{};
  std::optional<TitleReference> series{};
  std::string series_no{};
  std::vector<TitlePerson> people{};
  std::vector<TitleReference> recommendations{};
  std::string preset{};
  bool upload_on_transcode = false;
  std::vector<TitleTrack> tracks{};
  Time created_at{};
  Time updated_at{};
  std::optional<Time> synced_at{};  // absent until the first sync
  std::map<std::string, std::string> extra{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("slug", slug);
    v("remote_id", remote_id, json::kOmitEmpty);
    v("remote_uuid", remote_uuid, json::kOmitEmpty);
    v("app_id", app_id);
    v("app_name", app_name, json::kOmitEmpty);
    v("title", title);
    v("subtitle", subtitle, json::kOmitEmpty);
    v("status", status, json::kOmitEmpty);
    v("description", description, json::kOmitEmpty);
    v("isbn", isbn, json::kOmitEmpty);
    v("published_at", published_at, json::kOmitEmpty);
    v("word_count", word_count, json::kOmitEmpty);
    v("content_type", content_type, json::kOmitEmpty);
    v("content_type_id", content_type_id, json::kOmitEmpty);
    v("is_purchasable", is_purchasable);
    v("is_subscription", is_subscription);
    v("cover_image", cover_image, json::kOmitEmpty);
    v("categories", categories, json::kOmitEmpty);
    v("tags", tags, json::kOmitEmpty);
    v("series", series, json::kOmitEmpty);
    v("series_no", series_no, json::kOmitEmpty);
    v("people", people, json::kOmitEmpty);
    v("recommendations", recommendations, json::kOmitEmpty);
    v("preset", preset, json::kOmitEmpty);
    v("upload_on_transcode", upload_on_transcode);
    v("tracks", tracks, json::kOmitEmpty);
    v("created_at", created_at);
    v("updated_at", updated_at);
    v("synced_at", synced_at, json::kOmitEmpty);
    v("extra", extra, json::kOmitEmpty);
  }
};

}  // namespace tidemill::models
