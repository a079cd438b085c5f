/*
 * Builds title look-up results in which the platform's absent-value text becomes empty text.
 */
#include "models/remote.h"

#include "base/strings.h"

namespace tidemill::models {

std::string PlatformText(std::string_view text) {
  // Exact match, so " <nil> " with spaces passes through unchanged.
  if (text == kPlatformNilText) return {};
  return std::string(text);
}

bool IsMissingPlatformID(std::string_view id) {
  // Trimming comes first, so "  " and " <nil> " both count as missing.
  std::string trimmed = str::TrimSpace(id);
  return trimmed.empty() || trimmed == kPlatformNilText;
}

VantyrTitleResponse MakeVantyrTitleResponse(std::string_view id, std::string_view uuid, std::string_view title,
                                            std::string_view type) {
  return VantyrTitleResponse{
      .id = PlatformText(id), .uuid = PlatformText(uuid), .title = PlatformText(title), .type = PlatformText(type)};
}

}  // namespace tidemill::models
