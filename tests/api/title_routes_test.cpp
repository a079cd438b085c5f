// The title project routes over the real service on a loopback port, with
// the fake platform: create, list, read, edit, import and the catalogue
// pull, and the lazy start of the title services behind them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "title_api_fixture.h"
#include "titles/manager.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using json::Json;
using tidemill::testing::ReadFile;
using testing::FakeAnswer;
using testing::FakePlatform;

using TitleRoutesTest = testing::TitleApi;

// Walks one project through its life over HTTP, in order: the empty list, the create, a repeated
// create, then lookups. The later steps depend on exactly one project existing, so a create added
// in between would break the list size check and the table below.
TEST_F(TitleRoutesTest, CreateListAndReadBySlugAndISBN) {
  auto empty = Call("GET", "/api/v1/titles");
  EXPECT_EQ(empty.status, 200);
  // With no projects the list is null rather than an empty array. The raw text is compared because
  // this pins the exact bytes a client receives.
  EXPECT_EQ(empty.raw, R"({"data":null})");

  auto created = Call("POST", "/api/v1/titles",
                      Json{{"title", "Deep <Water>"}, {"app_id", "7"}, {"isbn", "978-0-306-40615-7"}, {"preset", "document"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string slug = created.body["data"]["slug"];
  // The slug is derived from the title: "Deep <Water>" loses its angle brackets, is lowercased and
  // joined with a hyphen, giving "deep-water".
  EXPECT_EQ(slug, "deep-water");
  EXPECT_FALSE(created.body.contains("existing"));
  const Json stored = Stored(slug);
  EXPECT_EQ(stored["title"], "Deep <Water>");
  // The hyphens are gone before the ISBN is stored, so "978-0-306-40615-7" becomes
  // "9780306406157". The lookups below rely on this one stored form to match other spellings.
  EXPECT_EQ(stored["isbn"], "9780306406157");
  EXPECT_EQ(stored["status"], "draft");
  EXPECT_EQ(stored["preset"], "document");
  EXPECT_EQ(stored, created.body["data"]);
  EXPECT_NE(ReadFile(TitlesRoot() / slug / "metadata.json").find(R"("Deep \u003cWater\u003e")"), std::string::npos);

  // The same ISBN in another hyphenation finds the project and adds none.
  auto again = Call("POST", "/api/v1/titles", Json{{"title", "Other"}, {"app_id", "7"}, {"isbn", "978 0306406157"}});
  // A create that finds an existing project answers 200, not 201, and marks the body with
  // "existing", a key that is absent from the first answer. The title "Other" is not applied as a
  // new project.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["existing"], true);
  EXPECT_EQ(again.body["data"]["slug"], slug);

  auto list = Call("GET", "/api/v1/titles");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["slug"], slug);

  // The meaning of want depends on the row: for a status other than 200 it is the whole error
  // text, for 200 it is the slug, and an empty want with 200 stands for the full list.
  struct Case {
    std::string path;
    int status;
    std::string want;  // the slug found, or the error text
  } cases[] = {
      {"/api/v1/titles?isbn=978-0306406157", 200, slug},
      {"/api/v1/titles?isbn=", 200, ""},  // the whole list
      {"/api/v1/titles?isbn=abc", 404, "no title project found for isbn"},
      {"/api/v1/titles/by-isbn/9780306406157", 200, slug},
      {"/api/v1/titles/by-isbn/x", 404, "no title project found for isbn"},
      {"/api/v1/titles/" + slug, 200, slug},
      {"/api/v1/titles/nope", 404, "Title project not found"},
      {"/api/v1/titles/%2E%2E", 404, "Title project not found"},
      {"/api/v1/titles/a%00b", 404, "Title project not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Call("GET", c.path);
    EXPECT_EQ(res.status, c.status) << res.raw;
    if (c.status != 200) {
      EXPECT_EQ(res.body, (Json{{"error", c.want}}));
    } else if (c.want.empty()) {
      // An array is expected here only because a project exists by now; on an empty store the same
      // request gives null, as checked at the top of the test.
      EXPECT_TRUE(res.body["data"].is_array());
    } else {
      EXPECT_EQ(res.body["data"]["slug"], c.want);
    }
  }
}

// The list is written project by project as each is read: the same text as
// the records ListProjects gives, in folder order, a folder that does not
// load left out.
TEST_F(TitleRoutesTest, ListIsTheTextOfEveryProjectThatLoads) {
  // The titles are created out of alphabetical order, so a list in creation order would start with
  // the zebra project and fail the last check.
  for (const char* title : {"Zebra <Tales>", "Apple & Pear", "Middle"}) {
    ASSERT_EQ(Call("POST", "/api/v1/titles", Json{{"title", title}, {"app_id", "7"}}).status, 201);
  }
  fs::create_directories(TitlesRoot() / "broken");
  // A lone "{" is not valid JSON, so this folder exists but cannot be loaded. ListProjects still
  // succeeds and returns the three good records, and the route has to agree with it.
  tidemill::testing::WriteFile(TitlesRoot() / "broken" / "metadata.json", "{");
  auto listed = server_->app().titleServices().manager->ListProjects();
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 3u);
  auto res = Call("GET", "/api/v1/titles");
  ASSERT_EQ(res.status, 200);
  // Comparing raw text instead of parsed JSON also covers the separators, the key order and the
  // escaping of "<" and "&" in these titles, which a parsed comparison would hide.
  EXPECT_EQ(res.raw, "{\"data\":" + json::ToText(*listed) + "}");
  EXPECT_EQ(res.body["data"][0]["slug"], "apple-pear");
}

// A list far longer than one piece of the stream arrives whole and in
// folder order, the pieces joined without a seam.
TEST_F(TitleRoutesTest, ALongListArrivesWholeAcrossManyPieces) {
  // Each description is 4096 bytes, so 40 of them make 163,840 bytes before any other field, above
  // the 160,000 checked below. The two-digit number keeps folder order equal to creation order:
  // without padding "book-10" would sort before "book-2". Neighbouring projects use different
  // letters, so a lost or swapped piece changes the text.
  for (int i = 0; i < 40; ++i) {
    Create(fmt::format("Book {:02}", i), Json{{"description", std::string(4096, static_cast<char>('a' + i % 26))}});
  }
  auto listed = server_->app().titleServices().manager->ListProjects();
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 40u);
  auto res = Call("GET", "/api/v1/titles");
  ASSERT_EQ(res.status, 200);
  EXPECT_GT(res.raw.size(), 160'000u);
  EXPECT_EQ(res.raw, "{\"data\":" + json::ToText(*listed) + "}");
  // Index 39 is the last of the 40 records, so the parsed body is complete right to its end.
  EXPECT_EQ(res.body["data"][39]["slug"], "book-39");
}

// Each row posts a body that must be refused before any work is done. Missing required fields are
// reported one per line in a single answer, while a wrong JSON type gives one sentence naming the
// field and the type found.
TEST_F(TitleRoutesTest, BodiesThatDoNotBindGetTheBindersText) {
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  } cases[] = {
      {"/api/v1/titles", R"({"app_id":"7"})",
       "Key: 'createTitleRequest.Title' Error:Field validation for 'Title' failed on the 'required' tag"},
      {"/api/v1/titles", R"({"title":"","app_id":""})",
       "Key: 'createTitleRequest.Title' Error:Field validation for 'Title' failed on the 'required' tag\n"
       "Key: 'createTitleRequest.AppID' Error:Field validation for 'AppID' failed on the 'required' tag"},
      {"/api/v1/titles", R"({"title":5,"app_id":"7"})",
       R"(field "title" must be a string, got a number)"},
      {"/api/v1/titles", "", "request body is empty"},
      {"/api/v1/titles", "{", "JSON body cut short"},
      {"/api/v1/titles/import", R"({"app_id":"7","attributes":"x","remote_uuid":"u"})",
       R"(field "attributes" must be an object, got a string)"},
      {"/api/v1/titles/import", R"({"app_id":"7"})",
       "Key: 'importRemoteTitleRequest.RemoteUUID' Error:Field validation for 'RemoteUUID' failed on the 'required' "
       "tag"},
      {"/api/v1/titles/catalogue/pull", R"({"app_id":7})",
       R"(field "app_id" must be a string, got a number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // The body is a std::string, so it is sent as written; the overload taking a Json value could
    // not send broken JSON such as "{". An empty string sends no body at all. The token matters
    // for the catalogue pull row, which could otherwise answer 401 instead of the binding error.
    auto res = Call("POST", c.path, c.body, "tok");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, (Json{{"error", c.error}}));
  }
  // After all the refusals the list is still null, so no row left a project behind, and the
  // platform saw no request either.
  EXPECT_TRUE(Call("GET", "/api/v1/titles").body["data"].is_null());
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(TitleRoutesTest, EditOverwritesTheEditableFieldsOfTheWholeRecord) {
  // The description and ISBN are set here so that a later edit which omits them has something to
  // clear.
  const std::string slug = Create("Deep Water", Json{{"isbn", "9780306406157"}, {"description", "Old"}});
  // Adds the cover, people and extra values the cases start from. The title and ISBN are sent
  // again because an edit that leaves out an editable field empties it; the description is
  // omitted.
  ASSERT_EQ(Call("PUT", "/api/v1/titles/" + slug,
                 Json{{"title", "Deep Water"},
                      {"isbn", "9780306406157"},
                      {"cover_image", "https://cdn.example/c.jpg"},
                      {"people", Json::array({{{"name", "Ann"}, {"role", "author"}}})},
                      {"extra", {{"imprint", "Tide"}, {"note", "kept"}}}})
                .status,
            200);
  struct Case {
    std::string name;
    Json body;
    std::function<void(const Json& saved)> check;
  } cases[] = {
      {"a title alone empties the rest but the cover and extra", Json{{"title", "New"}},
       [](const Json& p) {
         // The two groups differ here: an absent description, ISBN or people list removes the
         // stored key, while an absent cover or extra keeps the old value. The status goes back to
         // "draft" when it is not sent.
         EXPECT_EQ(p["title"], "New");
         EXPECT_FALSE(p.contains("description"));
         EXPECT_FALSE(p.contains("isbn"));
         EXPECT_FALSE(p.contains("people"));
         EXPECT_EQ(p["cover_image"], "https://cdn.example/c.jpg");
         EXPECT_EQ(p["extra"], (Json{{"imprint", "Tide"}, {"note", "kept"}}));
         EXPECT_EQ(p["status"], "draft");
       }},
      {"blank extra values change nothing", Json{{"title", "New"}, {"extra", {{"imprint", "  "}, {"new", " v "}}}},
       [](const Json& p) { EXPECT_EQ(p["extra"], (Json{{"imprint", "Tide"}, {"new", "v"}, {"note", "kept"}})); }},
      {"status words", Json{{"title", "New"}, {"status", "Published"}},
       [](const Json& p) { EXPECT_EQ(p["status"], "published"); }},
      {"unknown status", Json{{"title", "New"}, {"status", "live"}},
       [](const Json& p) { EXPECT_EQ(p["status"], "draft"); }},
      {"isbn, dates and subtitle", Json{{"isbn", "978-0-306-40615-7"}, {"published_at", " 2024 "}, {"subtitle", " Sub "}},
       [](const Json& p) {
         // Values are normalised on the way in: the ISBN loses its hyphens, and " 2024 " and " Sub
         // " lose their surrounding blanks. The subtitle is stored twice, as its own field and
         // inside extra.
         EXPECT_EQ(p["isbn"], "9780306406157");
         EXPECT_EQ(p["published_at"], "2024");
         EXPECT_EQ(p["subtitle"], "Sub");
         EXPECT_EQ(p["extra"]["subtitle"], "Sub");
       }},
  };
  // The cases share one project and run in order, each starting from what the one before saved.
  // The second adds "new" to the extra values left by the first, and the unknown status "live" is
  // sent while the record says "published", which shows that it falls back to "draft" instead of
  // keeping the old word. Reordering them changes what they prove.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call("PUT", "/api/v1/titles/" + slug, c.body);
    ASSERT_EQ(res.status, 200) << res.raw;
    c.check(res.body["data"]);
    // The answer must equal the record on disk, so an edit cannot report a value it did not save.
    EXPECT_EQ(Stored(slug), res.body["data"]);
    // The slug stays "deep-water" although the title is now "New": it names the folder and is not
    // derived again on an edit.
    EXPECT_EQ(res.body["data"]["slug"], slug);
  }

  // Editing an unknown slug answers 400, unlike reading one, which answers 404. It must not create
  // the folder as a side effect either.
  EXPECT_EQ(Call("PUT", "/api/v1/titles/nope", Json{{"title", "x"}}).status, 400);
  EXPECT_FALSE(fs::exists(TitlesRoot() / "nope"));
  auto bad = Call("PUT", "/api/v1/titles/" + slug, R"({"word_count":"many"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"],
            R"(field "word_count" must be an integer, got a string)");
}

// Wraps the attributes in a single-resource platform answer of type "titles". The attributes are
// taken by value and moved on, so callers can pass a braced list.
Json TitleRecord(const std::string& id, Json attrs) {
  return FakePlatform::Single(FakePlatform::Resource(id, "titles", std::move(attrs)));
}

// Two chapters listed in reverse of their order values, so code that keeps the platform's sequence
// would put "Two" first. Only c2 carries a media id.
Json Chapters() {
  return FakePlatform::Collection({
      FakePlatform::Resource("c2", "chapters", {{"order", 1}, {"title", "Two"}, {"media_id", "m2"}}),
      FakePlatform::Resource("c1", "chapters", {{"order", 0}, {"title", "One"}}),
  });
}

TEST_F(TitleRoutesTest, ImportOnePlatformTitleWithItsChapters) {
  // The platform is asked by the numeric remote id, 41, while the UUID in the attributes is what
  // identifies the project on later imports.
  platform_.On("GET", "guest/titles/41",
               FakeAnswer::Json(200, TitleRecord("41", {{"uuid", "u-41"},
                                                        {"title", "Deep Water"},
                                                        {"content_type", "Ebook"},
                                                        {"cover_url", "/etc/passwd"},
                                                        {"isbn", "9780306406157"}})));
  platform_.On("GET", "guest/chapters", FakeAnswer::Json(200, Chapters()));

  auto res = Call("POST", "/api/v1/titles/import", Json{{"remote_uuid", "u-41"}, {"remote_id", "41"}, {"app_id", "7"}},
                  "tok-1");
  ASSERT_EQ(res.status, 201) << res.raw;
  const Json& p = res.body["data"];
  EXPECT_EQ(p["remote_uuid"], "u-41");
  EXPECT_EQ(p["isbn"], "9780306406157");
  // The preset is chosen from the platform's content type: "Ebook" gives "document".
  EXPECT_EQ(p["preset"], "document");
  EXPECT_FALSE(p.contains("cover_image"));  // a path is no platform cover
  ASSERT_EQ(p["tracks"].size(), 2u);
  // Sorted by order, c1 with 0 comes before c2 with 1, although the platform listed them the other
  // way round.
  EXPECT_EQ(p["tracks"][0]["title"], "One");
  EXPECT_EQ(p["tracks"][1]["remote_media_id"], "m2");
  EXPECT_EQ(Stored(p["slug"]), p);
  // The token of this request is remembered in the session. The loop below checks that it was also
  // forwarded on each platform call, for the title and for its chapters.
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "tok-1");
  for (const auto& req : platform_.requests()) EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1") << req.target;

  // Known by its UUID: answered from disk, no chapter call for a project
  // that has tracks; a request without a token keeps the remembered one.
  const size_t before = platform_.request_count();
  // No remote_id is sent this time, so the match can rest only on the UUID.
  auto again = Call("POST", "/api/v1/titles/import", Json{{"remote_uuid", "u-41"}, {"app_id", "7"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["existing"], true);
  EXPECT_EQ(platform_.request_count(), before);
  EXPECT_EQ(server_->app().session_token().lastAuthToken(), "tok-1");
}

TEST_F(TitleRoutesTest, ImportWhenThePlatformFails) {
  // No attributes to fall back on: the platform's error.
  auto failed = Call("POST", "/api/v1/titles/import", Json{{"remote_uuid", "u-9"}, {"remote_id", "9"}, {"app_id", "7"}});
  // No platform route is set up in this test, so fetching title 9 fails. That is reported as 502,
  // and the null list below shows that no partial project was saved.
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.body["error"].is_string());
  EXPECT_TRUE(Call("GET", "/api/v1/titles").body["data"].is_null());

  // Attributes of the body make the record; its UUID comes only from them.
  auto built = Call("POST", "/api/v1/titles/import",
                    Json{{"remote_uuid", "u-9"},
                         {"remote_id", "9"},
                         {"app_id", "7"},
                         {"include_chapters", false},
                         {"attributes", {{"title", "From Body"}}}});
  ASSERT_EQ(built.status, 201) << built.raw;
  EXPECT_EQ(built.body["data"]["title"], "From Body");
  EXPECT_EQ(built.body["data"]["remote_id"], "9");
  EXPECT_FALSE(built.body["data"].contains("remote_uuid"));
  // With include_chapters false the chapter list must not be requested at all. The loop also
  // covers the first import, which failed before it got that far.
  for (const auto& req : platform_.requests()) EXPECT_EQ(req.path.find("chapters"), std::string::npos) << req.target;
}

TEST_F(TitleRoutesTest, CreateWithSyncFromThePlatform) {
  // The platform cannot give the title: a local project with the body's ids.
  auto local = Call("POST", "/api/v1/titles",
                    Json{{"title", "Local"}, {"app_id", "7"}, {"remote_uuid", "u-5"}, {"remote_id", "5"},
                         {"sync_from_remote", true}});
  // A failed sync does not fail the create: the answer is still 201, and the missing "imported"
  // key is how a caller can tell that the data came from the request.
  ASSERT_EQ(local.status, 201) << local.raw;
  EXPECT_FALSE(local.body.contains("imported"));
  EXPECT_EQ(local.body["data"]["remote_uuid"], "u-5");

  platform_.On("GET", "guest/titles/6", FakeAnswer::Json(200, TitleRecord("6", {{"uuid", "u-6"}, {"title", "Remote"}})));
  platform_.On("GET", "guest/chapters", FakeAnswer::Json(200, Chapters()));
  auto imported = Call("POST", "/api/v1/titles",
                       Json{{"title", "Ignored"}, {"app_id", "7"}, {"remote_uuid", "u-6"}, {"remote_id", "6"},
                            {"isbn", "978-0-306-40615-7"}, {"sync_from_remote", true}});
  ASSERT_EQ(imported.status, 201) << imported.raw;
  EXPECT_EQ(imported.body["imported"], true);
  // The platform's title wins over the one in the body, but the body's ISBN fills the gap because
  // the platform record has none.
  EXPECT_EQ(imported.body["data"]["title"], "Remote");
  EXPECT_EQ(imported.body["data"]["isbn"], "9780306406157");
  EXPECT_EQ(imported.body["data"]["tracks"].size(), 2u);

  // An empty UUID never asks the platform.
  platform_.Reset();
  auto plain = Call("POST", "/api/v1/titles", Json{{"title", "Plain"}, {"app_id", "7"}, {"sync_from_remote", true}});
  EXPECT_EQ(plain.status, 201);
  // Zero here also depends on the reset above, since the earlier creates in this test did call the
  // platform.
  EXPECT_EQ(platform_.request_count(), 0u);
}

// The three records cover three outcomes: the first has a UUID and a title, the second only a
// UUID, and the third neither, so it is skipped.
TEST_F(TitleRoutesTest, CataloguePullCreatesThenUpdatesAndKeepsTheOperatorsPreset) {
  Json page = FakePlatform::Collection({
      FakePlatform::Resource("1", "titles", {{"uuid", "u-1"}, {"title", "First"}, {"content_type", "Audiobook"}}),
      FakePlatform::Resource("2", "titles", {{"uuid", "u-2"}}),
      FakePlatform::Resource("3", "titles", {{"subtitle", "nothing to name it"}}),
  });
  // The total is set by hand on the page and comes back unchanged in the pull's result.
  page["meta"] = {{"total", 3}};
  platform_.On("GET", "apps/7/titles", FakeAnswer::Json(200, page));
  platform_.On("GET", "guest/chapters", FakeAnswer::Json(200, Chapters()));

  // Only the request's own token counts, not a remembered one.
  server_->app().session_token().Store("remembered");
  auto refused = Call("POST", "/api/v1/titles/catalogue/pull", Json{{"app_id", "7"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, (Json{{"error", "authentication required to pull catalogue"}}));
  EXPECT_EQ(platform_.request_count(), 0u);

  auto first = Call("POST", "/api/v1/titles/catalogue/pull", Json{{"app_id", "7"}, {"app_name", "Reader"}}, "tok");
  ASSERT_EQ(first.status, 200) << first.raw;
  // The counts follow from the page: two usable records are created, one is skipped, and two
  // titles with two chapters each give 4 synced tracks. A title without a name takes its UUID as
  // both title and slug, hence "u-2".
  EXPECT_EQ(first.body["data"], (Json{{"app_id", "7"},
                                      {"total", 3},
                                      {"created", 2},
                                      {"updated", 0},
                                      {"skipped", 1},
                                      {"tracks_synced", 4},
                                      {"errors", Json::array()},
                                      {"slugs", {"first", "u-2"}}}));
  EXPECT_EQ(Stored("u-2")["title"], "u-2");
  EXPECT_EQ(Stored("first")["app_name"], "Reader");

  // The operator picks another preset for the pulled title.
  Json edited = Call("GET", "/api/v1/titles/first").body["data"];
  // "streaming" is what the pull chose for an "Audiobook", so the operator's choice below has to
  // differ from it for the later check to mean anything.
  EXPECT_EQ(edited["preset"], "streaming");
  edited["preset"] = "audio-streaming";
  // The whole fetched record is sent back with one field changed, because an edit clears editable
  // fields that are left out.
  ASSERT_EQ(Call("PUT", "/api/v1/titles/first", edited).status, 200);
  auto second = Call("POST", "/api/v1/titles/catalogue/pull", Json{{"app_id", "7"}}, "tok");
  ASSERT_EQ(second.status, 200) << second.raw;
  // The second pull matches both projects it made before, so it updates two and creates none. The
  // list size below confirms that no duplicates appeared.
  EXPECT_EQ(second.body["data"]["created"], 0);
  EXPECT_EQ(second.body["data"]["updated"], 2);
  EXPECT_EQ(Stored("first")["preset"], "audio-streaming");
  EXPECT_EQ(Call("GET", "/api/v1/titles").body["data"].size(), 2u);

  platform_.On("GET", "apps/8/titles", FakeAnswer::Text(500, "down"));
  platform_.On("GET", "guest/apps", FakeAnswer::Text(500, "down"));
  // With both listings answering 500 the pull as a whole fails with 502, rather than succeeding
  // with zero titles.
  EXPECT_EQ(Call("POST", "/api/v1/titles/catalogue/pull", Json{{"app_id", "8"}}, "tok").status, 502);
}

// Our own chapter push writes no media type: reading such a chapter back
// keeps the local track's type; only a type the platform states replaces it.
TEST_F(TitleRoutesTest, CataloguePullKeepsALocalMediaTypeThePlatformDoesNotState) {
  Json page = FakePlatform::Collection({FakePlatform::Resource("1", "titles", {{"uuid", "u-1"}, {"title", "First"}})});
  page["meta"] = {{"total", 1}};
  platform_.On("GET", "apps/7/titles", FakeAnswer::Json(200, page));
  // Builds a chapter whose id doubles as its title. A media_type is present only when the caller
  // passes one in extra, which is the difference this test turns on.
  auto chapter = [](const char* id, int order, Json extra = Json::object()) {
    extra["order"] = order;
    extra["title"] = id;
    return FakePlatform::Resource(id, "chapters", extra);
  };
  // The answers are used in turn: the first pull sees c1 and c2 without a type, the second sees c2
  // stating "video" and a new c3 without a type.
  platform_.On("GET", "guest/chapters",
               {FakeAnswer::Json(200, FakePlatform::Collection({chapter("c1", 0), chapter("c2", 1)})),
                FakeAnswer::Json(200, FakePlatform::Collection({chapter("c1", 0), chapter("c2", 1, {{"media_type", "video"}}),
                                                               chapter("c3", 2)}))});
  ASSERT_EQ(Call("POST", "/api/v1/titles/catalogue/pull", Json{{"app_id", "7"}}, "tok").status, 200);
  auto stored = Stored("first");
  ASSERT_EQ(stored["tracks"].size(), 2u);
  // The operator's tracks are audio.
  auto manager = server_->app().titleServices().manager;
  // "audio" is chosen because it differs from "video", the type a new track gets when none is
  // stated. A pull that reset the type would therefore show up on c1.
  for (const auto& t : stored["tracks"]) {
    ASSERT_TRUE(manager->UpdateTrack("first", t["id"].get<std::string>(), [](titles::Track& track) -> Status {
      track.media_type = "audio";
      return Ok();
    }));
  }

  auto again = Call("POST", "/api/v1/titles/catalogue/pull", Json{{"app_id", "7"}}, "tok");
  ASSERT_EQ(again.status, 200) << again.raw;
  std::map<std::string, std::string> types;
  // The record is kept in a named variable because looping directly over a member of the temporary
  // returned by Stored would, before C++23, read it after it was destroyed.
  const Json pulled = Stored("first");
  for (const auto& t : pulled["tracks"]) types[t["remote_chapter_id"]] = t["media_type"];
  // c1 keeps the local "audio", c2 takes the type the platform states, and c3 is new and gets the
  // default. Keying by chapter id makes the check independent of track order.
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"c1", "audio"}, {"c2", "video"}, {"c3", "video"}}));
}

TEST_F(TitleRoutesTest, FixedSegmentsWinOverTheSlug) {
  // "import" and "catalogue" are never slugs: their own handlers answer.
  EXPECT_EQ(Call("POST", "/api/v1/titles/import", "{}").body["error"],
            "Key: 'importRemoteTitleRequest.RemoteUUID' Error:Field validation for 'RemoteUUID' failed on the "
            "'required' tag\nKey: 'importRemoteTitleRequest.AppID' Error:Field validation for 'AppID' failed on the "
            "'required' tag");
  // The 401 comes from the pull's own token check, so it proves which handler was reached. No
  // token is passed here on purpose.
  EXPECT_EQ(Call("POST", "/api/v1/titles/catalogue/pull", R"({"app_id":"7"})").status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/titles/by-isbn/1").body["error"], "no title project found for isbn");
  // A project titled like a fixed segment gets another slug.
  const std::string slug = Create("Import");
  // If the slug were "import", the project would share its path with the import route.
  EXPECT_NE(slug, "import");
  EXPECT_EQ(Call("GET", "/api/v1/titles/" + slug).status, 200);
}

// Runs the service with a title root that cannot be created until the test allows it. The folder
// hook is replaced before the base SetUp builds the server, so the service has no chance to create
// the root by the normal way first.
class UnreachableRootTest : public testing::TitleApi {
 protected:
  void SetUp() override {
    tree_.dirs().mkdir = [down = down_](const std::string& dir) -> Status {
      // This text comes back at the end of the 500 answer, so the test below can check that the
      // cause is passed on to the client.
      if (*down) return Fail(Error("mkdir " + dir + ": network is unreachable"));
      return files::MkdirAll(dir, 0755);
    };
    // This succeeds although the root is down, because the title services start with the first
    // request that needs them, not with the server.
    TitleApi::SetUp();
  }
  // Atomic because server threads read it while the test changes it, and shared because the hook
  // holds its own copy: this member is destroyed before the base class's server and tree, which
  // may still hold the hook.
  std::shared_ptr<std::atomic<bool>> down_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(UnreachableRootTest, AnswersTheFolderSentenceUntilTheRootIsBack) {
  const std::string root = TitlesRoot().string();
  auto res = Call("GET", "/api/v1/titles");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, (Json{{"error", "cannot use project folder " + root +
                                          " yet. Connect the network drive or mount, then try again: failed to "
                                          "create titles root: mkdir " + root + ": network is unreachable"}}));
  EXPECT_EQ(Call("POST", "/api/v1/titles", Json{{"title", "x"}, {"app_id", "7"}}).status, 500);
  // A failed start leaves no manager behind, so a later request tries again instead of meeting
  // half-built services.
  EXPECT_EQ(server_->app().titleServices().manager, nullptr);

  *down_ = false;
  // Many first requests at once build one set of services.
  std::vector<int> statuses(8);
  {
    // The threads are joined when this block ends, so all statuses are written before they are
    // read. Each thread writes only its own element of a vector that is not resized, which needs
    // no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back([this, i, &statuses] {
        // Each thread gets its own client, so the requests can arrive together instead of sharing
        // the fixture's one.
        auto cli = run_->Client();
        auto r = cli->Get("/api/v1/titles");
        // A transport failure is stored as -1, so it fails the check for 200 below rather than
        // being dereferenced.
        statuses[i] = r ? r->status : -1;
      });
    }
  }
  for (int s : statuses) EXPECT_EQ(s, 200);
  auto built = server_->app().titleServices();
  ASSERT_NE(built.manager, nullptr);
  EXPECT_EQ(Call("GET", "/api/v1/titles").status, 200);
  // Comparing the pointers after another request shows that the services are reused and not built
  // again.
  EXPECT_EQ(server_->app().titleServices().manager, built.manager);
  EXPECT_EQ(server_->app().titleServices().queue_processor, built.queue_processor);
}

}  // namespace
}  // namespace tidemill::api
