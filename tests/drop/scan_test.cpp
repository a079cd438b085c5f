// The drop folder's scan over pandoc-made books named by ISBN, covers made
// by ffmpeg and the sheets beside them, with and without matching to local
// projects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "drop/scan.h"
#include "books.h"
#include "epub/fixtures.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::drop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// One book and one cover, made once for the whole suite and copied under
// whatever ISBN names a test needs.
class ScanTest : public testing::BookSuite<ScanTest> {
 protected:

  // Every test gets its own manager over a fresh temporary folder, so projects made in one test
  // cannot match books in another. A failure here is fatal and the test body is then not run.
  void SetUp() override {
    auto m = titles::NewManager((tmp_ / "titles").string(), logger::ToStream(std::make_shared<std::ostringstream>()));
    ASSERT_TRUE(m) << m.error().what();
    m_ = std::move(*m);
  }

  std::string Folder() const { return (tmp_ / "drop").string(); }
  void Book(const std::string& name) { Copy(books() / "book.epub", name); }
  void Cover(const std::string& name) { Copy(books() / "cover.jpg", name); }
  // Copies, so the suite's shared book and cover stay usable for later tests. Dropping a name
  // twice replaces the earlier file instead of throwing.
  void Copy(const fs::path& from, const std::string& name) {
    fs::create_directories(Folder());
    fs::copy_file(from, fs::path(Folder()) / name, fs::copy_options::overwrite_existing);
  }
  void Sheet(const std::string& name, const std::string& text) { WriteFile(fs::path(Folder()) / name, text); }

  // For scans that must succeed. A failure is recorded and an empty result returned, so the
  // caller's checks still run; tests that expect an error call ScanDropFolderOpts directly.
  DropScanResult Scan(bool match = true) {
    auto r = ScanDropFolderOpts(*m_, Folder(), match);
    EXPECT_TRUE(r) << r.error().what();
    return r.value_or(DropScanResult{});
  }

  // The pointer leads into r.entries, so it is valid only while r lives and is not assigned again.
  // It is null when no entry has that ISBN, so check it before use.
  static const DropEntry* Entry(const DropScanResult& r, const std::string& isbn) {
    for (const auto& e : r.entries) {
      if (e.isbn == isbn) return &e;
    }
    return nullptr;
  }

  // A project with a document track whose source lies in the project and
  // which is already on the platform.
  titles::Project ProjectWithPublishedDocument(const std::string& title, const std::string& isbn) {
    auto p = m_->CreateProject({.Title = title, .ISBN = isbn, .AppID = "app-1"});
    EXPECT_TRUE(p) << p.error().what();
    Copy(books() / "book.epub", "incoming.epub");
    titles::Track track;
    track.title = title;
    track.media_type = "document";
    auto t = m_->AddTrack(p->slug, track, Folder() + "/incoming.epub");
    EXPECT_TRUE(t) << t.error().what();
    // The platform id is set in a second step, because the update needs the track id that AddTrack
    // hands back. This id is what later makes the scan report has_remote_media.
    auto u = m_->UpdateTrack(p->slug, t->id, [](titles::Track& tr) -> Status {
      tr.remote_media_id = "media-9";
      return Ok();
    });
    EXPECT_TRUE(u) << u.error().what();
    // p was taken before the track was added, so the project is loaded again to return its stored
    // state.
    return *m_->LoadProject(p->slug);
  }

  // Declared before the manager, so it is destroyed after it and the folder outlives the manager's
  // last reference here.
  TempDir tmp_;
  std::shared_ptr<titles::Manager> m_;
};

TEST(DropInputPathTest, IngestPathElseInputOfTheDataFolder) {
  // A path that is not blank comes back with its spaces untouched; trimming only decides whether
  // it counts as blank, as the two spaces below do.
  EXPECT_EQ(DropInputPath(" /srv/drop ", "/data"), " /srv/drop ");
  EXPECT_EQ(DropInputPath("  ", "/data"), "/data/input");
  EXPECT_EQ(DropInputPath("", "data/"), "data/input");
}

TEST_F(ScanTest, EmptyFolderIsCreatedWithItsReadme) {
  auto r = Scan();
  EXPECT_FALSE(r.has_files);
  // Empty lists and names are left out of the JSON, while has_files and entries are written even
  // when false or empty.
  EXPECT_EQ(json::ToText(r), R"({"input_path":")" + Folder() + R"(","has_files":false,"entries":[]})");
  const std::string readme = ReadFile(fs::path(Folder()) / "README.txt");
  EXPECT_THAT(readme, ::testing::HasSubstr("global drop folder for bulk EPUB/PDF import"));
  EXPECT_THAT(readme, ::testing::HasSubstr("Titles, Drop folder import, Scan, then Import"));
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(fs::path(Folder()) / "README.txt").permissions() & fs::perms::all, fs::perms(0644));

  // An operator's edits stay.
  WriteFile(fs::path(Folder()) / "README.txt", "ours now");
  (void)Scan();
  EXPECT_EQ(ReadFile(fs::path(Folder()) / "README.txt"), "ours now");
}

// A cover keyed by an ISBN without an entry is not reported, nor is the general name cover in any
// case; only artwork.png is left as unmatched. None of the three makes has_files true, but a
// categories sheet does, even with no entries.
TEST_F(ScanTest, CoversAloneAreNoFilesAndCategoriesAloneAre) {
  Cover("9780000000019.jpg");
  Cover("artwork.png");
  Cover("cover.JPG");
  auto r = Scan();
  EXPECT_FALSE(r.has_files);
  EXPECT_THAT(r.entries, IsEmpty());
  EXPECT_THAT(r.unmatched_covers, ElementsAre("artwork.png"));

  Sheet("categories.csv", "name,bisac\nCrime,FIC022000\n");
  r = Scan();
  EXPECT_TRUE(r.has_files);
  EXPECT_THAT(r.entries, IsEmpty());
  EXPECT_EQ(r.categories_file, "categories.csv");
  ASSERT_EQ(r.categories.size(), 1u);
  EXPECT_EQ(r.categories[0].bisac, "FIC022000");
}

TEST_F(ScanTest, DocumentsByKey) {
  Book("9780000000019.epub");
  // This has the same key as the book above once the hyphens are dropped, so the two give one
  // entry, which names the PDF. The content is still an EPUB: the scan goes by the file name here.
  Copy(books() / "book.epub", "978-0-00-000001-9.pdf");
  Book("notes.pdf");
  Book("12345678.epub");
  Book("9780000000026.EPUB");
  Cover("cover.JPG");
  Cover("9780000000026.webp");
  Sheet("audio.mp3", "not a document");
  // A folder with a book's name and the hidden file below give neither an entry nor an unmatched
  // document; the mp3 is passed over in the same way.
  fs::create_directories(fs::path(Folder()) / "9780000000033.epub");
  Book(".9780000000040.epub");
  auto r = Scan();
  EXPECT_TRUE(r.has_files);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : r.entries) got.emplace_back(e.isbn, e.epub_file);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"12345678", "12345678.epub"},
                               std::pair<std::string, std::string>{"9780000000019", "978-0-00-000001-9.pdf"},
                               std::pair<std::string, std::string>{"9780000000026", "9780000000026.EPUB"}));
  EXPECT_THAT(r.unmatched_media, ElementsAre("notes.pdf"));
  EXPECT_THAT(r.unmatched_covers, IsEmpty());
  const DropEntry* e = Entry(r, "9780000000026");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cover_file, "9780000000026.webp");
  // With no sheet row and no local project, the title falls back to the ISBN.
  EXPECT_EQ(e->title, "9780000000026");
  EXPECT_TRUE(e->ready);
}

TEST_F(ScanTest, CatalogueWithSheetCoversAndLocalMatches) {
  // Three books: two with sheet rows (one of them with its own cover), one
  // without; a row whose book is missing; a local project for one of them.
  Book("9780000000019.epub");
  Book("9780000000026.epub");
  Book("9780000000033.epub");
  Cover("9780000000026.jpg");
  Cover("9780000000099.png");
  Sheet("catalogue.csv",
        "eBook ISBN,Title,Contributor 1,Contributor 1 Type\n"
        "9780000000019,First Light,Ann Lee,A01\n"
        "9780000000026,Second Wind,Bo Chan,B01\n"
        "9780000000057,Not Yet Here,,\n"
        ",,,\n"
        "bad row,,,\n");
  // The project's ISBN has hyphens and the file name has none, so the match must compare them in
  // one common form.
  const auto local = ProjectWithPublishedDocument("Third Coast (local)", "978-0-00-000003-3");

  auto r = Scan();
  EXPECT_EQ(r.metadata_file, "catalogue.csv");
  EXPECT_THAT(r.parse_errors, ElementsAre("line 6: missing eBook ISBN, id, or uuid"));
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[0].isbn, "9780000000019");
  EXPECT_EQ(r.entries[0].epub_file, "9780000000019.epub");
  EXPECT_EQ(r.entries[0].cover_file, "");
  EXPECT_EQ(r.entries[1].cover_file, "9780000000026.jpg");
  EXPECT_EQ(r.entries[1].contributors, (std::vector<DropContributor>{{"Bo Chan", "editor"}}));
  // A row without its book is still listed, but is not ready for import.
  EXPECT_FALSE(r.entries[2].ready);
  EXPECT_EQ(r.entries[2].epub_file, "");
  const DropEntry& third = r.entries[3];
  EXPECT_EQ(third.isbn, "9780000000033");
  EXPECT_EQ(third.title, "Third Coast (local)");
  EXPECT_EQ(third.existing_slug, local.slug);
  EXPECT_EQ(third.existing_title, "Third Coast (local)");
  EXPECT_TRUE(third.already_has_doc);
  EXPECT_TRUE(third.needs_confirm);
  EXPECT_TRUE(third.has_remote_media);
  // A keyed cover that no entry took is listed nowhere.
  EXPECT_THAT(r.unmatched_covers, IsEmpty());
  // The x delimiter is needed because the title ends in a bracket followed by a quote, which would
  // close a plain raw string early.
  const std::string expected =
      R"x({"isbn":"9780000000033","title":"Third Coast (local)","epub_file":"9780000000033.epub",)x"
      R"x("existing_slug":")x" + local.slug +
      R"x(","existing_title":"Third Coast (local)","ready":true,"already_has_doc":true,)x"
      R"x("needs_confirm":true,"has_remote_media":true})x";
  EXPECT_EQ(json::ToText(third), expected);

  // Without matching the same entry knows nothing of the project.
  auto plain = Scan(false);
  ASSERT_EQ(plain.entries.size(), 4u);
  const DropEntry& unmatched = plain.entries[3];
  // The earlier title came from the project, so without matching it is the ISBN again.
  EXPECT_EQ(unmatched.title, "9780000000033");
  EXPECT_EQ(unmatched.existing_slug, "");
  EXPECT_FALSE(unmatched.already_has_doc || unmatched.needs_confirm || unmatched.has_remote_media);
}

TEST_F(ScanTest, RowsMatchProjectsByIdUuidThenISBN) {
  auto by_isbn = m_->CreateProject({.Title = "By ISBN", .ISBN = "9780000000019", .AppID = "a"});
  auto by_uuid = m_->CreateProject({.Title = "By UUID", .AppID = "a", .RemoteUUID = "u-1"});
  auto by_id = m_->CreateProject({.Title = "By Id", .AppID = "a", .RemoteID = "42"});
  ASSERT_TRUE(by_isbn && by_uuid && by_id);
  // The first row names all three projects and the id wins, with the spaces around 42 ignored. The
  // second row's ISBN has no project, so its UUID decides. The trailing X makes the third a
  // different key, neither a duplicate nor a match. The last repeats the first row's ISBN and is
  // dropped with an error.
  Sheet("metadata.csv",
        "ISBN,Vantyr ID,UUID\n"
        "9780000000019, 42 ,u-1\n"
        "9780000000026,,u-1\n"
        "9780000000019X,,\n"
        "9780000000019,,\n");
  auto r = Scan();
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].existing_slug, by_id->slug);
  EXPECT_EQ(r.entries[1].existing_slug, by_uuid->slug);
  EXPECT_EQ(r.entries[2].existing_slug, "");
  EXPECT_THAT(r.parse_errors, ElementsAre("line 5: duplicate row 9780000000019 (skipped)"));
}

// A sheet without even a header stops the whole scan, although the folder holds a good book.
TEST_F(ScanTest, BrokenSheetFailsTheScan) {
  Book("9780000000019.epub");
  Sheet("metadata.csv", "");
  auto r = ScanDropFolderOpts(*m_, Folder(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "failed to read CSV header: the sheet is empty");
}

TEST_F(ScanTest, FolderThatCannotBeMadeFailsTheScan) {
  // A plain file takes the drop folder's path, so the folder cannot be created there.
  WriteFile(tmp_ / "drop", "a file where the folder should be");
  auto r = ScanDropFolderOpts(*m_, Folder(), true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().what(), ::testing::HasSubstr("not a directory"));
}

TEST_F(ScanTest, SheetThatIsNotCSVStillScansTheBooks) {
  Book("9780000000019.epub");
  // Unlike an empty sheet, unreadable content costs only parse errors, and the book is still
  // listed.
  Copy(books() / "cover.jpg", "metadata.csv");
  auto r = Scan();
  EXPECT_EQ(r.metadata_file, "metadata.csv");
  EXPECT_FALSE(r.parse_errors.empty());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].epub_file, "9780000000019.epub");
  // JPEG bytes are not valid UTF-8, so any that reach the result must not make the JSON writer
  // throw.
  EXPECT_NO_THROW((void)json::ToText(r));
}

}  // namespace
}  // namespace tidemill::drop
