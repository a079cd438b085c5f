/*
 * Pins the text that ValueText and MemberText give for JSON values, from plain scalars to nested
 * lists and maps. Most values are built in memory, but the last test sends a document through
 * parseJSONAPISingle first, because decoding settles the number type that the text is then made
 * from.
 */
#include "vantyr/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vantyr/jsonapi.h"

namespace tidemill::vantyr {
namespace {

TEST(ValueTextTest, DefaultForms) {
  struct Case {
    Value v;
    std::string want;
  };
  // The map is built with k before a but must print a first, so keys come out sorted whatever
  // their order in the source.
  for (const auto& c : std::vector<Case>{
           {Value("abc"), "abc"},
           {Value(""), ""},
           {Value(nullptr), "<nil>"},
           {Value(true), "true"},
           {Value(false), "false"},
           {Value(7.0), "7"},
           {Value(int64_t{12}), "12"},
           {Value::array({"a", "b"}), "[a b]"},
           {Value::array(), "[]"},
           {Value::array({1.0, nullptr, Value::array({"x"})}), "[1 <nil> [x]]"},
           {Value{{"k", "v"}, {"a", 1e6}}, "map[a:1e+06 k:v]"},
           {Value::object(), "map[]"},
       }) {
    EXPECT_EQ(ValueText(c.v), c.want) << c.v.dump();
  }
}

TEST(ValueTextTest, MemberTextOfMissingAndNull) {
  Value attrs = {{"uuid", nullptr}, {"title", "T"}};
  EXPECT_EQ(MemberText(attrs, "uuid"), "<nil>");
  EXPECT_EQ(MemberText(attrs, "missing"), "<nil>");
  EXPECT_EQ(MemberText(attrs, "title"), "T");
  EXPECT_EQ(MemberText(Value("not a map"), "title"), "<nil>");
}

TEST(ValueTextTest, DecodedIsbnNumberReadsInExponentForm) {
  // Decoding turns whole numbers into floats, so 42 still prints plain while the thirteen-digit
  // isbn gets an exponent.
  auto rec = parseJSONAPISingle(R"({"data":{"id":"1","attributes":{"isbn":9781234567897,"n":42}}})");
  ASSERT_TRUE(rec.has_value()) << rec.error().what();
  EXPECT_EQ(MemberText((*rec)["attributes"], "isbn"), "9.781234567897e+12");
  EXPECT_TRUE((*rec)["attributes"]["n"].is_number_float());
  EXPECT_EQ(MemberText((*rec)["attributes"], "n"), "42");
}

}  // namespace
}  // namespace tidemill::vantyr
