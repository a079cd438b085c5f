/*
 * Drives a Manager over a real folder tree: sources are generated, handed to AddTrack,
 * CreateProject or the cover calls, and the outcome is read back from the returned value, the
 * stored record and the disk. Most sources start in an incoming folder outside the project, so
 * that a move can be told from use in place. Where a call is refused, the tests compare the
 * record's raw text or the folder listings with those from before, because an error alone would
 * not show that nothing changed. The two table tests at the end need no project.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "epub/fixtures.h"
#include "fixture.h"
#include "titles/media.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;

// Media made with ffmpeg's lavfi sources into `out`.
void Ffmpeg(const fs::path& out, std::vector<std::string> args) {
  // ffmpeg does not create missing parent folders for its output.
  fs::create_directories(out.parent_path());
  // ffmpeg reads its arguments in order, so the general options go ahead of the caller's inputs
  // and the output path goes last. With "-loglevel error" the captured text holds just the
  // failure, and "-y" overwrites an existing file where ffmpeg would otherwise ask.
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error"});
  args.insert(args.end(), {"-y", out.string()});
  ProcessOptions o;
  o.program = "ffmpeg";
  o.args = std::move(args);
  o.err.capture = true;
  auto p = Process::Start(Context::Background(), o);
  // An exception ends the calling test, whereas a fatal assertion in here would merely return from
  // this helper and let the test go on without its media.
  if (!p) throw std::runtime_error(p.error().what());
  if (auto st = (*p)->Wait(); !st) throw std::runtime_error((*p)->stderr_text());
}

fs::path Tone(const fs::path& out) {
  // ffmpeg picks the format from the output's extension, so the same second of sound serves as mp3
  // or wav depending on the name asked for.
  Ffmpeg(out, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
  return out;
}

fs::path Picture(const fs::path& out) {
  // The colour source has no end of its own; "-frames:v 1" stops it after one picture.
  Ffmpeg(out, {"-f", "lavfi", "-i", "color=c=blue:size=64x96", "-frames:v", "1"});
  return out;
}

// A one-page PDF written by hand.
fs::path Pdf(const fs::path& out) {
  WriteFile(out,
            "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
            "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
            "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
            "trailer<</Root 1 0 R>>\n%%EOF\n");
  return out;
}

// Each test gets a fresh fixture object and starts with one project that has no tracks yet.
class TracksTest : public TitlesFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since Create needs a fixture that is ready.
    TitlesFixture::SetUp();
    project_ = Create("Sea Songs");
  }
  std::string Slug() const { return project_.slug; }
  // Builds the path without creating anything, which lets a test also name a source that does not
  // exist, such as vanished.mp3.
  fs::path Incoming(const std::string& name) const { return tmp_ / "incoming" / name; }

  // A copy from the moment of creation. Later adds do not show in it, so the tests take the slug
  // from here and reload the project for everything else.
  Project project_;
};

TEST_F(TracksTest, AnMP3IsMovedIntoItsTrackFolder) {
  const fs::path src = Tone(Incoming("Chapter One.mp3"));
  // Read before the add, because afterwards the file is no longer at this path.
  const std::string bytes = ReadFile(src);
  Create("Other");  // another project's tracks do not count
  auto first = m_->AddTrack(Slug(), Track{.title = "One"}, src.string());
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(first->media_type, "audio");
  EXPECT_EQ(first->transcode_status, "pending");
  EXPECT_EQ(first->upload_status, "pending");
  EXPECT_EQ(first->analyze_status, "pending");
  EXPECT_EQ(first->chapter_number, 1);
  EXPECT_EQ(first->source_filename, "Chapter One.mp3");
  // No id was given, so the generated one is taken from the result. The stored path is relative to
  // the project folder; GetTrackSourcePath below turns it into an absolute one.
  EXPECT_EQ(first->source_path, "tracks/" + first->id + "/source.mp3");
  EXPECT_TRUE(first->metadata.empty());
  EXPECT_FALSE(first->created_at.IsZero());
  EXPECT_EQ(ReadFile(Dir(Slug()) / first->source_path), bytes);
  EXPECT_EQ(m_->GetTrackSourcePath(Slug(), *first), (Dir(Slug()) / first->source_path).string());

  // An extension in capitals keeps its case; chapters count on.
  auto second = m_->AddTrack(Slug(), Track{.id = "two"}, Tone(Incoming("Chapter.MP3")).string());
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->source_path, "tracks/two/source.MP3");
  EXPECT_EQ(second->chapter_number, 2);
  auto loaded = m_->LoadProject(Slug());
  ASSERT_TRUE(loaded);
  // Fatal, because the next line indexes the second track.
  ASSERT_EQ(loaded->tracks.size(), 2u);
  EXPECT_EQ(loaded->tracks[1].id, "two");
}

TEST_F(TracksTest, SourcesAlreadyInTheProjectStayWhereTheyAre) {
  // The upload route writes the file to its destination first.
  const fs::path placed = Tone(Dir(Slug()) / "tracks" / "up" / "source.wav");
  // The source already has the very name the track would give it, so source and destination are
  // one file and it must survive the add. The recorded file name is then "source.wav", the name
  // found on disk.
  auto up = m_->AddTrack(Slug(), Track{.id = "up"}, placed.string());
  ASSERT_TRUE(up) << up.error().what();
  EXPECT_EQ(up->source_path, "tracks/up/source.wav");
  EXPECT_EQ(up->source_filename, "source.wav");
  EXPECT_TRUE(fs::exists(placed));

  // A file elsewhere under tracks is used in place.
  const fs::path shared = Tone(Dir(Slug()) / "tracks" / "shared" / "take2.wav");
  // The stored path keeps the folder "shared" although the id is "reuse": a track's source need
  // not lie in a folder named after the track.
  auto in_place = m_->AddTrack(Slug(), Track{.id = "reuse"}, shared.string());
  ASSERT_TRUE(in_place) << in_place.error().what();
  EXPECT_EQ(in_place->source_path, "tracks/shared/take2.wav");
  EXPECT_TRUE(fs::exists(shared));

  // A sibling folder whose name only begins like "tracks" is outside it.
  const fs::path lookalike = Tone(Dir(Slug()) / "tracks-old" / "a.wav");
  auto moved = m_->AddTrack(Slug(), Track{.id = "moved"}, lookalike.string());
  ASSERT_TRUE(moved) << moved.error().what();
  EXPECT_EQ(moved->source_path, "tracks/moved/source.wav");
  EXPECT_FALSE(fs::exists(lookalike));
}

// A file or folder of another track, of this project or another, is no
// source: the add fails as the caller's fault and nothing moves or is saved.
TEST_F(TracksTest, AnotherTracksFilesAreNoSource) {
  auto one = m_->AddTrack(Slug(), Track{.id = "one"}, Tone(Incoming("one.mp3")).string());
  ASSERT_TRUE(one) << one.error().what();
  const std::string other = Create("Other").slug;
  auto two = m_->AddTrack(other, Track{.id = "two"}, Tone(Incoming("two.mp3")).string());
  ASSERT_TRUE(two) << two.error().what();
  // Both the folder and the file inside it are tried, once for a track of the same project and
  // once for a track of another, so ownership is checked across projects.
  const fs::path cases[] = {
      Dir(Slug()) / "tracks" / "one",
      Dir(Slug()) / "tracks" / "one" / "source.mp3",
      Dir(other) / "tracks" / "two",
      Dir(other) / "tracks" / "two" / "source.mp3",
  };
  for (const auto& source : cases) {
    SCOPED_TRACE(source.string());
    auto added = m_->AddTrack(Slug(), Track{.id = "new"}, source.string());
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().Is(Error::Kind::kInvalid));
    EXPECT_EQ(added.error().what(), "track source belongs to another track");
    EXPECT_TRUE(fs::exists(source));
    // The refusal comes without a folder being left for the new id.
    EXPECT_FALSE(fs::exists(Dir(Slug()) / "tracks" / "new"));
    EXPECT_EQ(m_->LoadProject(Slug())->tracks.size(), 1u);
  }
}

// A file a track uses stays its own however a new track's source names it:
// through a linked folder, "..", doubled slashes, a link to it or a second
// name of it in the library. Refused before anything moves.
TEST_F(TracksTest, ATrackSourceReachedAnotherWayIsNoSource) {
  const fs::path loose = Tone(Dir(Slug()) / "tracks" / "loose.wav");
  // Used in place directly under tracks, so the path holds no track id. The owner has to be found
  // from the recorded source and not from a folder name.
  ASSERT_TRUE(m_->AddTrack(Slug(), Track{.id = "first"}, loose.string()));
  const std::string other = Create("Other").slug;
  const fs::path theirs = Tone(Dir(other) / "tracks" / "theirs.wav");
  ASSERT_TRUE(m_->AddTrack(other, Track{.id = "their-first"}, theirs.string()));
  const std::string bytes = ReadFile(loose);
  fs::create_directory_symlink(Dir(Slug()) / "tracks", tmp_ / "linked");
  fs::create_directory_symlink(Dir(other) / "tracks", tmp_ / "linked-other");
  fs::create_symlink(loose, tmp_ / "alias.wav");
  fs::create_directories(Dir(Slug()) / "input");
  // A hard link has no target to resolve: its path is as real as the first one. It is recognised
  // as the same file only by comparing the files themselves, not their paths.
  fs::create_hard_link(loose, Dir(Slug()) / "input" / "second-name.wav");
  // The case with ".." depends on following the link first: "linked" leads to the project's tracks
  // folder, ".." from there is the project, and "tracks/loose.wav" is the used file. Shortening
  // the text alone would give tracks/loose.wav beside the link, which is a different path.
  const std::string cases[] = {
      (tmp_ / "linked" / "loose.wav").string(),
      (tmp_ / "linked").string() + "//loose.wav",
      (tmp_ / "linked" / ".." / "tracks" / "loose.wav").string(),
      (tmp_ / "alias.wav").string(),
      (Dir(Slug()) / "input" / "second-name.wav").string(),
      (tmp_ / "linked-other" / "theirs.wav").string(),
  };
  // Both records are kept as text, since a refusal must alter neither the project being added to
  // nor the one that owns the file.
  const std::string mine = MetadataText(Slug()), their_record = MetadataText(other);
  for (const std::string& source : cases) {
    SCOPED_TRACE(source);
    auto added = m_->AddTrack(Slug(), Track{.id = "new"}, source);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().Is(Error::Kind::kInvalid));
    EXPECT_EQ(added.error().what(), "track source belongs to another track");
    EXPECT_EQ(ReadFile(loose), bytes);
    EXPECT_TRUE(fs::exists(theirs));
    // symlink_status looks at the last name without following it, so this asks whether the link
    // itself is still there; the two lines above look at the files it may lead to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(source)));
    EXPECT_FALSE(fs::exists(Dir(Slug()) / "tracks" / "new"));
    EXPECT_EQ(MetadataText(Slug()), mine);
    EXPECT_EQ(MetadataText(other), their_record);
  }
  // A file beside them that no track uses is still taken through the link.
  Tone(Dir(Slug()) / "tracks" / "spare.wav");
  auto spare = m_->AddTrack(Slug(), Track{.id = "spare"}, (tmp_ / "linked" / "spare.wav").string());
  ASSERT_TRUE(spare) << spare.error().what();
  // Reached through the link, the file is moved into the track's own folder, unlike take2.wav
  // above, whose path was given directly under tracks and was kept.
  EXPECT_EQ(spare->source_path, "tracks/spare/source.wav");
}

TEST_F(TracksTest, ASourceWithoutExtensionTakesTheGivenFileName) {
  const fs::path src = Incoming("upload-1234");
  ASSERT_TRUE(epub::testing::MakePandocEPUB(src));
  // The given name supplies just the extension, so "book.epub" leads to source.epub, while the
  // recorded file name is still that of the source on disk. The media type "EPUB" is normalised to
  // "document".
  auto t = m_->AddTrack(Slug(), Track{.id = "book", .source_filename = "book.epub", .media_type = "EPUB"},
                        src.string());
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->source_path, "tracks/book/source.epub");
  EXPECT_EQ(t->source_filename, "upload-1234");
  EXPECT_EQ(t->media_type, "document");
}

TEST_F(TracksTest, AnEPUBIsADocumentWithItsNormalisedCopy) {
  const fs::path src = Incoming("novel.epub");
  ASSERT_TRUE(epub::testing::MakePandocEPUB(src));
  auto t = m_->AddTrack(Slug(), Track{.id = "novel"}, src.string());
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->media_type, "document");
  // A document goes straight to upload: both other stages are marked skipped and the upload stays
  // pending.
  EXPECT_EQ(t->transcode_status, "skipped");
  EXPECT_EQ(t->analyze_status, "skipped");
  EXPECT_EQ(t->upload_status, "pending");
  EXPECT_EQ(t->metadata.at("format"), "epub3");
  EXPECT_EQ(t->metadata.at("normalized_path"), "tracks/novel/normalized.epub");
  EXPECT_EQ(t->metadata.at("sidecar_path"), "tracks/novel/sidecar.json");
  EXPECT_EQ(t->metadata.at("optimizer_version"), "1.0.0");
  // The other two paths are relative to the project; this one is absolute.
  EXPECT_EQ(t->metadata.at("sidecar_abs"), (Dir(Slug()) / "tracks/novel/sidecar.json").string());
  // A SHA-256 digest is 32 bytes, written here as 64 hexadecimal digits.
  EXPECT_EQ(t->metadata.at("source_sha256").size(), 64u);
  EXPECT_FALSE(t->metadata.contains("optimizer_error"));
  const int64_t words = std::stoll(t->metadata.at("word_count"));
  EXPECT_GT(words, 0);
  // Pages are words divided by 250, rounded up: 250 words give 499 / 250 = 1 page, 251 words give
  // 500 / 250 = 2.
  EXPECT_EQ(t->metadata.at("page_count"), std::to_string((words + 249) / 250));
  // This is the project's sole document so far, so the project's total equals its word count.
  EXPECT_EQ(m_->LoadProject(Slug())->word_count, words);
  EXPECT_TRUE(fs::exists(Dir(Slug()) / "tracks/novel/normalized.epub"));
  EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), *t), (Dir(Slug()) / "tracks/novel/normalized.epub").string());

  // A book that does not read records the optimiser's error.
  WriteFile(Incoming("broken.epub"), "not a zip");
  auto broken = m_->AddTrack(Slug(), Track{.id = "broken", .transcode_status = "queued"},
                             Incoming("broken.epub").string());
  // A book that cannot be normalised does not fail the add: the track is kept, with the reason in
  // its metadata and no normalised path.
  ASSERT_TRUE(broken) << broken.error().what();
  EXPECT_FALSE(broken->metadata.at("optimizer_error").empty());
  EXPECT_FALSE(broken->metadata.contains("normalized_path"));
  EXPECT_EQ(broken->transcode_status, "queued");  // only empty or pending become skipped
}

TEST_F(TracksTest, APDFIsADocumentWithoutCopy) {
  auto t = m_->AddTrack(Slug(), Track{.id = "pdf", .metadata = {{"keep", "1"}}}, Pdf(Incoming("Guide.PDF")).string());
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->media_type, "document");
  EXPECT_EQ(t->source_path, "tracks/pdf/source.PDF");
  // Comparing the whole map shows that the caller's entry survives beside the detected format and
  // that no hash, word count or copy is recorded for a PDF.
  EXPECT_EQ(t->metadata, (std::map<std::string, std::string>{{"format", "pdf"}, {"keep", "1"}}));
  EXPECT_EQ(Entries(Dir(Slug()) / "tracks" / "pdf"), (std::vector<std::string>{"source.PDF"}));
}

TEST_F(TracksTest, RefusalsMoveNothing) {
  ASSERT_TRUE(m_->AddTrack(Slug(), Track{.id = "one"}, Tone(Incoming("a.mp3")).string()));
  // Taken after the one add that succeeds; the check at the end of the test therefore covers all
  // the refusals in between.
  const std::string before = MetadataText(Slug());
  const fs::path src = Tone(Incoming("b.mp3"));

  auto dup = m_->AddTrack(Slug(), Track{.id = "one"}, src.string());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().what(), "track already exists: one");
  EXPECT_TRUE(fs::exists(src));

  // An id becomes a folder name, so it must be a single path component: the dot names and ids with
  // either kind of slash are turned down by each call that takes one.
  for (const std::string& id : std::vector<std::string>{".", "..", "../one", "a/b", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(m_->AddTrack(Slug(), Track{.id = id}, src.string()));
    // The temporary stream lives until the end of the full expression, so dereferencing the
    // pointer gives the call a stream it can hold by reference while it runs.
    EXPECT_FALSE(m_->SaveTrackCover(Slug(), id, *std::make_unique<std::istringstream>("x"), ".jpg"));
    // A call that returns a plain path has no error to give; an empty string is its refusal.
    EXPECT_EQ(m_->GetTrackCaptionsDir(Slug(), id), "");
  }
  EXPECT_TRUE(fs::exists(src));

  // Neither the working folder nor any other folder is ever moved.
  fs::create_directories(Incoming("folder"));
  auto folder = m_->AddTrack(Slug(), Track{.id = "f"}, Incoming("folder").string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().what().ends_with("is a directory")) << folder.error().what();
  EXPECT_TRUE(fs::is_directory(Incoming("folder")));
  auto empty = m_->AddTrack(Slug(), Track{.id = "e"}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "track source path is required");

  // A source that is gone before the move leaves the project as it was.
  auto gone = m_->AddTrack(Slug(), Track{.id = "gone"}, Incoming("vanished.mp3").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().what().starts_with("failed to place track source: ")) << gone.error().what();
  EXPECT_EQ(MetadataText(Slug()), before);
  // The folder listing complements the record: a failed placement must not leave a folder for
  // "gone", nor any of the refused ids one of theirs.
  EXPECT_EQ(Entries(Dir(Slug()) / "tracks"), (std::vector<std::string>{"one"}));
}

// A track whose source another track already names would be dropped at
// the save: it is refused before anything is made for it.
TEST_F(TracksTest, ARepeatedSourceIsRefusedAndLeavesNothing) {
  const fs::path shared = Tone(Dir(Slug()) / "tracks" / "shared" / "take.wav");
  ASSERT_TRUE(m_->AddTrack(Slug(), Track{.id = "first"}, shared.string()));
  const std::string before = MetadataText(Slug());
  // This spelling is not created by the test. Where file names are case-sensitive it does not
  // exist, yet it is refused as a repeat and not as a missing file, so sources are compared
  // without regard to case, before anything is placed.
  const fs::path upper = Dir(Slug()) / "tracks" / "shared" / "TAKE.wav";
  for (const fs::path& again : {shared, upper}) {
    SCOPED_TRACE(again);
    auto dup = m_->AddTrack(Slug(), Track{.id = "second"}, again.string());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().what(), "track second repeats the source of another track");
    EXPECT_EQ(MetadataText(Slug()), before);
    EXPECT_FALSE(fs::exists(Dir(Slug()) / "tracks" / "second"));
  }
  EXPECT_TRUE(fs::exists(shared));
}

// A project created with its first track in the same save holds what
// CreateProject and then AddTrack would have left.
TEST_F(TracksTest, AProjectCreatedWithItsFirstTrack) {
  const fs::path src = Incoming("9780000000002.epub");
  ASSERT_TRUE(epub::testing::MakePandocEPUB(src));
  // The track is made by a function of the project, because its title or id may depend on values
  // that are settled only during the creation.
  const Manager::FirstTrack first{
      .make = [](const Project& p) { return Track{.id = "book", .title = p.title + " (text)"}; },
      .source_path = src.string(),
  };
  const CreateProjectInput in{.Title = "Tide Tables", .ISBN = "978-0-00-000000-2", .AppID = "app-1"};
  // The init function changes the title first, then the track is made from the changed project,
  // and both go into one save.
  auto made = m_->CreateProject(
      in,
      [](Project& p) -> Status {
        p.title = "Tide Tables, Revised";
        return Ok();
      },
      first);
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_TRUE(made->created);
  EXPECT_FALSE(made->track_error);
  ASSERT_TRUE(made->track);
  EXPECT_EQ(made->track->title, "Tide Tables, Revised (text)");  // built after init
  EXPECT_EQ(made->track->source_path, "tracks/book/source.epub");
  EXPECT_EQ(made->track->media_type, "document");
  EXPECT_EQ(made->track->chapter_number, 1);
  EXPECT_FALSE(made->track->metadata.at("word_count").empty());
  EXPECT_EQ(made->track->metadata.at("sidecar_abs"), (Dir(made->project.slug) / "tracks/book/sidecar.json").string());
  EXPECT_FALSE(fs::exists(src));
  auto stored = m_->LoadProject(made->project.slug);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->tracks.size(), 1u);
  EXPECT_EQ(stored->tracks[0].id, "book");
  // The total is stored along with the track, with no second save asked for by the test.
  EXPECT_EQ(stored->word_count, std::stoll(made->track->metadata.at("word_count")));
  EXPECT_TRUE(fs::exists(Dir(made->project.slug) / "input" / "README.txt"));

  // The same ISBN finds that project: it comes back unchanged and the
  // second source stays where it is.
  const fs::path again = Incoming("again.epub");
  ASSERT_TRUE(epub::testing::MakePandocEPUB(again));
  const std::string before = MetadataText(made->project.slug);
  // With the hyphens dropped, 978-0-00-000000-2 is 9780000000002, so both inputs carry the same
  // ISBN under the same AppID. The differing title does not make a new project.
  auto found = m_->CreateProject(CreateProjectInput{.Title = "Other", .ISBN = "9780000000002", .AppID = "app-1"},
                                 nullptr, Manager::FirstTrack{.make = first.make, .source_path = again.string()});
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_FALSE(found->created);
  // Neither a track nor an error: for a project that was found, the first track is not tried at
  // all. Callers have to look at "created" before reading a missing track as a failure.
  EXPECT_FALSE(found->track);
  EXPECT_FALSE(found->track_error);
  EXPECT_EQ(found->project.slug, made->project.slug);
  EXPECT_EQ(MetadataText(made->project.slug), before);
  EXPECT_TRUE(fs::exists(again));
}

// A first track that cannot be added leaves the project created without it,
// with the reason; a failed init creates nothing and moves nothing.
TEST_F(TracksTest, AFirstTrackThatCannotBeAdded) {
  struct Case {
    std::string name;
    std::string id;
    std::string source;
    std::string error;  // its start
  };
  const std::vector<Case> cases = {
      {"source gone", "a", Incoming("vanished.mp3").string(), "failed to place track source: "},
      {"no source", "b", "", "track source path is required"},
      {"bad id", "../b", Tone(Incoming("tone.mp3")).string(), "invalid track id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function captures the case by reference; that holds because it is called during this
    // CreateProject, while the case is still alive.
    auto made = m_->CreateProject(CreateProjectInput{.Title = c.name, .AppID = "app-1"}, nullptr,
                                  Manager::FirstTrack{.make = [&c](const Project&) { return Track{.id = c.id}; },
                                                      .source_path = c.source});
    ASSERT_TRUE(made) << made.error().what();
    EXPECT_TRUE(made->created);
    EXPECT_FALSE(made->track);
    // The call itself succeeds and the track's failure travels in the result, so a caller that
    // checks just the outer result would miss it.
    ASSERT_TRUE(made->track_error);
    EXPECT_TRUE(made->track_error->what().starts_with(c.error)) << made->track_error->what();
    auto stored = m_->LoadProject(made->project.slug);
    ASSERT_TRUE(stored) << stored.error().what();
    EXPECT_TRUE(stored->tracks.empty());
    EXPECT_TRUE(Entries(Dir(made->project.slug) / "tracks").empty());
  }
  // The tone was offered with the bad id and must still be where it was.
  EXPECT_TRUE(fs::exists(Incoming("tone.mp3")));

  const fs::path src = Tone(Incoming("kept.mp3"));
  auto refused = m_->CreateProject(CreateProjectInput{.Title = "Refused", .AppID = "app-1"},
                                   [](Project&) -> Status { return Fail("no, thanks"); },
                                   Manager::FirstTrack{.make = [](const Project&) { return Track{}; },
                                                       .source_path = src.string()});
  // Unlike a track that cannot be added, a failing init fails the whole call and passes its own
  // error through unchanged.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "no, thanks");
  EXPECT_TRUE(fs::exists(src));
  // The slug is the title in lower case, so this is the folder the project would have had.
  EXPECT_FALSE(fs::exists(Dir("refused")));
}

// When the creation's save fails after the source was moved in, the source
// goes back and no folder is left for a record that does not exist.
TEST_F(TracksTest, AFailedCreationGivesItsFirstSourceBack) {
  const fs::path src = Tone(Incoming("tone.mp3"));
  const std::string bytes = tidemill::testing::ReadFile(src);
  // The function is called when the slug is known but before the save, which gives the test its
  // chance to put an obstacle in the way.
  auto made = m_->CreateProject(CreateProjectInput{.Title = "Blocked", .AppID = "app-1"}, nullptr,
                                Manager::FirstTrack{.make =
                                                        [this](const Project& p) {
                                                          // A file where the save wants a folder.
                                                          fs::create_directories(Dir(p.slug));
                                                          WriteFile(Dir(p.slug) / "assets", "in the way");
                                                          return Track{.id = "t"};
                                                        },
                                                    .source_path = src.string()});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().what().starts_with("failed to create project directory")) << made.error().what();
  ASSERT_TRUE(fs::exists(src));
  // The bytes are compared as well, since a file at the old path could still be empty or
  // incomplete.
  EXPECT_EQ(tidemill::testing::ReadFile(src), bytes);
  // The whole folder is gone, including the one the test made itself and the file it planted
  // there.
  EXPECT_FALSE(fs::exists(Dir("blocked")));
}

TEST_F(TracksTest, UpdatesOfOneTrack) {
  ASSERT_TRUE(m_->AddTrack(Slug(), Track{.id = "a", .media_type = "audio"}, Tone(Incoming("a.mp3")).string()));
  ASSERT_TRUE(m_->AddTrack(Slug(), Track{.id = "d"}, Pdf(Incoming("d.pdf")).string()));
  const std::string before = MetadataText(Slug());

  // The callback changes the title before it fails. The record stays the same, so the change must
  // not reach the stored project until the callback has succeeded.
  auto failing = m_->UpdateTrack(Slug(), "a", [](Track& t) -> Status {
    t.title = "changed";
    return Fail(Error("no"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(MetadataText(Slug()), before);
  auto missing = m_->UpdateTrack(Slug(), "zz", [](Track&) { return Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "track not found: zz");

  // Tracks keep the order in which they were added: index 0 is "a", the audio track, and index 1
  // is "d", the PDF.
  const Time stamp_before = m_->LoadProject(Slug())->tracks[0].updated_at;
  // These calls return nothing, so the reload below is the way to see their effect. For an audio
  // track the message is not stored, but its update time still moves on.
  m_->NoteDocumentTrackIssue(Slug(), "a", "bad audio");
  m_->NoteDocumentTrackIssue(Slug(), "d", "bad pdf");
  // A space and a no-break space count as blank, so this does not wipe out the "bad pdf" noted
  // just before. The call after it names an unknown track and has no effect.
  m_->NoteDocumentTrackIssue(Slug(), "d", " \u00a0");
  m_->NoteDocumentTrackIssue(Slug(), "nope", "ignored");
  auto after = m_->LoadProject(Slug());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->tracks[0].error, "");
  EXPECT_TRUE(after->tracks[0].updated_at.After(stamp_before));
  EXPECT_EQ(after->tracks[1].error, "bad pdf");

  auto renamed = m_->UpdateTrack(Slug(), "a", [](Track& t) {
    t.title = "Renamed";
    return Ok();
  });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "Renamed");
}

TEST_F(TracksTest, TheDocumentToUploadIsTheBestCopyThatExists) {
  const fs::path dir = Dir(Slug()) / "tracks" / "t";
  // This track is not saved anywhere. The path is worked out from the track passed in and from the
  // files on disk, which lets the test change one of them at a time.
  Track t{.id = "t", .source_path = "tracks/t/source.epub"};
  // No source.epub has been written here: the source is the last resort and its path is returned
  // without asking whether the file exists.
  EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), t), (dir / "source.epub").string());
  WriteFile(dir / "normalized.epub", "n");
  EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), t), (dir / "normalized.epub").string());
  // The spaces around the stored path are trimmed before use. A recorded copy ranks ahead of
  // normalized.epub, but only once its file exists, as the next two checks show.
  t.metadata["normalized_path"] = " tracks/t/better.epub ";
  EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), t), (dir / "normalized.epub").string());  // missing file
  WriteFile(dir / "better.epub", "b");
  EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), t), (dir / "better.epub").string());

  // Stored paths that lead outside the project name no file.
  WriteFile(tmp_ / "secret.epub", "s");
  t.metadata["normalized_path"] = "../../secret.epub";
  EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), t), (dir / "normalized.epub").string());
  // Leaves the project through a sibling whose name begins with the slug, then climbs two levels,
  // one of them past the folder that holds the projects.
  t.source_path = "../" + Slug() + "-x/../../secret.epub";
  EXPECT_EQ(m_->GetTrackSourcePath(Slug(), t), "");
  // normalized.epub is still there, yet a source path that leads outside leaves the track with no
  // upload path.
  EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), t), "");
  t.cover_image = "/etc/passwd";  // joined below the project, as a relative path
  EXPECT_EQ(m_->GetTrackCoverPath(Slug(), t), (Dir(Slug()) / "etc/passwd").string());
  // From tracks the first ".." leads back to the project and the second above it, so the path is
  // outside even though it starts with a folder of the project.
  t.cover_image = "tracks/../../x.jpg";
  EXPECT_EQ(m_->GetTrackCoverPath(Slug(), t), "");
  EXPECT_EQ(m_->GetTrackAIOutputDir(Slug(), "t"), (dir / "ai").string());
  EXPECT_EQ(m_->GetTrackCaptionsDir(Slug(), "t"), (dir / "captions").string());
}

// The normalised copy is written without a flush to stable storage, so a
// power loss may leave it empty or cut short: such a copy never goes to the
// platform in place of the source.
TEST_F(TracksTest, ADamagedNormalisedCopyIsNotUploaded) {
  const fs::path src = Incoming("novel.epub");
  ASSERT_TRUE(epub::testing::MakePandocEPUB(src));
  auto t = m_->AddTrack(Slug(), Track{.id = "novel"}, src.string());
  ASSERT_TRUE(t) << t.error().what();
  const fs::path dir = Dir(Slug()) / "tracks" / "novel";
  const std::string whole = ReadFile(dir / "normalized.epub");
  // Confirms that the copy is chosen while intact; without this a fallback to the source in the
  // cases below would prove little.
  ASSERT_EQ(m_->GetTrackDocumentUploadPath(Slug(), *t), (dir / "normalized.epub").string());

  // Each case sets the bytes of the copy and whether its hash is on record, and says whether the
  // copy or the source is to be uploaded.
  struct Case {
    const char* what;
    std::string bytes;
    bool recorded_hash;
    bool uploaded;
  };
  // With a hash the contents must match it, so half a file is rejected. Without one, emptiness is
  // the sole damage noticed and half a file is still uploaded.
  const Case cases[] = {
      {"whole, hash recorded", whole, true, true},
      {"empty, hash recorded", "", true, false},
      {"cut short, hash recorded", whole.substr(0, whole.size() / 2), true, false},
      {"empty, no hash", "", false, false},
      {"not checked further without a hash", whole.substr(0, whole.size() / 2), false, true},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "normalized.epub", c.bytes);
    // A fresh copy for each case, so that erasing the hash in one does not carry over to the next.
    Track track = *t;
    if (!c.recorded_hash) track.metadata.erase("normalized_sha256");
    EXPECT_EQ(m_->GetTrackDocumentUploadPath(Slug(), track),
              ((c.uploaded ? dir / "normalized.epub" : dir / "source.epub")).string())
        << c.what;
  }
}

TEST_F(TracksTest, TitleCovers) {
  const fs::path jpeg = Picture(Incoming("front.jpg"));
  // Importing a cover copies the picture and leaves the original, whereas adding a track moves its
  // source.
  ASSERT_TRUE(m_->importCoverFromPath(Slug(), jpeg.string()));
  EXPECT_EQ(m_->LoadProject(Slug())->cover_image, "cover/cover.jpg");
  EXPECT_EQ(ReadFile(Dir(Slug()) / "cover/cover.jpg"), ReadFile(jpeg));
  EXPECT_TRUE(fs::exists(jpeg));

  std::istringstream png(ReadFile(Picture(Incoming("front.png"))));
  // The extension may be given with or without its dot; "png" and ".png" name the same file.
  auto rel = m_->SaveCoverImage(Slug(), png, "png");
  ASSERT_TRUE(rel) << rel.error().what();
  EXPECT_EQ(*rel, "cover/cover.png");
  EXPECT_EQ(m_->LoadProject(Slug())->cover_image, "cover/cover.png");
  // A cover with another extension is a second file: the older one stays on disk and the record
  // names the newest.
  EXPECT_EQ(Entries(Dir(Slug()) / "cover"), (std::vector<std::string>{"cover.jpg", "cover.png"}));

  // Stored as given, whatever the extension; how it is served is the
  // routes' affair (see CoverServing).
  std::istringstream html("<script>alert(1)</script>");
  // With value_or a failed save compares as an empty string, so one assertion covers both failure
  // and a wrong name.
  ASSERT_EQ(m_->SaveCoverImage(Slug(), html, ".html").value_or(""), "cover/cover.html");
  std::istringstream none("x");
  // No extension means .jpg, so this overwrites the JPEG imported at the start of the test.
  ASSERT_EQ(m_->SaveCoverImage(Slug(), none, "").value_or(""), "cover/cover.jpg");

  std::istringstream escape("x");
  EXPECT_FALSE(m_->SaveCoverImage(Slug(), escape, "/../../../evil"));
  EXPECT_FALSE(fs::exists(Dir(Slug()) / "evil"));
  // Names the caller got wrong are refused as such, before any file.
  for (const std::string& ext : {std::string("."), std::string(".."), std::string(300, 'x')}) {
    // The trace shows the length, 1, 2 or 300, to avoid printing 300 letters. A name that long
    // exceeds the 255 bytes that common file systems allow for one component.
    SCOPED_TRACE(ext.size());
    std::istringstream bad("x");
    auto refused = m_->SaveCoverImage(Slug(), bad, ext);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(Error::Kind::kInvalid)) << refused.error().what();
    // The message goes to the caller and must not reveal where the projects are kept.
    EXPECT_EQ(refused.error().what().find(Root().string()), std::string::npos) << refused.error().what();
  }
  // Three files from the accepted saves and nothing from the refused ones, no partial or temporary
  // file included.
  EXPECT_EQ(Entries(Dir(Slug()) / "cover"),
            (std::vector<std::string>{"cover.html", "cover.jpg", "cover.png"}));

  // A project that does not exist gets no folder.
  std::istringstream lost("x");
  // The record is read before any folder is made, which is why an unknown slug fails here and
  // leaves no trace.
  auto missing = m_->SaveCoverImage("missing", lost, ".png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("failed to read metadata: ")) << missing.error().what();
  EXPECT_FALSE(fs::exists(Dir("missing")));
}

TEST_F(TracksTest, TrackCovers) {
  ASSERT_TRUE(m_->AddTrack(Slug(), Track{.id = "a"}, Tone(Incoming("a.mp3")).string()));
  ASSERT_TRUE(m_->importTrackCoverFromPath(Slug(), "a", Picture(Incoming("art.PNG")).string()));
  // The track is copied out of the temporary project; a reference would dangle after this line.
  // The extension keeps its capitals, as it does for track sources.
  auto t = m_->LoadProject(Slug())->tracks.at(0);
  EXPECT_EQ(t.cover_image, "tracks/a/cover/cover.PNG");
  EXPECT_EQ(m_->GetTrackCoverPath(Slug(), t), (Dir(Slug()) / "tracks/a/cover/cover.PNG").string());

  std::istringstream art("x");
  // The id is well formed but unknown, and the track is looked up before its cover folder is
  // created.
  auto missing = m_->SaveTrackCover(Slug(), "b", art, "jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "track not found: b");
  EXPECT_FALSE(fs::exists(Dir(Slug()) / "tracks" / "b"));
}

// A stream that gives `good` bytes, then fails as a cut upload or a read
// error would.
class FailingBuf : public std::streambuf {
 public:
  // The read area points into the member, not the parameter, which has been moved from by the time
  // the body runs. The object must stay in place while it is read, since these pointers do not
  // follow a copy.
  explicit FailingBuf(std::string good) : good_(std::move(good)) {
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

 protected:
  // Called once the good bytes are used up. The standard input functions catch the exception and
  // set badbit on the stream, so the reader has to check for that and not take the stop for a
  // normal end.
  int_type underflow() override { throw std::ios_base::failure("read failed"); }

 private:
  std::string good_;
};

TEST_F(TracksTest, ACoverIsReplacedWholeOrNotAtAll) {
  std::istringstream old_cover(std::string(5000, 'o'));
  ASSERT_TRUE(m_->SaveCoverImage(Slug(), old_cover, ".jpg"));
  const std::string record = MetadataText(Slug());

  // The 70000 good bytes are far more than the 5000 of the old cover, so writing straight over the
  // old file would show in the comparison below.
  FailingBuf cut(std::string(70000, 'n'));
  std::istream in(&cut);
  auto failed = m_->SaveCoverImage(Slug(), in, ".jpg");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "failed to write cover: input/output error");
  EXPECT_EQ(ReadFile(Dir(Slug()) / "cover/cover.jpg"), std::string(5000, 'o'));
  // The unfinished file must be removed too, not just kept away from the final name.
  EXPECT_EQ(Entries(Dir(Slug()) / "cover"), (std::vector<std::string>{"cover.jpg"}));
  EXPECT_EQ(MetadataText(Slug()), record);

  // The new cover, once whole, is what the record names.
  std::istringstream new_cover(std::string(9000, 'n'));
  ASSERT_TRUE(m_->SaveCoverImage(Slug(), new_cover, ".jpg"));
  EXPECT_EQ(ReadFile(Dir(Slug()) / "cover/cover.jpg"), std::string(9000, 'n'));
}

TEST_F(TracksTest, ConcurrentAddsAndCoversOfOneProject) {
  constexpr int kThreads = 8;
  std::vector<fs::path> sources;
  // The sources are made before any thread starts and each thread takes a different one, so the
  // threads meet only in the manager.
  for (int i = 0; i < kThreads; ++i) sources.push_back(Pdf(Incoming("doc" + std::to_string(i) + ".pdf")));
  {
    // The block ends the vector's life, and each jthread joins when destroyed, so all adds and
    // saves are finished before the project is loaded.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs;
      // what is captured by reference outlives the threads.
      threads.emplace_back([&, i] {
        EXPECT_TRUE(m_->AddTrack(Slug(), Track{.id = "t" + std::to_string(i)}, sources[i].string()));
        // Each cover is one whole file of one byte repeated.
        std::istringstream cover(std::string(256 * 1024, static_cast<char>('a' + i)));
        EXPECT_TRUE(m_->SaveCoverImage(Slug(), cover, ".png"));
      });
    }
  }
  auto p = m_->LoadProject(Slug());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tracks.size(), static_cast<size_t>(kThreads));
  std::set<int64_t> chapters;
  // Equal chapter numbers collapse in the set, so a lost update or a number given out twice makes
  // it smaller than the eight tracks.
  for (const auto& t : p->tracks) chapters.insert(t.chapter_number);
  EXPECT_EQ(chapters.size(), static_cast<size_t>(kThreads));  // each add saw the one before
  const std::string cover = ReadFile(Dir(Slug()) / "cover/cover.png");
  ASSERT_EQ(cover.size(), 256u * 1024);
  // No byte differs from the first, so the file comes from one thread alone. Which thread saved
  // last is left open. The fatal size check above ensures that there is a first byte.
  EXPECT_EQ(cover.find_first_not_of(cover[0]), std::string::npos);
}

TEST(MediaTypes, Tables) {
  // The same text goes to both functions, because they read it differently: "EPUB3" has no
  // extension and so is video as a path, but is a document as a word.
  struct Case {
    const char* in;
    const char* detected;    // detectMediaType of the text as a path
    const char* normalized;  // NormalizeMediaType of the text as a word
    bool document;
  };
  // Anything unknown is video. Words are trimmed and compared without case, and "ebook" counts
  // while "ebooks" does not. As a word "a.mp3" is video, although "c.epub" is still a document. A
  // path is judged by its last component, so "dir.mp3/file" has no extension.
  const Case cases[] = {
      {"a.mp3", "audio", "video", false},           {"b.FLAC", "audio", "video", false},
      {"c.epub", "document", "document", true},     {"d.pdf", "document", "document", true},
      {"e.mkv", "video", "video", false},           {"noext", "video", "video", false},
      {"EPUB3", "video", "document", true},         {"application/pdf", "video", "document", true},
      {"Document", "video", "document", true},      {"ebook", "video", "document", true},
      {"ebooks", "video", "video", false},          {"Audiobook", "video", "audio", false},
      {" audio ", "video", "audio", false},         {"", "video", "video", false},
      {"dir.mp3/file", "video", "video", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(detectMediaType(tc.in), tc.detected);
    EXPECT_EQ(NormalizeMediaType(tc.in), tc.normalized);
    EXPECT_EQ(IsDocumentMediaType(tc.in), tc.document);
  }
  EXPECT_EQ(DocumentFormatFromPath("x/Book.EPUB"), "epub3");
  EXPECT_EQ(DocumentFormatFromPath("x.Pdf"), "pdf");
  EXPECT_EQ(DocumentFormatFromPath("x.txt"), "");
  EXPECT_EQ(mediaExtensions.at(".m4v"), "video");
  EXPECT_EQ(mediaExtensions.at(".ogg"), "audio");
  // The size is pinned, so adding or removing a media extension means changing this number as
  // well.
  EXPECT_EQ(mediaExtensions.size(), 14u);
  EXPECT_TRUE(imageExtensions.contains(".webp"));
  EXPECT_FALSE(imageExtensions.contains(".svg"));
}

TEST(MediaTypes, HowACoverIsServed) {
  struct Case {
    const char* path;
    const char* content_type;
    bool attachment;
  };
  // The four picture formats are shown in place whatever the case of their extension. The rest go
  // out as plain bytes to download, so a browser does not render a stored HTML or SVG cover,
  // either of which can carry script.
  const Case cases[] = {
      {"cover/cover.jpg", "image/jpeg", false},      {"cover/cover.JPEG", "image/jpeg", false},
      {"cover/cover.png", "image/png", false},       {"cover/cover.webp", "image/webp", false},
      {"cover/cover.gif", "image/gif", false},       {"cover/cover.html", "application/octet-stream", true},
      {"cover/cover.svg", "application/octet-stream", true}, {"cover/cover", "application/octet-stream", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    const CoverServing s = CoverServingFor(tc.path);
    EXPECT_EQ(s.content_type, tc.content_type);
    EXPECT_EQ(s.attachment, tc.attachment);
  }
}

}  // namespace
}  // namespace tidemill::titles
