// Masking of credentials in text that leaves the service (error texts shown
// to clients, log lines): what a child process printed may echo a bearer
// token. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidemill::redact {

// What stands in for a masked credential.
inline constexpr std::string_view kMask = "[REDACTED]";

// Masks the credential after every "Bearer" (any case) that is followed by
// blanks: "Authorization: Bearer abc" gives "Authorization: Bearer [REDACTED]".
std::string MaskBearerTokens(std::string_view text);

// The start of the last `keep` bytes of `s`, moved forward off the middle
// of a UTF-8 sequence.
size_t TailStart(std::string_view s, size_t keep);

}  // namespace tidemill::redact
