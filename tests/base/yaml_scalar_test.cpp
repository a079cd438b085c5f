#include "base/yaml_scalar.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tidemill::yaml {
namespace {

using K = ScalarKind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The narrower rules a caller may ask for.
constexpr ResolveOptions kNarrow{.underscores_after_point = false, .sign_after_base_prefix = false};

struct ResolveCase {
  std::string text;
  ScalarKind kind;
  // The value of its kind: 1/0 for a flag, the number otherwise.
  double f = 0;
  int64_t i = 0;
  uint64_t u = 0;
  // The kind under kNarrow, where it differs.
  std::optional<ScalarKind> narrow_kind = std::nullopt;
};

ResolveCase Null(std::string t) { return {std::move(t), K::kNull}; }
ResolveCase Text(std::string t) { return {std::move(t), K::kText}; }
ResolveCase Time(std::string t) { return {std::move(t), K::kTimestamp}; }
ResolveCase Flag(std::string t, bool b) { return {std::move(t), K::kBool, b ? 1.0 : 0.0}; }
ResolveCase Int(std::string t, int64_t i) { return {std::move(t), K::kInt, 0, i}; }
ResolveCase Uint(std::string t, uint64_t u) { return {std::move(t), K::kUint, 0, 0, u}; }
ResolveCase Float(std::string t, double f) { return {std::move(t), K::kFloat, f}; }
ResolveCase NarrowText(ResolveCase c) {
  c.narrow_kind = K::kText;
  return c;
}

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

void ExpectValue(const ResolveCase& c, const Scalar& got) {
  switch (c.kind) {
    case K::kBool:
      EXPECT_EQ(got.b, c.f != 0);
      break;
    case K::kInt:
      EXPECT_EQ(got.i, c.i);
      break;
    case K::kUint:
      EXPECT_EQ(got.u, c.u);
      break;
    case K::kFloat:
      if (std::isnan(c.f)) {
        EXPECT_TRUE(std::isnan(got.f)) << got.f;
      } else {
        EXPECT_EQ(got.f, c.f);
      }
      break;
    default:
      break;
  }
}

TEST_P(ResolveTest, Case) {
  const ResolveCase& c = GetParam();
  const Scalar got = Resolve(c.text);
  ASSERT_EQ(got.kind, c.kind);
  ExpectValue(c, got);

  const Scalar narrow = Resolve(c.text, kNarrow);
  ASSERT_EQ(narrow.kind, c.narrow_kind.value_or(c.kind));
  if (!c.narrow_kind) ExpectValue(c, narrow);
}

INSTANTIATE_TEST_SUITE_P(
    Yaml, ResolveTest,
    ::testing::Values(
        // Named values, in exactly these spellings.
        Null(""), Null("~"), Null("null"), Null("Null"), Null("NULL"), Text("nULL"), Text("nil"),
        Flag("true", true), Flag("True", true), Flag("TRUE", true), Flag("false", false), Flag("False", false),
        Flag("FALSE", false), Text("tRUE"), Text("yes"), Text("on"), Text("y"),
        Float(".inf", kInf), Float("+.Inf", kInf), Float("-.INF", -kInf), Float(".NaN", kNaN), Text("+.nan"),
        Text("inf"), Text(".Inf0"),
        // Integers: sign, base prefixes in either case, a bare leading 0 for octal.
        Int("123", 123), Int("-5", -5), Int("+7", 7), Int("0", 0), Int("-0", 0), Int("0x1F", 31), Int("0X1f", 31),
        Int("0o17", 15), Int("0O17", 15), Int("017", 15), Int("0b101", 5), Int("0B11", 3), Int("-0b101", -5),
        Int("-0x10", -16), Int("+0o7", 7),
        // '_' may stand anywhere after the first character: the number is read without them.
        Int("1_000", 1000), Int("1__0", 10), Int("1_", 1), Int("0x_1f", 31), Int("-_5", -5), Text("_1"),
        // The 64-bit edges: past int64 a number is unsigned, past uint64 a float.
        Int("9223372036854775807", INT64_MAX), Uint("9223372036854775808", 9223372036854775808ULL),
        Uint("18446744073709551615", UINT64_MAX), Float("18446744073709551616", 18446744073709551616.0),
        Int("-9223372036854775808", INT64_MIN), Float("-9223372036854775809", -9223372036854775809.0),
        Uint("0x8000000000000000", 0x8000000000000000ULL), Text("0x10000000000000000"),
        Uint("0b" + std::string(64, '1'), UINT64_MAX),
        // Not octal, but a well-formed float.
        Float("08", 8), Float("09.5", 9.5),
        // Floats.
        Float("1.5", 1.5), Float("1.", 1), Float("-1.5e+3", -1500), Float("1e3", 1000), Float("1E3", 1000),
        Float("+.5", 0.5), Float("-.5_5", -0.55), Float("1e-400", 0), Text("1e400"), Text("1e"), Text("1.2.3"),
        Text("1e3.5"), Text("0x1p4"),
        // A leading point goes to the full float parser, where the narrow rules take no '_'.
        Float(".5", 0.5), Float(".5e1", 5), Float(".5E-1", 0.05), NarrowText(Float(".5_5", 0.55)),
        NarrowText(Float(".1e1_0", 1e9)), Text("._5"), Text(".5_"), Text(".5__"), Text("."), Text(".."),
        Text("..5"), Text(".5."), Text(".e5"), Text(".5e"), Text(".1e400"), Text(".x"),
        // A sign after "0b"/"0o" gets through the explicit-base fallback only.
        NarrowText(Int("0b-1", -1)), NarrowText(Int("0b+11", 3)), NarrowText(Int("0o+7", 7)),
        NarrowText(Int("0o-17", -15)), Text("-0b-1"), Text("0x-1"), Text("0b"), Text("0o"), Text("0x"),
        Text("0b2"), Text("0o8"),
        // Times: a real day, then an optional clock with a fraction and a zone.
        Time("2001-01-01"), Time("2001-1-1"), Time("2000-02-29"), Text("1900-02-29"), Text("2001-02-30"),
        Text("2001-13-01"), Time("2001-01-01T10:00:00Z"), Time("2001-01-01t1:2:3.123456789+01:00"),
        Time("2001-01-01T10:00:00,5-05:30"), Time("2001-1-1 1:2:3.5"), Time("2001-01-01   10:00:00"),
        Text("2001-01-01T10:00:00"), Text("2001-01-01T24:00:00Z"), Text("2001-01-01 10:00:00Z"),
        Text("2001-01-01T10:00:00+0100"), Text("201-01-01"),
        // Everything else is text.
        Text("abc"), Text("720p"), Text("v1.2.3"), Text("+"), Text("-"), Text("1:20"), Text("1-2"),
        Text("12 34"), Text("0x1g")));

struct NumberCase {
  std::string text;
  int base;
  std::optional<int64_t> as_int;    // nullopt: fails with int_error
  std::optional<uint64_t> as_uint;  // nullopt: fails with uint_error
  NumberError int_error = NumberError::kSyntax;
  NumberError uint_error = NumberError::kSyntax;
};

TEST(ParseNumberTest, Forms) {
  constexpr auto kRange = NumberError::kRange;
  const NumberCase cases[] = {
      {"0", 0, 0, 0},
      {"19", 0, 19, 19},
      {"0x10", 0, 16, 16},
      {"0X1f", 0, 31, 31},
      {"017", 0, 15, 15},
      {"0o17", 0, 15, 15},
      {"0b11", 0, 3, 3},
      {"-0x10", 0, -16, std::nullopt},
      {"+5", 0, 5, std::nullopt},
      // '_' only between digits (a prefix counts as one), and only in base 0.
      {"1_9", 0, 19, 19},
      {"0x_1f", 0, 31, 31},
      {"-1_000", 0, -1000, std::nullopt},
      // Explicit bases.
      {"z", 36, 35, 35},
      {"-101", 2, -5, std::nullopt},
      // The 64-bit edges; overflow is reported as soon as it is known.
      {"9223372036854775807", 0, INT64_MAX, 9223372036854775807ULL},
      {"9223372036854775808", 0, std::nullopt, 9223372036854775808ULL, kRange},
      {"-9223372036854775808", 0, INT64_MIN, std::nullopt},
      {"-9223372036854775809", 0, std::nullopt, std::nullopt, kRange},
      {"18446744073709551615", 0, std::nullopt, UINT64_MAX, kRange},
      {"18446744073709551616", 0, std::nullopt, std::nullopt, kRange, kRange},
      {"99999999999999999999x", 0, std::nullopt, std::nullopt, kRange, kRange},
      {"1_8446744073709551616", 0, std::nullopt, std::nullopt, kRange, kRange},
  };
  // One check for both parsers: the value, or the failure and its kind.
  const auto expect = [](const auto& got, const auto& want, NumberError want_error) {
    if (want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), want_error);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " base " + std::to_string(c.base));
    expect(ParseInt(c.text, c.base), c.as_int, c.int_error);
    expect(ParseUint(c.text, c.base), c.as_uint, c.uint_error);
  }
  // Malformed for both: '_' not between digits or outside base 0, a prefix in
  // an explicit base, a base out of range, stray signs, spaces and points.
  const std::pair<std::string, int> malformed[] = {
      {"1__9", 0}, {"_19", 0}, {"19_", 0}, {"1_9", 10}, {"0x10", 16}, {"1", 1}, {"1", 37}, {"", 0},
      {"+", 0},    {"-", 0},   {"0x", 0},  {"08", 0},   {"0b2", 0},   {"1.5", 0}, {" 1", 0}, {"+-1", 0}};
  for (const auto& [text, base] : malformed) {
    SCOPED_TRACE(text + " base " + std::to_string(base));
    expect(ParseInt(text, base), std::optional<int64_t>(), NumberError::kSyntax);
    expect(ParseUint(text, base), std::optional<uint64_t>(), NumberError::kSyntax);
  }
}

TEST(OldYamlFormsTest, Base60Floats) {
  const struct {
    const char* text;
    bool base60;
  } cases[] = {
      {"1:20", true},     {"-3:25:45", true}, {"+1:2", true},    {"190:20:30.15", true}, {"1_0:20", true},
      {"1:20.", true},    {"1:20.5_0", true}, {"1:60", false},   {"1:123", false},       {"1:", false},
      {":20", false},     {"1", false},       {"a:20", false},   {"1:20:x", false},      {"_1:20", false},
      {"1:5:", false},    {"1.5:20", false},  {"1:2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBase60Float(c.text), c.base60) << c.text;
}

TEST(OldYamlFormsTest, Flags) {
  for (const char* word : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO", "off", "Off",
                           "OFF"}) {
    EXPECT_TRUE(IsOldBool(word)) << word;
  }
  for (const char* word : {"", "yES", "oN", "true", "nO", "of", "yess", " y"}) EXPECT_FALSE(IsOldBool(word)) << word;
}

}  // namespace
}  // namespace tidemill::yaml
