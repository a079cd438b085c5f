// A preset is a named set of transcode settings: a quality ladder, an output
// format, an optional media type, descriptive metadata and optional streaming
// switches. This header holds the records and the pure helpers on them
// (validation and quality filters); they keep no state and are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "models/job.h"

namespace tidemill::presets {

// One preset. Its JSON form (answers, request bodies) and its file form use
// the same keys; only the bitrate keys of the levels differ (see
// models::QualityProfile::YamlFields).
struct Preset {
  static constexpr const char* kTypeName = "Preset";

  std::string name;  // also the name of the file a new preset is saved to
  std::string description;
  std::vector<models::QualityProfile> quality;
  std::string format;      // "mp4", "hls" or "dash"
  std::string media_type;  // "audio" for an audio-only preset
  std::map<std::string, std::string> metadata;
  std::optional<models::StreamingConfig> streaming;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("description", description);
    v("quality", quality);
    v("format", format);
    v("media_type", media_type, json::kOmitEmpty);
    v("metadata", metadata, json::kOmitEmpty);
    v("streaming", streaming, json::kOmitEmpty);
  }
  // The preset-file form: same keys and order; nested records use theirs.
  template <class V>
  void YamlFields(V& v) {
    Fields(v);
  }

  friend bool operator==(const Preset&, const Preset&) = default;
};

// One row of the preset listing.
struct PresetSummary {
  static constexpr const char* kTypeName = "PresetSummary";

  std::string name;
  std::string description;
  std::string format;
  std::string media_type;
  bool built_in = false;
  int64_t quality_count = 0;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("description", description);
    v("format", format);
    v("media_type", media_type, json::kOmitEmpty);
    v("built_in", built_in);
    v("quality_count", quality_count);
  }

  friend bool operator==(const PresetSummary&, const PresetSummary&) = default;
};

// True for a name a new preset may have: a lower-case letter or digit, then
// up to 63 lower-case letters, digits or hyphens.
bool IsValidPresetName(std::string_view name);

// Checks a preset and normalises it in place (trimmed names, lower-case
// format, metadata "preset" and "media_type"); returns the first failure.
// A null preset is refused.
Status ValidatePreset(Preset* preset);

// Quality level names become folder names, file names and playlist text, so
// every level of a ladder must pass files::IsSafeLevelName. Returns the first
// offending level as an Invalid error; callers that accept ladders from
// outside (presets, transcode requests) check them with this.
Status ValidateQualityNames(const std::vector<models::QualityProfile>& ladder);

// Splits a comma-separated list of level names, trimming each and dropping
// the empty ones.
std::vector<std::string> ParseQualityNames(std::string_view text);

// The levels of `ladder` whose names are among `names`, ignoring case, in
// ladder order. Empty names or an empty ladder give the ladder unchanged.
std::vector<models::QualityProfile> FilterQualities(const std::vector<models::QualityProfile>& ladder,
                                                    const std::vector<std::string>& names);

}  // namespace tidemill::presets
