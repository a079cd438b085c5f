/*
 * Turns values into the text forms the service writes and decodes the UTF-8 they rest on.
 * DecodeRune is the strict reader and AppendRune its inverse; Quote uses both to copy printable
 * runes and escape the others. Float texts come from std::to_chars, with FormatFloat choosing the
 * notation and FormatJSONFloat adjusting its result. Percent escapes work on bytes, not runes, so
 * they accept invalid UTF-8 as well.
 */
#include "base/text_form.h"

#include <charconv>
#include <cmath>

namespace tidemill::textform {

namespace {

// Quote writes its escapes in lower case, PercentEscape in upper case.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest digit to the lowest at a fixed width: 0x85 with four digits gives
  // "0085". Bits above that width are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xf]);
}

// Whether a character prints as itself in a quoted text: the ASCII graphic
// characters and blank, Latin-1 from U+00A1 except the soft hyphen, and
// everything past U+00FF (taken as printable without a table).
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r < 0x100) return r > 0xa0 && r != 0xad;
  return true;
}

}  // namespace

size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t n;
  char32_t r;
  char32_t min;
  // The lead byte gives the length and its payload bits; `min` is the smallest value that needs
  // that length. `rune` stays unwritten whenever 0 is returned.
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut short by the end of the text is not read past
  // it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms: the bytes C0 80 decode to 0, below the minimum 0x80 of a two-byte
  // sequence.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

// Takes the shortest form that holds the value. The range is not checked here, so callers must
// pass at most U+10FFFF.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Advanced before the branches below, as two of them leave through `continue`.
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Four digits suffice for the rest: the runes that reach this point are U+0080 to U+00A0
        // and U+00AD.
        if (r < 0x20 || r == 0x7f) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else {
          out += "\\u";
          AppendHex(out, r, 4);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double f, char format) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation of the smallest subnormal takes some 330 characters.
  char buf[512];
  if (format == 'g') {
    // Written in exponent form first, just to learn the exponent: 123456 has 5 and goes on to
    // fixed notation, 1234567 has 6 and is returned as "1.234567e+06".
    auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    // The shortest digits decide the decimal exponent.
    int exp = 0;
    const std::string_view digits = text.substr(text.find('e') + 1);
    // std::from_chars accepts a minus but no leading plus, so a "+" is stepped over.
    std::from_chars(digits.data() + (digits.front() == '+' ? 1 : 0), digits.data() + digits.size(), exp);
    if (f != 0 && (exp < -4 || exp >= 6)) return std::string(text);
    format = 'f';
  }
  const auto form = format == 'e' ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, f, form);
  return std::string(buf, res.ptr);
}

std::string FormatJSONFloat(double f) {
  const double a = std::fabs(f);
  // Zero is excluded so that it is written "0" and not in exponent form.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string s = FormatFloat(f, exp ? 'e' : 'f');
  if (exp) {
    // The JSON form drops the leading zero of a one-digit negative
    // exponent: 1e-7, not 1e-07.
    const size_t n = s.size();
    // In "1e-07" the "e" is fourth from the end, so the "0" goes; "1e-10" has a "1" in that place
    // and stays. Positive exponents start at 21 and have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string PercentEscape(std::string_view s, std::string_view keep, bool space_plus) {
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 as a table index.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    // `keep` is looked at before the blank rule, so a blank listed there stays a blank. A zero
    // byte is escaped even if `keep` holds one.
    if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) { return PercentEscape(s, "$&+:=@"); }

// "+" must not be kept here as PathEscape keeps it: it stands for a blank, so a real plus becomes
// "%2B".
std::string QueryEscape(std::string_view s) { return PercentEscape(s, "", true); }

}  // namespace tidemill::textform
