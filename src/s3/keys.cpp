#include "s3/keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace tidemill::s3 {

namespace {

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The base name's text from its last dot, empty when there is none.
std::string_view Ext(std::string_view base) {
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string MetaTrimmed(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : str::TrimSpace(it->second);
}

}  // namespace

std::string generateS3KeyWithMetadata(std::string_view prefix, std::string_view file_path, std::string_view quality,
                                      const std::map<std::string, std::string>& metadata) {
  const std::string_view base = BaseName(file_path);
  const std::string ext = str::ToLower(Ext(base));

  if (str::HasPrefix(prefix, "titles/") && std::count(prefix.begin(), prefix.end(), '/') > 1) {
    std::string_view rest = prefix.substr(7);
    if (str::HasSuffix(rest, "/")) rest.remove_suffix(1);
    const std::string_view title_uuid = rest.substr(0, rest.find('/'));
    std::string owner = MetaTrimmed(metadata, "track_id");
    if (owner.empty()) owner = MetaTrimmed(metadata, "job_id");
    if (ext == ".ts" || ext == ".m3u8") return fmt::format("titles/{}/{}/hls/{}", title_uuid, owner, base);
    if (ext == ".m4s" || ext == ".mpd") return fmt::format("titles/{}/{}/dash/{}", title_uuid, owner, base);
    if (ext == ".vtt" && str::EqualFold(str::TrimSpace(quality), "captions")) {
      return fmt::format("titles/{}/{}/hls/captions/{}", title_uuid, owner, base);
    }
    return fmt::format("titles/{}/{}/mp4/{}", title_uuid, owner, base);
  }

  std::string name;
  if (str::Contains(base, quality)) {
    name = std::string(base);
  } else {
    const std::string_view raw_ext = Ext(base);
    name = fmt::format("{}_{}{}", base.substr(0, base.size() - raw_ext.size()), quality, raw_ext);
  }
  std::string_view p = prefix;
  if (str::HasSuffix(p, "/")) p.remove_suffix(1);
  if (prefix.empty()) return name;
  return fmt::format("{}/{}", p, name);
}

std::string getContentType(std::string_view path) {
  const std::string ext = str::ToLower(Ext(BaseName(path)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".m4s", "video/iso.segment"},
      {".epub", "application/epub+zip"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace tidemill::s3
