// Where speech-to-text finds a track's media: a local file first (an earlier
// fetched copy, the track's source, a playable output of its transcode job),
// else the platform's playback copy, fetched by the job processor with the
// steps kept here (the object key of one of our own public URLs, the file
// extension a URL suggests, and the HTTP download).
//
// Thread-safety: everything here keeps no state and may be called from any
// thread; a SourceResolver's functions must be safe to call the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "models/title.h"

namespace tidemill::captions {

struct SourceResolver {
  // The project folder of a slug; required.
  std::function<std::string(std::string_view slug)> ProjectPath{};
  // The track's source file, or empty.
  std::function<std::string(std::string_view slug, const models::TitleTrack& track)> TrackSource{};
  // The output folder of a transcode job.
  std::function<std::string(std::string_view job_id)> JobOutputPath{};

  // The first local media file of the track: its fetched copy (metadata
  // remote_audio_path, relative to the project folder, and ignored when it
  // leads outside it), its source, then a playable file of its job's output
  // folder. Errors: "track is required", "no local media found for track %s
  // (add source, transcode output, or fetch remote)".
  Result<std::string> Resolve(std::string_view slug, const models::TitleTrack* track) const;
};

// The first playable file of a job output folder: the playable files in
// reverse name order, then master.m3u8; nullopt when none exists or the
// folder cannot be read.
std::optional<std::string> FirstPlayableInDir(const std::string& dir);

// True for an audio or audiobook track with a source or a job whose delivery
// is not HLS yet.
bool TrackNeedsAudioHLS(const models::TitleTrack* track);

// The object key of a URL naming one of our own objects: "s3://BUCKET/KEY",
// a URL on the public base URL's host, or a path-style URL on AWS S3.
std::optional<std::string> S3KeyFromPublicURL(std::string_view url, std::string_view public_base_url,
                                              std::string_view bucket);

// The first of .m3u8 .mp4 .m4a .mp3 .aac .wav .mov .mkv found anywhere in
// the lower-cased URL; ".bin" when none.
std::string GuessExtension(std::string_view url);

// True when the URL has the scheme, host and port of `base` and a path at or
// below the base's path: the URLs that may carry the platform token.
bool URLOnBase(std::string_view url, std::string_view base);

// The most a download writes unless told otherwise.
inline constexpr int64_t kDefaultDownloadLimit = int64_t{8} << 30;

struct DownloadOptions {
  // A body larger than this fails the download.
  int64_t max_bytes = kDefaultDownloadLimit;
  // Sent only while a redirect stays on the first URL's origin.
  std::map<std::string, std::string> headers{};
};

// GETs the URL (http or https only, redirects followed up to 10) into `dest`.
// The body is written to a temporary file beside `dest` and renamed into
// place only when whole, so a failed download leaves `dest` as it was.
// Errors: "url is required", the client's error, "download %s: HTTP %d"
// for a status outside 2xx, "download %s: the server answered an HTML
// page, not media", "download %s: larger than the %d-byte limit", file
// errors.
Status DownloadHTTP(const Context& ctx, std::string_view url, const std::filesystem::path& dest,
                    const DownloadOptions& options = {});

// The text of a GET of the URL, at most `max_bytes`, with the same rules as
// DownloadHTTP (for playlists).
Result<std::string> FetchText(const Context& ctx, std::string_view url, const DownloadOptions& options);

}  // namespace tidemill::captions
