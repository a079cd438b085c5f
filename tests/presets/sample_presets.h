// Quality levels and presets the presets tests build on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "presets/preset.h"

namespace tidemill::presets {

// A level at 2500k video; 720p with 128k audio unless told otherwise.
inline models::QualityProfile Level(std::string name, int64_t width = 1280, int64_t height = 720,
                                    std::string audio = "128k") {
  models::QualityProfile q;
  q.name = std::move(name);
  q.width = width;
  q.height = height;
  q.video_bitrate = "2500k";
  q.audio_bitrate = std::move(audio);
  return q;
}

// "web-hd": HLS with the one level "720p".
inline Preset WebHd(std::string description = "Web HD") {
  Preset p;
  p.name = "web-hd";
  p.description = std::move(description);
  p.format = "hls";
  p.quality = {Level("720p")};
  return p;
}

}  // namespace tidemill::presets
