/*
 * Converts between instants and RFC 3339 text. An instant is held as Unix seconds and a nanosecond
 * part, beside an offset that affects only how it is shown. Writing adds the offset, splits the
 * sum into days and seconds of the day and turns the days into a calendar date; parsing goes the
 * other way and subtracts the offset. FloorDiv rounds down so that times before 1970 split like
 * later ones, and FromUnix and Add use it to keep the nanosecond part within 0 to 999999999, which
 * the printing code relies on.
 */
#include "base/time.h"

#include <time.h>

#include <fmt/format.h>

namespace tidemill {

namespace {

// Howard Hinnant's civil-date algorithms, valid far beyond year 1.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the truncating
  // division round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: for 1 May the month index is 2, and (153 * 2 + 2) / 5 = 61, the days of
  // March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, which makes the latter day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The era's last day, 146096, gives (146096 -
  // 100 + 4 - 1) / 365 = 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil; index 0 is March, and 10 and 11 are January and
  // February of the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division truncates toward zero, so 1 is taken off when there is a remainder and the signs
// differ: -1 by 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // `out` is written only when all `n` characters are digits.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // Without a local time for this second, the offset falls back to 0.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // Carries whole seconds out of `nanos`, whatever its sign: 5 seconds and -1 nanoseconds become 4
  // seconds and 999999999.
  seconds += FloorDiv(nanos, 1000000000);
  nanos -= FloorDiv(nanos, 1000000000) * 1000000000;
  Time t;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanos);
  // Looked up for this very second, as the local offset can change over the year.
  t.offset_ = LocalOffsetAt(seconds);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); times
  // beyond, such as the zero time, clamp to its ends instead of wrapping.
  using tp = std::chrono::system_clock::time_point;
  int64_t total;
  if (__builtin_mul_overflow(sec_, int64_t{1000000000}, &total) || __builtin_add_overflow(total, nsec_, &total)) {
    return sec_ < 0 ? tp::min() : tp::max();
  }
  return tp(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(total)));
}

Time Time::UTC() const { return In(0); }
Time Time::Local() const {
  Time t = *this;
  // The zero time keeps offset 0, so it is written "0001-01-01T00:00:00Z" whatever the local zone.
  t.offset_ = IsZero() ? 0 : LocalOffsetAt(sec_);
  return t;
}
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // The remainder has the sign of `d`, so the sum may be negative or exceed a second. Adding -1 ns
  // to a whole second gives -1 here, which borrows one second and leaves 999999999.
  int64_t total = static_cast<int64_t>(nsec_) + d.count() % 1000000000;
  Time t = *this;
  t.sec_ = sec_ + d.count() / 1000000000 + FloorDiv(total, 1000000000);
  t.nsec_ = static_cast<int32_t>(total - FloorDiv(total, 1000000000) * 1000000000);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // A difference beyond what int64 nanoseconds hold (about 292 years)
  // saturates instead of wrapping: the zero time against now is one, and
  // must compare as very long ago, not as some time in the future.
  using ns = std::chrono::nanoseconds;
  int64_t secs = sec_ - o.sec_;
  // May have the opposite sign of `secs`: 2.1 s minus 1.9 s gives 1 s and -800000000 ns, which add
  // up to 200000000 ns.
  int64_t nanos = static_cast<int64_t>(nsec_) - o.nsec_;
  int64_t total;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return secs < 0 ? ns::min() : ns::max();
  }
  return ns(total);
}

namespace {

// Writes `n` as exactly `width` decimal digits ending at `end`.
void PutDigits(char* end, uint64_t n, int width) {
  // Pads with zeros and silently drops higher digits, so the caller must make sure that `n` fits
  // `width`.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

}  // namespace

void Time::AppendWith(std::string& out, int frac_mode) const {
  // The shifted seconds are split as if they were UTC, which yields the clock reading in the zone.
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  // Within 0 to 86399 even before 1970: -1 is day -1 with 86399 seconds, that is 23:59:59.
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  // Hours and minutes are taken from the absolute value and the sign is written apart: -5400
  // becomes "-01:30".
  const int32_t off = offset_ < 0 ? -offset_ : offset_;
  if (y < 0 || y > 9999 || off / 3600 > 99) {
    // Beyond four-digit years and two-digit offset hours the widths vary.
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, rem / 3600, (rem % 3600) / 60, rem % 60);
    if (frac_mode == 1 && nsec_ != 0) {
      std::string frac = fmt::format("{:09}", nsec_);
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    } else if (frac_mode == 2) {
      text += fmt::format(".{:03}", nsec_ / 1000000);
    }
    text += offset_ == 0 ? std::string("Z") : fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
    out += text;
    return;
  }
  // Formatted in place: large documents write tens of thousands of times.
  char buf[40] = "0000-00-00T00:00:00";
  // Each call passes the end of its field, so the separators of the template stay. The longest
  // text is 19 characters, 10 of fraction and 6 of offset, 35 in all, within the buffer's 40.
  PutDigits(buf + 4, static_cast<uint64_t>(y), 4);
  PutDigits(buf + 7, mo, 2);
  PutDigits(buf + 10, d, 2);
  PutDigits(buf + 13, static_cast<uint64_t>(rem / 3600), 2);
  PutDigits(buf + 16, static_cast<uint64_t>((rem % 3600) / 60), 2);
  PutDigits(buf + 19, static_cast<uint64_t>(rem % 60), 2);
  char* p = buf + 19;
  if (frac_mode == 1) {  // nanoseconds, trailing zeros dropped
    if (nsec_ != 0) {
      *p = '.';
      // Nine digits are written after the point, then zeros are cut from the end: 500000000 leaves
      // ".5". The cutting stops at a digit because the value is not zero.
      PutDigits(p + 10, static_cast<uint64_t>(nsec_), 9);
      p += 10;
      while (p[-1] == '0') --p;
    }
  } else if (frac_mode == 2) {  // milliseconds, always three digits
    *p = '.';
    // Cut off, not rounded: 999999999 ns prints as ".999", so the seconds never need a carry.
    PutDigits(p + 4, static_cast<uint64_t>(nsec_ / 1000000), 3);
    p += 4;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset_ < 0 ? '-' : '+';
    PutDigits(p + 2, static_cast<uint64_t>(off / 3600), 2);
    p[2] = ':';
    PutDigits(p + 5, static_cast<uint64_t>((off % 3600) / 60), 2);
    p += 5;
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string Time::FormatWith(int frac_mode) const {
  std::string out;
  AppendWith(out, frac_mode);
  return out;
}

void Time::AppendFormat(std::string& out) const { AppendWith(out, 1); }

std::string Time::Format() const { return FormatWith(1); }
std::string Time::FormatMillis() const { return FormatWith(2); }
// Mode 0 matches neither fraction branch, so the zone follows the seconds directly.
std::string Time::FormatSeconds() const { return FormatWith(0); }

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Fail(Error::Invalid(fmt::format("parsing time \"{}\": invalid RFC 3339 time", s))); };
  int y, mo, d, h, mi, se;
  // The shortest valid text, with "Z" and no fraction, has 20 characters; testing that first keeps
  // the fixed indexes below in range.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // The month must be checked before it indexes kDays. A leap second, written as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so finer fractions are truncated.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // The zone is required; a text that ends after its fraction is refused.
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // "-00:00" gives offset 0 and is therefore written back as "Z".
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return bad();
  Time t;
  // Subtracting the offset turns the clock reading into UTC: 12:00:00+02:00 is stored as 10:00:00
  // with offset 7200.
  t.sec_ = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
           offset;
  t.nsec_ = static_cast<int32_t>(nanos);
  t.offset_ = offset;
  return t;
}

}  // namespace tidemill
