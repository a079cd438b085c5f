// The normal forms under which people and series names meet, and series
// numbers are written: one rule for the drop sheets, the import's reference
// tables and publishing, so their keys always agree. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tidemill::titles {

// Trimmed, lower-cased, each run of blanks, tabs and line breaks one blank:
// "Jane  DOE" and " jane doe" are one person for look-up.
std::string FoldName(std::string_view name);
inline std::string NormalizePersonName(std::string_view name) { return FoldName(name); }
inline std::string NormalizeSeriesName(std::string_view name) { return FoldName(name); }

// A whole number written in any decimal or exponent form becomes that
// integer in plain decimal ("3.0" is "3", "1e3" is "1000", "07" is "7");
// anything else (a fraction, a word, a Roman numeral, hex, infinity) comes
// back trimmed.
std::string NormalizeSeriesNumber(std::string_view text);

}  // namespace tidemill::titles
