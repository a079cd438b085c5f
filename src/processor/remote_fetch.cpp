// The fetch of a track's platform playback copy, for speech-to-text when no
// local media exists.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "captions/keyed_lock.h"
#include "captions/media_source.h"
#include "net/http_client.h"
#include "processor/processor.h"
#include "s3/s3_client.h"
#include "vantyr/client.h"

namespace tidemill::processor {

namespace fs = std::filesystem;

namespace {

// One fetch per local file at a time: the caption worker and the
// fetch-remote route may fetch the same track together.
captions::KeyedLocks& FetchLocks() {
  static captions::KeyedLocks locks;
  return locks;
}

constexpr int64_t kMaxPlaylistBytes = 4 << 20;
constexpr size_t kMaxSegments = 100000;
// Segment extensions the local copy keeps (ffmpeg's HLS reader accepts
// these); any other becomes ".ts".
constexpr std::array<std::string_view, 8> kSegmentExtensions = {".ts", ".aac", ".m4s", ".mp4",
                                                                ".m4a", ".mp3", ".ac3", ".mpegts"};

// A scratch folder beside the destination, removed with what it holds.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& parent) {
    std::string tmpl = (parent / ".remote-hls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string SegmentExtension(std::string_view uri) {
  std::string path(uri.substr(0, uri.find_first_of("?#")));
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos || path.find('/', dot) != std::string::npos ? "" : str::ToLower(path.substr(dot));
  return std::find(kSegmentExtensions.begin(), kSegmentExtensions.end(), ext) != kSegmentExtensions.end() ? ext : ".ts";
}

std::string QuotedAttribute(std::string_view line, std::string_view key) {
  std::string needle = std::string(key) + "=\"";
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  size_t start = at + needle.size();
  size_t end = line.find('"', start);
  return std::string(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

int64_t BandwidthOf(std::string_view line) {
  size_t at = line.find("BANDWIDTH=");
  if (at == std::string_view::npos) return 0;
  long long n = 0;
  std::string digits;
  for (size_t i = at + 10; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) digits += line[i];
  return str::ParseInt(digits, n) ? n : 0;
}

// The URI of the highest-bandwidth variant of a master playlist; empty for
// a media playlist.
std::string BestVariant(const std::vector<std::string>& lines) {
  std::string best;
  int64_t best_bw = -1;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("#EXT-X-STREAM-INF:")) continue;
    std::string uri = str::TrimSpace(lines[i + 1]);
    int64_t bw = BandwidthOf(lines[i]);
    if (!uri.empty() && !uri.starts_with("#") && bw > best_bw) {
      best = uri;
      best_bw = bw;
    }
  }
  return best;
}

}  // namespace

Result<std::string> Processor::FetchRemotePlayback(const Context& ctx, std::string_view media_id,
                                                   std::string_view app_id, std::string_view token,
                                                   std::string_view playback_url, const std::string& dest_dir) {
  std::string url = str::TrimSpace(playback_url);
  if (url.empty() && vantyr_client_ && !media_id.empty()) {
    auto record = vantyr_client_->GetMedia(media_id, app_id, token);
    if (!record) return Fail(Error::Wrap(fmt::format("fetch media {}", media_id), record.error()));
    url = str::TrimSpace(vantyr::PlaybackURLFromMediaItem(*record));
  }
  if (url.empty()) return Fail(Error::NotFound(fmt::format("no playback URL for media {}", media_id)));
  if (auto st = files::MkdirAll(dest_dir); !st) return Fail(st.error());

  const std::string ext = captions::GuessExtension(url);
  const bool hls = ext == ".m3u8";
  // A playlist alone is no media: its segments are fetched and remuxed into
  // one file that ffmpeg and the speech-to-text tool read like any other.
  const fs::path local = fs::path(dest_dir) / (hls ? "remote.mkv" : "remote" + ext);
  auto guard = FetchLocks().Lock(fs::absolute(local).lexically_normal().string());

  const std::string api_base = str::TrimSpace(config_->vantyr.api_url);
  auto options_for = [&](std::string_view target, int64_t max_bytes) {
    captions::DownloadOptions o{.max_bytes = max_bytes};
    if (!token.empty() && captions::URLOnBase(target, api_base)) o.headers["authorization"] = "Bearer " + std::string(token);
    return o;
  };

  if (!hls) {
    const std::string bucket = str::TrimSpace(config_->storage.s3.bucket);
    auto key = captions::S3KeyFromPublicURL(url, config_->storage.s3.public_base_url, bucket);
    if (key && s3_client_ && !bucket.empty()) {
      // Into a scratch name first: a failed download leaves no part file.
      fs::path part = local;
      part += ".part";
      if (s3_client_->DownloadFile(ctx, bucket, *key, part.string())) {
        std::error_code ec;
        fs::rename(part, local, ec);
        if (!ec) return local.string();
      }
      std::error_code ec;
      fs::remove(part, ec);
    }
    if (auto st = captions::DownloadHTTP(ctx, url, local, options_for(url, remote_fetch_max_bytes_)); !st) {
      return Fail(st.error());
    }
    return local.string();
  }

  ScratchDir scratch(dest_dir);
  if (scratch.path().empty()) return Fail(Error::FromErrno(errno, "mkdtemp", dest_dir));
  int64_t budget = remote_fetch_max_bytes_;
  std::string playlist_url = url;
  auto text = captions::FetchText(ctx, playlist_url, options_for(playlist_url, kMaxPlaylistBytes));
  if (!text) return Fail(text.error());
  std::vector<std::string> lines = str::Split(str::ReplaceAll(*text, "\r\n", "\n"), "\n");
  if (lines.empty() || !str::TrimSpace(lines[0]).starts_with("#EXTM3U")) {
    return Fail(Error::Invalid(fmt::format("download {}: not an HLS playlist", url)));
  }
  if (std::string variant = BestVariant(lines); !variant.empty()) {
    auto next = net::ResolveURL(playlist_url, variant);
    if (!next) return Fail(next.error());
    playlist_url = *next;
    text = captions::FetchText(ctx, playlist_url, options_for(playlist_url, kMaxPlaylistBytes));
    if (!text) return Fail(text.error());
    lines = str::Split(str::ReplaceAll(*text, "\r\n", "\n"), "\n");
  }

  size_t n = 0;
  auto fetch_into = [&](std::string_view uri, const std::string& name) -> Status {
    if (++n > kMaxSegments) return Fail(Error::Invalid(fmt::format("download {}: too many segments", url)));
    auto target = net::ResolveURL(playlist_url, uri);
    if (!target) return Fail(target.error());
    fs::path dest = scratch.path() / name;
    if (auto st = captions::DownloadHTTP(ctx, *target, dest, options_for(*target, budget)); !st) return st;
    std::error_code ec;
    budget -= static_cast<int64_t>(fs::file_size(dest, ec));
    return {};
  };
  std::vector<std::string> local_lines;
  for (const auto& raw : lines) {
    std::string line = str::TrimSpace(raw);
    if (line.starts_with("#EXT-X-KEY:") && QuotedAttribute(line, "URI") != "" &&
        !str::Contains(line, "METHOD=NONE")) {
      return Fail(Error::Invalid(fmt::format("download {}: encrypted HLS is not supported", url)));
    }
    if (line.starts_with("#EXT-X-MAP:")) {
      std::string uri = QuotedAttribute(line, "URI");
      std::string name = "init" + SegmentExtension(uri);
      if (auto st = fetch_into(uri, name); !st) return Fail(st.error());
      local_lines.push_back("#EXT-X-MAP:URI=\"" + name + "\"");
    } else if (!line.empty() && !line.starts_with("#")) {
      std::string name = fmt::format("segment_{:06}{}", n, SegmentExtension(line));
      if (auto st = fetch_into(line, name); !st) return Fail(st.error());
      local_lines.push_back(name);
    } else {
      local_lines.push_back(line);
    }
  }
  if (n == 0) return Fail(Error::Invalid(fmt::format("download {}: the playlist lists no segments", url)));
  fs::path index = scratch.path() / "index.m3u8";
  if (auto st = files::WriteFileAtomic(index, str::Join(local_lines, "\n") + "\n"); !st) return Fail(st.error());
  fs::path remuxed = scratch.path() / "remote.mkv";
  // Only local files: the playlist was rewritten to name the fetched segments.
  auto st = ffmpeg_->ExecuteCommand(ctx,
                                    {"-nostdin", "-y", "-v", "error", "-protocol_whitelist", "file", "-i",
                                     index.string(), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "matroska",
                                     remuxed.string()},
                                    [](double) {});
  if (!st) return Fail(Error::Wrap(fmt::format("remux HLS playback {}", url), st.error()));
  std::error_code ec;
  fs::rename(remuxed, local, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "rename", local.string()));
  return local.string();
}

}  // namespace tidemill::processor
