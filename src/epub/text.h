// Unicode-aware text helpers of the EPUB toolkit beside those of base
// (str::ToLowerUnicode, str::EqualFoldUnicode): entry names and labels may
// hold letters of any script. Bytes that are not valid UTF-8 are kept as
// they are. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tidemill::epub {

// A key under which texts that are equal under simple case folding meet
// (every rune lower-cased after upper-casing), for indexes.
std::string foldKey(std::string_view s);
// Length of the longest prefix of `s` that is valid UTF-8.
size_t validUTF8Prefix(std::string_view s);

}  // namespace tidemill::epub
