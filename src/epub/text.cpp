/*
 * Maps runes to keys that ignore case and measures valid UTF-8 by decoding until a rune has length
 * zero.
 */
#include "epub/text.h"

#include "base/text_form.h"
#include "base/unicode_case.h"

namespace tidemill::epub {

std::string foldKey(std::string_view s) {
  // Upper-casing first makes both small sigmas, σ and ς, meet at σ.
  return str::MapRunes(s, [](char32_t r) { return str::LowerRune(str::UpperRune(r)); });
}

size_t validUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const size_t n = textform::DecodeRune(s, i, r);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace tidemill::epub
