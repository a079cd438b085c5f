/*
 * Checks how media facts are read from ffmpeg's text, first with fixed strings and then through
 * whole probe runs. The string tables pin parseMetadata and parseDuration, where a value that
 * cannot be read becomes zero or an empty string. ExtractMetadata is then run on generated clips,
 * on inputs it cannot read and on a fake binary that sleeps. Together they fix one contract: an
 * unreadable input still gives a successful, zeroed result, while a cancelled or timed-out context
 * gives an error.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "ffmpeg/ffmpeg.h"
#include "support/test_paths.h"
#include "test_util.h"

namespace tidemill::ffmpeg {
namespace {

using namespace std::chrono_literals;

// Zero and the empty string stand for "not found", so a row spells out what must stay unset as
// well as what must be read.
struct ParseCase {
  std::string name;
  std::string output;
  double duration;
  int64_t width, height;
  std::string video, audio;
};

TEST(ParseMetadata, Table) {
  // Stream ids and codec tags such as 0x31637661 look like WIDTHxHEIGHT, so the rows expect
  // 1920x1080 from the later field and no size from a line holding only a tag. Such a video line
  // yields no codec either. A later stream line replaces the size, 320x240 becoming 160x120, but
  // not a codec already found. A later Duration also replaces the earlier one, so 10 s followed by
  // N/A ends as 0.
  ParseCase cases[] = {
      {"duration", "  Duration: 01:02:03.50, start: 0.000000, bitrate: 128 kb/s\n", 3723.5, 0, 0, "", ""},
      {"hex stream id and codec tag before the picture size",
       "    Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), "
       "1920x1080 [SAR 1:1 DAR 16:9], 4992 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\n",
       0, 1920, 1080, "h264", ""},
      {"hevc", "  Stream #0:0: Video: hevc (Main) (hvc1 / 0x31637668), yuv420p(tv), 3840x2160, 25 fps\n", 0, 3840,
       2160, "h265", ""},
      {"h265 by name", "Stream #0:0: Video: h265, 640x360\n", 0, 640, 360, "h265", ""},
      {"mp3 audio", "  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s\n", 0, 0, 0, "", "mp3"},
      {"audio file without picture",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'tone.m4a':\r\n"
       "  Duration: 00:00:02.02, start: 0.000000, bitrate: 70 kb/s\r\n"
       "  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s (default)\r\n",
       2.02, 0, 0, "", "aac"},
      {"video line without a picture size", "Stream #0:0[0x1]: Video: mjpeg (0x6765706A)\n", 0, 0, 0, "", ""},
      {"the output's lines override size but keep the codecs",
       "  Duration: 00:00:02.00, start: 0.000000\n"
       "  Stream #0:0[0x1](und): Video: h264 (avc1 / 0x31637661), yuv420p, 320x240, 25 fps\n"
       "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz\n"
       "Output #0, null, to 'pipe:':\n"
       "  Stream #0:0: Video: wrapped_avframe, yuv420p(progressive), 160x120, q=2-31, 200 kb/s\n"
       "  Stream #0:1: Audio: pcm_s16le, 44100 Hz, mono, s16, 705 kb/s\n"
       "frame=   50 fps=0.0 q=-0.0 Lsize=N/A time=00:00:02.00 bitrate=N/A speed= 120x\r\n",
       2.0, 160, 120, "h264", "aac"},
      {"last duration wins, even N/A",
       "  Duration: 00:00:10.00, start: 0\n  Duration: N/A, start: 0.000000, bitrate: N/A\n", 0, 0, 0, "", ""},
      {"duration in the part before the first comma only", "x, Duration: 00:00:10.00\n", 0, 0, 0, "", ""},
      {"nothing recognisable", "ffmpeg version 5.1\nno such file\n", 0, 0, 0, "", ""},
      {"empty", "", 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::MediaMetadata md = parseMetadata(c.output);
    EXPECT_DOUBLE_EQ(md.duration, c.duration);
    EXPECT_EQ(md.width, c.width);
    EXPECT_EQ(md.height, c.height);
    EXPECT_EQ(md.video_codec, c.video);
    EXPECT_EQ(md.audio_codec, c.audio);
    // The text parser leaves these three fields at their defaults in each row, even where the line
    // states 25 fps.
    EXPECT_TRUE(md.streams.empty());
    EXPECT_EQ(md.frame_rate, 0);
    EXPECT_EQ(md.file_size, 0);
  }
}

// Exactly three colon-separated fields are needed; two or four give 0. A field that is not a
// number counts as zero, so "x:01:02.5" is 0 + 60 + 2.5 = 62.5.
TEST(ParseDuration, Table) {
  EXPECT_DOUBLE_EQ(parseDuration("01:02:03.50"), 3723.5);
  EXPECT_DOUBLE_EQ(parseDuration("00:00:02.02"), 2.02);
  EXPECT_DOUBLE_EQ(parseDuration("N/A"), 0);
  EXPECT_DOUBLE_EQ(parseDuration("01:02"), 0);
  EXPECT_DOUBLE_EQ(parseDuration("1:2:3:4"), 0);
  EXPECT_DOUBLE_EQ(parseDuration("x:01:02.5"), 62.5);
}

TEST(ExtractMetadata, RealClipAndTone) {
  FFmpeg f = testutil::MakeFFmpeg({});
  auto clip = f.ExtractMetadata(Context::Background(), testutil::Clip());
  ASSERT_TRUE(clip) << clip.error().what();
  // AAC is coded in whole frames, so the file can run slightly past its nominal two seconds.
  EXPECT_NEAR(clip->duration, 2.0, 0.1);
  EXPECT_EQ(clip->width, 320);
  EXPECT_EQ(clip->height, 240);
  EXPECT_EQ(clip->video_codec, "h264");
  EXPECT_EQ(clip->audio_codec, "aac");
  // The empty stream list must be written as an array, not as null or a missing key.
  EXPECT_EQ(json::ToText(*clip).find("\"streams\":[]") != std::string::npos, true) << json::ToText(*clip);

  auto tone = f.ExtractMetadata(Context::Background(), testutil::Tone());
  ASSERT_TRUE(tone) << tone.error().what();
  EXPECT_NEAR(tone->duration, 2.0, 0.1);
  EXPECT_EQ(tone->width, 0);
  EXPECT_EQ(tone->height, 0);
  EXPECT_EQ(tone->video_codec, "");
  EXPECT_EQ(tone->audio_codec, "aac");
}

// Failure to read is not an error here: the result holds a value with zeros, even when the binary
// does not exist. The concat: row joins two readable clips and still expects zeros, so the path
// must not work as an ffmpeg protocol.
TEST(ExtractMetadata, UnreadableInputsGiveZeros) {
  testing::TempDir dir;
  testing::WriteFile(dir / "garbage.mp4", "this is not media");
  FFmpeg f = testutil::MakeFFmpeg({});
  FFmpeg missing_binary = testutil::MakeFFmpeg({.binary = "/nonexistent/ffmpeg"});
  struct Case {
    const FFmpeg* f;
    std::string path;
  } cases[] = {
      {&f, (dir / "missing.mp4").string()},
      {&f, (dir / "garbage.mp4").string()},
      {&f, dir.path().string()},
      {&f, "concat:" + testutil::Clip() + "|" + testutil::Clip()},
      {&missing_binary, testutil::Clip()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto md = c.f->ExtractMetadata(Context::Background(), c.path);
    ASSERT_TRUE(md) << md.error().what();
    EXPECT_EQ(md->duration, 0);
    EXPECT_EQ(md->width, 0);
    EXPECT_EQ(md->video_codec, "");
    EXPECT_EQ(md->audio_codec, "");
    EXPECT_TRUE(md->streams.empty());
  }
}

TEST(ExtractMetadata, CancellationEndsTheProbe) {
  testing::TempDir dir;
  // The path is the only input a probe takes, so the request to sleep reaches the fake binary
  // through the file name.
  std::string slow = (dir / "fake_sleep=30").string();
  testing::WriteFile(slow, "x");
  FFmpeg f = testutil::MakeFFmpeg({.binary = testutil::FakeFFmpeg()});

  auto ctx = Context::WithCancel(Context::Background());
  // The context is captured by copy, and cancelling the copy must also end the probe that was
  // given the original. The delay lets the probe get under way first.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto md = f.ExtractMetadata(ctx, slow);
  // Well before the 30 s the probe would sleep, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().what(), "cancelled");
  EXPECT_TRUE(md.error().IsCancelled());

  // A deadline is reported with its own text, so callers can tell it from an explicit cancel.
  auto timed = f.ExtractMetadata(Context::WithTimeout(Context::Background(), 100ms), slow);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().what(), "timed out");
}

}  // namespace
}  // namespace tidemill::ffmpeg
