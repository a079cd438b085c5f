// The caption sync: a track's WebVTT files go beside its media in object
// storage, the job's HLS master gets its subtitle group, and the media
// record lists the captions in meta.subtitles.

#include <fmt/format.h>

#include <array>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/filepath.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "captions/keyed_lock.h"
#include "captions/subtitle_group.h"
#include "captions/webvtt.h"
#include "models/job_id.h"
#include "processor/captions.h"
#include "processor/processor.h"
#include "processor/upload.h"
#include "s3/s3_client.h"
#include "vantyr/client.h"

namespace tidemill::processor {

namespace fs = std::filesystem;

namespace {

// Entries stay lower case with their dot, because singleFileMediaLeaf lowers the name's extension
// before comparing. Manifests are listed too, so a URL ending in a playlist file is not taken for
// a folder.
constexpr std::array<std::string_view, 12> kSingleFileExtensions = {
    ".mp3", ".mp4", ".mpd", ".mov", ".ogg", ".aac", ".wav", ".m4a", ".m4v", ".flac", ".m3u8", ".webm"};

constexpr std::string_view kAccessDeniedHint =
    "; your AWS credentials cannot PutObject to this bucket — use the same IAM user/role as HLS upload, or ask ops "
    "for s3:PutObject on titles/*/captions/*";

// One sync per media record at a time: a sync reads the record and PATCHes
// it, and two interleaved would lose one's languages.
captions::KeyedLocks& MediaLocks() {
  // The static is built once, on the first call, and shared by every Processor in the process; a
  // lock set per Processor would let two of them sync one record together.
  static captions::KeyedLocks locks;
  return locks;
}

// A text attribute trimmed; anything else is blank.
std::string stringField(const vantyr::Value& attrs, std::string_view key) {
  const vantyr::Value* v = vantyr::Member(attrs, key);
  return v != nullptr && v->is_string() ? str::TrimSpace(v->get_ref<const std::string&>()) : "";
}

// The URL's path when it parses and has one, else the text itself.
std::string URLPath(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  // The search starts past "://", so the slash found is the one that ends the host:
  // host/titles/T/a.mp4?v=1 yields /titles/T/a.mp4.
  size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return url;
  std::string path = url.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? url : path;
}

std::string Trimmed(std::string_view s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(c);
  return std::string(s.substr(b, e - b + 1));
}

// The meta as an object (nullopt: a meta that is no object and no JSON
// object text, which a PATCH must not replace with made-up content).
std::optional<vantyr::Value> cloneMetaMap(const vantyr::Value* meta) {
  if (meta == nullptr || meta->is_null()) return vantyr::Value::object();
  if (meta->is_object()) return *meta;
  if (meta->is_string()) {
    std::string text = str::TrimSpace(meta->get_ref<const std::string&>());
    if (text.empty()) return vantyr::Value::object();
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // which is no object and so ends as nullopt, like a JSON array does.
    vantyr::Value parsed = vantyr::Value::parse(text, nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return std::nullopt;
}

// The meta in the form the record had: a JSON text for a text, else an object.
vantyr::Value metaForVantyrAttributes(const vantyr::Value* fetched, const vantyr::Value& meta) {
  if (fetched != nullptr && fetched->is_string()) {
    // The replace handler writes the replacement character for bytes that are not valid UTF-8,
    // where the default handler would throw.
    return meta.dump(-1, ' ', false, vantyr::Value::error_handler_t::replace);
  }
  return meta;
}

// Whether the file starts as a WebVTT file must: "WEBVTT" (after an optional
// byte-order mark) followed by a blank, a line end or nothing.
bool LooksLikeWebVTT(const fs::path& path) {
  std::string head;
  auto st = files::ReadChunks(path, [&](std::string_view chunk) {
    // Only the first 16 bytes are kept, whatever the chunk sizes. The test below needs at most 10:
    // 3 for the mark, 6 for the word, 1 for what follows.
    if (head.size() < 16) head.append(chunk.substr(0, 16 - head.size()));
  });
  if (!st) return false;
  std::string_view h = head;
  if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
  if (!h.starts_with("WEBVTT")) return false;
  h.remove_prefix(6);
  return h.empty() || h[0] == ' ' || h[0] == '\t' || h[0] == '\n' || h[0] == '\r';
}

// A caption file or its media playlist.
bool IsCaptionFile(const fs::directory_entry& e) {
  std::error_code ec;
  const std::string name = str::ToLower(e.path().filename().string());
  return !e.is_directory(ec) && (str::HasSuffix(name, ".vtt") || str::HasSuffix(name, ".m3u8"));
}

// Copies the caption files beside the job's master; best effort, each file
// replaced whole.
void copyCaptionDir(const fs::path& from, const fs::path& to) {
  if (!files::MkdirAll(to)) return;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsCaptionFile(*it)) continue;
    if (auto data = files::ReadFile(it->path())) (void)files::WriteFileAtomic(to / it->path().filename(), *data);
  }
}

}  // namespace

std::string captionUploadError(std::string_view code, std::string_view bucket, std::string_view key,
                               std::string_view cause) {
  std::string text = fmt::format("upload caption {} to s3://{}/{}: {}", code, bucket, key, cause);
  if (str::Contains(str::ToLower(cause), "access denied")) text += kAccessDeniedHint;
  return text;
}

// Only the text from the last dot counts: "Film.MP4" is a media file, while "v1.2" has the
// unlisted extension ".2" and passes for a folder name.
bool singleFileMediaLeaf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = str::ToLower(name.substr(dot));
  for (auto e : kSingleFileExtensions) {
    if (ext == e) return true;
  }
  return false;
}

// For title T, the path titles/T/abc/hls/master.m3u8 gives "abc", as does titles/T/abc, while
// titles/T/film.mp4 gives the track id because its leaf is a file. A path under another title also
// falls back to the track id. The result is not checked here, so a caller must test it before
// building object keys from it.
std::string captionStorageSegment(std::string_view media_url, std::string_view title_uuid, std::string_view track_id) {
  std::string url = str::TrimSpace(media_url);
  std::string title = str::TrimSpace(title_uuid);
  std::string track = str::TrimSpace(track_id);
  if (url.empty()) return track;
  std::string path = Trimmed(URLPath(url), '/');
  std::string prefix = "titles/" + title + "/";
  if (!path.starts_with(prefix)) return track;
  std::string rest = path.substr(prefix.size());
  size_t slash = rest.find('/', 1);
  if (slash != std::string::npos) {
    std::string head = str::TrimSpace(rest.substr(0, slash));
    return head.empty() ? track : head;
  }
  std::string leaf = str::TrimSpace(rest);
  return leaf.empty() || singleFileMediaLeaf(leaf) ? track : leaf;
}

// The answer picks the key layout in the sync. A text with "/hls/" directly in meta.quality or in
// the URL settles it; a meta that cannot be read as an object only skips the first test.
bool mediaUsesHLSObjectLayout(const vantyr::Value& attributes) {
  if (auto meta = cloneMetaMap(vantyr::Member(attributes, "meta"))) {
    if (const vantyr::Value* q = vantyr::Member(*meta, "quality"); q != nullptr && q->is_object()) {
      for (const auto& [key, v] : q->items()) {
        if (v.is_string() && str::Contains(str::ToLower(v.get_ref<const std::string&>()), "/hls/")) return true;
      }
    }
  }
  std::string url = stringField(attributes, "url");
  if (str::Contains(str::ToLower(url), "/hls/")) return true;
  // The HLS media type alone is not enough, the URL must also end in a folder name: titles/T/abc
  // counts, titles/T/abc.m3u8 does not.
  if (str::Contains(str::ToLower(stringField(attributes, "mediaType")), "mpegurl") && !url.empty()) {
    std::string path = Trimmed(URLPath(url), '/');
    std::string leaf = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return !leaf.empty() && !singleFileMediaLeaf(leaf);
  }
  return false;
}

// The fetched list is taken first so that new entries overwrite it, and the map gives the sorted
// order. Fetched en and fr with new en and de come out as de, the new en, fr. Entries without a
// language text are dropped, and a value that is no array adds nothing.
vantyr::Value mergeSubtitleTracks(const vantyr::Value& fetched, const vantyr::Value& new_entries) {
  std::map<std::string, vantyr::Value> by_language;
  auto take = [&](const vantyr::Value& list) {
    if (!list.is_array()) return;
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      std::string lang = stringField(e, "language");
      if (lang.empty()) continue;
      by_language[lang] = e;
    }
  };
  take(fetched);
  take(new_entries);
  vantyr::Value out = vantyr::Value::array();
  bool default_taken = false;
  for (auto& [lang, e] : by_language) {
    // Both flags are set afresh on each entry, so a default carried in by the fetched list does
    // not survive. Without an "en" entry no track is the default.
    bool is_default = !default_taken && lang == "en";
    default_taken = default_taken || is_default;
    e["default"] = is_default;
    e["auto_select"] = is_default;
    out.push_back(std::move(e));
  }
  return out;
}

// A missing or wrongly shaped level gives an empty array, not an error; the sync relies on that to
// test whether its PATCH took.
vantyr::Value extractSubtitleTracksFromMedia(const vantyr::Value& record) {
  vantyr::Value out = vantyr::Value::array();
  const vantyr::Value* attrs = vantyr::Member(record, "attributes");
  if (attrs == nullptr) return out;
  auto meta = cloneMetaMap(vantyr::Member(*attrs, "meta"));
  if (!meta) return out;
  const vantyr::Value* subs = vantyr::Member(*meta, "subtitles");
  if (subs == nullptr || !subs->is_array()) return out;
  for (const auto& e : *subs) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

// Runs in a fixed order: check the input and files, lock the media id, GET the record, upload
// captions, update the job's master, PATCH the record, then GET it again. The PATCH comes after
// the uploads so that the record does not list captions that failed to reach storage. Nothing is
// rolled back: a failure midway leaves the objects already uploaded, and a repeat with the same
// record and input writes to the same keys. Having no captions to sync counts as success and
// leaves the record alone.
Status Processor::SyncCaptionsToMediaRecord(const Context& ctx, CaptionsMediaSyncInput in) {
  if (!s3_client_) return Fail(Error("S3 client not initialized", Error::Kind::kUnconfigured));
  if (!vantyr_client_) return Fail(Error::Unavailable("Vantyr client not initialized"));
  for (std::string* f : {&in.AuthToken, &in.AppID, &in.MediaID, &in.TitleUUID, &in.TrackID, &in.CaptionsDir}) {
    *f = str::TrimSpace(*f);
  }
  if (in.AuthToken.empty()) return Fail(Error::Invalid("authentication required to sync captions to Vantyr"));
  if (in.MediaID.empty()) return Fail(Error::Invalid("remote media id is required"));
  if (in.TitleUUID.empty() || in.TrackID.empty()) return Fail(Error::Invalid("title UUID and track id are required"));
  if (in.CaptionsDir.empty()) return Fail(Error::Invalid("captions directory is required"));
  // Both become object-key folders.
  for (const std::string* id : {&in.TitleUUID, &in.TrackID}) {
    if (!IsSafeKeySegment(*id)) {
      return Fail(Error::Invalid(fmt::format("invalid key segment {}: letters, digits, '-', '_' or '.' only",
                                             textform::Quote(*id))));
    }
  }

  auto languages = captions::ListVTTLanguages(in.CaptionsDir);
  if (!languages) return Fail(languages.error());
  if (languages->empty()) return {};
  // Every file is checked before anything leaves the machine, so a bad one
  // leaves storage, the master and the record as they were.
  const fs::path dir(in.CaptionsDir);
  for (const auto& code : *languages) {
    if (!captions::IsValidLanguageCode(code)) {
      return Fail(Error::Invalid(fmt::format("invalid caption language code {} (file {}.vtt)", textform::Quote(code),
                                             code)));
    }
    fs::path file = dir / (code + ".vtt");
    std::error_code ec;
    // A name that is no regular file passes this check; the upload loop skips it if it is missing
    // or a directory.
    if (fs::is_regular_file(file, ec) && !LooksLikeWebVTT(file)) {
      return Fail(Error::Invalid(fmt::format("caption file {}.vtt is not a WebVTT file", code)));
    }
  }

  const std::string bucket = str::TrimSpace(config_->storage.s3.bucket);
  if (bucket.empty()) return Fail(Error("S3 bucket is not configured", Error::Kind::kUnconfigured));

  // Held until the method returns, so the GET, the merge, the PATCH and the verifying GET belong
  // to one sync. It must be taken before the GET, or the merge could start from a list another
  // sync is about to replace.
  auto guard = MediaLocks().Lock(in.MediaID);
  auto record = vantyr_client_->GetMedia(in.MediaID, in.AppID, in.AuthToken);
  if (!record) return Fail(Error::Wrap(fmt::format("fetch media {}", in.MediaID), record.error()));
  const vantyr::Value* attrs_ptr = vantyr::Member(*record, "attributes");
  // This is a copy that must outlive the PATCH document: fetched_meta points into it and is read
  // again when the meta is put back into its original form.
  const vantyr::Value attrs = attrs_ptr != nullptr && attrs_ptr->is_object() ? *attrs_ptr : vantyr::Value::object();
  const vantyr::Value* fetched_meta = vantyr::Member(attrs, "meta");
  auto meta = cloneMetaMap(fetched_meta);
  if (!meta) {
    return Fail(Error::Invalid(fmt::format(
        "media {} has a meta that is not a JSON object; not overwriting it with a caption list", in.MediaID)));
  }
  const std::string media_url = stringField(attrs, "url");
  const std::string segment = captionStorageSegment(media_url, in.TitleUUID, in.TrackID);
  // The segment may come from the record's URL rather than from the checked input, so it needs its
  // own test before it goes into a key.
  if (!IsSafeKeySegment(segment)) {
    return Fail(Error::Invalid(fmt::format("media {} names an unusable storage folder {}", in.MediaID,
                                           textform::Quote(segment))));
  }
  const bool hls = mediaUsesHLSObjectLayout(attrs);

  // Parallel to languages: the loop takes tracks[i] for languages[i], and noted keeps just those
  // whose file is really there.
  const std::vector<captions::SubtitleTrack> tracks = captions::SubtitleTracksFor(*languages);
  std::vector<captions::SubtitleTrack> noted;
  std::vector<UploadedFileInfo> records;
  for (size_t i = 0; i < languages->size(); ++i) {
    const std::string& code = (*languages)[i];
    fs::path file = dir / (code + ".vtt");
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec || fs::is_directory(status)) continue;
    noted.push_back(tracks[i]);
    // With title T, segment abc and language en, the key is titles/T/abc/hls/captions/en.vtt in
    // the HLS layout and titles/T/abc/captions/en.vtt otherwise.
    std::string key = hls ? fmt::format("titles/{}/{}/hls/captions/{}.vtt", in.TitleUUID, segment, code)
                          : fmt::format("titles/{}/{}/captions/{}.vtt", in.TitleUUID, segment, code);
    auto up = s3_client_->UploadFile(ctx, file.string(), bucket, key, {});
    if (!up) {
      return Fail(captionUploadError(code, bucket, key, up.error().what()));
    }
    if (hls) {
      // The master's subtitle group names the caption's media playlist: it
      // goes beside the file (made from the cues when an earlier run left
      // none).
      const fs::path playlist = dir / (code + ".m3u8");
      if (!fs::is_regular_file(playlist, ec)) {
        if (auto st = captions::WriteCaptionPlaylist(dir, code, 0); !st) return Fail(st.error());
      }
      std::string playlist_key = fmt::format("titles/{}/{}/hls/captions/{}.m3u8", in.TitleUUID, segment, code);
      if (auto put = s3_client_->UploadFile(ctx, playlist.string(), bucket, playlist_key, {}); !put) {
        return Fail(captionUploadError(code, bucket, playlist_key, put.error().what()));
      }
    }
    std::error_code size_ec;
    auto size = fs::file_size(file, size_ec);
    // On failure file_size returns the largest unsigned value, which the cast would turn into -1,
    // so a failed size is recorded as 0.
    records.push_back(UploadedFileInfo{
        .path = key, .size = size_ec ? 0 : static_cast<int64_t>(size), .quality = "captions", .format = "vtt"});
  }
  if (records.empty()) return {};

  if (hls && !noted.empty() && !in.JobID.empty()) {
    auto job_id = models::JobId::Parse(in.JobID);
    // A job id that does not parse gives an empty folder, which skips the master step without
    // failing the sync.
    std::string out_dir = job_id ? OutputPathForJob(*job_id) : "";
    if (!out_dir.empty()) {
      // The copy puts the caption files under the job's own output folder, beside the master that
      // is about to name them. Its result is not checked.
      copyCaptionDir(dir, fs::path(out_dir) / "captions");
      fs::path master = fs::path(out_dir) / "master.m3u8";
      std::error_code ec;
      if (fs::exists(master, ec)) {
        Status st = captions::InjectSubtitleGroup(master, noted, captions::kDefaultSubtitleGroup);
        // The changed master is uploaded only when the injection worked; st carries either failure
        // to the one return below, before the record is touched.
        if (st) {
          auto up = s3_client_->UploadFile(ctx, master.string(), bucket,
                                           fmt::format("titles/{}/{}/hls/master.m3u8", in.TitleUUID, segment), {});
          if (!up) st = Fail(up.error());
        }
        if (!st) return Fail(Error::Wrap("upload HLS master with subtitles", st.error()));
      }
    }
  }

  vantyr::Value entries = vantyr::Value::array();
  for (auto& e : buildSubtitleTracksFromUploads(records, bucket, config_->storage.s3.public_base_url,
                                                s3_client_->endpoint())) {
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return {};
  // The rest of the meta is kept, because the PATCH sends the meta whole. Without a fetched list a
  // null value goes in, and the merge takes nothing from it.
  const vantyr::Value* fetched_subs = vantyr::Member(*meta, "subtitles");
  (*meta)["subtitles"] = mergeSubtitleTracks(fetched_subs != nullptr ? *fetched_subs : vantyr::Value(), entries);

  vantyr::Value attributes = vantyr::Value::object();
  // A stand-in is written only where the record holds no value; an
  // attribute of another type is left as the record has it.
  auto put = [&](std::string_view key, std::string fallback) {
    const vantyr::Value* v = vantyr::Member(attrs, key);
    std::string text = stringField(attrs, key);
    // An attribute that is a number, say, is left out of the PATCH altogether. One that holds text
    // is sent back trimmed.
    if (v != nullptr && !v->is_null() && !v->is_string()) return;
    attributes[std::string(key)] = text.empty() ? std::move(fallback) : text;
  };
  put("url", fmt::format("/titles/{}/{}", in.TitleUUID, segment));
  put("resourceUuid", in.TitleUUID);
  attributes["meta"] = metaForVantyrAttributes(fetched_meta, *meta);
  put("mediaType", "application/vnd.apple.mpegurl");
  vantyr::Value doc = {{"data", {{"type", "media"}, {"attributes", std::move(attributes)}}}};
  if (auto id = vantyr_client_->UpdateMediaRecord(in.MediaID, doc, in.AuthToken, in.AppID); !id) {
    return Fail(Error::Wrap("patch media subtitles", id.error()));
  }

  auto verify = vantyr_client_->GetMedia(in.MediaID, in.AppID, in.AuthToken);
  // A failed read only warns, since the PATCH itself was accepted. A record that reads back
  // without a single subtitle entry is an error.
  if (!verify) {
    logger_->warn("Caption sync patched media {} but verify GET failed: {}", in.MediaID, verify.error().what());
  } else if (extractSubtitleTracksFromMedia(*verify).empty()) {
    return Fail(fmt::format(
        "Vantyr media {} saved without meta.subtitles (apps read chapter.attributes.streaming.subtitles from this); "
        "retry after API deploy or check media meta format",
        in.MediaID));
  }
  // The count is of the tracks uploaded in this run, not of the merged list.
  logger_->info("Synced {} caption track(s) to Vantyr media {} (hls_layout={})", entries.size(), in.MediaID, hls);
  return {};
}

}  // namespace tidemill::processor
