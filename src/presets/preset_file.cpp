#include "presets/preset_file.h"

#include <type_traits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace tidemill::presets {

namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Text that a YAML reader would take for a null, a flag or a number must be
// quoted to stay text.
bool NeedsQuotes(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  YAML::Node n(s);
  bool b;
  long long i;
  double d;
  return YAML::convert<bool>::decode(n, b) || YAML::convert<long long>::decode(n, i) ||
         YAML::convert<double>::decode(n, d);
}

class YamlWriter {
 public:
  explicit YamlWriter(YAML::Emitter& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view key, const T& value, unsigned rule = json::kAlways) {
    if ((rule & json::kOmitEmpty) && json::IsEmptyValue(value)) return;
    out_ << YAML::Key << std::string(key) << YAML::Value;
    Emit(value);
  }

  template <class T>
  void Emit(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::string>) {
      if (NeedsQuotes(v)) out_ << YAML::DoubleQuoted;
      out_ << v;
    } else if constexpr (std::is_same_v<U, bool>) {
      out_ << v;
    } else if constexpr (kIsInteger<U>) {
      out_ << static_cast<long long>(v);
    } else if constexpr (IsOptional<U>::value) {
      if (v) {
        Emit(*v);
      } else {
        out_ << YAML::Null;
      }
    } else if constexpr (IsVector<U>::value) {
      if (v.empty()) {
        out_ << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out_ << YAML::BeginSeq;
      for (const auto& e : v) Emit(e);
      out_ << YAML::EndSeq;
    } else if constexpr (IsStringMap<U>::value) {
      if (v.empty()) {
        out_ << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out_ << YAML::BeginMap;
      for (const auto& [k, e] : v) {
        out_ << YAML::Key;
        Emit(k);
        out_ << YAML::Value;
        Emit(e);
      }
      out_ << YAML::EndMap;
    } else {
      out_ << YAML::BeginMap;
      const_cast<U&>(v).YamlFields(*this);  // YamlFields only reads through a writer
      out_ << YAML::EndMap;
    }
  }

 private:
  YAML::Emitter& out_;
};

std::string KindText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    default: return "`" + node.Scalar() + "`";
  }
}

template <class U>
std::string TypeText() {
  if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (kIsInteger<U>) return "int64";
  else if constexpr (IsVector<U>::value) return "[]" + TypeText<typename U::value_type>();
  else if constexpr (IsStringMap<U>::value) return "map[string]" + TypeText<typename U::mapped_type>();
  else if constexpr (IsOptional<U>::value) return "*" + TypeText<typename U::value_type>();
  else return U::kTypeName;
}

template <class U>
Error TypeError(const YAML::Node& node) {
  return Error::Invalid(fmt::format("yaml: line {}: cannot unmarshal {} into {}", node.Mark().line + 1,
                                    KindText(node), TypeText<U>()));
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
    out = node.Scalar();
  } else if constexpr (std::is_same_v<U, bool> || kIsInteger<U>) {
    using Wire = std::conditional_t<std::is_same_v<U, bool>, bool, long long>;
    Wire v{};
    if (!node.IsScalar() || !YAML::convert<Wire>::decode(node, v)) return Fail(TypeError<U>(node));
    out = static_cast<U>(v);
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
  } else if constexpr (IsStringMap<U>::value) {
    if (!node.IsMap()) return Fail(TypeError<U>(node));
    for (const auto& kv : node) {
      std::string key;
      if (auto st = Decode(kv.first, key); !st) return st;
      typename U::mapped_type item{};
      if (auto st = Decode(kv.second, item); !st) return st;
      out[key] = std::move(item);
    }
  } else {
    if (!node.IsMap()) return Fail(TypeError<U>(node));
    YamlReader r(node);
    out.YamlFields(r);
    if (r.error()) return Fail(*r.error());
  }
  return Ok();
}

Error FromYamlException(const YAML::Exception& e) {
  if (e.mark.is_null()) return Error::Invalid("yaml: " + e.msg);
  return Error::Invalid(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
}

}  // namespace

Result<std::string> MarshalPresetYaml(const Preset& preset) {
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    YamlWriter(out).Emit(preset);
    if (!out.good()) return Fail(Error(out.GetLastError()));
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Fail(FromYamlException(e));
  }
}

Result<Preset> UnmarshalPresetYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Preset preset;
    if (auto st = Decode(root, preset); !st) return Fail(st.error());
    return preset;
  } catch (const YAML::Exception& e) {
    return Fail(FromYamlException(e));
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(std::string("yaml: ") + e.what()));
  }
}

}  // namespace tidemill::presets
