// Request heads read into the request value: strictly as HTTP/1.1 has
// them, with the path and query read leniently as documented clients write them.
#include "http/head_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tidemill::http {
namespace {

using namespace std::string_literals;

// Checks how request heads are parsed and how the resulting request answers lookups. A table of
// raw heads goes through ParseHead into a new Request; the returned status is compared first, and
// for accepted heads Dump flattens the request into one line, so that a single string comparison
// covers method, decoded path, version, headers, parameters and ranges. Two further tests cover
// the limit on header lines and the name matching of Header, HasHeader, Param and HasParam, the
// latter on a request filled by hand without the parser.
std::string Dump(const Request& r) {
  std::string s = r.method + " " + r.path + " " + r.version;
  // Entries come out in the container's own order, so the expected strings depend on that order as
  // well as on the values.
  for (const auto& [k, v] : r.headers) s += "|H " + k + "=" + v;
  // Parameters are grouped by name, not listed as the query has them: ?a=1&b=2&a=3 dumps as a=1,
  // a=3, b=2. A pair repeated word for word, as a=1&a=1, is expected once.
  for (const auto& [k, v] : r.params) s += "|P " + k + "=" + v;
  // An end the client left out shows as -1: "5-" dumps as 5,-1 and the suffix form "-9" as -1,9.
  for (const auto& [a, b] : r.ranges) s += "|R " + std::to_string(a) + "," + std::to_string(b);
  return s;
}

TEST(ParseHeadTest, ReadsHeadsStrictlyAndPathsAsAlways) {
  struct Case {
    std::string name;
    // Heads holding a NUL byte need the s suffix on their literal; built from a plain char
    // pointer, the string would end at that byte.
    std::string head;
    // Zero means the head was accepted; otherwise this is the HTTP status to refuse it with.
    int status;
    // Compared only when status is 0, so refused heads leave it empty.
    std::string dump;
  };
  const Case cases[] = {
      {"plain", "GET /a/b?a=1&b=2&a=3 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET /a/b HTTP/1.1|H Host=x|P a=1|P a=3|P b=2"},
      {"path and query decoded, header values not",
       "GET /a%20b/%2Fc?%u0061=%41+b&a=1&a=1&=y=2&q=v HTTP/1.1\r\nHost: x\r\nX-E: a%20b\r\nx-e: 2\r\n\r\n", 0,
       "GET /a b//c HTTP/1.1|H Host=x|H X-E=a%20b|H x-e=2|P a=A b|P a=1|P q=v|P y=2"},
      {"empty value passed over", "GET /v HTTP/1.1\r\nHost: x\r\nEmpty:\r\nX-B:  2 \r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H X-B=2"},
      {"HTTP/1.0 needs no Host", "GET /v HTTP/1.0\r\n\r\n", 0, "GET /v HTTP/1.0"},
      {"empty query pieces", "GET /p??a=x HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET /p HTTP/1.1|H Host=x|P a=x"},
      {"fragment dropped", "GET /v#f HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET /v HTTP/1.1|H Host=x"},
      {"bad escapes kept", "GET /v?a=%zz&c=%uD800 HTTP/1.1\r\nHost: x\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|P a=%zz|P c="},
      {"TRACE reaches the router", "TRACE /v HTTP/1.1\r\nHost: x\r\n\r\n", 0, "TRACE /v HTTP/1.1|H Host=x"},
      {"ranges", "GET /v HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3, 5-,-9\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H Range=bytes=0-3, 5-,-9|R 0,3|R 5,-1|R -1,9"},
      {"no Host in HTTP/1.1", "GET /v HTTP/1.1\r\n\r\n", 400, ""},
      {"two Hosts", "GET /v HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"Host ending in a bare LF", "GET /v HTTP/1.1\r\nHost: evil\nX: 1\r\n\r\n", 400, ""},
      {"blank before the colon", "GET /v HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\n", 400, ""},
      {"folded line", "GET /v HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400, ""},
      {"NUL in a name", "GET /v HTTP/1.1\r\nHost: x\r\nX\0Y: 1\r\n\r\n"s, 400, ""},
      {"NUL in a value", "GET /v HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400, ""},
      {"line without a colon", "GET /v HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400, ""},
      {"extra blanks", "GET  /two  HTTP/1.0\r\n\r\n", 400, ""},
      {"two question marks", "GET /p?a?b HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"unknown version", "GET /v HTTP/2.0\r\nHost: x\r\n\r\n", 400, ""},
      {"unknown method", "get /v HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"bare LF request line", "GET /v HTTP/1.1\nX: 1\n\r\n", 400, ""},
      {"leading empty line", "\r\nGET /v HTTP/1.1\r\n\r\n", 400, ""},
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, ""},
      {"long header line", "GET /v HTTP/1.1\r\nHost: x\r\nX: " + std::string(8190, 'b') + "\r\n\r\n", 400, ""},
      // A Range that cannot be read is ignored, never refused.
      {"range backwards", "GET /v HTTP/1.1\r\nHost: x\r\nRange: bytes=5-3\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H Range=bytes=5-3"},
      {"range overflow", "GET /v HTTP/1.1\r\nHost: x\r\nRange: bytes=99999999999999999999-\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H Range=bytes=99999999999999999999-"},
      {"range trailing comma", "GET /v HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2,\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H Range=bytes=1-2,"},
      {"range leading blank", "GET /v HTTP/1.1\r\nHost: x\r\nRange: bytes= 1-2\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H Range=bytes= 1-2"},
      {"range of another unit", "GET /v HTTP/1.1\r\nHost: x\r\nRange: items=0-5\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H Range=items=0-5"},
      {"range unit in capitals", "GET /v HTTP/1.1\r\nHost: x\r\nRange: Bytes=0-5\r\n\r\n", 0,
       "GET /v HTTP/1.1|H Host=x|H Range=Bytes=0-5|R 0,5"},
      // An absolute-form target: its path and query, its authority as Host.
      {"absolute form", "GET http://h:81/a%20b?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", 0,
       "GET /a b HTTP/1.1|H Host=h:81|P q=1"},
      {"absolute form without a path", "GET https://h?q=1 HTTP/1.0\r\n\r\n", 0, "GET / HTTP/1.0|H Host=h|P q=1"},
      {"absolute form without a Host", "GET http://h/v HTTP/1.1\r\n\r\n", 400, ""},
      {"absolute form with userinfo", "GET http://u@h/v HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
      {"absolute form without a host", "GET http:///v HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new request for each case, so headers or parameters of one head can't show up in the next
    // dump.
    Request r;
    EXPECT_EQ(ParseHead(tc.head, r), tc.status);
    // After a refusal, whatever the parser had already stored in the request is left unchecked.
    if (tc.status == 0) {
      EXPECT_EQ(Dump(r), tc.dump);
    }
  }
}

TEST(ParseHeadTest, CountsHeaderLines) {
  HeadLimits limits;
  // Host and the two X lines added below make exactly three.
  limits.max_header_lines = 3;
  // The closing blank line is left off so that both calls below can extend the same head.
  std::string head = "GET /v HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2; ++i) head += "X: " + std::to_string(i) + "\r\n";
  Request ok;
  // Exactly at the limit is still accepted, and the blank line that ends the head doesn't count
  // towards it.
  EXPECT_EQ(ParseHead(head + "\r\n", ok, limits), 0);
  // Repeated names stay separate entries: Host, X: 0 and X: 1.
  EXPECT_EQ(ok.headers.size(), 3u);
  Request over;
  // The fourth line goes over the limit and gives 431, unlike a single overlong header line, which
  // the table above expects as 400.
  EXPECT_EQ(ParseHead(head + "Y: 1\r\n\r\n", over, limits), 431);
}

TEST(RequestTest, HeaderLookupIsCaseInsensitiveAndGivesTheFirstValue) {
  Request r;
  r.headers.emplace("X-A", "1");
  // Differs from the entry before only in case, so both match one lookup and insertion order
  // decides which value is first.
  r.headers.emplace("x-a", "2");
  r.headers.emplace("B", "3");
  EXPECT_EQ(r.Header("x-A"), "1");
  EXPECT_TRUE(r.HasHeader("b"));
  // An absent header reads as an empty string, not as an error.
  EXPECT_EQ(r.Header("missing"), "");
  r.params.emplace("k", "first");
  r.params.emplace("k", "second");
  EXPECT_EQ(r.Param("k"), "first");
  // Parameter names, unlike header names, are matched with their case: "k" is there, "K" is not.
  EXPECT_FALSE(r.HasParam("K"));
}

}  // namespace
}  // namespace tidemill::http
