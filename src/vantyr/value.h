// Platform values and records as the platform client hands them to the rest
// of the service, and the text form by which a value is read as text.
//
// A Value is any decoded JSON value; objects keep their keys sorted, so a
// value's text form and anything written from it come out the same each
// time. Numbers decoded from the platform are 64-bit
// floats, also whole numbers. A platform record is a Value object with `id`
// and `type` (texts), `attributes` (always an object) and `relationships`
// (only when non-empty). Values are plain data: safe to read from many
// threads, to be changed by one owner.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tidemill::vantyr {

using Value = nlohmann::json;

// The text form of a value: a text is itself; a number has the fewest digits
// that read back as the same float, in exponent form ("1e+06") when its
// decimal exponent is below -4 or above 5; true/false; "<nil>" for null or a
// missing value; a list as "[a b]"; an object as "map[k:v k2:v2]".
std::string ValueText(const Value& value);

// The text form of the member `key` of an object; "<nil>" when the value is
// not an object or has no such member.
std::string MemberText(const Value& object, std::string_view key);

// The member `key` of an object, or nullptr when the value is not an object
// or has no such member.
const Value* Member(const Value& object, std::string_view key);

}  // namespace tidemill::vantyr
