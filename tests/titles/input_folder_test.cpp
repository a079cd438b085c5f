/*
 * Runs one project's input folder through its whole life: files are dropped in, scanned, matched
 * to tracks, imported and moved to `.processed`. The tests fill the folder, seed the project's
 * tracks where matching matters, call the manager, and then compare the returned result with the
 * stored project and with what is left on disk. The scan decides names, chapters, covers and
 * matches, and the import acts on the same rules, so an expectation about an import often rests on
 * the position or title the scan gives a file. Links, pipes and swapped files are put in the way
 * at each stage to check that nothing outside the project is read or moved. The matching itself is
 * also tested alone, on a plain list of tracks.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/seam.h"
#include "epub/fixtures.h"
#include "fixture.h"
#include "support/swap_for_link.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;

class InputFolderTest : public TitlesFixture {
 protected:
  void SetUp() override {
    // The base goes first: it makes the manager that Create calls.
    TitlesFixture::SetUp();
    // The slug comes from the created project, so the paths below follow the folder the manager
    // really made.
    slug_ = Create("River Tales").slug;
  }
  fs::path Input() const { return Dir(slug_) / "input"; }
  // The default content serves tests where the file's name alone decides the outcome; tests that
  // follow a file to its destination give each one its own text.
  void Put(const std::string& name, const std::string& data = "bytes") { WriteFile(Input() / name, data); }
  // Replaces the whole track list and leaves the project's other fields as they were. Tracks set
  // this way can be in states no earlier step produced, such as a source_path whose file was never
  // written or a platform id without an upload.
  void SetTracks(std::vector<Track> tracks) {
    auto p = m_->LoadProject(slug_);
    ASSERT_TRUE(p);
    p->tracks = std::move(tracks);
    ASSERT_TRUE(m_->SaveProject(*p));
  }
  // Reads the track back from the stored project, so a check on it covers what was saved and not
  // just what a call returned.
  Track Load(const std::string& id) const { return StoredTrack(slug_, id); }
  // Keeps the scan's own order, so comparing the names checks the sorting too.
  std::vector<std::string> Names(const InputScanResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.media_files) out.push_back(e.filename);
    return out;
  }

  std::string slug_;
};

TEST_F(InputFolderTest, AFolderWithOnlyItsReadmeHasNothingToImport) {
  auto scan = m_->ScanInput(slug_);
  ASSERT_TRUE(scan) << scan.error().what();
  EXPECT_TRUE(fs::exists(Input() / "README.txt"));
  EXPECT_FALSE(scan->has_files);
  // The whole text is compared to pin down the shape: an empty media list is written as null,
  // while the metadata, cover and skipped fields are left out when they have nothing to say.
  EXPECT_EQ(json::ToText(*scan), R"({"project_path":")" + Dir(slug_).string() + R"(","input_path":")" +
                                      Input().string() + R"(","has_files":false,"media_files":null})");
  // Importing from a folder with nothing to import is an error, not an empty success.
  auto imported = m_->ImportInput(slug_, {});
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().what(), "no importable files in input folder");
  EXPECT_FALSE(m_->ScanInput("no-such-project"));
}

// The README goes without a flush to stable storage: one that a power loss
// left empty is written again, while an operator's own text stays.
TEST_F(InputFolderTest, AnEmptyReadmeIsWrittenAgainAndAnEditedOneKept) {
  // The text written when the project was created serves as the reference, so the test does not
  // depend on its wording.
  const std::string ours = tidemill::testing::ReadFile(Input() / "README.txt");
  ASSERT_FALSE(ours.empty());
  Put("README.txt", "");
  ASSERT_TRUE(m_->WriteInputReadme(slug_));
  EXPECT_EQ(tidemill::testing::ReadFile(Input() / "README.txt"), ours);
  Put("README.txt", "Our own notes\n");
  ASSERT_TRUE(m_->WriteInputReadme(slug_));
  EXPECT_EQ(tidemill::testing::ReadFile(Input() / "README.txt"), "Our own notes\n");
}

TEST_F(InputFolderTest, ScanTable) {
  // One folder and what its scan must report. `media`, `titles`, `chapters` and `types` run in
  // parallel, one entry for each media file in the order listed by the scan. The order of `files`
  // does not matter to the scan: book.epub is written last in the override case and still comes
  // first.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    // One metadata file is used even if several are present; metadata.yml wins over title.yaml.
    std::string metadata_file;
    // A cover named in the YAML counts only if it is a usable file of the folder. With missing.jpg
    // absent, the scan falls back to the standard names, where cover.jpg comes before cover.png.
    std::string cover_file;
    std::vector<std::string> media;
    // Without a YAML title, the file name minus its last extension is used, so Cover.WEBP.mp3
    // becomes "Cover.WEBP". YAML entries find their file in any letter case, and of two entries
    // for one file the later wins: TWO.mp3 overrides two.mp3.
    std::vector<std::string> titles;
    // A file without a chapter in the YAML gets its place in the list, counted from 1. In the
    // override case book.epub is 1, one.mp3 takes 9 from its entry, and two.mp3, third in the
    // list, gets 3 and not 10.
    std::vector<int64_t> chapters;
    std::vector<std::string> types;
  } cases[] = {
      {"numbered files, a text file ignored",
       {{"01.mp3", ""}, {"02.mp3", ""}, {"notes.txt", ""}, {"Intro.MP3", ""}, {".hidden.mp3", ""}},
       "",
       "",
       {"01.mp3", "02.mp3", "Intro.MP3"},
       {"01", "02", "Intro"},
       {1, 2, 3},
       {"audio", "audio", "audio"}},
      {"metadata.yml before title.yaml",
       {{"metadata.yml", "title: From yml\n"}, {"title.yaml", "title: From title\n"}, {"a.mp4", ""}},
       "metadata.yml",
       "",
       {"a.mp4"},
       {"a"},
       {1},
       {"video"}},
      {"cover.gif when no standard name exists, never media",
       {{"cover.gif", ""}, {"Cover.WEBP.mp3", ""}, {"b.mov", ""}},
       "",
       "cover.gif",
       {"Cover.WEBP.mp3", "b.mov"},
       {"Cover.WEBP", "b"},
       {1, 2},
       {"audio", "video"}},
      {"a standard name before the YAML cover that does not exist",
       {{"metadata.yaml", "cover: missing.jpg\n"}, {"cover.png", ""}, {"cover.jpg", ""}},
       "metadata.yaml",
       "cover.jpg",
       {},
       {},
       {},
       {}},
      {"YAML entries override title, chapter and type",
       {{"metadata.yaml",
         "cover: art.png\ntracks:\n  - file: ONE.MP3\n    title: First\n    chapter_number: 9\n"
         "    media_type: video\n    cover: two.jpg\n  - file: two.mp3\n    title: Early\n"
         "  - file: TWO.mp3\n    title: Later wins\n"},
        {"art.png", ""},
        {"two.jpg", ""},
        {"one.mp3", ""},
        {"two.mp3", ""},
        {"book.epub", ""}},
       "metadata.yaml",
       "art.png",
       {"book.epub", "one.mp3", "two.mp3"},
       {"book", "First", "Later wins"},
       {1, 9, 3},
       {"document", "video", "audio"}},
      {"a YAML cover outside the folder is refused",
       {{"metadata.yaml", "cover: ../secret.png\ntracks:\n  - file: a.mp3\n    cover: /etc/passwd\n"},
        {"cover.webp", ""},
        {"a.mp3", ""}},
       "metadata.yaml",
       "cover.webp",
       {"a.mp3"},
       {"a"},
       {1},
       {"audio"}},
  };
  // The file that `../secret.png` points to really exists, so the last case fails for where the
  // cover lies and not because it is missing.
  WriteFile(Dir(slug_) / "secret.png", "outside");
  for (const auto& tc : cases) {
    // Clears everything the previous case left; Put makes the folder again.
    fs::remove_all(Input());
    for (const auto& [name, data] : tc.files) Put(name, data);
    // The outside case is first tried with a link: `link.png` is a plain name within the folder,
    // so looking for `..` in the path would not catch it. The scan must fall back to cover.webp
    // here as well.
    if (tc.name.find("outside") != std::string::npos) {
      fs::create_symlink(Dir(slug_) / "secret.png", Input() / "link.png");
      Put("metadata.yaml", "cover: link.png\n");
      auto linked = m_->ScanInput(slug_);
      ASSERT_TRUE(linked);
      EXPECT_EQ(linked->cover_file, "cover.webp");
      fs::remove(Input() / "link.png");
      // Puts the case's own YAML back for the scan below. This relies on metadata.yaml being the
      // first file of that case.
      Put("metadata.yaml", tc.files[0].second);
    }
    auto scan = m_->ScanInput(slug_);
    ASSERT_TRUE(scan) << tc.name << ": " << scan.error().what();
    EXPECT_TRUE(scan->has_files) << tc.name;
    EXPECT_EQ(scan->metadata_file, tc.metadata_file) << tc.name;
    EXPECT_EQ(scan->cover_file, tc.cover_file) << tc.name;
    EXPECT_EQ(Names(*scan), tc.media) << tc.name;
    // The second bound keeps the loop inside the expected lists when the scan returns too many
    // files; the comparison of names above has then already failed.
    for (size_t i = 0; i < scan->media_files.size() && i < tc.titles.size(); ++i) {
      EXPECT_EQ(scan->media_files[i].title, tc.titles[i]) << tc.name;
      EXPECT_EQ(scan->media_files[i].chapter_number, tc.chapters[i]) << tc.name;
      EXPECT_EQ(scan->media_files[i].media_type, tc.types[i]) << tc.name;
    }
  }
  // The folder still holds the last case, so this must stay after the loop and that case must stay
  // last. The scan reports the YAML's cover as it was written, even though it refused to use it.
  EXPECT_EQ(m_->ScanInput(slug_)->metadata->Cover, "../secret.png");
}

TEST_F(InputFolderTest, AYamlErrorNamesTheFileAndLine) {
  Put("metadata.yml", "title: ok\ntracks:\n  - file: [unclosed\n");
  // A second, readable file shows that a broken metadata.yml ends the scan with an error and does
  // not make it fall through to the next name.
  Put("title.yaml", "title: never read\n");
  auto scan = m_->ScanInput(slug_);
  ASSERT_FALSE(scan);
  EXPECT_TRUE(scan.error().what().starts_with("failed to parse metadata.yml: YAML line ")) << scan.error().what();

  Put("metadata.yml", "title: ok\ntracks:\n  - file: a.mp3\n    chapter_number: three\n");
  scan = m_->ScanInput(slug_);
  ASSERT_FALSE(scan);
  // Lines and columns count from 1. The value `three` follows four spaces, the fifteen characters
  // of `chapter_number:` and one space, which puts it at column 21.
  EXPECT_EQ(scan.error().what(),
            "failed to parse metadata.yml: YAML line 4, column 21: expected an integer, got a string");
}

// Whatever file stands there, its content never reaches the error.
TEST_F(InputFolderTest, AYamlErrorGivesThePlaceAndNeverTheContent) {
  const std::string secret = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
  const struct {
    std::string text;
    // The full text after the file name, or empty where the parser itself fails and just the
    // prefix and the absence of content are checked. In the third case the value stands after
    // `tracks:` and a space, so at column 9.
    std::string error;
  } cases[] = {
      {secret, "YAML line 1, column 1: expected a mapping, got a string"},
      {"title:\n  - " + secret, "YAML line 2, column 3: expected a string, got a list"},
      {"chapter: 1\ntracks: 12345\n", "YAML line 2, column 9: expected a list of tracks, got an integer"},
      {"title: ok\ntracks:\n  - file: [root:x:0:0\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Put("metadata.yaml", tc.text);
    auto scan = m_->ScanInput(slug_);
    ASSERT_FALSE(scan);
    const std::string what = scan.error().what();
    EXPECT_TRUE(what.starts_with("failed to parse metadata.yaml: YAML line ")) << what;
    if (!tc.error.empty()) {
      EXPECT_EQ(what, "failed to parse metadata.yaml: " + tc.error);
    }
    // The third text holds no such string; there the exact comparison above shows that 12345 is
    // not quoted.
    EXPECT_EQ(what.find("root:x"), std::string::npos) << what;
  }
}

// Links in the input folder carry nothing from outside into the project:
// neither files nor folders, neither as media, cover nor metadata; they are
// reported by name and left where they are.
TEST_F(InputFolderTest, LinksToOutsideFilesAreSkippedByName) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside / "folder");
  WriteFile(outside / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  WriteFile(outside / "secret.png", "secret cover");
  WriteFile(outside / "secret.epub", "secret book");
  WriteFile(outside / "folder" / "inner.mp3", "inner");
  // The first-choice metadata name is a link. It must be passed over so that title.yaml is used,
  // not end the search or the scan.
  fs::create_symlink(outside / "passwd", Input() / "metadata.yaml");
  fs::create_symlink(outside / "secret.png", Input() / "cover.png");
  fs::create_symlink(outside / "secret.epub", Input() / "x.epub");
  fs::create_symlink(outside / "folder", Input() / "linked");
  fs::create_symlink(outside / "folder" / "inner.mp3", Input() / "inner.mp3");
  // A link inside the folder to a file of the folder is refused as well.
  Put("a.mp3", "own");
  fs::create_symlink(Input() / "a.mp3", Input() / "again.mp3");
  // cover.png is asked for in three ways: by its standard name, as the title's cover and as the
  // track's cover. All of them lead to the same link, so both covers must end up empty.
  Put("title.yaml", "cover: cover.png\ntracks:\n  - file: a.mp3\n    cover: cover.png\n");

  auto scan = m_->ScanInput(slug_);
  ASSERT_TRUE(scan) << scan.error().what();
  EXPECT_EQ(scan->metadata_file, "title.yaml");
  EXPECT_EQ(scan->cover_file, "");
  EXPECT_EQ(Names(*scan), (std::vector<std::string>{"a.mp3"}));
  // Sorted by name. again.mp3 is among them although its target lies in the folder: being a link
  // is enough to be refused.
  const std::vector<std::string> links{"again.mp3", "cover.png", "inner.mp3", "linked", "metadata.yaml", "x.epub"};
  EXPECT_EQ(scan->skipped_files, links);
  EXPECT_NE(json::ToText(*scan).find(R"("skipped_files":["again.mp3",)"), std::string::npos);

  auto r = m_->ImportInput(slug_, ImportInputOptions{.ApplyMetadata = true, .ImportCover = true});
  ASSERT_TRUE(r) << r.error().what();
  // The metadata file counts as imported and comes last, after the media.
  EXPECT_EQ(r->imported, (std::vector<std::string>{"a.mp3", "title.yaml"}));
  EXPECT_EQ(r->skipped, links);
  ASSERT_TRUE(r->project);
  EXPECT_EQ(r->project->cover_image, "");
  ASSERT_EQ(r->project->tracks.size(), 1u);
  EXPECT_EQ(r->project->tracks[0].cover_image, "");
  EXPECT_EQ(ReadFile(Dir(slug_) / r->project->tracks[0].source_path), "own");
  // is_symlink looks at the name itself and not at its target, so this shows that the link was
  // neither moved nor replaced by a copy.
  for (const auto& name : links) EXPECT_TRUE(fs::is_symlink(Input() / name)) << name;
  // The outside folders keep their exact contents, so nothing was moved out through a link and
  // nothing was written in.
  EXPECT_EQ(Entries(outside), (std::vector<std::string>{"folder", "passwd", "secret.epub", "secret.png"}));
  EXPECT_EQ(Entries(outside / "folder"), (std::vector<std::string>{"inner.mp3"}));

  // Attaching a link as a track's source is refused too.
  auto attached = m_->AttachTrackSource(slug_, r->project->tracks[0].id, (Input() / "x.epub").string(), {});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().what(), "failed to copy track source: x.epub is not a regular file");
}

// An input folder or archive that is a link would let the scan read, or
// the archive move files, outside the project: both are refused.
TEST_F(InputFolderTest, LinkedInputOrArchiveFolderIsRefused) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  Put("a.mp3", "own");
  fs::create_symlink(outside, Input() / ".processed");
  auto r = m_->ImportInput(slug_, {});
  ASSERT_TRUE(r) << r.error().what();
  // The import itself succeeds. A failure to archive is logged, not returned, and the file stays
  // in the input folder.
  EXPECT_EQ(r->imported, (std::vector<std::string>{"a.mp3"}));
  EXPECT_EQ(Entries(outside), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(Input() / "a.mp3"));
  EXPECT_NE(Log().find("Failed to archive input file a.mp3: .processed folder is a symbolic link"), std::string::npos)
      << Log();

  // remove_all deletes the `.processed` link without following it, so the outside folder survives
  // and can now stand in for the whole input folder.
  fs::remove_all(Input());
  WriteFile(outside / "b.mp3", "outside");
  fs::create_symlink(outside, Input());
  auto scan = m_->ScanInput(slug_);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().what(), "input folder is a symbolic link");
  EXPECT_FALSE(m_->ImportInput(slug_, {}));
  EXPECT_EQ(Entries(outside), (std::vector<std::string>{"b.mp3"}));
}

// A file swapped for a link after every look at it, at the moment the
// import takes it (the move of a new track's source, the copy of a matched
// track's), is skipped: nothing outside the folder is read into the
// project, and the rest of the import goes on.
TEST_F(InputFolderTest, AFileSwappedForALinkAsItIsTakenIsSkipped) {
  // matched.mp3 finds this track by its title. Chapter 9 keeps the number out of play, since the
  // three files get 1 to 3 from their places. The track has no source yet, so the import tries to
  // fill it, while new.mp3 matches nothing and takes the path of a new track.
  SetTracks({Track{.id = "waiting", .chapter_number = 9, .title = "matched", .media_type = "audio"}});
  const fs::path outside = tmp_ / "outside" / "secret.mp3";
  WriteFile(outside, "secret");
  Put("matched.mp3", "mine");
  Put("new.mp3", "mine too");
  Put("kept.mp3", "kept");
  std::vector<std::string> taken;
  // The callback runs inside the import, at the moment a source is taken. It writes to `taken`,
  // which is declared before it and so outlives it.
  const seam::Scoped swap(seam::Point::kSourceTaken, [&](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    // Lets kept.mp3 through and swaps each of the other two once, even if the same name reaches
    // this point again.
    if ((name != "matched.mp3" && name != "new.mp3") || std::count(taken.begin(), taken.end(), name) > 0) return;
    taken.push_back(name);
    // The count gives each swap its own name under `aside`, 1 and then 2, so the two do not
    // collide.
    tidemill::testing::SwapName(path, tmp_ / "aside" / std::to_string(taken.size()), tidemill::testing::SwapTo::kLink,
                                outside);
  });
  auto r = m_->ImportInput(slug_, {});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(taken, (std::vector<std::string>{"matched.mp3", "new.mp3"}));
  EXPECT_EQ(r->skipped, (std::vector<std::string>{"matched.mp3", "new.mp3"}));
  EXPECT_EQ(r->imported, (std::vector<std::string>{"kept.mp3"}));
  ASSERT_TRUE(r->project);
  // The waiting track and the one made for kept.mp3; new.mp3 must leave no track without a source
  // behind.
  ASSERT_EQ(r->project->tracks.size(), 2u);
  EXPECT_EQ(Load("waiting").source_path, "");
  EXPECT_EQ(ReadFile(Dir(slug_) / r->project->tracks[1].source_path), "kept");
  EXPECT_EQ(ReadFile(outside), "secret");
  // No partial copy may remain. Entries returns an empty list for a missing folder too, so this
  // holds whether or not the track's folder was made.
  EXPECT_EQ(Entries(Dir(slug_) / "tracks" / "waiting"), std::vector<std::string>{});
  EXPECT_EQ(Entries(Input() / ".processed"), std::vector<std::string>{"kept.mp3"});
}

TEST_F(InputFolderTest, ScanJSONAndMatches) {
  // The first file sorts first and so gets chapter 1, which leads it to `r`; its full title would
  // not match. two.mp3 reaches `l` by title in any letter case, although that track's source came
  // from a file with another name.
  SetTracks({Track{.id = "r", .chapter_number = 1, .title = "Chapter One", .remote_media_id = "m1"},
             Track{.id = "l", .chapter_number = 2, .title = "Two", .source_path = "tracks/l/source.mp3",
                   .source_filename = "other.mp3"}});
  Put("metadata.yaml", "title: T\ntracks:\n  - file: two.mp3\n    chapter_number: 2\n");
  Put("Chapter One - final.mp3");
  Put("two.mp3");
  auto scan = m_->ScanInput(slug_);
  ASSERT_TRUE(scan) << scan.error().what();
  const std::string json = json::ToText(*scan);
  // The metadata keys keep their capitalised names, unlike the keys around them, and empty fields
  // are written out.
  EXPECT_NE(json.find(R"("metadata":{"Title":"T","Description":"","Preset":"","Cover":"","Tracks":[{"File":"two.mp3",)"
                      R"("Title":"","Description":"","ChapterNumber":2,"Cover":"","MediaType":""}]})"),
            std::string::npos)
      << json;
  // `r` has media on the platform but no local source, the reverse of `l` below. Either state is
  // reported with needs_confirm set.
  EXPECT_NE(json.find(R"({"filename":"Chapter One - final.mp3","media_type":"audio","title":"Chapter One - final",)"
                      R"("chapter_number":1,"matched_track_id":"r","matched_title":"Chapter One",)"
                      R"("already_imported":false,"has_remote_media":true,"needs_confirm":true})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"filename":"two.mp3","media_type":"audio","title":"two","chapter_number":2,)"
                      R"("matched_track_id":"l","matched_title":"Two","already_imported":true,)"
                      R"("has_remote_media":false,"needs_confirm":true})"),
            std::string::npos)
      << json;
  // The closing bracket is part of the check: `l` has no platform media and must not be listed.
  EXPECT_NE(json.find(R"("remote_tracks":[{"track_id":"r","title":"Chapter One","chapter_number":1,)"
                      R"("remote_media_id":"m1","no_local_source":true}])"),
            std::string::npos)
      << json;
}

// The passes run one after another over the whole list, so a better kind of match wins even when a
// weaker one stands earlier. The tracks are built so that one file could satisfy several passes.
TEST(MatchTrackTest, FourPasses) {
  const std::vector<Track> tracks = {
      Track{.id = "title", .chapter_number = 1, .title = " Intro "},
      Track{.id = "file", .chapter_number = 2, .title = "Other", .source_path = "tracks/file/source.mp3",
            .source_filename = "Intro.MP3"},
      Track{.id = "chapter", .chapter_number = 7, .title = "Seven"},
      Track{.id = "remote", .chapter_number = 8, .title = " Chapter One ", .remote_media_id = "m"},
      Track{.id = "remote-local", .chapter_number = 9, .title = "Final Part", .source_path = "x",
            .remote_media_id = "m2"},
      Track{.id = "long", .chapter_number = 10, .title = "The whole story told", .remote_media_id = "m3"},
  };
  struct Case {
    std::string file;
    std::string title;
    // 99 belongs to no track, which sends the case on to the last pass. That pass compares the
    // file name's stem with the titles of platform tracks that have no source, and accepts either
    // one containing the other.
    int64_t chapter;
    std::string want;
  } cases[] = {
      {"intro.mp3", "Anything", 7, "file"},   // source file name before everything
      {"x.mp3", "intro", 7, "title"},         // title, trimmed, any case
      {"x.mp3", "nothing", 7, "chapter"},     // chapter number
      {"x.mp3", "nothing", 0, ""},            // chapter 0 matches no track
      {"Chapter One - final.mp3", "nothing", 99, "remote"},
      {"story told.mp3", "nothing", 99, "long"},  // the title holds the file name's stem
      {"final part.mp3", "nothing", 99, ""},      // a track with a source never matches by platform title
      {"unrelated.mp3", "", 99, ""},
  };
  for (const auto& tc : cases) {
    // A null result means no match, written as an empty id in the table.
    const Track* m = matchTrack(tracks, tc.file, tc.title, tc.chapter);
    EXPECT_EQ(m == nullptr ? "" : m->id, tc.want) << tc.file << " / " << tc.title;
  }
}

TEST_F(InputFolderTest, ImportAttachesAddsAndSkips) {
  // One track for each outcome. Chapters 11 to 13 lie beyond the places 1 to 5 the five media
  // files can get, so no file matches by chapter by accident and the file names and titles decide.
  SetTracks({
      Track{.id = "remote", .chapter_number = 11, .title = "Chapter One", .remote_media_id = "m1"},
      Track{.id = "local", .chapter_number = 12, .title = "Local", .source_path = "tracks/local/source.mp3",
            .source_filename = "02.mp3"},
      Track{.id = "empty", .chapter_number = 13, .title = "Three", .media_type = "audio"},
  });
  // three.mp3 has an entry without a title and still matches the track "Three" through its file
  // name. The cover for extra.mp3 points outside the folder at a file that exists, made just
  // below.
  Put("metadata.yaml",
      "title: New Title\ndescription: New words\npreset: streaming\ntracks:\n"
      "  - file: three.mp3\n    description: The third\n    cover: three.png\n"
      "  - file: extra.mp3\n    title: Bonus\n    chapter_number: 20\n    cover: ../outside.png\n");
  WriteFile(Dir(slug_) / "outside.png", "outside");
  Put("cover.jpg", "title cover");
  Put("three.png", "track cover");
  Put("Chapter One - final.mp3");
  Put("02.mp3");
  Put("three.mp3", "third");
  Put("extra.mp3", "extra");
  auto book = epub::testing::MakePandocEPUB(Input() / "book.epub");
  ASSERT_TRUE(book) << book.error().what();

  auto r = m_->ImportInput(slug_, ImportInputOptions{.ApplyMetadata = true, .ImportCover = true,
                                                     .QueueTranscode = true});
  ASSERT_TRUE(r) << r.error().what();
  // 02.mp3 belongs to a track that already has its source, and the other file to a track with
  // media on the platform. Neither is replaced unless the options ask for it.
  EXPECT_EQ(r->skipped, (std::vector<std::string>{"02.mp3", "Chapter One - final.mp3"}));
  // The order is the order of work: title cover, then the media by name, each track cover just
  // before its media file, and the metadata file last.
  EXPECT_EQ(r->imported, (std::vector<std::string>{"cover.jpg", "book.epub", "extra.mp3", "three.png", "three.mp3",
                                                   "metadata.yaml"}));
  ASSERT_TRUE(r->project);
  EXPECT_EQ(r->project->title, "New Title");
  EXPECT_EQ(r->project->description, "New words");
  EXPECT_EQ(r->project->preset, "streaming");
  EXPECT_EQ(r->project->cover_image, "cover/cover.jpg");
  // The three tracks from the start plus one each for book.epub and extra.mp3. New tracks are
  // appended, which is why they are read at 3 and 4 below.
  ASSERT_EQ(r->project->tracks.size(), 5u);

  // The matched track keeps its id and folder. The file is stored under the fixed name `source`
  // with its extension, and its original name survives in source_filename.
  const Track three = Load("empty");
  EXPECT_EQ(three.source_path, "tracks/empty/source.mp3");
  EXPECT_EQ(three.source_filename, "three.mp3");
  EXPECT_EQ(three.description, "The third");
  EXPECT_EQ(three.cover_image, "tracks/empty/cover/cover.png");
  EXPECT_EQ(ReadFile(Dir(slug_) / three.source_path), "third");

  const Track& added_book = r->project->tracks[3];
  EXPECT_EQ(added_book.media_type, "document");
  EXPECT_EQ(added_book.source_filename, "book.epub");
  EXPECT_TRUE(added_book.metadata.contains("word_count"));
  EXPECT_EQ(added_book.metadata.at("optimizer_version"), "1.0.0");
  const Track& extra = r->project->tracks[4];
  EXPECT_EQ(extra.title, "Bonus");
  EXPECT_EQ(extra.chapter_number, 20);
  EXPECT_EQ(extra.source_filename, "extra.mp3");
  EXPECT_TRUE(extra.cover_image.empty());  // its cover lies outside the folder
  EXPECT_EQ(ReadFile(Dir(slug_) / extra.source_path), "extra");

  // In order of import, by track id. The book is absent: documents are not transcoded.
  EXPECT_EQ(r->queued_tracks, (std::vector<std::string>{extra.id, "empty"}));
  // three.png was imported but not archived; a track's cover stays in the input folder, as the
  // next listing shows. The skipped files stay there as well.
  EXPECT_EQ(Entries(Input() / ".processed"), (std::vector<std::string>{"book.epub", "cover.jpg", "extra.mp3",
                                                                       "metadata.yaml", "three.mp3"}));
  // The archive keeps the file's content although the track has it too, so both places must hold
  // it in full.
  EXPECT_EQ(ReadFile(Input() / ".processed" / "extra.mp3"), "extra");
  EXPECT_EQ(Entries(Input()),
            (std::vector<std::string>{".processed", "02.mp3", "Chapter One - final.mp3", "README.txt", "three.png"}));
  EXPECT_TRUE(fs::exists(Dir(slug_) / "outside.png"));

  const std::string json = json::ToText(*r);
  EXPECT_NE(json.find(R"("imported":["cover.jpg",)"), std::string::npos);
  EXPECT_NE(json.find(R"("queued_tracks":[")"), std::string::npos);
}

TEST_F(InputFolderTest, APartialImportKeepsTheMetadataFile) {
  Put("metadata.yaml", "tracks:\n  - file: b.mp3\n    title: Bee\n    chapter_number: 2\n");
  Put("a.mp3");
  Put("b.mp3");
  // The choice of files ignores letter case: A.MP3 selects a.mp3.
  auto r = m_->ImportInput(slug_, ImportInputOptions{.MediaFiles = {"A.MP3"}, .QueueTranscode = false});
  ASSERT_TRUE(r) << r.error().what();
  // The metadata file is listed as imported because it was used, yet the archive below does not
  // hold it: b.mp3 still needs its entry.
  EXPECT_EQ(r->imported, (std::vector<std::string>{"a.mp3", "metadata.yaml"}));
  // A file left out by choice is not reported as skipped.
  EXPECT_TRUE(r->skipped.empty());
  EXPECT_TRUE(r->queued_tracks.empty());
  // An empty list on its own is written as null, but the import result writes this field as [].
  EXPECT_EQ(json::ToText(r->skipped), "null");
  EXPECT_NE(json::ToText(*r).find(R"("skipped":[])"), std::string::npos);
  EXPECT_EQ(Entries(Input() / ".processed"), (std::vector<std::string>{"a.mp3"}));

  // The rest, later, still finds its entry; then the file is archived.
  r = m_->ImportInput(slug_, {});
  ASSERT_TRUE(r) << r.error().what();
  // The title shows that the entry was still read on the second run; without it the track would be
  // called "b".
  EXPECT_EQ(r->project->tracks.back().title, "Bee");
  EXPECT_EQ(Entries(Input() / ".processed"), (std::vector<std::string>{"a.mp3", "b.mp3", "metadata.yaml"}));
}

TEST_F(InputFolderTest, ReplaceRemoteFillsAndClearsPlatformTracks) {
  // The file's place gives it chapter 1, which matches this track. Without ReplaceRemote it would
  // be skipped for having platform media.
  SetTracks({Track{.id = "remote", .chapter_number = 1, .title = "Chapter One", .upload_status = "completed",
                   .remote_chapter_id = "c1", .remote_media_id = "m1"}});
  Put("Chapter One - final.mp3", "sound");
  auto r = m_->ImportInput(slug_, ImportInputOptions{.ReplaceRemote = true});
  ASSERT_TRUE(r) << r.error().what();
  // Both platform ids must go together with the upload status, or the track would still point to
  // media made from the old sound.
  const Track t = Load("remote");
  EXPECT_TRUE(t.remote_media_id.empty());
  EXPECT_TRUE(t.remote_chapter_id.empty());
  EXPECT_EQ(t.upload_status, "pending");
  EXPECT_EQ(t.source_filename, "Chapter One - final.mp3");
}

TEST_F(InputFolderTest, AttachTrackSource) {
  // Every field that describes the old source's progress is filled, so that each reset below can
  // be seen. The title is set as well, to show that it stays when no new one is given.
  SetTracks({Track{.id = "t", .title = "Old", .media_type = "audio", .transcode_status = "completed",
                   .upload_status = "completed", .job_id = "j", .output_path = "o",
                   .remote_chapter_id = "c", .remote_media_id = "m", .error = "e"}});
  Put("take.MP3", "sound");
  auto t = m_->AttachTrackSource(slug_, "t", (Input() / "take.MP3").string(),
                                 AttachTrackOptions{.ReplaceRemote = true, .ChapterNumber = 4});
  ASSERT_TRUE(t) << t.error().what();
  // The extension keeps its letter case.
  EXPECT_EQ(t->source_path, "tracks/t/source.MP3");
  EXPECT_EQ(t->source_filename, "take.MP3");
  EXPECT_EQ(t->title, "Old");
  EXPECT_EQ(t->chapter_number, 4);
  EXPECT_EQ(t->transcode_status, "pending");
  EXPECT_EQ(t->upload_status, "pending");
  EXPECT_TRUE(t->job_id.empty() && t->output_path.empty() && t->error.empty());
  EXPECT_TRUE(t->remote_media_id.empty() && t->remote_chapter_id.empty());
  EXPECT_EQ(ReadFile(Input() / "take.MP3"), "sound");  // the given file stays
  // Exactly one entry: no temporary file of the copy is left behind.
  EXPECT_EQ(Entries(Dir(slug_) / "tracks" / "t"), (std::vector<std::string>{"source.MP3"}));

  // A document is measured and normalised.
  ASSERT_TRUE(epub::testing::MakePandocEPUB(Input() / "book.epub"));
  auto doc = m_->AttachTrackSource(slug_, "t", (Input() / "book.epub").string(),
                                   AttachTrackOptions{.MediaType = "epub"});
  ASSERT_TRUE(doc) << doc.error().what();
  EXPECT_EQ(doc->media_type, "document");
  EXPECT_EQ(doc->transcode_status, "skipped");
  EXPECT_EQ(doc->metadata.at("format"), "epub3");
  EXPECT_TRUE(doc->metadata.contains("word_count"));
  EXPECT_EQ(doc->metadata.at("normalized_path"), "tracks/t/normalized.epub");
  // This is the project's one track, so the project's word count must equal the document's.
  EXPECT_EQ(m_->LoadProject(slug_)->word_count, std::stoll(doc->metadata.at("word_count")));

  auto missing = m_->AttachTrackSource(slug_, "nope", (Input() / "take.MP3").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "track not found: nope");
  // The track is looked up before anything is written, so an unknown id leaves no folder.
  EXPECT_FALSE(fs::exists(Dir(slug_) / "tracks" / "nope"));
  auto gone = m_->AttachTrackSource(slug_, "t", (Input() / "absent.mp3").string(), {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().what().starts_with("failed to copy track source: open ")) << gone.error().what();
  // The failed copy must not touch the stored track: it still has the book attached before.
  EXPECT_EQ(Load("t").source_path, "tracks/t/source.epub");
}

TEST_F(InputFolderTest, ArchivedFilesAreNeverReplaced) {
  const std::string dir = Input().string();
  for (const char* data : {"first", "second", "third"}) {
    Put("book.epub", data);
    // The same name is archived three times, each time with new content.
    ASSERT_TRUE(m_->archiveInputFile(dir, "book.epub"));
  }
  const auto names = Entries(Input() / ".processed");
  ASSERT_EQ(names.size(), 3u);
  // The first file keeps the plain name, and later ones are given a suffix before the extension.
  EXPECT_EQ(ReadFile(Input() / ".processed" / "book.epub"), "first");
  // `-` sorts before `.`, so the two suffixed names come first and book.epub last; index 1 is
  // therefore a suffixed one.
  EXPECT_TRUE(names[1].starts_with("book-") && names[1].ends_with(".epub")) << names[1];
  EXPECT_FALSE(m_->archiveInputFile(dir, "absent.mp3"));
}

// A name a scan saw as a regular file may be anything by the time it is
// archived: the check is made at the move, so a link (or a folder, or a
// pipe) swapped in is left where it is, and no file behind a link moves.
TEST_F(InputFolderTest, OnlyRegularFilesAreArchived) {
  const std::string dir = Input().string();
  const fs::path outside = tmp_ / "outside";
  WriteFile(outside / "secret.epub", "secret");
  WriteFile(outside / "folder" / "inner.epub", "inner");
  // The regular file is written and then replaced by a link under the same name, as if the swap
  // had happened after a scan.
  Put("book.epub", "scanned");
  ASSERT_TRUE(fs::remove(Input() / "book.epub"));
  fs::create_symlink(outside / "secret.epub", Input() / "book.epub");
  fs::create_directory_symlink(outside / "folder", Input() / "folder.epub");
  fs::create_directories(Input() / "sub.epub");
  ASSERT_EQ(::mkfifo((Input() / "pipe.epub").c_str(), 0644), 0);
  for (const char* name : {"book.epub", "folder.epub", "sub.epub", "pipe.epub"}) {
    SCOPED_TRACE(name);
    auto archived = m_->archiveInputFile(dir, name);
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().what(), std::string(name) + " is not a regular file");
    // symlink_status does not follow links, so this checks the entry itself and not what it points
    // to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(Input() / name)));
  }
  // Holds for an empty archive and for one that was never made.
  EXPECT_TRUE(Entries(Input() / ".processed").empty());
  EXPECT_TRUE(fs::is_symlink(Input() / "book.epub"));
  EXPECT_EQ(ReadFile(outside / "secret.epub"), "secret");
  EXPECT_EQ(ReadFile(outside / "folder" / "inner.epub"), "inner");
}

}  // namespace
}  // namespace tidemill::titles
