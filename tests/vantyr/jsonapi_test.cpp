/*
 * Checks the parsers that turn JSON:API text into records of one fixed shape. A parsed record has
 * id, type and attributes, filled with empty values where the text has none; relationships appear
 * only when they aren't empty. Missing or null parts are accepted, but a part of the wrong type
 * fails the whole document with "failed to decode response". The collection, single and with-meta
 * parsers are covered in turn, followed by DecodeFirstValue.
 */
#include "vantyr/jsonapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidemill::vantyr {
namespace {

TEST(ParseJSONAPICollectionTest, Table) {
  struct Case {
    std::string name, body;
    // Null can serve as the mark for failure because a successful parse is compared as a list,
    // even when it is empty.
    Value want;  // list of records; null when the parse must fail
  };
  // Null and a wrong type are treated differently: an id of null becomes "", but an id of 7 is an
  // error. Only the first JSON value is read, so text after it does no harm, while a body with no
  // value at all fails.
  std::vector<Case> cases = {
      {"empty data", R"({"data":[]})", Value::array()},
      {"absent data", R"({"meta":{}})", Value::array()},
      {"null data", R"({"data":null})", Value::array()},
      {"null document", "null", Value::array()},
      {"empty relationships dropped", R"({"data":[{"id":"1","type":"titles","attributes":{"a":"b"},"relationships":{}}]})",
       Value::array({{{"id", "1"}, {"type", "titles"}, {"attributes", {{"a", "b"}}}}})},
      {"relationships kept", R"({"data":[{"id":"1","type":"t","relationships":{"app":{"data":null}}}]})",
       Value::array({{{"id", "1"}, {"type", "t"}, {"attributes", Value::object()},
                      {"relationships", {{"app", {{"data", nullptr}}}}}}})},
      {"null attributes", R"({"data":[{"id":"2","type":"t","attributes":null}]})",
       Value::array({{{"id", "2"}, {"type", "t"}, {"attributes", Value::object()}}})},
      {"null id and type", R"({"data":[{"id":null,"type":null}]})",
       Value::array({{{"id", ""}, {"type", ""}, {"attributes", Value::object()}}})},
      {"keys matched without case", R"({"Data":[{"ID":"3","Type":"t"}]})",
       Value::array({{{"id", "3"}, {"type", "t"}, {"attributes", Value::object()}}})},
      {"trailing text ignored", R"({"data":[{"id":"4"}]} trailing garbage {)",
       Value::array({{{"id", "4"}, {"type", ""}, {"attributes", Value::object()}}})},
      {"numeric id fails", R"({"data":[{"id":7,"type":"t"}]})", Value()},
      {"object type fails", R"({"data":[{"id":"1","type":{}}]})", Value()},
      {"list attributes fail", R"({"data":[{"id":"1","attributes":[1]}]})", Value()},
      {"text relationships fail", R"({"data":[{"id":"1","relationships":"x"}]})", Value()},
      {"object data fails", R"({"data":{"id":"1"}})", Value()},
      {"invalid json fails", R"({"data":[)", Value()},
      {"empty body fails", "", Value()},
      {"list document fails", "[]", Value()},
  };
  for (const auto& c : cases) {
    auto got = parseJSONAPICollection(c.body);
    if (c.want.is_null()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().what().starts_with("failed to decode response: ")) << c.name << ": " << got.error().what();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().what();
    EXPECT_EQ(Value(*got), c.want) << c.name;
  }
}

// Success alone doesn't prove that the answer held a resource: "{}" gives a record with a blank id
// and type. A caller that depends on the resource has to look at the id.
TEST(ParseJSONAPISingleTest, AbsentDataGivesEmptyRecord) {
  auto rec = parseJSONAPISingle("{}");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, (Value{{"id", ""}, {"type", ""}, {"attributes", Value::object()}}));

  auto bad = parseJSONAPISingle(R"({"data":{"id":7}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("failed to decode response: ")) << bad.error().what();

  // A list is refused here, just as the collection parser refuses a single object.
  EXPECT_FALSE(parseJSONAPISingle(R"({"data":[]})").has_value());
}

TEST(ParseJSONAPICollectionWithMetaTest, MetaDefaultsToEmpty) {
  auto got = parseJSONAPICollectionWithMeta(R"({"data":[{"id":"1"}],"meta":{"total":12,"page":{"last-page":3}}})");
  ASSERT_TRUE(got.has_value()) << got.error().what();
  ASSERT_EQ(got->records.size(), 1u);
  // The text says 12 without a decimal point, yet the value is held as a float. Code that reads
  // numbers from meta must not expect an integer type.
  EXPECT_TRUE(got->meta["total"].is_number_float());
  EXPECT_EQ(got->meta["page"]["last-page"].get<double>(), 3.0);

  auto none = parseJSONAPICollectionWithMeta(R"({"data":[],"meta":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->meta, Value::object());

  // Null meta becomes an empty object, but a list is an error even though the data itself is fine.
  EXPECT_FALSE(parseJSONAPICollectionWithMeta(R"({"data":[],"meta":[1]})").has_value());
}

TEST(DecodeFirstValueTest, HostileInputFailsCleanly) {
  // Nesting this deep could exhaust the stack of a recursive parser; the call has to come back
  // with an error instead.
  std::string deep(20000, '[');
  EXPECT_FALSE(DecodeFirstValue(deep).has_value());
  // Invalid UTF-8 inside a text becomes U+FFFD instead of failing.
  auto v = DecodeFirstValue("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(v.has_value()) << v.error().what();
  EXPECT_EQ((*v)["a"], "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tidemill::vantyr
