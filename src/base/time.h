// Time is a point in time with nanosecond precision and the zone offset it is
// shown in, matching how the service writes times into files and answers:
// RFC 3339 with the fraction to nanoseconds (trailing zeros dropped) and "Z"
// or a numeric offset. The default value is the zero time, written
// "0001-01-01T00:00:00Z". Times are plain values.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tidemill {

class Time {
 public:
  Time() = default;  // the zero time

  // The current time in the process's local zone.
  static Time Now();
  // A point given as Unix seconds and nanoseconds, shown in the local zone.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Parses RFC 3339 (with or without a fraction); keeps the text's offset.
  // The form is strict: upper-case "T" and "Z", "." before the fraction, a
  // real calendar date.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSys() const;

  Time UTC() const;
  Time Local() const;
  Time In(int32_t offset_seconds) const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return o < *this; }

  // RFC 3339 with up to nine fraction digits, trailing zeros (and a bare
  // ".") dropped: "2024-05-01T10:00:00.5Z", "2024-05-01T12:00:00+02:00".
  std::string Format() const;
  // Format's text appended to `out`, for writers of large documents.
  void AppendFormat(std::string& out) const;
  // RFC 3339 with exactly three fractional digits (log timestamps).
  std::string FormatMillis() const;
  // RFC 3339 without a fraction.
  std::string FormatSeconds() const;

  // Instants compare by the point in time, not the zone.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::string FormatWith(int frac_mode) const;
  void AppendWith(std::string& out, int frac_mode) const;

  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The local zone's offset from UTC, in seconds, at the given Unix second.
int32_t LocalOffsetAt(int64_t unix_seconds);

}  // namespace tidemill
