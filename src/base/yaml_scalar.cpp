/*
 * Types an untagged YAML plain scalar by trying forms in a fixed order. Resolve tests the fixed
 * words first, then splits on the first character: a leading '.' is tried only as a float, a sign
 * or digit may start a timestamp, an integer or a float, and anything else is text. The number
 * readers signal failure by an empty optional or an error value, so a failed form falls through to
 * the next and finally to text. IsBase60Float and IsOldBool stand apart from Resolve and answer
 * about older spellings.
 */
#include "base/yaml_scalar.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace tidemill::yaml {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Whether the '_' in a number only separate digits (a base prefix counts as
// a digit): none at either end, none doubled, none beside a sign or point.
bool UnderscoresOk(std::string_view s) {
  // `saw` holds the class of the last character: '^' none yet, '0' a digit, '_' an underscore, '!'
  // anything else. In "5_.5" the point arrives while it is '_', so the answer is false; ".5_5"
  // ends on '0' and passes.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // Starting as if a digit had been seen lets "0x_ff" through.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A decimal number already checked for form, read in the C locale whatever
// the process locale is; nullopt when it is too large for a double. One too
// small gives zero or a denormal: the nearest value, not an error.
std::optional<double> FiniteDouble(std::string_view text) {
  // strtod follows the process locale, and under one with a decimal comma "1.5" would stop at 1.
  // The locale object is made once and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string s(text);
  const double f = c_locale != locale_t{} ? strtod_l(s.c_str(), nullptr, c_locale) : std::strtod(s.c_str(), nullptr);
  // Only infinity is tested, since errno may report underflow as ERANGE too and small values are
  // to be kept.
  if (std::isinf(f)) return std::nullopt;
  return f;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The point and the exponent are both optional, so "08", no valid octal integer, still reads
  // here as 8, and an integer beyond 64 bits becomes a float.
  return i == s.size();
}

// A text starting with '.' that is not one of the named values goes to the
// resolver's full float parser: digits with one point, an optional exponent,
// '_' between digits, and no overflow.
std::optional<double> PointFloat(std::string_view s, bool underscores_allowed) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool underscores = false, saw_dot = false, saw_digits = false;
  // This loop only finds where the mantissa ends: ".5.5" stops at the second point, which is
  // neither an exponent nor the end, and so is refused.
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c)) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return std::nullopt;
  if (i < s.size() && Lower(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  }
  if (i != s.size()) return std::nullopt;
  // The placing of '_' is checked on the original text, before the separators are stripped: ".5_5"
  // reads as 0.55, "._5" is refused.
  if (underscores && (!underscores_allowed || !UnderscoresOk(s))) return std::nullopt;
  return FiniteDouble(WithoutUnderscores(s));
}

// One or two digits, taken greedily.
bool TakeNumber(std::string_view& v, int& out) {
  // On failure neither `v` nor `out` changes. "123" gives 12 and leaves "3" for the caller to
  // refuse.
  if (v.empty() || !IsDigit(v[0])) return false;
  if (v.size() < 2 || !IsDigit(v[1])) {
    out = v[0] - '0';
    v.remove_prefix(1);
  } else {
    out = (v[0] - '0') * 10 + (v[1] - '0');
    v.remove_prefix(2);
  }
  return true;
}

bool TakeChar(std::string_view& v, char c) {
  if (v.empty() || v[0] != c) return false;
  v.remove_prefix(1);
  return true;
}

// `month` must already be 1 to 12, as it indexes the table. 1900 has no 29 February, 2000 has one.
bool ValidDay(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day >= 1 && day <= last;
}

// "H:M:S" with one or two digits each, then an optional fraction of up to
// nine digits after '.' or ','.
bool TakeClock(std::string_view& v) {
  int hour, minute, second;
  if (!TakeNumber(v, hour) || hour >= 24 || !TakeChar(v, ':')) return false;
  if (!TakeNumber(v, minute) || minute >= 60 || !TakeChar(v, ':')) return false;
  if (!TakeNumber(v, second) || second >= 60) return false;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v[1])) {
    // `n` starts at 1 to count the mark itself, so the limit of 10 means nine digits; a tenth
    // digit stays in `v` and makes the caller refuse the text.
    size_t n = 1;
    while (n < 10 && n < v.size() && IsDigit(v[n])) ++n;
    v.remove_prefix(n);
  }
  return true;
}

// Two characters read as a small number: two digits, or a sign and a digit.
bool ZoneField(std::string_view f) {
  if (f[0] == '+' || f[0] == '-') return IsDigit(f[1]);
  return IsDigit(f[0]) && IsDigit(f[1]);
}

// "YYYY-M-D", "YYYY-M-D H:M:S[.frac]" (one or more spaces) or
// "YYYY-M-DTH:M:S[.frac]" ('T' or 't') with "Z" or "+hh:mm".
bool IsTimestamp(std::string_view s) {
  if (s.size() < 5 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) || s[4] != '-') {
    return false;
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  std::string_view v = s.substr(5);
  int month, day;
  if (!TakeNumber(v, month) || month < 1 || month > 12 || !TakeChar(v, '-') || !TakeNumber(v, day)) return false;
  if (!ValidDay(year, month, day)) return false;
  if (v.empty()) return true;
  if (v[0] == ' ') {
    while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
    // After a space no zone is accepted, while the 'T' form below requires one.
    return TakeClock(v) && v.empty();
  }
  if (v[0] != 'T' && v[0] != 't') return false;
  v.remove_prefix(1);
  if (!TakeClock(v)) return false;
  if (TakeChar(v, 'Z')) return v.empty();
  return v.size() == 6 && (v[0] == '+' || v[0] == '-') && v[3] == ':' && ZoneField(v.substr(1, 2)) &&
         ZoneField(v.substr(4, 2));
}

Scalar Int(int64_t i) { return {.kind = ScalarKind::kInt, .i = i}; }
Scalar Uint(uint64_t u) { return {.kind = ScalarKind::kUint, .u = u}; }
Scalar Float(double f) { return {.kind = ScalarKind::kFloat, .f = f}; }

// The integer forms: base 0 first, then the resolver's fallback that parses
// what follows "0b"/"0o" (or "-0b"/"-0o") in that base, which is where a sign
// after the prefix gets through.
std::optional<Scalar> Integer(const std::string& plain, bool sign_after_base_prefix) {
  // ParseInt comes first so that kUint is used just for values above int64: "9223372036854775808"
  // fails there with kRange and then fits ParseUint.
  if (auto i = ParseInt(plain, 0)) return Int(*i);
  if (auto u = ParseUint(plain, 0)) return Uint(*u);
  if (!sign_after_base_prefix) return std::nullopt;
  struct Prefixed {
    std::string_view prefix, negative_prefix;
    int base;
  };
  static constexpr Prefixed kPrefixes[] = {{"0b", "-0b", 2}, {"0o", "-0o", 8}};
  const std::string_view p = plain;
  for (const Prefixed& f : kPrefixes) {
    if (p.starts_with(f.prefix)) {
      // "0b-1" fails in base 0 because '-' is no digit there; here "-1" in base 2 gives -1.
      if (auto i = ParseInt(p.substr(2), f.base)) return Int(*i);
      if (auto u = ParseUint(p.substr(2), f.base)) return Uint(*u);
    } else if (p.starts_with(f.negative_prefix)) {
      if (auto i = ParseInt("-" + std::string(p.substr(3)), f.base)) return Int(*i);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<uint64_t, NumberError> ParseUint(std::string_view text, int base) {
  if (text.empty()) return std::unexpected(NumberError::kSyntax);
  std::string_view s = text;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it: "0x1f" loses two characters and is read in
      // base 16, "017" loses one and gives 15, and "0x" alone falls to octal, where 'x' is no
      // digit. A bare "0" leaves no characters and gives 0.
      const char p = s.size() >= 3 ? Lower(s[1]) : '\0';
      base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
      s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
    }
  } else if (base < 2 || base > 36) {
    return std::unexpected(NumberError::kSyntax);
  }
  const auto b = static_cast<uint64_t>(base);
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return std::unexpected(NumberError::kSyntax);
    }
    if (d >= b) return std::unexpected(NumberError::kSyntax);
    // Two overflow checks are needed. In base 10 the quotient is 1844674407370955161; an `n` equal
    // to it passes and becomes 18446744073709551610, where a digit of 5 still fits but 6 wraps to
    // 0, which the sum test below catches.
    if (n > std::numeric_limits<uint64_t>::max() / b) return std::unexpected(NumberError::kRange);
    n *= b;
    const uint64_t n1 = n + d;
    if (n1 < n) return std::unexpected(NumberError::kRange);
    n = n1;
  }
  if (underscores && !UnderscoresOk(text)) return std::unexpected(NumberError::kSyntax);
  return n;
}

std::expected<int64_t, NumberError> ParseInt(std::string_view text, int base) {
  if (text.empty()) return std::unexpected(NumberError::kSyntax);
  bool neg = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  // ParseUint accepts no sign, so "+-5" and a lone "-" end as syntax errors.
  auto un = ParseUint(text, base);
  if (!un) return std::unexpected(un.error());
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return std::unexpected(NumberError::kRange);
  if (neg && *un > kCutoff) return std::unexpected(NumberError::kRange);
  // The negative side reaches one further than the positive. Subtracting in unsigned arithmetic
  // avoids signed overflow: for 2^63, `0 - *un` is 2^63 again, which converts to the lowest int64.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Scalar Resolve(std::string_view text, const ResolveOptions& options) {
  static constexpr std::string_view kNulls[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
  static constexpr std::string_view kPlusInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kMinusInf[] = {"-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  const auto in = [text](const auto& words) { return std::ranges::find(words, text) != std::end(words); };

  if (in(kNulls)) return {.kind = ScalarKind::kNull};
  if (in(kTrue) || in(kFalse)) return {.kind = ScalarKind::kBool, .b = in(kTrue)};
  if (in(kPlusInf)) return Float(std::numeric_limits<double>::infinity());
  if (in(kMinusInf)) return Float(-std::numeric_limits<double>::infinity());
  if (in(kNaN)) return Float(std::numeric_limits<double>::quiet_NaN());

  const char first = text[0];
  if (first == '.') {
    if (auto f = PointFloat(text, options.underscores_after_point)) return Float(*f);
    return {.kind = ScalarKind::kText};
  }
  if (first != '+' && first != '-' && !IsDigit(first)) return {.kind = ScalarKind::kText};
  // Tested on the untouched text, so a '_' within a date is not forgiven as it is in a number.
  if (IsTimestamp(text)) return {.kind = ScalarKind::kTimestamp};
  // '_' may stand anywhere among the digits; the number is read without them.
  const std::string plain = WithoutUnderscores(text);
  if (auto n = Integer(plain, options.sign_after_base_prefix)) return *n;
  if (IsYamlStyleFloat(plain)) {
    // A value too large for a double, such as "1e400", stays text.
    if (auto f = FiniteDouble(plain)) return Float(*f);
  }
  return {.kind = ScalarKind::kText};
}

bool IsBase60Float(std::string_view s) {
  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    const size_t n = i - from;
    // A single digit may be anything up to 9, while two digits must stay below 60: "1:9" passes,
    // "1:60" and "1:200" do not.
    if (n == 0 || n > 2 || (n == 2 && s[from] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

bool IsOldBool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "on",  "On",  "ON",
                                                "n",  "N",  "no",  "No",  "NO",  "off", "Off", "OFF"};
  return std::ranges::find(kWords, s) != std::end(kWords);
}

}  // namespace tidemill::yaml
