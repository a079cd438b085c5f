/*
 * Pins the exact ffmpeg command lines and master playlists that the FFmpeg class produces,
 * together with the thread and bitrate arithmetic behind them. A table of golden cases runs
 * through a fixture that picks the builder by output kind, and placeholders in the expected lists
 * are swapped for the fixture's paths before comparing. The same fixture serves the tests for
 * refused inputs, refused level names and logging, while the arithmetic and playlist tests stand
 * alone. The playlist text test takes its BANDWIDTH values from VariantBandwidth, so those numbers
 * are checked only by the separate bandwidth test. An auth token is planted in the metadata of
 * several cases to show that it reaches neither the arguments nor the log.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffmpeg/ffmpeg.h"
#include "support/test_paths.h"
#include "test_util.h"

namespace tidemill::ffmpeg {
namespace {

using models::QualityProfile;
using models::StreamingConfig;
using testutil::MakeFFmpeg;
using testutil::Settings;
namespace fs = std::filesystem;

// Must stay distinctive: the tests search arguments and log output for this text, so a value that
// could occur in a path or an option would give false failures.
constexpr const char* kToken = "SECRET-TOKEN-1234";

// Selects which of the three builders CommandsTest::Build calls.
enum class Kind { kMP4, kHLS, kDASH };

// The table fills this struct by position, so reordering the fields means reordering every entry
// of GoldenCases.
struct GoldenCase {
  std::string name;
  Kind kind;
  Settings settings;
  QualityProfile quality;
  // Empty means the builder gets no streaming settings at all, which differs from a present config
  // whose values are zero. The table covers both, and both end in 10 second segments.
  std::optional<StreamingConfig> streaming;
  Metadata metadata;
  // The order of the entries matters, because the whole list is compared element by element.
  Args want;  // "$IN", "$OUT" and "$DIR" stand for the paths of the call
};

// Takes its argument by value, so the caller's map is left as it was and a braced list can be
// passed directly.
Metadata WithToken(Metadata m) {
  m["auth_token"] = kToken;
  return m;
}

// The expected thread counts match ThreadCount's rule for 8 CPUs, with one kept free: threads 0
// over 2 jobs gives (8 - 1) / 2 = 3, and threads 32 is capped at 7. A new case has to be worked
// out with the same numbers.
std::vector<GoldenCase> GoldenCases() {
  // The k suffix matters here: 2500k doubles to a -bufsize of 5000k, whereas the case with 5M
  // expects the buffer size to equal the rate.
  QualityProfile hd{.name = "720p", .width = 1280, .height = 720, .video_bitrate = "2500k", .audio_bitrate = "128k"};
  // Holds two ordinary keys beside the token. The expected lists carry a -metadata pair for each
  // of the two and nothing for the token.
  Metadata title = WithToken({{"title_uuid", "t-1"}, {"track_id", "tr-9"}});
  // The cases also fix where the builders differ. HLS drops the video when media_type is exactly
  // "audio" or the level is 0x0, while MP4 and DASH keep scale=0:0. Only the audio-only HLS list
  // turns VOD into -hls_playlist_type, and DASH has no -stats_period. HLS version 6 adds
  // independent_segments, versions 3 and 0 do not. A segment time of 0 or -1 becomes 10, and
  // -force_key_frames uses the same length as the segments, since a segment can only be cut
  // cleanly at a key frame.
  return {
      {"mp4",
       Kind::kMP4,
       {},
       hd,
       std::nullopt,
       title,
       {"-stats_period", "0.5", "-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "2500k",
        "-bufsize", "5000k", "-vf", "scale=1280:720", "-threads", "2", "-filter_threads", "1", "-x264-params",
        "threads=2:lookahead-threads=1", "-c:a", "aac", "-b:a", "128k", "-movflags",
        "+faststart+use_metadata_tags", "-metadata",
        "title_uuid=t-1", "-metadata", "track_id=tr-9", "-y", "$OUT"}},
      {"mp4 bitrate in M, blank preset, automatic threads over 2 jobs",
       Kind::kMP4,
       {.threads = 0, .preset = "   ", .max_jobs = 2},
       {.name = "hi", .width = 1920, .height = 1080, .video_bitrate = "5M", .audio_bitrate = "192k"},
       std::nullopt,
       WithToken({}),
       {"-stats_period", "0.5", "-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "5M",
        "-bufsize", "5M", "-vf", "scale=1920:1080", "-threads", "3", "-filter_threads", "1", "-x264-params",
        "threads=3:lookahead-threads=1", "-c:a", "aac", "-b:a", "192k", "-movflags",
        "+faststart+use_metadata_tags", "-y", "$OUT"}},
      {"mp4 empty bitrate, no picture, preset slow, threads capped",
       Kind::kMP4,
       {.threads = 32, .preset = "slow"},
       {.name = "odd", .width = 0, .height = 0, .video_bitrate = "", .audio_bitrate = "96k", .sample_rate = 44100,
        .channels = 2},
       std::nullopt,
       {},
       {"-stats_period", "0.5", "-i", "$IN", "-c:v", "libx264", "-preset", "slow", "-crf", "23", "-maxrate", "",
        "-bufsize", "", "-vf", "scale=0:0", "-threads", "7", "-filter_threads", "1", "-x264-params",
        "threads=7:lookahead-threads=1", "-c:a", "aac", "-b:a", "96k", "-movflags",
        "+faststart+use_metadata_tags", "-y", "$OUT"}},
      {"hls without streaming settings",
       Kind::kHLS,
       {},
       hd,
       std::nullopt,
       title,
       {"-stats_period", "0.5", "-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "2500k",
        "-bufsize", "5000k", "-vf", "scale=1280:720", "-threads", "2", "-filter_threads", "1", "-x264-params",
        "threads=2:lookahead-threads=1", "-force_key_frames",
        "expr:gte(t,n_forced*10)", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "10",
        "-hls_list_size", "0", "-hls_segment_filename", "$DIR/segment_720p_%03d.ts", "-metadata", "title_uuid=t-1",
        "-metadata", "track_id=tr-9", "-y", "$DIR/playlist_720p.m3u8"}},
      {"hls version 6, segment 4, VOD ignored for video",
       Kind::kHLS,
       {},
       hd,
       StreamingConfig{.enable_hls = true, .segment_time = 4, .playlist_type = "VOD", .hls_version = 6},
       WithToken({}),
       {"-stats_period", "0.5", "-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "2500k",
        "-bufsize", "5000k", "-vf", "scale=1280:720", "-threads", "2", "-filter_threads", "1", "-x264-params",
        "threads=2:lookahead-threads=1", "-force_key_frames",
        "expr:gte(t,n_forced*4)", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "4",
        "-hls_list_size", "0", "-hls_segment_filename", "$DIR/segment_720p_%03d.ts", "-hls_flags",
        "independent_segments", "-y", "$DIR/playlist_720p.m3u8"}},
      {"hls version 0 and segment time 0: defaults, no flags",
       Kind::kHLS,
       {},
       hd,
       StreamingConfig{.enable_hls = true, .segment_time = 0, .playlist_type = "vod", .hls_version = 0},
       {},
       {"-stats_period", "0.5", "-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "2500k",
        "-bufsize", "5000k", "-vf", "scale=1280:720", "-threads", "2", "-filter_threads", "1", "-x264-params",
        "threads=2:lookahead-threads=1", "-force_key_frames",
        "expr:gte(t,n_forced*10)", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "10",
        "-hls_list_size", "0", "-hls_segment_filename", "$DIR/segment_720p_%03d.ts", "-y",
        "$DIR/playlist_720p.m3u8"}},
      {"hls of an audio media type: audio-only with rate, channels, VOD, version 6",
       Kind::kHLS,
       {},
       {.name = "aud", .width = 1280, .height = 720, .video_bitrate = "2500k", .audio_bitrate = "0k",
        .sample_rate = 44100, .channels = 2},
       StreamingConfig{.enable_hls = true, .segment_time = 0, .playlist_type = "VOD", .hls_version = 6},
       WithToken({{"media_type", "audio"}}),
       {"-stats_period", "0.5", "-i", "$IN", "-vn", "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k", "-ar",
        "44100", "-ac", "2", "-threads", "2", "-filter_threads", "1", "-f", "hls", "-hls_time", "10",
        "-hls_list_size", "0", "-hls_segment_filename", "$DIR/segment_aud_%03d.ts", "-hls_playlist_type", "vod",
        "-hls_flags", "independent_segments", "-metadata", "media_type=audio", "-y", "$DIR/playlist_aud.m3u8"}},
      {"hls of a level without picture: audio-only, blank bitrate, no streaming settings",
       Kind::kHLS,
       {},
       {.name = "128k", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "  "},
       std::nullopt,
       WithToken({}),
       {"-stats_period", "0.5", "-i", "$IN", "-vn", "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k",
        "-threads", "2", "-filter_threads", "1", "-f", "hls", "-hls_time", "10", "-hls_list_size", "0",
        "-hls_segment_filename", "$DIR/segment_128k_%03d.ts", "-y", "$DIR/playlist_128k.m3u8"}},
      {"audio-only hls: version 3 and playlist type event add nothing",
       Kind::kHLS,
       {},
       {.name = "64k", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "64k", .channels = 1},
       StreamingConfig{.enable_hls = true, .segment_time = 6, .playlist_type = "event", .hls_version = 3},
       {},
       {"-stats_period", "0.5", "-i", "$IN", "-vn", "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "64k", "-ac",
        "1", "-threads", "2", "-filter_threads", "1", "-f", "hls", "-hls_time", "6", "-hls_list_size", "0",
        "-hls_segment_filename", "$DIR/segment_64k_%03d.ts", "-y", "$DIR/playlist_64k.m3u8"}},
      {"hls: media type in capitals stays video",
       Kind::kHLS,
       {},
       hd,
       std::nullopt,
       {{"media_type", "Audio"}},
       {"-stats_period", "0.5", "-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "2500k",
        "-bufsize", "5000k", "-vf", "scale=1280:720", "-threads", "2", "-filter_threads", "1", "-x264-params",
        "threads=2:lookahead-threads=1", "-force_key_frames",
        "expr:gte(t,n_forced*10)", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "10",
        "-hls_list_size", "0", "-hls_segment_filename", "$DIR/segment_720p_%03d.ts", "-metadata", "media_type=Audio",
        "-y", "$DIR/playlist_720p.m3u8"}},
      {"dash with a negative segment time",
       Kind::kDASH,
       {},
       hd,
       StreamingConfig{.enable_dash = true, .segment_time = -1},
       title,
       {"-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "2500k", "-bufsize", "5000k",
        "-vf", "scale=1280:720", "-threads", "2", "-filter_threads", "1", "-x264-params",
        "threads=2:lookahead-threads=1", "-force_key_frames",
        "expr:gte(t,n_forced*10)", "-c:a", "aac", "-b:a", "128k", "-f", "dash", "-seg_duration", "10",
        "-use_template", "1", "-use_timeline", "1", "-init_seg_name", "720p_init-stream$RepresentationID$.m4s",
        "-media_seg_name", "720p_chunk-stream$RepresentationID$-$Number%05d$.m4s", "-metadata", "title_uuid=t-1",
        "-metadata", "track_id=tr-9", "-y", "$DIR/manifest_720p.mpd"}},
      {"dash of a level without picture keeps scale=0:0, segment 6",
       Kind::kDASH,
       {.threads = 1},
       {.name = "a", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "64k"},
       StreamingConfig{.enable_dash = true, .segment_time = 6},
       WithToken({}),
       {"-i", "$IN", "-c:v", "libx264", "-preset", "fast", "-crf", "23", "-maxrate", "0k", "-bufsize", "0k", "-vf",
        "scale=0:0", "-threads", "1", "-filter_threads", "1", "-x264-params", "threads=1:lookahead-threads=1",
        "-force_key_frames", "expr:gte(t,n_forced*6)", "-c:a", "aac", "-b:a", "64k", "-f", "dash", "-seg_duration", "6",
        "-use_template", "1", "-use_timeline", "1",
        "-init_seg_name", "a_init-stream$RepresentationID$.m4s", "-media_seg_name",
        "a_chunk-stream$RepresentationID$-$Number%05d$.m4s", "-y", "$DIR/manifest_a.mpd"}},
  };
}

// Gives each test an existing input file and an output path below its own temporary folder.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the name shows that a path travels as one list element, with no quoting or
    // splitting.
    input_ = (dir_ / "in put.mp4").string();
    // The builders refuse anything but an existing regular file, so the input has to be on disk.
    // Its content is not media, and building a command works all the same.
    testing::WriteFile(input_, "not really media");
    // Only the path is formed here; the folder itself is not created.
    out_dir_ = (dir_ / "out").string();
  }

  // Calls the builder for the given kind with the fixture's output folder. The input is a
  // parameter rather than input_, so that the refusal test can pass bad names through all three
  // builders.
  Result<Args> Build(const FFmpeg& f, Kind kind, const QualityProfile& q, const std::optional<StreamingConfig>& s,
                     const Metadata& m, const std::string& input) const {
    switch (kind) {
      case Kind::kMP4:
        // This builder takes a finished output file instead of a folder and gets no streaming
        // settings. Expand forms the same path for "$OUT", so the two must change together.
        return f.buildCommand(input, out_dir_ + "/job_" + q.name + ".mp4", q, m);
      case Kind::kHLS:
        return f.BuildHLSCommand(input, out_dir_, q, s, m);
      case Kind::kDASH:
        return f.BuildDASHCommand(input, out_dir_, q, s, m);
    }
    // Each enumerator returns above; this line gives the function a result for any other value.
    return Fail("unreachable");
  }

  // Works on its own copy of the list and leaves the table entry alone. "$IN" and "$OUT" must be
  // the whole argument, while "$DIR" may be followed by a file name.
  Args Expand(Args want, const QualityProfile& q) const {
    for (auto& a : want) {
      if (a == "$IN") a = input_;
      if (a == "$OUT") a = out_dir_ + "/job_" + q.name + ".mp4";
      // Cuts off the four characters of "$DIR" and keeps the rest, so "$DIR/playlist_720p.m3u8"
      // becomes the output folder plus "/playlist_720p.m3u8". Testing only the start leaves DASH
      // templates such as "720p_init-stream$RepresentationID$.m4s" untouched.
      if (a.starts_with("$DIR")) a = out_dir_ + a.substr(4);
    }
    return want;
  }

  // Declared before the two paths, which SetUp derives from it.
  testing::TempDir dir_;
  std::string input_;
  std::string out_dir_;
};

TEST_F(CommandsTest, GoldenArgumentLists) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    FFmpeg f = MakeFFmpeg(c.settings);
    auto args = Build(f, c.kind, c.quality, c.streaming, c.metadata, input_);
    // Guards the dereference below. A failure here ends the whole test, so later cases are not
    // run; the trace names the case that stopped it.
    ASSERT_TRUE(args) << args.error().what();
    EXPECT_EQ(*args, Expand(c.want, c.quality));
    // Checked apart from the golden comparison, so that a token copied into an expected list by
    // mistake would still fail the test.
    for (const auto& a : *args) {
      EXPECT_EQ(a.find(kToken), std::string::npos) << "bearer token on the command line: " << a;
      EXPECT_EQ(a.find("auth_token"), std::string::npos) << a;
    }
  }
}

TEST_F(CommandsTest, ExecuteWithProgressNeverLogsTheToken) {
  // The MP4 run logs its whole command line; the token must not be in it.
  auto sink = std::make_shared<std::ostringstream>();
  Settings s;
  s.binary = testutil::FakeFFmpeg();
  FFmpeg f = MakeFFmpeg(s, logger::ToStream(sink));
  QualityProfile q{.name = "low", .width = 160, .height = 120, .video_bitrate = "100k", .audio_bitrate = "64k"};
  ASSERT_TRUE(f.ExecuteWithProgress(Context::Background(), input_, out_dir_ + "/x.mp4",
                                    WithToken({{"title_uuid", "t-1"}}), nullptr, q));
  // This check and the next one prove that the command line and its metadata did reach the sink.
  // Without them the search for the token would also pass on an empty log.
  EXPECT_THAT(sink->str(), ::testing::HasSubstr("Executing FFmpeg command: " + s.binary + " -stats_period 0.5 -i "));
  EXPECT_THAT(sink->str(), ::testing::HasSubstr("title_uuid=t-1"));
  EXPECT_EQ(sink->str().find(kToken), std::string::npos);
}

TEST_F(CommandsTest, InputsBecomeAbsolutePathsOfRegularFiles) {
  FFmpeg f = MakeFFmpeg({});
  QualityProfile q{.name = "q", .width = 2, .height = 2, .video_bitrate = "1k", .audio_bitrate = "1k"};

  // A relative path is made absolute (and clean) before it reaches ffmpeg.
  std::string relative = fs::relative(input_, fs::current_path()).string();
  // A precondition of the test: with an absolute path here, the comparison below would prove
  // nothing about the conversion.
  ASSERT_NE(relative[0], '/');
  // DASH is used because its list starts with "-i", which puts the input at index 1. The MP4 and
  // HLS lists begin with -stats_period and its value.
  auto args = f.BuildDASHCommand(relative, out_dir_, q, std::nullopt, {});
  ASSERT_TRUE(args) << args.error().what();
  EXPECT_EQ((*args)[1], input_);

  // Names that ffmpeg would open as a protocol or a device, a folder, a
  // missing file: refused before any program runs.
  testing::WriteFile(dir_ / "b.mp4", "x");
  // Both files inside the concat entry exist, so that name is refused for its form and not for a
  // missing part.
  const std::string refused[] = {
      "concat:" + input_ + "|" + (dir_ / "b.mp4").string(),
      "http://127.0.0.1:1/x.mp4",
      "pipe:0",
      dir_.path().string(),
      (dir_ / "missing.mp4").string(),
      "/dev/null",
      "",
  };
  for (const auto& in : refused) {
    SCOPED_TRACE(in);
    // All three builders are tried, since each has to check the input on its own path to a
    // command.
    for (Kind k : {Kind::kMP4, Kind::kHLS, Kind::kDASH}) {
      auto r = Build(f, k, q, std::nullopt, {}, in);
      ASSERT_FALSE(r);
      // Only the prefix is compared, because the rest of the message depends on why the name was
      // refused.
      EXPECT_TRUE(r.error().what().starts_with("invalid input file: ")) << r.error().what();
    }
  }
  // Pins the full text for one cause and, below, that the error still answers IsNotFound after the
  // prefix was added, so callers can tell a missing file from other refusals.
  auto missing = f.buildCommand((dir_ / "missing.mp4").string(), "/tmp/x.mp4", q, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(),
            "invalid input file: stat " + (dir_ / "missing.mp4").string() + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
}

// A level name ends up in file names, playlist lines and DASH templates, so it must not carry
// meaning in any of them.
TEST_F(CommandsTest, UnsafeLevelNamesAreRefused) {
  FFmpeg f = MakeFFmpeg({});
  // Each name would do harm in a different place: "../up" leaves the output folder, a quote ends
  // the NAME attribute early, a line break starts a new playlist line, and "$Number$" is a DASH
  // template field.
  for (std::string name : {"../up", "a/b", "", ".", "..", "x y", "q\"n", "l\nx", "$Number$"}) {
    SCOPED_TRACE(name);
    QualityProfile video{.name = name, .width = 2, .height = 2, .video_bitrate = "1k", .audio_bitrate = "1k"};
    // The 0x0 level takes the audio-only branch of the HLS builder, which has to refuse the name
    // as well.
    QualityProfile audio{.name = name, .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "1k"};
    EXPECT_FALSE(f.BuildHLSCommand(input_, out_dir_, video, std::nullopt, {}));
    EXPECT_FALSE(f.BuildHLSCommand(input_, out_dir_, audio, std::nullopt, {}));
    EXPECT_FALSE(f.BuildDASHCommand(input_, out_dir_, video, std::nullopt, {}));
    // Refused although the output path given here does not contain the name.
    EXPECT_FALSE(f.buildCommand(input_, out_dir_ + "/job.mp4", video, {}));
    auto master = f.GenerateMasterPlaylist(out_dir_, {video}, std::nullopt);
    ASSERT_FALSE(master);
    // The name appears in the message exactly as given, with quotes and line breaks unescaped.
    EXPECT_EQ(master.error().what(), "invalid quality level name \"" + name + "\"");
  }
  EXPECT_FALSE(fs::exists(fs::path(out_dir_) / "master.m3u8"));
}

// The rule behind the rows: keep one CPU free, divide the rest by the job limit and round down,
// but never go below 1. Examples are (16 - 1) / 3 = 5 and (8 - 1) / 16 = 0, raised to 1.
TEST(ThreadCount, Table) {
  struct Case {
    // A configured 0 means automatic. Any other count is used as it is up to cpus - 1 and is not
    // divided by the jobs, so 32 with 2 jobs on 8 CPUs gives 7. A job limit of 0 or -3 counts as
    // 1.
    int64_t configured, max_jobs;
    int cpus;
    int64_t want;
  } cases[] = {
      {0, 2, 8, 3},   {32, 2, 8, 7}, {0, 1, 8, 7},  {0, 0, 8, 7},  {0, -3, 8, 7}, {0, 16, 8, 1},
      {4, 1, 8, 4},   {0, 1, 1, 1},  {5, 1, 1, 1},  {0, 2, 2, 1},  {0, 3, 16, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadCount(c.configured, c.max_jobs, c.cpus), c.want)
        << c.configured << " threads, " << c.max_jobs << " jobs, " << c.cpus << " cpus";
  }
  // The job limit is read at every call.
  auto cfg = testutil::MakeConfig({.threads = 0, .max_jobs = 1});
  // The object shares cfg with the test, which is what lets the change below reach it. The fixed 8
  // keeps the result independent of the machine.
  FFmpeg f(cfg, nullptr, 8);
  EXPECT_EQ(f.threadCount(), 7);
  cfg->SetMaxConcurrentJobs(3);
  // (8 - 1) / 3 rounds down to 2.
  EXPECT_EQ(f.threadCount(), 2);
  // The real count depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(CpuCount(), 1);
}

// Only a lower-case k is understood by these two functions: the number before it is doubled for
// the buffer and multiplied by 1000 for the bandwidth, and counts as 0 if it is not a whole
// number. Any other text is returned unchanged as the buffer size and gives a bandwidth of
// 1000000, so 5M and 5000K do too. In the wrapping row, twice the largest 64-bit value is -2 and a
// thousand times it is -1000.
TEST(BitrateRules, BufferSizeAndBandwidth) {
  struct Case {
    std::string bitrate, bufsize;
    int64_t bandwidth;
  } cases[] = {
      {"5000k", "10000k", 5000000}, {"2500k", "5000k", 2500000}, {"128k", "256k", 128000},
      {"5M", "5M", 1000000},        {"", "", 1000000},           {"abck", "0k", 0},
      {"2.5k", "0k", 0},            {"5000K", "5000K", 1000000}, {"k", "0k", 0},                 {"-5k", "-10k", -5000},
      // Wraps around as 64-bit arithmetic does, never overflows.
      {"9223372036854775807k", "-2k", -1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getBufferSize(c.bitrate), c.bufsize) << c.bitrate;
    EXPECT_EQ(getBandwidth(c.bitrate), c.bandwidth) << c.bitrate;
  }
}

// Both the configuration and the logger may be null. The 7 threads are what one job gets on the 8
// CPUs passed in.
TEST(Defaults, WithoutConfiguration) {
  FFmpeg f(nullptr, nullptr, 8);
  EXPECT_EQ(f.presetName(), "fast");
  EXPECT_EQ(f.niceValue(), 10);
  EXPECT_EQ(f.threadCount(), 7);
}

TEST(MasterPlaylist, Text) {
  // One level with a full picture, one with a width but height 0, and one with neither. The second
  // still gets a RESOLUTION, 640x0; only the last is written as audio, with CODECS in its place.
  std::vector<QualityProfile> ladder = {
      {.name = "1080p", .width = 1920, .height = 1080, .video_bitrate = "5000k", .audio_bitrate = "192k"},
      {.name = "hi", .width = 640, .height = 0, .video_bitrate = "5M", .audio_bitrate = "96k"},
      {.name = "128k", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "128k"},
  };
  auto v6 =
      FFmpeg::MasterPlaylistText(ladder, StreamingConfig{.enable_hls = true, .segment_time = 4, .hls_version = 6});
  ASSERT_TRUE(v6);
  // Compares the whole text, blank lines included. The bandwidths come from VariantBandwidth with
  // the segment time of 4 set above, so this also proves that the setting is passed on.
  EXPECT_EQ(*v6, fmt::format("#EXTM3U\n"
                             "#EXT-X-VERSION:6\n"
                             "\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION=1920x1080,NAME=\"1080p\"\n"
                             "playlist_1080p.m3u8\n"
                             "\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION=640x0,NAME=\"hi\"\n"
                             "playlist_hi.m3u8\n"
                             "\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"mp4a.40.2\",NAME=\"128k\"\n"
                             "playlist_128k.m3u8\n"
                             "\n",
                             VariantBandwidth(ladder[0], 4), VariantBandwidth(ladder[1], 4),
                             VariantBandwidth(ladder[2], 4)));
  // Without streaming settings the segments last 10 s.
  auto v3 = FFmpeg::MasterPlaylistText({ladder[0]}, std::nullopt);
  ASSERT_TRUE(v3);
  EXPECT_THAT(*v3, ::testing::HasSubstr(fmt::format("BANDWIDTH={},", VariantBandwidth(ladder[0], 10))));
  // An empty ladder is no error and gives just the header. This line and the next show version 3
  // as the default, for missing settings and for version 0 alike.
  EXPECT_EQ(FFmpeg::MasterPlaylistText({}, std::nullopt).value(), "#EXTM3U\n#EXT-X-VERSION:3\n\n");
  EXPECT_EQ(FFmpeg::MasterPlaylistText({}, StreamingConfig{.hls_version = 0}).value(), "#EXTM3U\n#EXT-X-VERSION:3\n\n");
}

TEST(MasterPlaylist, BandwidthCoversVideoAudioAndTheRateBuffer) {
  // The least each BANDWIDTH must cover: a whole segment may carry the
  // video's maxrate plus its bufsize spread over the segment, and the audio.
  struct Case {
    std::string name;
    QualityProfile q;
    int64_t segment_time;
    // Bits per second, written as maxrate + bufsize / segment time + audio. The first row is
    // 5000000 + 1000000 + 192000 = 6192000; with 4 s segments the buffer share grows to 2500000
    // and the sum to 7692000.
    double at_least;
  } cases[] = {
      {"video 5000k, 10 s segments", {.name = "a", .width = 2, .height = 2, .video_bitrate = "5000k",
                                      .audio_bitrate = "192k"}, 10, 5000e3 + 10000e3 / 10 + 192e3},
      {"4 s segments spread the buffer over less", {.name = "a", .width = 2, .height = 2, .video_bitrate = "5000k",
                                                    .audio_bitrate = "192k"}, 4, 5000e3 + 10000e3 / 4 + 192e3},
      {"video in M: bufsize equals maxrate", {.name = "a", .width = 2, .height = 2, .video_bitrate = "5M",
                                              .audio_bitrate = "96k"}, 10, 5e6 + 5e6 / 10 + 96e3},
      {"video audio 0k: aac's own 128k for stereo", {.name = "a", .width = 2, .height = 2, .video_bitrate = "1000k",
                                                     .audio_bitrate = "0k"}, 10, 1000e3 + 2000e3 / 10 + 128e3},
      {"audio-only 0k is encoded at 128k", {.name = "a", .video_bitrate = "0k", .audio_bitrate = "0k"}, 10, 128e3},
      {"audio-only blank is encoded at 128k", {.name = "a", .audio_bitrate = "  "}, 10, 128e3},
      {"audio-only 0: aac's own 69k for mono", {.name = "a", .audio_bitrate = "0", .channels = 1}, 10, 69e3},
      {"audio-only 64k", {.name = "a", .audio_bitrate = "64k", .channels = 1}, 10, 64e3},
      // No rate cap bounds CRF: the former estimate stands.
      {"video without a cap", {.name = "a", .width = 2, .height = 2, .video_bitrate = "", .audio_bitrate = "64k"},
       10, 1e6 + 64e3},
  };
  // Checks a window instead of one value, so the overhead estimate can be tuned without touching
  // the table. For the first row the window runs from 6192000 to 7011200.
  for (const auto& c : cases) {
    int64_t bandwidth = VariantBandwidth(c.q, c.segment_time);
    EXPECT_GE(static_cast<double>(bandwidth), c.at_least) << c.name;
    // ... and no more than container overhead on top of it.
    EXPECT_LE(static_cast<double>(bandwidth), c.at_least * 1.1 + 200e3) << c.name;
  }
  // Absurd rates from a preset file stay a positive number.
  for (std::string rate : {"9223372036854775807k", "1e308k", "1e300"}) {
    // Converting a double beyond the 64-bit range to an integer is undefined in C++, so rates this
    // large must be bounded first. The huge sample rate and the 1 s segments used below push the
    // result up further.
    QualityProfile huge{.name = "a", .width = 2, .height = 2, .video_bitrate = rate, .audio_bitrate = rate,
                        .sample_rate = 1000000000};
    EXPECT_GT(VariantBandwidth(huge, 1), 0) << rate;
    // Without a picture the level counts as audio-only, so the second check covers the other
    // branch with the same rates.
    huge.width = huge.height = 0;
    EXPECT_GT(VariantBandwidth(huge, 1), 0) << rate;
  }
  // The audio-only "0k" level once got BANDWIDTH=0.
  auto text = FFmpeg::MasterPlaylistText({{.name = "128k", .video_bitrate = "0k", .audio_bitrate = "0k"}}, {});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("BANDWIDTH=0,")));
}

// Unlike getBufferSize and getBandwidth, this parser knows capitals, fractions, binary prefixes
// and bytes: 2Mi is 2 * 1024 * 1024 = 2097152, and 16kB is 16 * 1000 * 8 = 128000. A rate of zero
// is a value, while empty, malformed or non-finite text gives no value; 1e308k belongs to the
// latter because the product overflows a double.
TEST(BitrateRules, ParseBitrateReadsWhatFFmpegReads) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"2500k", 2500e3}, {"5M", 5e6},      {"5000K", 5e6},           {"1.5M", 1.5e6},
      {"128000", 128e3}, {"0k", 0},        {"0", 0},                 {"1Ki", 1024},
      {"2Mi", 2097152},  {"16kB", 128e3},  {"", std::nullopt},       {"  ", std::nullopt},
      {"abck", std::nullopt}, {"k", std::nullopt}, {"5 M", std::nullopt}, {"5Mx", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e308k", std::nullopt},
  };
  // Comparing doubles exactly works because each expected rate is a whole number that a double
  // holds without rounding.
  for (const auto& c : cases) EXPECT_EQ(ParseBitrate(c.text), c.want) << '"' << c.text << '"';
}

TEST(BitrateRules, AacDefaultRates) {
  // Measured with ffmpeg 5.1: "-ac N -c:a aac -b:a 0k".
  EXPECT_EQ(AacDefaultBitrate(1), 69000);
  EXPECT_EQ(AacDefaultBitrate(2), 128000);
  // Six channels are two pairs, one single channel and the low-frequency one: 2 * 128000 + 69000 +
  // 16000 = 341000. Eight channels add one more pair.
  EXPECT_EQ(AacDefaultBitrate(6), 341000);
  EXPECT_EQ(AacDefaultBitrate(8), 469000);
  EXPECT_EQ(AacDefaultBitrate(0), 128000);   // unset: stereo
  EXPECT_EQ(AacDefaultBitrate(12), 469000);  // beyond aac's layouts
}

TEST(MasterPlaylist, WrittenAtomically) {
  testing::TempDir dir;
  FFmpeg f = MakeFFmpeg({});
  std::vector<QualityProfile> one = {{.name = "a", .width = 2, .height = 2, .video_bitrate = "1k"}};
  // Its playlist is longer than that of the first ladder, so a rewrite in place would show up
  // through the open descriptor.
  std::vector<QualityProfile> two = {one[0], {.name = "b", .width = 4, .height = 4, .video_bitrate = "2k"}};
  ASSERT_TRUE(f.GenerateMasterPlaylist(dir.path().string(), one, std::nullopt));
  fs::path master = dir / "master.m3u8";
  std::string first = testing::ReadFile(master);
  EXPECT_EQ(first, FFmpeg::MasterPlaylistText(one, std::nullopt).value());
  // Others must be able to read the file, for example a web server under another account. The mask
  // leaves out special bits such as set-user-ID.
  EXPECT_EQ(fs::status(master).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A reader that opened the old master keeps reading it whole: the new one
  // replaces the file instead of truncating it in place.
  int fd = ::open(master.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(f.GenerateMasterPlaylist(dir.path().string(), two, std::nullopt));
  // The buffer has 16 bytes to spare, so if the open file had grown, extra bytes would be read and
  // the comparison below would fail.
  std::string old(first.size() + 16, '\0');
  ssize_t n = ::pread(fd, old.data(), old.size(), 0);
  ::close(fd);
  // A failed read returns -1, which would turn into a huge size. Mapping it to 0 makes the
  // comparison fail normally instead.
  old.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(old, first);
  EXPECT_EQ(testing::ReadFile(master), FFmpeg::MasterPlaylistText(two, std::nullopt).value());

  // Nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A leftover temporary file from either write would appear here as a second name.
  EXPECT_THAT(names, ::testing::ElementsAre("master.m3u8"));

  // A folder that does not exist: the error, and no file.
  auto st = f.GenerateMasterPlaylist((dir / "missing").string(), one, std::nullopt);
  // The missing folder is reported and not created on the way.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotFound()) << st.error().what();
}

}  // namespace
}  // namespace tidemill::ffmpeg
