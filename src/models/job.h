// Records of the job side: the quality ladder and streaming switches of a
// transcode, the request and the answer to it, the job row of the listing,
// the produced files, the probe result and the export log with its page and
// statistics. Every record is a plain value describing its JSON form once in
// Fields (see base/json.h); the records carry no locks, whoever shares one
// between threads guards it. Every member has an initializer, so designated
// initializers that name only some fields build without warnings.
//
// The bearer token travels in a request's metadata under kAuthTokenKey. No
// JSON form written from these records ever contains it: the metadata maps of
// TranscodeRequest, TranscodeResponse, OutputFile and ExportLog drop that key
// when written, while reading keeps it (a request body may carry it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tidemill::models {

// Metadata key of the operator's bearer token inside a request.
inline constexpr const char* kAuthTokenKey = "auth_token";

// Job status words.
inline constexpr const char* kJobPending = "pending";
inline constexpr const char* kJobProcessing = "processing";
inline constexpr const char* kJobRetrying = "retrying";
inline constexpr const char* kJobUploading = "uploading";
inline constexpr const char* kJobCompleted = "completed";
inline constexpr const char* kJobFailed = "failed";
inline constexpr const char* kJobCancelled = "cancelled";
inline constexpr const char* kJobRemoved = "removed";

namespace detail {

// Writes a metadata map without the bearer token; reads it unchanged. Used
// by every record whose metadata may hold a request's context.
template <class V, class M>
void SecretFreeMap(V& v, std::string_view key, M& map, unsigned rule) {
  if constexpr (json::kIsWriter<V>) {
    if (map.contains(kAuthTokenKey)) {
      M copy = map;
      copy.erase(kAuthTokenKey);
      v(key, copy, rule);
      return;
    }
  }
  v(key, map, rule);
}

}  // namespace detail

// One level of a quality ladder. Fields gives the JSON form; YamlFields the
// preset-file form, which differs only in the two bitrate keys
// ("VideoBitrate", "AudioBitrate"). A YAML visitor is called as
// v(key, member, rule) exactly like a JSON one; json::kOmitEmpty marks the
// keys written only when not zero.
struct QualityProfile {
  static constexpr const char* kTypeName = "QualityProfile";

  std::string name{};
  int64_t width = 0;   // 0 or less: no picture
  int64_t height = 0;  // 0 or less: no picture
  std::string video_bitrate{};
  std::string audio_bitrate{};
  int64_t sample_rate = 0;  // 0 keeps the source's rate
  int64_t channels = 0;     // 0 keeps the source's channels

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("width", width);
    v("height", height);
    v("video_bitrate", video_bitrate);
    v("audio_bitrate", audio_bitrate);
    v("sample_rate", sample_rate, json::kOmitEmpty);
    v("channels", channels, json::kOmitEmpty);
  }
  template <class V>
  void YamlFields(V& v) {
    v("name", name);
    v("width", width);
    v("height", height);
    v("VideoBitrate", video_bitrate);
    v("AudioBitrate", audio_bitrate);
    v("sample_rate", sample_rate, json::kOmitEmpty);
    v("channels", channels, json::kOmitEmpty);
  }

  friend bool operator==(const QualityProfile&, const QualityProfile&) = default;
};

// Streaming switches of a transcode. In JSON every key is left out when
// empty; in a preset file (YamlFields) every key is always written.
struct StreamingConfig {
  static constexpr const char* kTypeName = "StreamingConfig";

  bool enable_hls = false;
  bool enable_dash = false;
  int64_t segment_time = 0;  // seconds; 0 means the default of 10
  std::string playlist_type{};
  int64_t hls_version = 0;

  template <class V>
  void Fields(V& v) {
    v("enable_hls", enable_hls, json::kOmitEmpty);
    v("enable_dash", enable_dash, json::kOmitEmpty);
    v("segment_time", segment_time, json::kOmitEmpty);
    v("playlist_type", playlist_type, json::kOmitEmpty);
    v("hls_version", hls_version, json::kOmitEmpty);
  }
  template <class V>
  void YamlFields(V& v) {
    v("enable_hls", enable_hls);
    v("enable_dash", enable_dash);
    v("segment_time", segment_time);
    v("playlist_type", playlist_type);
    v("hls_version", hls_version);
  }

  friend bool operator==(const StreamingConfig&, const StreamingConfig&) = default;
};

// Per-request storage settings of a JSON transcode body.
struct S3UploadConfig {
  static constexpr const char* kTypeName = "S3UploadConfig";

  std::string bucket{};  // empty: the configured bucket
  std::string region{};  // accepted, not used
  std::string key_prefix{};

  template <class V>
  void Fields(V& v) {
    v("bucket", bucket);
    v("region", region);
    v("key_prefix", key_prefix, json::kOmitEmpty);
  }

  friend bool operator==(const S3UploadConfig&, const S3UploadConfig&) = default;
};

// The input of one job. metadata may hold kAuthTokenKey, which is never
// written by the JSON form.
struct TranscodeRequest {
  static constexpr const char* kTypeName = "TranscodeRequest";

  std::string id{};
  std::vector<std::string> input_paths{};
  std::string output_path{};
  std::string format{};
  std::vector<QualityProfile> quality{};
  std::map<std::string, std::string> metadata{};
  bool upload_to_s3 = false;
  std::optional<S3UploadConfig> s3_config{};
  std::optional<StreamingConfig> streaming{};
  std::string record_id{};
  std::string app_name{};
  std::string resource{};
  std::string preset{};
  Time created_at{};
  Time updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("input_paths", input_paths);
    v("output_path", output_path, json::kOmitEmpty);
    v("format", format);
    v("quality", quality, json::kOmitEmpty);
    detail::SecretFreeMap(v, "metadata", metadata, json::kOmitEmpty);
    v("upload_to_s3", upload_to_s3, json::kOmitEmpty);
    v("s3_config", s3_config, json::kOmitEmpty);
    v("streaming", streaming, json::kOmitEmpty);
    v("record_id", record_id, json::kOmitEmpty);
    v("app_name", app_name, json::kOmitEmpty);
    v("resource", resource, json::kOmitEmpty);
    v("preset", preset, json::kOmitEmpty);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

// One produced file of a job.
struct OutputFile {
  static constexpr const char* kTypeName = "OutputFile";

  std::string path{};
  int64_t size = 0;
  std::string format{};
  std::string quality{};  // "master" for the master playlist
  double duration = 0;
  std::string checksum{};
  Time created_at{};
  Time exported_at{};
  Time uploaded_at{};  // zero until uploaded
  std::map<std::string, std::string> metadata{};
  std::string s3_location{};
  std::string local_path{};

  template <class V>
  void Fields(V& v) {
    v("path", path);
    v("size", size);
    v("format", format);
    v("quality", quality, json::kOmitEmpty);
    v("duration", duration, json::kOmitEmpty);
    v("checksum", checksum, json::kOmitEmpty);
    v("created_at", created_at);
    v("exported_at", exported_at);
    v("uploaded_at", uploaded_at);
    detail::SecretFreeMap(v, "metadata", metadata, json::kOmitEmpty);
    v("s3_location", s3_location, json::kOmitEmpty);
    v("local_path", local_path, json::kOmitEmpty);
  }
};

// The answer to a started job.
struct TranscodeResponse {
  static constexpr const char* kTypeName = "TranscodeResponse";

  std::string id{};
  std::string status{};
  double progress = 0;
  // The files the job reads; given for uploads, whose file may have been
  // saved under a name other than the one sent.
  std::vector<std::string> input_paths{};
  std::vector<OutputFile> output_files{};
  std::string error{};
  Time created_at{};
  Time updated_at{};
  std::map<std::string, json::Json> metadata{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("status", status);
    v("progress", progress);
    v("input_paths", input_paths, json::kOmitEmpty);
    v("output_files", output_files, json::kOmitEmpty);
    v("error", error, json::kOmitEmpty);
    v("created_at", created_at);
    v("updated_at", updated_at);
    detail::SecretFreeMap(v, "metadata", metadata, json::kOmitEmpty);
  }
};

// One row of the job listing.
struct JobStatus {
  static constexpr const char* kTypeName = "JobStatus";

  std::string id{};
  std::string status{};
  double progress = 0;  // percent, always written
  std::string error{};
  Time created_at{};
  Time updated_at{};
  Time started_at{};    // zero until the job starts
  Time completed_at{};  // zero until the job ends
  std::string current_file{};
  std::string current_quality{};
  std::string current_operation{};
  std::string preset{};
  std::string file_name{};
  std::string upload_status{};
  double upload_progress = 0;
  int64_t uploaded_files = 0;
  int64_t total_files = 0;
  std::string upload_error{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("status", status);
    v("progress", progress);
    v("error", error, json::kOmitEmpty);
    v("created_at", created_at);
    v("updated_at", updated_at);
    v("started_at", started_at);
    v("completed_at", completed_at);
    v("current_file", current_file, json::kOmitEmpty);
    v("current_quality", current_quality, json::kOmitEmpty);
    v("current_operation", current_operation, json::kOmitEmpty);
    v("preset", preset, json::kOmitEmpty);
    v("file_name", file_name, json::kOmitEmpty);
    v("upload_status", upload_status, json::kOmitEmpty);
    v("upload_progress", upload_progress, json::kOmitEmpty);
    v("uploaded_files", uploaded_files, json::kOmitEmpty);
    v("total_files", total_files, json::kOmitEmpty);
    v("upload_error", upload_error, json::kOmitEmpty);
  }
};

// One stream of a probed file (declared for MediaMetadata, never built).
struct StreamInfo {
  static constexpr const char* kTypeName = "StreamInfo";

  int64_t index = 0;
  std::string codec{};
  std::string type{};
  std::string language{};
  std::string bitrate{};
  double duration = 0;

  template <class V>
  void Fields(V& v) {
    v("index", index);
    v("codec", codec);
    v("type", type);
    v("language", language, json::kOmitEmpty);
    v("bitrate", bitrate, json::kOmitEmpty);
    v("duration", duration, json::kOmitEmpty);
  }
};

// The result of probing a media file. streams is always written as a list,
// [] when empty.
struct MediaMetadata {
  static constexpr const char* kTypeName = "MediaMetadata";

  double duration = 0;  // seconds
  int64_t width = 0;
  int64_t height = 0;
  double frame_rate = 0;
  std::string video_codec{};
  std::string audio_codec{};
  std::string video_bitrate{};
  std::string audio_bitrate{};
  int64_t file_size = 0;
  std::string format{};
  std::vector<StreamInfo> streams{};
  std::map<std::string, std::string> custom{};

  template <class V>
  void Fields(V& v) {
    v("duration", duration);
    v("width", width);
    v("height", height);
    v("frame_rate", frame_rate);
    v("video_codec", video_codec);
    v("audio_codec", audio_codec);
    v("video_bitrate", video_bitrate);
    v("audio_bitrate", audio_bitrate);
    v("file_size", file_size);
    v("format", format);
    v("streams", streams, json::kEmptyArray);
    v("custom", custom, json::kOmitEmpty);
  }
};

// One entry of the export log (export_logs.json is a list of these).
struct ExportLog {
  static constexpr const char* kTypeName = "ExportLog";

  std::string id{};
  std::string job_id{};
  std::string input_path{};
  std::string output_path{};
  std::string format{};
  std::string quality{};
  int64_t size = 0;
  double duration = 0;
  std::string checksum{};
  std::string s3_location{};
  std::string status{};  // "exported", then "uploaded"
  Time created_at{};
  Time exported_at{};
  Time uploaded_at{};  // zero until uploaded
  Time processing_started_at{};
  Time processing_ended_at{};
  double processing_duration = 0;  // seconds, key "processing_duration_seconds"
  std::string error{};
  std::map<std::string, std::string> metadata{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("job_id", job_id);
    v("input_path", input_path);
    v("output_path", output_path);
    v("format", format);
    v("quality", quality);
    v("size", size);
    v("duration", duration);
    v("checksum", checksum);
    v("s3_location", s3_location, json::kOmitEmpty);
    v("status", status);
    v("created_at", created_at);
    v("exported_at", exported_at);
    v("uploaded_at", uploaded_at);
    v("processing_started_at", processing_started_at);
    v("processing_ended_at", processing_ended_at);
    v("processing_duration_seconds", processing_duration);
    v("error", error, json::kOmitEmpty);
    detail::SecretFreeMap(v, "metadata", metadata, json::kOmitEmpty);
  }
};

// One page of the export log; logs is [] for an empty page.
struct ExportLogsResponse {
  static constexpr const char* kTypeName = "ExportLogsResponse";

  std::vector<ExportLog> logs{};
  int64_t total = 0;
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total_pages = 0;

  template <class V>
  void Fields(V& v) {
    v("logs", logs, json::kEmptyArray);
    v("total", total);
    v("page", page);
    v("per_page", per_page);
    v("total_pages", total_pages);
  }
};

// Statistics over the whole export log; the two maps are {} when empty.
struct FileExportStats {
  static constexpr const char* kTypeName = "FileExportStats";

  int64_t total_files = 0;
  int64_t total_size = 0;
  double total_duration = 0;
  std::map<std::string, int64_t> formats{};
  std::map<std::string, int64_t> qualities{};
  Time last_exported{};  // zero when the log is empty
  double success_rate = 0;

  template <class V>
  void Fields(V& v) {
    v("total_files", total_files);
    v("total_size", total_size);
    v("total_duration", total_duration);
    v("formats", formats, json::kEmptyObject);
    v("qualities", qualities, json::kEmptyObject);
    v("last_exported", last_exported);
    v("success_rate", success_rate);
  }
};

// True when the ladder can serve as an audio-only ladder: not empty, and
// every level without a picture (width and height 0 or less) and with an
// audio bitrate that is neither blank nor exactly "0k".
bool AudioOnlyLadder(const std::vector<QualityProfile>& ladder);

// A fresh copy of the default audio ladder: "high" 128k 44100 Hz and "low"
// 64k 22050 Hz, both stereo, video bitrate "0k".
std::vector<QualityProfile> DefaultAudioQualities();

// A fresh copy of the ladder a video request gets when it names no levels
// and no preset gives any: "1080p" 5000k, "720p" 2500k and "480p" 1000k.
std::vector<QualityProfile> DefaultVideoQualities();

}  // namespace tidemill::models
