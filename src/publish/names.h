// The normal forms by which publishing compares people and series names and
// writes series numbers. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "titles/names.h"

namespace tidemill::publish {

// The name and series-number forms are the title library's.
using titles::NormalizePersonName;
using titles::NormalizeSeriesName;
using titles::NormalizeSeriesNumber;

// The series number the platform takes: a whole number from 0 to 65535 in
// decimal, else "".
std::string VantyrSeriesNo(std::string_view value);

// True for a platform record id that counts as absent: empty or "<nil>".
bool IsNilID(std::string_view id);

}  // namespace tidemill::publish
