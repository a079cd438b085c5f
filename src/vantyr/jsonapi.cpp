/*
 * Decodes JSON:API answers into uniform records of id, type, attributes and, when there are some,
 * relationships. A body goes through Document, where DecodeFirstValue limits the nesting, repairs
 * the UTF-8, parses and turns numbers into floats; Resource then checks and copies each record.
 * parseJSONAPIResources joins at that last step, with a list that is already decoded. Missing and
 * null members read as empty, but a member of the wrong type fails the whole call with an error
 * naming its key path.
 */
#include "vantyr/jsonapi.h"

#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace tidemill::vantyr {

namespace {

// Deeper nesting is refused before anything recurses over the value: no
// platform answer needs it, and it would exhaust the stack.
constexpr int kMaxDepth = 10000;

// Checks the nesting of the first JSON value of `text`.
bool FirstValueTooDeep(std::string_view text) {
  // A plain counter, without recursion, that checks no syntax: mismatched or unclosed brackets are
  // left to the parser. The scan ends where the first value closes, so [[1]] counts 1, 2, 1, 0 and
  // text after it is ignored.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The escaped character is skipped, otherwise \" would be taken for the end of the text and
      // brackets inside it would count.
      if (c == '\\') ++i;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return false;  // a text at the top is the whole value
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']': case '}':
        if (--depth <= 0) return false;
        break;
      default:
        // A scalar at the top ends the value; nothing nests.
        if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
  }
  return false;
}

// Every decoded number becomes a 64-bit float, whole numbers too: the text
// form of platform values (ValueText) is defined over floats.
void NumbersToFloats(Value& root) {
  std::vector<Value*> stack{&root};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    // Unsigned values are read as such, since those above the signed range would turn negative.
    // Beyond 2^53 neighbours merge: 9007199254740993 becomes 9007199254740992.
    if (v->is_number_integer()) {  // signed and unsigned
      *v = v->is_number_unsigned() ? static_cast<double>(v->get<uint64_t>()) : static_cast<double>(v->get<int64_t>());
    } else if (v->is_structured()) {
      for (auto& e : *v) stack.push_back(&e);
    }
  }
}

Error DecodeError(std::string cause) {
  Error inner = Error::Invalid(std::move(cause));
  return Error::Wrap("failed to decode response", inner);
}

// `field` is the key path from the top of the answer ("" for the whole).
Error FieldTypeError(const Value& v, std::string_view field, std::string_view expected) {
  return DecodeError(json::WrongTypeText(field, expected, json::KindName(v.type())));
}

std::string KeyPath(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// A member is matched by its exact key, else without regard to case.
const Value* Field(const Value& object, std::string_view key) {
  // The exact key goes first so that "id" wins over "ID" when an object has both. The returned
  // pointer lives no longer than the object.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (const auto& [k, v] : object.items()) {
    if (str::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Result<std::string> TextField(const Value& object, std::string_view key, std::string_view where) {
  const Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  // A number is refused, not converted: {"id":7} in a single record fails with the path data.id.
  if (!v->is_string()) return Fail(FieldTypeError(*v, KeyPath(where, key), "a string"));
  return v->get<std::string>();
}

Result<Value> ObjectField(const Value& object, std::string_view key, std::string_view where) {
  const Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Value::object();
  if (!v->is_object()) return Fail(FieldTypeError(*v, KeyPath(where, key), "an object"));
  return *v;
}

Result<Value> Resource(const Value& data, std::string_view where) {
  Value rec = Value::object();
  if (!data.is_null() && !data.is_object()) return Fail(FieldTypeError(data, where, "an object"));
  const Value empty = Value::object();
  const Value& in = data.is_null() ? empty : data;
  auto id = TextField(in, "id", where);
  if (!id) return Fail(id.error());
  auto type = TextField(in, "type", where);
  if (!type) return Fail(type.error());
  auto attributes = ObjectField(in, "attributes", where);
  if (!attributes) return Fail(attributes.error());
  auto relationships = ObjectField(in, "relationships", where);
  if (!relationships) return Fail(relationships.error());
  rec["id"] = std::move(*id);
  rec["type"] = std::move(*type);
  rec["attributes"] = std::move(*attributes);
  // Readers must allow for a missing "relationships", while id, type and attributes are always
  // set, if only to empty values.
  if (!relationships->empty()) rec["relationships"] = std::move(*relationships);
  return rec;
}

// The top-level document as an object (null reads as an empty one).
Result<Value> Document(std::string_view body) {
  auto doc = DecodeFirstValue(body);
  if (!doc) return FailWrap("failed to decode response", doc.error());
  if (doc->is_null()) return Value::object();
  if (!doc->is_object()) return Fail(FieldTypeError(*doc, "", "an object"));
  return std::move(*doc);
}

Result<std::vector<Value>> Records(const Value& doc) {
  std::vector<Value> out;
  const Value* data = Field(doc, "data");
  if (data == nullptr || data->is_null()) return out;
  if (!data->is_array()) return Fail(FieldTypeError(*data, "data", "a list"));
  out.reserve(data->size());
  // One bad entry fails the whole list, and the path says data[] without its index. A null entry
  // becomes a record of empty values, so the count is kept.
  for (const auto& e : *data) {
    auto rec = Resource(e, "data[]");
    if (!rec) return Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace

Result<Value> DecodeFirstValue(std::string_view body) {
  if (FirstValueTooDeep(body)) return Fail(Error::Invalid("exceeded max depth"));
  // The parser refuses invalid UTF-8, so bad bytes are replaced first rather than losing the whole
  // answer.
  std::string text = str::IsValidUTF8(body) ? std::string(body) : str::ToValidUTF8(body);
  // Reading from a stream stops after the first value: {"a":1} followed by other text gives
  // {"a":1}, where parsing the string would fail. An empty body is an error.
  std::istringstream in(std::move(text));
  Value v;
  try {
    in >> v;
  } catch (const Value::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Fail(Error::Invalid(what));
  }
  NumbersToFloats(v);
  return v;
}

Result<Value> parseJSONAPISingle(std::string_view body) {
  auto doc = Document(body);
  if (!doc) return Fail(doc.error());
  const Value* data = Field(*doc, "data");
  // Missing data is treated like null and gives a record with an empty id, not an error, so
  // callers that need an id must check it.
  return Resource(data == nullptr ? Value() : *data, "data");
}

Result<std::vector<Value>> parseJSONAPICollection(std::string_view body) {
  auto doc = Document(body);
  if (!doc) return Fail(doc.error());
  return Records(*doc);
}

Result<CollectionWithMeta> parseJSONAPICollectionWithMeta(std::string_view body) {
  auto doc = Document(body);
  if (!doc) return Fail(doc.error());
  auto records = Records(*doc);
  if (!records) return Fail(records.error());
  // Read after the records, so a wrong "data" is reported before a wrong "meta"; either one fails
  // the call, and no partial result is returned.
  auto meta = ObjectField(*doc, "meta", "");
  if (!meta) return Fail(meta.error());
  return CollectionWithMeta{.records = std::move(*records), .meta = std::move(*meta)};
}

}  // namespace tidemill::vantyr

namespace tidemill::vantyr {

Result<std::vector<Value>> parseJSONAPIResources(const Value& list, std::string_view where) {
  std::vector<Value> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(FieldTypeError(list, where, "a list"));
  out.reserve(list.size());
  // Built once ahead of the loop and kept alive for it: "included" gives "included[]", and a bad
  // id is reported at "included[].id".
  const std::string element = std::string(where) + "[]";
  for (const auto& e : list) {
    auto rec = Resource(e, element);
    if (!rec) return Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace tidemill::vantyr
