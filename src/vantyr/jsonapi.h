// Readers of the platform's JSON:API answers. Each reads one answer body into
// platform records (see value.h): the first JSON value of the body only, with
// `id` and `type` texts (null reads as empty), `attributes`, `relationships`
// and `meta` objects or null; an answer that breaks this fails as a whole with
// "failed to decode response: ...". Free functions without state.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "vantyr/value.h"

namespace tidemill::vantyr {

// Decodes the first JSON value of `body` (anything after it is not read),
// numbers as 64-bit floats. Invalid UTF-8 inside texts becomes U+FFFD.
Result<Value> DecodeFirstValue(std::string_view body);

// One record from {"data": {...}}; an absent data gives a record with empty
// id and type and empty attributes.
Result<Value> parseJSONAPISingle(std::string_view body);

// The records of {"data": [...]}, in answer order; empty when data is absent,
// null or empty.
Result<std::vector<Value>> parseJSONAPICollection(std::string_view body);

struct CollectionWithMeta {
  std::vector<Value> records;
  Value meta = Value::object();  // an empty object when absent or null
};
Result<CollectionWithMeta> parseJSONAPICollectionWithMeta(std::string_view body);

// The resources of an already decoded list (an answer's `included`, say) by
// the same rules; null gives none. `where` is the list's key path in the
// answer ("included"), which errors name.
Result<std::vector<Value>> parseJSONAPIResources(const Value& list, std::string_view where);

}  // namespace tidemill::vantyr
