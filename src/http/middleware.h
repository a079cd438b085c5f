// The generic middleware of the service's router: the request log, crash
// recovery and CORS, with the line writers they report to. Each is a
// HandlerFunc for Router::Use; each is safe on many request threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/access_policy.h"
#include "http/request.h"
#include "http/router.h"

namespace tidemill::http {

// Receives one finished log line (without its newline).
using LineWriter = std::function<void(std::string_view line)>;
// Each line goes out in one write, so lines of concurrent requests never mix.
LineWriter FdWriter(int fd);
LineWriter StdoutWriter();
LineWriter StderrWriter();

// RequestLogger writes one line per request after the rest of the chain:
// time, status, latency, client, method, path and query (token values
// masked) and the errors handlers attached. Recovery turns an exception
// escaping the chain into an empty 500 and a report. CORS refuses the
// callers the access policy refuses (403 {"error": text}), sets the CORS
// headers it names and answers every other OPTIONS request with 204.
HandlerFunc RequestLogger(LineWriter out);
HandlerFunc Recovery(LineWriter out);
HandlerFunc CORS(AccessSettings settings = {});

// The report of a failure that escaped a handler: the request line (token
// values masked), its headers (Authorization masked) and the failure.
std::string CrashReport(const Request& req, std::string_view what);

// The query with the values of auth_token, access_token and token replaced
// by a mask; a name counts as the server's query parser reads it (decoded,
// blanks and empty pieces dropped), however it was written.
std::string MaskTokenQuery(std::string_view raw_query);
inline constexpr std::string_view kTokenMask = "[REDACTED]";

}  // namespace tidemill::http
