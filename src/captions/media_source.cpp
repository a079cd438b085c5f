/*
 * Finds local media for a track, and fetches remote media over HTTP when a caller asks for that.
 * SourceResolver::Resolve tries its sources in turn and goes on to the next when one is missing,
 * ending in FirstPlayableInDir for a job folder. DownloadHTTP and FetchText share Stream, which
 * runs Get with a sink that counts bytes and keeps the start of the body before handing each piece
 * on. The status and HTML checks come only after the request has finished, so DownloadHTTP gathers
 * the body in a PartFile and renames that into place last. The URL helpers work on text alone.
 */
#include "captions/media_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace tidemill::captions {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kPlayableExtensions = {".mp4", ".m4a", ".mp3", ".wav",
                                                                  ".aac", ".mov", ".mkv"};
// Order matters: GuessExtension returns the first entry of this list that occurs, wherever it
// stands in the URL, so "a.mp3?alt=b.mp4" gives ".mp4".
constexpr std::array<std::string_view, 8> kGuessedExtensions = {".m3u8", ".mp4", ".m4a", ".mp3",
                                                                 ".aac",  ".wav", ".mov", ".mkv"};
constexpr int kMaxRedirects = 10;
constexpr auto kDownloadTimeout = std::chrono::minutes(30);

bool Exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  // symlink_status sets an error for a missing path too, so its absence is the whole test. A link
  // counts by itself, without being followed.
  return !ec;
}

std::string PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits were checked, so stoi has a valid number. Decoding is done once: "%2520"
      // becomes "%20", and a stray '%' is copied as it is.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The type may carry parameters, hence the substring test; the start of the body is also examined,
// which catches a page sent under another type.
bool LooksLikeHTML(std::string_view content_type, std::string_view head) {
  if (str::Contains(str::ToLower(content_type), "text/html")) return true;
  std::string start = str::ToLower(str::TrimSpace(head.substr(0, 512)));
  return start.starts_with("<!doctype html") || start.starts_with("<html");
}

// A temporary file beside `dest`, removed unless released.
class PartFile {
 public:
  explicit PartFile(const fs::path& dest) {
    // The file sits in the folder of `dest` so that rename stays within one filesystem and
    // replaces `dest` in one step. mkstemp overwrites the X's in `tmpl`, which is why the path is
    // taken afterwards, and only on success.
    std::string tmpl = (dest.parent_path() / ("." + dest.filename().string() + ".part-XXXXXX")).string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ >= 0) path_ = tmpl;
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  const fs::path& path() const { return path_; }
  Status Write(std::string_view data) {
    while (!data.empty()) {
      // write may take fewer bytes than offered, so the loop drops what was taken and goes on with
      // the rest.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write", path_.string()));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // mkstemp creates the file with mode 0600, so the mode is widened before the file appears under
  // its final name. The result of close counts because some filesystems report a failed write only
  // then.
  Status Commit(const fs::path& dest) {
    if (::fchmod(fd_, 0644) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return Fail(Error::FromErrno(errno, "close", path_.string()));
    }
    fd_ = -1;
    if (::rename(path_.c_str(), dest.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename", dest.string()));
    // An empty path tells the destructor that there is nothing left to remove.
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// One GET with our redirect rule: up to 10, http and https only, the
// headers kept only while the redirect stays on the first URL's origin.
// The body of the final 2xx answer goes to `sink`.
Result<net::Response> Get(const Context& ctx, std::string_view url, const DownloadOptions& options,
                          const net::BodySink& sink) {
  // No connection outlives the download: playback hosts are many and
  // seldom asked twice.
  net::Client client(0);
  auto first = net::OriginOf(url);
  std::string current(url);
  for (int hop = 0;; ++hop) {
    net::Request req{.url = current, .timeout = kDownloadTimeout};
    auto origin = net::OriginOf(current);
    if (!origin) return Fail(origin.error());
    // The request is built anew for each hop, so headers withheld from a foreign origin are not
    // carried over.
    if (first && *origin == *first) {
      for (const auto& [name, value] : options.headers) req.headers.push_back({CanonicalHeaderName(name), value});
    }
    req.sink = sink;
    req.max_body = 1 << 20;
    auto resp = client.Do(ctx, req);
    if (!resp) return resp;
    bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 || resp->status == 307 ||
                    resp->status == 308;
    std::string location = resp->Header("Location");
    if (!redirect || location.empty()) return resp;
    // `hop` counts from 0, so ten redirects are followed with eleven requests: at hop 9 the test
    // is 10 > 10 and passes on, at hop 10 it is 11 > 10 and fails.
    if (hop + 1 > kMaxRedirects) return Fail(fmt::format("GET {}: stopped after 10 redirects", current));
    auto next = net::ResolveURL(current, location);
    if (!next) return Fail(next.error());
    current = *next;
  }
}

}  // namespace

Result<std::string> SourceResolver::Resolve(std::string_view slug, const models::TitleTrack* track) const {
  if (track == nullptr) return Fail(Error::Invalid("track is required"));
  auto meta = track->metadata.find("remote_audio_path");
  if (meta != track->metadata.end() && ProjectPath) {
    std::string rel = str::TrimSpace(meta->second);
    fs::path project = ProjectPath(slug);
    if (!rel.empty()) {
      // A stored path is relative to the project folder; one that climbs out
      // of it (or a leading "/") must not reach files elsewhere.
      fs::path candidate = (project / fs::path(rel).relative_path()).lexically_normal();
      // lexically_normal has folded "..", so "../x" shows up here as a path beside the project and
      // not under it. A copy that is missing is no error; the track's source comes next.
      if (files::IsWithin(project, candidate) && Exists(candidate)) return candidate.string();
    }
  }
  if (TrackSource) {
    std::string src = TrackSource(slug, *track);
    if (!src.empty() && Exists(src)) return src;
  }
  if (!track->job_id.empty() && JobOutputPath) {
    if (auto hit = FirstPlayableInDir(JobOutputPath(track->job_id))) return *hit;
  }
  return Fail(Error::NotFound(fmt::format(
      "no local media found for track {} (add source, transcode output, or fetch remote)", track->id)));
}

std::optional<std::string> FirstPlayableInDir(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string lower = str::ToLower(it->path().filename().string());
    if (std::any_of(kPlayableExtensions.begin(), kPlayableExtensions.end(),
                    [&](std::string_view ext) { return lower.ends_with(ext); })) {
      names.push_back(it->path());
    }
  }
  if (ec) return std::nullopt;
  // Names compare as text, so "part_2.mp4" comes ahead of "part_10.mp4". The playlist is added
  // after the sort to stay last.
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  names.push_back(fs::path(dir) / "master.m3u8");
  for (const auto& p : names) {
    if (Exists(p)) return p.string();
  }
  return std::nullopt;
}

bool TrackNeedsAudioHLS(const models::TitleTrack* track) {
  if (track == nullptr) return false;
  std::string type = str::ToLower(str::TrimSpace(track->media_type));
  if (type != "audio" && type != "audiobook") return false;
  if (auto it = track->metadata.find("delivery_format"); it != track->metadata.end() && str::EqualFold(it->second, "hls")) {
    return false;
  }
  return !track->source_path.empty() || !track->job_id.empty();
}

std::optional<std::string> S3KeyFromPublicURL(std::string_view url, std::string_view public_base_url,
                                              std::string_view bucket) {
  std::string u = str::TrimSpace(url);
  if (u.empty()) return std::nullopt;
  if (u.starts_with("s3://")) {
    std::string rest = u.substr(5);
    if (!bucket.empty()) {
      std::string prefix = std::string(bucket) + "/";
      if (rest.starts_with(prefix)) return rest.substr(prefix.size());
      return std::nullopt;
    }
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return rest.substr(slash + 1);
  }
  auto parsed = net::ParseURL(u);
  if (!parsed) return std::nullopt;
  std::string path = PathUnescape(parsed->path);
  if (path.starts_with("/")) path.erase(0, 1);
  std::string base(public_base_url);
  while (base.ends_with("/")) base.pop_back();
  if (!base.empty()) {
    if (auto b = net::ParseURL(base); b && b->authority == parsed->authority) return path;
  }
  if (str::Contains(parsed->host, "amazonaws.com")) {
    std::vector<std::string> segs = str::Split(path, "/");
    // The first segment is taken as the bucket, so "media/a/b.mp3" gives "a/b.mp3"; when no bucket
    // is given, any first segment will do.
    if (segs.size() >= 2 && (bucket.empty() || segs[0] == bucket)) {
      return str::Join(std::vector<std::string>(segs.begin() + 1, segs.end()), "/");
    }
  }
  return std::nullopt;
}

std::string GuessExtension(std::string_view url) {
  std::string lower = str::ToLower(url);
  for (auto ext : kGuessedExtensions) {
    if (str::Contains(lower, ext)) return std::string(ext);
  }
  return ".bin";
}

bool URLOnBase(std::string_view url, std::string_view base) {
  std::string b = str::TrimSpace(base);
  if (b.empty()) return false;
  auto bp = net::ParseURL(b);
  auto up = net::ParseURL(url);
  if (!bp || !up || bp->host.empty()) return false;
  if (bp->scheme != up->scheme || bp->host != up->host || bp->port != up->port) return false;
  std::string prefix = bp->path;
  while (prefix.ends_with("/")) prefix.pop_back();
  // Adding the slash makes "/api" cover "/api/x" but not "/apix".
  return prefix.empty() || up->path == prefix || up->path.starts_with(prefix + "/");
}

namespace {

// The body of a 2xx answer handed to `write` piece by piece, within the size
// cap; other statuses and HTML pages are errors.
Status Stream(const Context& ctx, std::string_view url, const DownloadOptions& options,
              const std::function<Status(std::string_view)>& write) {
  if (url.empty()) return Fail(Error::Invalid("url is required"));
  int64_t received = 0;
  std::string head;
  std::optional<Error> too_large;
  auto resp = Get(ctx, url, options, [&](std::string_view data) -> Status {
    received += static_cast<int64_t>(data.size());
    // Tested before `write`, so the piece that crosses the limit is never written. The error is
    // also kept outside the sink, for the caller to get it instead of whatever the client makes of
    // a failed sink.
    if (received > options.max_bytes) {
      too_large = Error::Invalid(fmt::format("download {}: larger than the {}-byte limit", url, options.max_bytes));
      return Fail(*too_large);
    }
    // Pieces can be of any size: after a first one of 300 bytes, the next adds at most 212.
    if (head.size() < 512) head.append(data.substr(0, 512 - head.size()));
    return write(data);
  });
  if (too_large) return Fail(*too_large);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(fmt::format("download {}: HTTP {}", url, resp->status));
  if (LooksLikeHTML(resp->Header("Content-Type"), head)) {
    return Fail(Error::Invalid(fmt::format("download {}: the server answered an HTML page, not media", url)));
  }
  return {};
}

}  // namespace

Status DownloadHTTP(const Context& ctx, std::string_view url, const fs::path& dest, const DownloadOptions& options) {
  // Checked before MkdirAll, so an empty URL creates no folder.
  if (url.empty()) return Fail(Error::Invalid("url is required"));
  if (auto st = files::MkdirAll(dest.parent_path()); !st) return st;
  PartFile part(dest);
  if (!part.ok()) return Fail(Error::FromErrno(errno, "open", dest.string()));
  if (auto st = Stream(ctx, url, options, [&](std::string_view data) { return part.Write(data); }); !st) return st;
  // Reached only when Stream succeeded; otherwise `part` is destroyed uncommitted and its file
  // removed.
  return part.Commit(dest);
}

Result<std::string> FetchText(const Context& ctx, std::string_view url, const DownloadOptions& options) {
  std::string body;
  auto st = Stream(ctx, url, options, [&](std::string_view data) -> Status {
    // The text grows in memory, bounded by `max_bytes`; on failure the part received is dropped.
    body.append(data);
    return {};
  });
  if (!st) return Fail(st.error());
  return body;
}

}  // namespace tidemill::captions
