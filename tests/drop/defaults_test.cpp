// What the drop import writes into a project: the batch defaults, the
// sheet's metadata and the references resolved through the request's
// tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "drop/defaults.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::drop {
namespace {

using models::TitlePerson;
using models::TitleReference;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The batch word decides whenever it is not blank after trimming, even when it is unknown: "live"
// ends as "draft" and the fallback is not consulted. The fallbacks are tried in order and
// understand more words, so a fallback "live" gives "published". "Subscriber" names no publishing
// status and is passed over, which lets "withdrawn" after it give "archive".
TEST(DropImportStatusTest, BatchWordsThenSheetWords) {
  struct Case {
    const char* batch;
    std::vector<std::string_view> fallbacks;
    const char* status;
  };
  const Case cases[] = {
      {"live", {"archived"}, "draft"},  // the batch speaks the store's three words only
      {" Published ", {}, "published"},
      {"archive", {"live"}, "archive"},
      {"", {"live"}, "published"},
      {"  ", {"Subscriber", "withdrawn"}, "archive"},
      {"", {"", "forthcoming"}, "draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    std::string got;
    // The fallbacks go in as a braced list, whose length is fixed where it is written, so there is
    // one call per length. A case with three fallbacks would land in the default branch and lose
    // its third.
    switch (c.fallbacks.size()) {
      case 0: got = dropImportStatus(c.batch, {}); break;
      case 1: got = dropImportStatus(c.batch, {c.fallbacks[0]}); break;
      default: got = dropImportStatus(c.batch, {c.fallbacks[0], c.fallbacks[1]}); break;
    }
    EXPECT_EQ(got, c.status);
  }
}

// Codes match whatever their case, and the table's cells are trimmed. A reference needs an id and
// appears once per id: FIC031000 shares c-1 with the first code and is dropped, so the name stays
// "Crime", while the row with a blank id and the unknown NOPE give nothing.
TEST(ResolveTest, CategoriesAndTags) {
  const ReferenceTable categories = {
      {"FIC022000", {" c-1 ", " cu-1 ", " Crime "}},
      {"FIC031000", {"c-1", "", "Crime again"}},
      {"FIC000000", {" ", "", "No id"}},
  };
  EXPECT_EQ(resolveDropCategories({"fic022000", "FIC031000", "FIC000000", "NOPE"}, categories),
            (std::vector<TitleReference>{{"c-1", "cu-1", "Crime"}}));
  EXPECT_THAT(resolveDropCategories({"FIC022000"}, {}), IsEmpty());

  // A table row without a name takes the sheet's trimmed text, so " Crime " becomes "Crime"; a row
  // with one imposes its own spelling, so "Noir" becomes "noir". "Thriller" resolves to t-1, which
  // is already taken.
  const ReferenceTable tags = {{"crime", {"t-1", "", ""}}, {"Noir", {"t-2", "", "noir"}}, {"thriller", {"t-1", "", "x"}}};
  EXPECT_EQ(resolveDropTags({" Crime ", "Noir", "Thriller", "Unknown", " "}, tags),
            (std::vector<TitleReference>{{"t-1", "", "Crime"}, {"t-2", "", "noir"}}));
}

TEST(ResolveTest, SeriesKeptByNameWhenUnknown) {
  const ReferenceTable series = {{"the long road", {"", "", "The Long Road"}}, {"tides", {"s-1", "su-1", ""}}};
  // Matching trims the ends, folds runs of spaces into one and ignores case. The row has no ids,
  // yet its spelling still wins over the sheet's.
  EXPECT_EQ(resolveDropSeries("  The  LONG road ", series), (TitleReference{"", "", "The Long Road"}));
  EXPECT_EQ(resolveDropSeries("Tides", series), (TitleReference{"s-1", "su-1", "Tides"}));
  EXPECT_EQ(resolveDropSeries(" Elsewhere ", series), (TitleReference{"", "", "Elsewhere"}));
  EXPECT_EQ(resolveDropSeries("Elsewhere", {}), (TitleReference{"", "", "Elsewhere"}));
  // A blank name gives no value at all, not a reference with empty fields, so a caller can tell
  // "no series" from an unknown one.
  EXPECT_EQ(resolveDropSeries("  ", series), std::nullopt);
}

// A person is recognised by name after case and spacing are evened out, and the first mention
// fixes the role: Ann Lee stays "editor" although "author" follows. A blank role becomes "author",
// and a blank name is skipped. Unlike a category, a person without an id is kept by name.
TEST(ResolveTest, PeopleOncePerPersonWithTheTablesSpelling) {
  const ReferenceTable people = {{"ann lee", {" p-1 ", "pu-1", "Ann Lee"}}, {"no id", {"", "", "No Id"}}};
  const std::vector<DropContributor> row = {
      {" ann  LEE ", "editor"}, {"Ann Lee", "author"}, {"Bo Chan", " "}, {"bo chan", "narrator"},
      {"No Id", "illustrator"}, {"  ", "author"},
  };
  EXPECT_EQ(resolveDropPeople(row, people), (std::vector<TitlePerson>{{"p-1", "pu-1", "Ann Lee", "editor", ""},
                                                                     {"", "", "Bo Chan", "author", ""},
                                                                     {"", "", "No Id", "illustrator", ""}}));
  EXPECT_EQ(resolveDropPeople({{"Ann Lee", ""}}, {}), (std::vector<TitlePerson>{{"", "", "Ann Lee", "author", ""}}));
}

// Every test gets its own store in a fresh folder. A failed assertion in SetUp keeps the test body
// from running, so the tests use m_ without checking it.
class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = titles::NewManager((tmp_ / "titles").string(), logger::ToStream(std::make_shared<std::ostringstream>()));
    ASSERT_TRUE(m) << m.error().what();
    m_ = std::move(*m);
  }

  // A project as a platform import or an earlier run may have left it.
  titles::Project Existing(const std::function<void(titles::Project&)>& shape) {
    // The "app-0" set here is what the last batch case relies on to show that an app id already
    // present is kept.
    auto p = m_->CreateProject({.Title = "Old Title", .AppID = "app-0"});
    // ASSERT macros return without a value and cannot be used in a function that returns a
    // project; GoogleTest reports the exception as a failure of the test.
    if (!p) throw std::runtime_error(p.error().what());
    auto u = m_->UpdateProject(p->slug, [&](titles::Project& q) -> Status {
      shape(q);
      return Ok();
    });
    if (!u) throw std::runtime_error(u.error().what());
    return *u;
  }

  // Declared before m_ because members are destroyed in reverse order: the fixture lets go of the
  // manager before the folder goes.
  tidemill::testing::TempDir tmp_;
  std::shared_ptr<titles::Manager> m_;
};

TEST_F(DefaultsTest, BatchDefaults) {
  struct Case {
    const char* name;
    std::function<void(titles::Project&)> project;
    DropImportOptions batch;
    std::function<void(const titles::Project&)> check;
  };
  const Case cases[] = {
      {"content type of the batch replaces the project's",
       [](titles::Project& p) { p.content_type = "audiobook"; p.content_type_id = "ct-0"; },
       {.ContentType = "magazine", .ContentTypeID = "ct-9"},
       [](const titles::Project& p) {
         EXPECT_EQ(p.content_type, "magazine");
         EXPECT_EQ(p.content_type_id, "ct-9");
       }},
      {"no batch content type keeps the project's",
       [](titles::Project& p) { p.content_type = "audiobook"; p.content_type_id = "ct-0"; },
       {},
       [](const titles::Project& p) {
         EXPECT_EQ(p.content_type, "audiobook");
         EXPECT_EQ(p.content_type_id, "ct-0");
       }},
      {"no content type anywhere gives ebook", [](titles::Project& p) { p.content_type = ""; }, {},
       [](const titles::Project& p) { EXPECT_EQ(p.content_type, "ebook"); }},
      {"sales flags off never switch a project's off",
       [](titles::Project& p) { p.is_purchasable = true; p.is_subscription = true; }, {},
       [](const titles::Project& p) {
         // A false flag in the batch means "not given" rather than "off", so the default batch
         // leaves both flags true.
         EXPECT_TRUE(p.is_purchasable);
         EXPECT_TRUE(p.is_subscription);
       }},
      {"sales flags on switch on", [](titles::Project&) {}, {.IsPurchasable = true, .IsSubscription = true},
       [](const titles::Project& p) {
         EXPECT_TRUE(p.is_purchasable);
         EXPECT_TRUE(p.is_subscription);
       }},
      {"batch status goes through the store's words", [](titles::Project& p) { p.status = "published"; },
       {.Status = "live"}, [](const titles::Project& p) { EXPECT_EQ(p.status, "draft"); }},
      {"blank batch status keeps the project's", [](titles::Project& p) { p.status = "archive"; }, {.Status = " "},
       [](const titles::Project& p) { EXPECT_EQ(p.status, "archive"); }},
      {"streaming preset becomes document", [](titles::Project& p) { p.preset = "streaming"; }, {},
       [](const titles::Project& p) { EXPECT_EQ(p.preset, "document"); }},
      {"other presets stay", [](titles::Project& p) { p.preset = "best"; }, {},
       [](const titles::Project& p) { EXPECT_EQ(p.preset, "best"); }},
      {"app only where the project has none", [](titles::Project& p) { p.app_name = ""; },
       {.AppID = "batch-app", .AppName = "Batch App"},
       [](const titles::Project& p) {
         // The id and the name are judged separately: the id is taken and stays, the blank name is
         // filled from the batch.
         EXPECT_EQ(p.app_id, "app-0");
         EXPECT_EQ(p.app_name, "Batch App");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Existing(c.project);
    auto after = applyDropBatchDefaults(*m_, before.slug, c.batch);
    ASSERT_TRUE(after) << after.error().what();
    c.check(after.value());
    // The same check runs on the project read back from the store, so a change made only in the
    // returned value would fail here.
    c.check(*m_->LoadProject(before.slug));
  }
}

TEST_F(DefaultsTest, SheetMetadata) {
  // The starting values show what the sheet leaves alone as well as what it replaces: the
  // subtitle, the "custom" extra and the old tag have to survive.
  auto before = Existing([](titles::Project& p) {
    p.subtitle = "Old subtitle";
    p.isbn = "";
    p.extra = {{"subtitle", "old extra"}, {"custom", "kept"}};
    p.tags = {{"t-0", "", "Old tag"}};
    p.preset = "streaming";
    p.content_type = "";
  });
  DropEntry e;
  // Stored without its hyphens, as 9780000000019.
  e.isbn = "978-0-00-000001-9";
  e.related_isbn = "9780000000026";
  e.title = "New Title";
  e.description = "About the sea.";
  e.published_at = "2024-03-01T00:00:00Z";
  // A sales word in the status column: it switches on is_purchasable and leaves is_subscription
  // off.
  e.status = "Purchasable";
  e.publisher = " Sea House ";
  e.series = "Tides";
  e.series_number = "2";
  // Neither word is in the tags table, so nothing resolves and the project keeps its old tag; the
  // raw text still goes into extra.
  e.search_tags = "Unknown; Nothing";
  e.bisacs = {"FIC022000", "FIC031000"};
  e.contributors = {{"Ann Lee", "author"}, {"ANN LEE", "editor"}};
  const ReferenceTable categories = {{"FIC022000", {"c-1", "", "Crime"}}, {"FIC031000", {"c-1", "", "Crime"}}};
  const ReferenceTable tags = {{"crime", {"t-1", "", "Crime"}}};

  // With the two empty tables, the series and the contributor are kept by name with blank ids.
  auto after = applyDropMetadata(*m_, before.slug, categories, tags, {}, {}, e);
  ASSERT_TRUE(after) << after.error().what();
  const titles::Project& p = *after;
  EXPECT_EQ(p.title, "New Title");
  EXPECT_EQ(p.subtitle, "Old subtitle");
  EXPECT_EQ(p.description, "About the sea.");
  EXPECT_EQ(p.published_at, "2024-03-01T00:00:00Z");
  EXPECT_EQ(p.isbn, "9780000000019");
  EXPECT_TRUE(p.is_purchasable);
  EXPECT_FALSE(p.is_subscription);
  EXPECT_EQ(p.content_type, "ebook");
  EXPECT_EQ(p.preset, "document");
  // The whole map is compared, so a new key written by the import has to be added here. The blank
  // sheet subtitle leaves the old entry in place, and the publisher is stored trimmed.
  EXPECT_EQ(p.extra, (std::map<std::string, std::string>{{"custom", "kept"},
                                                        {"published_at", "2024-03-01T00:00:00Z"},
                                                        {"publisher", "Sea House"},
                                                        {"related_isbn", "9780000000026"},
                                                        {"series", "Tides"},
                                                        {"series_number", "2"},
                                                        {"search_tags", "Unknown; Nothing"},
                                                        {"subtitle", "old extra"}}));
  EXPECT_EQ(p.people, (std::vector<TitlePerson>{{"", "", "Ann Lee", "author", ""}}));
  EXPECT_EQ(p.categories, (std::vector<TitleReference>{{"c-1", "", "Crime"}}));
  EXPECT_EQ(p.tags, (std::vector<TitleReference>{{"t-0", "", "Old tag"}}));
  EXPECT_EQ(p.series, (TitleReference{"", "", "Tides"}));
  EXPECT_EQ(p.series_no, "2");

  // The sheet's status words: a publishing status replaces the project's.
  e.status = "live";
  e.subtitle = " A new subtitle ";
  // A second run over the project the first one changed. The subtitle, now given, replaces both
  // the field and its entry in extra, trimmed in both places.
  after = applyDropMetadata(*m_, before.slug, categories, tags, {}, {}, e);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "published");
  EXPECT_EQ(after->subtitle, "A new subtitle");
  EXPECT_EQ(after->extra.at("subtitle"), "A new subtitle");
  EXPECT_EQ(after->isbn, "9780000000019");
}

// A slug with no project behind it makes the call return an error instead of creating one. Only
// the opening words of the message are compared.
TEST_F(DefaultsTest, WritesFailAsTheStoreFails) {
  auto r = applyDropBatchDefaults(*m_, "no-such-project", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().what(), ::testing::StartsWith("failed to read metadata: "));
}

}  // namespace
}  // namespace tidemill::drop
