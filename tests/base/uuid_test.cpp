/*
 * Draws 5000 ids from NewUUID and checks that each is canonical, carries the version 4 and variant
 * bits, and repeats none drawn before it.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/files.h"

namespace tidemill {
namespace {

// Takes lowercase hex only: 'b' gives 11.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

TEST(NewUUID, CanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(files::IsCanonicalUUID(id)) << id;
    EXPECT_EQ(id[14], '4') << id;                       // version nibble
    EXPECT_EQ(HexValue(id[19]) & 0xC, 0x8) << id;       // RFC 4122 variant: 10xx
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
}

}  // namespace
}  // namespace tidemill
