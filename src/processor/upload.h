// The rendition upload behind the processor's upload seam: a job's files go
// into object storage under the title's key layout, the export log marks the
// uploaded renditions, and the platform's media record is created or updated
// to point at the public URLs of the playlists. Beside it, the pure rules the
// step is made of (object keys from store locations, public URLs, quality
// names of playlists, audio bitrates, the media-record document and its
// subtitle list), which the caption sync uses too.
//
// Thread-safety: RenditionUploader keeps no state between uploads and may run
// uploads of several jobs at once; the free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "logger/logger.h"
#include "models/job.h"
#include "processor/uploader.h"
#include "s3/s3_client.h"
#include "tracking/file_tracker.h"
#include "vantyr/client.h"

namespace tidemill::processor {

// One uploaded object as the media record and the caption sync see it.
struct UploadedFileInfo {
  std::string path{};     // the object key
  int64_t size = 0;       // the local file's size in bytes
  std::string quality{};  // the output record's quality, else the playlist rule
  std::string format{};   // "hls", "dash", "mp4" or "vtt"

  friend bool operator==(const UploadedFileInfo&, const UploadedFileInfo&) = default;
};

// The public URL of an object given as a key, an "s3://BUCKET/KEY" URI or a
// URL (returned as it is). With a public base URL the key is joined to it;
// without one, and with a bucket, the path-style URL on `store` (the store
// the uploads went to, s3::S3Client::endpoint); without a bucket or a store
// the key itself.
std::string convertS3ToHTTPS(std::string_view path, std::string_view bucket, std::string_view public_base_url,
                             const s3::Endpoint& store);

// The quality a playlist stands for: "master" for master.m3u8/master.mpd,
// "720p" for playlist_720p.m3u8, "default" for anything else.
std::string qualityFromPlaylistPath(std::string_view path);

// Kilobits per second of a bitrate text such as "96k" (any case, blanks
// around); 0 for any other form.
int64_t bitrateKilobits(std::string_view bitrate);

// The audio bitrate of a request in bits per second: the largest of its
// ladder's audio bitrates, else 128000.
int64_t vantyrAudioBitrate(const models::TranscodeRequest* request);

// The subtitle records of the caption files among the uploads: language,
// display name, public URL, and default/auto_select for the first "en".
std::vector<vantyr::Value> buildSubtitleTracksFromUploads(const std::vector<UploadedFileInfo>& files,
                                                          std::string_view bucket, std::string_view public_base_url,
                                                          const s3::Endpoint& store);

// What the media-record document is built from.
struct MediaRecordInput {
  std::string job_id{};
  const models::TranscodeRequest* request = nullptr;
  std::optional<models::MediaMetadata> media_metadata{};
  std::vector<UploadedFileInfo> files{};
  std::string bucket{};
  std::string title_uuid{};
  std::string display_title{};
  std::string public_base_url{};
  s3::Endpoint store{};
  int64_t year = 0;
  // For an update of an existing record: leave out the duration and the
  // audio bitrate when the job does not know them (no probe result, no
  // ladder bitrate, as for a job rebuilt from its folder) rather than
  // overwrite the record's values with 0 and a stand-in.
  bool omit_unknown = false;
};

// The JSON:API document of the media record. Errors: no playlist among the
// files ("no HLS/DASH playlist files found for Vantyr media record", with the
// MP4-only advice when the job made only MP4 files).
Result<vantyr::Value> buildVantyrMediaDocument(const MediaRecordInput& in);

// Checks that every rendition about to be published is whole: HLS playlists
// closed (#EXT-X-ENDLIST) with every listed segment among the files, DASH
// manifests in their final form, the master's variants among the files, and,
// when the request names its ladder, every level of it present. A job whose
// run failed keeps its partial files; they must never reach the platform.
Status checkRenditionsComplete(const std::vector<models::OutputFile>& files, const models::TranscodeRequest& request);

// A title UUID or track id that becomes one segment of an object key and of
// the media record's URL: 1 to 128 letters, digits, '-', '_' or '.', and not
// made of dots only.
bool IsSafeKeySegment(std::string_view s);
// The operation text of an upload progress report, "Uploading NAME (N/M,
// P%)": the file being sent counts as number N, never beyond the M files
// there are (the last report comes once every file is done).
std::string UploadOperationText(const s3::UploadProgress& p);

// Refuses (kind invalid) request metadata whose `title_uuid` or trimmed
// `track_id` is set and is no safe key segment.
Status CheckKeySegments(const std::map<std::string, std::string>& metadata);

struct RenditionUploaderOptions {
  std::shared_ptr<const config::Config> config{};
  logger::Logger logger{};
  std::shared_ptr<s3::S3Client> s3{};
  // Absent: titles cannot be looked up and media records not written.
  std::shared_ptr<const vantyr::VantyrClient> vantyr{};
  std::shared_ptr<tracking::FileTracker> file_tracker{};
  std::function<Time()> now{};
};

// The Uploader of a processor with object storage.
class RenditionUploader : public Uploader {
 public:
  explicit RenditionUploader(RenditionUploaderOptions options);

  Status Upload(const Context& ctx, const UploadInput& input, UploadSink& sink) override;

  // The uploaded-file records of the results (paired with the files by
  // position); each rendition's export-log entry is marked with the storage
  // URI of its own playlist, manifest or MP4 file.
  std::vector<UploadedFileInfo> collectUploadedFileInfos(const std::vector<models::OutputFile>& files,
                                                         const std::vector<s3::UploadResult>& results) const;

 private:
  Status createVantyrMediaRecord(const UploadInput& input, const std::vector<UploadedFileInfo>& files,
                                 const std::string& bucket, const std::string& title_uuid,
                                 const std::string& display_title, UploadSink& sink) const;

  const std::shared_ptr<const config::Config> config_;
  const logger::Logger logger_;
  const std::shared_ptr<s3::S3Client> s3_;
  const std::shared_ptr<const vantyr::VantyrClient> vantyr_;
  const std::shared_ptr<tracking::FileTracker> file_tracker_;
  const std::function<Time()> now_;
};

}  // namespace tidemill::processor
