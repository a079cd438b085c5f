// Simple Unicode case mappings of single runes, from the C.UTF-8 locale's
// tables (ASCII alone when the system lacks that locale). Thread-safe.
#pragma once

namespace tidemill::str {

char32_t LowerRune(char32_t r);
char32_t UpperRune(char32_t r);

}  // namespace tidemill::str
