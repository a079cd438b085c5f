#include "vantyr/jsonapi.h"

#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace tidemill::vantyr {

namespace {

// Go's decoder refuses documents nested deeper than this; so do we, before
// anything recurses over the value.
constexpr int kMaxDepth = 10000;

// Checks the nesting of the first JSON value of `text`.
bool FirstValueTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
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

// Every decoded number becomes a float, as the platform's values always were.
void NumbersToFloats(Value& root) {
  std::vector<Value*> stack{&root};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    if (v->is_number_integer()) {  // signed and unsigned
      *v = v->is_number_unsigned() ? static_cast<double>(v->get<uint64_t>()) : static_cast<double>(v->get<int64_t>());
    } else if (v->is_structured()) {
      for (auto& e : *v) stack.push_back(&e);
    }
  }
}

std::string KindText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

Error DecodeError(std::string cause) {
  Error inner = Error::Invalid(std::move(cause));
  return Error::Wrap("failed to decode response", inner);
}

Error FieldTypeError(const Value& v, std::string_view field, std::string_view go_type) {
  return DecodeError(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", KindText(v), field,
                                 go_type));
}

// A struct field is matched by its exact key, else without regard to case.
const Value* Field(const Value& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (const auto& [k, v] : object.items()) {
    if (str::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Result<std::string> TextField(const Value& object, std::string_view key, std::string_view where) {
  const Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(FieldTypeError(*v, fmt::format("{}.{}", where, key), "string"));
  return v->get<std::string>();
}

Result<Value> ObjectField(const Value& object, std::string_view key, std::string_view where) {
  const Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return Value::object();
  if (!v->is_object()) return Fail(FieldTypeError(*v, fmt::format("{}.{}", where, key), "map[string]interface {}"));
  return *v;
}

Result<Value> Resource(const Value& data, std::string_view where) {
  Value rec = Value::object();
  if (!data.is_null() && !data.is_object()) return Fail(FieldTypeError(data, where, "vantyr.JSONAPIResource"));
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
  if (!relationships->empty()) rec["relationships"] = std::move(*relationships);
  return rec;
}

// The top-level document as an object (null reads as an empty one).
Result<Value> Document(std::string_view body, std::string_view type_name) {
  auto doc = DecodeFirstValue(body);
  if (!doc) return FailWrap("failed to decode response", doc.error());
  if (doc->is_null()) return Value::object();
  if (!doc->is_object()) {
    return Fail(DecodeError(
        fmt::format("json: cannot unmarshal {} into Go value of type vantyr.{}", KindText(*doc), type_name)));
  }
  return std::move(*doc);
}

Result<std::vector<Value>> Records(const Value& doc, std::string_view type_name) {
  std::vector<Value> out;
  const Value* data = Field(doc, "data");
  if (data == nullptr || data->is_null()) return out;
  std::string where = fmt::format("{}.data", type_name);
  if (!data->is_array()) return Fail(FieldTypeError(*data, where, "[]vantyr.JSONAPIResource"));
  out.reserve(data->size());
  for (const auto& e : *data) {
    auto rec = Resource(e, where);
    if (!rec) return Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace

Result<Value> DecodeFirstValue(std::string_view body) {
  if (FirstValueTooDeep(body)) return Fail(Error::Invalid("exceeded max depth"));
  std::string text = str::IsValidUTF8(body) ? std::string(body) : str::ToValidUTF8(body);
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
  auto doc = Document(body, "JSONAPISingle");
  if (!doc) return Fail(doc.error());
  const Value* data = Field(*doc, "data");
  return Resource(data == nullptr ? Value() : *data, "JSONAPISingle.data");
}

Result<std::vector<Value>> parseJSONAPICollection(std::string_view body) {
  auto doc = Document(body, "JSONAPICollection");
  if (!doc) return Fail(doc.error());
  return Records(*doc, "JSONAPICollection");
}

Result<CollectionWithMeta> parseJSONAPICollectionWithMeta(std::string_view body) {
  auto doc = Document(body, "JSONAPICollection");
  if (!doc) return Fail(doc.error());
  auto records = Records(*doc, "JSONAPICollection");
  if (!records) return Fail(records.error());
  auto meta = ObjectField(*doc, "meta", "JSONAPICollection");
  if (!meta) return Fail(meta.error());
  return CollectionWithMeta{.records = std::move(*records), .meta = std::move(*meta)};
}

}  // namespace tidemill::vantyr

namespace tidemill::vantyr {

Result<std::vector<Value>> parseJSONAPIResources(const Value& list, std::string_view where) {
  std::vector<Value> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(FieldTypeError(list, where, "[]vantyr.JSONAPIResource"));
  out.reserve(list.size());
  for (const auto& e : list) {
    auto rec = Resource(e, where);
    if (!rec) return Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace tidemill::vantyr
