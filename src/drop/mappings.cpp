/*
 * Turns the text of sheet cells into the fixed words and look-up keys the drop import compares by.
 * Words are trimmed and case-folded, then looked for in short lists; a value outside them yields
 * an empty or unrecognised result, except that a contributor role falls back on isAlphaNumRole and
 * then on its own lower-cased text. ParseSearchTags relies on NormalizeTagName to tell repeated
 * tags.
 */
#include "drop/mappings.h"

#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <set>

#include "base/text_form.h"
#include "base/strings.h"

namespace tidemill::drop {

namespace {

bool IsLetterOrDigit(char32_t r) {
  // Setting bit 0x20 folds A to Z onto a to z ('A', 0x41, becomes 0x61) and brings no other ASCII
  // character into that range.
  if (r < 0x80) return (r >= '0' && r <= '9') || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z');
  // glibc's built-in C.UTF-8 classifies every script.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && ::iswalnum_l(static_cast<wint_t>(r), utf8) != 0;
}

}  // namespace

bool isAlphaNumRole(std::string_view text) {
  // Counted before trimming: " A99" is four bytes and passes, while " A99 " is five and makes
  // mapONIXContributorRole return "a99" instead of "contributor".
  if (text.size() > 4) return false;
  const std::string code = str::TrimSpace(text);
  if (code.empty()) return false;
  for (size_t i = 0; i < code.size();) {
    char32_t r = 0;
    const size_t n = textform::DecodeRune(code, i, r);
    // A zero length would leave i where it is and the loop without end, so it counts as a refusal.
    if (n == 0 || !IsLetterOrDigit(r)) return false;
    i += n;
  }
  return true;
}

std::string mapONIXContributorRole(std::string_view code) {
  const std::string c = str::ToUpper(str::TrimSpace(code));
  if (c.empty() || c == "A01" || c == "AUTHOR") return "author";
  if (c == "A02" || c == "A03" || c == "B01" || c == "EDITOR") return "editor";
  if (c == "A12" || c == "ILLUSTRATOR") return "illustrator";
  if (c == "A06" || c == "TRANSLATOR") return "translator";
  if (c == "A15" || c == "NARRATOR") return "narrator";
  if (isAlphaNumRole(code)) return "contributor";
  return str::ToLowerUnicode(str::TrimSpace(code));
}

std::string mapPublishingStatus(std::string_view text) {
  const std::string v = str::ToLowerUnicode(str::TrimSpace(text));
  if (v == "live" || v == "active" || v == "published") return "published";
  if (v == "draft" || v == "unpublished") return "draft";
  if (v == "archive" || v == "archived" || v == "inactive" || v == "withdrawn") return "archive";
  return "";
}

AccessWord mapAccessSubscription(std::string_view text) {
  const std::string v = str::ToLowerUnicode(str::TrimSpace(text));
  if (v == "subscriber" || v == "subscription" || v == "needs subscription") return {true, true};
  return {};
}

AccessWord mapAccessPurchasable(std::string_view text) {
  const std::string v = str::ToLowerUnicode(str::TrimSpace(text));
  if (v == "buy" || v == "purchase" || v == "purchasable") return {true, true};
  return {};
}

std::string NormalizeBISAC(std::string_view code) { return str::ToUpper(str::TrimSpace(code)); }

std::vector<std::string> ParseSearchTags(std::string_view text) {
  std::vector<std::string> tags;
  const std::string v = str::TrimSpace(text);
  if (v.empty()) return tags;
  std::set<std::string> seen;
  size_t start = 0;
  // Runs up to and including v.size(): a separator at the very end then gives one last empty
  // piece, which is dropped below.
  while (start <= v.size()) {
    size_t end = v.find_first_of(",;", start);
    if (end == std::string::npos) end = v.size();
    std::string tag = str::TrimSpace(std::string_view(v).substr(start, end - start));
    // Compared by key but kept as first spelt: "Noir; noir, Crime" gives "Noir" and "Crime".
    if (!tag.empty() && seen.insert(NormalizeTagName(tag)).second) tags.push_back(std::move(tag));
    start = end + 1;
  }
  return tags;
}

std::string NormalizeTagName(std::string_view name) { return str::ToLowerUnicode(str::TrimSpace(name)); }

}  // namespace tidemill::drop
