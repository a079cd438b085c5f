/*
 * Decides whether presets and quality ladders are acceptable, and picks levels out of a ladder by
 * name. ValidatePreset covers a whole preset and rewrites it as it goes, while
 * ValidateQualityNames applies just the level-name check to a bare ladder; both report a bad level
 * name through LevelNameError. ParseQualityNames yields trimmed names that FilterQualities can
 * take as they are, an empty list meaning no filter.
 */
#include "presets/preset.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace tidemill::presets {

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Error LevelNameError(std::string_view name) {
  // Quoted: the name is outside input and may hold anything, line breaks too.
  return Error::Invalid(
      fmt::format("quality name {:?} must be 1 to 64 letters, numbers, hyphens, or underscores", name));
}

}  // namespace

bool IsValidPresetName(std::string_view name) {
  // The empty test must come first: front() here and begin() + 1 below need at least one
  // character.
  if (name.empty() || name.size() > 64 || !IsLowerAlnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// A failure can leave the preset partly changed: the format and the level names trimmed so far are
// already stored, while the name and metadata are written only once every check has passed.
Status ValidatePreset(Preset* preset) {
  if (preset == nullptr) return Fail(Error::Invalid("preset is required"));

  std::string name = str::TrimSpace(preset->name);
  if (name.empty()) return Fail(Error::Invalid("preset name is required"));
  if (!IsValidPresetName(name)) {
    return Fail(Error::Invalid("preset name must be lowercase letters, numbers, and hyphens"));
  }

  std::string format = str::ToLower(str::TrimSpace(preset->format));
  if (format != "mp4" && format != "hls" && format != "dash") {
    return Fail(Error::Invalid("format must be mp4, hls, or dash"));
  }
  preset->format = format;

  if (preset->quality.empty()) return Fail(Error::Invalid("at least one quality level is required"));

  const bool audio_only = str::EqualFold(preset->media_type, "audio");
  std::vector<std::string> seen;  // lower-cased names of the earlier levels
  for (size_t i = 0; i < preset->quality.size(); ++i) {
    auto& level = preset->quality[i];
    level.name = str::TrimSpace(level.name);
    if (level.name.empty()) return Fail(Error::Invalid(fmt::format("quality level {} name is required", i + 1)));
    if (!files::IsSafeLevelName(level.name)) return Fail(LevelNameError(level.name));
    // Compared in lower case because FilterQualities ignores case: with both "720p" and "720P" in
    // a ladder, one requested name would select two levels.
    std::string folded = str::ToLower(level.name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
      return Fail(Error::Invalid("duplicate quality name: " + level.name));
    }
    seen.push_back(std::move(folded));
    // An audio-only preset has no picture size to check, but its levels still need an audio
    // bitrate.
    if (!audio_only && (level.width <= 0 || level.height <= 0)) {
      return Fail(Error::Invalid(fmt::format("quality {} requires width and height", level.name)));
    }
    if (str::TrimSpace(level.audio_bitrate).empty()) {
      return Fail(Error::Invalid(fmt::format("quality {} requires an audio bitrate", level.name)));
    }
  }

  preset->name = name;
  // A non-empty "preset" entry is kept even if it differs from the name, whereas "media_type"
  // below is overwritten whenever the preset has one.
  if (auto it = preset->metadata.find("preset"); it == preset->metadata.end() || it->second.empty()) {
    preset->metadata["preset"] = name;
  }
  if (!preset->media_type.empty()) preset->metadata["media_type"] = preset->media_type;
  return Ok();
}

// Names are checked as they stand, without trimming, and an empty ladder passes.
Status ValidateQualityNames(const std::vector<models::QualityProfile>& ladder) {
  for (const auto& level : ladder) {
    if (!files::IsSafeLevelName(level.name)) return Fail(LevelNameError(level.name));
  }
  return Ok();
}

std::vector<std::string> ParseQualityNames(std::string_view text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  for (const auto& part : str::Split(text, ",")) {
    std::string name = str::TrimSpace(part);
    // " 720p, ,1080p" gives "720p" and "1080p"; " , " gives an empty list.
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<models::QualityProfile> FilterQualities(const std::vector<models::QualityProfile>& ladder,
                                                    const std::vector<std::string>& names) {
  if (names.empty() || ladder.empty()) return ladder;
  std::vector<std::string> wanted;
  wanted.reserve(names.size());
  for (const auto& n : names) wanted.push_back(str::ToLower(n));
  std::vector<models::QualityProfile> kept;
  for (const auto& level : ladder) {
    // Looping over the ladder means a name requested twice adds its level once. Unknown names are
    // skipped silently, so if none match the result is empty, not the full ladder.
    if (std::find(wanted.begin(), wanted.end(), str::ToLower(level.name)) != wanted.end()) kept.push_back(level);
  }
  return kept;
}

}  // namespace tidemill::presets
