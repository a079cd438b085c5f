/*
 * Pins the string helpers of the str namespace with tables of inputs and exact results, mostly at
 * the edges of UTF-8. Text is handled as bytes that may be malformed: trimming, splitting and case
 * mapping pass bad bytes through unchanged, while ToValidUTF8 replaces them. Split and Join are
 * also checked as a pair, as are ToValidUTF8 and IsValidUTF8. The tests share no state and can run
 * in any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidemill {
namespace {

// Trimming goes by whole code points from both ends, and a byte that does not decode counts as
// text. In " \xc2\xa0\xc2" the space and the two-byte no-break space are removed, then the lone
// \xc2 stops the trim and is kept.
TEST(TrimSpace, Semantics) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0x\u00a0", "x"},                    // no-break space
      {"\u3000x\u3000", "x"},                    // ideographic space
      {"\u0085\u2028x\u2029\u202f\u205f", "x"},  // NEL, line and paragraph separators
      {"\u2000\u200ax\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},        // zero-width space is not white space
      {"\ufeffx", "\ufeffx"},
      {" \xff x \xff ", "\xff x \xff"},          // invalid bytes stop the trim
      {" x\x80 ", "x\x80"},
      {"x\xc2", "x\xc2"},                        // truncated sequence at the end
      {" \xc2\xa0\xc2", "\xc2"},
      {"   ", ""},
      {"\u00a0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(str::TrimSpace(c.in), c.want) << c.in;
}

// The whole text must be one optional sign followed by decimal digits. Surrounding blanks, a
// second sign, or anything after the digits makes the call fail instead of returning the part read
// so far.
TEST(ParseInt, LikeAtoi) {
  struct {
    const char* in;
    bool ok;
    // The smallest value is written in the table as -9223372036854775807LL - 1 because the minus
    // sign is not part of a literal, and 9223372036854775808 does not fit in long long.
    long long want;
  } cases[] = {
      {"0", true, 0},
      {"5", true, 5},
      {"+5", true, 5},
      {"-0", true, 0},
      {"-42", true, -42},
      {"007", true, 7},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"-9223372036854775808", true, -9223372036854775807LL - 1},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
      {"--5", false, 0},
      {"+-5", false, 0},
      {"５", false, 0},  // full-width digit
  };
  for (const auto& c : cases) {
    // A marker that differs from the wanted values in the table, so a failed parse that still
    // writes its output, even a zero, is noticed.
    long long got = 12345;
    EXPECT_EQ(str::ParseInt(c.in, got), c.ok) << c.in;
    EXPECT_EQ(got, c.ok ? c.want : 12345) << c.in;  // untouched on failure
  }
}

TEST(Split, Semantics) {
  using V = std::vector<std::string>;
  // Adjacent separators produce an empty piece between them, so three commas give four pieces.
  EXPECT_EQ(str::Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // With a real separator, empty input still gives one empty piece. With an empty separator, as in
  // the last check of this test, it gives no pieces at all.
  EXPECT_EQ(str::Split("", ","), (V{""}));
  EXPECT_EQ(str::Split(",", ","), (V{"", ""}));
  EXPECT_EQ(str::Split("abc", ","), (V{"abc"}));
  EXPECT_EQ(str::Split("a::b::", "::"), (V{"a", "b", ""}));
  // An empty separator splits after each UTF-8 sequence.
  EXPECT_EQ(str::Split("aé日", ""), (V{"a", "é", "日"}));
  // A byte that is not valid UTF-8 becomes a piece of its own, so no input is lost.
  EXPECT_EQ(str::Split("a\xff", ""), (V{"a", "\xff"}));
  EXPECT_EQ(str::Split("", ""), V{});
}

TEST(Join, Semantics) {
  EXPECT_EQ(str::Join({}, ","), "");
  EXPECT_EQ(str::Join({"a"}, ","), "a");
  EXPECT_EQ(str::Join({"a", "", "b"}, ", "), "a, , b");
  // Joining with the separator used for the split restores the original text, which relies on
  // Split keeping empty pieces.
  EXPECT_EQ(str::Join(str::Split("x/y/z", "/"), "/"), "x/y/z");
}

TEST(ReplaceAll, Semantics) {
  EXPECT_EQ(str::ReplaceAll("a.b.c", ".", "/"), "a/b/c");
  // Matches are taken from the left and do not overlap: "aa" at index 0 becomes "b", the search
  // resumes at index 2, and the single "a" left there is copied.
  EXPECT_EQ(str::ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(str::ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(str::ReplaceAll("abc", "b", ""), "ac");
  EXPECT_EQ(str::ReplaceAll("", "a", "b"), "");
  // An empty pattern matches before each UTF-8 sequence and at the end.
  EXPECT_EQ(str::ReplaceAll("aé", "", "-"), "-a-é-");
  EXPECT_EQ(str::ReplaceAll("", "", "-"), "-");
}

// A broken sequence gives one U+FFFD per byte, not one per sequence: the cut-short "\xe2\x82"
// turns into two. The literal "a\xff" "b" is split because a hex escape takes in as many hex
// digits as follow, and b is one.
TEST(ToValidUTF8, ReplacesEachBadByte) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain é 日本 🎉", "plain é 日本 🎉"},
      {"a\xff" "b", "a\uFFFDb"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},          // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF itself
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str::ToValidUTF8(c.in), c.want) << c.in;
    // Ties the two functions together: a text is valid exactly when the replacement leaves it
    // unchanged.
    EXPECT_EQ(str::IsValidUTF8(c.in), c.in == c.want) << c.in;
    EXPECT_TRUE(str::IsValidUTF8(str::ToValidUTF8(c.in)));
  }
}

// Values are trimmed before the test for emptiness, with the same Unicode white space as
// TrimSpace, so a lone no-break space is skipped. If no value is left the result is an empty
// string.
TEST(FirstNonEmpty, ReturnsTheFirstNonBlankValueTrimmed) {
  EXPECT_EQ(str::FirstNonEmpty({}), "");
  EXPECT_EQ(str::FirstNonEmpty({"", "  ", "\t\n"}), "");
  EXPECT_EQ(str::FirstNonEmpty({" ", ""}), "");
  EXPECT_EQ(str::FirstNonEmpty({" ", " a ", "b"}), "a");
  EXPECT_EQ(str::FirstNonEmpty({"", " \u00a0", " b ", "c"}), "b");
  EXPECT_EQ(str::FirstNonEmpty({"x", "y"}), "x");
  EXPECT_EQ(str::FirstNonEmpty({"\u00a0", "z"}), "z");
}

TEST(CaseHelpers, ToLowerUnicodeMapsEveryScript) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"MiXeD 720P", "mixed 720p"},
      {"\u00c9T\u00c9 \u00dcBER", "\u00e9t\u00e9 \u00fcber"},  // Latin-1 letters
      {"\u0391\u0392\u0393", "\u03b1\u03b2\u03b3"},            // Greek
      {"\u0416\u0443\u043a", "\u0436\u0443\u043a"},            // Cyrillic
      {"\u65e5\u672c", "\u65e5\u672c"},                          // no case
      {"A\xff" "B", "a\xff" "b"},                                // invalid bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(str::ToLowerUnicode(c.in), c.want) << c.in;
}

// These helpers change only the letters A to Z and a to z. É passes through as it is, unlike in
// ToLowerUnicode.
TEST(CaseHelpers, AsciiOnly) {
  EXPECT_EQ(str::ToLower("MiXeD 720P É"), "mixed 720p É");
  EXPECT_EQ(str::ToUpper("vod é"), "VOD é");
  EXPECT_TRUE(str::EqualFold("VOD", "vod"));
  EXPECT_TRUE(str::EqualFold("", ""));
  EXPECT_FALSE(str::EqualFold("vod", "vods"));
  EXPECT_FALSE(str::EqualFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
  EXPECT_TRUE(str::HasPrefix("s3://bucket", "s3://"));
  EXPECT_TRUE(str::HasSuffix("a.m3u8", ".m3u8"));
  EXPECT_TRUE(str::Contains("abc", ""));
  EXPECT_FALSE(str::Contains("abc", "d"));
}

// The two forms differ only in the quotes: XML gets the named &quot; and &apos;, HTML the numeric
// &#34; and &#39;. Existing entities are not recognised, so escaping "&amp;" gives "&amp;amp;" and
// text must be escaped just once.
TEST(Escape, MarkupFormsOfXmlAndHTML) {
  struct {
    std::string in, xml, html;
  } cases[] = {
      {"", "", ""},
      {"plain é", "plain é", "plain é"},
      {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;",
       "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str::XmlEscape(c.in), c.xml) << c.in;
    EXPECT_EQ(str::EscapeHTML(c.in), c.html) << c.in;
  }
}

}  // namespace
}  // namespace tidemill
