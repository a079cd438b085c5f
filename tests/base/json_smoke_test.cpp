/*
 * Writes one small record as JSON text and reads JSON objects back into it. The record lists its
 * keys once in Fields, and Marshal and Unmarshal both go through that list.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace tidemill {
namespace {

struct Level {
  static constexpr const char* kTypeName = "Level";
  std::string name;
  int64_t width = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<Time> done;
  Time created;
  std::map<std::string, std::string> meta;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("width", width, json::kOmitEmpty);
    v("ratio", ratio);
    v("tags", tags);
    v("done", done, json::kOmitEmpty);
    v("created", created);
    v("meta", meta, json::kOmitEmpty);
  }
};

TEST(JsonSmoke, RecordRoundTrip) {
  Level l;
  l.name = "a<b>&c";
  // Shows the empty forms side by side: width, done and meta are left out by their flag, while
  // ratio and tags have none and appear as 0 and null.
  EXPECT_EQ(json::Marshal(l),
            R"({"name":"a\u003cb\u003e\u0026c","ratio":0,"tags":null,"created":"0001-01-01T00:00:00Z"})");
  auto back = json::Unmarshal<Level>(R"({"NAME":"x","width":2.5})");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().what(), "json: cannot unmarshal number 2.5 into Go struct field Level.width of type int64");
  auto ok = json::Unmarshal<Level>(R"({"NAME":"x","width":7,"extra":1,"tags":null,"created":"2024-05-01T10:00:00.5+02:00"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(ok->name, "x");
  EXPECT_EQ(ok->width, 7);
  EXPECT_EQ(ok->created.Format(), "2024-05-01T10:00:00.5+02:00");
}

}  // namespace
}  // namespace tidemill
