#include "models/job_id.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace tidemill::models {
namespace {

// Job ids name folders: "" would name the outputs folder itself, ".." the
// data folder; only the canonical lower-case form is a job.
TEST(JobIdTest, OnlyCanonicalUUIDsParse) {
  const std::string id = NewUUID();
  for (std::string bad : {std::string(), std::string(".."), std::string("../outputs"), std::string("/"), id + "/..",
                          id + "/", " " + id, "A" + id.substr(1), std::string("job-1"), id.substr(1)}) {
    EXPECT_FALSE(JobId::Parse(bad)) << bad;
  }
  auto parsed = JobId::Parse(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->str(), id);
  EXPECT_EQ(fmt::format("job {}", *parsed), "job " + id);
}

TEST(JobIdTest, TableKeyedByIdAnswersLookupsByText) {
  const std::string a = NewUUID();
  std::map<JobId, int, JobIdLess> table;
  table.emplace(*JobId::Parse(a), 1);
  EXPECT_TRUE(table.contains(std::string_view(a)));
  EXPECT_FALSE(table.contains(std::string_view("not-a-job")));
}

}  // namespace
}  // namespace tidemill::models
