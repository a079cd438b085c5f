#include "publish/names.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "models/remote.h"

namespace tidemill::publish {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string NormalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool pending_blank = false;
  for (char c : name) {
    if (IsBlank(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

std::string NormalizePersonName(std::string_view name) { return NormalizeName(name); }
std::string NormalizeSeriesName(std::string_view name) { return NormalizeName(name); }

std::string NormalizeSeriesNumber(std::string_view value) {
  std::string trimmed = str::TrimSpace(value);
  if (trimmed.empty()) return trimmed;
  // Only decimal floating-point forms: strtod would also take hex, "inf" and
  // "nan", which stay as text.
  for (char c : trimmed) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return trimmed;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE || !std::isfinite(d)) return trimmed;
  if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return trimmed;
  return std::to_string(static_cast<int64_t>(d));
}

std::string VantyrSeriesNo(std::string_view value) {
  std::string normal = NormalizeSeriesNumber(value);
  long long n = 0;
  if (!str::ParseInt(normal, n) || n < 0 || n > 65535) return "";
  return std::to_string(n);
}

bool IsNilID(std::string_view id) { return id.empty() || id == models::kPlatformNilText; }

}  // namespace tidemill::publish
