/*
 * Exercises clearing, archive collection, disk measuring and the job id queries on one project
 * laid out on disk in SetUp. The files have chosen sizes, so a byte total shows which of them were
 * counted. Tests then compare three things: the returned counts, the entries left on disk and the
 * stored track records. Callbacks for active jobs and live tracks, links and a seam change the
 * setting before the call under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/seam.h"
#include "fixture.h"
#include "support/swap_for_link.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::WriteFile;

// Sets access and modification time alike, in whole seconds. Call it after the last write into a
// folder, as adding an entry renews the folder's time.
void Backdate(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const time_t t = std::chrono::system_clock::to_time_t(when);
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

class CleanupTest : public TitlesFixture {
 protected:
  // A project with an audio track (source, AI output, captions, cover), a
  // document track (source and its normalised copy) and a track without
  // files; outputs and a full input folder.
  void SetUp() override {
    // The base set-up comes first: Create and the paths below depend on it.
    TitlesFixture::SetUp();
    slug_ = Create("Harbour").slug;
    const fs::path d = Dir(slug_);
    WriteFile(d / "tracks/a/source.mp3", std::string(1000, 'a'));
    // The upper-case name is cleared along with the source, and its 10 bytes are in the freed
    // total.
    WriteFile(d / "tracks/a/SOURCE.old", std::string(10, 'o'));
    WriteFile(d / "tracks/a/ai/out/result.json", std::string(100, 'j'));
    WriteFile(d / "tracks/a/captions/en.vtt", "WEBVTT\n");
    WriteFile(d / "tracks/a/cover/cover.jpg", "c");
    WriteFile(d / "tracks/a/remote/remote.mp3", "r");
    WriteFile(d / "tracks/d/source.epub", std::string(500, 'e'));
    WriteFile(d / "tracks/d/normalized.epub", "n");
    WriteFile(d / "tracks/d/sidecar.json", "{}");
    // No track names this job, yet clearing the project empties the outputs folder of it too.
    WriteFile(d / "outputs/j-old/master.m3u8", std::string(50, 'm'));
    WriteFile(d / "input/.processed/2024/old.mp3", std::string(20, 'p'));
    WriteFile(d / "input/metadata.yaml", std::string(7, 'y'));
    WriteFile(d / "input/cover.jpg", std::string(3, 'c'));
    // This file and the `keep` folder below must outlive a clear, unlike the plain files beside
    // them.
    WriteFile(d / "input/.hidden", "h");
    WriteFile(d / "input/keep/inside.mp3", "k");
    ASSERT_TRUE(m_->UpdateProject(slug_, [](Project& p) {
      // Tracks "a" and "d" share job j1. Track "n" says its upload is completed but has no remote
      // media id, which a clear must not take at its word.
      p.tracks = {
          Track{.id = "a", .chapter_number = 1, .cover_image = "tracks/a/cover/cover.jpg",
                .source_path = "tracks/a/source.mp3", .source_filename = "a.mp3", .media_type = "audio",
                .metadata = {{"delivery_format", "hls"}}, .transcode_status = "completed",
                .upload_status = "completed", .analyze_status = "completed", .job_id = "j1",
                .output_path = "/data/outputs/j1", .remote_media_id = "m1", .error = "old"},
          Track{.id = "d", .chapter_number = 2, .source_path = "tracks/d/source.epub", .source_filename = "d.epub",
                .media_type = "document", .transcode_status = "pending", .upload_status = "failed",
                .analyze_status = "pending", .job_id = "j1"},
          Track{.id = "n", .chapter_number = 3, .media_type = "video", .transcode_status = "completed",
                .upload_status = "completed", .analyze_status = "completed", .job_id = "j2"},
      };
      return Ok();
    }));
  }
  std::string slug_;
};

TEST_F(CleanupTest, ClearingAProject) {
  auto r = m_->ClearLocalFiles(slug_);
  ASSERT_TRUE(r) << r.error().what();
  const fs::path d = Dir(slug_);
  EXPECT_EQ(r->slug, slug_);
  EXPECT_EQ(r->title, "Harbour");
  // Tracks "a" and "d" had a source; SOURCE.old adds bytes but no further source.
  EXPECT_EQ(r->cleared_sources, 2);
  // One entry for each track that had a job, in track order, so the shared j1 appears twice.
  EXPECT_EQ(r->cleared_jobs, (std::vector<std::string>{"j1", "j1", "j2"}));
  EXPECT_TRUE(r->cleared_processed);
  // 1690 bytes: the two sources, SOURCE.old, the AI result, the old output, the archived file and
  // the two plain input files. Captions, cover, remote file, normalised copy and sidecar stay and
  // aren't counted.
  EXPECT_EQ(r->bytes_freed, 1000 + 10 + 100 + 500 + 50 + 20 + 7 + 3);

  // What goes and what stays.
  EXPECT_EQ(Entries(d / "tracks/a"), (std::vector<std::string>{"captions", "cover", "remote"}));
  EXPECT_EQ(Entries(d / "tracks/d"), (std::vector<std::string>{"normalized.epub", "sidecar.json"}));
  EXPECT_EQ(Entries(d / "outputs"), std::vector<std::string>{});
  EXPECT_EQ(Entries(d / "input"), (std::vector<std::string>{".hidden", "README.txt", "keep"}));
  EXPECT_TRUE(fs::exists(d / "input/keep/inside.mp3"));

  // The record: statuses reset, ids and metadata kept.
  auto p = m_->LoadProject(slug_);
  ASSERT_TRUE(p);
  // The project handed back is the one that was saved, down to its time stamp.
  EXPECT_EQ(r->project->updated_at, p->updated_at);
  const Track& a = p->tracks[0];
  EXPECT_EQ(a.source_path, "");
  EXPECT_EQ(a.source_filename, "");
  EXPECT_EQ(a.job_id, "");
  EXPECT_EQ(a.output_path, "");
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.transcode_status, "pending");
  EXPECT_EQ(a.analyze_status, "pending");
  EXPECT_EQ(a.upload_status, "completed");  // it has a platform media id
  EXPECT_EQ(a.cover_image, "tracks/a/cover/cover.jpg");
  EXPECT_EQ(a.metadata.at("delivery_format"), "hls");
  const Track& doc = p->tracks[1];
  // A document goes to "skipped" here, where the audio track went back to "pending".
  EXPECT_EQ(doc.transcode_status, "skipped");
  EXPECT_EQ(doc.analyze_status, "skipped");
  // The failed upload may be tried again, as there is no media id to show it arrived.
  EXPECT_EQ(doc.upload_status, "pending");
  EXPECT_EQ(p->tracks[2].upload_status, "pending");

  // A second clearing finds nothing left to free but still resets.
  auto again = m_->ClearLocalFiles(slug_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cleared_sources, 0);
  EXPECT_EQ(again->bytes_freed, 0);
  EXPECT_FALSE(again->cleared_processed);
  // Dropped so that the text below holds just the counts. It also pins the key order and that
  // `spared_tracks` is absent when no track was spared.
  again->project.reset();
  EXPECT_EQ(json::ToText(*again), "{\"slug\":\"harbour\",\"title\":\"Harbour\",\"cleared_sources\":0,"
                                   "\"cleared_jobs\":[],\"cleared_processed\":false,\"bytes_freed\":0}");
}

// The README a clear writes goes into the input folder itself: a folder
// swapped for a link after its check gets none, and neither does the
// folder the link leads to.
TEST_F(CleanupTest, AClearWritesNoReadmeThroughAFolderSwappedForALink) {
  const fs::path input = Dir(slug_) / "input";
  // With the old README gone, one found later can only come from this clear.
  fs::remove(input / "README.txt");
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // The path test limits the swap to this project's input folder. SwapName moves the real folder
  // to aside/input, which is why the last check looks for a README there.
  const seam::Scoped swap(seam::Point::kReadmeFolder, [&](const std::string& path) {
    if (path == input.string()) tidemill::testing::SwapName(input, tmp_ / "aside", tidemill::testing::SwapTo::kLink, outside);
  });
  auto r = m_->ClearLocalFiles(slug_);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(fs::is_symlink(input));
  EXPECT_EQ(Entries(outside), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(tmp_ / "aside" / "input" / "README.txt"));
}

TEST_F(CleanupTest, ARunningJobKeepsItsFolderAndItsTrack) {
  // Only track "n" has j2, so its id must stay out of the cleared list and in the record, while
  // both uses of j1 are cleared.
  m_->SetActiveJobs([] { return std::set<std::string>{"j2"}; });
  auto r = m_->ClearLocalFiles(slug_);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->cleared_jobs, (std::vector<std::string>{"j1", "j1"}));
  EXPECT_EQ(m_->LoadProject(slug_)->tracks[2].job_id, "j2");
}

TEST_F(CleanupTest, ATrackWithLiveQueueWorkIsSpared) {
  std::string asked;
  m_->SetLiveTracks([&](const std::string& slug) {
    asked = slug;
    return std::set<std::string>{"a"};
  });
  // Taken before the clear, to compare the record with afterwards.
  const Track before = StoredTrack(slug_, "a");
  auto r = m_->ClearLocalFiles(slug_);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(asked, slug_);
  EXPECT_EQ(r->spared_tracks, (std::vector<std::string>{"a"}));
  // Its source, its AI output and its record stay; the others are cleared.
  EXPECT_TRUE(fs::exists(Dir(slug_) / "tracks/a/source.mp3"));
  EXPECT_TRUE(fs::exists(Dir(slug_) / "tracks/a/ai/out/result.json"));
  EXPECT_FALSE(fs::exists(Dir(slug_) / "tracks/d/source.epub"));
  const Track after = StoredTrack(slug_, "a");
  EXPECT_EQ(after.source_path, before.source_path);
  EXPECT_EQ(after.job_id, "j1");
  EXPECT_EQ(after.transcode_status, "completed");
  EXPECT_EQ(r->cleared_sources, 1);
  // This j1 is the document track's; the spared track keeps its own reference to the same job.
  EXPECT_EQ(r->cleared_jobs, (std::vector<std::string>{"j1", "j2"}));
  // 580 bytes: the full 1690 less the 1110 in the spared track's source, SOURCE.old and AI result.
  EXPECT_EQ(r->bytes_freed, 500 + 50 + 20 + 7 + 3);
  const std::string text = json::ToText(*r);
  // A spared track adds its key between `cleared_jobs` and `cleared_processed`.
  EXPECT_NE(text.find("\"cleared_jobs\":[\"j1\",\"j2\"],\"spared_tracks\":[\"a\"],\"cleared_processed\""),
            std::string::npos)
      << text;
}

TEST_F(CleanupTest, ClearingEveryProjectPassesOverBrokenOnes) {
  Project other = Create("Other");
  ASSERT_TRUE(m_->UpdateProject(other.slug, [](Project& p) {
    // j2 is also used by a track of the first project, so the joint list has a duplicate to drop.
    p.tracks = {Track{.id = "x", .media_type = "audio", .job_id = "j2"}, Track{.id = "y", .job_id = "j3"}};
    return Ok();
  }));
  // Cut-off JSON, so this project can't be loaded.
  WriteFile(Dir("broken") / "metadata.json", "{");
  auto all = m_->ClearAllLocalFiles();
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(all->titles_cleared, 2);
  // Unlike the list for one project, this one names each job once: j1, j1, j2 and j2, j3 become
  // three ids.
  EXPECT_EQ(all->cleared_jobs, (std::vector<std::string>{"j1", "j2", "j3"}));
  ASSERT_EQ(all->results.size(), 2u);
  EXPECT_EQ(all->results[0].slug, slug_);
  EXPECT_EQ(all->bytes_freed, all->results[0].bytes_freed + all->results[1].bytes_freed);
  const std::string text = json::ToText(*all);
  // The single results carry their project in memory, but it must not reach the text.
  EXPECT_EQ(text.find("\"project\""), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{\"titles_cleared\":2,\"bytes_freed\":")) << text;
  EXPECT_EQ(Log().find("Failed to clear"), std::string::npos);  // left out by the listing itself
}

TEST_F(CleanupTest, ArchivedInputIsCollectedByAge) {
  const fs::path archive = Dir(slug_) / "input/.processed";
  WriteFile(archive / "recent.mp3", std::string(11, 'r'));
  WriteFile(archive / "stale.mp3", std::string(13, 's'));
  Backdate(archive / "recent.mp3", std::chrono::hours(1));
  Backdate(archive / "stale.mp3", std::chrono::hours(48));
  // The folder is made old while the file in it stays new: age is judged by the archive's top
  // entry, and the folder goes with what it holds.
  Backdate(archive / "2024", std::chrono::hours(72));
  auto r = m_->CollectProcessedArchives("", std::chrono::hours(24));
  // stale.mp3 and the 2024 folder, each counted as one entry; their bytes are 13 and 20.
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(r.bytes, 13 + 20);
  EXPECT_EQ(Entries(archive), (std::vector<std::string>{"recent.mp3"}));
  // An age of zero takes what is left, however new.
  auto all = m_->CollectProcessedArchives(slug_, std::chrono::nanoseconds(0));
  EXPECT_EQ(all.removed, 1);
  EXPECT_EQ(all.bytes, 11);
  EXPECT_EQ(m_->CollectProcessedArchives("missing", std::chrono::nanoseconds(0)).removed, 0);
}

// The empty slug measures all projects and an unknown one gives zeros. Sources come to 1000 + 500,
// without the 10 bytes of SOURCE.old that a clear would free; the archive holds 20 + 5.
TEST_F(CleanupTest, MeasuringLocalMedia) {
  WriteFile(Dir(slug_) / "input/.processed/b.wav", std::string(5, 'b'));
  const LocalDiskUsage u = m_->MeasureLocalMedia("");
  EXPECT_EQ(u.ProcessedFiles, 2);
  EXPECT_EQ(u.ProcessedBytes, 25);
  EXPECT_EQ(u.SourceFiles, 2);
  EXPECT_EQ(u.SourceBytes, 1500);
  EXPECT_EQ(m_->MeasureLocalMedia("nope").SourceFiles, 0);
}

// The input import archives a file and makes it a track's source by hard
// link: one set of bytes on disk, counted once and freed once.
TEST_F(CleanupTest, HardLinkedArchivesCountOnceAndFreeOnlyWhatGoes) {
  const fs::path d = Dir(slug_);
  // Writing and removing the file makes sure the folder exists and the name is free, as
  // create_hard_link needs both.
  WriteFile(d / "input/.processed/linked.mp3", std::string(1, 'x'));
  fs::remove(d / "input/.processed/linked.mp3");
  fs::create_hard_link(d / "tracks/a/source.mp3", d / "input/.processed/linked.mp3");
  // Two links of one file inside the archive free its bytes when both go.
  WriteFile(d / "input/.processed/pair/one.wav", std::string(30, 'w'));
  fs::create_hard_link(d / "input/.processed/pair/one.wav", d / "input/.processed/pair/two.wav");

  const LocalDiskUsage u = m_->MeasureLocalMedia("");
  EXPECT_EQ(u.SourceFiles, 2);
  EXPECT_EQ(u.SourceBytes, 1500);
  EXPECT_EQ(u.ProcessedFiles, 2);  // 2024/old.mp3 and the pair; linked.mp3 is a source
  EXPECT_EQ(u.ProcessedBytes, 20 + 30);

  auto collected = m_->CollectProcessedArchives(slug_, std::chrono::nanoseconds(0));
  // The top entries 2024, linked.mp3 and pair. The linked file counts as removed although it frees
  // no bytes.
  EXPECT_EQ(collected.removed, 3);
  EXPECT_EQ(collected.bytes, 20 + 30);  // linked.mp3 stays on disk as the source
  EXPECT_TRUE(fs::exists(d / "tracks/a/source.mp3"));
}

TEST_F(CleanupTest, ClearingCountsALinkedSourceOnce) {
  const fs::path d = Dir(slug_);
  fs::create_hard_link(d / "tracks/a/source.mp3", d / "input/.processed/linked.mp3");
  auto r = m_->ClearLocalFiles(slug_);
  ASSERT_TRUE(r) << r.error().what();
  // The same total as without the link: both names go in one clear, and their shared 1000 bytes
  // are counted once.
  EXPECT_EQ(r->bytes_freed, 1000 + 10 + 100 + 500 + 50 + 20 + 7 + 3);
}

// Every file below `dir` with its content, by path relative to it.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // By default this iterator doesn't descend into linked folders, so the snapshot stays within
  // `dir`.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().lexically_relative(dir).string()] = tidemill::testing::ReadFile(e.path());
  }
  return files;
}

// An input folder and a track folder replaced by links to folders outside
// the titles root: clearing and collection remove nothing out there and
// count only the bytes they freed inside.
TEST_F(CleanupTest, LinksOutOfTheRootAreNeverFollowed) {
  const fs::path d = Dir(slug_);
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // The real contents are moved out first, so that a clear following the links would find files it
  // normally deletes.
  fs::rename(d / "input", outside / "input");
  fs::rename(d / "tracks/a", outside / "track");
  fs::create_directory_symlink(outside / "input", d / "input");
  fs::create_directory_symlink(outside / "track", d / "tracks/a");
  const auto before = Snapshot(outside);
  // An empty snapshot would let the comparison at the end pass without proving a thing.
  ASSERT_FALSE(before.empty());

  auto collected = m_->CollectProcessedArchives(slug_, std::chrono::nanoseconds(0));
  EXPECT_EQ(collected.removed, 0);
  auto r = m_->ClearLocalFiles(slug_);
  ASSERT_TRUE(r) << r.error().what();
  // The linked track's 1110 bytes and the linked input's 30 are missing from the usual 1690, which
  // leaves 550.
  EXPECT_EQ(r->bytes_freed, 500 + 50);  // the document's source and the outputs
  EXPECT_FALSE(r->cleared_processed);
  EXPECT_EQ(Snapshot(outside), before);
  EXPECT_FALSE(fs::exists(d / "tracks/d/source.epub"));
  // The record is reset even though the file behind the link was left alone.
  EXPECT_EQ(r->project->tracks[0].source_path, "");
}

TEST_F(CleanupTest, JobIDRules) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
    std::set<std::string> needed;
    std::vector<std::string> reclaimable;
    std::vector<std::string> all;
  };
  auto t = [](const char* job, const char* transcode, const char* upload) {
    return Track{.transcode_status = transcode, .upload_status = upload, .job_id = job};
  };
  // A job is needed while its transcode is queued or processing, or when it is completed and the
  // upload is pending. One such track is enough to hold a shared job. The reclaimable ids are the
  // rest, each once and in order of first use: b, a, b gives b, a.
  const std::vector<Case> cases = {
      {"waiting for upload", {t("j", "completed", "pending")}, {"j"}, {}, {"j"}},
      {"uploaded", {t("j", "completed", "completed")}, {}, {"j"}, {"j"}},
      {"skipped upload", {t("j", "completed", "skipped")}, {}, {"j"}, {"j"}},
      {"still transcoding", {t("j", "processing", "pending")}, {"j"}, {}, {"j"}},
      {"queued", {t("j", "queued", "failed")}, {"j"}, {}, {"j"}},
      {"transcode failed", {t("j", "failed", "pending")}, {}, {"j"}, {"j"}},
      {"shared, one needs it", {t("j", "completed", "completed"), t("j", "completed", "pending")}, {"j"}, {}, {"j"}},
      {"no job", {t("", "completed", "pending")}, {}, {}, {}},
      {"order kept", {t("b", "failed", ""), t("a", "failed", ""), t("b", "failed", "")}, {}, {"b", "a"}, {"b", "a"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(m_->UpdateProject(slug_, [&](Project& p) {
      p.tracks = tc.tracks;
      // The table leaves the ids empty, so each track gets one from its position: t0, t1 and so
      // on.
      for (size_t i = 0; i < p.tracks.size(); ++i) p.tracks[i].id = "t" + std::to_string(i);
      return Ok();
    }));
    auto needed = m_->JobIDsNeededLocally(slug_);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, tc.needed);
    // An empty slug asks across all projects; this is the only one here, so the answer must be the
    // same.
    EXPECT_EQ(*m_->JobIDsNeededLocally(""), tc.needed);
    EXPECT_EQ(m_->ReclaimableOutputJobIDs(slug_), tc.reclaimable);
    EXPECT_EQ(m_->TrackOutputJobIDs(""), tc.all);
  }
}

TEST_F(CleanupTest, AKeepSetThatCannotBeComputedIsAnError) {
  // An empty set would let the caller delete every output still waiting for
  // upload.
  EXPECT_FALSE(m_->JobIDsNeededLocally("missing"));
  // With the root moved away the projects can't be listed, so the call has no way to know which
  // jobs are needed.
  fs::rename(Root(), tmp_ / "moved");
  auto r = m_->JobIDsNeededLocally("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("open ")) << r.error().what();
  // The same failure gives an empty list here: it names what may be deleted, so empty means that
  // nothing is.
  EXPECT_TRUE(m_->ReclaimableOutputJobIDs("").empty());
  EXPECT_FALSE(m_->ClearAllLocalFiles());
}

TEST(FormatBytesTest, Table) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // Units step by 1024 and show one decimal, while counts under 1024, and the negative one, stay
  // in bytes. 1536 / 1024 gives "1.5 KB". INT64_MAX is one short of 2^63, just under 8 times 2^60,
  // and rounds to "8.0 EB".
  const Case cases[] = {{0, "0 B"},         {-5, "-5 B"},          {1023, "1023 B"},
                        {1024, "1.0 KB"},   {1536, "1.5 KB"},      {1048576, "1.0 MB"},
                        {1073741824LL * 3 / 2, "1.5 GB"}, {1LL << 40, "1.0 TB"}, {1LL << 50, "1.0 PB"},
                        {INT64_MAX, "8.0 EB"}};
  for (const auto& tc : cases) EXPECT_EQ(FormatBytes(tc.n), tc.want) << tc.n;
}

}  // namespace
}  // namespace tidemill::titles
