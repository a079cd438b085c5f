/*
 * Formats a libuuid random UUID into 36 characters plus the terminator.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace tidemill {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

}  // namespace tidemill
