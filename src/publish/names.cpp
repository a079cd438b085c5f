/*
 * Normalises a series number before range-checking it and prints the parsed integer, so the result
 * never has leading zeros, and recognises absent record ids.
 */
#include "publish/names.h"

#include <string>

#include "base/strings.h"
#include "models/remote.h"

namespace tidemill::publish {

std::string VantyrSeriesNo(std::string_view value) {
  std::string normal = NormalizeSeriesNumber(value);
  long long n = 0;
  if (!str::ParseInt(normal, n) || n < 0 || n > 65535) return "";
  return std::to_string(n);
}

bool IsNilID(std::string_view id) { return id.empty() || id == models::kPlatformNilText; }

}  // namespace tidemill::publish
