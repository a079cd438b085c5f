/*
 * Turns ffmpeg's statistics lines into percentages for a callback. Each line first goes through a
 * search for the input's duration and, once that is known and positive, a search for a position to
 * divide by it; a position that arrives earlier is dropped. Frame, fps and bitrate values go only
 * to the debug log. The matchers hand back views into the line they scan, so their results are
 * valid only as long as that line is.
 */
#include "ffmpeg/progress.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/process.h"
#include "base/strings.h"

namespace tidemill::ffmpeg {

namespace {

// The statistics lines are matched by hand rather than with regular
// expressions: each form is a fixed marker followed by digits, and the
// matchers below accept exactly what the patterns
//   Duration: (\d+):(\d{2}):(\d{2}(?:\.\d+)?)
//   time=(\d+):(\d{2}):(\d{2}(?:\.\d+)?)
//   out_time_us=(\d+)
//   frame=\s*(\d+)   fps=\s*([\d.]+)   bitrate=\s*([\d.]+)kbits/s
// would find (leftmost match).

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns `pos` itself when no digit stands there, which MatchClock reads as a missing number.
size_t SpanDigits(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && IsDigit(s[end])) ++end;
  return end;
}

// (\d+):(\d{2}):(\d{2}(?:\.\d+)?) at `pos`.
bool MatchClock(std::string_view s, size_t pos, std::string_view groups[3]) {
  size_t h_end = SpanDigits(s, pos);
  if (h_end == pos || h_end >= s.size() || s[h_end] != ':') return false;
  size_t m = h_end + 1;
  if (m + 2 >= s.size() || !IsDigit(s[m]) || !IsDigit(s[m + 1]) || s[m + 2] != ':') return false;
  size_t sec = m + 3;
  if (sec + 1 >= s.size() || !IsDigit(s[sec]) || !IsDigit(s[sec + 1])) return false;
  size_t sec_end = sec + 2;
  // A dot counts only with a digit after it: "05.25" is taken whole, "05." yields "05".
  if (sec_end + 1 < s.size() && s[sec_end] == '.' && IsDigit(s[sec_end + 1])) {
    sec_end = SpanDigits(s, sec_end + 1);
  }
  // Written only after the whole clock has matched, so a failed attempt leaves the groups
  // untouched.
  groups[0] = s.substr(pos, h_end - pos);
  groups[1] = s.substr(m, 2);
  groups[2] = s.substr(sec, sec_end - sec);
  return true;
}

bool FindClock(std::string_view line, std::string_view marker, std::string_view groups[3]) {
  // A marker without a clock behind it, as in "Duration: N/A", does not end the search; the next
  // occurrence is tried.
  for (size_t p = line.find(marker); p != std::string_view::npos; p = line.find(marker, p + 1)) {
    if (MatchClock(line, p + marker.size(), groups)) return true;
  }
  return false;
}

// marker \s* (chars of `digits_or_dot` form)+ suffix
bool FindNumber(std::string_view line, std::string_view marker, bool allow_space, bool allow_dot,
                std::string_view suffix, std::string_view* out) {
  for (size_t p = line.find(marker); p != std::string_view::npos; p = line.find(marker, p + 1)) {
    size_t i = p + marker.size();
    if (allow_space) {
      while (i < line.size() && IsSpace(line[i])) ++i;
    }
    size_t end = i;
    while (end < line.size() && (IsDigit(line[end]) || (allow_dot && line[end] == '.'))) ++end;
    if (end == i) continue;
    if (!suffix.empty() && line.substr(end, suffix.size()) != suffix) continue;
    *out = line.substr(i, end - i);
    return true;
  }
  return false;
}

double ParseFloat(std::string_view s) {
  // from_chars accepts no leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the text: "1.2.3", which FindNumber can return, gives 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

double parseTime(std::string_view hours, std::string_view minutes, std::string_view seconds) {
  long long h = 0;
  long long m = 0;
  if (!str::ParseInt(hours, h)) h = 0;
  if (!str::ParseInt(minutes, m)) m = 0;
  return static_cast<double>(h) * 3600 + static_cast<double>(m) * 60 + ParseFloat(seconds);
}

// A null logger or clock is replaced here, so Line uses both unchecked; an empty callback is kept
// and tested before the call.
ProgressReader::ProgressReader(ProgressCallback callback, logger::Logger log, Clock now_ms)
    : callback_(std::move(callback)),
      log_(log ? std::move(log) : logger::Discard()),
      now_ms_(now_ms ? std::move(now_ms) : Clock(NowMillis)) {}

void ProgressReader::Line(std::string_view line) {
  log_->debug("FFmpeg output: {}", line);

  std::string_view g[3];
  // The first clock found fixes the duration for the run. If it is 0, no progress is reported at
  // all.
  if (!duration_known_ && FindClock(line, "Duration: ", g)) {
    duration_ = parseTime(g[0], g[1], g[2]);
    duration_known_ = true;
    log_->info("Video duration: {:.2f} seconds", duration_);
  }

  if (duration_known_ && duration_ > 0) {
    std::optional<double> percent;
    double position = 0;
    bool from_time = false;
    std::string_view us;
    if (FindClock(line, "time=", g)) {
      position = parseTime(g[0], g[1], g[2]);
      // With a duration of 200 s, "time=00:00:50.00" gives 25; a position past the duration is
      // held at 100.
      percent = std::min(position / duration_ * 100, 100.0);
      from_time = true;
    } else if (FindNumber(line, "out_time_us=", false, false, "", &us)) {
      percent = std::min(ParseFloat(us) / 1000000 / duration_ * 100, 100.0);
    }
    if (percent) {
      int64_t now = now_ms_();
      // After a report of 10.0, a 10.2 arriving 100 ms later is held back, while 10.3 passes.
      // Every line at 100 passes, so the callback can see 100 more than once.
      if (now - last_notify_ms_ > 200 || *percent - last_percent_ > 0.25 || *percent >= 100) {
        if (callback_) callback_(*percent);
        last_notify_ms_ = now;
        // Moves only on a report, so small steps add up against the last reported value.
        last_percent_ = *percent;
        if (from_time) log_->debug("Progress update: {:.2f}% ({:.2f}s/{:.2f}s)", *percent, position, duration_);
      }
    }
  }

  std::string_view v;
  if (FindNumber(line, "frame=", true, false, "", &v)) log_->debug("Processed frames: {}", v);
  if (FindNumber(line, "fps=", true, true, "", &v)) log_->debug("Current FPS: {}", v);
  if (FindNumber(line, "bitrate=", true, true, "kbits/s", &v)) log_->debug("Current bitrate: {} kbits/s", v);
}

void parseProgress(std::string_view stream, const ProgressCallback& callback, logger::Logger log,
                   ProgressReader::Clock now_ms) {
  ProgressReader reader(callback, std::move(log), std::move(now_ms));
  // The lambda refers to `reader`, which must therefore be declared before the splitter and
  // outlive it.
  LineSplitter splitter([&](std::string_view line) { reader.Line(line); });
  splitter.Feed(stream);
  splitter.Finish();
}

}  // namespace tidemill::ffmpeg
