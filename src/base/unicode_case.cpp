/*
 * Maps text one rune at a time: MapRunes decodes UTF-8, passes each rune through the given
 * function, such as LowerRune or UpperRune, and appends the result. Runes below 0x80 are handled
 * by arithmetic and never reach the shared locale facet.
 */
#include "base/unicode_case.h"

#include "base/text_form.h"

#include <cwctype>
#include <exception>
#include <locale>

namespace tidemill::str {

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
  // The facet reference stays valid because the static locale owns it.
  return std::use_facet<std::ctype<wchar_t>>(loc);
}

}  // namespace

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(UnicodeCType().tolower(static_cast<wchar_t>(r)));
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(UnicodeCType().toupper(static_cast<wchar_t>(r)));
}

std::string MapRunes(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = textform::DecodeRune(s, i, r);
    // A zero length marks an undecodable byte; stepping one byte keeps the loop from stalling.
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    textform::AppendRune(out, map(r));
    i += n;
  }
  return out;
}

}  // namespace tidemill::str
