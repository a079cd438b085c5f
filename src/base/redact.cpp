/*
 * Masks the token after a "bearer" word in one left-to-right pass, and finds where a text's tail
 * can start without splitting a UTF-8 character.
 */
#include "base/redact.h"

#include "base/strings.h"

namespace tidemill::redact {

namespace {

bool IsTokenEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ',' || c == ';';
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string MaskBearerTokens(std::string_view text) {
  constexpr std::string_view kWord = "bearer";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A word character just before rules out "forbearer x"; a "bearer" that ends the text has no
    // token.
    bool at_word = i + kWord.size() < text.size() && (i == 0 || !IsWordChar(text[i - 1])) &&
                   str::EqualFold(text.substr(i, kWord.size()), kWord);
    if (!at_word) {
      out += text[i++];
      continue;
    }
    size_t j = i + kWord.size();
    size_t blanks = j;
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    size_t end = blanks;
    while (end < text.size() && !IsTokenEnd(text[end])) ++end;
    // Without both a blank and a token, as in "bearer: x", the word is copied unchanged.
    if (blanks == j || end == blanks) {
      out.append(text.substr(i, kWord.size()));
      i = j;
      continue;
    }
    out.append(text.substr(i, blanks - i));
    out.append(kMask);
    i = end;
  }
  return out;
}

size_t TailStart(std::string_view s, size_t keep) {
  if (s.size() <= keep) return 0;
  // Skipping continuation bytes can leave fewer than `keep`: "aé" with keep 1 moves start from 2
  // to 3, an empty tail.
  size_t start = s.size() - keep;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return start;
}

}  // namespace tidemill::redact
