// The request value handlers see: what the head parser read from the request
// line and headers, and where it came from. It holds no socket and no body
// stream; the body is handed out by the RequestContext.
//
// Thread-safety: a plain value; one request's copy belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemill::http {

// ASCII case-insensitive ordering, so header names match however written.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header lines in name order (case-insensitive); lines of the same name keep
// the order they were sent in.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
// Query parameters, decoded, by name; values of one name in the order sent.
using Params = std::multimap<std::string, std::string>;
// Byte ranges of a Range header: -1 marks an open end ("-500" is {-1, 500}).
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  std::string version;
  Headers headers;
  Params params;
  Ranges ranges;
  std::string remote_addr;
  int remote_port = -1;
  // A body given whole, for requests built in process (tests, tools); the
  // transport streams bodies instead and leaves this empty.
  std::string body;

  bool HasHeader(std::string_view key) const { return headers.find(key) != headers.end(); }
  // The first value of a header, or "".
  const std::string& Header(std::string_view key) const;
  bool HasParam(std::string_view key) const { return params.find(std::string(key)) != params.end(); }
  // The first value of a query parameter, or "".
  std::string Param(std::string_view key) const;
};

}  // namespace tidemill::http
