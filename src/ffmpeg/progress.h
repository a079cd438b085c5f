// Progress of one ffmpeg run, read from the program's diagnostic stream: the
// input's "Duration:" line, then "time=" (or "out_time_us=") positions turned
// into a percentage and handed to a callback at most every 200 ms unless it
// moved by more than 0.25 or reached 100. A ProgressReader belongs to one run
// and is fed from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "ffmpeg/ffmpeg.h"
#include "logger/logger.h"

namespace tidemill::ffmpeg {

class ProgressReader {
 public:
  // Milliseconds since the Unix epoch; tests inject their own.
  using Clock = std::function<int64_t()>;

  ProgressReader(ProgressCallback callback, logger::Logger log, Clock now_ms = nullptr);

  // One line of the stream, without its terminator.
  void Line(std::string_view line);

 private:
  ProgressCallback callback_;
  logger::Logger log_;
  Clock now_ms_;
  bool duration_known_ = false;
  double duration_ = 0;
  int64_t last_notify_ms_ = 0;
  double last_percent_ = 0;
};

// Feeds a whole diagnostic text to a fresh ProgressReader. Lines end at
// "\n", "\r" or "\r\n"; a line over 64 KiB ends the reading.
void parseProgress(std::string_view stream, const ProgressCallback& callback, logger::Logger log,
                   ProgressReader::Clock now_ms = nullptr);

// hours * 3600 + minutes * 60 + seconds; a part that does not parse counts 0.
double parseTime(std::string_view hours, std::string_view minutes, std::string_view seconds);

}  // namespace tidemill::ffmpeg
