// The pass-through proxy on /api/v1/remote/*path: the browser UI's calls to
// the platform's JSON:API, sent on to the partner network's API URL and
// answered with the platform's status, body and content type. Bodies are
// held whole; each call is bounded by its own time-out so a hung platform
// cannot hold a server thread for ever. The target keeps the platform's
// origin and its /api/v1 root: every path segment is escaped, so an encoded
// "?" or "/" cannot change the target's path or query, and dot segments are
// refused. Only a fixed set of headers is forwarded (never cookies).
//
// Thread-safety: the handler runs concurrently; it shares only the HTTP
// client's connection pool.
#pragma once

#include <chrono>
#include <string_view>

#include "http/router.h"
#include "base/error.h"
#include "logger/logger.h"

namespace tidemill::api {

inline constexpr std::chrono::seconds kProxyTimeout{120};

// The handler of ANY /remote/*path for the platform API at `api_url`
// (normalised as the platform client normalises its base URL).
http::HandlerFunc proxyVantyrAPI(std::string_view api_url, logger::Logger log,
                           std::chrono::milliseconds timeout = kProxyTimeout);

// The upstream URL for the catch-all `path` (with its leading "/") and the
// raw query: base + "/api/v1", then "/" and the escaped relative path when
// there is one, then "?" and the query as received. Fails on a "." or ".."
// segment.
Result<std::string> ProxyTargetURL(std::string_view base, std::string_view path, std::string_view raw_query);

}  // namespace tidemill::api
