/*
 * Turns text into a JobId, copied unchanged, only when files::IsCanonicalUUID accepts it.
 */
#include "models/job_id.h"

#include "base/files.h"

namespace tidemill::models {

std::optional<JobId> JobId::Parse(std::string_view text) {
  if (!files::IsCanonicalUUID(text)) return std::nullopt;
  return JobId(std::string(text));
}

}  // namespace tidemill::models
