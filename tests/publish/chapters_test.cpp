/*
 * Pushes chapters through a Publisher against a fake platform, then checks the platform's records,
 * the requests it received and the project saved on disk. pushChapter works on a loaded project
 * and fills in the track it is given, while pushChapterForTrack takes a slug and track id, and its
 * effects are read back with Load. A chapter is looked up by its media before one is created, so a
 * repeated push must end with a single record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace tidemill::publish {
namespace {

using nlohmann::json;

class ChapterTest : public PublishFixture {
 protected:
  // A linked project with one uploaded track; returns its slug.
  std::string SaveLinked(Track track) {
    // The title is added first because the id the store hands out becomes the project's remote_id;
    // pushChapter turns down a project without one.
    title_ = store_.Add("titles", {{"title", "T"}});
    return Save(Project{.remote_id = title_, .tracks = {std::move(track)}});
  }
  std::string title_;
};

TEST_F(ChapterTest, FindChapterByMediaTable) {
  // The second record has the same media as the third but the id "<nil>", so the look-up must go
  // past it to reach "2". The number 12.0 has to match the text "12".
  std::vector<vantyr::Value> records = {
      {{"id", "1"}, {"attributes", {{"media_id", " "}}}},
      {{"id", "<nil>"}, {"attributes", {{"media_id", 12.0}}}},
      {{"id", "2"}, {"attributes", {{"media_id", 12.0}}}},
      {{"id", "3"}, {"attributes", json::object()}, {"relationships", {{"media", {{"data", {{"id", "m9"}}}}}}}},
  };
  EXPECT_EQ(findRemoteChapterIDByMedia(records, "12"), "2");
  // The fourth record has no media_id attribute, so this match comes from its media relationship.
  EXPECT_EQ(findRemoteChapterIDByMedia(records, "m9"), "3");
  EXPECT_EQ(findRemoteChapterIDByMedia(records, ""), "");
  EXPECT_EQ(findRemoteChapterIDByMedia(records, "x"), "");
  EXPECT_EQ(extractRemoteCoverURL(json{{"sizes", {{"500", "b"}, {"150", "c"}}}}), "b");
  EXPECT_EQ(extractRemoteCoverURL(json{{"src", "a"}}), "a");
  EXPECT_EQ(extractRemoteCoverURL(json("u")), "u");
}

TEST_F(ChapterTest, ExistingChapterIsFoundByMediaAndUpdated) {
  std::string slug = SaveLinked(Track{.id = "t1", .title = "One", .remote_media_id = "12"});
  std::string chapter = store_.Add("chapters", {{"title_id", title_}, {"media_id", 12}, {"image", "https://img/old"}});
  Track track = Load(slug).tracks[0];
  auto r = publisher_->pushChapter(Load(slug), track, "tok");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(track.remote_chapter_id, chapter);
  EXPECT_EQ(store_.All("chapters").size(), 1u);
  // The existing chapter keeps its platform image.
  EXPECT_EQ((*store_.Get("chapters", chapter))["attributes"]["image"], "https://img/old");
}

TEST_F(ChapterTest, FailedLookUpIsNotNoChapter) {
  std::string slug = SaveLinked(Track{.id = "t1", .title = "One", .remote_media_id = "m1"});
  // With the listings answering 503 the push cannot tell whether a chapter exists. It has to stop
  // with an error, since a create now could duplicate a chapter it was unable to see.
  for (const std::string& path : std::vector<std::string>{"guest/chapters", "chapters", "titles/" + title_ + "/chapters", "media"}) {
    store_.FailOnce("GET", path, 503, "maintenance");
  }
  Project p = Load(slug);
  p.remote_uuid = "u1";
  Track track = p.tracks[0];
  auto r = publisher_->pushChapter(p, track, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().find("look up chapters: "), 0u) << r.error().what();
  EXPECT_TRUE(platform_.RequestsTo("POST", "chapters").empty());
}

// The platform carries out a chapter create after the client gave up on
// it: the chapter pass right after makes no second chapter while the first
// may still appear, and a later push adopts the one that did.
TEST_F(ChapterTest, ACreateCompletedAfterTheTimeOutIsAdoptedNotMadeTwice) {
  // The client gives up after 1 s while the create is held for 2.5 s, which leaves about 1.5 s for
  // the second pass to run with the record still absent.
  client_->SetRequestTimeout(std::chrono::milliseconds(1000));
  std::string slug = SaveLinked(Track{.id = "t1", .title = "One", .media_type = "audio", .remote_media_id = "m1"});
  HoldFirst("POST", "/api/v1/chapters", std::chrono::milliseconds(2500));
  auto first = publisher_->pushChapterForTrack(slug, "t1");
  ASSERT_FALSE(first);
  EXPECT_TRUE(Load(slug).tracks[0].metadata.contains(kChapterCreateUnconfirmedKey));

  Project p = Load(slug);
  ChapterReport early = publisher_->pushTitleProjectChapters(slug, &p, "tok");
  EXPECT_TRUE(early.pushed.empty());
  ASSERT_EQ(early.errors.size(), 1u);
  EXPECT_NE(early.errors[0].find("may still complete on Vantyr"), std::string::npos) << early.errors[0];

  // Waits for the held create to land, for up to 100 x 50 ms = 5 s, well beyond the time it has
  // left.
  for (int i = 0; i < 100 && store_.All("chapters").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(store_.All("chapters").size(), 1u);
  const std::string chapter = store_.All("chapters")[0]["id"];
  p = Load(slug);
  ChapterReport later = publisher_->pushTitleProjectChapters(slug, &p, "tok");
  // The message after << is evaluated on failure alone, so errors[0] is not touched when the list
  // is empty.
  EXPECT_TRUE(later.errors.empty()) << later.errors[0];
  ASSERT_EQ(later.pushed.size(), 1u);
  EXPECT_EQ(store_.All("chapters").size(), 1u);
  EXPECT_EQ(platform_.RequestsTo("POST", "chapters").size(), 1u);
  const Track stored = Load(slug).tracks[0];
  EXPECT_EQ(stored.remote_chapter_id, chapter);
  EXPECT_FALSE(stored.metadata.contains(kChapterCreateUnconfirmedKey));
}

// Which failed creates hold off another: one the platform refused did not
// happen and is simply made again; one that failed on the platform's side
// is made again only once the hold has passed without the record showing.
TEST_F(ChapterTest, OnlyACreateThatMayHaveHappenedHoldsOffTheNext) {
  // noted says whether the failed create leaves the unconfirmed key on the saved track,
  // second_creates whether the push straight after makes the chapter. With 503 and a settle time
  // of 0 ms the note is written, but the hold is already over by the next push.
  const struct {
    int status;
    std::chrono::milliseconds settle;
    bool noted;
    bool second_creates;
  } cases[] = {
      {422, kCreateSettle, false, true},
      {503, kCreateSettle, true, false},
      {503, std::chrono::milliseconds(0), true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.status, tc.settle.count()));
    platform_.Reset();
    tidemill::testing::FakePlatformStore store(platform_);
    // create_settle is handed over when a Publisher is built, so each case builds its own and
    // checks the result in the local store instead of the fixture's store_.
    PublisherOptions o = Options();
    o.create_settle = tc.settle;
    Publisher publisher(o);
    const std::string title = store.Add("titles", {{"title", "T"}});
    std::string slug = Save(Project{.remote_id = title,
                                    .tracks = {Track{.id = "t1", .title = "One", .remote_media_id = "m1"}}});
    store.FailOnce("POST", "chapters", tc.status, "went wrong");
    ASSERT_FALSE(publisher.pushChapterForTrack(slug, "t1"));
    EXPECT_EQ(Load(slug).tracks[0].metadata.contains(kChapterCreateUnconfirmedKey), tc.noted);
    auto second = publisher.pushChapterForTrack(slug, "t1");
    EXPECT_EQ(second.has_value(), tc.second_creates) << (second ? "" : second.error().what());
    EXPECT_EQ(store.All("chapters").size(), tc.second_creates ? 1u : 0u);
    if (tc.second_creates) {
      EXPECT_FALSE(Load(slug).tracks[0].metadata.contains(kChapterCreateUnconfirmedKey));
    }
  }
}

TEST_F(ChapterTest, NewChapterGetsItsLocalCoverAfterCreation) {
  tidemill::testing::WriteFile(tmp_ / "titles" / "book" / "tracks" / "t1" / "cover.jpg", "jpeg");
  std::string slug = SaveLinked(Track{.id = "t1", .title = "One", .cover_image = "tracks/t1/cover.jpg",
                                      .remote_media_id = "m1"});
  Track track = Load(slug).tracks[0];
  auto r = publisher_->pushChapter(Load(slug), track, "tok");
  ASSERT_TRUE(r) << r.error().what();
  std::string id = (*r)["id"];
  // The image request names the chapter in its path, so it has to wait until the create has
  // returned an id.
  EXPECT_EQ(Requests().back(), "PATCH chapters/" + id);
  EXPECT_EQ(store_.Images(), std::vector<std::string>{"chapters/" + id});
  EXPECT_TRUE((*store_.Get("chapters", id))["attributes"].contains("image"));
}

TEST_F(ChapterTest, CoverOutsideTheProjectIsNeverUploaded) {
  // From titles/book, ../../secret.jpg leads to this very file, so the cover is skipped for where
  // it lies and not for being absent. The push itself still succeeds.
  tidemill::testing::WriteFile(tmp_ / "secret.jpg", "private");
  std::string slug = SaveLinked(Track{.id = "t1", .title = "One", .cover_image = "../../secret.jpg",
                                      .remote_media_id = "m1"});
  Track track = Load(slug).tracks[0];
  auto r = publisher_->pushChapter(Load(slug), track, "tok");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(store_.Images().empty());
}

TEST_F(ChapterTest, CaptionSyncFailureLeavesNoChapterIDAndTheNextPushFindsIt) {
  token_ = "remembered";
  std::string slug = SaveLinked(Track{.id = "t1", .title = "One", .metadata = {{"captions_status", "completed"}},
                                      .remote_media_id = "m1"});
  {
    // The lock ends with the block, before the push, because the syncCaptions hook takes the same
    // mutex.
    MutexLock lock(mu_);
    caption_error_ = "S3 bucket is not configured";
  }
  auto first = publisher_->pushChapterForTrack(slug, "t1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().what(), "chapter updated but caption sync failed: S3 bucket is not configured");
  Track t = Load(slug).tracks[0];
  // The chapter has reached the platform by now, but its id is held back from the saved track. The
  // next push finds it by media m1 and so updates it instead of creating another.
  EXPECT_EQ(t.remote_chapter_id, "");
  EXPECT_EQ(t.metadata.at("captions_vantyr_synced"), "0");
  EXPECT_EQ(t.metadata.at("captions_sync_error"), "S3 bucket is not configured");

  {
    MutexLock lock(mu_);
    caption_error_.clear();
  }
  ASSERT_TRUE(publisher_->pushChapterForTrack(slug, "t1"));
  t = Load(slug).tracks[0];
  EXPECT_EQ(store_.All("chapters").size(), 1u);
  EXPECT_EQ(t.remote_chapter_id, store_.All("chapters")[0]["id"].get<std::string>());
  EXPECT_EQ(t.upload_status, "completed");
  EXPECT_EQ(t.metadata.at("captions_vantyr_synced"), "1");
  EXPECT_FALSE(t.metadata.contains("captions_sync_error"));
}

TEST_F(ChapterTest, PusherTakesTheJobDurationAndNeedsAToken) {
  std::string slug = SaveLinked(Track{.id = "t1", .title = "One", .job_id = "job-1", .remote_media_id = "m1"});
  token_ = "";
  auto refused = publisher_->pushChapterForTrack(slug, "t1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "authentication required");
  EXPECT_EQ(Requests(), std::vector<std::string>{});

  token_ = "tok";
  EXPECT_EQ(publisher_->pushChapterForTrack(slug, "nope").error().what(), "track not found");
  ASSERT_TRUE(publisher_->pushChapterForTrack(slug, "t1"));
  // The duration comes from the jobDuration hook, which gives 183.4 for job-1; the saved track
  // keeps the number and the platform gets it as text.
  EXPECT_EQ(Load(slug).tracks[0].duration, 183.4);
  EXPECT_EQ(store_.All("chapters")[0]["attributes"]["duration"], "183.4");
  {
    MutexLock lock(mu_);
    EXPECT_TRUE(caption_syncs_.empty());  // no captions, no sync
  }
}

TEST_F(ChapterTest, PushNeedsALinkedTitleAndMedia) {
  // Each call lacks one thing, first the title's remote id and then the media id, so each message
  // has one possible cause. Both are refused before a request is sent.
  Project p{.slug = "book"};
  Track t{.id = "t1", .remote_media_id = "m1"};
  EXPECT_EQ(publisher_->pushChapter(p, t, "tok").error().what(), "title must be pushed before chapters");
  p.remote_id = "1";
  t.remote_media_id = "";
  EXPECT_EQ(publisher_->pushChapter(p, t, "tok").error().what(), "chapter requires uploaded media");
  EXPECT_EQ(platform_.request_count(), 0u);
}

}  // namespace
}  // namespace tidemill::publish
