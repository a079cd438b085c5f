// The one JSON writer and reader of the service. Everything that reaches a
// file on disk or an HTTP answer goes through Dump, which writes one form:
// "<", ">", "&" escaped as \u003c \u003e \u0026 (so a value is safe inside
// HTML), invalid UTF-8 as \ufffd, whole floats without a fraction (0, not
// 0.0), compact or indented by two spaces. Records describe their fields
// once, in declaration order, with a member template:
//
//   struct QualityProfile {
//     static constexpr const char* kTypeName = "QualityProfile";
//     std::string name; int64_t width = 0;
//     template <class V> void Fields(V& v) { v("name", name); v("width", width, json::kOmitEmpty); }
//   };
//
// and ToJson / FromJson do the rest. Reading is tolerant: unknown keys are
// ignored, keys match exactly or else without regard to case, null and
// missing keys leave the zero value, and a wrong type is an error (2.5 is
// never read as an integer). A syntax error names the byte and what the
// reader expected there ("unexpected character 'x' at offset 4 where a
// value should begin"); a type error names the field by its key path, what it must hold
// and what it held (`field "width" must be an integer, got number 1e3`).
// Maps of text to any value are written with their keys sorted at every
// level. All functions are thread-safe.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tidemill::json {

using Json = nlohmann::ordered_json;

// Field rules; combine with |.
enum Rule : unsigned {
  kAlways = 0,        // always written; an empty list or map is written as null
  kOmitEmpty = 1,     // left out when empty (see IsEmptyValue)
  kEmptyArray = 2,    // an empty list is written as []
  kEmptyObject = 4,   // an empty map is written as {}
};

// The text of a JSON value in the service's one form (see above).
// indent=true puts each member and element on its own line, indented by two
// spaces per level, with no newline at the end (files); false gives the
// compact form (answers).
std::string Dump(const Json& value, bool indent = false);
std::string Dump(const nlohmann::json& value, bool indent = false);

// Parses text as JSON into a value of any type: invalid UTF-8 and lone surrogate escapes inside strings become U+FFFD, a
// byte-order mark or anything after the value is a syntax error, nesting
// deeper than 10000 is refused, and a number beyond the range of a 64-bit
// float is a type error. Texts longer than max_bytes are refused.
Result<Json> Parse(std::string_view text, size_t max_bytes = 64u << 20);

// What a syntax error of Parse and ParseDocument is, attached to the error
// (Error::FindPayload): for callers that treat some syntax errors apart,
// such as a reader that takes only the first value of a text.
struct SyntaxError : Error::Payload {
  enum Fault {
    kBadByte,     // a byte where the grammar allows none such
    kEndsEarly,   // the text ended inside a value
    kAfterValue,  // something other than blanks after a complete value
    kTooDeep,     // nesting beyond the limit
  };
  SyntaxError(Fault f, size_t o) : fault(f), offset(o) {}
  Fault fault;
  // Of the byte named (for kEndsEarly, the length of the text).
  size_t offset;
};

class Document;
// Parses text as Parse does, but keeps the written form of every number
// that Dump would write differently ("1e3", "1.0", "-0", and numbers beyond
// the range of 64-bit integers or floats) so that reading it into records
// can name them as written. Numbers beyond a 64-bit float's range are kept
// (as infinities) for the reader to refuse where they land.
Result<Document> ParseDocument(std::string_view text, size_t max_bytes = 64u << 20);

// The text that reports a missing required field of a request record:
// "Key: 'Type.Field' Error:Field validation for 'Field' failed on the 'tag'
// tag". Clients read this form, so it stays as it is.
std::string RequiredFieldError(std::string_view type_name, std::string_view field, std::string_view tag = "required");

// The text that reports a value of the wrong type where a document is read:
// `field "data.id" must be a string, got a number`, the field named by its
// key path from the top; `the JSON value must be an object, got a list`
// when `field` is empty (the whole value).
std::string WrongTypeText(std::string_view field, std::string_view expected, std::string_view found);
// The member `key` of an object as reading a record finds it: the exact
// key, else the first that differs from it only in letter case; null when
// there is none or `object` is no object.
const Json* FindMember(const Json& object, std::string_view key);
// How those texts name a value of a kind: "a string", "a number", "a
// boolean", "a list", "an object", "null".
std::string_view KindName(nlohmann::json::value_t kind);

// ---------------------------------------------------------------------------
// Record support.

class Writer;
class Reader;

template <class T>
concept Record = requires(T& t, Writer& w) { t.Fields(w); };

template <class T>
std::string_view TypeNameOf() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return "";
  }
}

// A plain whole-number field (a count) of the request and answer records:
// 64 bits, read and written exactly as int64_t is. Distinct from int64_t,
// which is `long` on this platform.
using Tally = long long;
static_assert(!std::is_same_v<Tally, int64_t> && sizeof(Tally) == sizeof(int64_t));

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Whether an integer read from a document fits the target integer type.
template <class U>
constexpr bool Fits(int64_t v) {
  if constexpr (std::is_signed_v<U>) {
    return v >= static_cast<int64_t>(std::numeric_limits<U>::min()) &&
           v <= static_cast<int64_t>(std::numeric_limits<U>::max());
  } else {
    return v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<U>::max());
  }
}
template <class U>
constexpr bool Fits(uint64_t v) {
  return v <= static_cast<uint64_t>(std::numeric_limits<U>::max());
}

// Whether `j` is a number that a T cannot hold however it is written: a
// whole number beyond an integer type's range, or a number beyond a 64-bit
// float's range. Type errors name the range then.
template <class T>
bool BeyondRange(const Json& j) {
  using U = std::remove_cvref_t<T>;
  if constexpr (kIsInteger<U>) {
    if (j.is_number_unsigned()) return !Fits<U>(j.get<uint64_t>());
    if (j.is_number_integer()) return !Fits<U>(j.get<int64_t>());
    if (!j.is_number_float()) return false;
    const double d = j.get<double>();
    // max + 1 is a power of two, exact as a float where max itself is not.
    return std::trunc(d) == d && (d < static_cast<double>(std::numeric_limits<U>::min()) ||
                                  d >= std::ldexp(1.0, std::numeric_limits<U>::digits));
  } else if constexpr (std::is_floating_point_v<U>) {
    return j.is_number();  // a finite number always fits
  } else {
    return false;
  }
}

// What a value of type T must be, as type errors word it; with `range`, the
// range of numbers it holds.
template <class T>
std::string ExpectedText(bool range) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "true or false";
  } else if constexpr (kIsInteger<U>) {
    if (!range) return "an integer";
    return "an integer from " + std::to_string(std::numeric_limits<U>::min()) + " to " +
           std::to_string(std::numeric_limits<U>::max());
  } else if constexpr (std::is_floating_point_v<U>) {
    return range ? "a number within the range of a 64-bit float" : "a number";
  } else if constexpr (std::is_same_v<U, Time>) {
    return "a time string (RFC 3339)";
  } else if constexpr (IsVector<U>::value) {
    return "a list";
  } else if constexpr (IsMap<U>::value || Record<U>) {
    return "an object";
  } else if constexpr (IsOptional<U>::value) {
    return ExpectedText<typename U::value_type>(range);
  } else {
    return "a JSON value";
  }
}

// How type errors name a value found: "number 2.5" (its text) for a number,
// else as KindName does.
std::string JsonKindText(const Json& j);
// A number's text as the document being read wrote it, else as Dump writes it.
std::string NumberText(const Json& j);
// The document being read on this thread (inside Document::Decode), or null.
const Document* CurrentDocument();

// Makes `doc` the document being read on this thread for its lifetime.
class DocumentScope {
 public:
  explicit DocumentScope(const Document* doc);
  ~DocumentScope();
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;

 private:
  const Document* previous_;
};
// The error for a value of the wrong type: `field "items[].n" must be an
// integer, got a string`, the field named by its key path from the top of
// the document ("[]" stands for the elements of a list), or `the JSON value
// must be an object, got a list` for the whole value. A number found is
// named by its written text where the field holds numbers (it did not fit);
// elsewhere it is "a number".
Error TypeErrorAt(const Json& j, std::string_view field, const std::string& expected, bool numeric_target);

// Reads `j` into `out`. `struct_name` is the type name of the innermost
// record being read; `field` the key path from the top of the document ("" for
// the whole value), which type errors name.
template <class T>
Status DecodeAt(const Json& j, T& out, std::string_view struct_name, std::string_view field);

}  // namespace detail

template <class T>
bool IsEmptyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) return v.empty();
  else if constexpr (std::is_same_v<U, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<U>) return v == 0;
  else if constexpr (detail::IsVector<U>::value || detail::IsMap<U>::value) return v.empty();
  else if constexpr (detail::IsOptional<U>::value) return !v.has_value();
  else if constexpr (std::is_same_v<U, Json> || std::is_same_v<U, nlohmann::json>) return v.is_null();
  else return false;  // records and times are always written, even when zero
}

// A parsed document (see ParseDocument). Movable; the values it holds stay
// where they are when it moves, since the written forms are keyed by them.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  const Json& root() const { return *root_; }
  // Reads the whole document into `out`, as FromJson does.
  template <class T>
  Status Decode(T& out) const;
  // Reads one value of this document into `out`, as json::Decode does.
  template <class T>
  Status Decode(const Json& node, T& out, std::string_view path) const;

  // How `node` (a number of this document) was written, when Dump would
  // write it differently; else null.
  const std::string* WrittenForm(const Json& node) const;
  // The first number at or below `node` beyond a 64-bit float's range, or
  // null.
  const Json* FirstOverflow(const Json& node) const;
  // The parsed value, without the written forms.
  Json Release() &&;

 private:
  friend Result<Document> ParseDocument(std::string_view text, size_t max_bytes);

  std::unique_ptr<Json> root_ = std::make_unique<Json>();
  std::unordered_map<const Json*, std::string> written_;
  bool overflow_ = false;
};

template <class T>
Json Encode(const T& v, unsigned rule = kAlways);

// `value` with the keys of every object in it sorted by byte value, at every
// level: the order every map of text to any value is written in.
Json SortedKeys(Json value);

namespace detail {
class TextWriter;
}  // namespace detail

class Writer {
 public:
  explicit Writer(Json& out) : out_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& value, unsigned rule = kAlways) {
    if ((rule & kOmitEmpty) && IsEmptyValue(value)) return;
    out_[std::string(key)] = Encode(value, rule);
  }

 private:
  Json& out_;
};

// Whether a record's Fields is being written (to a value or straight to
// text) rather than read: a record that leaves something out of what it
// writes asks this.
template <class V>
inline constexpr bool kIsWriter = std::is_same_v<V, Writer> || std::is_same_v<V, detail::TextWriter>;

template <class T>
Json Encode(const T& v, unsigned rule) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Json>) {
    return v;
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return Json(v);
  } else if constexpr (std::is_same_v<U, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return Json(v);
  } else if constexpr (detail::kIsInteger<U>) {
    if constexpr (std::is_signed_v<U>) return Json(static_cast<int64_t>(v));
    else return Json(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, Time>) {
    return Json(v.Format());
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!v) return Json(nullptr);
    return Encode(*v, rule & ~(kOmitEmpty));
  } else if constexpr (detail::IsVector<U>::value) {
    if (v.empty()) return (rule & kEmptyArray) ? Json::array() : Json(nullptr);
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Encode(e, kAlways));
    return a;
  } else if constexpr (detail::IsMap<U>::value) {
    if (v.empty()) return (rule & kEmptyObject) ? Json::object() : Json(nullptr);
    Json o = Json::object();
    for (const auto& [k, e] : v) {
      // std::map iterates sorted; a value of any type is a map again
      // wherever it holds an object, and sorted the same way.
      if constexpr (std::is_same_v<typename U::mapped_type, Json> ||
                    std::is_same_v<typename U::mapped_type, nlohmann::json>) {
        o[k] = SortedKeys(Json(e));
      } else {
        o[k] = Encode(e, kAlways);
      }
    }
    return o;
  } else if constexpr (Record<U>) {
    Json o = Json::object();
    Writer w(o);
    const_cast<U&>(v).Fields(w);  // Fields only reads through a Writer
    return o;
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

template <class T>
Json ToJson(const T& v) {
  return Encode(v, kAlways);
}

template <class T>
Status Decode(const Json& j, T& out, std::string_view path);

class Reader {
 public:
  Reader(const Json& in, std::string_view type_name) : in_(in), type_name_(type_name) {}
  // `field_prefix` is the dotted key path of the record itself inside the
  // document being read ("" at the top).
  Reader(const Json& in, std::string_view type_name, std::string_view field_prefix)
      : in_(in), type_name_(type_name), prefix_(field_prefix) {}
  template <class T>
  void operator()(std::string_view key, T& value, unsigned = kAlways) {
    if (error_) return;
    const Json* j = FindMember(in_, key);
    if (j == nullptr) return;
    std::string field = prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
    auto st = detail::DecodeAt(*j, value, type_name_, field);
    if (!st) error_ = st.error();
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  const Json& in_;
  std::string_view type_name_;
  std::string prefix_;
  std::optional<Error> error_;
};

// Reads `j` into `out`. `path` is "Type.key" for a field of a record, or a
// record's type name for a whole value, as error texts name them.
template <class T>
Status Decode(const Json& j, T& out, std::string_view path) {
  auto dot = path.find('.');
  if (dot == std::string_view::npos) return detail::DecodeAt(j, out, path, "");
  return detail::DecodeAt(j, out, path.substr(0, dot), path.substr(dot + 1));
}

template <class T>
Status detail::DecodeAt(const Json& j, T& out, std::string_view struct_name, std::string_view field) {
  using U = std::remove_cvref_t<T>;
  if (j.is_null()) {
    // null empties a value that can be absent (an optional, a list, a map, a
    // value of any type); anything else keeps what it holds, so a record read
    // over defaults keeps them.
    if constexpr (detail::IsOptional<U>::value) out.reset();
    else if constexpr (detail::IsVector<U>::value || detail::IsMap<U>::value) out.clear();
    else if constexpr (std::is_same_v<U, Json> || std::is_same_v<U, nlohmann::json>) out = nullptr;
    return Ok();
  }
  auto type_error = [&] {
    constexpr bool kNumeric = detail::kIsInteger<U> || std::is_floating_point_v<U>;
    return Fail(detail::TypeErrorAt(j, field, detail::ExpectedText<U>(detail::BeyondRange<U>(j)), kNumeric));
  };
  if constexpr (std::is_same_v<U, Json> || std::is_same_v<U, nlohmann::json>) {
    // A value of any type holds numbers as 64-bit floats, so one beyond
    // their range cannot land here.
    if (const Document* doc = detail::CurrentDocument()) {
      if (const Json* bad = doc->FirstOverflow(j)) {
        return Fail(detail::TypeErrorAt(*bad, field, detail::ExpectedText<double>(true), true));
      }
    }
    if constexpr (std::is_same_v<U, Json>) {
      out = j;
    } else {
      out = nlohmann::json(j);
    }
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!j.is_string()) return type_error();
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) return type_error();
    out = j.get<bool>();
  } else if constexpr (detail::kIsInteger<U>) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      int64_t v = j.get<int64_t>();
      if (!detail::Fits<U>(v)) return type_error();
      out = static_cast<U>(v);
    } else if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (!detail::Fits<U>(v)) return type_error();
      out = static_cast<U>(v);
    } else {
      return type_error();
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) return type_error();
    const double d = j.get<double>();
    if (!std::isfinite(d)) return type_error();  // written beyond the range
    out = static_cast<U>(d);
  } else if constexpr (std::is_same_v<U, Time>) {
    if (!j.is_string()) return type_error();
    auto t = Time::Parse(j.get<std::string>());
    if (!t) return Fail(t.error());
    out = *t;
  } else if constexpr (detail::IsOptional<U>::value) {
    typename U::value_type inner{};
    auto st = DecodeAt(j, inner, struct_name, field);
    if (!st) return st;
    out = std::move(inner);
  } else if constexpr (detail::IsVector<U>::value) {
    if (!j.is_array()) return type_error();
    U result;
    result.reserve(j.size());
    const std::string element = field.empty() ? std::string() : std::string(field) + "[]";
    for (const auto& e : j) {
      typename U::value_type item{};
      auto st = DecodeAt(e, item, struct_name, element);
      if (!st) return st;
      result.push_back(std::move(item));
    }
    out = std::move(result);
  } else if constexpr (detail::IsMap<U>::value) {
    if (!j.is_object()) return type_error();
    for (const auto& [k, e] : j.items()) {
      typename U::mapped_type item{};
      auto st = DecodeAt(e, item, struct_name, field);
      // The member's key is named only once it failed: maps can be large.
      if (!st) return DecodeAt(e, item, struct_name, field.empty() ? k : std::string(field) + "." + k);
      out[k] = std::move(item);
    }
  } else if constexpr (Record<U>) {
    if (!j.is_object()) return type_error();
    Reader r(j, TypeNameOf<U>(), field);
    out.Fields(r);
    if (r.error()) return Fail(*r.error());
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
  return Ok();
}

// Reads a record (or any supported value) from a parsed document.
template <class T>
Status FromJson(const Json& j, T& out) {
  return detail::DecodeAt(j, out, TypeNameOf<T>(), "");
}

namespace detail {

// The compact text of a value, a text or a number, appended to `out` as
// Dump writes them.
void AppendValue(std::string& out, const Json& v);
void AppendValue(std::string& out, const nlohmann::json& v);
void AppendText(std::string& out, std::string_view s);
void AppendNumber(std::string& out, double f);
// Makes room in `out` for a list of `count` elements whose first took
// `first_bytes`, when the list is large.
void ReserveForList(std::string& out, size_t first_bytes, size_t count);

template <class T>
void AppendEncoded(std::string& out, const T& v, unsigned rule);

// Writes a list element by element: the text AppendEncoded gives for a
// vector of the same elements under `rule`, for lists built as they are
// written. `count` is how many elements are expected, for the room taken.
class ListText {
 public:
  ListText(std::string& out, unsigned rule) : out_(out), rule_(rule) {}
  template <class T>
  void Add(const T& v, size_t count) {
    out_ += added_ == 0 ? '[' : ',';
    const size_t begin = out_.size();
    AppendEncoded(out_, v, kAlways);
    if (added_++ == 0) ReserveForList(out_, out_.size() - begin, count);
  }
  void Close() {
    if (added_ > 0) out_ += ']';
    else out_ += (rule_ & kEmptyArray) ? "[]" : "null";
  }

 private:
  std::string& out_;
  const unsigned rule_;
  size_t added_ = 0;
};

// Writes a record's fields straight to compact text, with Writer's rules.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& value, unsigned rule = kAlways) {
    if ((rule & kOmitEmpty) && IsEmptyValue(value)) return;
    if (!first_) out_ += ',';
    first_ = false;
    AppendText(out_, key);
    out_ += ':';
    AppendEncoded(out_, value, rule);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The text Dump(Encode(v, rule)) gives, without building the value first.
template <class T>
void AppendEncoded(std::string& out, const T& v, unsigned rule) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Json> || std::is_same_v<U, nlohmann::json>) {
    AppendValue(out, v);
  } else if constexpr (std::is_same_v<U, std::string>) {
    AppendText(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsInteger<U>) {
    if constexpr (std::is_signed_v<U>) out += std::to_string(static_cast<int64_t>(v));
    else out += std::to_string(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendNumber(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, Time>) {
    // RFC 3339 text holds nothing to escape.
    out += '"';
    v.AppendFormat(out);
    out += '"';
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      out += "null";
    } else {
      AppendEncoded(out, *v, rule & ~(kOmitEmpty));
    }
  } else if constexpr (IsVector<U>::value) {
    ListText list(out, rule);
    for (const auto& e : v) list.Add(e, v.size());
    list.Close();
  } else if constexpr (IsMap<U>::value) {
    if (v.empty()) {
      out += (rule & kEmptyObject) ? "{}" : "null";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendText(out, k);
      out += ':';
      if constexpr (std::is_same_v<typename U::mapped_type, Json> ||
                    std::is_same_v<typename U::mapped_type, nlohmann::json>) {
        AppendValue(out, SortedKeys(Json(e)));
      } else {
        AppendEncoded(out, e, kAlways);
      }
    }
    out += '}';
  } else if constexpr (Record<U>) {
    out += '{';
    TextWriter w(out);
    const_cast<U&>(v).Fields(w);  // Fields only reads through a writer
    out += '}';
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// Text helpers: ToText gives the compact form (written straight from the
// record, the text Dump(ToJson(v)) gives), ToFileText the file form.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  detail::AppendEncoded(out, v, kAlways);
  return out;
}
template <class T>
std::string ToFileText(const T& v) {
  return Dump(ToJson(v), true);
}
template <class T>
Status Document::Decode(T& out) const {
  detail::DocumentScope scope(this);
  return detail::DecodeAt(*root_, out, TypeNameOf<T>(), "");
}

template <class T>
Status Document::Decode(const Json& node, T& out, std::string_view path) const {
  detail::DocumentScope scope(this);
  return json::Decode(node, out, path);
}

// Reads a JSON text into `out`, which keeps what the text does not set: a
// record read over defaults keeps them, a map keeps the keys the text does
// not name.
template <class T>
Status FromTextInto(std::string_view text, T& out) {
  auto doc = ParseDocument(text);
  if (!doc) return Fail(doc.error());
  return doc->Decode(out);
}

template <class T>
Result<T> FromText(std::string_view text) {
  T out{};
  auto st = FromTextInto(text, out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace tidemill::json
