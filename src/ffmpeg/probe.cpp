#include <charconv>

#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"

namespace tidemill::ffmpeg {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

long long AtoiOrZero(std::string_view s) {
  long long v = 0;
  return str::ParseInt(s, v) ? v : 0;
}

// A number in decimal or exponent form, with an optional sign (also "inf"
// and "nan"); 0 for any other text, and for text with anything after the
// number.
double ParseFloatOrZero(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The first "<digits>x<digits>" whose first number is not a lone 0 (a lone
// 0 before "x" starts a hexadecimal stream id or codec tag, as in "[0x1]").
bool FindPictureSize(std::string_view line, int64_t* width, int64_t* height) {
  size_t i = 0;
  while (i < line.size()) {
    if (!IsDigit(line[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    if (i + 1 < line.size() && line[i] == 'x' && IsDigit(line[i + 1])) {
      std::string_view first = line.substr(start, i - start);
      size_t second_start = i + 1;
      size_t j = second_start;
      while (j < line.size() && IsDigit(line[j])) ++j;
      if (first != "0") {
        *width = AtoiOrZero(first);
        *height = AtoiOrZero(line.substr(second_start, j - second_start));
        return true;
      }
      i = j;  // matches do not overlap
    }
  }
  return false;
}

}  // namespace

double parseDuration(std::string_view text) {
  auto parts = str::Split(text, ":");
  if (parts.size() != 3) return 0;
  return static_cast<double>(AtoiOrZero(parts[0])) * 3600 + static_cast<double>(AtoiOrZero(parts[1])) * 60 +
         ParseFloatOrZero(parts[2]);
}

models::MediaMetadata parseMetadata(std::string_view output) {
  models::MediaMetadata md;
  for (const std::string& raw : str::Split(output, "\n")) {
    std::string line = str::TrimSpace(raw);
    if (str::Contains(line, "Duration:")) {
      std::string_view before = std::string_view(line).substr(0, line.find(','));
      if (size_t at = before.find("Duration:"); at != std::string_view::npos) {
        md.duration = parseDuration(str::TrimSpace(before.substr(at + 9)));
      }
    }
    if (str::Contains(line, "Video:")) {
      if (str::Contains(line, "x")) FindPictureSize(line, &md.width, &md.height);
      if (str::Contains(line, "h264")) {
        md.video_codec = "h264";
      } else if (str::Contains(line, "h265") || str::Contains(line, "hevc")) {
        md.video_codec = "h265";
      }
    }
    if (str::Contains(line, "Audio:")) {
      if (str::Contains(line, "aac")) {
        md.audio_codec = "aac";
      } else if (str::Contains(line, "mp3")) {
        md.audio_codec = "mp3";
      }
    }
  }
  return md;
}

}  // namespace tidemill::ffmpeg
