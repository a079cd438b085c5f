#include "epub/text.h"

#include "base/goform.h"
#include "base/strings.h"
#include "base/unicode_case.h"

namespace tidemill::epub {

namespace {

char32_t Lower(char32_t r) { return str::LowerRune(r); }
char32_t Upper(char32_t r) { return str::UpperRune(r); }

}  // namespace

namespace {

// Maps every rune of s; bytes that are not valid UTF-8 pass unchanged.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = goform::DecodeRune(s, i, r);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    goform::AppendRune(out, map(r));
    i += n;
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view s) { return str::ToLowerUnicode(s); }

std::string foldKey(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return Lower(Upper(r)); });
}

size_t validUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const size_t n = goform::DecodeRune(s, i, r);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool equalFoldText(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0, rb = 0;
    const size_t na = goform::DecodeRune(a, i, ra);
    const size_t nb = goform::DecodeRune(b, j, rb);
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

}  // namespace tidemill::epub
