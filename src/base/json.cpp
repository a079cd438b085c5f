#include "base/json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/text_form.h"
#include "base/strings.h"

namespace tidemill::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII other than '"', '\\' and the
// three escaped so that a value is safe inside HTML ('<', '>', '&').
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// Whether all eight bytes of `w` are plain (see kPlainBytes): none has its
// top bit set, none is below 0x20, none is one of the five escaped. Each
// test tells only whether some byte matches, which is all a run needs.
bool AllPlain(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return v - kOnes; };
  const uint64_t x1 = w ^ (kOnes * '"');
  const uint64_t x2 = w ^ (kOnes * '\\');
  const uint64_t x3 = w ^ (kOnes * '<');
  const uint64_t x4 = w ^ (kOnes * '>');
  const uint64_t x5 = w ^ (kOnes * '&');
  const uint64_t bad = w | ((w - kOnes * 0x20) & ~w) | (has_zero(x1) & ~x1) | (has_zero(x2) & ~x2) |
                       (has_zero(x3) & ~x3) | (has_zero(x4) & ~x4) | (has_zero(x5) & ~x5);
  return (bad & kTops) == 0;
}

// The length of the plain run at the start of [p, end).
size_t PlainRun(const char* p, const char* end) {
  const char* q = p;
  for (uint64_t w; end - q >= 8 && (std::memcpy(&w, q, 8), AllPlain(w));) q += 8;
  while (q < end && kPlainBytes[static_cast<unsigned char>(*q)]) ++q;
  return static_cast<size_t>(q - p);
}

// Writes the escaped form of what starts at `s[i]` (a byte that is not
// plain, or a multi-byte rune) and returns how many bytes it took.
size_t AppendEscaped(std::string& out, std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {  // the other controls and '<', '>', '&'
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof(esc));
      }
    }
    return 1;
  }
  // Multi-byte: copy a valid rune, escape U+2028/U+2029, replace invalid bytes.
  char32_t r = 0;
  const size_t n = textform::DecodeRune(s, i, r);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  if (r == 0x2028 || r == 0x2029) {
    out += r == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  size_t run = PlainRun(begin, end);
  out += '"';
  size_t i = 0;
  for (;;) {
    // A run that needs no escape is copied whole.
    out.append(begin + i, run);
    i += run;
    if (i == s.size()) break;
    i += AppendEscaped(out, s, i);
    run = PlainRun(begin + i, end);
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  // JSON has no text for NaN and the infinities: null keeps the written
  // value readable.
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";
    return;
  }
  out += textform::FormatJSONFloat(f);
}

template <class J>
void DumpScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      break;
    default:  // null, discarded, binary
      out += "null";
      break;
  }
}

// Iterative: documents as deep as the reader accepts are written on the
// small stack of a request handler, whatever the optimiser makes of a frame.
template <class J>
void DumpValue(std::string& out, const J& root, bool indent) {
  auto newline = [&](size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    bool first = true;
  };
  std::vector<Frame> stack;
  // Writes a value; a non-empty container is opened and left on the stack.
  auto open = [&](const J& v) {
    if (!v.is_structured()) return DumpScalar(out, v);
    const bool object = v.is_object();
    if (v.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    stack.push_back(Frame{v.cbegin(), v.cend(), object});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      const bool object = f.object;
      stack.pop_back();
      if (indent) newline(stack.size());
      out += object ? '}' : ']';
      continue;
    }
    auto it = f.it++;
    if (!f.first) out += ',';
    f.first = false;
    if (indent) newline(stack.size());
    if (f.object) {
      AppendString(out, it.key());
      out += indent ? ": " : ":";
    }
    open(*it);  // may grow the stack: `f` is not used after this
  }
}

}  // namespace

namespace detail {

void AppendValue(std::string& out, const Json& v) { DumpValue(out, v, false); }
void AppendValue(std::string& out, const nlohmann::json& v) { DumpValue(out, v, false); }
void AppendText(std::string& out, std::string_view s) { AppendString(out, s); }
void AppendNumber(std::string& out, double f) { AppendFloat(out, f); }

void ReserveForList(std::string& out, size_t first_bytes, size_t count) {
  // Grown by doubling, the text of a long list (a thousand projects, some
  // megabytes) is copied over and over, and every copy lands on fresh
  // pages. Lists of records are alike, so the first element tells the room
  // the rest need; the margin covers elements a little larger than it, and
  // room reserved but never written takes no resident memory. A guess past
  // the cap (a first element unlike the rest) is left to grow as it goes.
  constexpr size_t kFromBytes = 256 * 1024;
  constexpr size_t kCapBytes = 256 * 1024 * 1024;
  if (count > kCapBytes / (first_bytes + 1)) return;
  const size_t guess = (first_bytes + 1) * count;
  if (guess < kFromBytes) return;
  const size_t want = out.size() + guess + guess / 4;
  if (want > out.capacity()) out.reserve(want);
}

}  // namespace detail

std::string Dump(const Json& value, bool indent) {
  std::string out;
  DumpValue(out, value, indent);
  return out;
}

std::string Dump(const nlohmann::json& value, bool indent) {
  std::string out;
  DumpValue(out, value, indent);
  return out;
}

Result<Json> Parse(std::string_view text, size_t max_bytes) {
  auto doc = ParseDocument(text, max_bytes);
  if (!doc) return Fail(doc.error());
  // A plain value holds numbers as 64-bit floats: one beyond their range has
  // no value to become.
  if (const Json* overflow = doc->FirstOverflow(doc->root())) {
    detail::DocumentScope scope(&*doc);
    return Fail(detail::TypeErrorAt(*overflow, "", detail::ExpectedText<double>(true), true));
  }
  return std::move(*doc).Release();
}

Json SortedKeys(Json value) {
  // Iterative, as deep documents may be written too.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* n = todo.back();
    todo.pop_back();
    if (n->is_object()) {
      auto& members = static_cast<Json::object_t::Container&>(n->get_ref<Json::object_t&>());
      if (!std::is_sorted(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; })) {
        // The keys are const inside the map: rebuild it in order.
        std::vector<std::pair<std::string, Json>> sorted;
        sorted.reserve(members.size());
        for (auto& m : members) sorted.emplace_back(m.first, std::move(m.second));
        // Keys of one object are unique, so no order among equals to keep.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        members.clear();
        for (auto& [k, v] : sorted) members.emplace_back(std::move(k), std::move(v));
      }
    }
    if (n->is_structured()) {
      for (auto it = n->begin(); it != n->end(); ++it) todo.push_back(&it.value());
    }
  }
  return value;
}

std::string RequiredFieldError(std::string_view type_name, std::string_view field, std::string_view tag) {
  return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", type_name, field, field, tag);
}

std::string_view KindName(nlohmann::json::value_t kind) {
  switch (kind) {
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "null";
  }
}

std::string WrongTypeText(std::string_view field, std::string_view expected, std::string_view found) {
  if (field.empty()) return fmt::format("the JSON value must be {}, got {}", expected, found);
  return fmt::format("field {} must be {}, got {}", textform::Quote(field), expected, found);
}

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (str::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

namespace detail {

std::string JsonKindText(const Json& j) {
  if (j.is_number()) return "number " + NumberText(j);
  return std::string(KindName(j.type()));
}

Error TypeErrorAt(const Json& j, std::string_view field, const std::string& expected, bool numeric_target) {
  const std::string found = j.is_number() && !numeric_target ? "a number" : JsonKindText(j);
  return Error::Invalid(WrongTypeText(field, expected, found));
}

}  // namespace detail

}  // namespace tidemill::json
