// Small text helpers with Go's semantics, used across every package.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tidemill::str {

// Trims Unicode white space at both ends, as Go's strings.TrimSpace.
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
// Replaces invalid UTF-8 sequences with U+FFFD, as Go's JSON encoder does.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Parses an optional sign and decimal digits (Go's strconv.Atoi); false on
// anything else, including overflow.
bool ParseInt(std::string_view s, long long& out);
// Escapes &, <, >, " and ' with named entities: safe in XML text and in
// attribute values of either quote.
std::string XmlEscape(std::string_view s);
// The same with the numeric forms &#34; and &#39; for the quotes, as Go's
// html.EscapeString writes them.
std::string EscapeHTML(std::string_view s);

}  // namespace tidemill::str
