// Unicode-aware text helpers of the EPUB toolkit: entry names and labels are
// compared and lower-cased rune by rune with Unicode's simple case mappings,
// as archive names may hold letters of any script. Bytes that are not valid
// UTF-8 are kept as they are. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tidemill::epub {

// Every rune mapped to its simple lower-case form.
std::string lowerText(std::string_view s);
// Equal under simple case folding.
bool equalFoldText(std::string_view a, std::string_view b);
// A key under which texts that are equal under simple case folding meet
// (every rune lower-cased after upper-casing), for indexes.
std::string foldKey(std::string_view s);
// Length of the longest prefix of `s` that is valid UTF-8.
size_t validUTF8Prefix(std::string_view s);

}  // namespace tidemill::epub
