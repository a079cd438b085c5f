// What the values of a catalogue sheet mean to a title project: ONIX
// contributor role codes, publishing-status and access words, BISAC codes,
// series numbers, search tags, and the keys under which names of people,
// series and tags meet. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "titles/names.h"

namespace tidemill::drop {

// The role word of an ONIX contributor code or role name: "author",
// "editor", "illustrator", "translator", "narrator", "contributor" for other
// short codes, else the value itself lower-cased.
std::string mapONIXContributorRole(std::string_view code);
// Whether a role code is a short code the role table does not name: at most
// four bytes as given, and letters and digits of any script once trimmed.
bool isAlphaNumRole(std::string_view text);

// "published", "draft" or "archive" for the publishing-status words a sheet
// may hold; empty for anything else.
std::string mapPublishingStatus(std::string_view text);

// What an access word says of a flag: `recognised` when the word names it,
// and then `on`. A flag is only ever switched on by a sheet.
struct AccessWord {
  bool on = false;
  bool recognised = false;
};
AccessWord mapAccessSubscription(std::string_view text);
AccessWord mapAccessPurchasable(std::string_view text);

// A BISAC subject code as the platform keys it: trimmed, upper-case.
std::string NormalizeBISAC(std::string_view code);
// The tags of a cell separated by "," or ";", trimmed, without empties and
// without later spellings of a tag already listed.
std::vector<std::string> ParseSearchTags(std::string_view text);
// The key of a tag name: trimmed and lower-cased.
std::string NormalizeTagName(std::string_view name);

// The names of people and series and the series numbers are the title
// library's normal forms, shared with publishing.
using titles::NormalizePersonName;
using titles::NormalizeSeriesName;
using titles::NormalizeSeriesNumber;

}  // namespace tidemill::drop
