/*
 * Stores a track, records caption sync outcomes on it and reads it back from the store, to check
 * the flag and the error text each outcome leaves.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace tidemill::titles {
namespace {

class CaptionSyncRecordTest : public TitlesFixture {};

TEST_F(CaptionSyncRecordTest, RecordsTheOutcomeAndWhyNot) {
  struct Case {
    const char* name;
    bool synced;
    const char* sync_error;
    const char* skip_reason;
    const char* flag;
    const char* error;  // nullptr: no captions_sync_error key
  };
  // The error text is chosen in order: the trimmed sync error, then the trimmed skip reason, then
  // a fixed sentence. In the last case " \t " trims to nothing and there is no reason, so the
  // fixed sentence is recorded.
  const Case cases[] = {
      {"synced clears an earlier error", true, "", "", "1", nullptr},
      {"sync error wins, trimmed", false, "  platform said 500 \n", "skipped", "0", "platform said 500"},
      {"skip reason when no error", false, "", " no token ", "0", "no token"},
      {"blank error and no reason", false, " \t ", "", "0", "caption sync to Vantyr was not run"},
  };
  auto project = Create("Captions Record");
  // The track has to be in the stored project, because the call under test finds it by slug and
  // id.
  auto added = m_->UpdateProject(project.slug, [](Project& p) -> Status {
    p.tracks.push_back(Track{.id = "t1", .title = "One"});
    return Ok();
  });
  ASSERT_TRUE(added) << added.error().what();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a failed record, so a success must remove it.
    ASSERT_TRUE(m_->ApplyCaptionVantyrSyncMetadata(project.slug, "t1", false, "earlier", ""));
    ASSERT_TRUE(m_->ApplyCaptionVantyrSyncMetadata(project.slug, "t1", c.synced, c.sync_error, c.skip_reason));
    auto t = StoredTrack(project.slug, "t1");
    EXPECT_EQ(t.metadata["captions_vantyr_synced"], c.flag);
    if (c.error == nullptr) {
      // Checked with count, since operator[] would add the missing key and make it look like an
      // empty error.
      EXPECT_EQ(t.metadata.count("captions_sync_error"), 0u);
    } else {
      EXPECT_EQ(t.metadata["captions_sync_error"], c.error);
    }
  }
}

TEST_F(CaptionSyncRecordTest, AMissingTrackIsReported) {
  auto project = Create("Captions Missing");
  // Even a reported success fails when there is no track to record it on.
  auto st = m_->ApplyCaptionVantyrSyncMetadata(project.slug, "gone", true, "", "");
  ASSERT_FALSE(st);
  EXPECT_NE(std::string(st.error().what()).find("track not found"), std::string::npos) << st.error().what();
}

}  // namespace
}  // namespace tidemill::titles
