// The drop import over pandoc-made books named by ISBN, a cover made by
// ffmpeg and a sheet beside them: projects with their documents, covers,
// metadata and recommendations, the archive, a second import that makes no
// duplicates, the platform look-up seam and per-row failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/seam.h"
#include "drop/import.h"
#include "books.h"
#include "epub/fixtures.h"
#include "support/swap_for_link.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::drop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

constexpr const char* kSea = "9780000000019";
constexpr const char* kLand = "9780000000026";
constexpr const char* kLoose = "9780000000033";

class ImportTest : public testing::BookSuite<ImportTest> {
 protected:
  void SetUp() override {
    auto m = titles::NewManager((tmp_ / "titles").string(), logger::ToStream(log_));
    ASSERT_TRUE(m) << m.error().what();
    m_ = std::move(*m);
  }

  std::string Folder() const { return (tmp_ / "drop").string(); }
  void Copy(const fs::path& from, const std::string& name) {
    fs::create_directories(Folder());
    fs::copy_file(from, fs::path(Folder()) / name, fs::copy_options::overwrite_existing);
  }
  void Book(const std::string& isbn) { Copy(books() / "book.epub", isbn + ".epub"); }
  void Cover(const std::string& isbn) { Copy(books() / "cover.jpg", isbn + ".jpg"); }
  void Sheet(const std::string& text) { WriteFile(fs::path(Folder()) / "metadata.csv", text); }
  bool InFolder(const std::string& name) const { return fs::exists(fs::path(Folder()) / name); }
  bool Archived(const std::string& name) const { return fs::exists(fs::path(Folder()) / ".processed" / name); }

  // The catalogue: two sheet rows (one pointing at the other as its related
  // edition), a third book without a row, a cover for the first.
  void Catalogue() {
    Book(kSea);
    Book(kLand);
    Book(kLoose);
    Cover(kSea);
    Sheet(std::string("\xEF\xBB\xBF") +
          "eBook ISBN,Title,Description,Related ISBN,Series,Publication Date\n"
          "978-0-00-000001-9,Sea,\"Waves, tides\",9780000000026,Coasts,2021-03-04\n"
          "9780000000026,Land,Hills,,,\n");
  }
  DropImportOptions Batch() {
    return DropImportOptions{.AppID = "7", .AppName = "Shelf", .ApplyMetadata = true, .ImportCover = true,
                             .CreateMissing = true};
  }
  DropImportResult Import(DropImportOptions o) {
    auto r = ImportDropFolder(*m_, Folder(), std::move(o), logger::ToStream(log_));
    EXPECT_TRUE(r) << r.error().what();
    return r.value_or(DropImportResult{});
  }
  const DropImportItemResult* Item(const DropImportResult& r, const std::string& isbn) {
    for (const auto& i : r.Items) {
      if (i.ISBN == isbn) return &i;
    }
    return nullptr;
  }

  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
  TempDir tmp_;
  std::shared_ptr<titles::Manager> m_;
};

TEST_F(ImportTest, CatalogueBecomesProjectsAndASecondImportMakesNoDuplicates) {
  Catalogue();
  std::vector<std::string> progress;
  DropImportOptions o = Batch();
  o.OnProgress = [&](size_t i, size_t n, const DropEntry& e) {
    progress.push_back(fmt::format("{}/{} {}", i, n, e.isbn));
  };
  DropImportResult r = Import(std::move(o));
  EXPECT_THAT(progress, ElementsAre(fmt::format("1/3 {}", kSea), fmt::format("2/3 {}", kLand),
                                    fmt::format("3/3 {}", kLoose)));
  EXPECT_EQ(r.ImportedCount, 3);
  EXPECT_EQ(r.CreatedCount, 3);
  EXPECT_EQ(r.UpdatedCount, 0);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.at(0);

  const DropImportItemResult* sea = Item(r, kSea);
  ASSERT_NE(sea, nullptr);
  EXPECT_EQ(sea->Title, "Sea");
  EXPECT_THAT(sea->Imported, ElementsAre(std::string(kSea) + ".epub", std::string(kSea) + ".jpg"));
  auto project = m_->LoadProject(sea->Slug);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->description, "Waves, tides");
  EXPECT_EQ(project->app_id, "7");
  EXPECT_EQ(project->content_type, "ebook");
  ASSERT_TRUE(project->series.has_value());
  EXPECT_EQ(project->series->name, "Coasts");
  EXPECT_FALSE(project->published_at.empty());
  EXPECT_FALSE(project->cover_image.empty());
  ASSERT_EQ(project->tracks.size(), 1u);
  const titles::Track& doc = project->tracks[0];
  EXPECT_EQ(doc.id, sea->TrackID);
  EXPECT_EQ(doc.media_type, "document");
  EXPECT_EQ(doc.chapter_number, 1);
  EXPECT_EQ(doc.metadata.at("format"), "epub3");
  EXPECT_GT(std::stoll(doc.metadata.at("word_count")), 0);
  EXPECT_GT(project->word_count, 0);
  // The related edition is another local project not yet on the platform.
  const DropImportItemResult* land = Item(r, kLand);
  ASSERT_NE(land, nullptr);
  ASSERT_EQ(project->recommendations.size(), 1u);
  EXPECT_EQ(project->recommendations[0].id, "local:" + land->Slug);
  EXPECT_EQ(project->recommendations[0].name, "Land");

  // The book without a row is named by its ISBN. The documents moved into
  // their projects; the cover and the sheet went to the archive.
  EXPECT_EQ(Item(r, kLoose)->Title, kLoose);
  for (const std::string& name : {std::string(kSea) + ".epub", std::string(kLand) + ".epub",
                                  std::string(kLoose) + ".epub"}) {
    EXPECT_FALSE(InFolder(name)) << name;
  }
  for (const std::string& name : {std::string(kSea) + ".jpg", std::string("metadata.csv")}) {
    EXPECT_FALSE(InFolder(name)) << name;
    EXPECT_TRUE(Archived(name)) << name;
  }

  // The same book dropped again finds its project with its document: the
  // project is updated, nothing new is made and the drop file is left alone.
  Book(kSea);
  DropImportResult again = Import(Batch());
  EXPECT_EQ(again.CreatedCount, 0);
  EXPECT_EQ(again.UpdatedCount, 1);
  EXPECT_EQ(again.ImportedCount, 0);
  EXPECT_EQ(again.Items.at(0).TrackID, sea->TrackID);
  EXPECT_TRUE(InFolder(std::string(kSea) + ".epub"));
  auto all = m_->ListProjects();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto after = m_->LoadProject(sea->Slug);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->tracks.size(), 1u);
  EXPECT_EQ(after->recommendations.size(), 1u);
}

// A project made for an entry's ISBN while the import runs (by another
// request) is not in the run's listing; the creation then hands it back
// unchanged, and the entry's sheet metadata and batch defaults still reach
// it.
TEST_F(ImportTest, AProjectMadeMeanwhileStillGetsTheSheetAndTheDocument) {
  Catalogue();
  std::string meanwhile;
  DropImportOptions o = Batch();
  o.ContentType = "audiobook";
  o.OnProgress = [&](size_t, size_t, const DropEntry& e) {
    if (e.isbn != kLand) return;
    auto made = m_->CreateProject({.Title = "Made meanwhile", .ISBN = kLand, .AppID = "7"});
    ASSERT_TRUE(made) << made.error().what();
    meanwhile = made->slug;
  };
  DropImportResult r = Import(std::move(o));
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.at(0);
  EXPECT_EQ(r.ImportedCount, 3);
  const DropImportItemResult* land = Item(r, kLand);
  ASSERT_NE(land, nullptr);
  EXPECT_EQ(land->Slug, meanwhile);
  EXPECT_EQ(land->Title, "Land");
  auto p = m_->LoadProject(meanwhile);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "Land");
  EXPECT_EQ(p->description, "Hills");
  EXPECT_EQ(p->content_type, "audiobook");
  ASSERT_EQ(p->tracks.size(), 1u);
  EXPECT_EQ(p->tracks[0].id, land->TrackID);
  auto all = m_->ListProjects();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

// A write-back error shows only as a failed sync at the run's flush: the
// import then fails with that reason instead of reporting writes the disk
// may not hold. Its notes stay, so the next import (syncs working again)
// reports the books it had brought in.
TEST_F(ImportTest, AFailedFlushFailsTheImportWithItsReason) {
  Catalogue();
  struct WriteBackError {
    static int Sync(int, bool) {
      errno = EIO;
      return -1;
    }
  };
  const files::GroupSyncFunction old = files::SetGroupSyncFunction(&WriteBackError::Sync);
  auto failed = ImportDropFolder(*m_, Folder(), Batch(), logger::Discard());
  files::SetGroupSyncFunction(old);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().what(), ::testing::StartsWith("failed to flush the import to disk: sync "));
  EXPECT_THAT(failed.error().what(), ::testing::EndsWith(Error::FromErrno(EIO, "").what()));
  EXPECT_EQ(failed.error().FindErrno(), EIO);

  DropImportResult again = Import(Batch());
  EXPECT_EQ(again.ImportedCount, 3);
  EXPECT_EQ(again.CreatedCount, 0);
  EXPECT_TRUE(again.Errors.empty()) << again.Errors.at(0);
  for (const char* isbn : {kSea, kLand, kLoose}) {
    const DropImportItemResult* item = Item(again, isbn);
    ASSERT_NE(item, nullptr) << isbn;
    auto p = m_->LoadProject(item->Slug);
    ASSERT_TRUE(p) << isbn;
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_EQ(item->TrackID, p->tracks[0].id);
  }
  EXPECT_EQ(ImportDropFolder(*m_, Folder(), Batch(), logger::Discard()).error().what(),
            "no importable files in drop folder");
  EXPECT_EQ(m_->ListProjects()->size(), 3u);
}

// What a run killed after a book's document went into its project leaves:
// its note, and its cover still in the folder. The next import records and
// archives the cover, though the folder offers the book no more; a note
// whose document is in no project, and one that is no note, just go, and a
// book the run does not select keeps its note and its files.
TEST_F(ImportTest, ANoteOfAKilledRunFinishesItsBookAndGoes) {
  Book(kSea);
  {
    DropImportOptions o = Batch();
    o.ImportCover = false;
    DropImportResult first = Import(std::move(o));
    ASSERT_EQ(first.ImportedCount, 1);
  }
  const std::string slug = m_->FindByISBN(kSea)->value().slug;
  ASSERT_TRUE(m_->LoadProject(slug)->cover_image.empty());
  const fs::path drop(Folder());
  auto note = [&](const std::string& isbn, const std::string& text) {
    WriteFile(drop / (".import-" + isbn + ".json"), text);
  };
  Cover(kSea);
  note(kSea, std::string(R"({"isbn": ")") + kSea + R"(", "document": ")" + kSea + R"(.epub", "cover": ")" + kSea +
                 R"(.jpg"})");
  note(kLoose, std::string(R"({"isbn": ")") + kLoose + R"(", "document": ")" + kLoose + R"(.epub"})");
  note("9780000000057", "{\"isb");
  // A note whose "cover" is another book's document would archive it.
  Book(kLand);
  note(kLand, std::string(R"({"isbn": ")") + kLand + R"(", "document": ")" + kLand + R"(.epub"})");
  note("9780000000040", std::string(R"({"isbn": "9780000000040", "cover": ")") + kLand + R"(.epub"})");

  DropImportOptions selected = Batch();
  selected.ISBNs = {kSea, kLoose};
  DropImportResult r = Import(std::move(selected));
  EXPECT_EQ(r.ImportedCount, 1);
  EXPECT_EQ(r.CreatedCount, 0);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Slug, slug);
  EXPECT_THAT(r.Items[0].Imported, ElementsAre(std::string(kSea) + ".jpg"));
  auto p = m_->LoadProject(slug);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cover_image, "cover/cover.jpg");
  ASSERT_EQ(p->tracks.size(), 1u);
  EXPECT_FALSE(p->tracks[0].cover_image.empty());
  EXPECT_FALSE(InFolder(std::string(kSea) + ".jpg"));
  EXPECT_TRUE(Archived(std::string(kSea) + ".jpg"));
  EXPECT_NE(log_->str().find(std::string("Drop import of ") + kLoose + " left unfinished"), std::string::npos)
      << log_->str();
  EXPECT_NE(log_->str().find("Removing unreadable drop import note .import-9780000000057.json"), std::string::npos)
      << log_->str();
  EXPECT_NE(log_->str().find("note .import-9780000000040.json: its cover is no cover of its book"), std::string::npos)
      << log_->str();
  std::vector<std::string> notes;
  for (const auto& e : fs::directory_iterator(drop)) {
    if (e.path().filename().string().starts_with(".import-")) notes.push_back(e.path().filename().string());
  }
  EXPECT_THAT(notes, ElementsAre(std::string(".import-") + kLand + ".json"));
  EXPECT_TRUE(InFolder(std::string(kLand) + ".epub"));
  EXPECT_EQ(m_->ListProjects()->size(), 1u);
}

TEST_F(ImportTest, RunErrorsAndSelection) {
  EXPECT_EQ(ImportDropFolder(*m_, Folder(), Batch(), logger::Discard()).error().what(),
            "no importable files in drop folder");
  Book(kSea);
  Book(kLand);
  DropImportOptions none = Batch();
  none.ISBNs = {"9780000000999", "  "};
  EXPECT_EQ(ImportDropFolder(*m_, Folder(), none, logger::Discard()).error().what(),
            "no ready EPUB/PDF rows selected for import");
  DropImportOptions one = Batch();
  one.ISBNs = {"978-0-00-000002-6"};
  DropImportResult r = Import(one);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].ISBN, kLand);
  EXPECT_TRUE(InFolder(std::string(kSea) + ".epub"));
}

TEST_F(ImportTest, EachBadRowGetsItsOwnErrorAndTheRestImport) {
  Book(kSea);
  Book(kLand);
  // A document that is no EPUB at all.
  WriteFile(fs::path(Folder()) / (std::string(kLoose) + ".epub"), "not a zip");
  Sheet("ISBN,Title\n9780000000019,Sea\n9780000000026,Land\n");
  // Without create_missing only the title with a project takes its book.
  auto existing = m_->CreateProject({.Title = "Sea", .ISBN = kSea, .AppID = "7"});
  ASSERT_TRUE(existing);
  auto loose = m_->CreateProject({.Title = "Loose", .ISBN = kLoose, .AppID = "7"});
  ASSERT_TRUE(loose);
  DropImportOptions o = Batch();
  o.CreateMissing = false;
  DropImportResult r = Import(o);
  EXPECT_EQ(r.ImportedCount, 1);
  EXPECT_EQ(Item(r, kSea)->Slug, existing->slug);
  EXPECT_EQ(Item(r, kLand)->Error,
            "no title project for ISBN 9780000000026 (enable create_missing, pull catalogue, or match remote first)");
  EXPECT_EQ(r.Errors.size(), 2u);
  EXPECT_THAT(Item(r, kLoose)->Error, ::testing::StartsWith("cannot read EPUB: "));
  EXPECT_THAT(r.Errors, ::testing::Contains(::testing::StartsWith(std::string(kLoose) + " media: cannot read EPUB")));
  auto untouched = m_->LoadProject(loose->slug);
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->tracks.empty());
  EXPECT_TRUE(InFolder(std::string(kLoose) + ".epub"));
  // The sheet stays until every row is imported; the failed books stay too.
  EXPECT_TRUE(InFolder("metadata.csv"));
  EXPECT_TRUE(InFolder(std::string(kLand) + ".epub"));
  auto all = m_->ListProjects();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(ImportTest, PlatformMatchNamesTheTitleAndFillsTheBatchForThatEntryOnly) {
  Book(kSea);
  Book(kLand);
  int calls = 0;
  DropImportOptions o = Batch();
  o.MatchRemote = true;
  o.ResolveRemote = [&](const DropEntry& e) -> Result<std::optional<DropRemoteMatch>> {
    ++calls;
    if (e.isbn != kSea) return std::optional<DropRemoteMatch>();
    return std::optional<DropRemoteMatch>(DropRemoteMatch{.RemoteID = "501",
                                                          .RemoteUUID = "u-501",
                                                          .Title = "Platform Sea",
                                                          .ISBN = kSea,
                                                          .ContentType = "audiobook",
                                                          .MatchedBy = "isbn"});
  };
  DropImportResult r = Import(o);
  EXPECT_EQ(calls, 2);
  const DropImportItemResult* sea = Item(r, kSea);
  ASSERT_NE(sea, nullptr);
  EXPECT_EQ(sea->RemoteMatched, "isbn");
  EXPECT_EQ(sea->RemoteID, "501");
  EXPECT_EQ(sea->Title, "Platform Sea");
  auto p = m_->LoadProject(sea->Slug);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "Platform Sea");
  EXPECT_EQ(p->tracks.at(0).title, "Platform Sea");
  EXPECT_EQ(p->content_type, "audiobook");
  auto land = m_->LoadProject(Item(r, kLand)->Slug);
  ASSERT_TRUE(land);
  EXPECT_EQ(land->content_type, "ebook");
  EXPECT_EQ(land->title, kLand);
}

// Links in the drop folder carry no outside file into a project, and a
// linked archive moves nothing out: links are named in the scan and the
// result and stay where they are.
TEST_F(ImportTest, LinksToOutsideFilesAreSkippedByName) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside / "folder");
  fs::copy_file(books() / "book.epub", outside / "book.epub");
  fs::copy_file(books() / "cover.jpg", outside / "cover.jpg");
  WriteFile(outside / "secret", "root:x:0:0:root:/root:/bin/bash\n");
  WriteFile(outside / "sheet.csv", "eBook ISBN,Title\n9780000000040,Outside\n");
  Book(kSea);
  Cover(kSea);
  const fs::path drop(Folder());
  fs::create_symlink(outside / "secret", drop / "9781000060010.pdf");
  fs::create_symlink(outside / "book.epub", drop / (std::string(kLand) + ".epub"));
  fs::create_symlink(outside / "cover.jpg", drop / (std::string(kLand) + ".jpg"));
  fs::create_symlink(outside / "sheet.csv", drop / "metadata.csv");
  fs::create_symlink(outside / "folder", drop / "9780000000057.epub");
  fs::create_symlink(drop / (std::string(kSea) + ".epub"), drop / (std::string(kLoose) + ".epub"));
  fs::create_symlink(outside / "folder", drop / ".processed");
  const std::vector<std::string> links{"9780000000026.epub", "9780000000026.jpg", "9780000000033.epub",
                                       "9780000000057.epub", "9781000060010.pdf", "metadata.csv"};

  auto scan = ScanDropFolderOpts(*m_, Folder(), true);
  ASSERT_TRUE(scan) << scan.error().what();
  EXPECT_EQ(scan->metadata_file, "");
  ASSERT_EQ(scan->entries.size(), 1u);
  EXPECT_EQ(scan->entries[0].isbn, kSea);
  EXPECT_EQ(scan->skipped_files, links);

  DropImportOptions o = Batch();
  o.SyncOnImport = true;
  o.QueueUpload = true;
  DropImportResult r = Import(std::move(o));
  EXPECT_EQ(r.ImportedCount, 1);
  EXPECT_EQ(r.SkippedFiles, links);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].ISBN, kSea);
  EXPECT_NE(json::ToText(r).find(R"("skipped_files":["9780000000026.epub",)"), std::string::npos);
  // The archive is a link: the used cover stays in the folder (the
  // document moved into its project).
  EXPECT_TRUE(InFolder(std::string(kSea) + ".jpg"));
  EXPECT_NE(log_->str().find(".processed folder is a symbolic link"), std::string::npos) << log_->str();
  EXPECT_TRUE(fs::is_empty(outside / "folder"));
  for (const auto& name : links) EXPECT_TRUE(fs::is_symlink(drop / name)) << name;

  auto projects = m_->ListProjects();
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  for (const auto& t : projects->at(0).tracks) {
    EXPECT_FALSE(fs::is_symlink(tmp_ / "titles" / projects->at(0).slug / t.source_path)) << t.source_path;
  }
}

// A cover swapped for a link after the scan, while the run is under way,
// is neither read nor archived: the file behind the link stays as it was
// and the link stays in the drop folder.
TEST_F(ImportTest, ACoverSwappedForALinkDuringTheRunIsNotArchived) {
  Book(kSea);
  Book(kLand);
  Cover(kSea);
  Cover(kLand);
  const fs::path outside = tmp_ / "outside.jpg";
  fs::copy_file(books() / "cover.jpg", outside);
  const fs::path land_cover = fs::path(Folder()) / (std::string(kLand) + ".jpg");
  DropImportOptions o = Batch();
  o.OnProgress = [&](size_t, size_t, const DropEntry& e) {
    if (e.isbn != kLand) return;
    fs::remove(land_cover);
    fs::create_symlink(outside, land_cover);
  };
  DropImportResult r = Import(std::move(o));
  EXPECT_EQ(r.ImportedCount, 2);
  EXPECT_TRUE(Archived(std::string(kSea) + ".jpg"));
  EXPECT_FALSE(Archived(std::string(kLand) + ".jpg"));
  EXPECT_TRUE(fs::is_symlink(land_cover));
  EXPECT_EQ(tidemill::testing::ReadFile(outside), tidemill::testing::ReadFile(books() / "cover.jpg"));
  const DropImportItemResult* land = Item(r, kLand);
  ASSERT_NE(land, nullptr);
  EXPECT_THAT(land->Imported, ::testing::ElementsAre(std::string(kLand) + ".epub"));
}

// A book or cover swapped for a link at the very moment the import takes
// it, after every earlier look, is neither moved, read nor archived: the
// row says why, the file behind the link stays as it was, and no project
// holds it.
TEST_F(ImportTest, AFileSwappedForALinkAsItIsTakenIsNotImported) {
  Book(kSea);
  Book(kLand);
  Cover(kLand);
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  fs::copy_file(books() / "book.epub", outside / "secret.epub");
  fs::copy_file(books() / "cover.jpg", outside / "secret.jpg");
  const std::string sea_book = std::string(kSea) + ".epub", land_cover = std::string(kLand) + ".jpg";
  std::set<std::string> swapped;
  const seam::Scoped swap(seam::Point::kSourceTaken, [&](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if ((name == sea_book || name == land_cover) && swapped.insert(name).second) {
      tidemill::testing::SwapName(path, tmp_ / "aside", tidemill::testing::SwapTo::kLink,
                                  outside / (name == sea_book ? "secret.epub" : "secret.jpg"));
    }
  });
  DropImportResult r = Import(Batch());
  EXPECT_THAT(r.Errors, ElementsAre(fmt::format("{} media: failed to place track source: {} is not a regular file",
                                                kSea, sea_book)));
  const DropImportItemResult* sea = Item(r, kSea);
  ASSERT_NE(sea, nullptr);
  EXPECT_EQ(sea->TrackID, "");
  const DropImportItemResult* land = Item(r, kLand);
  ASSERT_NE(land, nullptr);
  EXPECT_THAT(land->Imported, ElementsAre(std::string(kLand) + ".epub"));

  EXPECT_TRUE(fs::is_symlink(fs::path(Folder()) / sea_book));
  EXPECT_TRUE(fs::is_symlink(fs::path(Folder()) / land_cover));
  EXPECT_FALSE(Archived(sea_book));
  EXPECT_FALSE(Archived(land_cover));
  EXPECT_EQ(tidemill::testing::ReadFile(outside / "secret.epub"), tidemill::testing::ReadFile(books() / "book.epub"));
  EXPECT_EQ(tidemill::testing::ReadFile(outside / "secret.jpg"), tidemill::testing::ReadFile(books() / "cover.jpg"));
  auto projects = m_->ListProjects();
  ASSERT_TRUE(projects);
  for (const auto& p : *projects) {
    SCOPED_TRACE(p.slug);
    EXPECT_EQ(p.cover_image, "");
    if (p.slug == sea->Slug) {
      EXPECT_TRUE(p.tracks.empty());
    }
  }
}

// A matched platform title keeps its sales flags: the sync writes the whole
// title from the project. The batch or the sheet may switch one on, never
// off.
TEST_F(ImportTest, AMatchedTitleKeepsThePlatformsFlags) {
  const struct {
    bool platform_purchasable, platform_subscription, batch_purchasable;
    std::string sheet_status;
    bool purchasable, subscription;
  } cases[] = {
      {true, true, false, "", true, true},
      {false, false, false, "", false, false},
      {false, false, true, "", true, false},
      {false, false, false, "subscription", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", tc.platform_purchasable, tc.platform_subscription,
                             tc.batch_purchasable, tc.sheet_status));
    TempDir run;
    auto m = titles::NewManager((run.path() / "titles").string(), logger::ToStream(log_));
    ASSERT_TRUE(m);
    m_ = std::move(*m);
    fs::remove_all(Folder());
    Book(kSea);
    Sheet("eBook ISBN,Title,Publishing Status\n" + std::string(kSea) + ",Sea," + tc.sheet_status + "\n");
    DropImportOptions o = Batch();
    o.MatchRemote = true;
    o.SyncOnImport = true;
    o.IsPurchasable = tc.batch_purchasable;
    o.ResolveRemote = [&](const DropEntry&) -> Result<std::optional<DropRemoteMatch>> {
      return std::optional<DropRemoteMatch>(DropRemoteMatch{.RemoteID = "501",
                                                            .ISBN = kSea,
                                                            .IsPurchasable = tc.platform_purchasable,
                                                            .IsSubscription = tc.platform_subscription,
                                                            .MatchedBy = "isbn"});
    };
    DropImportResult r = Import(o);
    ASSERT_EQ(r.Items.size(), 1u);
    auto p = m_->LoadProject(r.Items[0].Slug);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->remote_id, "501");
    EXPECT_EQ(p->is_purchasable, tc.purchasable);
    EXPECT_EQ(p->is_subscription, tc.subscription);
  }
}

TEST(DropRecommendationTest, AddsWithoutReplacingOrDoubling) {
  std::vector<models::TitleReference> recs{{.id = "9", .name = "Kept"}};
  EXPECT_TRUE(addRecommendation(recs, {.id = "local:land", .name = "Land"}));
  EXPECT_FALSE(addRecommendation(recs, {.id = "local:land", .name = "Land again"}));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].name, "Kept");
  EXPECT_EQ(recs[1].id, "local:land");
  // The platform id of the local edition takes its place.
  EXPECT_FALSE(addRecommendation(recs, {.id = "77", .name = "Land"}, "local:land"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].id, "77");
}

}  // namespace
}  // namespace tidemill::drop
