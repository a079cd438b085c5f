#include "presets/preset_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/text_form.h"
#include "base/json.h"
#include "base/strings.h"
#include "presets/yaml_emitter.h"

namespace tidemill::presets {

namespace {

using json::detail::IsMap;
using json::detail::IsOptional;
using json::detail::IsVector;
using json::detail::kIsInteger;

// ---------------------------------------------------------------------------
// Writing.

// Walks a record's YamlFields into the emitter.
class YamlWriter {
 public:
  explicit YamlWriter(YamlEmitter& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view key, const T& value, unsigned rule = json::kAlways) {
    if ((rule & json::kOmitEmpty) && json::IsEmptyValue(value)) return;
    out_.Key(key);
    Emit(value, false);
  }

  template <class T>
  void Emit(const T& v, bool in_sequence) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::string>) {
      out_.Text(str::ToValidUTF8(v), in_sequence);
    } else if constexpr (std::is_same_v<U, bool>) {
      out_.Plain(v ? "true" : "false", in_sequence);
    } else if constexpr (kIsInteger<U>) {
      out_.Plain(std::to_string(v), in_sequence);
    } else if constexpr (IsOptional<U>::value) {
      if (v) {
        Emit(*v, in_sequence);
      } else {
        out_.Plain("null", in_sequence);
      }
    } else if constexpr (IsVector<U>::value) {
      if (v.empty()) {
        out_.EmptySequence();
        return;
      }
      out_.BeginSequence();
      for (const auto& e : v) {
        out_.SequenceItem();
        Emit(e, true);
      }
      out_.EndSequence();
    } else if constexpr (IsMap<U>::value) {
      if (v.empty()) {
        out_.EmptyMapping();
        return;
      }
      struct Entry {
        std::string key;
        const typename U::mapped_type* value;
        size_t order;  // keys equal once made valid keep the map's order
      };
      std::vector<Entry> entries;
      for (const auto& [k, e] : v) entries.push_back(Entry{str::ToValidUTF8(k), &e, entries.size()});
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (YamlKeyLess(a.key, b.key)) return true;
        return !YamlKeyLess(b.key, a.key) && a.order < b.order;
      });
      out_.BeginMapping(in_sequence);
      for (const auto& [k, e, order] : entries) {
        out_.Key(k);
        Emit(*e, false);
      }
      out_.EndMapping();
    } else {
      out_.BeginMapping(in_sequence);
      const_cast<U&>(v).YamlFields(*this);  // YamlFields only reads through a writer
      out_.EndMapping();
    }
  }

 private:
  YamlEmitter& out_;
};

// ---------------------------------------------------------------------------
// Reading.

// yaml-cpp decodes the escapes "\N" and "\_" (which the writer uses for
// U+0085 and U+00A0) to the bare bytes 0x85 and 0xA0; put the UTF-8 back.
std::string RepairLatin1Escapes(std::string s) {
  if (str::IsValidUTF8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t r = 0;
    if (const size_t w = textform::DecodeRune(s, i, r); w > 1) {
      out.append(s, i, w);
      i += w;
      continue;
    }
    if (c == 0x85 || c == 0xA0) out += '\xC2';
    out += s[i++];
  }
  return out;
}

// What a node is: a list, a mapping, or a scalar by its text.
std::string KindText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    default: return "`" + node.Scalar() + "`";
  }
}

// What a value of type U must be, as type errors word it; a record is a
// mapping named by its type ("a QualityProfile mapping").
template <class U>
std::string TypeText() {
  if constexpr (std::is_same_v<U, std::string>) return "a string";
  else if constexpr (std::is_same_v<U, bool>) return "true or false";
  else if constexpr (kIsInteger<U>) return "an integer";
  else if constexpr (IsVector<U>::value) return "a list";
  else if constexpr (IsMap<U>::value) return "a mapping";
  else if constexpr (IsOptional<U>::value) return TypeText<typename U::value_type>();
  else return fmt::format("a {} mapping", U::kTypeName);
}

template <class U>
Error TypeError(const YAML::Node& node) {
  return Error::Invalid(fmt::format("YAML line {}: expected {}, got {}", node.Mark().line + 1, TypeText<U>(),
                                    KindText(node)));
}

// Scalars are resolved by their form: a quoted or block scalar (or one tagged !!str or with a tag of its
// own) is text; a plain one may be a flag, an integer in any of the forms
// 0x1F, 0o17, 0b101, 0777 and 1_000, or a real number. A real number read
// into an integer is cut toward zero.
bool IsTextScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "?" || tag.empty()) return false;
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  for (const char* core : {"bool", "int", "float", "null", "timestamp"}) {
    if (tag == std::string("tag:yaml.org,2002:") + core) return false;
  }
  return true;  // an application tag: the text is taken as it stands
}

// A signed 64-bit integer with an optional sign and a base prefix (0x, 0o,
// 0b, or a leading 0 for octal), as plain integers in preset files are
// written; the text holds no underscores. Empty when it is no such number
// or beyond the range.
std::optional<int64_t> ParseIntBase0(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
    else base = 8;  // a leading zero means octal
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A finite real number written as [-+](.D+|D+[.D*])[eE[-+]D+].
std::optional<double> ParseYamlFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t fraction = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fraction;
    if (digits == 0 && fraction == 0) return std::nullopt;
  } else if (digits == 0) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The integer a plain scalar stands for, if it stands for one.
std::optional<int64_t> PlainInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  std::optional<double> real;
  if (first == '.') {
    real = ParseYamlFloat(text);
  } else if ((first >= '0' && first <= '9') || first == '+' || first == '-') {
    std::string plain;
    for (char c : text) {
      if (c != '_') plain += c;
    }
    if (auto v = ParseIntBase0(plain)) return v;
    real = ParseYamlFloat(plain);
  }
  if (!real) return std::nullopt;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (*real < -kTwo63 || *real >= kTwo63) return std::nullopt;
  return static_cast<int64_t>(*real);
}

std::optional<bool> ScalarFlag(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (!IsTextScalar(node)) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  // The YAML 1.1 words, also when quoted.
  for (const char* yes : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == yes) return true;
  }
  for (const char* no : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

// Two equal keys in one mapping make the document invalid; keys without a
// value (null) are not compared.
Status CheckUniqueKeys(const YAML::Node& mapping) {
  std::vector<YAML::Node> keys;
  for (const auto& kv : mapping) {
    const YAML::Node& key = kv.first;
    for (const auto& earlier : keys) {
      if (earlier.Type() != key.Type() || key.IsNull()) continue;
      if (key.IsScalar() && earlier.Scalar() != key.Scalar()) continue;
      return Fail(Error::Invalid(fmt::format("YAML line {}: key {:?} given twice (first at line {})",
                                             key.Mark().line + 1, key.IsScalar() ? key.Scalar() : "",
                                             earlier.Mark().line + 1)));
    }
    keys.push_back(key);
  }
  return Ok();
}

template <class T>
Status Decode(const YAML::Node& node, T& out);

class YamlReader {
 public:
  explicit YamlReader(const YAML::Node& node) : node_(node) {}

  template <class T>
  void operator()(std::string_view key, T& value, unsigned = json::kAlways) {
    if (error_) return;
    const YAML::Node child = node_[std::string(key)];
    if (!child.IsDefined()) return;
    if (auto st = Decode(child, value); !st) error_ = st.error();
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  const YAML::Node node_;
  std::optional<Error> error_;
};

template <class T>
Status Decode(const YAML::Node& node, T& out) {
  using U = std::remove_cvref_t<T>;
  if (node.IsNull()) {
    if constexpr (IsOptional<U>::value) out.reset();
    return Ok();  // null leaves the zero value
  }
  if constexpr (std::is_same_v<U, std::string>) {
    if (!node.IsScalar()) return Fail(TypeError<U>(node));
    out = RepairLatin1Escapes(node.Scalar());
  } else if constexpr (std::is_same_v<U, bool>) {
    std::optional<bool> v;
    if (node.IsScalar()) v = ScalarFlag(node);
    if (!v) return Fail(TypeError<U>(node));
    out = *v;
  } else if constexpr (kIsInteger<U>) {
    std::optional<int64_t> v;
    if (node.IsScalar() && !IsTextScalar(node)) v = PlainInteger(node.Scalar());
    if (!v || !json::detail::Fits<U>(*v)) return Fail(TypeError<U>(node));
    out = static_cast<U>(*v);
  } else if constexpr (IsOptional<U>::value) {
    typename U::value_type inner{};
    if (auto st = Decode(node, inner); !st) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<U>::value) {
    if (!node.IsSequence()) return Fail(TypeError<U>(node));
    U result;
    for (const auto& e : node) {
      typename U::value_type item{};
      if (auto st = Decode(e, item); !st) return st;
      result.push_back(std::move(item));
    }
    out = std::move(result);
  } else if constexpr (IsMap<U>::value) {
    if (!node.IsMap()) return Fail(TypeError<U>(node));
    if (auto st = CheckUniqueKeys(node); !st) return st;
    for (const auto& kv : node) {
      std::string key;
      if (auto st = Decode(kv.first, key); !st) return st;
      typename U::mapped_type item{};
      if (auto st = Decode(kv.second, item); !st) return st;
      out[key] = std::move(item);
    }
  } else {
    if (!node.IsMap()) return Fail(TypeError<U>(node));
    if (auto st = CheckUniqueKeys(node); !st) return st;
    YamlReader r(node);
    out.YamlFields(r);
    if (r.error()) return Fail(*r.error());
  }
  return Ok();
}

// The check of a preset text before any parsing: UTF-8 in its shortest form
// (a UTF-16 text with its byte-order mark is decoded by the parser itself)
// holding only printable characters, tab and line breaks, as YAML allows. The
// first fault is named with its offset ("YAML text is not UTF-8: at offset
// 7, the character is malformed").
Error NotUTF8(size_t offset, std::string_view what) {
  return Error::Invalid(fmt::format("YAML text is not UTF-8: at offset {}, {}", offset, what));
}

Status CheckYamlText(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return Ok();
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t width;
    uint32_t value;
    if ((c & 0x80) == 0x00) {
      width = 1;
      value = c;
    } else if ((c & 0xE0) == 0xC0) {
      width = 2;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      width = 3;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      width = 4;
      value = c & 0x07;
    } else {
      return Fail(NotUTF8(i, fmt::format("byte 0x{:02X} starts no character", c)));
    }
    if (width > text.size() - i) return Fail(NotUTF8(i, "the text ends inside the character"));
    for (size_t k = 1; k < width; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return Fail(NotUTF8(i, "the character is malformed"));
      value = (value << 6) | (t & 0x3F);
    }
    const bool shortest = width == 1 || (width == 2 && value >= 0x80) || (width == 3 && value >= 0x800) ||
                          (width == 4 && value >= 0x10000);
    if (!shortest) return Fail(NotUTF8(i, "the character is written in an overlong form"));
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      return Fail(Error::Invalid(fmt::format("YAML text holds U+{:04X} at offset {}, which is no Unicode character", value, i)));
    }
    const bool printable = value == 0x09 || value == 0x0A || value == 0x0D || (value >= 0x20 && value <= 0x7E) ||
                           value == 0x85 || (value >= 0xA0 && value <= 0xD7FF) ||
                           (value >= 0xE000 && value <= 0xFFFD) || value >= 0x10000;
    if (!printable) {
      return Fail(Error::Invalid(fmt::format("YAML text holds the control character U+{:04X} at offset {}", value, i)));
    }
    i += width;
  }
  return Ok();
}

Error FromYamlException(const YAML::Exception& e) {
  if (e.mark.is_null()) return Error::Invalid("invalid YAML: " + e.msg);
  return Error::Invalid(fmt::format("YAML line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
}

}  // namespace

Result<std::string> PresetToYaml(const Preset& preset) {
  YamlEmitter out;
  YamlWriter(out).Emit(preset, false);
  return out.Finish();
}

Result<Preset> PresetFromYaml(std::string_view text) {
  if (auto st = CheckYamlText(text); !st) return Fail(st.error());
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Preset preset;
    if (auto st = Decode(root, preset); !st) return Fail(st.error());
    return preset;
  } catch (const YAML::Exception& e) {
    return Fail(FromYamlException(e));
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(std::string("invalid YAML: ") + e.what()));
  }
}

}  // namespace tidemill::presets
