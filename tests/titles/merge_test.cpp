/*
 * Pins down how records from the platform are folded into locally stored projects: which platform
 * values win, which local ones survive, and when a record updates a project instead of adding one.
 * Remote() and RemoteTrack() build the incoming records, which the tests adjust field by field and
 * pass to calls on the fixture's m_. Later steps in a test build on what earlier ones saved, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using models::TitlePerson;
using models::TitleReference;

// A platform title as the mapping of platform records gives it.
Project Remote() {
  // Each call builds a new value, so a test can change its own copy and still compare against a
  // plain Remote(). No preset, ISBN or subtitle is set here; tests that depend on one set it
  // themselves.
  Project r;
  r.remote_id = "41";
  r.remote_uuid = "uuid-41";
  r.app_id = "app-1";
  r.app_name = "Reader";
  r.title = "Deep Water";
  r.content_type = "Ebook";
  r.cover_image = "https://cdn.example/cover.jpg";
  r.people = {TitlePerson{.name = "Ann", .role = "author"}};
  r.categories = {TitleReference{.id = "c1", .name = "Sea"}};
  r.tags = {TitleReference{.id = "t1", .name = "Waves"}};
  r.series = TitleReference{.id = "s1", .name = "Oceans"};
  r.series_no = "2";
  return r;
}

using MergeTest = TitlesFixture;

TEST_F(MergeTest, AFirstImportCreatesTheProjectWithThePlatformsFields) {
  auto p = m_->ImportFromRemote(Remote());
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->slug, "deep-water");
  EXPECT_EQ(p->cover_image, "https://cdn.example/cover.jpg");
  EXPECT_EQ(p->people, Remote().people);
  EXPECT_EQ(p->categories, Remote().categories);
  EXPECT_EQ(p->tags, Remote().tags);
  EXPECT_EQ(p->series, Remote().series);
  EXPECT_EQ(p->series_no, "2");
  // The record carries no preset, so this one follows from its content type, Ebook.
  EXPECT_EQ(p->preset, "document");
  ASSERT_TRUE(p->synced_at.has_value());
  // Loading by slug shows that the import was stored and not just returned.
  EXPECT_EQ(m_->LoadProject("deep-water")->remote_uuid, "uuid-41");

  // A platform title needs a title and an app to become a project.
  Project untitled = Remote();
  // Ids of its own keep this record from being matched to the project imported above, so it has to
  // be a creation. The app id stays filled, which leaves the empty title as the reason for the
  // refusal.
  untitled.remote_id = "42", untitled.remote_uuid = "uuid-42", untitled.title = "";
  auto refused = m_->ImportFromRemote(untitled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "title is required");
}

// The local project gets a value in the contested fields first, then the platform record mixes
// real values with blank, zero and empty ones. An empty text, a zero count or an empty list leaves
// the local value standing, but a false flag is a value and overwrites.
TEST_F(MergeTest, ApplyRemoteShellRules) {
  Project local = Create("Local");
  ASSERT_TRUE(m_->UpdateProject(local.slug, [](Project& p) {
    p.cover_image = "cover/cover.png";
    p.is_purchasable = p.is_subscription = true;
    p.preset = "my-ladder";
    p.description = "mine";
    p.word_count = 10;
    // Remote() sets no recommendations, so this entry shows that the platform's empty list does
    // not clear the local one.
    p.recommendations = {TitleReference{.id = "local:x"}};
    p.people = {TitlePerson{.name = "Local Person", .role = "editor"}};
    p.upload_on_transcode = true;
    return Ok();
  }));
  Project r = Remote();
  // The padding includes a no-break space, so trimming only ASCII blanks would fail here. The
  // escape takes exactly four hex digits, which leaves the A after it as the first letter of the
  // subtitle.
  r.subtitle = "  \u00a0A Subtitle ";
  r.status = " ARCHIVE ";
  r.description = "";
  // Hyphens are dropped on the way in: 978-0-00-000000-2 is stored as the 13 digits 9780000000002.
  r.isbn = "978-0-00-000000-2";
  r.published_at = "2024-03-01T00:00:00Z";
  r.word_count = 0;
  // Of these two keys only imprint is taken over, trimmed; the subtitle is also mirrored into
  // extra from its own field.
  r.extra = {{"imprint", " Harbour "}, {"other", "ignored"}};
  r.preset = "platform-ladder";
  // A series counts by its id, so a blank id means no series even though a name is given.
  r.series = TitleReference{.id = " ", .name = "no id"};
  r.series_no = " ";
  r.people = {};
  auto p = m_->applyRemoteShell(local.slug, false, r);
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->title, "Deep Water");
  EXPECT_EQ(p->subtitle, "A Subtitle");
  EXPECT_EQ(p->extra.at("subtitle"), "A Subtitle");
  EXPECT_EQ(p->extra.at("imprint"), "Harbour");
  EXPECT_FALSE(p->extra.contains("other"));
  EXPECT_EQ(p->status, "archive");
  EXPECT_EQ(p->description, "mine");
  EXPECT_EQ(p->isbn, "9780000000002");
  EXPECT_EQ(p->published_at, "2024-03-01T00:00:00Z");
  EXPECT_EQ(p->word_count, 10);
  EXPECT_EQ(p->content_type, "Ebook");
  EXPECT_FALSE(p->is_purchasable);  // the platform's false clears a local true
  EXPECT_FALSE(p->is_subscription);
  EXPECT_EQ(p->preset, "my-ladder");  // the project's own preset stays
  EXPECT_FALSE(p->series.has_value());
  EXPECT_EQ(p->series_no, "");
  EXPECT_EQ(p->people[0].name, "Local Person");
  EXPECT_EQ(p->cover_image, "cover/cover.png");  // a local cover file stays
  EXPECT_EQ(p->recommendations.size(), 1u);
  EXPECT_TRUE(p->upload_on_transcode);
  EXPECT_EQ(p->id, local.id);
  EXPECT_EQ(p->created_at, local.created_at);

  // A platform cover URL replaces a platform cover URL.
  ASSERT_TRUE(m_->UpdateProject(local.slug, [](Project& p) {
    // The cover is now a web address instead of a file in the project folder, which is what lets
    // the platform's cover replace it this time.
    p.cover_image = "http://old/cover.jpg";
    p.preset = "";
    p.content_type = "Audiobook";
    return Ok();
  }));
  r.preset = "";
  // An empty content type leaves the local Audiobook in place, and with both presets empty the
  // preset is then derived from that: audio-streaming.
  r.content_type = "";
  r.remote_uuid = "";
  // Read after the update above and just before the second apply, so the comparison covers that
  // one call.
  const auto synced_before = m_->LoadProject(local.slug)->synced_at;
  p = m_->applyRemoteShell(local.slug, false, r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cover_image, "https://cdn.example/cover.jpg");
  EXPECT_EQ(p->preset, "audio-streaming");  // none of its own: from its content type
  EXPECT_EQ(p->synced_at, synced_before);   // no platform UUID, no sync stamp
}

// Each case gives the local project a single key in common with the record, so every way of
// matching has to work alone.
TEST_F(MergeTest, AnExistingProjectIsUpdatedNotDuplicated) {
  struct Case {
    const char* name;
    Project local_ids;  // the ids the local project carries
  };
  const Case cases[] = {
      {"platform id", Project{.remote_id = "41"}},
      {"platform uuid", Project{.remote_uuid = "uuid-41"}},
      {"isbn", Project{.isbn = "9780000000002"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the project of the previous pass; otherwise its ids could match in place of the one
    // under test.
    fs::remove_all(Root() / "mine");
    Project local{.id = "l", .slug = "mine", .app_id = "a", .title = "Mine"};
    local.remote_id = tc.local_ids.remote_id;
    local.remote_uuid = tc.local_ids.remote_uuid;
    local.isbn = tc.local_ids.isbn;
    local.cover_image = "cover/cover.jpg";
    ASSERT_TRUE(m_->SaveProject(local));
    Project r = Remote();
    // The local ISBN has no hyphens, so the third case matches only if both are compared in the
    // same form. In the other cases the local ISBN is empty and plays no part.
    r.isbn = "978-0-00-000000-2";
    auto up = m_->UpsertCatalogueShell(r);
    ASSERT_TRUE(up) << up.error().what();
    // The first of the pair is true when a project was created and false when one was updated.
    EXPECT_FALSE(up->first);
    EXPECT_EQ(up->second.slug, "mine");
    EXPECT_EQ(up->second.title, "Deep Water");
    EXPECT_EQ(up->second.cover_image, "cover/cover.jpg");
    EXPECT_EQ(m_->ListProjects()->size(), 1u);
  }
  // With the store empty again the same record creates a project, and sending it a second time
  // must find that project by its id instead of adding another.
  fs::remove_all(Root() / "mine");
  auto created = m_->UpsertCatalogueShell(Remote());
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->first);
  auto again = m_->UpsertCatalogueShell(Remote());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->first);
  EXPECT_EQ(again->second.id, created->second.id);
}

// An empty chapter or media argument stands for a record without that id. The title is built from
// the track id, so "r1" gives "Remote r1".
Track RemoteTrack(const std::string& id, const std::string& chapter, const std::string& media) {
  return Track{.id = id, .title = "Remote " + id, .remote_chapter_id = chapter, .remote_media_id = media};
}

TEST_F(MergeTest, MergeRemoteTracksFillsOnlyAnEmptyList) {
  Project p = Create("Tracks");
  const std::vector<Track> remote = {RemoteTrack("r1", "c1", "m1"), RemoteTrack("r2", "c2", "")};
  auto unchanged = m_->MergeRemoteTracks(p.slug, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->updated_at, p.updated_at);  // only loaded
  auto filled = m_->MergeRemoteTracks(p.slug, remote);
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->tracks.size(), 2u);
  // The list already holds r1 and r2, so r3 is neither appended nor swapped in, and the call still
  // succeeds.
  auto kept = m_->MergeRemoteTracks(p.slug, {RemoteTrack("r3", "c3", "m3")});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->tracks.size(), 2u);
  EXPECT_EQ(kept->tracks[0].id, "r1");
  // An unknown slug fails even with nothing to merge, because the project is loaded either way.
  EXPECT_FALSE(m_->MergeRemoteTracks("nope", {}));
}

// Four records meet two local tracks: r1 matches by chapter id, r2 by media id, and the last two
// share a chapter id no local track has. That makes 2 + 1 = 3 tracks. Matched tracks keep their
// local ids, whatever id the record brings.
TEST_F(MergeTest, SyncRemoteTrackMetadataRules) {
  Project p = Create("Chapters");
  ASSERT_TRUE(m_->UpdateProject(p.slug, [](Project& q) {
    Track by_chapter{.id = "l1", .chapter_number = 1, .title = "Local One", .source_path = "tracks/l1/source.mp3",
                     .media_type = "audio", .metadata = {{"keep", "me"}, {"over", "old"}}, .transcode_status = "completed",
                     .upload_status = "pending", .analyze_status = "pending", .job_id = "j1",
                     .remote_chapter_id = "c1"};
    // Unlike the first track this one has no source path, so its file is only on the platform: the
    // sync turns the failed upload into completed and the pending steps into skipped.
    Track by_media{.id = "l2", .chapter_number = 2, .title = "Local Doc", .media_type = "document",
                   .transcode_status = "pending", .upload_status = "failed", .analyze_status = "",
                   .remote_media_id = "m2"};
    q.tracks = {by_chapter, by_media};
    return Ok();
  }));
  Track r1 = RemoteTrack("new-1", "c1", "m1");
  r1.description = "from platform";
  // Zero means no number given, so the local chapter number 1 stays.
  r1.chapter_number = 0;
  r1.duration = 61.5;
  // Metadata merges key by key: keep survives, over changes from old to new, the blank value is
  // dropped and the playback address is added.
  r1.metadata = {{"over", "new"}, {"blank", "  "}, {"remote_playback_url", "https://p/1"}};
  Track r2 = RemoteTrack("new-2", "", "m2");
  r2.media_type = "EPUB";
  r2.title = "";
  Track fresh_a = RemoteTrack("new-3", "c9", "");
  fresh_a.description = "first";
  // This record must be matched against the track that fresh_a adds within the same call. Its
  // empty title leaves "Remote new-3", while its description and media id are taken over.
  Track fresh_b = RemoteTrack("new-4", "c9", "m9");
  fresh_b.title = "";
  fresh_b.description = "second";
  auto saved = m_->SyncRemoteTrackMetadata(p.slug, {r1, r2, fresh_a, fresh_b});
  ASSERT_TRUE(saved) << saved.error().what();
  ASSERT_EQ(saved->tracks.size(), 3u);

  const Track& one = saved->tracks[0];
  EXPECT_EQ(one.id, "l1");
  EXPECT_EQ(one.title, "Remote new-1");
  EXPECT_EQ(one.description, "from platform");
  EXPECT_EQ(one.chapter_number, 1);
  EXPECT_EQ(one.source_path, "tracks/l1/source.mp3");
  EXPECT_EQ(one.job_id, "j1");
  EXPECT_EQ(one.remote_media_id, "m1");
  EXPECT_EQ(one.duration, 61.5);
  EXPECT_EQ(one.metadata, (std::map<std::string, std::string>{
                              {"keep", "me"}, {"over", "new"}, {"remote_playback_url", "https://p/1"}}));
  EXPECT_EQ(one.upload_status, "pending");  // it has a source of its own

  const Track& doc = saved->tracks[1];
  EXPECT_EQ(doc.id, "l2");
  EXPECT_EQ(doc.title, "Local Doc");
  EXPECT_EQ(doc.media_type, "document");
  EXPECT_EQ(doc.transcode_status, "skipped");
  EXPECT_EQ(doc.analyze_status, "skipped");
  EXPECT_EQ(doc.upload_status, "completed");

  // Two new chapters with one chapter id end as one appended track.
  const Track& appended = saved->tracks[2];
  EXPECT_EQ(appended.id, "new-3");
  EXPECT_EQ(appended.title, "Remote new-3");
  EXPECT_EQ(appended.description, "second");
  EXPECT_EQ(appended.remote_media_id, "m9");
}

}  // namespace
}  // namespace tidemill::titles
