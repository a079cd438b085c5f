// Pure helpers of the contribution sync: the key by which a person's role on
// a title is compared, the person and role of a contribution record, and
// whether a failed create means the link exists already. The platform calls
// (reference lists, series, people, contributions) are declared with
// VantyrClient.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "vantyr/value.h"

namespace tidemill::vantyr {

// Page size of the platform's paged reference lists.
inline constexpr int kReferencePageSize = 100;
// Paged lists are read until the platform's list ends; this bound only stops
// a platform that never ends one (100,000 records).
inline constexpr int kReferenceMaxPages = 1000;

// "PERSON|role": the trimmed person id and the trimmed, lower-cased role
// ("author" when blank).
std::string ContributionPersonRoleKey(std::string_view person_id, std::string_view role);

// The person id and role of a contribution record; empty texts when absent.
std::pair<std::string, std::string> TitleContributionPersonRole(const Value& record);

// True when the error text says the contribution exists already.
bool IsDuplicateContributionError(const std::optional<Error>& err);

}  // namespace tidemill::vantyr
