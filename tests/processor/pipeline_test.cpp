// Real ffmpeg on a 2-second clip: each format of a three-level ladder.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"
#include "fixture.h"
#include "processor/processor.h"

namespace tidemill::processor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testutil;

// Keeps what the upload step was handed and reports success.
class CapturingUploader : public Uploader {
 public:
  // Each call replaces the captured list, so after several uploads only the last one is visible.
  Status Upload(const Context&, const UploadInput& input, UploadSink& sink) override {
    files = input.files;
    sink.Progress(static_cast<int64_t>(input.files.size()), 100, "done");
    return Ok();
  }
  // No lock guards this list; the test reads it only after the job has reported completed and
  // uploaded.
  std::vector<models::OutputFile> files;
};

// The name is kept apart from the format because two cases share "hls" and differ only in
// audio_only.
struct FormatCase {
  std::string name;
  std::string format;  // the request's format
  bool audio_only;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by name instead
// of dumping the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The order of levels matters: output records and export entries are matched to it by index. It is
// not the string order of the names, since "v120" and "v144" sort before "v96", so a map keyed by
// level name lists the video levels differently.
std::vector<models::QualityProfile> Ladder(bool audio_only) {
  if (audio_only) {
    // These levels set no width or height and a video bitrate of "0k"; the test then expects
    // renditions without a video stream, though the same clip gives video in the other cases.
    return {
        models::QualityProfile{.name = "a32", .video_bitrate = "0k", .audio_bitrate = "32k", .sample_rate = 22050,
                               .channels = 1},
        models::QualityProfile{.name = "a64", .video_bitrate = "0k", .audio_bitrate = "64k", .sample_rate = 44100,
                               .channels = 2},
        models::QualityProfile{.name = "a96", .video_bitrate = "0k", .audio_bitrate = "96k", .sample_rate = 44100,
                               .channels = 2},
    };
  }
  return {
      models::QualityProfile{.name = "v96", .width = 128, .height = 96, .video_bitrate = "150k",
                             .audio_bitrate = "48k"},
      models::QualityProfile{.name = "v120", .width = 160, .height = 120, .video_bitrate = "250k",
                             .audio_bitrate = "64k"},
      models::QualityProfile{.name = "v144", .width = 192, .height = 144, .video_bitrate = "350k",
                             .audio_bitrate = "96k"},
  };
}

// Duration and stream kinds as ffprobe reads them.
struct Probe {
  // Stays 0 when ffprobe reports no duration or "N/A", which then fails the check against 2
  // seconds.
  double duration = 0;
  bool video = false;
  bool audio = false;
  // The raw ffprobe output, kept so that a failed duration check can show it.
  std::string text;
};

// With nw=1 ffprobe leaves out the section wrappers, so each line is a plain key=value pair such
// as "codec_type=audio" and can be compared whole.
Probe ProbeFile(const std::string& path) {
  std::string out = testutil::RunCapture(
      "ffprobe", {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "default=nw=1", path});
  Probe p;
  p.text = out;
  for (const auto& line : str::Split(out, "\n")) {
    if (line == "codec_type=video") p.video = true;
    if (line == "codec_type=audio") p.audio = true;
    // The prefix "duration=" is 9 characters long, so "duration=2.000000" gives 2.0. "N/A" has to
    // be skipped first because std::stod throws on text that is no number.
    if (str::HasPrefix(line, "duration=") && line != "duration=N/A") p.duration = std::stod(line.substr(9));
  }
  return p;
}

class RenditionTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RenditionTest, RendersEveryLevelAndRecordsIt) {
  const FormatCase& fc = GetParam();
  const std::string clip = testutil::Clip();
  Env env("ffmpeg", 1);
  auto uploader = std::make_shared<CapturingUploader>();
  auto proc = env.Make({.uploader = uploader});
  const auto ladder = Ladder(fc.audio_only);
  auto req = testutil::Request(clip, ladder, fc.format);
  // Sends the finished job through the upload step, where the capturing uploader takes the place
  // of a real store.
  req.upload_to_s3 = true;
  const std::string id = req.id;
  auto started = proc->StartJob(req);
  ASSERT_TRUE(started) << started.error().what();
  EXPECT_EQ(started->status, "pending");

  // Waiting for either end state lets a failed job stop the wait at once, and the status check
  // below then prints its error instead of a bare timeout.
  ASSERT_TRUE(WaitFor([&] {
    auto s = testutil::StatusOf(*proc, id);
    return s == "completed" || s == "failed";
  }, 120s));
  auto snapshot = proc->GetDetailedJobStatus(id);
  ASSERT_TRUE(snapshot);
  json::Json st = SnapshotJson(*snapshot);
  ASSERT_EQ(st["status"], "completed") << st["error"];
  EXPECT_EQ(st["progress"], 100);
  EXPECT_EQ(st["upload_status"], "uploaded");
  EXPECT_NEAR(st["duration_seconds"].get<double>(), 2.0, 0.1);
  auto files = st["output_files"];
  ASSERT_TRUE(files.is_array());

  const fs::path out = env.OutputDir(id);
  const bool streaming = fc.format != "mp4";
  const bool hls = fc.format == "hls";
  // Only HLS adds a record for its master: three levels give 4 records for HLS and 3 for MP4 or
  // DASH. This must be an ASSERT, as the code below indexes files by level and reads the master at
  // files[3].
  ASSERT_EQ(files.size(), ladder.size() + (hls ? 1 : 0));

  auto exports = proc->file_tracker()->GetExportLogs(id, 1, 100);
  ASSERT_TRUE(exports);
  // The master has no export entry, so even HLS has exactly one entry per level.
  ASSERT_EQ(exports->logs.size(), ladder.size());

  std::vector<std::string> streaming_paths;
  for (size_t k = 0; k < ladder.size(); ++k) {
    const auto& q = ladder[k];
    const auto& rec = files[k];
    const auto& entry = exports->logs[k];
    EXPECT_EQ(rec["quality"], q.name);
    EXPECT_EQ(entry.quality, q.name);
    EXPECT_EQ(entry.input_path, clip);
    EXPECT_EQ(entry.status, "exported");
    EXPECT_NEAR(entry.duration, 2.0, 0.1);
    EXPECT_EQ(entry.metadata.at("job_id"), id);
    EXPECT_EQ(entry.metadata.at("input_file"), "clip.mp4");
    // Ties the output record to its export entry; the two are otherwise matched only by position.
    EXPECT_EQ(rec["metadata"]["export_id"], entry.id);
    std::string rendition;
    if (!streaming) {
      rendition = (out / (id + "_" + q.name + ".mp4")).string();
      EXPECT_EQ(rec["format"], "mp4");
      EXPECT_EQ(entry.format, "mp4");
      EXPECT_EQ(entry.metadata.at("preset"), "custom");
      EXPECT_EQ(entry.size, static_cast<int64_t>(fs::file_size(rendition)));
      // The checksum is computed afresh from the file on disk, so both stored values are tested
      // against the real content.
      auto sum = env.storage->CalculateChecksum(rendition);
      ASSERT_TRUE(sum);
      EXPECT_EQ(rec["checksum"], *sum);
      EXPECT_EQ(entry.checksum, *sum);
    } else {
      const fs::path qdir = out / q.name;
      const std::string ext = hls ? ".ts" : ".m4s";
      rendition = (qdir / (hls ? "playlist_" + q.name + ".m3u8" : "manifest_" + q.name + ".mpd")).string();
      EXPECT_EQ(rec["format"], fc.format);
      EXPECT_EQ(rec["metadata"]["file_type"], hls ? "playlist" : "manifest");
      EXPECT_EQ(entry.format, fc.format);
      EXPECT_EQ(entry.metadata.at("preset"), "streaming");
      // The record counts the playlist or manifest alone, while the export entry adds the
      // segments: a 300-byte playlist with one 50,000-byte segment gives 300 here and 50,300 in
      // the entry.
      EXPECT_EQ(rec["size"], static_cast<int64_t>(fs::file_size(rendition)));
      int64_t total = static_cast<int64_t>(fs::file_size(rendition));
      std::vector<std::string> segments;
      for (const auto& e : fs::directory_iterator(qdir)) {
        if (e.path().extension() == ext) {
          total += static_cast<int64_t>(e.file_size());
          segments.push_back(e.path().string());
        }
      }
      // Directory iteration has no defined order.
      std::sort(segments.begin(), segments.end());
      EXPECT_FALSE(segments.empty());
      EXPECT_EQ(entry.size, total) << "the entry covers the playlist and its segments";
      // What the upload step got: per level its playlist, then its segments.
      streaming_paths.push_back(rendition);
      streaming_paths.insert(streaming_paths.end(), segments.begin(), segments.end());
    }
    EXPECT_EQ(entry.output_path, rendition);
    EXPECT_EQ(rec["path"], rendition);
    EXPECT_EQ(rec["local_path"], rendition);

    Probe p = ProbeFile(rendition);
    EXPECT_NEAR(p.duration, 2.0, 0.3) << rendition << "\n" << p.text;
    EXPECT_TRUE(p.audio) << rendition;
    EXPECT_EQ(p.video, !fc.audio_only) << rendition;
  }

  const fs::path master = out / "master.m3u8";
  if (hls) {
    ASSERT_TRUE(fs::exists(master));
    // Uses the request's own streaming settings if it has them, else HLS with a segment time of
    // 10, and expects the file to match the generated text exactly.
    auto want = ffmpeg::FFmpeg::MasterPlaylistText(ladder, req.streaming ? req.streaming : models::StreamingConfig{
                                                                                               .enable_hls = true,
                                                                                               .segment_time = 10});
    ASSERT_TRUE(want);
    const std::string text = testing::ReadFile(master);
    EXPECT_EQ(text, *want);
    for (const auto& q : ladder) EXPECT_THAT(text, HasSubstr("playlist_" + q.name + ".m3u8\n"));
    EXPECT_EQ(files[ladder.size()]["quality"], "master");
    EXPECT_EQ(files[ladder.size()]["metadata"]["file_type"], "master_playlist");
    EXPECT_FALSE(files[ladder.size()]["metadata"].contains("export_id"));
    // The master names its playlists by bare file name, as the object store
    // lays a job's HLS files out in one folder: it plays in that layout.
    const fs::path flat = env.dir / "flat";
    fs::create_directories(flat);
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      // copy_file throws if the target exists, so this also requires that no two files of the job
      // share a bare name across level folders.
      if (e.is_regular_file()) fs::copy_file(e.path(), flat / e.path().filename());
    }
    Probe p = ProbeFile((flat / "master.m3u8").string());
    EXPECT_NEAR(p.duration, 2.0, 0.3) << p.text;
    EXPECT_TRUE(p.audio);
    EXPECT_EQ(p.video, !fc.audio_only);
    streaming_paths.push_back(master.string());
  } else {
    EXPECT_FALSE(fs::exists(master));
  }

  std::vector<std::string> uploaded;
  for (const auto& f : uploader->files) uploaded.push_back(f.path);
  if (streaming) {
    // The streaming lists in key order: level names, then "master".
    std::vector<std::string> sorted_want = streaming_paths;
    // Both sides are sorted because the upload follows map order and the expected list follows the
    // ladder. A missing, extra or repeated file still makes them differ.
    std::sort(sorted_want.begin(), sorted_want.end());
    std::vector<std::string> sorted_got = uploaded;
    std::sort(sorted_got.begin(), sorted_got.end());
    EXPECT_EQ(sorted_got, sorted_want);
  } else {
    ASSERT_EQ(uploaded.size(), ladder.size());
  }
  // The logs are read after shutdown, as a completed status alone does not show that the job's
  // last line has been written.
  proc->Shutdown();
  // "attempt 1/4" is the line of the first attempt.
  EXPECT_THAT(env.Logs(), HasSubstr("Starting job " + id + " (attempt 1/4)"));
  EXPECT_THAT(env.Logs(), HasSubstr("Job " + id + " completed successfully"));
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, RenditionTest,
                         ::testing::Values(FormatCase{"mp4", "mp4", false}, FormatCase{"hls", "hls", false},
                                           FormatCase{"audio_hls", "hls", true}, FormatCase{"dash", "dash", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tidemill::processor
