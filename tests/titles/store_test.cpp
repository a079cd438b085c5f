/*
 * Runs the title store against a real folder tree, where each project is a folder named by its
 * slug with a metadata.json inside. The tests create, update and find projects through the
 * fixture's manager, then compare both the returned value and the bytes on disk, since a refused
 * or failed change must leave the file as it was. The TitleRules tests call the plain functions
 * behind creation and upload and need no folder. Later tests share one manager between threads,
 * re-enter a project's lock from a callback and use the manager after Close, which ends saving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "titles/rules.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;

// The saved file with its save time put back to the golden form's.
std::string WithoutSaveTime(std::string text, const Project& saved) {
  const std::string stamp = "\"updated_at\": \"" + saved.updated_at.Format() + "\"";
  // Tracks carry an updated_at of their own and are written before the project's, so the search
  // runs from the end to hit the project's stamp.
  const auto at = text.rfind(stamp);
  // The function returns a value, which rules out ASSERT; the miss is recorded here and the
  // replacement guarded separately.
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, stamp.size(), "\"updated_at\": \"SAVED\"");
  return text;
}

// Pins the exact bytes of the record: key order, indentation, escapes, and which empty fields are
// left out. A change here alters the files of existing projects.
TEST_F(TitlesFixture, MetadataFileGoldenForm) {
  Project p{.id = "4f3c1a52-7d7e-4b8e-9d0a-0c2b6f1e9a11", .slug = "tide", .app_id = "12",
            .title = "The Tide <Vol. 1> & Co"};
  p.remote_uuid = "9a0c7f44";
  p.status = "draft";
  p.word_count = 1200;
  p.series = models::TitleReference{.id = "s1", .name = "Sea"};
  // Nanoseconds and the +02:00 offset must survive as written, without conversion to UTC.
  p.created_at = At("2024-05-01T10:00:00.123456789+02:00");
  p.synced_at = At("2024-05-02T08:00:00.5Z");
  p.extra = {{"subtitle", "Ebb"}, {"imprint", "Harbour"}};
  models::TitleTrack t{.id = "t1", .chapter_number = 1, .title = "One \"quoted\"\n"};
  t.media_type = "audio";
  t.duration = 120.0;
  // Given out of order on purpose: the map sorts its keys, so "a" is written first.
  t.metadata = {{"z", "last"}, {"a", "first"}};
  t.transcode_status = t.upload_status = t.analyze_status = "pending";
  // The statuses stay empty here to show that they are written as "", unlike an empty project
  // description, which is left out.
  models::TitleTrack u{.id = "t2", .chapter_number = 2, .title = "Two"};
  u.media_type = "video";
  u.duration = 12.5;
  p.tracks = {t, u};
  ASSERT_TRUE(m_->SaveProject(p));
  auto saved = m_->LoadProject("tide");
  ASSERT_TRUE(saved) << saved.error().what();
  const std::string want = R"({
  "id": "4f3c1a52-7d7e-4b8e-9d0a-0c2b6f1e9a11",
  "slug": "tide",
  "remote_uuid": "9a0c7f44",
  "app_id": "12",
  "title": "The Tide \u003cVol. 1\u003e \u0026 Co",
  "status": "draft",
  "word_count": 1200,
  "is_purchasable": false,
  "is_subscription": false,
  "series": {
    "id": "s1",
    "name": "Sea"
  },
  "upload_on_transcode": false,
  "tracks": [
    {
      "id": "t1",
      "chapter_number": 1,
      "title": "One \"quoted\"\n",
      "media_type": "audio",
      "duration": 120,
      "metadata": {
        "a": "first",
        "z": "last"
      },
      "transcode_status": "pending",
      "upload_status": "pending",
      "analyze_status": "pending",
      "created_at": "0001-01-01T00:00:00Z",
      "updated_at": "0001-01-01T00:00:00Z"
    },
    {
      "id": "t2",
      "chapter_number": 2,
      "title": "Two",
      "media_type": "video",
      "duration": 12.5,
      "transcode_status": "",
      "upload_status": "",
      "analyze_status": "",
      "created_at": "0001-01-01T00:00:00Z",
      "updated_at": "0001-01-01T00:00:00Z"
    }
  ],
  "created_at": "2024-05-01T10:00:00.123456789+02:00",
  "updated_at": "SAVED",
  "synced_at": "2024-05-02T08:00:00.5Z",
  "extra": {
    "imprint": "Harbour",
    "subtitle": "Ebb"
  }
})";
  EXPECT_EQ(WithoutSaveTime(MetadataText("tide"), *saved), want);
  // The save makes the five folders beside the record.
  EXPECT_EQ(Entries(Dir("tide")),
            (std::vector<std::string>{"assets", "cover", "input", "metadata.json", "outputs", "tracks"}));
  // The record is readable by others and writable only by its owner, mode 0644; the mask leaves
  // out the file type and special bits.
  EXPECT_EQ(fs::status(Dir("tide") / "metadata.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Loading and saving again gives the same file but for the save time.
  const std::string first = WithoutSaveTime(MetadataText("tide"), *saved);
  ASSERT_TRUE(m_->SaveProject(*saved));
  auto again = m_->LoadProject("tide");
  ASSERT_TRUE(again);
  EXPECT_EQ(WithoutSaveTime(MetadataText("tide"), *again), first);
  EXPECT_EQ(again->tracks[0].duration, 120.0);
  EXPECT_EQ(again->created_at, p.created_at);
  // Two quick saves may fall on the same clock reading, so the test asks only that the time does
  // not go back.
  EXPECT_FALSE(again->updated_at.Before(saved->updated_at));
}

TEST_F(TitlesFixture, LoadingFillsTheSlugDropsUnknownKeysAndRepeatedTracks) {
  // Tracks are judged in file order. The second repeats the first one's source but for case, the
  // third repeats the id "a", and the fourth repeats "b". Empty ids and empty sources are not
  // compared, which is why the last two survive though they are identical.
  WriteFile(Dir("from-folder") / "metadata.json", R"({
    "id": "p1", "slug": "", "app_id": "a", "title": "T", "legacy": {"x": [1]},
    "tracks": [
      {"id": "a", "source_path": "tracks/a/Source.MP3"},
      {"id": "b", "source_path": "tracks/A/source.mp3"},
      {"id": "a", "source_path": "tracks/other.mp3"},
      {"id": "b", "source_path": "tracks/b.mp3"},
      {"id": "", "source_path": "tracks/c.mp3"},
      {"id": "", "source_path": ""},
      {"id": "", "source_path": ""}
    ]})");
  auto p = m_->LoadProject("from-folder");
  ASSERT_TRUE(p) << p.error().what();
  // An empty slug in the record is filled from the folder's name.
  EXPECT_EQ(p->slug, "from-folder");
  std::vector<std::string> kept;
  for (const auto& t : p->tracks) kept.push_back(t.id + ":" + t.source_path);
  // "b" is dropped for its source, and still counts as seen under its id.
  EXPECT_EQ(kept, (std::vector<std::string>{"a:tracks/a/Source.MP3", ":tracks/c.mp3", ":", ":"}));
  // Loading only ignores the unknown key; it is the next save that removes it from the file, and
  // that writes the filled slug.
  ASSERT_TRUE(m_->SaveProject(*p));
  EXPECT_EQ(MetadataText("from-folder").find("legacy"), std::string::npos);
  EXPECT_NE(MetadataText("from-folder").find("\"slug\": \"from-folder\""), std::string::npos);
}

TEST_F(TitlesFixture, SourcePathsRepeatIgnoringUnicodeCase) {
  // Simple Unicode lower-casing: "İ" becomes "i" and the Kelvin sign "k".
  WriteFile(Dir("p") / "metadata.json", R"({"id": "p", "app_id": "a", "title": "T", "tracks": [
      {"id": "1", "source_path": "tracks/\u0130\u212a.mp3"},
      {"id": "2", "source_path": "tracks/ik.mp3"}]})");
  auto p = m_->LoadProject("p");
  ASSERT_TRUE(p);
  // Both paths lower to tracks/ik.mp3, so the second track counts as a repeat and the first is
  // kept.
  ASSERT_EQ(p->tracks.size(), 1u);
  EXPECT_EQ(p->tracks[0].id, "1");
}

TEST_F(TitlesFixture, ListingSkipsWhatIsNoProject) {
  // An empty root is a success with no projects, not an error.
  auto empty = m_->ListProjects();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Created in reverse so that the order of the listing shows.
  Create("Bravo");
  Create("Alpha");
  fs::create_directories(Dir("no-metadata"));
  WriteFile(Dir("broken") / "metadata.json", "{\"id\": ");
  WriteFile(Dir(".hidden") / "metadata.json", R"({"id": "h", "title": "Hidden"})");
  WriteFile(Root() / "plain-file", "x");
  const std::string broken_before = MetadataText("broken");

  // One bad folder must not hide the others: a folder with a missing or broken record is logged
  // and skipped, while the dot folder and the plain file are passed over.
  auto list = m_->ListProjects();
  ASSERT_TRUE(list) << list.error().what();
  std::vector<std::string> slugs;
  for (const auto& p : *list) slugs.push_back(p.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_NE(Log().find("Skipping title project broken: failed to parse metadata: "), std::string::npos) << Log();
  EXPECT_NE(Log().find("Skipping title project no-metadata: failed to read metadata: "), std::string::npos);
  // A record that cannot be read is never rewritten.
  EXPECT_EQ(MetadataText("broken"), broken_before);
}

TEST_F(TitlesFixture, AnUnreadableRootFailsTheListingAndEveryFind) {
  fs::remove_all(Root());
  auto list = m_->ListProjects();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().what().starts_with("open ")) << list.error().what();
  // The result itself is false here, meaning the search failed. A search that merely finds nothing
  // succeeds and holds an empty value.
  EXPECT_FALSE(m_->FindByRemoteUUID("u"));
  EXPECT_FALSE(m_->FindByISBN("9780000000002"));
  // Arguments that can match nothing list nothing, so they do not fail.
  EXPECT_TRUE(m_->FindByRemoteID("   "));
  EXPECT_TRUE(m_->FindByRemoteUUID(""));
  // "12-3" has too few digits to normalise to an ISBN, so there is nothing to look for.
  EXPECT_TRUE(m_->FindByISBN("12-3"));
}

TEST_F(TitlesFixture, Finds) {
  auto a = m_->CreateProject({.Title = "A", .ISBN = "978-0-00-000000-2", .AppID = "1", .RemoteID = "41",
                              .RemoteUUID = "uuid-a"});
  ASSERT_TRUE(a);
  auto found = m_->FindByRemoteID("41");
  // The outer test asks whether the search worked, the inner one whether it found a project. The
  // one-star checks below dereference the outer result and so test only the second.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->slug, "a");
  EXPECT_FALSE(*m_->FindByRemoteID(" 41"));  // compared untrimmed
  EXPECT_FALSE(*m_->FindByRemoteUUID("UUID-A"));
  EXPECT_TRUE(*m_->FindByRemoteUUID("uuid-a"));
  // The project was created with hyphens in its ISBN; both sides are compared in normal form.
  EXPECT_TRUE(*m_->FindByISBN("9780000000002"));
  EXPECT_FALSE(*m_->FindByISBN("9780000000003"));
}

TEST_F(TitlesFixture, CreationFindsTheExistingProjectFirst) {
  Project first = Create("Original", "0-8044-2957-x");
  // Stored normalised, without hyphens and with the check letter in upper case, so later searches
  // match any spelling of it.
  EXPECT_EQ(first.isbn, "080442957X");
  EXPECT_EQ(first.status, "draft");
  EXPECT_EQ(first.preset, "streaming");
  EXPECT_TRUE(fs::exists(Dir(first.slug) / "input" / "README.txt"));

  Project again = Create("Another title", "080442957X");
  // The ISBN decides: the existing project comes back under its old title and the new one is
  // ignored.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.title, "Original");
  EXPECT_EQ(m_->ListProjects()->size(), 1u);

  // The app id is asked for before any find.
  auto no_app = m_->CreateProject({.Title = "Original", .ISBN = "080442957X"});
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().what(), "app_id is required");
  auto no_title = m_->CreateProject({.AppID = "1"});
  ASSERT_FALSE(no_title);
  EXPECT_EQ(no_title.error().what(), "title is required");
}

// A caller with more to set gives it to the creation, which saves it with
// the new record; a project that exists already is returned untouched.
TEST_F(TitlesFixture, CreationFinishesANewRecordBeforeItsOnlySave) {
  int runs = 0;
  // Runs on the new record before it is saved. Its change of slug must be undone, because the
  // folder is already chosen by then.
  const ProjectUpdate init = [&runs](Project& p) -> Status {
    ++runs;
    p.description = "from the sheet";
    p.extra["related_isbn"] = "9780000000026";
    p.slug = "elsewhere";  // the folder stays the one chosen for the record
    return Ok();
  };
  auto made = m_->CreateProject({.Title = "Sea", .ISBN = "9780000000019", .AppID = "1"}, init);
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(made->slug, "sea");
  EXPECT_EQ(made->description, "from the sheet");
  auto loaded = m_->LoadProject("sea");
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ(loaded->slug, "sea");
  EXPECT_EQ(loaded->description, "from the sheet");
  EXPECT_EQ(loaded->extra.at("related_isbn"), "9780000000026");
  EXPECT_FALSE(fs::exists(Dir("elsewhere")));
  EXPECT_TRUE(fs::exists(Dir("sea") / "input" / "README.txt"));

  const std::string before = MetadataText("sea");
  // The same ISBN in another spelling finds the first project, so the callback does not run again
  // and the file keeps its bytes.
  auto again = m_->CreateProject({.Title = "Sea again", .ISBN = "978-0-00-000001-9", .AppID = "1"}, init);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(again->id, made->id);
  EXPECT_EQ(MetadataText("sea"), before);

  // A refusal creates nothing at all.
  auto refused = m_->CreateProject({.Title = "Land", .AppID = "1"},
                                   [](Project&) -> Status { return Fail(Error("sheet row unusable")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "sheet row unusable");
  EXPECT_FALSE(fs::exists(Dir("land")));
  EXPECT_EQ(m_->ListProjects()->size(), 1u);
}

TEST_F(TitlesFixture, CreationCopiesItsInput) {
  auto p = m_->CreateProject({.Title = "  Sound & Vision ", .Status = " Published ", .Description = "d",
                              .ISBN = "isbn 12345678", .AppID = "7", .AppName = "App",
                              .ContentType = "Audiobook", .ContentTypeID = "3", .IsPurchasable = true,
                              .RemoteID = "9", .RemoteUUID = "u9", .UploadOnTranscode = true});
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->slug, "sound-vision");
  // The title is kept exactly as given, spaces included; only the slug, the status and the ISBN
  // are normalised.
  EXPECT_EQ(p->title, "  Sound & Vision ");
  EXPECT_EQ(p->status, "published");
  EXPECT_EQ(p->isbn, "12345678");
  EXPECT_EQ(p->preset, "audio-streaming");
  EXPECT_TRUE(p->is_purchasable);
  EXPECT_TRUE(p->upload_on_transcode);
  // The length of a UUID in text form with its four hyphens.
  EXPECT_EQ(p->id.size(), 36u);
  EXPECT_TRUE(p->tracks.empty());
  // Read back from disk to show that the copied fields were saved and not just returned.
  auto loaded = m_->LoadProject(p->slug);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->remote_uuid, "u9");
  EXPECT_EQ(loaded->app_name, "App");
}

TEST_F(TitlesFixture, SlugsOfNewProjects) {
  struct Case {
    std::string title, slug;
  };
  const std::string seventy(70, 'a');
  const Case cases[] = {
      {"Hello, World!", "hello-world"},
      {"!!!", "title"},
      {"???", "title-1"},
      {"...", "title-2"},
      {seventy, std::string(60, 'a')},
      {"\u00a0 \u0130stanbul \u212aitchen \u00a0", "istanbul-kitchen"},
      {"Caf\u00e9 Cr\u00e8me", "caf-cr-me"},
      // Fixed route words under /titles are never slugs.
      {"Activity", "activity-1"},
      {"Local Files", "local-files-1"},
      {"by ISBN", "by-isbn-1"},
      {"Sync", "sync-1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.title);
    EXPECT_EQ(Create(tc.title).slug, tc.slug);
  }
  // The cut comes after the trim, so a slug may end in "-".
  EXPECT_EQ(slugify(std::string(59, 'b') + " tail"), std::string(59, 'b') + "-");
  // An entry of any kind takes a candidate.
  WriteFile(Root() / "taken", "x");
  EXPECT_EQ(Create("Taken").slug, "taken-1");
}

// Digits and X are kept and other characters dropped; fewer than eight left over give an empty
// text. The check digit is not verified, as the row of eight X shows.
TEST(TitleRules, NormalizeISBN) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"isbn 0-8044-2957-x", "080442957X"}, {" 978-3-16-148410-0 ", "9783161484100"},
      {"1234567", ""},                      {"12345678", "12345678"},
      {"x-x-x-x-x-x-x-x", "XXXXXXXX"},      {"", ""},
      {"\u00a0\u00a0", ""},                 {"٣٤٥٦٧٨٩٠١٢", ""},  // other digits are not ISBN digits
  };
  for (const auto& tc : cases) EXPECT_EQ(NormalizeISBN(tc.in), tc.want) << tc.in;
  EXPECT_TRUE(ISBNEqual("978-3-16-148410-0", "9783161484100"));
  // Two texts that are no ISBN are not equal, even when identical. Otherwise projects without an
  // ISBN would match one another.
  EXPECT_FALSE(ISBNEqual("1234", "1234"));
}

TEST(TitleRules, NormalizePublicationDate) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Results are in UTC with fractions of a second cut, so 01:00 at +02:00 falls on the evening
  // before, 29 February. Slashed dates are read day first, giving 1 March for 01/03/2024;
  // 03/25/2024 has no month 25 and is read month first. Impossible days and unlisted forms give an
  // empty text.
  const Case cases[] = {
      {"2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z"},
      {"2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00Z"},
      {"2024-03-01T10:20:30.999Z", "2024-03-01T10:20:30Z"},
      {"2024-03-01", "2024-03-01T00:00:00Z"},
      {" 2024-03-01 13:45:00 ", "2024-03-01T13:45:00Z"},
      {"2024-03-01 7:05:09", "2024-03-01T07:05:09Z"},
      {"2024/03/01", "2024-03-01T00:00:00Z"},
      {"01/03/2024", "2024-03-01T00:00:00Z"},
      {"03/25/2024", "2024-03-25T00:00:00Z"},
      {"1 Mar 2024", "2024-03-01T00:00:00Z"},
      {"01 MAR 2024", "2024-03-01T00:00:00Z"},
      {"Mar 1, 2024", "2024-03-01T00:00:00Z"},
      {"march 1, 2024", "2024-03-01T00:00:00Z"},
      {"March 01, 2024", "2024-03-01T00:00:00Z"},
      {"29 Feb 2023", ""},
      {"31/02/2024", ""},
      {"2024", ""},
      {"2024-3-1", ""},
      {"2024-03-01 24:00:00", ""},
      {"Mar 1 2024", ""},
      {"Sept 1, 2024", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(NormalizePublicationDate(tc.in), tc.want) << tc.in;
}

TEST(TitleRules, StatusAndPreset) {
  struct StatusCase {
    const char* in;
    const char* want;
  };
  // Case and outer spaces, the no-break space among them, are ignored. An unknown status becomes
  // "draft" and not an error.
  for (const auto& tc : std::vector<StatusCase>{{" Published ", "published"},
                                                {"\u00a0ARCHIVE\u00a0", "archive"},
                                                {"PUBL\u0130SHED", "published"},
                                                {"draft", "draft"},
                                                {"live", "draft"},
                                                {"", "draft"}}) {
    EXPECT_EQ(DefaultTitleStatus(tc.in), tc.want) << tc.in;
  }
  struct PresetCase {
    const char* content_type;
    const char* preset;
    const char* want;
  };
  // A preset that is given wins over the content type. Otherwise the type is matched by a part of
  // its text, so "PDF files" is a document.
  for (const auto& tc : std::vector<PresetCase>{{"Audiobook", "", "audio-streaming"},
                                                {"EPUB", "", "document"},
                                                {"Ebook", "", "document"},
                                                {"PDF files", "", "document"},
                                                {"Documentary", "", "document"},
                                                {"", "", "streaming"},
                                                {"Video", "", "streaming"},
                                                {"Audiobook", "custom", "custom"}}) {
    EXPECT_EQ(defaultPreset(tc.content_type, tc.preset), tc.want) << tc.content_type;
  }
}

// The two requirements are checked in a fixed order, so the project is filled in step by step and
// each message is seen in turn.
TEST(TitleRules, ValidateUploadTarget) {
  Project p;
  auto st = ValidateUploadTarget(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "app_id is required on title project before upload");
  p.app_id = "1";
  st = ValidateUploadTarget(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "title must be synced to the API (remote_uuid required) before upload");
  p.remote_uuid = "u";
  EXPECT_TRUE(ValidateUploadTarget(p));
}

// Only an empty or pending status turns into "skipped". One that records work already queued,
// completed or failed is kept, and tracks of other media types are left alone.
TEST(TitleRules, SkipDocumentWork) {
  struct Case {
    const char* media_type;
    const char* transcode;
    const char* analyze;
    const char* want_transcode;
    const char* want_analyze;
  } cases[] = {
      {"document", "", "pending", "skipped", "skipped"},
      {"document", "completed", "failed", "completed", "failed"},
      {"document", "queued", "", "queued", "skipped"},
      {"audio", "", "pending", "", "pending"},
      {"video", "pending", "pending", "pending", "pending"},
  };
  for (const auto& c : cases) {
    Track t;
    t.media_type = c.media_type;
    t.transcode_status = c.transcode;
    t.analyze_status = c.analyze;
    t.upload_status = "pending";
    SkipDocumentWork(t);
    EXPECT_EQ(t.transcode_status, c.want_transcode) << c.media_type << " " << c.transcode;
    EXPECT_EQ(t.analyze_status, c.want_analyze) << c.media_type << " " << c.analyze;
    EXPECT_EQ(t.upload_status, "pending");  // a document is still uploaded
  }
}

TEST_F(TitlesFixture, SlugsThatAreNoSinglePathElementAreRefused) {
  Create("Inside");
  // A readable project placed beside the root: "../outside" would load it if the slug were simply
  // joined to the path.
  WriteFile(tmp_ / "outside" / "metadata.json", R"({"id": "o", "app_id": "a", "title": "Outside"})");
  const std::string before = ReadFile(tmp_ / "outside" / "metadata.json");
  auto noop = [](Project&) { return Ok(); };
  // The explicit length keeps the text past its NUL byte; without it the slug would be just "in",
  // a valid name.
  for (const std::string& slug : std::vector<std::string>{"", ".", "..", "../outside", "a/b", "a\\b", std::string("in\0side", 7)}) {
    SCOPED_TRACE(slug);
    EXPECT_FALSE(m_->LoadProject(slug));
    EXPECT_FALSE(m_->UpdateProject(slug, noop));
    EXPECT_FALSE(m_->SaveProject(Project{.slug = slug}));
    EXPECT_FALSE(m_->AddTrack(slug, Track{}, (tmp_ / "none.mp3").string()));
    // This call has no error to return and answers with an empty path.
    EXPECT_EQ(m_->GetTrackAIOutputDir(slug, "t"), "");
  }
  EXPECT_EQ(ReadFile(tmp_ / "outside" / "metadata.json"), before);
  // Neither the refused saves nor the refused tracks have left an entry in the root.
  EXPECT_EQ(Entries(Root()), (std::vector<std::string>{".queues", "inside"}));
}

TEST_F(TitlesFixture, AFailingCallbackLeavesTheFileByteForByte) {
  Project p = Create("Steady");
  const std::string before = MetadataText(p.slug);
  // The change is made before the failure, so the test shows that the edited copy is thrown away
  // and not saved.
  auto r = m_->UpdateProject(p.slug, [](Project& p) -> Status {
    p.title = "Changed";
    return Fail(Error("callback says no"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "callback says no");
  EXPECT_EQ(MetadataText(p.slug), before);
}

TEST_F(TitlesFixture, AnUpdateStaysInItsOwnFolder) {
  Project p = Create("Home");
  // The save goes to the folder that was locked and loaded, whatever slug the callback leaves
  // behind, while its other changes are kept.
  auto r = m_->UpdateProject(p.slug, [](Project& q) {
    q.slug = "../escaped";
    q.title = "Moved?";
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->slug, "home");
  EXPECT_EQ(m_->LoadProject("home")->title, "Moved?");
  EXPECT_FALSE(fs::exists(tmp_ / "escaped"));
}

TEST_F(TitlesFixture, AFailedSaveLeavesNoTemporaryFile) {
  Project p = Create("Blocked");
  // A folder in the record's place makes the rename fail.
  fs::remove(Dir(p.slug) / "metadata.json");
  // A file cannot be renamed over a folder, so the save fails at its last step, after the
  // temporary file has been written.
  fs::create_directories(Dir(p.slug) / "metadata.json" / "keep");
  auto st = m_->SaveProject(p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().what().starts_with("failed to replace metadata file: rename ")) << st.error().what();
  // The same six entries as after a good save: the temporary file was removed.
  EXPECT_EQ(Entries(Dir(p.slug)),
            (std::vector<std::string>{"assets", "cover", "input", "metadata.json", "outputs", "tracks"}));
}

TEST_F(TitlesFixture, AMissingProjectIsReportedAndNotCreated) {
  auto r = m_->UpdateProject("ghost", [](Project&) { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("failed to read metadata: open ")) << r.error().what();
  // An update must not make the folder as a side effect, or a mistyped slug would leave one
  // without a record.
  EXPECT_FALSE(fs::exists(Dir("ghost")));
  auto empty_slug = m_->SaveProject(Project{});
  ASSERT_FALSE(empty_slug);
  EXPECT_EQ(empty_slug.error().what(), "project slug is required");
}

TEST_F(TitlesFixture, ConcurrentUpdatesOfOneProjectLoseNoChange) {
  Project p = Create("Busy");
  constexpr int kThreads = 16, kEach = 10;
  std::atomic<int> failures{0};
  {
    // The inner scope ends the jthreads, which join on destruction, before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kEach; ++k) {
          // Loading, changing and saving must happen under one lock. If two threads read the same
          // count, one increment would be lost when both save.
          auto r = m_->UpdateProject(p.slug, [&](Project& q) -> Status {
            ++q.word_count;
            q.extra["t" + std::to_string(i)] = std::to_string(k + 1);
            return Ok();
          });
          if (!r) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto after = m_->LoadProject(p.slug);
  ASSERT_TRUE(after);
  // Sixteen threads with ten updates each give 160. Each thread also writes a key of its own,
  // whose last value must be 10.
  EXPECT_EQ(after->word_count, kThreads * kEach);
  ASSERT_EQ(after->extra.size(), static_cast<size_t>(kThreads));
  for (const auto& [k, v] : after->extra) EXPECT_EQ(v, std::to_string(kEach)) << k;
}

TEST_F(TitlesFixture, ConcurrentCreationsForOneTitleGiveOneProject) {
  constexpr int kThreads = 16;
  // Sized beforehand so that each thread writes only its own element and no lock is needed.
  std::vector<std::string> ids(kThreads), slugs(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Different titles: only the serialised finds can join them.
        auto p = m_->CreateProject({.Title = "Wave " + std::to_string(i), .ISBN = "978-1-23456-789-7",
                                    .AppID = "1"});
        // A failed creation leaves its id empty and would show up as a difference below.
        if (p) ids[i] = p->id, slugs[i] = p->slug;
      });
    }
  }
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(ids[i], ids[0]);
  EXPECT_EQ(m_->ListProjects()->size(), 1u);

  // Creations of different titles with one slug never share a folder.
  {
    std::vector<std::jthread> threads;
    // No ISBN is given, so no search joins these creations, and each must claim a folder of its
    // own.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { Create("Same"); });
  }
  EXPECT_EQ(m_->ListProjects()->size(), 1u + kThreads);
  // The first takes "same" and the other fifteen take -1 to -15, which makes seventeen projects
  // with the one from above.
  EXPECT_TRUE(fs::exists(Dir("same-15")));
}

TEST_F(TitlesFixture, ACallbackThatLocksItsOwnProjectIsCaught) {
  Project p = Create("Loop");
  Project other = Create("Other");
  // The outer update holds the lock of "loop" while its callback asks for it again on the same
  // thread. Waiting would never end, so the second request must be refused at once.
  auto reenter = [&] {
    return m_->UpdateProject(p.slug, [&](Project&) -> Status {
      // Another project's lock is free to take.
      if (auto r = m_->UpdateProject(other.slug, [](Project&) { return Ok(); }); !r) return Fail(r.error());
      auto inner = m_->UpdateProject(p.slug, [](Project&) { return Ok(); });
      // The inner error is returned from the callback, so it fails the outer update as well and
      // reaches the caller.
      return inner ? Ok() : Fail(inner.error());
    });
  };
#ifdef NDEBUG
  // With NDEBUG set the re-entry comes back as an ordinary error; without it an assertion ends the
  // process.
  auto r = reenter();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "project \"loop\" is already locked by this thread");
  // The lock was released: the project still takes updates.
  EXPECT_TRUE(m_->UpdateProject(p.slug, [](Project&) { return Ok(); }));
#else
  // The statement runs in a child process, so the abort does not end the test run.
  EXPECT_DEATH((void)reenter(), "project lock re-entered");
#endif
}

TEST_F(TitlesFixture, AClosedManagerSavesNothing) {
  Project p = Create("Final");
  const std::string before = MetadataText(p.slug);
  m_->Close();
  // Closing refuses changes to a project that already exists as well as new creations, and the
  // file keeps its bytes.
  auto r = m_->UpdateProject(p.slug, [](Project& q) {
    q.title = "Later";
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "title manager is closed");
  EXPECT_EQ(MetadataText(p.slug), before);
  EXPECT_FALSE(m_->CreateProject({.Title = "New", .AppID = "1"}));
  EXPECT_FALSE(fs::exists(Dir("new") / "metadata.json"));
}

}  // namespace
}  // namespace tidemill::titles
