// Real ffmpeg runs measured with ffprobe: segment lengths of HLS and DASH
// renditions, the peak bit rate of each HLS variant against the master's
// BANDWIDTH, and the metadata an MP4 keeps.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"
#include "support/test_paths.h"
#include "test_util.h"

namespace tidemill::ffmpeg {
namespace {

using models::QualityProfile;
using models::StreamingConfig;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

struct Segment {
  std::string name;
  double seconds = 0;  // ffprobe's span of the reference stream's packets
  double bits = 0;     // the file as a player downloads it
};

struct Playlist {
  double target = 0;  // EXT-X-TARGETDURATION
  std::vector<Segment> segments;
};

// The segments of an HLS media playlist, each measured on `stream`.
Playlist ReadHLS(const fs::path& playlist, const std::string& stream) {
  Playlist out;
  std::vector<std::string> files;
  std::istringstream in(testing::ReadFile(playlist));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-TARGETDURATION:")) out.target = std::stod(line.substr(22));
    if (line.empty() || line[0] == '#') continue;
    fs::path file = playlist.parent_path() / line;
    files.push_back(file.string());
    out.segments.push_back({line, 0, static_cast<double>(fs::file_size(file)) * 8});
  }
  auto spans = testutil::SegmentSpans(files, stream);
  for (size_t i = 0; i < spans.size(); ++i) out.segments[i].seconds = spans[i];
  return out;
}

// The video segments of a level's DASH rendition in order, read after their
// initialisation segment.
std::vector<Segment> ReadDASH(const fs::path& dir, const std::string& level) {
  std::vector<std::string> chunks;
  std::string prefix = level + "_chunk-stream0-";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) chunks.push_back(name);
  }
  std::sort(chunks.begin(), chunks.end());
  std::vector<std::string> files = {(dir / (level + "_init-stream0.m4s")).string()};
  for (const auto& name : chunks) files.push_back((dir / name).string());
  auto spans = testutil::SegmentSpans(files, "v:0");
  std::vector<Segment> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    out.push_back({chunks[i], spans[i + 1], static_cast<double>(fs::file_size(dir / chunks[i])) * 8});
  }
  return out;
}

// Every segment but the last lasts the configured time within 10%; the last
// holds the rest and is no longer.
void ExpectSegmentLengths(const std::vector<Segment>& segments, double seconds, double total) {
  ASSERT_GE(segments.size(), 2u);
  double sum = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    sum += s.seconds;
    if (i + 1 < segments.size()) {
      EXPECT_NEAR(s.seconds, seconds, seconds * 0.1) << s.name;
    } else {
      EXPECT_LE(s.seconds, seconds * 1.1) << s.name;
    }
  }
  EXPECT_NEAR(sum, total, 0.1);
}

// The peak segment bit rate of a playlist: the highest rate of any run of
// consecutive segments lasting from half to one and a half target durations.
double PeakBitrate(const Playlist& p) {
  double peak = 0;
  for (size_t i = 0; i < p.segments.size(); ++i) {
    double seconds = 0, bits = 0;
    for (size_t j = i; j < p.segments.size(); ++j) {
      seconds += p.segments[j].seconds;
      bits += p.segments[j].bits;
      if (seconds >= 0.5 * p.target && seconds <= 1.5 * p.target) peak = std::max(peak, bits / seconds);
    }
  }
  return peak;
}

// NAME -> BANDWIDTH of a master playlist.
std::map<std::string, int64_t> Bandwidths(const std::string& master) {
  std::map<std::string, int64_t> out;
  std::istringstream in(master);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#EXT-X-STREAM-INF:BANDWIDTH=")) continue;
    int64_t bandwidth = std::stoll(line.substr(28));
    auto name = line.find("NAME=\"");
    if (name == std::string::npos) continue;
    out[line.substr(name + 6, line.size() - name - 7)] = bandwidth;
  }
  return out;
}

class RenditionsTest : public ::testing::Test {
 protected:
  // The service's own encoder settings ("fast"), two threads.
  FFmpeg f_ = testutil::MakeFFmpeg({.threads = 2});
  testing::TempDir dir_;

  void Run(const Result<Args>& args) {
    ASSERT_TRUE(args) << args.error().what();
    auto st = f_.ExecuteCommand(Context::Background(), *args, nullptr);
    ASSERT_TRUE(st) << st.error().what();
  }
};

TEST_F(RenditionsTest, SegmentsKeepTheConfiguredLength) {
  // libx264 alone puts a key frame every 250 frames (10 s at 25 fps), so
  // without forced key frames each of these clips became one segment.
  struct Case {
    std::string name;
    std::function<const std::string&()> input;
    double seconds;  // of the clip
    int64_t segment_time;
  } cases[] = {
      {"25 fps", testutil::Clip, 2, 1},
      {"29.97 fps, 2 s segments", testutil::NoisyClip, 4, 2},
      {"60 fps", testutil::Clip60, 2, 1},
  };
  QualityProfile q{.name = "low", .width = 160, .height = 120, .video_bitrate = "300k", .audio_bitrate = "64k"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingConfig s{.enable_hls = true, .enable_dash = true, .segment_time = c.segment_time};
    fs::path hls = dir_ / (c.name + " hls");
    fs::path dash = dir_ / (c.name + " dash");
    fs::create_directories(hls);
    fs::create_directories(dash);
    Run(f_.BuildHLSCommand(c.input(), hls.string(), q, s, {}));
    Run(f_.BuildDASHCommand(c.input(), dash.string(), q, s, {}));
    auto seconds = static_cast<double>(c.segment_time);
    {
      SCOPED_TRACE("HLS");
      ExpectSegmentLengths(ReadHLS(hls / "playlist_low.m3u8", "v:0").segments, seconds, c.seconds);
    }
    {
      SCOPED_TRACE("DASH");
      ExpectSegmentLengths(ReadDASH(dash, "low"), seconds, c.seconds);
    }
  }
}

TEST_F(RenditionsTest, MasterBandwidthBoundsEveryVariantsPeak) {
  // Noise keeps every level at its rate cap, where the first segment spends
  // the encoder's initially full buffer on top of maxrate.
  std::vector<QualityProfile> ladder = {
      // "0k": the aac encoder's own rate, 128k for the clip's stereo.
      {.name = "low", .width = 160, .height = 120, .video_bitrate = "150k", .audio_bitrate = "0k"},
      {.name = "mid", .width = 240, .height = 180, .video_bitrate = "300k", .audio_bitrate = "64k"},
      // Audio-only at 128k in place of "0k" (once BANDWIDTH=0).
      {.name = "a128", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "0k"},
      // "0" reaches the encoder, whose own rate for mono is 69k.
      {.name = "a0", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "0", .channels = 1},
  };
  for (int64_t segment_time : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} s segments", segment_time));
    StreamingConfig s{.enable_hls = true, .segment_time = segment_time, .hls_version = 3};
    fs::path job = dir_ / fmt::format("job{}", segment_time);
    for (const auto& q : ladder) {
      fs::create_directories(job / q.name);
      Run(f_.BuildHLSCommand(testutil::NoisyClip(), (job / q.name).string(), q, s, {}));
    }
    ASSERT_TRUE(f_.GenerateMasterPlaylist(job.string(), ladder, s));
    auto bandwidths = Bandwidths(testing::ReadFile(job / "master.m3u8"));
    ASSERT_EQ(bandwidths.size(), ladder.size());
    for (const auto& q : ladder) {
      SCOPED_TRACE(q.name);
      bool audio_only = q.width == 0 && q.height == 0;
      Playlist p = ReadHLS(job / q.name / ("playlist_" + q.name + ".m3u8"), audio_only ? "a:0" : "v:0");
      ASSERT_FALSE(p.segments.empty());
      double peak = PeakBitrate(p);
      EXPECT_GT(peak, 0);
      EXPECT_LE(peak, static_cast<double>(bandwidths[q.name]));
      RecordProperty(fmt::format("{}s_{}", segment_time, q.name),
                     fmt::format("peak {:.0f} bandwidth {}", peak, bandwidths[q.name]));
    }
  }
}

TEST_F(RenditionsTest, MP4KeepsItsMetadata) {
  QualityProfile q{.name = "low", .width = 160, .height = 120, .video_bitrate = "200k", .audio_bitrate = "64k"};
  Metadata meta = {{"title", "A Title"},
                   {"title_uuid", "5f0c7a3e-2b1d-4c9e-8f6a-0d3b2a1c9e7f"},
                   {"track_id", "0b6c1d2e-3f4a-4b5c-9d6e-7f8a9b0c1d2e"},
                   {"media_type", "video"},
                   {"auth_token", "SECRET-TOKEN"}};
  std::string out = (dir_ / "job_low.mp4").string();
  auto st = f_.ExecuteWithProgress(Context::Background(), testutil::Clip(), out, meta, nullptr, q);
  ASSERT_TRUE(st) << st.error().what();

  std::string tags = testutil::Probe({"-show_entries", "format_tags", "-of", "default=noprint_wrappers=1", out});
  EXPECT_THAT(tags, HasSubstr("TAG:title=A Title\n"));
  EXPECT_THAT(tags, HasSubstr("TAG:title_uuid=5f0c7a3e-2b1d-4c9e-8f6a-0d3b2a1c9e7f\n"));
  EXPECT_THAT(tags, HasSubstr("TAG:track_id=0b6c1d2e-3f4a-4b5c-9d6e-7f8a9b0c1d2e\n"));
  // The iTunes form turned this one into a number.
  EXPECT_THAT(tags, HasSubstr("TAG:media_type=video\n"));
  EXPECT_THAT(tags, Not(HasSubstr("auth_token")));
  std::string bytes = testing::ReadFile(out);
  EXPECT_EQ(bytes.find("SECRET-TOKEN"), std::string::npos);
  // Still fast-start: the index ahead of the media data.
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
}

}  // namespace
}  // namespace tidemill::ffmpeg
