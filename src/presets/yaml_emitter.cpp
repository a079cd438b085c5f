#include "presets/yaml_emitter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml_scalar.h"

namespace tidemill::presets {

namespace {

constexpr int kIndent = 4;
// Keys longer than this, or spanning lines, are written as explicit "? " keys.
constexpr size_t kMaxSimpleKeyLength = 128;

unsigned char At(std::string_view s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

size_t Width(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

bool IsSpace(std::string_view s, size_t i) { return At(s, i) == ' '; }
bool IsBlank(std::string_view s, size_t i) { return At(s, i) == ' ' || At(s, i) == '\t'; }

bool IsBreak(std::string_view s, size_t i) {
  const unsigned char c = At(s, i);
  return c == '\r' || c == '\n' || (c == 0xC2 && At(s, i + 1) == 0x85) ||                  // NEL
         (c == 0xE2 && At(s, i + 1) == 0x80 && (At(s, i + 2) == 0xA8 || At(s, i + 2) == 0xA9));  // LS, PS
}

bool HasUnicodeLineBreak(std::string_view s) {
  return s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool IsBlankOrEnd(std::string_view s, size_t i) { return IsBlank(s, i) || IsBreak(s, i) || At(s, i) == 0; }

// Characters a YAML stream may hold as they are: tab and line feed aside, the
// printable BMP without surrogates, the byte order mark and U+FFFE/U+FFFF.
// Characters beyond the BMP count as unprintable and end up escaped.
bool IsPrintable(std::string_view s, size_t i) {
  const unsigned char c = At(s, i), c1 = At(s, i + 1), c2 = At(s, i + 2);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && c1 >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && c1 < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(c1 == 0xBB && c2 == 0xBF) && !(c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF)));
}

// The encoder looked for a byte order mark at the start of the text rather
// than at each character, so text that starts with one is escaped throughout.
bool StartsWithBom(std::string_view s) { return s.starts_with("\xEF\xBB\xBF"); }

enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// What a scalar's text allows, in block context.
struct ScalarTraits {
  bool multiline = false;
  bool plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

ScalarTraits Analyze(std::string_view v) {
  ScalarTraits t;
  if (v.empty()) {
    t.block_allowed = false;
    return t;
  }
  bool indicators = v.starts_with("---") || v.starts_with("...");
  bool line_breaks = false, special = false, tabs = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool preceded_by_whitespace = true, previous_space = false, previous_break = false;
  for (size_t i = 0, w = 0; i < v.size(); i += w) {
    w = Width(At(v, i));
    const bool followed_by_whitespace = i + w >= v.size() || IsBlank(v, i + w);
    const char c = v[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          indicators = true;
          break;
        case '?': case ':': case '-':
          if (followed_by_whitespace) indicators = true;
          break;
        default:
          break;
      }
    } else if ((c == ':' && followed_by_whitespace) || (c == '#' && preceded_by_whitespace)) {
      indicators = true;
    }
    if (c == '\t') {
      tabs = true;
    } else if (!IsPrintable(v, i)) {
      special = true;
    }
    if (IsSpace(v, i)) {
      if (i == 0) leading_space = true;
      if (i + w == v.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(v, i)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == v.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = IsBlankOrEnd(v, i);
  }
  t.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break || line_breaks || indicators) {
    t.plain_allowed = false;
  }
  if (trailing_space) t.block_allowed = false;
  if (break_space || space_break || tabs || special) {
    t.plain_allowed = false;
    t.single_quoted_allowed = false;
  }
  if (space_break || special) t.block_allowed = false;
  return t;
}

// --- Which texts would read back as something other than text --------------
// A text that the resolver of the encoder the files come from would take for
// a null, a flag, a number or a time is double-quoted, and so are the YAML 1.1
// sexagesimal numbers and yes/no flags that older readers still type.

Style TextStyle(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) return Style::kLiteral;
  if (yaml::Resolve(s).kind == yaml::ScalarKind::kText && !yaml::IsBase60Float(s) && !yaml::IsOldBool(s)) {
    return Style::kPlain;
  }
  return Style::kDoubleQuoted;
}

// --- Map key order -----------------------------------------------------------
// Keys sort "naturally": runs of digits compare as numbers and, where two
// keys first differ, a letter sorts after a non-letter unless a digit came
// just before. Letters are recognised exactly in ASCII and Latin-1 and by
// block elsewhere (punctuation, symbol and emoji blocks are not letters).

bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r < 0x100) return r == 0xAA || r == 0xB5 || r == 0xBA || (r >= 0xC0 && r != 0xD7 && r != 0xF7);
  const auto in = [r](char32_t lo, char32_t hi) { return r >= lo && r <= hi; };
  return !(in(0x0300, 0x036F) || in(0x2000, 0x2BFF) || in(0x3000, 0x3004) || in(0x3008, 0x3020) ||
           in(0xD800, 0xF8FF) || in(0xFE00, 0xFE6F) || in(0xFF00, 0xFF20) || in(0xFF3B, 0xFF40) ||
           in(0xFF5B, 0xFF65) || in(0xFFF0, 0xFFFF) || in(0x1F000, 0x1FAFF));
}

bool IsDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = At(s, i);
    const size_t w = std::min(Width(c), s.size() - i);
    char32_t r = w == 1 ? c : w == 2 ? (c & 0x1F) : w == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < w; ++k) r = (r << 6) | (At(s, i + k) & 0x3F);
    out += r;
    i += w;
  }
  return out;
}

}  // namespace

bool YamlKeyLess(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = Runes(a_text), b = Runes(b_text);
  bool digits = false;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      digits = IsDigitRune(a[i]);
      continue;
    }
    const bool al = IsLetterRune(a[i]), bl = IsLetterRune(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    // Neither is a letter: compare the digit runs from here as numbers
    // (wrapping as 64-bit integers do); a zero that continues a number begun
    // with a non-zero digit is not a leading zero.
    uint64_t an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && IsDigitRune(a[j]);) {
        if (a[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < a.size() && IsDigitRune(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && IsDigitRune(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

// --- The emitter ---------------------------------------------------------------
// Tracks the column, whether the last thing written was white space or
// indentation, and the indentation stack, and writes block collections and
// scalars in the layout preset files have always had.
class YamlEmitter::Impl {
 public:
  void BeginMapping(bool in_sequence) { PushIndent(false, in_sequence); }
  void EndMapping() { PopIndent(); }

  void BeginSequence() { PushIndent(false, false); }
  void SequenceItem() {
    WriteIndent();
    WriteIndicator("-", true, false, true);
  }
  void EndSequence() { PopIndent(); }
  void EmptySequence() {
    WriteIndicator("[", true, true, false);
    WriteIndicator("]", false, false, false);
  }
  void EmptyMapping() {
    WriteIndicator("{", true, true, false);
    WriteIndicator("}", false, false, false);
  }

  void Key(std::string_view key) {
    WriteIndent();
    if (!Analyze(key).multiline && key.size() <= kMaxSimpleKeyLength) {
      Scalar(key, TextStyle(key), /*simple_key=*/true, /*in_sequence=*/false);
      WriteIndicator(":", false, false, false);
      return;
    }
    WriteIndicator("?", true, false, true);
    Scalar(key, TextStyle(key), false, false);
    WriteIndent();
    WriteIndicator(":", true, false, true);
  }

  void Text(std::string_view value, bool in_sequence) { Scalar(value, TextStyle(value), false, in_sequence); }
  void Plain(std::string_view value, bool in_sequence) { Scalar(value, Style::kPlain, false, in_sequence); }

  std::string Finish() {
    indent_ = -1;
    WriteIndent();
    return std::move(out_);
  }

 private:
  void Put(char c) {
    out_ += c;
    ++column_;
  }
  void PutBreak() {
    out_ += '\n';
    column_ = 0;
    indention_ = true;
  }
  void Write(std::string_view s, size_t& i) {
    const size_t w = std::min(Width(At(s, i)), s.size() - i);
    out_.append(s.substr(i, w));
    ++column_;
    i += w;
  }
  void WriteIndent() {
    const int indent = std::max(indent_, 0);
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    while (column_ < indent) Put(' ');
    whitespace_ = true;
  }
  void WriteIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace, bool is_indention) {
    if (need_whitespace && !whitespace_) Put(' ');
    for (size_t i = 0; i < indicator.size();) Write(indicator, i);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }

  void PushIndent(bool flow, bool in_sequence) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kIndent : 0;
    } else if (in_sequence) {
      indent_ += 2;  // just past the "- "
    } else {
      indent_ = kIndent * ((indent_ + kIndent) / kIndent);
    }
  }
  void PopIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void Scalar(std::string_view value, Style style, bool simple_key, bool in_sequence) {
    const ScalarTraits t = Analyze(value);
    if (simple_key && t.multiline) style = Style::kDoubleQuoted;
    if (style == Style::kPlain && (!t.plain_allowed || (value.empty() && simple_key))) {
      style = Style::kSingleQuoted;
    }
    if (style == Style::kSingleQuoted && !t.single_quoted_allowed) style = Style::kDoubleQuoted;
    if (style == Style::kLiteral && (!t.block_allowed || simple_key)) style = Style::kDoubleQuoted;
    // U+2028/U+2029 inside quotes and blocks would be read back by a YAML 1.2
    // reader with the following indentation kept as text, so such text is
    // written with escapes.
    if ((style == Style::kSingleQuoted || style == Style::kLiteral) && HasUnicodeLineBreak(value)) {
      style = Style::kDoubleQuoted;
    }
    const int parent_indent = std::max(indent_, 0);
    PushIndent(true, in_sequence);
    switch (style) {
      case Style::kPlain: WritePlain(value); break;
      case Style::kSingleQuoted: WriteSingleQuoted(value); break;
      case Style::kDoubleQuoted: WriteDoubleQuoted(value); break;
      case Style::kLiteral: WriteLiteral(value, indent_ - parent_indent); break;
    }
    PopIndent();
  }

  // Plain and single-quoted text never holds a line break: such text is
  // written as a literal block or double-quoted.
  void WritePlain(std::string_view v) {
    if (!v.empty() && !whitespace_) Put(' ');
    for (size_t i = 0; i < v.size();) Write(v, i);
    if (!v.empty()) whitespace_ = false;
    indention_ = false;
  }

  void WriteSingleQuoted(std::string_view v) {
    WriteIndicator("'", true, false, false);
    for (size_t i = 0; i < v.size();) {
      if (v[i] == '\'') Put('\'');
      Write(v, i);
    }
    WriteIndicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void WriteDoubleQuoted(std::string_view v) {
    WriteIndicator("\"", true, false, false);
    const bool bom = StartsWithBom(v);
    for (size_t i = 0; i < v.size();) {
      if (!IsPrintable(v, i) || bom || IsBreak(v, i) || v[i] == '"' || v[i] == '\\') {
        const unsigned char c = At(v, i);
        const size_t w = std::min(Width(c), v.size() - i);
        char32_t r = w == 1 ? (c & 0x7F) : w == 2 ? (c & 0x1F) : w == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < w; ++k) r = (r << 6) + (At(v, i + k) & 0x3F);
        i += w;
        Put('\\');
        switch (r) {
          case 0x00: Put('0'); break;
          case 0x07: Put('a'); break;
          case 0x08: Put('b'); break;
          case 0x09: Put('t'); break;
          case 0x0A: Put('n'); break;
          case 0x0B: Put('v'); break;
          case 0x0C: Put('f'); break;
          case 0x0D: Put('r'); break;
          case 0x1B: Put('e'); break;
          case 0x22: Put('"'); break;
          case 0x5C: Put('\\'); break;
          case 0x85: Put('N'); break;
          case 0xA0: Put('_'); break;
          case 0x2028: Put('L'); break;
          case 0x2029: Put('P'); break;
          default: {
            const int digits = r <= 0xFF ? 2 : r <= 0xFFFF ? 4 : 8;
            Put(r <= 0xFF ? 'x' : r <= 0xFFFF ? 'u' : 'U');
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) Put("0123456789ABCDEF"[(r >> k) & 0x0F]);
          }
        }
      } else {
        Write(v, i);
      }
    }
    WriteIndicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  // `indentation` is how far the content sits to the right of the parent
  // node; it is stated in the header when the text starts with a space or a
  // line break, where a reader could not infer it.
  void WriteLiteral(std::string_view v, int indentation) {
    WriteIndicator("|", true, false, false);
    if (v.starts_with(' ') || v.starts_with('\n')) {
      const char hint[] = {static_cast<char>('0' + indentation), '\0'};
      WriteIndicator(hint, false, false, false);
    }
    // Chomping: "-" when the text does not end in a line break, "+" when it
    // ends in several (or is one), none for exactly one.
    std::string_view chomp;
    if (!v.ends_with('\n')) {
      chomp = "-";
    } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
      chomp = "+";
    }
    if (!chomp.empty()) WriteIndicator(chomp, false, false, false);
    whitespace_ = true;
    // A leading line break right after the header would be read as the
    // header's own end and lost; end the header on its own.
    if (v.starts_with('\n')) PutBreak();
    bool breaks = true;
    for (size_t i = 0; i < v.size();) {
      if (v[i] == '\n') {  // the only line break a literal block holds
        PutBreak();
        ++i;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        Write(v, i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  std::string out_;
  int column_ = 0;
  int indent_ = -1;
  std::vector<int> indents_;
  bool whitespace_ = true;  // the last character written was white space
  bool indention_ = true;   // only indentation so far on this line
};

YamlEmitter::YamlEmitter() : impl_(std::make_unique<Impl>()) {}
YamlEmitter::~YamlEmitter() = default;

void YamlEmitter::BeginMapping(bool in_sequence) { impl_->BeginMapping(in_sequence); }
void YamlEmitter::EndMapping() { impl_->EndMapping(); }
void YamlEmitter::EmptyMapping() { impl_->EmptyMapping(); }
void YamlEmitter::BeginSequence() { impl_->BeginSequence(); }
void YamlEmitter::SequenceItem() { impl_->SequenceItem(); }
void YamlEmitter::EndSequence() { impl_->EndSequence(); }
void YamlEmitter::EmptySequence() { impl_->EmptySequence(); }
void YamlEmitter::Key(std::string_view key) { impl_->Key(key); }
void YamlEmitter::Text(std::string_view value, bool in_sequence) { impl_->Text(value, in_sequence); }
void YamlEmitter::Plain(std::string_view value, bool in_sequence) { impl_->Plain(value, in_sequence); }
std::string YamlEmitter::Finish() { return impl_->Finish(); }

}  // namespace tidemill::presets
