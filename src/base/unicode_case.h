// Simple Unicode case mappings of single runes, from the C.UTF-8 locale's
// tables (ASCII alone when the system lacks that locale). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tidemill::str {

char32_t LowerRune(char32_t r);
char32_t UpperRune(char32_t r);
// Every rune of `s` mapped; bytes that are not valid UTF-8 pass unchanged.
std::string MapRunes(std::string_view s, char32_t (*map)(char32_t));

}  // namespace tidemill::str
