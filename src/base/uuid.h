// Random version-4 UUIDs in canonical lower-case text form.
#pragma once

#include <string>

namespace tidemill {

std::string NewUUID();

}  // namespace tidemill
