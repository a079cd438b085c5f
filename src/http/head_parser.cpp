/*
 * Splits request text at its separators first and decodes the pieces afterwards, so an encoded
 * "%26" or "%3F" stays data and does not cut a pair or a path. ReadTarget cuts the target into
 * path and query and hands the query to ParseQuery; both use SplitPieces for cutting and DecodeUrl
 * for the text. ParseRanges works apart from them with stricter rules, and ParseHead passes the
 * whole head to a RequestParser made for that call.
 */
#include "http/head_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/text_form.h"
#include "base/strings.h"
#include "http/request_parser.h"

namespace tidemill::http {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Calls fn for each piece of `s` between separators `d`, blanks around it
// dropped, empty pieces skipped.
template <class Fn>
void SplitPieces(std::string_view s, char d, Fn fn) {
  size_t begin = 0;
  // Runs one step past the end so that the last piece is delivered without a closing separator:
  // "a& b &&c" cut at '&' gives "a", "b" and "c".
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

}  // namespace

bool ReadTarget(std::string_view target, Request& req) {
  // A fragment is the client's own business: never part of path or query.
  target = target.substr(0, target.find('#'));
  size_t count = 0;
  SplitPieces(target, '?', [&](std::string_view piece) {
    if (count == 0) req.path = DecodeUrl(piece, false);
    if (count == 1) ParseQuery(piece, req.params);
    ++count;
  });
  return count <= 2;
}

namespace {

bool ParseInt64(std::string_view digits, int64_t& out) {
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // from_chars reports overflow in ec and stops at the first unfit character, so both checks are
  // needed to accept the whole text.
  return ec == std::errc() && p == digits.data() + digits.size();
}

bool AllDigits(std::string_view s) {
  // True for empty text too, which ParseRanges relies on for a range open on one side.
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
          // A UTF-16 unit; a surrogate half alone gives nothing.
          if (v < 0xD800 || v >= 0xE000) textform::AppendRune(out, static_cast<char32_t>(v));
          // With the loop's own step this passes the six characters of "%u0041". A malformed
          // escape falls through instead: its '%' is copied and the characters after it are read
          // as usual.
          i += 5;
          continue;
        }
      } else {
        int v = HexAt(s, i + 1, 2);
        if (v >= 0) {
          // One raw byte, so "%C3%A9" becomes the two UTF-8 bytes of a single character.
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
    // Compares the pairs before decoding: the second "a=1" is dropped, but "a=%31" after "a=1"
    // still reaches emplace.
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
  if (value.size() < kUnit.size() || !str::EqualFold(value.substr(0, kUnit.size()), kUnit)) return false;
  std::string_view list = value.substr(kUnit.size());
  // Every piece is "first-last" with optional digits on either side; only
  // blanks may come before the later ones.
  bool ok = !list.empty();
  bool first_piece = true;
  size_t begin = 0;
  // Filled apart from `ranges`, so a fault in a later piece leaves the caller's list untouched.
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
    // Needed before ParseInt64 because from_chars accepts a minus sign: "0--5" leaves "-5" as its
    // second half.
    if (!AllDigits(a) || !AllDigits(b)) {
      ok = false;
      break;
    }
    // -1 marks a side left out: "-500" gives (-1, 500) and "5-" gives (5, -1). The order check
    // below therefore needs both sides present.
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
  RequestParser parser(limits);
  return parser.Head(head, req);
}

}  // namespace tidemill::http
