// The README's settings table is the operator's reference: every key the
// service reads has its row there, with its environment variable and, for a
// number, the range the service takes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/test_paths.h"

namespace tidemill::config {
namespace {

// The rows of the README's tables whose first cell is a key in backticks,
// by key.
std::map<std::string, std::string> KeyRows(const std::string& readme) {
  std::map<std::string, std::string> rows;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    const size_t end = line.find('`', 3);
    if (end == std::string::npos) continue;
    rows[line.substr(3, end - 3)] = line;
  }
  return rows;
}

TEST(SettingsReferenceTest, EveryKeyHasItsRow) {
  const std::string readme = tidemill::testing::ReadFile(tidemill::testing::SourceDir() / "README.md");
  ASSERT_FALSE(readme.empty());
  const std::map<std::string, std::string> rows = KeyRows(readme);
  const std::vector<SettingKey> keys = SettingKeys();
  ASSERT_FALSE(keys.empty());
  for (const SettingKey& k : keys) {
    auto row = rows.find(k.key);
    if (row == rows.end()) {
      ADD_FAILURE() << "README.md has no settings row for " << k.key;
      continue;
    }
    EXPECT_TRUE(row->second.starts_with(fmt::format("| `{}` | `{}` |", k.key, k.env))) << row->second;
    if (k.range) {
      EXPECT_NE(row->second.find(fmt::format("{} to {}", k.range->min, k.range->max)), std::string::npos)
          << k.key << " takes " << k.range->min << " to " << k.range->max << ": " << row->second;
    }
  }
}

}  // namespace
}  // namespace tidemill::config
