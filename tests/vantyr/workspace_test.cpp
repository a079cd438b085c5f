/*
 * Checks how AuthWorkspace gathers the organisations and apps that a token can reach. The client
 * reads the organisation list first, then the apps of each organisation, and falls back to the
 * full app list, matched by organisation id, where an organisation's own list gives nothing. When
 * no organisation ends up with apps, a single "default" one stands in. Each test scripts answers
 * on platform_ by method and path before it calls Gather, then checks the result and often the
 * recorded requests too.
 */
#include "vantyr/workspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {
namespace {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using Names = std::vector<std::string>;

Value App(std::string id, Value attributes) { return FakePlatform::Resource(std::move(id), "apps", std::move(attributes)); }

// Builds one page of a listing. meta and links are left out altogether when not given, so a page
// without a next link has no links member at all.
FakeAnswer List(std::vector<Value> data, Value meta = nullptr, std::string next = "") {
  Value doc = FakePlatform::Collection(std::move(data));
  if (!meta.is_null()) doc["meta"] = meta;
  if (!next.empty()) doc["links"] = {{"next", next}};
  return FakeAnswer::Json(200, doc);
}

// Ids run on from the first number, so Apps(101, 100) gives 101 to 200 and can follow Apps(1, 100)
// without overlap.
std::vector<Value> Apps(int from, int count, const std::string& org = "") {
  std::vector<Value> out;
  for (int i = from; i < from + count; ++i) {
    Value attrs = {{"name", "App" + std::to_string(i)}};
    if (!org.empty()) attrs["org_id"] = org;
    out.push_back(App(std::to_string(i), attrs));
  }
  return out;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = NewVantyrClient(platform_.base_url(), nullptr); }
  Result<vantyr::AuthWorkspace> Gather() { return client_->AuthWorkspace("tok"); }
  // Counts pages of the full app list only; a read of organisations/A/apps is not among them.
  size_t AppPageReads() const { return platform_.RequestsTo("GET", "apps").size(); }

  // Declared before client_ and so destroyed after it, which keeps the platform up for as long as
  // the fixture holds the client.
  FakePlatform platform_;
  std::shared_ptr<VantyrClient> client_;
};

TEST_F(WorkspaceTest, BlankTokenMakesNoRequest) {
  auto w = client_->AuthWorkspace("  ");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().what(), "authentication required");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(WorkspaceTest, NoOrganisationListGivesTheDefaultWithAllApps) {
  // Only the app list is scripted, so the organisation list is not found. That is the case in
  // which can_access_all_apps becomes true; one organisation with one app leaves nothing to
  // select.
  platform_.On("GET", "apps", List(Apps(1, 1)));
  auto w = Gather();
  ASSERT_TRUE(w.has_value()) << w.error().what();
  EXPECT_EQ(json::ToText(*w),
            R"({"can_access_all_apps":true,"requires_selection":false,"organisations":[{"id":"default","name":"Organisation","apps":[{"id":"1","name":"App1"}]}]})");
  auto reqs = platform_.requests();
  EXPECT_EQ(reqs.at(0).target, "/api/v1/organisations?page%5Bnumber%5D=1&page%5Bsize%5D=100");
  EXPECT_EQ(reqs.at(0).ClientHeaderNames(), (Names{"accept", "authorization", "user-agent"}));
  EXPECT_EQ(reqs.at(1).target, "/api/v1/apps?page%5Bnumber%5D=1&page%5Bsize%5D=100");
}

TEST_F(WorkspaceTest, EmptyOrganisationsAndAppsWriteAnEmptyList) {
  // Unlike a missing organisation list, one that answers empty leaves can_access_all_apps false.
  // Selection is still required because there is no single app to settle on, and apps must be
  // written as [] rather than null.
  platform_.On("GET", "organisations", List({}));
  platform_.On("GET", "apps", List({}));
  auto w = Gather();
  ASSERT_TRUE(w.has_value()) << w.error().what();
  EXPECT_EQ(json::ToText(*w),
            R"({"can_access_all_apps":false,"requires_selection":true,"organisations":[{"id":"default","name":"Organisation","apps":[]}]})");
}

TEST_F(WorkspaceTest, OrganisationAppsWithFallbackToTheFullList) {
  // A has its own list of two apps. 42 and C have none, so each reads the full list: app 9 matches
  // 42, nothing matches C, and C is dropped from the result.
  platform_.On("GET", "organisations",
               List({FakePlatform::Resource("A", "organisations", {{"name", "Alpha"}}),
                     FakePlatform::Resource("42", "organisations", {{"label", "Team Blue"}}),
                     FakePlatform::Resource("C", "organisations")}));
  platform_.On("GET", "organisations/A/apps", List(Apps(1, 2)));
  // The org_id is a number here while the organisation's id is the text "42", so the two have to
  // be compared as text.
  platform_.On("GET", "apps", List({App("9", {{"name", "Nine"}, {"org_id", 42}})}));
  auto w = Gather();
  ASSERT_TRUE(w.has_value()) << w.error().what();
  ASSERT_EQ(w->organisations.size(), 2u);
  EXPECT_FALSE(w->can_access_all_apps);
  EXPECT_TRUE(w->requires_selection);
  EXPECT_EQ(w->organisations[0].name, "Alpha");
  EXPECT_EQ(w->organisations[0].apps.size(), 2u);
  EXPECT_EQ(w->organisations[1].name, "Team Blue");
  ASSERT_EQ(w->organisations[1].apps.size(), 1u);
  EXPECT_EQ(w->organisations[1].apps[0].id, "9");
  // One full app listing for each organisation without its own list.
  EXPECT_EQ(AppPageReads(), 2u);
}

TEST_F(WorkspaceTest, OneOrganisationWithOneAppNeedsNoSelection) {
  platform_.On("GET", "organisations", List({FakePlatform::Resource("A", "organisations")}));
  // An own list that answers empty leads to the full list just as a missing one does. There " A "
  // matches A once trimmed, and app 2 is left out because it belongs to B.
  platform_.On("GET", "organisations/A/apps", List({}));
  platform_.On("GET", "apps", List({App("1", {{"organisation_id", " A "}}), App("2", {{"org_id", "B"}})}));
  auto w = Gather();
  ASSERT_TRUE(w.has_value()) << w.error().what();
  ASSERT_EQ(w->organisations.size(), 1u);
  EXPECT_EQ(w->organisations[0].name, "Organisation A");
  EXPECT_EQ(w->organisations[0].apps.size(), 1u);
  EXPECT_FALSE(w->requires_selection);
}

TEST_F(WorkspaceTest, AppsOfNoKnownOrganisationFallToTheDefault) {
  platform_.On("GET", "organisations", List({FakePlatform::Resource("A", "organisations")}));
  // The only app names B, which is not in the organisation list. A is left without apps and
  // dropped, and the default organisation takes its place.
  platform_.On("GET", "apps", List({App("1", {{"org_id", "B"}})}));
  auto w = Gather();
  ASSERT_TRUE(w.has_value()) << w.error().what();
  ASSERT_EQ(w->organisations.size(), 1u);
  EXPECT_EQ(w->organisations[0].id, "default");
  EXPECT_FALSE(w->can_access_all_apps);
  EXPECT_FALSE(w->requires_selection);
}

TEST_F(WorkspaceTest, AppNames) {
  // A config held as JSON text is parsed for its appName, but one held as an object is not read,
  // so app 2 gets a name made from its id. The app with a blank id is dropped, and 12.7 is cut to
  // 12, not rounded to 13.
  auto apps = resourcesToWorkspaceApps({App("1", {{"config", R"({"appName":"Morning Show"})"}}),
                                        App("2", {{"config", {{"appName", "Object"}}}}),
                                        App(" ", {{"name", "blank id"}}),
                                        App("3", {{"name", 12.7}})});
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].name, "Morning Show");
  EXPECT_EQ(apps[1].name, "App 2");
  EXPECT_EQ(apps[2].name, "12");
}

TEST_F(WorkspaceTest, AppListingStopsAtTheTotal) {
  for (Value total : {Value(200), Value("200")}) {
    // Without this the second round would count the reads of the first as well, giving 4 instead
    // of 2.
    platform_.Reset();
    platform_.On("GET", "organisations", FakeAnswer::Errors(404, "Not Found"));
    // The answers are served in turn, one for each request. All three pages carry a next link, so
    // it is the total that must end the listing: 100 and 100 make 200, and the third page stays
    // unread. The total counts whether it comes as a number or as text.
    platform_.On("GET", "apps",
                 {List(Apps(1, 100), {{"total", total}}, "next"), List(Apps(101, 100), {{"total", total}}, "next"),
                  List(Apps(201, 100), {{"total", total}}, "next")});
    auto w = Gather();
    ASSERT_TRUE(w.has_value()) << w.error().what();
    EXPECT_EQ(w->organisations.at(0).apps.size(), 200u) << total.dump();
    EXPECT_EQ(AppPageReads(), 2u) << total.dump();
  }
}

TEST_F(WorkspaceTest, FullPageWithoutNextEndsTheListing) {
  platform_.On("GET", "organisations", FakeAnswer::Errors(404, "Not Found"));
  // The page holds as many apps as the client asks for, 100, which alone could suggest that more
  // follow. The missing next link decides, and page 2 is not requested.
  platform_.On("GET", "apps", List(Apps(1, 100)));
  auto w = Gather();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(AppPageReads(), 1u);
}

TEST_F(WorkspaceTest, ErrorsOfTheAppListing) {
  platform_.On("GET", "organisations", FakeAnswer::Errors(404, "Not Found"));
  // Each later answer for this path replaces the one before it. The platform's message is passed
  // on with its spaces kept, whereas a 401 gets the same fixed text as a blank token, and a body
  // that is not JSON is reported by status alone.
  platform_.On("GET", "apps", FakeAnswer::Json(500, {{"message", " Service down "}}));
  EXPECT_EQ(Gather().error().what(), " Service down ");
  platform_.On("GET", "apps", FakeAnswer::Errors(401, "Unauthorized"));
  EXPECT_EQ(Gather().error().what(), "authentication required");
  platform_.On("GET", "apps", FakeAnswer::Json(200, {{"data", {{"id", "1"}}}}));  // an object where a list belongs
  EXPECT_FALSE(Gather().has_value());
  platform_.On("GET", "apps", FakeAnswer::Text(502, "bad gateway"));
  EXPECT_EQ(Gather().error().what(), "Vantyr API request failed with status 502");
}

}  // namespace
}  // namespace tidemill::vantyr
