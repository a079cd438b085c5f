#include "http/head_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace tidemill::http {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Calls fn for each piece of `s` between separators `d`, blanks around it
// dropped, empty pieces skipped.
template <class Fn>
void SplitPieces(std::string_view s, char d, Fn fn) {
  size_t begin = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != d) continue;
    size_t b = begin;
    size_t e = i;
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    if (b < e) fn(s.substr(b, e - b));
    begin = i + 1;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `count` hex digits at `pos`, or -1.
int HexAt(std::string_view s, size_t pos, size_t count) {
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    int d = HexValue(s[pos + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A UTF-16 unit as UTF-8; surrogate halves give nothing.
void AppendUtf8(unsigned code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0xD800 || (code >= 0xE000 && code < 0x10000)) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool KnownMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

// "METHOD target HTTP/1.x" without its CRLF.
bool ParseRequestLine(std::string_view line, Request& req) {
  size_t count = 0;
  SplitPieces(line, ' ', [&](std::string_view piece) {
    if (count == 0) req.method = piece;
    if (count == 1) req.target = piece;
    if (count == 2) req.version = piece;
    ++count;
  });
  if (count != 3 || !KnownMethod(req.method)) return false;
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return false;
  // A fragment is the client's own business: never part of path or query.
  std::string_view target = req.target;
  target = target.substr(0, target.find('#'));
  count = 0;
  SplitPieces(target, '?', [&](std::string_view piece) {
    if (count == 0) req.path = DecodeUrl(piece, false);
    if (count == 1) ParseQuery(piece, req.params);
    ++count;
  });
  return count <= 2;
}

// "Name: value" without its CRLF; false when it has no name or no value.
bool ParseHeaderLine(std::string_view line, Headers& headers) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  if (value.empty()) return false;
  headers.emplace(std::string(line.substr(0, colon)), DecodeUrl(value, false));
  return true;
}

bool ParseInt64(std::string_view digits, int64_t& out) {
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string DecodeUrl(std::string_view s, bool plus_to_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 1 < s.size()) {
      if (s[i + 1] == 'u') {
        int v = HexAt(s, i + 2, 4);
        if (v >= 0) {
          AppendUtf8(static_cast<unsigned>(v), out);
          i += 5;
          continue;
        }
      } else {
        int v = HexAt(s, i + 1, 2);
        if (v >= 0) {
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
      }
      out.push_back(s[i]);
    } else if (plus_to_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void ParseQuery(std::string_view query, Params& params) {
  std::set<std::string_view> seen;
  SplitPieces(query, '&', [&](std::string_view pair) {
    if (!seen.insert(pair).second) return;
    std::string_view key;
    std::string_view value;
    SplitPieces(pair, '=', [&](std::string_view piece) {
      if (key.empty()) {
        key = piece;
      } else {
        value = piece;
      }
    });
    if (!key.empty()) params.emplace(DecodeUrl(key, true), DecodeUrl(value, true));
  });
}

std::string QueryPairName(std::string_view pair) {
  Params parsed;
  ParseQuery(pair, parsed);
  return parsed.empty() ? std::string() : parsed.begin()->first;
}

bool ParseRanges(std::string_view value, Ranges& ranges) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return false;
  std::string_view list = value.substr(kUnit.size());
  // Every piece is "first-last" with optional digits on either side; only
  // blanks may come before the later ones.
  bool ok = !list.empty();
  bool first_piece = true;
  size_t begin = 0;
  Ranges out;
  for (size_t i = 0; ok && i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',') continue;
    std::string_view piece = list.substr(begin, i - begin);
    begin = i + 1;
    if (!first_piece) {
      while (!piece.empty() && IsBlank(piece.front())) piece.remove_prefix(1);
    }
    first_piece = false;
    size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      ok = false;
      break;
    }
    std::string_view a = piece.substr(0, dash);
    std::string_view b = piece.substr(dash + 1);
    if (!AllDigits(a) || !AllDigits(b)) {
      ok = false;
      break;
    }
    int64_t first = -1;
    int64_t last = -1;
    if ((!a.empty() && !ParseInt64(a, first)) || (!b.empty() && !ParseInt64(b, last))) {
      ok = false;
      break;
    }
    if (first != -1 && last != -1 && first > last) {
      ok = false;
      break;
    }
    out.emplace_back(first, last);
  }
  if (!ok) return false;
  ranges.insert(ranges.end(), out.begin(), out.end());
  return true;
}

int ParseHead(std::string_view head, Request& req, const HeadLimits& limits) {
  size_t nl = head.find('\n');
  if (nl == std::string_view::npos) return 400;
  std::string_view line = head.substr(0, nl + 1);
  head.remove_prefix(nl + 1);
  if (line.size() > limits.max_request_line) return 414;
  if (line.size() < 2 || !line.ends_with("\r\n") || !ParseRequestLine(line.substr(0, line.size() - 2), req)) {
    return 400;
  }
  size_t lines = 0;
  for (;;) {
    nl = head.find('\n');
    if (nl == std::string_view::npos) return 400;
    line = head.substr(0, nl + 1);
    head.remove_prefix(nl + 1);
    if (!line.ends_with("\r\n")) continue;  // a bare LF line is passed over
    if (line.size() == 2) break;
    if (line.size() > limits.max_header_line) return 400;
    if (++lines > limits.max_header_lines) return 431;
    (void)ParseHeaderLine(line.substr(0, line.size() - 2), req.headers);  // a line without a value is passed over
  }
  if (req.HasHeader("Range") && !ParseRanges(req.Header("Range"), req.ranges)) return 416;
  return 0;
}

}  // namespace tidemill::http
