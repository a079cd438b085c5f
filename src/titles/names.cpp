/*
 * Folds names into look-up keys and rewrites whole series numbers as plain integers. A number is
 * first checked against a strict decimal grammar, then converted, and text that fails a step comes
 * back trimmed but otherwise unchanged.
 */
#include "titles/names.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace tidemill::titles {

namespace {

// Runs of blanks, tabs, line feeds, form feeds and carriage returns become
// one blank.
std::string CollapseBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

// A decimal number: sign, digits with an optional point, optional exponent.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "+" do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string FoldName(std::string_view name) { return CollapseBlanks(str::ToLowerUnicode(str::TrimSpace(name))); }

std::string NormalizeSeriesNumber(std::string_view text) {
  std::string v = str::TrimSpace(text);
  // The grammar check must precede strtod, which would also accept hex, "inf" and "nan".
  if (v.empty() || !IsDecimalNumber(v)) return v;
  errno = 0;
  const double f = std::strtod(v.c_str(), nullptr);
  if (errno == ERANGE || !std::isfinite(f) || f != std::trunc(f)) return v;
  // Whole numbers within the 64-bit range: [-2^63, 2^63).
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return v;
  return std::to_string(static_cast<long long>(f));
}

}  // namespace tidemill::titles
