// Small text helpers used across every package. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tidemill::str {

// Trims Unicode white space at both ends: ASCII blanks and controls \t \n
// \v \f \r, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Stops at a byte that is not valid UTF-8.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII only
// Every rune mapped to its simple Unicode lower-case form, for names and
// titles that may hold letters of any script; bytes that are not valid UTF-8
// are kept as they are.
std::string ToLowerUnicode(std::string_view s);
// Equal under Unicode's simple case folding, rune by rune; bytes that are
// not valid UTF-8 match only themselves.
bool EqualFoldUnicode(std::string_view a, std::string_view b);
std::string ToUpper(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// The first value that is not blank after trimming, trimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Replaces each byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Parses an optional sign and decimal digits into a 64-bit integer; false on
// anything else (blanks, a base prefix, a fraction), including overflow.
bool ParseInt(std::string_view s, long long& out);
// Escapes &, <, >, " and ' with named entities: safe in XML text and in
// attribute values of either quote.
std::string XmlEscape(std::string_view s);
// The same with the numeric forms &#34; and &#39; for the quotes, the forms
// HTML pages and their tests expect.
std::string EscapeHTML(std::string_view s);

}  // namespace tidemill::str
