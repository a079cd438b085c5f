// Records of a title project's input folder: the optional YAML file that
// describes the title and its tracks, what a scan of the folder finds and
// which tracks its files would fill, and what an import asked for and did.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "models/title.h"

namespace tidemill::titles {

// Names tried for the metadata file, in this order.
inline constexpr const char* metadataFilenames[] = {"metadata.yaml", "metadata.yml", "title.yaml", "title.yml"};

// One entry of the YAML `tracks` list. Written in answers under the
// record's own field names, as the YAML keys are its only tags.
struct InputTrackYAML {
  static constexpr const char* kTypeName = "InputTrackYAML";

  std::string File{};
  std::string Title{};
  std::string Description{};
  int64_t ChapterNumber = 0;
  std::string Cover{};
  std::string MediaType{};

  template <class V>
  void Fields(V& v) {
    v("File", File);
    v("Title", Title);
    v("Description", Description);
    v("ChapterNumber", ChapterNumber);
    v("Cover", Cover);
    v("MediaType", MediaType);
  }
};

struct InputMetadataYAML {
  static constexpr const char* kTypeName = "InputMetadataYAML";

  std::string Title{};
  std::string Description{};
  std::string Preset{};
  std::string Cover{};
  std::vector<InputTrackYAML> Tracks{};

  template <class V>
  void Fields(V& v) {
    v("Title", Title);
    v("Description", Description);
    v("Preset", Preset);
    v("Cover", Cover);
    v("Tracks", Tracks);
  }
};

struct InputMediaEntry {
  static constexpr const char* kTypeName = "InputMediaEntry";

  std::string filename{};
  std::string media_type{};
  std::string title{};
  int64_t chapter_number = 0;
  std::string matched_track_id{};
  std::string matched_title{};
  bool already_imported = false;
  bool has_remote_media = false;
  bool needs_confirm = false;

  template <class V>
  void Fields(V& v) {
    v("filename", filename);
    v("media_type", media_type);
    v("title", title, json::kOmitEmpty);
    v("chapter_number", chapter_number, json::kOmitEmpty);
    v("matched_track_id", matched_track_id, json::kOmitEmpty);
    v("matched_title", matched_title, json::kOmitEmpty);
    v("already_imported", already_imported);
    v("has_remote_media", has_remote_media);
    v("needs_confirm", needs_confirm);
  }
};

struct InputRemoteTrack {
  static constexpr const char* kTypeName = "InputRemoteTrack";

  std::string track_id{};
  std::string title{};
  int64_t chapter_number = 0;
  std::string remote_media_id{};
  bool no_local_source = false;

  template <class V>
  void Fields(V& v) {
    v("track_id", track_id);
    v("title", title);
    v("chapter_number", chapter_number);
    v("remote_media_id", remote_media_id, json::kOmitEmpty);
    v("no_local_source", no_local_source);
  }
};

struct InputScanResult {
  static constexpr const char* kTypeName = "InputScanResult";

  std::string project_path{};
  std::string input_path{};
  bool has_files = false;
  std::string metadata_file{};
  std::optional<InputMetadataYAML> metadata{};
  std::string cover_file{};
  std::vector<InputMediaEntry> media_files{};
  std::vector<InputRemoteTrack> remote_tracks{};
  // Names in the folder that are not plain files (symbolic links, devices):
  // never read, never imported.
  std::vector<std::string> skipped_files{};

  template <class V>
  void Fields(V& v) {
    v("project_path", project_path);
    v("input_path", input_path);
    v("has_files", has_files);
    v("metadata_file", metadata_file, json::kOmitEmpty);
    v("metadata", metadata, json::kOmitEmpty);
    v("cover_file", cover_file, json::kOmitEmpty);
    v("media_files", media_files);
    v("remote_tracks", remote_tracks, json::kOmitEmpty);
    v("skipped_files", skipped_files, json::kOmitEmpty);
  }
};

// What an import is asked to do; the route binds its own body.
struct ImportInputOptions {
  bool ApplyMetadata = false;
  bool ImportCover = false;
  // Compared without regard to letter case; empty means every file.
  std::vector<std::string> MediaFiles{};
  bool ReplaceRemote = false;
  bool QueueTranscode = false;
};

struct ImportInputResult {
  static constexpr const char* kTypeName = "ImportInputResult";

  std::optional<models::TitleProjectMetadata> project{};
  std::vector<std::string> imported{};
  // Media files not imported, and the names in the folder that are not
  // plain files.
  std::vector<std::string> skipped{};
  // Tracks the caller is to enqueue for transcoding; nothing is enqueued
  // by the import itself.
  std::vector<std::string> queued_tracks{};

  template <class V>
  void Fields(V& v) {
    v("project", project);
    v("imported", imported, json::kEmptyArray);
    v("skipped", skipped, json::kEmptyArray);
    v("queued_tracks", queued_tracks, json::kOmitEmpty);
  }
};

struct AttachTrackOptions {
  bool ReplaceRemote = false;
  std::string Title{};
  std::string Description{};
  int64_t ChapterNumber = 0;  // used when above 0
  std::string MediaType{};
};

// The track a file of the input folder would fill: by source file name,
// then title, then chapter number, then a platform track whose title the
// file name carries. Points into `tracks`; null when none.
const models::TitleTrack* matchTrack(const std::vector<models::TitleTrack>& tracks, const std::string& filename,
                                     const std::string& title, int64_t chapter);

}  // namespace tidemill::titles
