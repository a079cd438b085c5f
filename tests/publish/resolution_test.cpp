/*
 * Matches the people, series and other references of a saved project against the platform's
 * records for its app, and checks both the returned project and the one on disk. A person or
 * series that cannot be found is created, while an unknown category or content type is dropped
 * from the project. The calls take an optional cache that lets several titles in one request share
 * what was found or created; passing null works without it. Names are compared after normalising
 * case and spacing.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace tidemill::publish {
namespace {

using nlohmann::json;
using models::TitlePerson;
using models::TitleReference;

class ResolutionTest : public PublishFixture {};

TEST_F(ResolutionTest, PeopleAreFoundByNormalisedNameOrCreatedOnce) {
  std::string jane = store_.Add("people", {{"app_id", "7"}, {"name", "Jane"}, {"last_name", "Doe"}});
  // This Max belongs to app 8 and has another surname, so he must not be taken for the person
  // below. The id "gone" is unknown in app 7, the name finds nobody either, and a new person is
  // created with the name split at its first space.
  store_.Add("people", {{"app_id", "8"}, {"name", "Max"}, {"surname", "Other"}});
  std::string slug = Save(Project{.people = {TitlePerson{.name = "  JANE   doe"},
                                             TitlePerson{.id = "gone", .name = "Max Mustermann von Berg", .role = "Editor"}}});
  PeopleResolveCache cache;
  auto p = publisher_->ensureProjectPeopleIDs(Load(slug), "tok", &cache);
  ASSERT_TRUE(p) << p.error().what();
  ASSERT_EQ(p->people.size(), 2u);
  EXPECT_EQ(p->people[0].id, jane);
  EXPECT_EQ(p->people[0].name, "Jane Doe");
  // No role was given, so "author" is filled in.
  EXPECT_EQ(p->people[0].role, "author");
  auto created = store_.All("people").back();
  EXPECT_EQ(p->people[1].id, created["id"].get<std::string>());
  EXPECT_EQ(created["attributes"]["name"], "Max");
  EXPECT_EQ(created["attributes"]["surname"], "Mustermann von Berg");
  EXPECT_EQ(Load(slug).people, p->people);
  EXPECT_NE(Log().find("Person id gone not found in app 7 for book; re-resolving"),
            std::string::npos);
  {
    MutexLock lock(mu_);
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{kCreatePause});
  }

  // A second title of the same request finds the new person in the cache:
  // no listing, no creation.
  Requests();
  std::string other = Save(Project{.slug = "other", .people = {TitlePerson{.name = "max mustermann VON berg"}}});
  auto q = publisher_->ensureProjectPeopleIDs(Load(other), "tok", &cache);
  ASSERT_TRUE(q) << q.error().what();
  EXPECT_EQ(q->people[0].id, created["id"].get<std::string>());
  EXPECT_EQ(Requests(), std::vector<std::string>{});
}

TEST_F(ResolutionTest, PeopleListIsReadToItsEnd) {
  // P249 is added last. If reading stopped before the end of the list, the person would look
  // missing and be created, which the count of POST requests would show.
  for (int i = 0; i < 250; ++i) store_.Add("people", {{"app_id", "7"}, {"name", "P" + std::to_string(i)}});
  std::string slug = Save(Project{.people = {TitlePerson{.name = "P249"}}});
  auto p = publisher_->ensureProjectPeopleIDs(Load(slug), "tok", nullptr);
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_FALSE(p->people[0].id.empty());
  EXPECT_EQ(CountOf(Requests(), "POST"), 0u);
}

TEST_F(ResolutionTest, SeriesNameMapKeepsTheSmallerNumericID) {
  // Both names normalise to "crime". As numbers 7 is smaller than 12, but as text "12" sorts
  // before "7", so the ids have to be compared as numbers.
  store_.AddWithID("series", "12", {{"app_id", "7"}, {"name", "Crime"}});
  store_.AddWithID("series", "7", {{"app_id", "7"}, {"name", "crime"}});
  auto maps = publisher_->seriesMapsForApp("7", "tok", nullptr);
  ASSERT_TRUE(maps) << maps.error().what();
  EXPECT_EQ(maps->first.at("crime").id, "7");
  // The second map still holds both records; just the map by name has to choose.
  EXPECT_EQ(maps->second.size(), 2u);
}

TEST_F(ResolutionTest, SeriesIDOfAnotherSeriesIsReplacedAndNumberRewritten) {
  store_.AddWithID("series", "5", {{"app_id", "7"}, {"name", "Other"}});
  store_.AddWithID("series", "6", {{"app_id", "7"}, {"name", "Saga"}});
  // Id 5 exists but belongs to "Other", so the name decides and the id becomes 6. The number is
  // tidied from "3.0" to "3" and copied into extra with the series name.
  std::string slug = Save(Project{.series = TitleReference{.id = "5", .name = "Saga"}, .series_no = "3.0"});
  Project given = Load(slug);
  auto p = publisher_->ensureProjectSeriesID(given, "tok", nullptr);
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->series->id, "6");
  EXPECT_EQ(p->series_no, "3");
  EXPECT_EQ(p->extra.at("series"), "Saga");
  EXPECT_EQ(p->extra.at("series_number"), "3");
  EXPECT_NE(Log().find("but expected"),
            std::string::npos);
  EXPECT_EQ(CountOf(Requests(), "POST"), 0u);
}

TEST_F(ResolutionTest, SeriesIsCreatedOnceInARequestEvenWhileTheListLags) {
  // The new series stays out of the listing, so the second project cannot find it there. The
  // shared cache is what prevents a second create, and the single pause confirms that one took
  // place.
  store_.HideNewSeriesFromList(true);
  SeriesResolveCache cache;
  std::string a = Save(Project{.slug = "a", .extra = {{"series", "New Saga"}}});
  std::string b = Save(Project{.slug = "b", .extra = {{"series", "new  saga"}}});
  Project pa = Load(a), pb = Load(b);
  auto ra = publisher_->ensureProjectSeriesID(pa, "tok", &cache);
  auto rb = publisher_->ensureProjectSeriesID(pb, "tok", &cache);
  ASSERT_TRUE(ra) << ra.error().what();
  ASSERT_TRUE(rb) << rb.error().what();
  EXPECT_EQ(store_.All("series").size(), 1u);
  EXPECT_EQ(ra->series->id, rb->series->id);
  MutexLock lock(mu_);
  EXPECT_EQ(pauses_.size(), 1u);
}

TEST_F(ResolutionTest, SeriesSearchReadsEveryPageOfMatches) {
  // 55 series contain the name; the exact one is on the second page.
  for (int i = 0; i < 55; ++i) store_.Add("series", {{"app_id", "9"}, {"name", "Saga part " + std::to_string(i)}});
  std::string exact = store_.Add("series", {{"app_id", "9"}, {"name", "Saga"}});
  auto found = publisher_->findSeriesByExactName("9", "saga", "tok");
  ASSERT_TRUE(found) << found.error().what();
  // A successful search may still hold no series, so the result and the optional inside it are
  // checked separately.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, exact);
}

TEST_F(ResolutionTest, ReferencesAreCheckedAgainstEveryPage) {
  std::vector<std::string> cats;
  for (int i = 0; i < 150; ++i) cats.push_back(store_.Add("categories", {{"app_id", "7"}, {"name", "C" + std::to_string(i)}}));
  std::string tag = store_.Add("tags", {{"app_id", "7"}, {"title", "T"}});
  std::string ct = store_.Add("content-types", {{"app_id", "7"}, {"name", "Book"}});
  Project p{.content_type_id = ct,
            .categories = {TitleReference{.id = cats[140]}, TitleReference{.id = cats[3], .name = "Mine"}},
            .tags = {TitleReference{.id = tag}},
            .recommendations = {TitleReference{.id = "local:other"}}};
  std::string slug = Save(p);
  // The raw file is compared, so a save that changed even one blank name would be noticed.
  std::string before = tidemill::testing::ReadFile(tmp_ / "titles" / slug / "metadata.json");
  auto kept = publisher_->ensureProjectReferenceIDs(Load(slug), "tok", nullptr);
  ASSERT_TRUE(kept) << kept.error().what();
  EXPECT_EQ(kept->categories.size(), 2u);
  // All known: nothing saved, even with blank names.
  EXPECT_EQ(tidemill::testing::ReadFile(tmp_ / "titles" / slug / "metadata.json"), before);

  auto st = manager_->UpdateProject(slug, [](Project& q) -> Status {
    // Neither id exists on the platform, so both are removed from the saved project. The
    // recommendation "local:other" is not on the platform either, but it has to survive.
    q.categories.push_back(TitleReference{.id = "404"});
    q.content_type_id = "nope";
    return Ok();
  });
  ASSERT_TRUE(st);
  auto dropped = publisher_->ensureProjectReferenceIDs(Load(slug), "tok", nullptr);
  ASSERT_TRUE(dropped) << dropped.error().what();
  EXPECT_EQ(Load(slug).categories.size(), 2u);
  EXPECT_EQ(Load(slug).content_type_id, "");
  ASSERT_EQ(Load(slug).recommendations.size(), 1u);
  EXPECT_EQ(Load(slug).recommendations[0].id, "local:other");
  EXPECT_NE(Log().find("category id 404 not found in app for book; omitting from sync"), std::string::npos);
  EXPECT_NE(Log().find("Content type id nope not found in app 7 for book; omitting from sync"), std::string::npos);
}

}  // namespace
}  // namespace tidemill::publish
