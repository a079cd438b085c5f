// The preset-file form: one YAML document per preset, indented by four
// spaces, keys in field order, level bitrates under "VideoBitrate" and
// "AudioBitrate", every streaming key written; quoting, the layout of the
// level list and the order of metadata keys are fixed, so that operators can
// diff the files. Reading is tolerant: unknown keys are ignored, missing or null keys leave zero values, an
// empty document gives an empty preset; a key given twice in one mapping is
// an error. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "presets/preset.h"

namespace tidemill::presets {

// The file text of a preset.
Result<std::string> PresetToYaml(const Preset& preset);

// Parses a preset file's text; a syntax error or a value of the wrong kind
// fails.
Result<Preset> PresetFromYaml(std::string_view text);

}  // namespace tidemill::presets
