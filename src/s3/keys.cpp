/*
 * Works out the object keys and content types of uploads from paths alone, without opening a file.
 * A caller first makes a KeyPrefix, directly or through Parse, and generateS3KeyWithMetadata then
 * chooses the layout by its kind: by owner and file type under a title, by quality name under a
 * plain prefix.
 */
#include "s3/keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace tidemill::s3 {

namespace {

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The base name's text from its last dot, empty when there is none.
std::string_view Ext(std::string_view base) {
  // The last dot decides: a.tar.gz gives .gz, and a name like .env is all extension.
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// A missing value and a blank one both read as empty, which is what makes the fallback from
// track_id to job_id work.
std::string MetaTrimmed(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : str::TrimSpace(it->second);
}

}  // namespace

KeyPrefix KeyPrefix::Title(std::string title_uuid) {
  KeyPrefix p;
  p.title_ = true;
  p.title_uuid_ = std::move(title_uuid);
  return p;
}

KeyPrefix KeyPrefix::Plain(std::string prefix) {
  KeyPrefix p;
  p.plain_ = std::move(prefix);
  return p;
}

KeyPrefix KeyPrefix::Parse(std::string_view prefix) {
  // The second slash is needed: titles/abc stays plain, while titles/abc/ and titles/abc/x both
  // become the title abc. Whatever follows the UUID is dropped.
  if (str::HasPrefix(prefix, "titles/") && std::count(prefix.begin(), prefix.end(), '/') > 1) {
    std::string_view rest = prefix.substr(7);
    if (str::HasSuffix(rest, "/")) rest.remove_suffix(1);
    return Title(std::string(rest.substr(0, rest.find('/'))));
  }
  return Plain(std::string(prefix));
}

std::string KeyPrefix::text() const { return is_title() ? fmt::format("titles/{}/", title_uuid_) : plain_; }

std::string generateS3KeyWithMetadata(const KeyPrefix& prefix, std::string_view file_path, std::string_view quality,
                                      const std::map<std::string, std::string>& metadata) {
  const std::string_view base = BaseName(file_path);
  // Lower-cased for the comparisons only; the key keeps the base name as it is spelled.
  const std::string ext = str::ToLower(Ext(base));

  if (prefix.is_title()) {
    const std::string& title_uuid = prefix.title_uuid();
    std::string owner = MetaTrimmed(metadata, "track_id");
    if (owner.empty()) owner = MetaTrimmed(metadata, "job_id");
    // A caption file and its media playlist stay together where the
    // master's subtitle group finds them.
    if ((ext == ".vtt" || ext == ".m3u8") && str::EqualFold(str::TrimSpace(quality), "captions")) {
      // This case must come before the general .m3u8 one, which would put a caption playlist in
      // the hls folder itself.
      return fmt::format("titles/{}/{}/hls/captions/{}", title_uuid, owner, base);
    }
    if (ext == ".ts" || ext == ".m3u8") return fmt::format("titles/{}/{}/hls/{}", title_uuid, owner, base);
    if (ext == ".m4s" || ext == ".mpd") return fmt::format("titles/{}/{}/dash/{}", title_uuid, owner, base);
    // Takes in every other extension, including a .vtt whose quality is not captions.
    return fmt::format("titles/{}/{}/mp4/{}", title_uuid, owner, base);
  }

  std::string name;
  // With quality 720p, clip_720p.mp4 keeps its name and clip.mp4 becomes clip_720p.mp4.
  if (str::Contains(base, quality)) {
    name = std::string(base);
  } else {
    const std::string_view raw_ext = Ext(base);
    name = fmt::format("{}_{}{}", base.substr(0, base.size() - raw_ext.size()), quality, raw_ext);
  }
  // Kept in a local because the view below points into it.
  const std::string plain = prefix.text();
  std::string_view p = plain;
  if (str::HasSuffix(p, "/")) p.remove_suffix(1);
  // An empty prefix gives the bare name, as a joining slash would become part of the key.
  if (plain.empty()) return name;
  return fmt::format("{}/{}", p, name);
}

std::string getContentType(std::string_view path) {
  // The table is in lower case, so CLIP.MP4 matches as well. An unknown or missing extension ends
  // at the generic binary type.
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
