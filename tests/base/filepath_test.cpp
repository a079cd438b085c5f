/*
 * Runs table-driven checks of Clean and Join on path text; the paths need not exist on disk. One
 * parameterized test takes the table for Clean, and a loop over element lists feeds Join. The two
 * differ on emptiness: Clean turns an empty path into ".", while Join of no elements, or of empty
 * ones, stays empty.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

namespace tidemill::filepath {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

class CleanTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTest, CleansLexically) { EXPECT_EQ(Clean(GetParam().in), GetParam().want) << GetParam().in; }

// A ".." removes the element before it; with nothing left to remove it is kept in a relative path
// and dropped at the root. In "abc/def/../../../ghi/jkl/../../../mno" the first three leave "..",
// the next three cancel ghi and jkl and leave "../..", and mno is then appended.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanTest,
    ::testing::Values(CleanCase{"", "."}, CleanCase{"abc", "abc"}, CleanCase{"a/b/c", "a/b/c"}, CleanCase{".", "."},
                      CleanCase{"..", ".."}, CleanCase{"../..", "../.."}, CleanCase{"../../abc", "../../abc"},
                      CleanCase{"/abc", "/abc"}, CleanCase{"/", "/"}, CleanCase{"abc/", "abc"},
                      CleanCase{"abc/def/", "abc/def"}, CleanCase{"/abc/", "/abc"},
                      CleanCase{"abc//def//ghi", "abc/def/ghi"}, CleanCase{"//abc", "/abc"},
                      CleanCase{"///abc", "/abc"}, CleanCase{"//abc//", "/abc"}, CleanCase{"abc/./def", "abc/def"},
                      CleanCase{"/./abc/def", "/abc/def"}, CleanCase{"abc/.", "abc"},
                      CleanCase{"abc/def/ghi/../jkl", "abc/def/jkl"}, CleanCase{"abc/def/../ghi/../jkl", "abc/jkl"},
                      CleanCase{"abc/def/..", "abc"}, CleanCase{"abc/def/../..", "."},
                      CleanCase{"/abc/def/../..", "/"}, CleanCase{"abc/def/../../..", ".."},
                      CleanCase{"/abc/def/../../..", "/"},
                      CleanCase{"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
                      CleanCase{"abc/./../def", "def"}, CleanCase{"abc//./../def", "def"},
                      CleanCase{"abc/../../././../def", "../../def"}));

TEST(FilepathJoin, JoinsNonEmptyElementsAndCleans) {
  struct Case {
    std::vector<std::string_view> in;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "b"}, "a/b"},
      {{"", "a", "b"}, "a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"/data/", "outputs", "x"}, "/data/outputs/x"},
      {{"a", "../b"}, "b"},
      {{"/", ".."}, "/"},
      {{"..", "a"}, "../a"},
      {{"a/./b//", "c/"}, "a/b/c"},
      {{"", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filepath::Join(std::span<const std::string_view>(c.in)), c.want);
  // Separate arguments of mixed string types give the same joining as a span of views.
  EXPECT_EQ(filepath::Join("x", std::string("y"), "z"), "x/y/z");
}

}  // namespace
}  // namespace tidemill::filepath
