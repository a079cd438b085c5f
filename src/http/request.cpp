/*
 * Finds headers and query parameters by name, giving the first value sent or an empty string;
 * header names match with ASCII letters folded.
 */
#include "http/request.h"

#include <algorithm>

namespace tidemill::http {

namespace {

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Header returns a reference, so a miss needs an empty string that outlives the call.
const std::string kEmpty;

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](unsigned char x, unsigned char y) { return Lower(x) < Lower(y); });
}

const std::string& Request::Header(std::string_view key) const {
  // lower_bound: the first line of that name, where find may give any.
  auto it = headers.lower_bound(key);
  return it == headers.end() || headers.key_comp()(key, it->first) ? kEmpty : it->second;
}

std::string Request::Param(std::string_view key) const {
  // Params has no transparent comparator, so the key must be a std::string.
  auto it = params.lower_bound(std::string(key));
  return it == params.end() || it->first != key ? std::string() : it->second;
}

}  // namespace tidemill::http
