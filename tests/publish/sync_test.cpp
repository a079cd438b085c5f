/*
 * Pushes locally stored title projects to a fake platform through publisher_ and checks what
 * arrives and what is kept. Most tests save a project, call the publisher, then compare three
 * views: the requests the platform received, the records in store_, and the project loaded back.
 * Faults are registered with FailOnce or HoldFirst before the push they are meant to hit. The
 * pushes have to be repeatable, so several tests run a push again on the same slug and count the
 * records to prove that ids stored by an earlier, even broken, push are used again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace tidemill::publish {
namespace {

using nlohmann::json;
using models::TitlePerson;
using models::TitleReference;

class SyncTest : public PublishFixture {
 protected:
  // A project with two people (one known to the app), a new series, a
  // category, a local cover and three tracks (two uploaded, the second with
  // captions).
  std::string SaveFullProject() {
    // The platform record holds first name and surname apart, while the project below holds "Jane
    // Doe" as one string without an id. The push has to match the two; otherwise it would create a
    // second Jane.
    jane_ = store_.Add("people", {{"app_id", "7"}, {"name", "Jane"}, {"surname", "Doe"}});
    category_ = store_.Add("categories", {{"app_id", "7"}, {"name", "Crime"}});
    // The file has to sit in the folder of the saved project, because cover_image is a path
    // relative to that folder.
    tidemill::testing::WriteFile(tmp_ / "titles" / "book" / "cover" / "cover.jpg", "jpeg");
    // Each part drives one branch of the push. Max Power and the series "Saga" are bare names
    // unknown to the platform, so they must be created. t1 and t2 have a remote media id and
    // become chapters; t3 has none and must be left out.
    Project p{.title = "Book",
              .status = "published",
              .cover_image = "cover/cover.jpg",
              .categories = {TitleReference{.id = category_}},
              .series_no = "2",
              .people = {TitlePerson{.name = "Jane Doe"}, TitlePerson{.name = "Max Power", .role = "Narrator"}},
              .tracks = {Track{.id = "t1", .chapter_number = 1, .title = "One", .media_type = "audio",
                               .duration = 60, .remote_media_id = "m1"},
                         Track{.id = "t2", .chapter_number = 2, .title = "Two", .media_type = "audio",
                               .metadata = {{"captions_status", "completed"}}, .remote_media_id = "m2"},
                         Track{.id = "t3", .chapter_number = 3, .title = "Three", .media_type = "audio"}},
              .extra = {{"series", "Saga"}}};
    return Save(p);
  }
  // Counts stored records, not requests, so a duplicate shows up whichever push made it.
  size_t Count(const std::string& type) { return store_.All(type).size(); }

  std::string jane_, category_;
};

TEST_F(SyncTest, FirstPushSendsRequestsInOrderAndStoresIDs) {
  std::string slug = SaveFullProject();
  // Platform ids come from one running number shared by the record types, so they can be foretold
  // from the order of creation: with a base of 3, Max Power gets 3, the series 4 and the title 5.
  // Read it after SaveFullProject, which adds records itself.
  const long long base = std::stoll(store_.NextID());
  const std::string max = std::to_string(base), series = std::to_string(base + 1), title = std::to_string(base + 2);
  auto linked = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_TRUE(linked) << linked.error().what();
  // The result is the number of people linked to the title, here Jane and Max.
  EXPECT_EQ(*linked, 2);
  const std::string t = "titles/" + title;
  // The list is compared whole, so order and repeats count, and one extra look-up in the publisher
  // breaks this test. People and series come before the title because the later writes refer to
  // them by the ids the platform has just given.
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "GET people", "GET people",                      // the app's people, to the end
                            "POST people",                                    // Max Power
                            "GET apps/7/series",                              // the app's series
                            "GET apps/7/series", "GET series",                // search by name
                            "POST series",                                    // Saga
                            "GET apps/7/categories", "GET apps/7/categories", "GET apps/7/tags",
                            "GET apps/7/content-types",
                            "POST titles",
                            "PATCH " + t,                                     // relationships of the new title
                            "PATCH " + t,                                     // scalars
                            "PATCH " + t,                                     // series link
                            "GET title-contributions", "POST title-contributions", "POST title-contributions",
                            "POST uploads/titles/uuid-" + title + "/image", "PATCH " + t,  // cover
                            "GET " + t, "GET guest/chapters", "GET chapters", "GET " + t + "/chapters", "GET media",
                            "POST chapters",                                  // t1
                            "GET " + t, "POST chapters",                      // t2, found none by media
                        }));
  Project p = Load(slug);
  EXPECT_EQ(p.remote_id, title);
  EXPECT_EQ(p.remote_uuid, "uuid-" + title);
  EXPECT_EQ(p.people[0].id, jane_);
  // Ids of records made during the push must be written back to the project, or the next push
  // would have to search or create again.
  EXPECT_EQ(p.people[1].id, max);
  EXPECT_EQ(p.series->id, series);
  EXPECT_FALSE(p.tracks[0].remote_chapter_id.empty());
  EXPECT_FALSE(p.tracks[1].remote_chapter_id.empty());
  EXPECT_TRUE(p.tracks[2].remote_chapter_id.empty());
  // The mark is kept on the track itself, next to the caption status that caused the sync.
  EXPECT_EQ(p.tracks[1].metadata.at("captions_vantyr_synced"), "1");
  EXPECT_TRUE(p.synced_at.has_value());

  json stored = *store_.Get("titles", title);
  EXPECT_EQ(stored["attributes"]["status"], "published");
  EXPECT_EQ(stored["attributes"]["series_no"], "2");
  // A find result of 0 means "starts with": the stored image address is on the platform's image
  // host and is no longer the local path.
  EXPECT_EQ(stored["attributes"]["image"]["src"].get<std::string>().find("https://images.example.invalid/"), 0u);
  EXPECT_EQ(stored["relationships"]["series"]["data"]["id"], series);
  EXPECT_EQ(stored["relationships"]["categories"]["data"][0]["id"], category_);
  auto chapter = store_.All("chapters").front();
  EXPECT_EQ(chapter["attributes"]["title_id"], title);
  // The platform holds the duration as text, although the track has the number 60.
  EXPECT_EQ(chapter["attributes"]["duration"], "60");
  {
    // The fixture's records of caption syncs and pauses are read under mu_, in a block of their
    // own so that the lock is released at once.
    MutexLock lock(mu_);
    EXPECT_EQ(caption_syncs_, std::vector<std::string>{"t2"});  // t1 has no captions
    EXPECT_EQ(pauses_.size(), 2u);                              // after the person and the series
  }
}

TEST_F(SyncTest, PushFailingMidwayKeepsIDsAndTheNextPushCreatesNothingTwice) {
  std::string slug = SaveFullProject();
  const long long base = std::stoll(store_.NextID());
  const std::string title = std::to_string(base + 2);
  // The first PATCH of a new title is its relationship update, so this fault strikes when the
  // people, the series and the title exist but the chapters and contributions do not.
  store_.FailOnce("PATCH", "titles/" + title, 500, "database went away");

  auto first = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().what().find("title created but relationship sync failed: "), 0u) << first.error().what();
  Project p = Load(slug);
  // The ids must survive the failed push: they are what lets the second push update the title
  // instead of creating another.
  EXPECT_EQ(p.remote_id, title);
  EXPECT_FALSE(p.people[1].id.empty());
  EXPECT_FALSE(p.series->id.empty());
  // synced_at marks a complete push, so a partial one must leave it empty.
  EXPECT_FALSE(p.synced_at.has_value());

  auto second = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(Count("titles"), 1u);
  EXPECT_EQ(Count("series"), 1u);
  EXPECT_EQ(Count("people"), 2u);
  EXPECT_EQ(Count("chapters"), 2u);
  EXPECT_EQ(Count("title-contributions"), 2u);
  // The title exists now: one full PATCH, no relationship update.
  auto reqs = Requests();
  // Requests() gives what arrived since it was last called. This is the first call in the test, so
  // the one create is counted over both pushes.
  EXPECT_EQ(CountOf(reqs, "POST titles"), 1u);

  auto third = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_TRUE(third) << third.error().what();
  reqs = Requests();
  for (const auto& r : reqs) {
    // With every id known, the third push may create no record. The cover upload is let through
    // because it is a POST that makes no record in the counted types.
    EXPECT_TRUE(!r.starts_with("POST") || r.starts_with("POST uploads/")) << r;
  }
  // Chapters that already have an id are updated in place, one PATCH for t1 and one for t2.
  EXPECT_EQ(CountOf(reqs, "PATCH chapters/"), 2u);
  EXPECT_EQ(Count("chapters"), 2u);
  EXPECT_EQ(Count("title-contributions"), 2u);
}

// The platform carries out a title create after the client gave up on it:
// a push while it may still appear creates nothing, and the next push
// finds the title by its ISBN and adopts it.
TEST_F(SyncTest, ATitleCreateCompletedAfterTheTimeOutIsAdoptedNotMadeTwice) {
  // The client gives up after 1000 ms while the platform holds the create for 2500 ms, so the
  // title appears about 1.5 seconds after the first push has failed.
  client_->SetRequestTimeout(std::chrono::milliseconds(1000));
  std::string slug = Save(Project{.title = "Book", .isbn = "9780000000019"});
  HoldFirst("POST", "/api/v1/titles", std::chrono::milliseconds(2500));
  auto first = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_FALSE(first);
  // A time-out does not tell whether the create took place, so the project keeps a mark of the
  // doubt for later pushes.
  EXPECT_TRUE(Load(slug).extra.contains(kTitleCreateUnconfirmedKey));

  // This push has to run while the create is still held back; no sleep may be put before it.
  auto early = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().what().find("may still complete on Vantyr"), std::string::npos) << early.error().what();

  // Polls for up to 5 seconds (100 times 50 ms), well beyond the remaining 1.5, and stops as soon
  // as the title appears.
  for (int i = 0; i < 100 && Count("titles") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Count("titles"), 1u);
  const std::string title = store_.All("titles")[0]["id"];
  auto later = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_TRUE(later) << later.error().what();
  EXPECT_EQ(Count("titles"), 1u);
  // RequestsTo covers the whole test, so this is one create over three pushes.
  EXPECT_EQ(platform_.RequestsTo("POST", "titles").size(), 1u);
  Project p = Load(slug);
  EXPECT_EQ(p.remote_id, title);
  EXPECT_EQ(p.remote_uuid, "uuid-" + title);
  // Once the title is adopted the doubt is settled, and a mark left behind would hold up later
  // pushes.
  EXPECT_FALSE(p.extra.contains(kTitleCreateUnconfirmedKey));
  EXPECT_TRUE(p.synced_at.has_value());
}

// A create refused by the platform did not happen: the next push creates
// at once, without a look-up.
TEST_F(SyncTest, ARefusedTitleCreateIsMadeAgain) {
  std::string slug = Save(Project{.title = "Book", .isbn = "9780000000019"});
  // A 422 is a definite answer, unlike a time-out, so it must leave no mark.
  store_.FailOnce("POST", "titles", 422, "The title field is required.");
  ASSERT_FALSE(publisher_->syncDropImportedTitle(slug, "tok"));
  EXPECT_FALSE(Load(slug).extra.contains(kTitleCreateUnconfirmedKey));
  // Discards the requests of the refused push, so that the loop below sees those of the second
  // push alone.
  Requests();
  auto again = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(Count("titles"), 1u);
  for (const auto& r : Requests()) EXPECT_FALSE(r.starts_with("GET apps/7/titles")) << r;
}

TEST_F(SyncTest, BlankAppIDFailsBeforeAnyPlatformRequest) {
  std::string slug = Save(Project{.app_id = " "});
  // Save fills an empty app id; a blank one stays.
  auto r = publisher_->syncDropImportedTitle(slug, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "app_id is required to sync title");
  // The check has to come before the first request, since people and series are created ahead of
  // the title and a later failure would leave them on the platform.
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(SyncTest, TitleWriteRetriesOnceWithoutRelationshipsWhenASeriesIsMissing) {
  std::string slug = Save(Project{.title = "T", .categories = {TitleReference{.id = "c"}}});
  Project p = Load(slug);
  // The capitals show that the publisher finds the word in the platform's message whatever its
  // case.
  store_.FailOnce("POST", "titles", 422, "The selected SERIES does not exist.");
  auto r = publisher_->pushTitleMetadata(p, "tok", "");
  ASSERT_TRUE(r) << r.error().what();
  auto posts = platform_.RequestsTo("POST", "titles");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].body.find("relationships"), std::string::npos);
  EXPECT_EQ(posts[1].body.find("relationships"), std::string::npos);

  // Without relationships there is nothing to strip: no second write.
  Project bare = Load(slug);
  bare.categories.clear();
  // The project loaded again still has no remote id, so this write is a create too and meets the
  // fault.
  store_.FailOnce("POST", "titles", 422, "The selected series does not exist.");
  EXPECT_FALSE(publisher_->pushTitleMetadata(bare, "tok", ""));
  // The count runs over the whole test: two posts from the first call and one from this one.
  EXPECT_EQ(platform_.RequestsTo("POST", "titles").size(), 3u);
}

TEST_F(SyncTest, ContributionsNumberEveryPersonAndSkipLinkedOnes) {
  std::string title = store_.Add("titles", {{"title", "T"}});
  // p2 is linked before the sync starts, so the sync must recognise it by the person and title
  // relationships.
  store_.Add("title-contributions", {{"role", "author"}},
             {{"person", {{"data", {{"id", "p2"}}}}}, {"title", {{"data", {{"id", title}}}}}});
  Project p{.slug = "book", .remote_id = title, .app_id = "7",
            .people = {TitlePerson{.id = "p1", .name = "A"}, TitlePerson{.id = "p2", .name = "B"},
                       TitlePerson{.id = "p3", .name = "C", .role = "Narrator"}}};
  auto linked = publisher_->syncTitlePeopleContributions(p, "tok");
  ASSERT_TRUE(linked) << linked.error().what();
  // Counts the people who are linked in the end, the earlier p2 included, not the two links made
  // now.
  EXPECT_EQ(*linked, 3);
  auto posts = platform_.RequestsTo("POST", "title-contributions");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[0].body)["data"]["attributes"]["order"], 1);
  // The order is the place in the project's list. C stays third although p2 was skipped; numbering
  // the posts instead would give it 2 and collide with B's place.
  EXPECT_EQ(json::parse(posts[1].body)["data"]["attributes"]["order"], 3);
  EXPECT_EQ(json::parse(posts[1].body)["data"]["attributes"]["role"], "Narrator");
}

TEST_F(SyncTest, TitleCoverComesFromTheProjectFolderOnly) {
  // The file really exists at the place the path leads to: two steps up from titles/book is tmp_.
  // The refusal therefore comes from the path and not from a missing file.
  tidemill::testing::WriteFile(tmp_ / "secret.jpg", "private");
  Project p{.slug = "book", .remote_id = "1", .app_id = "7", .cover_image = "../../secret.jpg"};
  auto outside = publisher_->pushTitleCover(p, "tok");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().what(), "cover path leads outside the project folder");
  p.cover_image = "https://cdn.example.invalid/c.jpg";  // a URL is never uploaded
  // An empty result means success with nothing uploaded; value_or("x") keeps a failure from
  // looking the same.
  EXPECT_EQ(publisher_->pushTitleCover(p, "tok").value_or("x"), "");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(SyncTest, TwoSyncsOfOneTitleAtOnceCreateOneTitle) {
  std::string slug = Save(Project{.title = "T"});
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    // Both calls must succeed, so the one that comes second may not fail merely because the other
    // is at work on the same title.
    threads.emplace_back([&] { EXPECT_TRUE(publisher_->syncDropImportedTitle(slug, "tok")); });
  }
  // Destroying a jthread joins it, so both syncs have ended before the titles are counted.
  threads.clear();
  EXPECT_EQ(Count("titles"), 1u);
}

TEST_F(SyncTest, LinkLeavesThePlatformTitlesStatusAndFlags) {
  // Title and status differ from the local project's on purpose, so a field overwritten by the
  // link would show below.
  std::string title = store_.Add("titles", {{"title", "Live"}, {"status", "published"}, {"is_purchasable", true}});
  tidemill::testing::WriteFile(tmp_ / "titles" / "book" / "cover" / "cover.jpg", "jpeg");
  std::string slug = Save(Project{.title = "Local", .status = "draft", .cover_image = "cover/cover.jpg",
                                  .tracks = {Track{.id = "t1", .title = "One", .remote_media_id = "m1"},
                                             Track{.id = "t2", .title = "Two"}}});
  auto r = publisher_->linkTitle(slug, title, "", "tok");
  ASSERT_TRUE(r) << r.error().what();
  json stored = *store_.Get("titles", title);
  EXPECT_EQ(stored["attributes"]["status"], "published");
  EXPECT_EQ(stored["attributes"]["is_purchasable"], true);
  EXPECT_EQ(stored["attributes"]["title"], "Live");
  // The cover is pushed by a link, unlike the title's own text, status and flags.
  EXPECT_TRUE(stored["attributes"].contains("image"));
  ASSERT_TRUE(r->project);
  EXPECT_EQ(r->project->remote_id, title);
  EXPECT_EQ(r->project->remote_uuid, "");
  ASSERT_EQ(r->chapters.pushed.size(), 1u);
  // A track without a remote media id is reported as skipped with its reason and does not fail the
  // link.
  ASSERT_EQ(r->chapters.skipped.size(), 1u);
  EXPECT_EQ(r->chapters.skipped[0]["reason"], "no remote media id — transcode and upload first");
  // The new chapter id must be saved in the project as well as returned, so that later pushes
  // update the chapter.
  EXPECT_EQ(Load(slug).tracks[0].remote_chapter_id, r->chapters.pushed[0]["chapter_id"].get<std::string>());

  auto missing = publisher_->linkTitle("nobody", title, "", "tok");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().what(), "title project not found");
}

}  // namespace
}  // namespace tidemill::publish
