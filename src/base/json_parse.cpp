// The JSON reader: a byte-at-a-time scanner that checks RFC 8259 syntax and
// names the first bad byte, its offset and what belonged there, and a builder that
// turns its steps into a value. Scanning and building are one pass; nothing recurses, so nesting is
// bounded only by the scanner's limit.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text_form.h"
#include "base/json.h"
#include "base/strings.h"

namespace tidemill::json {

namespace {

// Deeper nesting is refused: no honest document needs it, and the limit
// bounds the scanner's stack.
constexpr size_t kMaxNestingDepth = 10000;

// The byte for an error text, within single quotes, read as the character of
// its own value (0xE9 is 'é'): printable characters and '"' as they are, the
// single quote and unprintable characters escaped ('\'', '\x01', '\u0085').
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  textform::AppendRune(rune, c);
  const std::string quoted = textform::Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One state per place in the grammar. Each byte gives one step result; the
// builder acts on the results that begin or end something.
class Scanner {
 public:
  enum Op {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,    // the ':' after a key
    kObjectValue,  // the ',' after a member
    kEndObject,
    kBeginArray,
    kArrayValue,  // the ',' after an element
    kEndArray,
    kSkipSpace,
    kEnd,
    kError,
  };

  Op Step(unsigned char c) {
    const Op op = (this->*step_)(c);
    ++offset_;
    return op;
  }

  // End of input: a value still open is cut short. A blank ends a number or
  // a top-level value that was complete; anything else was left open.
  Op Eof() {
    if (!err_.empty()) return kError;
    if (end_top_) return kEnd;
    const size_t end = offset_;
    Step(' ');
    if (end_top_ && err_.empty()) return kEnd;
    step_ = &Scanner::Errored;
    err_ = "JSON text ends early";
    fault_ = SyntaxError::kEndsEarly;
    fault_offset_ = end;
    return kError;
  }

  bool failed() const { return !err_.empty(); }
  // The error, with the offset of the byte it names and its kind.
  Error error() const {
    return Error::Invalid(err_).WithPayload(std::make_shared<const SyntaxError>(SyntaxError{fault_, fault_offset_}));
  }

 private:
  enum ParseState { kParseObjectKey, kParseObjectValue, kParseArrayValue };
  using StepFn = Op (Scanner::*)(unsigned char);

  Op Fail(unsigned char c, std::string_view context, SyntaxError::Fault fault = SyntaxError::kBadByte) {
    step_ = &Scanner::Errored;
    err_ = fmt::format("unexpected character {} at offset {} {}", QuoteChar(c), offset_, context);
    fault_ = fault;
    fault_offset_ = offset_;
    return kError;
  }
  Op Errored(unsigned char) { return kError; }

  Op Push(ParseState ps, Op success) {
    parse_state_.push_back(ps);
    if (parse_state_.size() <= kMaxNestingDepth) return success;
    step_ = &Scanner::Errored;
    err_ = fmt::format("JSON nested deeper than {} levels at offset {}", kMaxNestingDepth, offset_);
    fault_ = SyntaxError::kTooDeep;
    fault_offset_ = offset_;
    return kError;
  }
  void Pop() {
    parse_state_.pop_back();
    if (parse_state_.empty()) {
      step_ = &Scanner::EndTop;
      end_top_ = true;
    } else {
      step_ = &Scanner::EndValue;
    }
  }
  Op Literal(StepFn next) {
    step_ = next;
    return kBeginLiteral;
  }
  Op Next(StepFn next) {
    step_ = next;
    return kContinue;
  }

  Op BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }
  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    switch (c) {
      case '{':
        step_ = &Scanner::BeginStringOrEmpty;
        return Push(kParseObjectKey, kBeginObject);
      case '[':
        step_ = &Scanner::BeginValueOrEmpty;
        return Push(kParseArrayValue, kBeginArray);
      case '"': return Literal(&Scanner::InString);
      case '-': return Literal(&Scanner::Neg);
      case '0': return Literal(&Scanner::Zero);
      case 't': return Literal(&Scanner::T);
      case 'f': return Literal(&Scanner::F);
      case 'n': return Literal(&Scanner::N);
      default: break;
    }
    if (c >= '1' && c <= '9') return Literal(&Scanner::One);
    return Fail(c, "where a value should begin");
  }
  Op BeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == '}') {
      parse_state_.back() = kParseObjectValue;
      return EndValue(c);
    }
    return BeginString(c);
  }
  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == '"') return Literal(&Scanner::InString);
    return Fail(c, "where a quoted object key should begin");
  }
  Op EndValue(unsigned char c) {
    if (parse_state_.empty()) {
      step_ = &Scanner::EndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      step_ = &Scanner::EndValue;
      return kSkipSpace;
    }
    switch (parse_state_.back()) {
      case kParseObjectKey:
        if (c == ':') {
          parse_state_.back() = kParseObjectValue;
          step_ = &Scanner::BeginValue;
          return kObjectKey;
        }
        return Fail(c, "after an object key (expected ':')");
      case kParseObjectValue:
        if (c == ',') {
          parse_state_.back() = kParseObjectKey;
          step_ = &Scanner::BeginString;
          return kObjectValue;
        }
        if (c == '}') {
          Pop();
          return kEndObject;
        }
        return Fail(c, "after an object member (expected ',' or '}')");
      case kParseArrayValue:
        if (c == ',') {
          step_ = &Scanner::BeginValue;
          return kArrayValue;
        }
        if (c == ']') {
          Pop();
          return kEndArray;
        }
        return Fail(c, "after an array element (expected ',' or ']')");
    }
    return Fail(c, "after a value");
  }
  // After the top-level value only blanks may follow; anything else is
  // refused at the first such byte.
  Op EndTop(unsigned char c) {
    if (!IsSpace(c)) Fail(c, "after the end of the JSON value", SyntaxError::kAfterValue);
    return kEnd;
  }

  Op InString(unsigned char c) {
    if (c == '"') return Next(&Scanner::EndValue);
    if (c == '\\') return Next(&Scanner::InStringEsc);
    if (c < 0x20) return Fail(c, "in a string (control characters must be escaped)");
    return kContinue;
  }
  Op InStringEsc(unsigned char c) {
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        return Next(&Scanner::InString);
      case 'u':
        hex_left_ = 4;
        return Next(&Scanner::InStringEscU);
      default: return Fail(c, "in a string escape");
    }
  }
  Op InStringEscU(unsigned char c) {
    if (!IsHex(c)) return Fail(c, "in a \\u escape (expected a hex digit)");
    if (--hex_left_ == 0) step_ = &Scanner::InString;
    return kContinue;
  }

  Op Neg(unsigned char c) {
    if (c == '0') return Next(&Scanner::Zero);
    if (c >= '1' && c <= '9') return Next(&Scanner::One);
    return Fail(c, "in a number");
  }
  Op One(unsigned char c) {
    if (IsDigit(c)) return kContinue;
    return Zero(c);
  }
  Op Zero(unsigned char c) {
    if (c == '.') return Next(&Scanner::Dot);
    if (c == 'e' || c == 'E') return Next(&Scanner::E);
    return EndValue(c);
  }
  Op Dot(unsigned char c) {
    if (IsDigit(c)) return Next(&Scanner::Dot0);
    return Fail(c, "after the decimal point of a number (expected a digit)");
  }
  Op Dot0(unsigned char c) {
    if (IsDigit(c)) return kContinue;
    if (c == 'e' || c == 'E') return Next(&Scanner::E);
    return EndValue(c);
  }
  Op E(unsigned char c) {
    if (c == '+' || c == '-') return Next(&Scanner::ESign);
    return ESign(c);
  }
  Op ESign(unsigned char c) {
    if (IsDigit(c)) return Next(&Scanner::E0);
    return Fail(c, "in the exponent of a number (expected a digit)");
  }
  Op E0(unsigned char c) {
    if (IsDigit(c)) return kContinue;
    return EndValue(c);
  }

  Op Expect(unsigned char c, char want, StepFn next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) return Next(next);
    return Fail(c, context);
  }
  Op T(unsigned char c) { return Expect(c, 'r', &Scanner::Tr, "in the literal true"); }
  Op Tr(unsigned char c) { return Expect(c, 'u', &Scanner::Tru, "in the literal true"); }
  Op Tru(unsigned char c) { return Expect(c, 'e', &Scanner::EndValue, "in the literal true"); }
  Op F(unsigned char c) { return Expect(c, 'a', &Scanner::Fa, "in the literal false"); }
  Op Fa(unsigned char c) { return Expect(c, 'l', &Scanner::Fal, "in the literal false"); }
  Op Fal(unsigned char c) { return Expect(c, 's', &Scanner::Fals, "in the literal false"); }
  Op Fals(unsigned char c) { return Expect(c, 'e', &Scanner::EndValue, "in the literal false"); }
  Op N(unsigned char c) { return Expect(c, 'u', &Scanner::Nu, "in the literal null"); }
  Op Nu(unsigned char c) { return Expect(c, 'l', &Scanner::Nul, "in the literal null"); }
  Op Nul(unsigned char c) { return Expect(c, 'l', &Scanner::EndValue, "in the literal null"); }

  StepFn step_ = &Scanner::BeginValue;
  std::vector<ParseState> parse_state_;
  bool end_top_ = false;
  int hex_left_ = 0;
  size_t offset_ = 0;  // of the byte being stepped
  std::string err_;
  SyntaxError::Fault fault_ = SyntaxError::kBadByte;
  size_t fault_offset_ = 0;
};

int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int d;
    if (IsDigit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text of a string literal the scanner accepted (quotes included), with
// its escapes resolved: a surrogate escape that is not half of a valid pair
// and each byte that does not start valid UTF-8 become U+FFFD, so the value
// is always valid UTF-8.
std::string Unquote(std::string_view lit) {
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      size_t j = s.find('\\', i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view run = s.substr(i, j - i);
      if (str::IsValidUTF8(run)) {
        out.append(run);
      } else {
        out += str::ToValidUTF8(run);
      }
      i = j;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t r = static_cast<uint32_t>(Hex4(s.substr(i)));
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          const int r2 = i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? Hex4(s.substr(i + 2)) : -1;
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        }
        textform::AppendRune(out, r);
        break;
      }
      default: out += e; break;  // '"', '\\', '/'
    }
  }
  return out;
}

// A number literal the scanner accepted, as a value: whole numbers as 64-bit
// integers where they fit, else as floats; beyond a float's range, an
// infinity.
Json NumberValue(std::string_view lit) {
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) return Json(i);
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return Json(u);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || p != last) {
    // Out of range either way: strtod tells overflow (an infinity, refused
    // where it lands) from underflow (zero or a subnormal, a value that
    // reads back).
    d = std::strtod(std::string(lit).c_str(), nullptr);
  }
  return Json(d);
}

// Builds the value from the scanner's steps. Containers being read wait on
// a stack; a finished value goes into the container below it. Numbers whose
// written form must be kept go in as markers (binary values, which no text
// produces) and are swapped for their values once the tree stands still.
class Builder {
 public:
  void Open(bool object) { stack_.push_back(Frame{object ? Json::object() : Json::array(), object, true, {}, {}}); }
  void Close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    Add(std::move(v));
  }
  void KeyDone() { stack_.back().expect_key = false; }
  void MemberDone() { stack_.back().expect_key = true; }

  void Literal(std::string_view lit) {
    if (!stack_.empty() && stack_.back().is_object && stack_.back().expect_key) {
      stack_.back().key = Unquote(lit);
      return;
    }
    switch (lit.front()) {
      case '"': Add(Json(Unquote(lit))); return;
      case 't': Add(Json(true)); return;
      case 'f': Add(Json(false)); return;
      case 'n': Add(Json(nullptr)); return;
      default: break;
    }
    Json v = NumberValue(lit);
    const bool overflow = v.is_number_float() && std::isinf(v.get<double>());
    if (overflow || (v.is_number_float() ? Dump(v) != lit : lit == "-0")) {
      overflow_ = overflow_ || overflow;
      pending_.push_back(Pending{std::move(v), std::string(lit)});
      Add(Json::binary({}, pending_.size() - 1));
      return;
    }
    Add(std::move(v));
  }

  // Places the value in `root` and records the kept written forms by the
  // address each number ends up at.
  void Finish(Json& root, std::unordered_map<const Json*, std::string>& written, bool& overflow) {
    root = std::move(root_);
    overflow = overflow_;
    if (pending_.empty()) return;
    std::vector<Json*> todo{&root};
    while (!todo.empty()) {
      Json* n = todo.back();
      todo.pop_back();
      if (n->is_binary()) {
        Pending& p = pending_[static_cast<size_t>(n->get_binary().subtype())];
        *n = std::move(p.value);
        written.emplace(n, std::move(p.text));
      } else if (n->is_structured()) {
        for (auto it = n->begin(); it != n->end(); ++it) todo.push_back(&it.value());
      }
    }
  }

 private:
  // Objects this large get an index of their keys, so that hostile input
  // with many keys costs linear time, not quadratic.
  static constexpr size_t kIndexFrom = 16;

  struct Frame {
    Json value;
    bool is_object;
    bool expect_key;
    std::string key;  // of the member being read
    std::unordered_map<std::string, size_t> index;
  };
  struct Pending {
    Json value;
    std::string text;
  };

  void Add(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (!f.is_object) {
      f.value.push_back(std::move(v));
      return;
    }
    // A key given twice keeps its first place and its last value: the later
    // member overwrites, as it would when filling a record field by field.
    auto& members = static_cast<Json::object_t::Container&>(f.value.get_ref<Json::object_t&>());
    if (!f.index.empty()) {
      auto [it, inserted] = f.index.try_emplace(f.key, members.size());
      if (!inserted) {
        members[it->second].second = std::move(v);
        return;
      }
    } else {
      for (auto& member : members) {
        if (member.first == f.key) {
          member.second = std::move(v);
          return;
        }
      }
    }
    members.emplace_back(std::move(f.key), std::move(v));
    f.key.clear();
    if (f.index.empty() && members.size() >= kIndexFrom) {
      for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    }
  }

  std::vector<Frame> stack_;
  Json root_;
  std::vector<Pending> pending_;
  bool overflow_ = false;
};

thread_local const Document* current_document = nullptr;

}  // namespace

Result<Document> ParseDocument(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) return Fail(Error::Invalid(fmt::format("JSON document larger than {} bytes", max_bytes)));
  Scanner scan;
  Builder build;
  size_t literal_start = 0;
  bool in_literal = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const Scanner::Op op = scan.Step(static_cast<unsigned char>(text[i]));
    if (op == Scanner::kError || scan.failed()) return Fail(scan.error());
    if (op == Scanner::kContinue) continue;
    // Whatever ends a literal is the first step after it that is not a
    // continuation.
    if (in_literal) {
      build.Literal(text.substr(literal_start, i - literal_start));
      in_literal = false;
    }
    switch (op) {
      case Scanner::kBeginLiteral:
        literal_start = i;
        in_literal = true;
        break;
      case Scanner::kBeginObject: build.Open(true); break;
      case Scanner::kBeginArray: build.Open(false); break;
      case Scanner::kEndObject:
      case Scanner::kEndArray: build.Close(); break;
      case Scanner::kObjectKey: build.KeyDone(); break;
      case Scanner::kObjectValue: build.MemberDone(); break;
      default: break;
    }
  }
  if (scan.Eof() == Scanner::kError) return Fail(scan.error());
  if (in_literal) build.Literal(text.substr(literal_start));
  Document doc;
  build.Finish(*doc.root_, doc.written_, doc.overflow_);
  return doc;
}

const std::string* Document::WrittenForm(const Json& node) const {
  auto it = written_.find(&node);
  return it == written_.end() ? nullptr : &it->second;
}

const Json* Document::FirstOverflow(const Json& node) const {
  if (!overflow_) return nullptr;
  std::vector<const Json*> todo{&node};
  while (!todo.empty()) {
    const Json* n = todo.back();
    todo.pop_back();
    if (n->is_number_float() && std::isinf(n->get<double>())) return n;
    if (n->is_structured()) {
      // Reversed onto the stack, so the first in document order comes first.
      const size_t mark = todo.size();
      for (auto it = n->begin(); it != n->end(); ++it) todo.push_back(&it.value());
      std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(mark), todo.end());
    }
  }
  return nullptr;
}

Json Document::Release() && { return std::move(*root_); }

namespace detail {

const Document* CurrentDocument() { return current_document; }

DocumentScope::DocumentScope(const Document* doc) : previous_(current_document) { current_document = doc; }
DocumentScope::~DocumentScope() { current_document = previous_; }

std::string NumberText(const Json& j) {
  if (const Document* doc = current_document) {
    if (const std::string* written = doc->WrittenForm(j)) return *written;
  }
  return Dump(j);
}

}  // namespace detail

}  // namespace tidemill::json
