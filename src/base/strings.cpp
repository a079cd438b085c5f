/*
 * Text helpers over byte strings, in two families. The Unicode-aware ones walk their input with
 * textform::DecodeRune, whose result 0 marks a byte that starts no valid sequence, and each
 * decides what that means for it: trimming stops, comparison falls back to raw bytes, splitting
 * takes the byte alone, repair puts in U+FFFD, validation fails. The ASCII ones change or compare
 * single bytes and touch letters only, so multi-byte sequences pass through them unharmed.
 */
#include "base/strings.h"

#include <charconv>

#include "base/text_form.h"
#include "base/unicode_case.h"

namespace tidemill::str {

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = textform::DecodeRune(s, start, r);
    // The length is tested first because DecodeRune leaves r unset when it returns 0.
    if (n == 0 || !IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t r;
    // The rune must end exactly at `end`. In "a " followed by a stray 0x80, the step back lands on
    // the blank, which decodes to one byte and ends short of `end`, so trimming stops and the
    // blank stays.
    size_t n = textform::DecodeRune(s, k, r);
    if (n == 0 || k + n != end || !IsSpaceRune(r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToLowerUnicode(std::string_view s) { return MapRunes(s, LowerRune); }

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0, rb = 0;
    const size_t na = textform::DecodeRune(a, i, ra);
    const size_t nb = textform::DecodeRune(b, j, rb);
    // One side valid and the other not gives unequal lengths here, hence no match.
    if (na == 0 || nb == 0) {
      // Invalid bytes match only themselves.
      if (na != nb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    // Both mappings are tried because some letters meet in only one of them: σ and final ς differ
    // in lower case but share the capital Σ.
    if (ra != rb && LowerRune(ra) != LowerRune(rb) && UpperRune(ra) != UpperRune(rb)) return false;
    // Each side advances by its own length, since matching runes may differ in size: "k" takes one
    // byte, the Kelvin sign U+212A three.
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence; an invalid byte stands alone.
    for (size_t i = 0; i < s.size();) {
      char32_t r;
      size_t n = textform::DecodeRune(s, i, r);
      if (n == 0) n = 1;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  // Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty `s` gives one empty element.
  // With an empty separator, by contrast, an empty `s` gives no elements.
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every character (an invalid byte
    // counts as one) and at the end: `to` goes in at each place.
    for (size_t i = 0; i < s.size();) {
      // "ab" with "-" becomes "-a-b-".
      char32_t r;
      size_t n = textform::DecodeRune(s, i, r);
      if (n == 0) n = 1;
      out.append(to);
      out.append(s.substr(i, n));
      i += n;
    }
    out.append(to);
    return out;
  }
  // Matches are taken from left to right without overlap, and inserted text is not searched again:
  // "aaa" with "aa" replaced by "b" gives "ba".
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = textform::DecodeRune(s, i, r);
    // Only one byte is skipped, so a three-byte sequence cut after two bytes yields two
    // replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = textform::DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool ParseInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign alone is not a number.
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // With the digits checked above, from_chars can fail only on overflow. The magnitude is read
  // unsigned because that of INT64_MIN, 9223372036854775808, does not fit a signed 64-bit integer.
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (v > 9223372036854775808ULL) return false;
    // INT64_MIN is a case of its own, as its magnitude cannot be cast to long long and then
    // negated. `out` is written only on success.
    out = v == 9223372036854775808ULL ? INT64_MIN : -static_cast<long long>(v);
  } else {
    if (v > 9223372036854775807ULL) return false;
    out = static_cast<long long>(v);
  }
  return true;
}

namespace {

// Replaces the five characters that markup gives meaning to; the quotes by
// the entities the caller names.
std::string EscapeMarkup(std::string_view s, std::string_view quot, std::string_view apos) {
  // A single pass over the input keeps the "&" of an inserted entity from being escaped again:
  // "<&" becomes "&lt;&amp;".
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quot; break;
      case '\'': out += apos; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string XmlEscape(std::string_view s) { return EscapeMarkup(s, "&quot;", "&apos;"); }

std::string EscapeHTML(std::string_view s) { return EscapeMarkup(s, "&#34;", "&#39;"); }

}  // namespace tidemill::str
