/*
 * Decides whether a quality ladder describes audio alone and supplies the built-in audio and video
 * ladders, returned by value so that a caller may change its own copy.
 */
#include "models/job.h"

#include "base/strings.h"

namespace tidemill::models {

bool AudioOnlyLadder(const std::vector<QualityProfile>& ladder) {
  // The loop finds nothing to reject in an empty ladder and would let it pass as audio-only, so it
  // is refused first.
  if (ladder.empty()) return false;
  for (const auto& level : ladder) {
    if (level.width > 0 || level.height > 0) return false;
    if (str::TrimSpace(level.audio_bitrate).empty()) return false;
    // Compared untrimmed on purpose: only the exact text "0k" means no
    // audio bitrate; " 0k" counts as a bitrate given.
    if (level.audio_bitrate == "0k") return false;
  }
  return true;
}

std::vector<QualityProfile> DefaultAudioQualities() {
  return {
      QualityProfile{.name = "high", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "128k",
                     .sample_rate = 44100, .channels = 2},
      QualityProfile{.name = "low", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "64k",
                     .sample_rate = 22050, .channels = 2},
  };
}

// Sample rate and channels stay 0, which keeps the source's own values; the audio ladder fixes
// both.
std::vector<QualityProfile> DefaultVideoQualities() {
  return {
      {.name = "1080p", .width = 1920, .height = 1080, .video_bitrate = "5000k", .audio_bitrate = "192k"},
      {.name = "720p", .width = 1280, .height = 720, .video_bitrate = "2500k", .audio_bitrate = "128k"},
      {.name = "480p", .width = 854, .height = 480, .video_bitrate = "1000k", .audio_bitrate = "96k"},
  };
}

}  // namespace tidemill::models
