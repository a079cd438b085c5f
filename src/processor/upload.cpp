/*
 * Publishes the finished files of a transcode job: they go to object storage and are then
 * registered as a media record on the Vantyr platform. Upload drives the sequence. It checks the
 * ids and the completeness of the renditions before anything is sent, picks the bucket and key
 * prefix, uploads, and turns the results into a list of keys with size, quality and format. The
 * media document is built from that list, with its URLs, quality map and subtitle tracks. Progress
 * and record metadata go out through the sink, while the returned status tells whether the whole
 * sequence succeeded.
 */
#include "processor/upload.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "captions/webvtt.h"

namespace tidemill::processor {

namespace {

constexpr std::string_view kHLSMediaType = "application/vnd.apple.mpegurl";
// In bits per second, unlike the kilobit figures of the quality profiles. It stands in when no
// profile gives a readable audio bitrate.
constexpr int64_t kDefaultAudioBitrate = 128000;

// The last element of a path, trailing slashes ignored; "/" for the root and
// "." for an empty path.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  // The loop keeps at least one character, so "//" arrives here as "/" while "a/b//" arrives as
  // "a/b" and yields "b".
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The part of a name before its extension (the text from its last dot).
std::string WithoutExt(std::string_view base) {
  // Only the last dot counts: "a.b.vtt" gives "a.b". A name that starts with its only dot gives an
  // empty string, which callers have to handle.
  auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

// Absent and empty values look the same to callers, which is what the fallback chains below build
// on.
std::string Meta(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The comparison ignores case, so "MASTER.M3U8" counts as well.
bool IsPlaylistKey(std::string_view path) {
  const std::string lower = str::ToLower(path);
  return str::HasSuffix(lower, ".m3u8") || str::HasSuffix(lower, ".mpd");
}

// The non-comment lines of a playlist, trimmed.
std::vector<std::string> URILines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : str::Split(text, "\n")) {
    std::string line = str::TrimSpace(raw);
    // Tags and comments both start with '#', so what is left are the names of segments or of other
    // playlists.
    if (!line.empty() && line.front() != '#') out.push_back(std::move(line));
  }
  return out;
}

// The tag must fill the whole trimmed line. A tag followed by attributes, or one quoted inside
// another line, does not match.
bool HasTag(std::string_view text, std::string_view tag) {
  for (const auto& raw : str::Split(text, "\n")) {
    if (str::TrimSpace(raw) == tag) return true;
  }
  return false;
}

// Any one of three signs is enough: the file name, the quality label or a stream entry in the
// text. The caller uses this to excuse a master from the end marker that media playlists must
// carry.
bool IsMasterPlaylist(const models::OutputFile& f, std::string_view text) {
  return str::EqualFold(BaseName(f.path), "master.m3u8") || f.quality == "master" ||
         str::Contains(text, "#EXT-X-STREAM-INF");
}

// Gives all completeness failures one shared opening. Its claim that nothing was published holds
// because the check runs before the upload starts.
Error Incomplete(std::string detail) {
  return Error::Invalid(fmt::format("job output is incomplete, nothing was published: {}", detail));
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, '-', '_' or '.'. A slash is refused, so a value can't
// add levels to a key. Names made of dots alone, such as "..", are refused too, while "a..b"
// passes.
bool IsSafeKeySegment(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  bool only_dots = true;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
    if (c != '.') only_dots = false;
  }
  return !only_dots;
}

std::string UploadOperationText(const s3::UploadProgress& p) {
  // UploadedFiles counts finished files, so the one in progress is the next. With 5 of 5 done the
  // sum would be 6, and the clamp keeps it at 5. The inner max keeps the upper bound from falling
  // below the lower one, which std::clamp requires.
  const int current = std::clamp(p.UploadedFiles + 1, 0, std::max(p.TotalFiles, 0));
  return fmt::format("Uploading {} ({}/{}, {:.0f}%)", p.CurrentFile, current, p.TotalFiles, p.FileProgress);
}

// Both ids may be absent. The track id is trimmed before the test, just as it is before use, so
// surrounding blanks are tolerated there. The title id is used as it stands, so a blank in it is
// refused.
Status CheckKeySegments(const std::map<std::string, std::string>& metadata) {
  const std::string title_uuid = Meta(metadata, "title_uuid");
  if (!title_uuid.empty() && !IsSafeKeySegment(title_uuid)) {
    return Fail(Error::Invalid(
        fmt::format("invalid title_uuid {}: it must be one key segment of letters, digits, '-', '_' or '.'",
                    textform::Quote(title_uuid))));
  }
  const std::string track_id = str::TrimSpace(Meta(metadata, "track_id"));
  if (!track_id.empty() && !IsSafeKeySegment(track_id)) {
    return Fail(Error::Invalid(
        fmt::format("invalid track_id {}: it must be one key segment of letters, digits, '-', '_' or '.'",
                    textform::Quote(track_id))));
  }
  return Ok();
}

// Turns an object key or an s3 URI into an address a player can open. Values that are already web
// addresses are returned as they are. Otherwise the public base URL is preferred, then the store's
// own URL with the bucket as first path element.
std::string convertS3ToHTTPS(std::string_view path, std::string_view bucket, std::string_view public_base_url,
                             const s3::Endpoint& store) {
  if (str::HasPrefix(path, "https://") || str::HasPrefix(path, "http://")) return std::string(path);
  std::string_view key = path;
  if (str::HasPrefix(key, "s3://")) {
    key.remove_prefix(5);
    // The slash belongs to the comparison: without it the bucket "media" would also match the
    // start of "media-old/a.m3u8". With it, "media/a/b.m3u8" becomes the key "a/b.m3u8".
    const std::string bucket_dir = fmt::format("{}/", bucket);
    if (str::HasPrefix(key, bucket_dir)) key.remove_prefix(bucket_dir.size());
  }
  if (str::HasPrefix(key, "/")) key.remove_prefix(1);

  std::string base = str::TrimSpace(public_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return fmt::format("{}/{}", base, key);

  const std::string trimmed_bucket = str::TrimSpace(bucket);
  // With no bucket or no store there is nothing to build a URL from, so the caller gets the bare
  // key.
  if (trimmed_bucket.empty() || store.empty()) return std::string(key);
  // Path style on the store the objects went to: the configured endpoint,
  // else the endpoint of the configured region.
  return fmt::format("{}/{}/{}", store.url(), trimmed_bucket, key);
}

// Derives a quality label from the file name alone: "playlist_720p.m3u8" gives "720p", the master
// names give "master", and other names give "default". The label keeps the letter case of the file
// name.
std::string qualityFromPlaylistPath(std::string_view path) {
  const std::string base = BaseName(path);
  const std::string lower = str::ToLower(base);
  if (lower == "master.m3u8" || lower == "master.mpd") return "master";
  if (str::HasPrefix(lower, "playlist_")) {
    std::string_view name = base;
    if (str::HasPrefix(name, "playlist_")) name.remove_prefix(9);
    std::string quality = WithoutExt(name);
    if (!quality.empty()) return quality;
  }
  return "default";
}

// Reads values such as "192k" or "192K" as 192. Text without the suffix, "192000" for one, or
// without a valid number gives 0, which callers take as unknown.
int64_t bitrateKilobits(std::string_view bitrate) {
  const std::string s = str::ToLower(str::TrimSpace(bitrate));
  if (!str::HasSuffix(s, "k")) return 0;
  long long v = 0;
  if (!str::ParseInt(std::string_view(s).substr(0, s.size() - 1), v)) return 0;
  return static_cast<int64_t>(v);
}

// The highest audio bitrate of the ladder stands for the whole job: profiles of "96k" and "192k"
// give 192000. Without a request or a readable value the default is returned.
int64_t vantyrAudioBitrate(const models::TranscodeRequest* request) {
  if (request == nullptr) return kDefaultAudioBitrate;
  int64_t best = 0;
  for (const auto& q : request->quality) best = std::max(best, bitrateKilobits(q.audio_bitrate));
  return best > 0 ? best * 1000 : kDefaultAudioBitrate;
}

std::vector<vantyr::Value> buildSubtitleTracksFromUploads(const std::vector<UploadedFileInfo>& files,
                                                          std::string_view bucket, std::string_view public_base_url,
                                                          const s3::Endpoint& store) {
  std::vector<vantyr::Value> tracks;
  bool default_taken = false;
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    // A caption's media playlist goes up with it but is no subtitle track.
    const bool caption =
        (f.format == "vtt" || str::HasSuffix(str::ToLower(f.path), ".vtt") || f.quality == "captions") &&
        !str::HasSuffix(str::ToLower(f.path), ".m3u8");
    if (!caption) continue;
    // The file name is the language code, so "en.vtt" becomes "en". A file with nothing before its
    // extension is skipped.
    const std::string language = WithoutExt(BaseName(f.path));
    if (language.empty()) continue;
    // Only the first "en" track becomes the default. A second one does not, and a job without "en"
    // has no default track.
    const bool is_default = !default_taken && language == "en";
    if (is_default) default_taken = true;
    tracks.push_back(vantyr::Value{
        {"language", language},
        {"name", captions::DisplayName(language)},
        {"url", convertS3ToHTTPS(f.path, bucket, public_base_url, store)},
        {"default", is_default},
        {"auto_select", is_default},
    });
  }
  return tracks;
}

// Builds the document from its input alone, without any network call. At least one HLS or DASH
// playlist must be among the files, otherwise it fails.
Result<vantyr::Value> buildVantyrMediaDocument(const MediaRecordInput& in) {
  // An empty request stands in for a missing one, so the lookups below need no null checks. It is
  // static because req refers to it for the whole call.
  static const models::TranscodeRequest kNoRequest{};
  const models::TranscodeRequest& req = in.request != nullptr ? *in.request : kNoRequest;

  std::string display = in.display_title;
  if (display.empty()) display = Meta(req.metadata, "chapter_title");
  if (display.empty()) display = Meta(req.metadata, "title_name");

  vantyr::Value quality_map = vantyr::Value::object();
  std::string master_url;
  std::string main_url;
  int64_t total_size = 0;
  // A job with HLS and DASH renditions has an HLS master: the record's levels
  // point at the playlists of that same format.
  const bool has_hls = std::any_of(in.files.begin(), in.files.end(), [](const UploadedFileInfo& f) {
    return str::HasSuffix(str::ToLower(f.path), ".m3u8");
  });
  for (const auto& f : in.files) {
    if (f.path.empty() || !IsPlaylistKey(f.path)) continue;
    if (has_hls && !str::HasSuffix(str::ToLower(f.path), ".m3u8")) continue;
    const std::string url = convertS3ToHTTPS(f.path, in.bucket, in.public_base_url, in.store);
    // An explicit label wins over one read from the file name.
    const std::string quality = f.quality.empty() ? qualityFromPlaylistPath(f.path) : f.quality;
    // Labels are keys here: when two files carry the same one, the later URL replaces the earlier.
    quality_map[quality] = url;
    if (str::EqualFold(BaseName(f.path), "master.m3u8") || quality == "master") {
      master_url = url;
    } else if (main_url.empty()) {
      main_url = url;
    }
    total_size += f.size;
  }
  // No entry in the map means no playlist was found. The presence of an MP4 file only changes the
  // message, so that the user learns to choose another preset.
  if (quality_map.empty()) {
    const bool mp4_only = std::any_of(in.files.begin(), in.files.end(), [](const UploadedFileInfo& f) {
      return str::HasSuffix(str::ToLower(f.path), ".mp4");
    });
    if (mp4_only) {
      return Fail(Error::Invalid(
          "no HLS/DASH playlist files found for Vantyr media record: job output is MP4 only — re-transcode with "
          "the streaming preset"));
    }
    return Fail(Error::Invalid("no HLS/DASH playlist files found for Vantyr media record"));
  }

  std::string base = Meta(req.metadata, "title");
  if (base.empty()) base = Meta(req.metadata, "chapter_title");
  if (base.empty()) base = "converted_file";
  // The extension is the text from the last "." of the last path element.
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    // A dot before the last slash belongs to a folder: "a.b/c" stays whole, while "a/b.mkv"
    // becomes "a/b".
    auto slash = base.rfind('/');
    if (slash == std::string::npos || dot > slash) base.erase(dot);
  }
  const std::string& picked = master_url.empty() ? main_url : master_url;
  std::string filename = base;
  // The extension follows the URL the record will point at first: a DASH manifest decides before
  // the requested format is looked at.
  if (str::Contains(picked, ".mpd")) {
    filename += ".mpd";
  } else if (req.format == "mp4") {
    filename += ".mp4";
  } else {
    filename += ".m3u8";
  }

  vantyr::Value meta = {
      {"title", display},
      {"artist", display},
      {"album", display},
      {"track_number", 1},
      {"year", in.year},
      {"genre", "Streaming"},
      {"comment", "Generated by Tidemill"},
      {"bitrate", vantyrAudioBitrate(in.request)},
      {"duration", in.media_metadata ? in.media_metadata->duration : 0.0},
      {"filename", filename},
      {"size", total_size},
      {"quality", std::move(quality_map)},
  };
  // createVantyrMediaRecord sets this flag when it updates a record that exists. The default
  // bitrate and a zero duration are then left out of the document instead of being sent as if they
  // had been measured.
  if (in.omit_unknown) {
    const bool bitrate_known =
        in.request != nullptr && std::any_of(in.request->quality.begin(), in.request->quality.end(),
                                             [](const models::QualityProfile& q) {
                                               return bitrateKilobits(q.audio_bitrate) > 0;
                                             });
    if (!bitrate_known) meta.erase("bitrate");
    if (!in.media_metadata || in.media_metadata->duration <= 0) meta.erase("duration");
  }
  // The key is added only when there are tracks, so a job without captions sends no empty list.
  if (auto subtitles = buildSubtitleTracksFromUploads(in.files, in.bucket, in.public_base_url, in.store);
      !subtitles.empty()) {
    meta["subtitles"] = std::move(subtitles);
  }

  // The track id is trimmed as in CheckKeySegments, so the value that was checked is the value
  // used. Without one, the job id ends the URL.
  std::string segment = str::TrimSpace(Meta(req.metadata, "track_id"));
  if (segment.empty()) segment = in.job_id;
  return vantyr::Value{
      {"data",
       {{"type", "media"},
        {"attributes",
         {{"url", fmt::format("/titles/{}/{}", in.title_uuid, segment)},
          {"resourceUuid", in.title_uuid},
          // DASH records carry the HLS type as well: the platform keys its
          // player on it.
          {"mediaType", kHLSMediaType},
          {"meta", std::move(meta)}}}}},
  };
}

// Tests the local files in two passes. The first looks at what the playlists say: that they are
// closed and that the files they name are in the job. The second looks at what the request asked
// for. Either can fail while the other passes, as a whole rendition may be missing without any
// remaining playlist naming it.
Status checkRenditionsComplete(const std::vector<models::OutputFile>& files, const models::TranscodeRequest& request) {
  // All names are collected before any playlist is read, since a playlist may name files that come
  // later in the list.
  std::set<std::string> names;
  for (const auto& f : files) names.insert(BaseName(f.path));
  for (const auto& f : files) {
    const std::string lower = str::ToLower(f.path);
    const bool hls = str::HasSuffix(lower, ".m3u8");
    const bool dash = str::HasSuffix(lower, ".mpd");
    if (!hls && !dash) continue;
    auto text = files::ReadFile(f.path);
    if (!text) return Fail(Error::Wrap(fmt::format("cannot read {}", f.path), text.error()));
    const std::string name = BaseName(f.path);
    if (dash) {
      // The muxer writes "dynamic" until it closes the manifest for good.
      if (!str::Contains(*text, "type=\"static\"")) return Fail(Incomplete(fmt::format("{} is unfinished", name)));
      continue;
    }
    const bool master = IsMasterPlaylist(f, *text);
    // A media playlist without its end marker is still being written or was cut off. A master
    // never carries the marker, so it is exempt.
    if (!master && !HasTag(*text, "#EXT-X-ENDLIST")) {
      return Fail(Incomplete(fmt::format("{} is unfinished", name)));
    }
    // In storage all HLS files of a job share one folder, which the bare
    // names of the master and of the playlists rely on.
    for (const auto& uri : URILines(*text)) {
      // Absolute URIs point outside the job and are let through. Others are compared by bare name,
      // so "720p/seg_1.ts" is satisfied by any file of the job called "seg_1.ts".
      if (str::Contains(uri, "://") || names.contains(BaseName(uri))) continue;
      return Fail(Incomplete(fmt::format("{} names {}, which the job does not have", name, uri)));
    }
  }

  // The ladder the job was asked for, when its request still names it (a job
  // rebuilt from its folder does not).
  const bool hls = request.streaming && request.streaming->enable_hls;
  const bool dash = request.streaming && request.streaming->enable_dash;
  // With both formats enabled, a profile named "720p" needs playlist_720p.m3u8 and
  // manifest_720p.mpd. With neither, it needs an MP4 file labelled "720p". An empty ladder asks
  // for nothing.
  for (const auto& q : request.quality) {
    std::vector<std::string> wanted;
    if (hls) wanted.push_back(fmt::format("playlist_{}.m3u8", q.name));
    if (dash) wanted.push_back(fmt::format("manifest_{}.mpd", q.name));
    if (!hls && !dash) {
      const bool has_mp4 = std::any_of(files.begin(), files.end(), [&](const models::OutputFile& f) {
        return f.quality == q.name && str::HasSuffix(str::ToLower(f.path), ".mp4");
      });
      if (!has_mp4) return Fail(Incomplete(fmt::format("the {} rendition is missing", q.name)));
    }
    for (const auto& w : wanted) {
      if (!names.contains(w)) return Fail(Incomplete(fmt::format("{} of the {} rendition is missing", w, q.name)));
    }
  }
  // The master is demanded only if the request names a ladder, so a job rebuilt from its folder is
  // not refused for lacking one.
  if (hls && !request.quality.empty() && !names.contains("master.m3u8")) {
    return Fail(Incomplete("master.m3u8 is missing"));
  }
  return Ok();
}

// --- RenditionUploader -------------------------------------------------------

RenditionUploader::RenditionUploader(RenditionUploaderOptions options)
    : config_(std::move(options.config)),
      logger_(options.logger ? std::move(options.logger) : logger::Discard()),
      s3_(std::move(options.s3)),
      vantyr_(std::move(options.vantyr)),
      file_tracker_(std::move(options.file_tracker)),
      now_(options.now ? std::move(options.now) : [] { return Time::Now(); }) {}

// Pairs files with results by position, so both lists must be in the same order. Every pair adds
// exactly one entry, which lets Upload match an entry to its input file by the same index.
std::vector<UploadedFileInfo> RenditionUploader::collectUploadedFileInfos(
    const std::vector<models::OutputFile>& files, const std::vector<s3::UploadResult>& results) const {
  std::vector<UploadedFileInfo> infos;
  // Guards the indexing if the two lists differ in length; the surplus is ignored.
  const size_t n = std::min(files.size(), results.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& f = files[i];
    const std::string& key = results[i].Key;
    const std::string uri = fmt::format("s3://{}/{}", results[i].Bucket, key);
    // A rendition's segments carry its entry's id too; the entry records
    // where its own playlist, manifest or MP4 file went.
    auto export_id = f.metadata.find("export_id");
    auto file_type = f.metadata.find("file_type");
    const bool segment = file_type != f.metadata.end() && file_type->second == "segment";
    if (export_id != f.metadata.end() && !export_id->second.empty() && !segment && file_tracker_) {
      // A failed log entry is only a warning: the file is already in storage, and the upload still
      // counts.
      if (auto st = file_tracker_->LogFileUpload(export_id->second, uri); !st) {
        logger_->warn("Failed to log S3 upload for export {}: {}", export_id->second, st.error().what());
      }
    }
    // The path recorded here is the object key and no longer the local path. The URL building and
    // the quality fallback work from it.
    infos.push_back(UploadedFileInfo{.path = key,
                                     .size = f.size,
                                     .quality = f.quality.empty() ? qualityFromPlaylistPath(key) : f.quality,
                                     .format = f.format});
  }
  return infos;
}

// Runs the whole publication in a fixed order and stops at the first hard error. Files that
// reached storage are not removed here when a later step fails.
Status RenditionUploader::Upload(const Context& ctx, const UploadInput& input, UploadSink& sink) {
  const models::TranscodeRequest& req = input.request;
  // Every id below becomes a segment of an object key or of a platform URL;
  // the job id is one by its type.
  if (auto st = CheckKeySegments(req.metadata); !st) return st;
  const std::string meta_title_uuid = Meta(req.metadata, "title_uuid");
  const std::string track_id = str::TrimSpace(Meta(req.metadata, "track_id"));
  // This has to come before the upload: once the files are sent, a missing segment would already
  // be public.
  if (auto st = checkRenditionsComplete(input.files, req); !st) return st;

  // A new id is made on each call, so a repeated upload of the same job tags its objects with
  // another one.
  const std::string resource_uuid = NewUUID();
  logger_->info("Generated resource UUID for job {}: {}", input.job_id, resource_uuid);

  // The request's bucket, if given, overrides the configured one for the objects and for the URLs
  // in the record alike.
  std::string bucket = config_->storage.s3.bucket;
  if (req.s3_config && !req.s3_config->bucket.empty()) bucket = req.s3_config->bucket;

  std::string title_uuid;
  std::string display_title;
  s3::KeyPrefix prefix;
  // The title is looked for in order: in the metadata, then on the platform by record id, and
  // failing both the request's own prefix or a folder named after the job is used. Only the first
  // two set title_uuid, which the media record needs.
  if (!meta_title_uuid.empty()) {
    title_uuid = meta_title_uuid;
    display_title = Meta(req.metadata, "title_name");
    if (display_title.empty()) display_title = "Title from frontend";
    prefix = s3::KeyPrefix::Title(title_uuid);
    logger_->info("Using title UUID from frontend: {} (Title: {})", title_uuid, display_title);
  } else if (!req.record_id.empty() && vantyr_) {
    auto title = vantyr_->GetTitleByID(req.record_id);
    // A failed lookup does not stop the upload. The files go under the job's own folder and
    // title_uuid stays empty, so the record step later reports the missing title.
    if (!title) {
      logger_->error("Failed to lookup title for record ID {}: {}", req.record_id, title.error().what());
      prefix = s3::KeyPrefix::Plain(fmt::format("transcoded/{}", input.job_id));
    } else {
      // An id that came from the platform becomes a key segment too, so it must meet the same rule
      // as one from the request.
      if (!IsSafeKeySegment(title->uuid)) {
        return Fail(Error::Invalid(fmt::format("the platform title {} has an unusable UUID {}", req.record_id,
                                               textform::Quote(title->uuid))));
      }
      title_uuid = title->uuid;
      display_title = title->title;
      prefix = s3::KeyPrefix::Title(title_uuid);
      logger_->info("Uploading to S3 with title UUID from API: {} (Title: {})", title_uuid, display_title);
    }
  } else {
    // The request's own prefix is text from outside: a "titles/UUID/" in it
    // takes the title layout as any other title prefix does.
    prefix = req.s3_config && !req.s3_config->key_prefix.empty()
                 ? s3::KeyPrefix::Parse(req.s3_config->key_prefix)
                 : s3::KeyPrefix::Plain(fmt::format("transcoded/{}", input.job_id));
  }

  // These pairs go with the upload as object metadata. The optional ones below are added only when
  // they have a value.
  std::map<std::string, std::string> object_meta = {
      {"job_id", input.job_id.str()},
      {"created-at", input.job_created_at.FormatSeconds()},
      {"format", req.format},
      {"resource-uuid", resource_uuid},
      {"resource", resource_uuid},
  };
  if (!track_id.empty()) object_meta["track_id"] = track_id;
  if (!req.record_id.empty()) object_meta["record-id"] = req.record_id;
  if (!req.app_name.empty()) object_meta["app-name"] = req.app_name;

  auto results = s3_->UploadMultipleFiles(
      ctx, input.files, bucket, prefix, object_meta, [&sink](const s3::UploadProgress& p) {
        sink.Progress(p.UploadedFiles, p.Overall, UploadOperationText(p));
      });
  if (!results) return FailWrap("failed to upload files to S3", results.error());

  auto infos = collectUploadedFileInfos(input.files, *results);
  // There are at most as many entries as input files, so the index stays in range for both.
  for (size_t i = 0; i < infos.size(); ++i) {
    const auto& f = input.files[i];
    sink.Uploaded(f.local_path.empty() ? f.path : f.local_path, fmt::format("s3://{}/{}", bucket, infos[i].path));
  }
  logger_->info("Successfully uploaded {} files to S3 for job {}", results->size(), input.job_id);

  // The record step decides the final status: a job whose files were all uploaded still returns an
  // error if its record can't be made.
  return createVantyrMediaRecord(input, infos, bucket, title_uuid, display_title, sink);
}

Status RenditionUploader::createVantyrMediaRecord(const UploadInput& input, const std::vector<UploadedFileInfo>& files,
                                                  const std::string& bucket, const std::string& title_uuid,
                                                  const std::string& display_title, UploadSink& sink) const {
  const models::TranscodeRequest& req = input.request;
  // Failures to make the record go through here, so the sink's metadata and the returned status
  // carry the same error. The text is read before the error is moved away.
  auto failed = [&sink](Error err) -> Status {
    sink.SetMetadata("media_record_status", "failed");
    sink.SetMetadata("media_record_error", err.what());
    return Fail(std::move(err));
  };
  if (title_uuid.empty()) return failed(Error::Invalid("title UUID is required to create Vantyr media record"));
  // The request's app name comes first and the metadata only fills in when it is empty.
  std::string app_id = req.app_name;
  if (app_id.empty()) app_id = Meta(req.metadata, "app_id");
  if (app_id.empty()) return failed(Error::Invalid("app id is required to create Vantyr media record"));
  const std::string token = Meta(req.metadata, models::kAuthTokenKey);
  if (token.empty()) return failed(Error::Invalid("authentication required to create Vantyr media record"));
  if (!vantyr_) return failed(Error::Unavailable("Vantyr client not initialized"));

  // An id from an earlier record decides two things: the platform call becomes an update instead
  // of a create, and unknown values are left out of the document.
  const std::string existing = str::TrimSpace(Meta(req.metadata, "remote_media_id"));
  const Time now = now_();
  long long year = 0;
  // Takes the year from the first four characters of the formatted time, or 0 if they are no
  // number. The view refers to a temporary string, which lives only until this call ends, so it
  // must not be stored.
  if (!str::ParseInt(std::string_view(now.FormatSeconds()).substr(0, 4), year)) year = 0;
  auto doc = buildVantyrMediaDocument(MediaRecordInput{.job_id = input.job_id.str(),
                                                       .request = &req,
                                                       .media_metadata = input.media_metadata,
                                                       .files = files,
                                                       .bucket = bucket,
                                                       .title_uuid = title_uuid,
                                                       .display_title = display_title,
                                                       .public_base_url = config_->storage.s3.public_base_url,
                                                       .store = s3_->endpoint(),
                                                       .year = year,
                                                       .omit_unknown = !existing.empty()});
  if (!doc) return failed(doc.error());

  auto id = existing.empty() ? vantyr_->CreateMediaRecord(*doc, token, app_id)
                             : vantyr_->UpdateMediaRecord(existing, *doc, token, app_id);
  if (!id) return failed(id.error());
  sink.SetMetadata("media_record_status", "created");
  sink.SetMetadata("media_record_created_at", now_().FormatSeconds());
  // An empty id in the answer leaves the stored one as it was, so a later run can still update the
  // same record.
  if (!id->empty()) sink.SetMetadata("remote_media_id", *id);
  return Ok();
}

}  // namespace tidemill::processor
