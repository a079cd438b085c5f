// A drop import killed with SIGKILL on its way into each of its changes on
// disk, one trial per change, and the same folder imported again after the
// restart's recovery: the projects and the folder must end as one import
// that was never killed leaves them. Covers recorded and archived, every
// document in its project once, no second project for a book, no note or
// litter left behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "books.h"
#include "drop/import.h"
#include "support/kill_before_change.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::drop {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::KilledRun;
using tidemill::testing::ReadFile;
using tidemill::testing::RunKilledBeforeChange;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

constexpr const char* kSea = "9780000000019";   // a sheet row: a new project
constexpr const char* kLand = "9780000000026";  // a sheet row: a project that waits for its document
constexpr const char* kLoose = "9780000000033"; // no row: a new project named by its ISBN

class DropCrashTest : public testing::BookSuite<DropCrashTest> {
 protected:
  // The folder and the projects before the import: three books with their
  // covers and a sheet, and the project of one of them with a document
  // track that has no source yet.
  static void Prepare(const fs::path& dir) {
    const fs::path drop = dir / "drop";
    fs::create_directories(drop);
    for (const char* isbn : {kSea, kLand, kLoose}) {
      fs::copy_file(books() / "book.epub", drop / (std::string(isbn) + ".epub"));
      fs::copy_file(books() / "cover.jpg", drop / (std::string(isbn) + ".jpg"));
    }
    WriteFile(drop / "metadata.csv",
              "eBook ISBN,Title,Description,Related ISBN,Series\n"
              "9780000000019,Sea,\"Waves, tides\",9780000000026,Coasts\n"
              "9780000000026,Land,Hills,,\n");
    auto m = Open(dir);
    auto land = m->CreateProject({.Title = "Land", .ISBN = kLand, .AppID = "7"});
    ASSERT_TRUE(land) << land.error().what();
    ASSERT_TRUE(m->UpdateProject(land->slug, [](titles::Project& p) -> Status {
      p.tracks.push_back(titles::Track{.id = "waiting", .chapter_number = 1, .media_type = "document"});
      return Ok();
    }));
  }

  static std::shared_ptr<titles::Manager> Open(const fs::path& dir) {
    auto m = titles::NewManager((dir / "titles").string(), logger::Discard());
    if (!m) throw std::runtime_error(m.error().what());
    return *m;
  }

  static Result<DropImportResult> Import(titles::Manager& m, const fs::path& dir) {
    return ImportDropFolder(m, (dir / "drop").string(),
                            DropImportOptions{.AppID = "7", .AppName = "Shelf", .ApplyMetadata = true,
                                              .ImportCover = true, .CreateMissing = true},
                            logger::Discard());
  }

  // What the import leaves, as text: every name in the drop folder (hidden
  // ones too), and per project its record and every file in its folder,
  // with what differs between two equal imports (the record's id and
  // times, track ids) put in words.
  static std::string Snapshot(const fs::path& dir) {
    std::string out;
    const fs::path drop = dir / "drop";
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(drop)) names.push_back(fs::relative(e.path(), drop));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += "drop: " + n + "\n";
    const fs::path root = dir / "titles";
    for (const auto& slug : tidemill::testing::EntryNames(root)) {
      if (slug.starts_with(".")) continue;
      const fs::path project = root / slug;
      out += "project " + slug + "\n";
      std::map<std::string, std::string> ids;  // track id -> its place in the record
      std::string record = "(no record)";
      if (fs::exists(project / "metadata.json")) {
        nlohmann::json j = nlohmann::json::parse(ReadFile(project / "metadata.json"));
        Scrub(j);
        if (j.contains("tracks") && j["tracks"].is_array()) {
          for (size_t i = 0; i < j["tracks"].size(); ++i) {
            ids[j["tracks"][i].value("id", "")] = "track-" + std::to_string(i);
          }
        }
        record = j.dump(2);
      }
      std::vector<std::string> files;
      for (const auto& e : fs::recursive_directory_iterator(project)) {
        std::string line = fs::relative(e.path(), project).string();
        // The record is compared above, without its times.
        if (e.is_regular_file() && e.path().filename() != "metadata.json") {
          auto md5 = files::MD5Hex(e.path());
          line += " " + (md5 ? *md5 : md5.error().what());
        }
        files.push_back(line);
      }
      std::sort(files.begin(), files.end());
      std::string text = record + "\n";
      for (const auto& f : files) text += "  " + f + "\n";
      ids[dir.string()] = "DIR";
      for (const auto& [id, place] : ids) {
        if (id.empty()) continue;
        for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + place.size())) {
          text.replace(at, id.size(), place);
        }
      }
      out += text;
    }
    return out;
  }

  // A hundred imports, each flushing its writes: on a RAM file system where
  // there is one, as a flush there costs nothing.
  static fs::path TrialParent() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
  }

  // Drops the values that no two imports share: the record's id and the
  // times of making.
  static void Scrub(nlohmann::json& j, bool top = true) {
    if (j.is_object()) {
      if (top) j.erase("id");
      j.erase("created_at");
      j.erase("updated_at");
      for (auto& [key, value] : j.items()) Scrub(value, false);
    } else if (j.is_array()) {
      for (auto& v : j) Scrub(v, false);
    }
  }
};

TEST_F(DropCrashTest, AnImportKilledAtAnyStepEndsAsOneNeverKilledOnceImportedAgain) {
  if (!tidemill::testing::CanTraceChildren()) GTEST_SKIP() << "this process may not trace its children";
  std::string want;
  {
    TempDir whole(TrialParent());
    Prepare(whole.path());
    auto m = Open(whole.path());
    auto r = Import(*m, whole.path());
    ASSERT_TRUE(r) << r.error().what();
    ASSERT_EQ(r->ImportedCount, 3);
    ASSERT_TRUE(r->Errors.empty()) << r->Errors.at(0);
    want = Snapshot(whole.path());
  }
  // What the snapshot must show, so that a comparison means something.
  for (const std::string& part :
       {std::string("drop: .processed/") + kSea + ".jpg", std::string("drop: .processed/") + kLand + ".epub",
        std::string("drop: .processed/metadata.csv"), std::string("project sea\n"), std::string("project land\n"),
        std::string("project ") + kLoose + "\n", std::string("\"cover_image\": \"cover/cover.jpg\""),
        std::string("\"cover_image\": \"tracks/track-0/cover/cover.jpg\""), std::string("\"id\": \"local:land\"")}) {
    EXPECT_NE(want.find(part), std::string::npos) << part << " missing from\n" << want;
  }
  EXPECT_EQ(want.find(".import-"), std::string::npos) << want;

  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("killed on the way into change " + std::to_string(n));
    TempDir trial(TrialParent());
    Prepare(trial.path());
    const KilledRun run = RunKilledBeforeChange(n, [&] {
      auto m = Open(trial.path());
      return static_cast<bool>(Import(*m, trial.path()));
    });
    ASSERT_FALSE(HasFailure());
    if (!run.killed) {
      // The import made fewer changes than n: it ran whole.
      EXPECT_EQ(Snapshot(trial.path()), want);
      break;
    }
    // The restart: the service recovers what was in flight, then the
    // operator imports the folder again.
    auto m = Open(trial.path());
    m->RecoverInterruptedWrites();
    auto again = Import(*m, trial.path());
    if (!again) {
      // Only a run that had done everything leaves nothing to import.
      EXPECT_TRUE(again.error().what() == "no importable files in drop folder" ||
                  again.error().what() == "no ready EPUB/PDF rows selected for import")
          << again.error().what();
    } else {
      EXPECT_TRUE(again->Errors.empty()) << again->Errors.at(0);
    }
    EXPECT_EQ(Snapshot(trial.path()), want);
    if (HasFailure()) break;
  }
  // Every book takes several changes; the trials met them all.
  EXPECT_GT(n, 30);
}

}  // namespace
}  // namespace tidemill::drop
