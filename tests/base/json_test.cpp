/*
 * Checks the JSON layer in both directions, largely by comparing whole strings. Tables of values
 * go through Dump to fix the written form. Record types describe themselves in a Fields template,
 * which the writing calls (ToText, ToFileText, ToJson) and the reading calls (FromText, FromJson)
 * both work from. Reading tests compare exact error messages, so a change of wording fails here.
 * The last part covers size and depth limits, using a helper thread with a chosen stack size.
 * Tests share the record types but no changing state.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidemill {
namespace {

using json::Json;

// ---------------------------------------------------------------------------
// Dump: the service's one written form of every kind of value.

struct DumpCase {
  // Becomes the suffix of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // The C++ type of the initializer picks the stored kind: 100.0 is held as a double and 42 as a
  // signed integer, yet both are written without a decimal point.
  Json value;
  const char* want;
};

class DumpNumberTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpNumberTest, WritesTheShortestForm) {
  EXPECT_EQ(json::Dump(GetParam().value), GetParam().want);
}

// Doubles use the fewest digits that read back to the same value. From 0.000001 up to below 1e21
// they are written in plain notation: 1e20 comes out as 21 digits, while 1e21 and 1e-7 switch to
// an exponent. The 64-bit integers are written in full, without passing through a double.
INSTANTIATE_TEST_SUITE_P(
    Forms, DumpNumberTest,
    ::testing::Values(DumpCase{"zero", 0.0, "0"}, DumpCase{"negative_zero", -0.0, "-0"},
                      DumpCase{"whole", 100.0, "100"}, DumpCase{"half", 2.5, "2.5"},
                      DumpCase{"tenth", 0.1, "0.1"}, DumpCase{"negative", -1.25, "-1.25"},
                      DumpCase{"large_fixed", 1e20, "100000000000000000000"},
                      DumpCase{"exp_threshold", 1e21, "1e+21"}, DumpCase{"big_exp", 1e100, "1e+100"},
                      DumpCase{"max_double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                      DumpCase{"small_fixed", 0.000001, "0.000001"}, DumpCase{"small_exp", 1e-7, "1e-7"},
                      DumpCase{"small_exp_fraction", 1.5e-10, "1.5e-10"},
                      DumpCase{"denormal", 5e-324, "5e-324"}, DumpCase{"long_whole", 123456789.0, "123456789"},
                      DumpCase{"shortest", 1.0 / 3.0, "0.3333333333333333"},
                      DumpCase{"int64_max", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
                      DumpCase{"int64_min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
                      DumpCase{"uint64_max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
                      DumpCase{"int", 42, "42"}, DumpCase{"true", true, "true"}, DumpCase{"null", nullptr, "null"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StringCase {
  const char* name;
  // A std::string and not a char pointer, so that the case with a NUL byte can give its length of
  // 3.
  std::string in;
  const char* want;
};

class DumpStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(DumpStringTest, Escapes) {
  EXPECT_EQ(json::Dump(Json(GetParam().in)), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DumpStringTest,
    ::testing::Values(
        StringCase{"plain", "abc", R"("abc")"}, StringCase{"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        StringCase{"quote_backslash", "\"\\", R"("\"\\")"}, StringCase{"slash_kept", "a/b", R"("a/b")"},
        StringCase{"newline_return_tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        StringCase{"backspace_formfeed", "\b\f", R"("\b\f")"},
        StringCase{"other_controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        StringCase{"delete_raw", "\x7f", "\"\x7f\""},
        StringCase{"line_separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"multibyte_kept", "é日本🎉", "\"é日本🎉\""},
        StringCase{"replacement_char_kept", "\uFFFD", "\"\uFFFD\""},
        StringCase{"invalid_byte", "a\xff" "b", R"("a\ufffdb")"},
        StringCase{"lone_continuation", "\x80", R"("\ufffd")"},
        StringCase{"truncated_sequence", "\xe2\x82" "x", R"("\ufffd\ufffdx")"},
        StringCase{"truncated_at_end", "x\xf0\x9f\x8e", R"("x\ufffd\ufffd\ufffd")"},
        StringCase{"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
        StringCase{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"beyond_unicode", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain text is skipped over eight bytes at a time: a byte or rune to
// escape is found wherever it falls against those blocks, and the text on
// both sides of it is kept.
TEST(JsonDump, EscapesFoundAtEveryOffset) {
  // The second half of each pair is what must appear between the quotes. The space, the delete
  // byte and é come out unchanged; they guard against escaping too much.
  const std::pair<std::string, std::string> cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"é", "é"},
      {"\xff", R"(\ufffd)"},
      {"\u2028", R"(\u2028)"},
      {"<\xe2\x82", R"(\u003c\ufffd\ufffd)"},
  };
  for (const auto& [in, want] : cases) {
    // Offsets 0 to 17 cover two blocks of eight and the start of a third. The text around the
    // input is 20 bytes in total, so the offset shifts while the length stays the same.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a');
      const std::string after(20 - at, 'b');
      // The filler uses a before and b after, so a byte that is lost, doubled or moved across the
      // escape changes the result.
      EXPECT_EQ(json::Dump(Json(before + in + after)), "\"" + before + want + after + "\"")
          << "escape of " << want << " at " << at;
    }
  }
}

TEST(JsonDump, KeysAreEscapedLikeValues) {
  Json o = Json::object();
  // One key covers both rules for strings: the HTML characters are escaped and the invalid byte is
  // replaced.
  o["<k>\xff"] = 1;
  EXPECT_EQ(json::Dump(o), R"({"\u003ck\u003e\ufffd":1})");
}

TEST(JsonDump, OrderedKeepsInsertionAndPlainSorts) {
  Json ordered = Json::object();
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(json::Dump(ordered), R"({"b":1,"a":2})");

  // The plain nlohmann type keeps its objects sorted by key, so b was inserted first but is
  // written second. Dump follows whichever order the value itself has.
  nlohmann::json sorted = nlohmann::json::object();
  sorted["b"] = 1;
  sorted["a"] = 2.0;
  // A braced list of pairs that begin with a string becomes an object in this library, not an
  // array.
  sorted["c"] = {{"z", "<"}, {"y", nullptr}};
  EXPECT_EQ(json::Dump(sorted), R"({"a":2,"b":1,"c":{"y":null,"z":"\u003c"}})");
}

TEST(JsonDump, CompactAndIndentedForms) {
  Json doc = Json::object();
  doc["a"] = Json::array();
  doc["b"] = Json::object();
  // The arrays and objects are named explicitly, because a bare braced list would leave the
  // library to choose between the two.
  doc["c"] = Json::array({1, Json::object({{"d", nullptr}, {"e", Json::array({true})}})});
  doc["f"] = "x";
  EXPECT_EQ(json::Dump(doc), R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true]}],"f":"x"})");
  // The file form: two spaces a level, no trailing newline, empty containers stay closed.
  EXPECT_EQ(json::Dump(doc, true),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"e\": [\n"
            "        true\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"f\": \"x\"\n"
            "}");
  // With indenting on, values that hold nothing to indent come out just as in the compact form.
  EXPECT_EQ(json::Dump(Json::object(), true), "{}");
  EXPECT_EQ(json::Dump(Json::array(), true), "[]");
  EXPECT_EQ(json::Dump(Json("s"), true), R"("s")");
}

// ---------------------------------------------------------------------------
// Records.

struct Inner {
  static constexpr const char* kTypeName = "Inner";
  std::string x;
  int64_t n = 0;
  // A template, so the same list of keys serves the visitor that writes and the one that reads.
  // The order of the calls is the order of the written keys, and a member left out here would be
  // neither written nor read.
  template <class V>
  void Fields(V& v) {
    v("x", x);
    v("n", n, json::kOmitEmpty);
  }
};

// Every supported type, every key always written.
struct AllAlways {
  static constexpr const char* kTypeName = "AllAlways";
  // The starting values of these members show up in the expected text of the zero-value test, so a
  // new field here also needs its key there.
  std::string s;
  bool b = false;
  int64_t i = 0;
  int32_t i32 = 0;
  uint64_t u = 0;
  uint16_t u16 = 0;
  double d = 0;
  std::vector<std::string> list;
  std::map<std::string, int64_t> m;
  // Present and absent differ for this one: an unset optional is written as null, while the plain
  // record below is written as an object even when its members are empty.
  std::optional<Inner> ptr;
  Inner inner;
  std::vector<Inner> items;
  // Holds any JSON value and starts out as null.
  Json any;
  Time t;
  std::optional<Time> opt_t;
  template <class V>
  void Fields(V& v) {
    v("s", s);
    v("b", b);
    v("i", i);
    v("i32", i32);
    v("u", u);
    v("u16", u16);
    v("d", d);
    v("list", list);
    v("m", m);
    v("ptr", ptr);
    v("inner", inner);
    v("items", items);
    v("any", any);
    v("t", t);
    v("opt_t", opt_t);
  }
};

// Every supported type, every key omitted when empty.
struct AllOmit {
  static constexpr const char* kTypeName = "AllOmit";
  std::string s;
  bool b = false;
  int64_t i = 0;
  int32_t i32 = 0;
  uint64_t u = 0;
  double d = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> m;
  std::optional<Inner> ptr;
  Json any;
  std::optional<Time> opt_t;
  Time t;  // never empty, even at zero
  Inner inner;
  template <class V>
  void Fields(V& v) {
    v("s", s, json::kOmitEmpty);
    v("b", b, json::kOmitEmpty);
    v("i", i, json::kOmitEmpty);
    v("i32", i32, json::kOmitEmpty);
    v("u", u, json::kOmitEmpty);
    v("d", d, json::kOmitEmpty);
    v("list", list, json::kOmitEmpty);
    v("m", m, json::kOmitEmpty);
    v("ptr", ptr, json::kOmitEmpty);
    v("any", any, json::kOmitEmpty);
    v("opt_t", opt_t, json::kOmitEmpty);
    v("t", t, json::kOmitEmpty);
    v("inner", inner, json::kOmitEmpty);
  }
};

struct EmptyForms {
  static constexpr const char* kTypeName = "EmptyForms";
  // Without a flag an empty list is written as null; kEmptyArray turns that into []. The map below
  // does the same with kEmptyObject.
  std::vector<std::string> arr;
  std::map<std::string, std::string> obj;
  std::vector<std::string> arr_omit;
  template <class V>
  void Fields(V& v) {
    v("arr", arr, json::kEmptyArray);
    v("obj", obj, json::kEmptyObject);
    // The two flags conflict on an empty list, and leaving the key out wins over writing [].
    v("arr_omit", arr_omit, json::kOmitEmpty | json::kEmptyArray);
  }
};

TEST(JsonRecord, ZeroValueWritesEveryKeyInDeclarationOrder) {
  // Unset lists, maps, optionals and free values come out as null, numbers as 0, and the zero time
  // as the first instant of year 1. The nested record shows x alone, because its n is omitted at
  // 0.
  EXPECT_EQ(json::ToText(AllAlways{}),
            R"({"s":"","b":false,"i":0,"i32":0,"u":0,"u16":0,"d":0,"list":null,"m":null,"ptr":null,)"
            R"("inner":{"x":""},"items":null,"any":null,"t":"0001-01-01T00:00:00Z","opt_t":null})");
}

TEST(JsonRecord, OmitEmptyLeavesOutEveryEmptyKind) {
  // Only the time and the record stay: neither counts as empty.
  EXPECT_EQ(json::ToText(AllOmit{}), R"({"t":"0001-01-01T00:00:00Z","inner":{"x":""}})");
}

TEST(JsonRecord, OmitEmptyKeepsEverySetKind) {
  AllOmit v;
  v.s = "s";
  v.b = true;
  v.i = -1;
  v.i32 = 2;
  v.u = 3;
  v.d = 0.5;
  v.list = {"a"};
  v.m = {{"b", "2"}, {"a", "1"}};
  // The optional is set although its record is empty, so the key is written. What counts is
  // whether a value is present, not what it holds.
  v.ptr = Inner{};
  // An empty object is not null, so it counts as set and is written as {}.
  v.any = Json::object();
  // The Unix epoch is an ordinary time, distinct from the zero time of year 1.
  v.opt_t = Time::FromUnix(0).UTC();
  // The map's keys come out sorted, a before b, although they were given the other way round.
  EXPECT_EQ(json::ToText(v),
            R"({"s":"s","b":true,"i":-1,"i32":2,"u":3,"d":0.5,"list":["a"],"m":{"a":"1","b":"2"},"ptr":{"x":""},)"
            R"("any":{},"opt_t":"1970-01-01T00:00:00Z","t":"0001-01-01T00:00:00Z","inner":{"x":""}})");
}

TEST(JsonRecord, EmptyListAndMapRules) {
  EXPECT_EQ(json::ToText(EmptyForms{}), R"({"arr":[],"obj":{}})");
  EmptyForms full;
  full.arr = {"a"};
  full.obj = {{"k", "v"}};
  full.arr_omit = {"b"};
  // Once the lists and the map hold something, the flags make no difference to the written form.
  EXPECT_EQ(json::ToText(full), R"({"arr":["a"],"obj":{"k":"v"},"arr_omit":["b"]})");
}

TEST(JsonRecord, NestedRecordsIndented) {
  AllOmit v;
  v.inner.x = "<x>";
  v.inner.n = 7;
  v.list = {"a", "b"};
  // The file form keeps the rules of the compact one: empty members are left out and angle
  // brackets are escaped inside nested records too.
  EXPECT_EQ(json::ToFileText(v),
            "{\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"t\": \"0001-01-01T00:00:00Z\",\n"
            "  \"inner\": {\n"
            "    \"x\": \"\\u003cx\\u003e\",\n"
            "    \"n\": 7\n"
            "  }\n"
            "}");
}

// A map of text to any value: keys sorted at every level, wherever the
// nested values came from.
struct AnyMap {
  static constexpr const char* kTypeName = "AnyMap";
  std::map<std::string, Json> values;
  Json raw;  // a value of its own: written as it stands
  template <class V>
  void Fields(V& v) {
    v("values", values);
    v("raw", raw);
  }
};

TEST(JsonRecord, MapsOfAnyValueSortKeysAtEveryLevel) {
  Json nested = Json::object();
  nested["z"] = 1;
  // Places objects inside an array inside an object, with their keys out of order, so that sorting
  // must also reach through arrays.
  nested["b"] = Json::array({Json::object({{"d", 1}, {"c", Json::object({{"y", 0}, {"x", 0}})}}), 2});
  nested["a"] = nullptr;
  AnyMap m;
  m.values["zz"] = nested;
  m.values["aa"] = "text";
  // The same value goes in twice: under the map it is sorted at every depth, while in raw it keeps
  // its insertion order.
  m.raw = nested;
  EXPECT_EQ(json::ToText(m),
            R"({"values":{"aa":"text","zz":{"a":null,"b":[{"c":{"x":0,"y":0},"d":1},2],"z":1}},)"
            R"("raw":{"z":1,"b":[{"d":1,"c":{"y":0,"x":0}},2],"a":null}})");
  // Read back and written again: the same sorted text.
  auto back = json::FromText<AnyMap>(json::ToText(m));
  ASSERT_TRUE(back.has_value()) << back.error().what();
  // The read value holds its map entries in whatever order the text gave, so equal text shows that
  // a second round changes nothing.
  EXPECT_EQ(json::ToText(*back), json::ToText(m));
  // Equal keys that only differ in case sort by byte value.
  AnyMap cased;
  cased.values["k"] = Json::object({{"b", 1}, {"B", 2}, {"a", 3}});
  // B has byte value 66, a has 97 and b has 98, which gives the order B, a, b.
  EXPECT_EQ(json::ToText(cased), R"({"values":{"k":{"B":2,"a":3,"b":1}},"raw":null})");
}

// ToText writes records straight to text: the same text as the value tree.
TEST(JsonRecord, ToTextWritesWhatTheValueTreeGives) {
  AllAlways all;
  // Mixes an HTML character, an invalid byte and a line separator, so the direct writer has to
  // follow the same escaping as Dump.
  all.s = "a<b>&\xff\u2028";
  all.i = std::numeric_limits<int64_t>::min();
  all.u = std::numeric_limits<uint64_t>::max();
  // JSON has no form for NaN. The comparison below asks that both routes give the same text for
  // it, without fixing which text.
  all.d = std::numeric_limits<double>::quiet_NaN();
  all.list = {"x", ""};
  all.m = {{"b", 2}, {"a", -1}};
  all.ptr = Inner{.x = "p", .n = 3};
  all.items = {Inner{}, Inner{.x = "i", .n = 0}};
  all.any = Json::object({{"z", 1.5}, {"a", Json::array({nullptr, true})}});
  all.t = Time::FromUnix(1700000000).UTC();
  all.opt_t = Time::FromUnix(0).UTC();
  // The record goes out twice, once straight to text and once through a Json tree. A change to one
  // route alone makes the two differ.
  EXPECT_EQ(json::ToText(all), json::Dump(json::ToJson(all)));
  EXPECT_EQ(json::ToText(AllAlways{}), json::Dump(json::ToJson(AllAlways{})));
  AllOmit omit;
  omit.m = {{"k", ""}};
  omit.d = 1e21;
  EXPECT_EQ(json::ToText(omit), json::Dump(json::ToJson(omit)));
  EXPECT_EQ(json::ToText(EmptyForms{}), json::Dump(json::ToJson(EmptyForms{})));
  AnyMap any;
  any.values["k"] = Json::object({{"b", 1}, {"B", Json::object({{"y", 0}, {"x", 0}})}});
  any.raw = Json::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(json::ToText(any), json::Dump(json::ToJson(any)));
  // A list of records puts a filled one beside an empty one, so separators and omitted keys are
  // also checked within an array.
  const std::vector<AllOmit> list = {omit, AllOmit{}};
  EXPECT_EQ(json::ToText(list), json::Dump(json::ToJson(list)));
  // A list at the top has no field flags to ask for [], so when empty it is written as null.
  EXPECT_EQ(json::ToText(std::vector<AllOmit>{}), "null");
}

// Room for a long list is taken from its first element: elements larger or
// smaller than it, or a first one far larger than the rest, still come out
// whole and in order.
TEST(JsonRecord, LongListsOfUnevenElements) {
  std::vector<std::string> growing;
  for (int i = 0; i < 50000; ++i) {
    // The first element, "<0", is the shortest of them all, so room judged from it falls short for
    // later ones of up to 39 x characters. The bracket adds to that, since its escape takes six
    // bytes instead of one.
    growing.push_back(std::string(static_cast<size_t>(i % 40), 'x') + "<" + std::to_string(i));
  }
  EXPECT_EQ(json::ToText(growing), json::Dump(json::ToJson(growing)));
  // Here the first element misleads the other way: 300000 bytes multiplied by 1000 elements would
  // ask for about 300 MB, while the other 999 are tiny.
  for (size_t first : {size_t{2000}, size_t{300000}}) {
    std::vector<AllOmit> shrinking(1000);
    shrinking.front().s = std::string(first, 'y');
    // A marked last element makes a list that is cut short visible in the comparison.
    shrinking.back().s = "last";
    EXPECT_EQ(json::ToText(shrinking), json::Dump(json::ToJson(shrinking))) << first;
  }
}

TEST(JsonRecord, RoundTripKeepsValues) {
  AllAlways v;
  // The one member that does not come back unchanged: the invalid byte is replaced on writing, so
  // the text read back ends in U+FFFD.
  v.s = "a\xff";
  v.i = std::numeric_limits<int64_t>::min();
  v.i32 = -5;
  v.u = std::numeric_limits<uint64_t>::max();
  v.u16 = 65535;
  v.d = -0.25;
  v.list = {"x", ""};
  v.m = {{"k", 9}};
  v.ptr = Inner{"p", 1};
  v.inner = Inner{"q", 2};
  v.items = {Inner{"r", 3}};
  v.any = Json::array({1, "two"});
  // Nine fractional digits and an offset other than UTC test that neither the precision nor the
  // zone is lost in the text.
  v.t = *Time::Parse("2024-05-01T10:00:00.123456789+02:00");
  v.opt_t = *Time::Parse("2024-05-01T10:00:00Z");
  auto back = json::FromText<AllAlways>(json::ToText(v));
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(back->s, "a\uFFFD");
  EXPECT_EQ(back->i, v.i);
  EXPECT_EQ(back->i32, v.i32);
  EXPECT_EQ(back->u, v.u);
  EXPECT_EQ(back->u16, v.u16);
  EXPECT_EQ(back->d, v.d);
  EXPECT_EQ(back->list, v.list);
  EXPECT_EQ(back->m, v.m);
  ASSERT_TRUE(back->ptr.has_value());
  EXPECT_EQ(back->ptr->x, "p");
  EXPECT_EQ(back->inner.n, 2);
  ASSERT_EQ(back->items.size(), 1u);
  EXPECT_EQ(back->items[0].x, "r");
  EXPECT_EQ(back->any, v.any);
  EXPECT_EQ(back->t.Format(), "2024-05-01T10:00:00.123456789+02:00");
  ASSERT_TRUE(back->opt_t.has_value());
  EXPECT_EQ(back->opt_t->Format(), "2024-05-01T10:00:00Z");
  // A copy of the read record must write the same text as the record itself.
  EXPECT_EQ(json::ToText(*back), json::ToText(AllAlways(*back)));
}

TEST(JsonRead, IgnoresUnknownKeysAndMatchesCaseInsensitively) {
  // Differing letter case is accepted for top-level keys and for those of nested records. The
  // unknown key holds a nested value, which has to be skipped as a whole.
  auto v = json::FromText<AllAlways>(R"({"S":"upper","extra":[1,{"a":2}],"I32":4,"INNER":{"X":"in"}})");
  ASSERT_TRUE(v.has_value()) << v.error().what();
  EXPECT_EQ(v->s, "upper");
  EXPECT_EQ(v->i32, 4);
  EXPECT_EQ(v->inner.x, "in");
}

TEST(JsonRead, ExactKeyWinsOverFoldedOneInEitherOrder) {
  // Both orders are tried because a reader that took the last match, or the first, would pass one
  // of them by luck.
  for (const char* text : {R"({"S":"upper","s":"exact"})", R"({"s":"exact","S":"upper"})"}) {
    auto v = json::FromText<AllAlways>(text);
    ASSERT_TRUE(v.has_value()) << v.error().what();
    EXPECT_EQ(v->s, "exact") << text;
  }
}

TEST(JsonRead, NullAndMissingLeaveZeroValues) {
  auto v = json::FromText<AllAlways>(
      R"({"s":null,"b":null,"i":null,"list":null,"m":null,"ptr":null,"inner":null,"any":null,"t":null,"opt_t":null})");
  ASSERT_TRUE(v.has_value()) << v.error().what();
  // Comparing the written text checks every member at once: a null has to leave it just as a fresh
  // record has it.
  EXPECT_EQ(json::ToText(*v), json::ToText(AllAlways{}));
  EXPECT_TRUE(v->t.IsZero());
  auto empty = json::FromText<AllAlways>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::ToText(*empty), json::ToText(AllAlways{}));
}

TEST(JsonRead, IntoFilledValueKeepsMissingAndClearsNull) {
  AllAlways v;
  v.s = "kept";
  v.list = {"dropped"};
  v.m = {{"old", 1}};
  v.ptr = Inner{"dropped", 0};
  v.any = Json::array({1});
  auto doc = json::Parse(R"({"list":null,"m":{"new":2},"ptr":null,"any":null})");
  ASSERT_TRUE(doc.has_value());
  // Reads into a record that already holds values. The missing key s leaves its member alone, null
  // clears the list, the optional and the free value, and the map gains "new" beside "old".
  ASSERT_TRUE(json::FromJson(*doc, v).has_value());
  EXPECT_EQ(v.s, "kept");
  EXPECT_TRUE(v.list.empty());
  // An existing map is filled, not replaced.
  EXPECT_EQ(v.m, (std::map<std::string, int64_t>{{"new", 2}, {"old", 1}}));
  EXPECT_FALSE(v.ptr.has_value());
  EXPECT_TRUE(v.any.is_null());
}

struct ReadErrorCase {
  const char* name;
  const char* text;
  // The full message: the path of the field, what it accepts, and what the text held there.
  const char* want;
};

class JsonReadErrorTest : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(JsonReadErrorTest, NamesFieldExpectedAndFound) {
  auto v = json::FromText<AllAlways>(GetParam().text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().what(), GetParam().want);
}

// Paths join keys with dots and mark a list element with [] without its index, as in "items[].n".
// A value of the wrong kind is named by kind, while a number that does not fit is quoted. The
// range is named when a whole number is out of bounds, as 65536 is for 16 bits, but not for 2.5,
// which is no integer in any range.
INSTANTIATE_TEST_SUITE_P(
    Forms, JsonReadErrorTest,
    ::testing::Values(
        ReadErrorCase{"number_into_string", R"({"s":5})",
                      R"(field "s" must be a string, got a number)"},
        ReadErrorCase{"string_into_int", R"({"i":"5"})",
                      R"(field "i" must be an integer, got a string)"},
        ReadErrorCase{"fraction_into_int", R"({"i":2.5})",
                      R"(field "i" must be an integer, got number 2.5)"},
        ReadErrorCase{"int32_overflow", R"({"i32":2147483648})",
                      R"(field "i32" must be an integer from -2147483648 to 2147483647, got number 2147483648)"},
        ReadErrorCase{"int32_underflow", R"({"i32":-2147483649})",
                      R"(field "i32" must be an integer from -2147483648 to 2147483647, got number -2147483649)"},
        ReadErrorCase{"negative_into_uint", R"({"u":-1})",
                      R"(field "u" must be an integer from 0 to 18446744073709551615, got number -1)"},
        ReadErrorCase{"uint16_overflow", R"({"u16":65536})",
                      R"(field "u16" must be an integer from 0 to 65535, got number 65536)"},
        ReadErrorCase{"string_into_bool", R"({"b":"true"})",
                      R"(field "b" must be true or false, got a string)"},
        ReadErrorCase{"bool_into_float", R"({"d":true})",
                      R"(field "d" must be a number, got a boolean)"},
        ReadErrorCase{"string_into_list", R"({"list":"a"})",
                      R"(field "list" must be a list, got a string)"},
        ReadErrorCase{"bad_list_element", R"({"list":["a",1]})",
                      R"(field "list[]" must be a string, got a number)"},
        ReadErrorCase{"array_into_map", R"({"m":[]})",
                      R"(field "m" must be an object, got a list)"},
        ReadErrorCase{"bad_map_value", R"({"m":{"k":"v"}})",
                      R"(field "m.k" must be an integer, got a string)"},
        ReadErrorCase{"string_into_pointer", R"({"ptr":"x"})",
                      R"(field "ptr" must be an object, got a string)"},
        ReadErrorCase{"nested_field", R"({"inner":{"n":"x"}})",
                      R"(field "inner.n" must be an integer, got a string)"},
        ReadErrorCase{"nested_in_list", R"({"items":[{"x":"a"},{"n":true}]})",
                      R"(field "items[].n" must be an integer, got a boolean)"},
        ReadErrorCase{"nested_through_pointer", R"({"ptr":{"x":1}})",
                      R"(field "ptr.x" must be a string, got a number)"},
        ReadErrorCase{"top_level_array", "[1]", "the JSON value must be an object, got a list"},
        ReadErrorCase{"top_level_number", "12", "the JSON value must be an object, got a number"},
        ReadErrorCase{"time_not_string", R"({"t":5})", R"(field "t" must be a time string (RFC 3339), got a number)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRead, BoundaryIntegersFit) {
  // These are the last values that fit. One step beyond, such as -2147483649 for i32, is refused
  // in the error table above.
  auto v = json::FromText<AllAlways>(
      R"({"i":-9223372036854775808,"i32":-2147483648,"u":18446744073709551615,"u16":0})");
  ASSERT_TRUE(v.has_value()) << v.error().what();
  EXPECT_EQ(v->i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v->i32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(v->u, std::numeric_limits<uint64_t>::max());
  auto max32 = json::FromText<AllAlways>(R"({"i32":2147483647,"d":7})");
  ASSERT_TRUE(max32.has_value());
  EXPECT_EQ(max32->i32, 2147483647);
  EXPECT_EQ(max32->d, 7.0);
}

TEST(JsonRead, SignedValueBuiltInCodeIsRangeCheckedForUnsigned) {
  Json doc = Json::object();
  // Cut to 16 bits without a check, 70000 would become 70000 - 65536 = 4464, a wrong value with no
  // error.
  doc["u16"] = int64_t{70000};  // a signed number, as ToJson writes them
  AllAlways v;
  auto st = json::FromJson(doc, v);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(),
            R"(field "u16" must be an integer from 0 to 65535, got number 70000)");
}

TEST(JsonRead, BadTimeTextFails) {
  auto v = json::FromText<AllAlways>(R"({"t":"yesterday"})");
  ASSERT_FALSE(v.has_value());
  // The message must begin with the text that failed to parse; the rest of it is left open.
  EXPECT_TRUE(v.error().what().starts_with("parsing time \"yesterday\"")) << v.error().what();
}

TEST(JsonRead, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split before the b because b is a hex digit and would otherwise be taken into
  // the \xfe escape. Two bad bytes give two replacement characters, and the lone C3 in the list
  // gives one.
  auto v = json::FromText<AllAlways>("{\"s\":\"a\xff\xfe" "b\",\"list\":[\"\xc3\"]}");
  ASSERT_TRUE(v.has_value()) << v.error().what();
  EXPECT_EQ(v->s, "a\uFFFD\uFFFDb");
  EXPECT_EQ(v->list, std::vector<std::string>{"\uFFFD"});
}

TEST(JsonParse, MalformedTextIsAnError) {
  for (const char* text : {"", "{", "[1,]", "{} x", "{'a':1}", "nul", "{\"a\" 1}"}) {
    auto j = json::Parse(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_TRUE(j.error().Is(Error::Kind::kInvalid)) << text;
    // The underlying library marks its own messages with this prefix. Its absence shows that its
    // text does not reach the caller.
    EXPECT_EQ(j.error().what().find("[json.exception"), std::string::npos) << j.error().what();
    EXPECT_FALSE(json::FromText<AllAlways>(text).has_value()) << text;
  }
}

// Syntax errors name the byte and what was expected, for Parse and for reading into a record alike.
struct SyntaxCase {
  const char* name;
  std::string text;
  const char* want;
};

class JsonSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxTest, NamesTheByte) {
  // The same text goes through both entry points and has to give the same message, so a syntax
  // error comes before any check against the record's fields.
  auto j = json::Parse(GetParam().text);
  ASSERT_FALSE(j.has_value()) << GetParam().text;
  EXPECT_EQ(j.error().what(), GetParam().want);
  EXPECT_TRUE(j.error().Is(Error::Kind::kInvalid));
  auto v = json::FromText<AllAlways>(GetParam().text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().what(), GetParam().want);
}

// Text that stops too soon gets one message without an offset: "nul" could still have become null.
// A wrong byte is named with its offset from 0, so in "[1,]" the bracket is at 3. In "01" the zero
// is already a complete value, so the 1 counts as text after it. A high byte is shown as the
// character with that number: EF appears as U+00EF, itself encoded as C3 AF.
INSTANTIATE_TEST_SUITE_P(
    Forms, JsonSyntaxTest,
    ::testing::Values(
        SyntaxCase{"empty", "", "JSON text ends early"},
        SyntaxCase{"blank", " \n\t", "JSON text ends early"},
        SyntaxCase{"open_object", "{", "JSON text ends early"},
        SyntaxCase{"after_colon", R"({"a":)", "JSON text ends early"},
        SyntaxCase{"open_array", "[1,2", "JSON text ends early"},
        SyntaxCase{"open_string", R"({"s":"abc)", "JSON text ends early"},
        SyntaxCase{"open_exponent", "1e", "JSON text ends early"},
        SyntaxCase{"short_null", "nul", "JSON text ends early"},
        SyntaxCase{"word", "x", "unexpected character 'x' at offset 0 where a value should begin"},
        SyntaxCase{"byte_order_mark", "\xEF\xBB\xBF{}", "unexpected character '\xC3\xAF' at offset 0 where a value should begin"},
        SyntaxCase{"control_byte", "\x01", R"(unexpected character '\x01' at offset 0 where a value should begin)"},
        SyntaxCase{"high_control_byte", "\x85", R"(unexpected character '\u0085' at offset 0 where a value should begin)"},
        SyntaxCase{"trailing_comma", "[1,]", "unexpected character ']' at offset 3 where a value should begin"},
        SyntaxCase{"plus_sign", "+1", "unexpected character '+' at offset 0 where a value should begin"},
        SyntaxCase{"trailing_word", "{} x", "unexpected character 'x' at offset 3 after the end of the JSON value"},
        SyntaxCase{"extra_brace", R"({"a":1}})", "unexpected character '}' at offset 7 after the end of the JSON value"},
        SyntaxCase{"leading_zero", "01", "unexpected character '1' at offset 1 after the end of the JSON value"},
        SyntaxCase{"single_quotes", "{'a':1}", R"(unexpected character '\'' at offset 1 where a quoted object key should begin)"},
        SyntaxCase{"comma_before_brace", R"({"a":1,})", "unexpected character '}' at offset 7 where a quoted object key should begin"},
        SyntaxCase{"no_colon", R"({"a" 1})", "unexpected character '1' at offset 5 after an object key (expected ':')"},
        SyntaxCase{"no_comma_in_object", R"({"a":1 "b":2})", R"(unexpected character '"' at offset 7 after an object member (expected ',' or '}'))"},
        SyntaxCase{"no_comma_in_array", "[1 2]", "unexpected character '2' at offset 3 after an array element (expected ',' or ']')"},
        SyntaxCase{"tab_in_string", "\"a\tb\"", R"(unexpected character '\t' at offset 2 in a string (control characters must be escaped))"},
        SyntaxCase{"bad_escape", R"("\x")", "unexpected character 'x' at offset 2 in a string escape"},
        SyntaxCase{"bad_unicode_escape", R"("\u12g4")", R"(unexpected character 'g' at offset 5 in a \u escape (expected a hex digit))"},
        SyntaxCase{"lone_minus", "-x", "unexpected character 'x' at offset 1 in a number"},
        SyntaxCase{"bare_point", "1.x", "unexpected character 'x' at offset 2 after the decimal point of a number (expected a digit)"},
        SyntaxCase{"bare_exponent", "[1e]", "unexpected character ']' at offset 3 in the exponent of a number (expected a digit)"},
        SyntaxCase{"bad_true", "trux", "unexpected character 'x' at offset 3 in the literal true"},
        SyntaxCase{"bad_false", "[fals]", "unexpected character ']' at offset 5 in the literal false"},
        SyntaxCase{"not_a_number", "NaN", "unexpected character 'N' at offset 0 where a value should begin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, ASyntaxErrorSaysWhatItIsAndWhere) {
  struct Case {
    const char* text;
    json::SyntaxError::Fault fault;
    size_t offset;
  };
  // The same kinds of fault as data instead of text. For text that ends early the offset is its
  // length: the nine bytes of the first case give 9. In the second the two spaces are passed over,
  // so the offset is that of the bracket, 10.
  for (const Case& c : {Case{"{\"a\": tru", json::SyntaxError::kEndsEarly, 9},
                        Case{"{\"a\": 1}  [2]", json::SyntaxError::kAfterValue, 10},
                        Case{"7x", json::SyntaxError::kAfterValue, 1},
                        Case{"[1,,2]", json::SyntaxError::kBadByte, 3}}) {
    auto doc = json::ParseDocument(c.text);
    ASSERT_FALSE(doc) << c.text;
    // The structured error travels inside the general one, so callers can act on the fault and the
    // offset without reading the message.
    const auto* syntax = doc.error().FindPayload<json::SyntaxError>();
    ASSERT_NE(syntax, nullptr) << c.text;
    EXPECT_EQ(syntax->fault, c.fault) << c.text;
    EXPECT_EQ(syntax->offset, c.offset) << c.text;
  }
  // This text also ends too early, but the depth limit is reached first, at the last bracket, so
  // kTooDeep is the fault reported.
  auto deep = json::Parse(std::string(10001, '['));
  ASSERT_FALSE(deep);
  ASSERT_NE(deep.error().FindPayload<json::SyntaxError>(), nullptr);
  EXPECT_EQ(deep.error().FindPayload<json::SyntaxError>()->fault, json::SyntaxError::kTooDeep);
}

struct TextCase {
  const char* name;
  const char* text;
  const char* want;  // the value written back compactly
};

class JsonReadTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonReadTextTest, ReadsAndWritesBack) {
  auto j = json::Parse(GetParam().text);
  ASSERT_TRUE(j.has_value()) << j.error().what();
  EXPECT_EQ(json::Dump(*j), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JsonReadTextTest,
    ::testing::Values(
        TextCase{"lone_high_surrogate", R"("\ud800 x")", "\"\uFFFD x\""},
        TextCase{"lone_low_surrogate", R"("\udc00")", "\"\uFFFD\""},
        TextCase{"high_then_plain_escape", R"("\ud800\u0041")", "\"\uFFFDA\""},
        TextCase{"high_at_end", R"("a\ud83d")", "\"a\uFFFD\""},
        TextCase{"valid_pair", R"("\ud83d\ude00")", "\"\U0001F600\""},
        TextCase{"high_before_pair", R"("\ud800\ud83d\ude00")", "\"\uFFFD\U0001F600\""},
        TextCase{"surrogate_in_key", R"({"\udfff":1})", "{\"\uFFFD\":1}"},
        TextCase{"invalid_bytes", "\"a\xff\xfe" "b\"", "\"a\uFFFD\uFFFDb\""},
        TextCase{"escapes", R"("\"\\\/\b\f\n\r\t\u00e9")", R"("\"\\/\b\f\n\r\té")"},
        TextCase{"duplicate_key_keeps_first_place_last_value", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        TextCase{"numbers", "[0,-0,1.5,1e3,-2E-2,18446744073709551615,1e-400]",
                 "[0,0,1.5,1000,-0.02,18446744073709551615,0]"},
        TextCase{"blanks_around", " \r\n\t{ \"a\" : [ 1 , 2 ] } \n", R"({"a":[1,2]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, ManyKeysWithDuplicatesKeepOrderAndLastValue) {
  std::string text = "{";
  // Every entry ends in a comma, the last one too, because the next line continues the object with
  // the two repeated keys.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k39\":null}";
  auto j = json::Parse(text);
  ASSERT_TRUE(j.has_value()) << j.error().what();
  // The text holds 42 members, 40 of them distinct; the two repeats overwrite instead of adding.
  ASSERT_EQ(j->size(), 40u);
  EXPECT_EQ(j->begin().key(), "k0");
  EXPECT_EQ((*j)["k3"], "again");
  EXPECT_TRUE((*j)["k39"].is_null());
  std::string last;
  for (auto it = j->begin(); it != j->end(); ++it) last = it.key();
  EXPECT_EQ(last, "k39");
}

// Type errors name the number as the text wrote it.
class JsonNumberErrorTest : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(JsonNumberErrorTest, EchoesTheWrittenNumber) {
  auto v = json::FromText<AllAlways>(GetParam().text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().what(), GetParam().want);
  EXPECT_TRUE(v.error().Is(Error::Kind::kInvalid));
}

// What counts is how the number is written: 1e3 and 1.0 have whole values but are refused for an
// integer, and they are quoted as they stand. 2.50 keeps its trailing zero, which would be lost if
// the message were made from the parsed double. Inside a free value the path stops at the field,
// so the error names "any" and not the place within it.
INSTANTIATE_TEST_SUITE_P(
    Forms, JsonNumberErrorTest,
    ::testing::Values(
        ReadErrorCase{"exponent_into_int", R"({"i":1e3})",
                      R"(field "i" must be an integer, got number 1e3)"},
        ReadErrorCase{"whole_fraction_into_int", R"({"i":1.0})",
                      R"(field "i" must be an integer, got number 1.0)"},
        ReadErrorCase{"upper_exponent_into_int32", R"({"i32":-1E+2})",
                      R"(field "i32" must be an integer, got number -1E+2)"},
        ReadErrorCase{"too_large_for_int64", R"({"i":99999999999999999999})",
                      R"(field "i" must be an integer from -9223372036854775808 to 9223372036854775807, got number 99999999999999999999)"},
        ReadErrorCase{"too_large_for_uint64", R"({"u":18446744073709551616})",
                      R"(field "u" must be an integer from 0 to 18446744073709551615, got number 18446744073709551616)"},
        ReadErrorCase{"too_large_for_float", R"({"d":1e400})",
                      R"(field "d" must be a number within the range of a 64-bit float, got number 1e400)"},
        ReadErrorCase{"too_large_inside_any", R"({"any":{"a":[1,-1e999]}})",
                      R"(field "any" must be a number within the range of a 64-bit float, got number -1e999)"},
        ReadErrorCase{"trailing_zero_in_map", R"({"m":{"k":2.50}})",
                      R"(field "m.k" must be an integer, got number 2.50)"},
        ReadErrorCase{"nested_record", R"({"items":[{"n":5e0}]})",
                      R"(field "items[].n" must be an integer, got number 5e0)"},
        ReadErrorCase{"into_string_names_no_number", R"({"s":1e3})",
                      R"(field "s" must be a string, got a number)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRead, NumberErrorsAtTheTopAndThroughParse) {
  auto top = json::FromText<int64_t>("1e3");
  ASSERT_FALSE(top.has_value());
  // With no field around it, the message speaks of the JSON value and gives no path.
  EXPECT_EQ(top.error().what(), "the JSON value must be an integer, got number 1e3");

  for (const char* text : {"1e400", "[1,{\"a\":1e400}]"}) {
    // A number beyond the range of a double fails in Parse itself, even with no record to read
    // into. The nested case gives the same message as the top-level one.
    auto j = json::Parse(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_EQ(j.error().what(), "the JSON value must be a number within the range of a 64-bit float, got number 1e400");
  }

  // Read through a document one value at a time, as the export log does.
  auto doc = json::ParseDocument(R"([{"n":1},{"n":7.0}])");
  ASSERT_TRUE(doc.has_value());
  Inner first, second;
  // Reads one element of the array by itself. The first succeeding and the second failing shows
  // that a bad element does not spoil the ones before it.
  EXPECT_TRUE(doc->Decode(doc->root()[0], first, "Inner").has_value());
  auto st = doc->Decode(doc->root()[1], second, "Inner");
  ASSERT_FALSE(st.has_value());
  // The path starts at the element that was decoded, so it is "n" without a list prefix, and the
  // number still appears as the text wrote it.
  EXPECT_EQ(st.error().what(), R"(field "n" must be an integer, got number 7.0)");

  // Numbers that fit read as they are; one too small for a float is zero.
  auto v = json::FromText<AllAlways>(R"({"i":-0,"d":1e-400,"u":18446744073709551615,"any":1e3})");
  ASSERT_TRUE(v.has_value()) << v.error().what();
  EXPECT_EQ(v->i, 0);
  EXPECT_EQ(v->d, 0.0);
  EXPECT_EQ(v->u, std::numeric_limits<uint64_t>::max());
  // A free value accepts the exponent form that an integer field refuses, and it is written back
  // in plain notation.
  EXPECT_EQ(json::Dump(v->any), "1000");
}

TEST(JsonParse, RefusesOversizeInput) {
  // The limit is inclusive and counts the whole text: "[1,2]" is exactly 5 bytes and passes, while
  // one trailing space makes 6 and is refused.
  EXPECT_TRUE(json::Parse("[1,2]", 5).has_value());
  auto j = json::Parse("[1,2] ", 5);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().what(), "JSON document larger than 5 bytes");
}

#if defined(__SANITIZE_ADDRESS__)
// 32 << 20 is 32 MiB, room for the larger frames of an address-sanitized build; the other branch
// gives 2 MiB.
constexpr size_t kHandlerStack = size_t{32} << 20;
#else
constexpr size_t kHandlerStack = size_t{2} << 20;
#endif

// Runs fn on a thread of its own with the given stack size and waits for it.
void OnStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, bytes);
  pthread_t id{};
  // Captures nothing, so it converts to the plain function pointer that pthread_create takes; the
  // function to run arrives through the void pointer instead.
  auto run = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  // Passes the address of the parameter fn, which stays valid because this function joins the
  // thread before it returns. A failed assertion leaves only this function, so the caller has to
  // notice by itself that nothing ran.
  ASSERT_EQ(::pthread_create(&id, &attr, run, &fn), 0);
  ::pthread_attr_destroy(&attr);
  ::pthread_join(id, nullptr);
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
  // Deep enough to overflow the stack in a recursive copy or dump.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto j = json::Parse(deep);
  ASSERT_FALSE(j.has_value());
  // Ten thousand levels are allowed, so the bracket that breaks the limit is the 10001st, at
  // offset 10000 when counting from 0.
  EXPECT_EQ(j.error().what(), "JSON nested deeper than 10000 levels at offset 10000");

  // A document at the limit reads and writes back on the stack a request
  // handler runs on (2 MiB; sanitizer frames are several times larger).
  std::string limit = std::string(10000, '[') + std::string(10000, ']');
  // The thread reports through these two variables, and the checks come after the join. If the
  // thread does not start, dumped stays 0 and the size check fails.
  size_t dumped = 0;
  std::string parse_error;
  // Parsing, dumping and destroying the value all happen on the small stack, since the value lives
  // and dies inside this function.
  OnStack(kHandlerStack, [&] {
    auto ok = json::Parse(limit);
    if (!ok) {
      parse_error = ok.error().what();
      return;
    }
    dumped = json::Dump(*ok).size();
  });
  EXPECT_EQ(parse_error, "");
  // Nested empty arrays have no blanks to drop, so the compact form is as long as the input: 20000
  // bytes.
  EXPECT_EQ(dumped, limit.size());

  // Brackets inside strings do not count.
  std::string quoted = "\"" + std::string(20000, '[') + "\\\"\"";
  // The string also holds an escaped quote after the brackets; taking that for the end of the
  // string would leave the real closing quote as stray text.
  EXPECT_TRUE(json::Parse(quoted).has_value());
}

TEST(JsonRequired, ValidatorText) {
  // Leaving out the third argument gives the tag "required"; the second call passes its own tag
  // and changes just that word.
  EXPECT_EQ(json::RequiredFieldError("TranscodeRequest", "InputPaths"),
            "Key: 'TranscodeRequest.InputPaths' Error:Field validation for 'InputPaths' failed on the 'required' tag");
  EXPECT_EQ(json::RequiredFieldError("TranscodeRequest", "Format", "min"),
            "Key: 'TranscodeRequest.Format' Error:Field validation for 'Format' failed on the 'min' tag");
}

}  // namespace
}  // namespace tidemill
