// A job id from text the test knows to be one; anything else is a broken
// test, not a case to handle.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "models/job_id.h"

namespace tidemill::testing {

inline models::JobId Jid(std::string_view text) {
  auto id = models::JobId::Parse(text);
  if (!id) throw std::invalid_argument("not a job id: " + std::string(text));
  return *id;
}

}  // namespace tidemill::testing
