/*
 * Fixes the exact text that the textform functions produce for quoted strings, floating-point
 * numbers and percent-escaped URL parts, and checks that runes survive decoding and encoding. The
 * expected strings are compared byte for byte, so a change in exponent width, hex case or escape
 * style fails here. Number formatting is tried at the values where fixed notation gives way to an
 * exponent.
 */
#include "base/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tidemill::textform {
namespace {

TEST(QuoteTest, EscapesWhatWouldBreakALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"line\nnext\r\t", "\"line\\nnext\\r\\t\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f\x1b", "\"\\x7f\\x1b\""},
      {"caf\xc3\xa9 <&>", "\"caf\xc3\xa9 <&>\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      // Neither the no-break space nor the soft hyphen counts as printable.
      {"a\xc2\xa0" "b\xc2\xad", "\"a\\u00a0b\\u00ad\""},
      {"\xc2\xa1\xc3\xbf", "\"\xc2\xa1\xc3\xbf\""},
      {"\xe2\x82\xac \xf0\x9f\x8e\xb5", "\"\xe2\x82\xac \xf0\x9f\x8e\xb5\""},
      // A cut-short sequence and a surrogate are escaped byte by byte.
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"'single'", "\"'single'\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(Quote(tc.in), tc.out) << tc.in;
}

// DecodeRune returns the number of bytes read and hands back the code point through its last
// argument. For c3 a9 the low five bits of the first byte give 3, shifted left by six that is
// 0xc0, and the low six bits of the second add 0x29, which makes 0xe9.
TEST(RuneTest, DecodesValidUTF8AndRefusesTheRest) {
  struct Case {
    std::string in;
    size_t len;  // 0: invalid
    char32_t rune;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xf0\x9f\x8e\xb5", 4, 0x1f3b5},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x80\xaf", 0, 0},      // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\x80", 0, 0},              // continuation byte alone
      {"\xe2\x82", 0, 0},          // cut short
      {"\xc3(", 0, 0},             // bad continuation
      {"\xff", 0, 0},
  };
  for (const auto& tc : cases) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(tc.in, 0, r), tc.len) << tc.in;
    if (tc.len != 0) {
      EXPECT_EQ(r, tc.rune) << tc.in;
      // Encoding the decoded rune must restore the input bytes, so both directions agree on the
      // shortest form.
      std::string back;
      AppendRune(back, r);
      EXPECT_EQ(back, tc.in);
    }
  }
  char32_t r = 0;
  // A position at the end of the text is allowed and gives 0, the same result as an invalid
  // sequence.
  EXPECT_EQ(DecodeRune("ab", 2, r), 0u);
  // The returned length counts from the given position, not from the start of the text: two bytes
  // for é, although it ends at index 3.
  EXPECT_EQ(DecodeRune("a\xc3\xa9", 1, r), 2u);
  EXPECT_EQ(r, 0xe9u);
}

// The digits are the fewest that read back as the same double, so no precision is passed. The
// exponent has a sign and at least two digits in the 'e' and 'g' forms, and 'f' writes none even
// for 1e21.
TEST(FormatFloatTest, ShortestDigitsInEachForm) {
  struct Case {
    double f;
    const char* e;
    const char* f_form;
    const char* g;
  };
  const Case cases[] = {
      {0, "0e+00", "0", "0"},
      {1, "1e+00", "1", "1"},
      {-2.5, "-2.5e+00", "-2.5", "-2.5"},
      {0.1, "1e-01", "0.1", "0.1"},
      {0.0001, "1e-04", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "1e-05"},
      {123456, "1.23456e+05", "123456", "123456"},
      {1e6, "1e+06", "1000000", "1e+06"},
      {1234567.5, "1.2345675e+06", "1234567.5", "1.2345675e+06"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {1e-7, "1e-07", "0.0000001", "1e-07"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatFloat(tc.f, 'e'), tc.e) << tc.f;
    EXPECT_EQ(FormatFloat(tc.f, 'f'), tc.f_form) << tc.f;
    EXPECT_EQ(FormatFloat(tc.f, 'g'), tc.g) << tc.f;
  }
  // Non-finite values ignore the form, and positive infinity carries an explicit plus sign.
  for (char form : {'e', 'f', 'g'}) {
    EXPECT_EQ(FormatFloat(std::nan(""), form), "NaN");
    EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity(), form), "+Inf");
    EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity(), form), "-Inf");
  }
  // The longest fixed forms still come out whole.
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::max(), 'f').size(), 309u);
  // The smallest denormal is about 4.94e-324, for which the single digit 5 is enough. It stands at
  // decimal place 324, hence 323 zeros before it.
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::denorm_min(), 'f'), "0." + std::string(323, '0') + "5");
}

// The size of the number picks the notation, not the count of its digits: 1234567 needs an
// exponent, while 0.1 + 0.2 stays fixed with all 17 digits. The values on both sides of each limit
// are listed, 0.0001 with 0.00001 and 999999 with 1000000.
TEST(FormatFloatTest, GFormUsesExponentBelow1eMinus4AndFrom1e6) {
  struct Case {
    double f;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0"},
                                         {42, "42"},
                                         {0.5, "0.5"},
                                         {123456, "123456"},
                                         {999999, "999999"},
                                         {1000000, "1e+06"},
                                         {1234567, "1.234567e+06"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {0.000123, "0.000123"},
                                         {-7.25, "-7.25"},
                                         {1e21, "1e+21"},
                                         {1e100, "1e+100"},
                                         {0.1 + 0.2, "0.30000000000000004"},
                                         {9781234567897, "9.781234567897e+12"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"},
                                         {std::numeric_limits<double>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(FormatFloat(c.f, 'g'), c.want) << c.f;
  }
}

// Fixed notation runs from 0.000001 up to, but not including, 1e21, which is wider than the 'g'
// form. A negative exponent is not padded here: 1e-7 stays "1e-7" where FormatFloat writes
// "1e-07".
TEST(FormatFloatTest, JSONFormSwitchesToExponentOutsideItsRange) {
  struct Case {
    double f;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},           {100, "100"},       {-0.5, "-0.5"},           {0.000001, "0.000001"},
      {1e-7, "1e-7"},     {-1.5e-10, "-1.5e-10"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1.25e300, "1.25e+300"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatJSONFloat(tc.f), tc.want) << tc.f;
}

// The two escapes treat a space and the bytes $&+:=@ differently. A query value writes a space as
// "+", so a real plus has to become %2B there, while a path segment keeps the plus and writes %20.
// A slash is escaped in both, and é is escaped per byte as %C3%A9, in uppercase hex.
TEST(EscapeTest, PathSegmentAndQueryValue) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {",;", "%2C%3B", "%2C%3B"},
      {"..", "..", ".."},
      {"é", "%C3%A9", "%C3%A9"},
      {"%", "%25", "%25"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(PathEscape(tc.in), tc.path) << tc.in;
    EXPECT_EQ(QueryEscape(tc.in), tc.query) << tc.in;
  }
}

// The second argument lists extra bytes to leave alone. With "/" a whole path keeps its
// separators, and with an empty list the slash becomes %2F.
TEST(EscapeTest, KeepsOnlyUnreservedAndTheNamedBytes) {
  EXPECT_EQ(PercentEscape("titles/a b+c~.mp4", "/"), "titles/a%20b%2Bc~.mp4");
  EXPECT_EQ(PercentEscape("titles/a b", ""), "titles%2Fa%20b");
  // A zero byte is escaped even when it is in the list of kept bytes. Both strings need explicit
  // lengths, or they would end at the zero.
  EXPECT_EQ(PercentEscape(std::string("a\0b", 3), std::string("\0", 1)), "a%00b");
}

}  // namespace
}  // namespace tidemill::textform
