#include "epub/text.h"

#include <cwctype>
#include <locale>

namespace tidemill::epub {

namespace {

// The classic "C" locale maps ASCII only; the C.UTF-8 one carries the
// Unicode tables. Built once, read-only afterwards.
const std::ctype<wchar_t>& UnicodeCType() {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(loc);
}

// Decodes one rune at s[i]; returns its length, 0 for an invalid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(UnicodeCType().tolower(static_cast<wchar_t>(r)));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(UnicodeCType().toupper(static_cast<wchar_t>(r)));
}

}  // namespace

namespace {

// Maps every rune of s; bytes that are not valid UTF-8 pass unchanged.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    appendRune(out, map(r));
    i += n;
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view s) { return MapRunes(s, Lower); }

std::string foldKey(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return Lower(Upper(r)); });
}

size_t validUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool equalFoldText(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0, rb = 0;
    const size_t na = DecodeRune(a, i, ra);
    const size_t nb = DecodeRune(b, j, rb);
    if (na == 0 || nb == 0) {
      // Invalid bytes match only themselves.
      if (na != nb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ra != rb && Lower(ra) != Lower(rb) && Upper(ra) != Upper(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace tidemill::epub
