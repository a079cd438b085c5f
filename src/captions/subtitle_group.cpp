#include "captions/subtitle_group.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "captions/keyed_lock.h"
#include "captions/webvtt.h"

namespace tidemill::captions {

namespace fs = std::filesystem;

namespace {

// One edit per master at a time: the caption worker and a caption sync of
// the same job both edit it.
KeyedLocks& MasterLocks() {
  static KeyedLocks locks;
  return locks;
}

bool QuotedSafe(std::string_view s) {
  return s.find_first_of("\"\r\n") == std::string_view::npos;
}

Status CheckTracks(const std::vector<SubtitleTrack>& tracks, std::string_view group) {
  if (!QuotedSafe(group)) return Fail(Error::Invalid(fmt::format("invalid subtitle group id {:?}", group)));
  for (const auto& t : tracks) {
    if (!IsValidLanguageCode(t.Language)) {
      return Fail(Error::Invalid(fmt::format("invalid caption language code {:?}", t.Language)));
    }
    if (!QuotedSafe(t.Name) || !QuotedSafe(t.URI) || !QuotedSafe(t.Characteristics)) {
      return Fail(Error::Invalid(
          fmt::format("subtitle track {}: a double quote or line break cannot stand in a playlist attribute",
                      t.Language)));
    }
  }
  return {};
}

// The tracks with later repeats of a language (any case) dropped: names in a
// group must differ, and DisplayName shows "pt-br" and "PT-BR" alike.
std::vector<SubtitleTrack> Deduplicated(const std::vector<SubtitleTrack>& tracks, std::set<std::string> seen = {}) {
  std::vector<SubtitleTrack> out;
  for (const auto& t : tracks) {
    if (seen.insert(str::ToLower(t.Language)).second) out.push_back(t);
  }
  return out;
}

std::string URIOf(const SubtitleTrack& t) {
  return t.URI.empty() ? fmt::format("captions/{}.m3u8", t.Language) : t.URI;
}

// The one track written DEFAULT=YES: among the marked ones the first "en",
// else the first marked; none when nothing is marked.
std::optional<size_t> DefaultIndex(const std::vector<SubtitleTrack>& tracks) {
  std::optional<size_t> first;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i].Default) continue;
    if (tracks[i].Language == "en") return i;
    if (!first) first = i;
  }
  return first;
}

std::vector<std::string> MediaLines(const std::vector<SubtitleTrack>& tracks, std::string_view group,
                                    bool allow_default) {
  std::optional<size_t> def = allow_default ? DefaultIndex(tracks) : std::nullopt;
  std::vector<std::string> lines;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    bool is_default = def == i;
    lines.push_back(fmt::format(
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"{}\",LANGUAGE=\"{}\",NAME=\"{}\",URI=\"{}\",DEFAULT={},"
        "AUTOSELECT={},CHARACTERISTICS=\"{}\"",
        group, t.Language, t.Name.empty() ? DisplayName(t.Language) : t.Name, URIOf(t), is_default ? "YES" : "NO",
        is_default || t.AutoSelect ? "YES" : "NO",
        t.Characteristics.empty() ? kDefaultCharacteristics : std::string_view(t.Characteristics)));
  }
  return lines;
}

std::vector<std::string> FallbackMediaLines(const std::vector<SubtitleTrack>& tracks, std::string_view group) {
  std::vector<std::string> lines;
  for (const auto& t : tracks) {
    lines.push_back(fmt::format(
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"{}\",LANGUAGE=\"{}\",NAME=\"{}\",URI=\"{}\",DEFAULT=NO,"
        "AUTOSELECT=NO,CHARACTERISTICS=\"{}\"",
        group, t.Language, DisplayName(t.Language), URIOf(t), kDefaultCharacteristics));
  }
  return lines;
}

// The value of attribute `key` of a tag line, quoted or not; nullopt when the
// line has no such attribute.
std::optional<std::string> Attribute(std::string_view line, std::string_view key) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  size_t pos = colon + 1;
  while (pos < line.size()) {
    size_t eq = line.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(pos, eq - pos);
    size_t end;
    std::string value;
    if (eq + 1 < line.size() && line[eq + 1] == '"') {
      size_t close = line.find('"', eq + 2);
      if (close == std::string_view::npos) close = line.size();
      value = std::string(line.substr(eq + 2, close - eq - 2));
      end = line.find(',', close);
    } else {
      end = line.find(',', eq + 1);
      value = std::string(line.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1));
    }
    if (name == key) return value;
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + 1;
  }
  return std::nullopt;
}

bool IsGroupMediaLine(std::string_view line, std::string_view group) {
  std::string trimmed = str::TrimSpace(line);
  return trimmed.starts_with("#EXT-X-MEDIA:") && Attribute(trimmed, "TYPE") == "SUBTITLES" &&
         Attribute(trimmed, "GROUP-ID") == group;
}

void TagVariants(std::vector<std::string>& lines, std::string_view group) {
  for (auto& line : lines) {
    if (line.starts_with("#EXT-X-STREAM-INF:") && str::Contains(line, "RESOLUTION=") &&
        !str::Contains(line, "SUBTITLES=")) {
      line += fmt::format(",SUBTITLES=\"{}\"", group);
    }
  }
}

// Masters captioned by earlier versions name the bare caption file
// (URI="captions/<code>.vtt"), which players and ffprobe refuse as a media
// playlist. Each such line of the group is made to name the caption's media
// playlist instead, written beside the file when it is missing (from its
// cues; a caption file that is gone leaves nothing to write). True when a
// line changed.
Result<bool> UpgradeCaptionURIs(std::vector<std::string>& lines, std::string_view group, const fs::path& master_dir) {
  bool changed = false;
  for (auto& line : lines) {
    if (!IsGroupMediaLine(line, group)) continue;
    const std::string uri = Attribute(str::TrimSpace(line), "URI").value_or("");
    if (!uri.starts_with("captions/") || !uri.ends_with(".vtt")) continue;
    const std::string code = uri.substr(9, uri.size() - 9 - 4);
    if (!IsValidLanguageCode(code)) continue;
    const size_t at = line.find("\"" + uri + "\"");
    if (at == std::string::npos) continue;
    const fs::path captions_dir = master_dir / "captions";
    std::error_code ec;
    if (!fs::is_regular_file(captions_dir / (code + ".m3u8"), ec) &&
        fs::is_regular_file(captions_dir / (code + ".vtt"), ec)) {
      if (auto st = WriteCaptionPlaylist(captions_dir, code, 0); !st) return Fail(st.error());
    }
    line.replace(at + 1, uri.size(), fmt::format("captions/{}.m3u8", code));
    changed = true;
  }
  return changed;
}

// The lines of a master that already holds subtitle text, with the group's
// missing languages added after its last media line; nullopt when there is
// nothing to add (or the group is not there at all).
std::optional<std::vector<std::string>> ExtendGroup(std::vector<std::string> lines,
                                                    const std::vector<SubtitleTrack>& tracks, std::string_view group) {
  std::set<std::string> have;
  bool has_default = false;
  std::optional<size_t> last;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!IsGroupMediaLine(lines[i], group)) continue;
    last = i;
    have.insert(str::ToLower(Attribute(str::TrimSpace(lines[i]), "LANGUAGE").value_or("")));
    has_default = has_default || Attribute(str::TrimSpace(lines[i]), "DEFAULT") == "YES";
  }
  if (!last) return std::nullopt;
  std::vector<SubtitleTrack> missing = Deduplicated(tracks, have);
  if (missing.empty()) return std::nullopt;
  std::vector<std::string> added = MediaLines(missing, group, !has_default);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*last) + 1, added.begin(), added.end());
  TagVariants(lines, group);
  return lines;
}

std::vector<std::string> WithGroup(std::vector<std::string> lines, const std::vector<SubtitleTrack>& tracks,
                                   std::string_view group, size_t version_line) {
  std::vector<std::string> block{""};
  for (auto& l : MediaLines(tracks, group, true)) block.push_back(std::move(l));
  block.push_back("");
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(version_line) + 1, block.begin(), block.end());
  TagVariants(lines, group);
  return lines;
}

std::string FallbackText(const std::string& text, const std::vector<SubtitleTrack>& tracks, std::string_view group) {
  std::string rest = text;
  size_t nl = text.find('\n');
  if (str::TrimSpace(text.substr(0, nl)) == "#EXTM3U") rest = nl == std::string::npos ? "" : text.substr(nl + 1);
  return "#EXTM3U\n#EXT-X-VERSION:3\n\n" + str::Join(FallbackMediaLines(tracks, group), "\n") + "\n\n" + rest;
}

// Seconds of a cue timestamp ("01:02:03.500" or "02:03.500"); nullopt when
// the text is no timestamp.
std::optional<double> TimestampSeconds(std::string_view text) {
  double total = 0;
  int parts = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string part(rest.substr(0, colon));
    if (part.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(part.c_str(), &end);
    if (end == nullptr || *end != '\0' || value < 0) return std::nullopt;
    total = total * 60 + value;
    ++parts;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts < 2 || parts > 3) return std::nullopt;
  return total;
}

// The end of the last cue of a WebVTT text, 0 without cues.
double LastCueEnd(const std::string& text) {
  double last = 0;
  for (const auto& line : str::Split(str::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    const size_t arrow = line.find("-->");
    if (arrow == std::string::npos) continue;
    std::string end = str::TrimSpace(line.substr(arrow + 3));
    end = end.substr(0, end.find_first_of(" \t"));
    if (auto seconds = TimestampSeconds(end)) last = std::max(last, *seconds);
  }
  return last;
}

// The master's mode, so an operator's own permissions survive the rewrite.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0644;
  return st.st_mode & 07777;
}

}  // namespace

std::vector<SubtitleTrack> SubtitleTracksFor(const std::vector<std::string>& languages) {
  std::vector<SubtitleTrack> tracks;
  for (size_t i = 0; i < languages.size(); ++i) {
    const auto& code = languages[i];
    tracks.push_back(SubtitleTrack{.Language = code,
                                   .Name = DisplayName(code),
                                   .URI = fmt::format("captions/{}.m3u8", code),
                                   .Default = i == 0 || code == "en"});
  }
  return tracks;
}

Status WriteCaptionPlaylist(const fs::path& captions_dir, std::string_view code, double duration) {
  if (!IsValidLanguageCode(code)) {
    return Fail(Error::Invalid(fmt::format("invalid caption language code {:?}", code)));
  }
  if (duration <= 0) {
    auto text = files::ReadFile(captions_dir / (std::string(code) + ".vtt"));
    if (!text) return Fail(text.error());
    duration = LastCueEnd(*text);
  }
  duration = std::max(duration, 1.0);
  // The target duration is the segment's length rounded up to whole seconds.
  const std::string playlist = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXTINF:{:.3f},\n{}.vtt\n#EXT-X-ENDLIST\n",
      static_cast<int64_t>(std::ceil(duration)), duration, code);
  return files::WriteFileAtomic(captions_dir / (std::string(code) + ".m3u8"), playlist);
}

Status InjectSubtitleGroup(const fs::path& master_path, const std::vector<SubtitleTrack>& tracks,
                           std::string_view group_id) {
  std::string group(group_id.empty() ? kDefaultSubtitleGroup : group_id);
  if (auto st = CheckTracks(tracks, group); !st) return st;
  std::vector<SubtitleTrack> unique = Deduplicated(tracks);
  if (unique.empty()) return {};

  auto guard = MasterLocks().Lock(fs::absolute(master_path).lexically_normal().string());
  auto read = files::ReadFile(master_path);
  if (!read) return Fail(read.error());
  std::string text = str::ReplaceAll(*read, "\r\n", "\n");
  std::vector<std::string> lines = str::Split(text, "\n");

  std::string out;
  if (str::Contains(text, "TYPE=SUBTITLES")) {
    auto upgraded = UpgradeCaptionURIs(lines, group, master_path.parent_path());
    if (!upgraded) return Fail(upgraded.error());
    auto extended = ExtendGroup(lines, unique, group);
    if (!extended && !*upgraded) return {};
    out = str::Join(extended ? *extended : lines, "\n");
  } else {
    std::optional<size_t> version_line;
    for (size_t i = 0; i < lines.size() && !version_line; ++i) {
      if (str::TrimSpace(lines[i]).starts_with("#EXT-X-VERSION:")) version_line = i;
    }
    out = version_line ? str::Join(WithGroup(std::move(lines), unique, group, *version_line), "\n")
                       : FallbackText(text, unique, group);
  }
  return files::WriteFileAtomic(master_path, out, ModeOf(master_path));
}

}  // namespace tidemill::captions
