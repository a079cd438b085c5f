// Reading a request head (request line and header lines, up to the empty
// line) into a Request, and the text forms of its parts: percent-decoding of
// the path and query, query strings and Range headers. Pure functions over
// text, safe from any thread.
//
// The head itself is read strictly (request_parser.h); the path and query
// are read leniently, as the documented clients write them: pieces split on a
// separator lose the blanks around them and empty pieces are skipped;
// "%uXXXX" decodes as a UTF-16 unit. Header values are never decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"

namespace tidemill::http {

struct HeadLimits {
  // The request line; a longer one is answered 414.
  size_t max_request_line = 8192;
  // One header line with its CRLF; a longer one is a malformed head.
  size_t max_header_line = 8192;
  // Header lines in one head; more are answered 431, like an oversized head.
  size_t max_header_lines = 1000;
};

// Parses `head` (ending with its empty line) into `req`: method, target,
// path, version, headers, query parameters and byte ranges (none when the
// Range header cannot be read). Returns 0, or the status to refuse the
// request with (400, 414, 431 or 501); `req` then holds what was read
// before the fault.
int ParseHead(std::string_view head, Request& req, const HeadLimits& limits = {});

// Sets the path and query parameters of `req` from a request target as
// sent; false when it holds more than one "?".
bool ReadTarget(std::string_view target, Request& req);

// Percent-decodes `s` ("%41" and "%u0041"); "+" becomes a blank when asked.
std::string DecodeUrl(std::string_view s, bool plus_to_space);

// Adds the pairs of a query string (without "?") to `params`, decoded; a
// pair written twice the same way counts once.
void ParseQuery(std::string_view query, Params& params);

// The name the query pair "name=value" (one piece between "&"s) is filed
// under, decoded as ParseQuery decodes it; "" when it has none.
std::string QueryPairName(std::string_view pair);

// Parses a Range header value ("bytes=0-99, -500", the unit in any case)
// into `ranges`; false when it names another unit, is malformed or a range
// ends before it starts.
bool ParseRanges(std::string_view value, Ranges& ranges);

}  // namespace tidemill::http
