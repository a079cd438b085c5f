// Operator-readable errors built from refused or failed platform answers: the
// action that failed, the platform's own detail and, for a refused write, the
// platform permission it needed. Free functions without state.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tidemill::vantyr {

// The error of a non-success answer to a write or a single-record read:
//   401: "Vantyr authentication failed for ACTION (401)SUFFIX — sign in again"
//   403: "Vantyr denied ACTION (403): needs \"PERM\" for app APP (platform
//        admins: ...)SUFFIX", or "Vantyr denied ACTION (403)SUFFIX" when the
//        URL names no permission
//   else: "Vantyr ACTION failed with status N: DETAIL-or-trimmed-body"
// where SUFFIX is ": " and the platform's detail, or nothing.
Error formatVantyrAPIError(int status, std::string_view body, std::string_view action, std::string_view app_id,
                           std::string_view url);

// "PATCH" when the lower-cased action holds "update" or "patch", else "POST".
std::string methodFromAction(std::string_view action);

// The platform permission a refused write to `url` needed ("edit media",
// "create chapters", ...), or "" when the URL names none.
std::string vantyrPermissionForURL(std::string_view method, std::string_view url);

// The first error's detail (else its title) of an {"errors": [...]} body; "".
std::string extractJSONAPIErrorDetail(std::string_view body);

// The platform's message of a failed workspace read, or "Vantyr API request
// failed with status N" when the body names none.
std::string parseVantyrError(std::string_view body, int status);

}  // namespace tidemill::vantyr
