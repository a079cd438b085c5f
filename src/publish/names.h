// The normal forms by which publishing compares people and series names and
// writes series numbers. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tidemill::publish {

// Trimmed, lower-cased, every run of white space one blank: "Jane  DOE" and
// " jane doe" are one person for look-up.
std::string NormalizePersonName(std::string_view name);
std::string NormalizeSeriesName(std::string_view name);

// A series number as a whole number where it is one ("2.0" and "1e3" become
// "2" and "1000", "007" becomes "7"); any other text stays trimmed.
std::string NormalizeSeriesNumber(std::string_view value);

// The series number the platform takes: a whole number from 0 to 65535 in
// decimal, else "".
std::string VantyrSeriesNo(std::string_view value);

// True for a platform record id that counts as absent: empty or "<nil>".
bool IsNilID(std::string_view id);

}  // namespace tidemill::publish
