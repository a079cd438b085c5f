/*
 * Runs ffmpeg as a child process and checks what comes back: errors, priority, progress and the
 * files written. A fake binary, steered by fake_ arguments, covers process handling, where exit
 * codes and timing must be exact. Real ffmpeg covers the command builders: a command is built, run
 * through ExecuteCommand or ExecuteWithProgress, and its output is probed again with
 * ExtractMetadata. Each test gets its own temporary folder from its fixture.
 */
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"
#include "support/proc_watch.h"
#include "support/test_paths.h"
#include "test_util.h"

namespace tidemill::ffmpeg {
namespace {

using models::QualityProfile;
using models::StreamingConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Progress values; callbacks run on the run's reader thread.
using Progress = testing::Collected<double>;
using testing::ProcessAlive;

// Directory iteration has no defined order, so the names are sorted. Subfolders are listed but not
// entered.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The fake program acts on its arguments, so a test chooses the exit code, sleep or output of a
// run through the command line alone.
class FakeRunTest : public ::testing::Test {
 protected:
  FFmpeg Fake(int64_t nice = 0) { return testutil::MakeFFmpeg({.binary = testutil::FakeFFmpeg(), .nice = nice}); }
  testing::TempDir dir_;
};

TEST_F(FakeRunTest, NonZeroExit) {
  auto st = Fake().ExecuteCommand(Context::Background(), {"-i", "x", "fake_exit=3"}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "FFmpeg execution failed: exit status 3");
  // The exit code travels as a payload on the error, so callers need not parse the message. The
  // lookup gives null when there is none, hence the check before it is dereferenced.
  ASSERT_NE(st.error().FindPayload<ExitStatus>(), nullptr);
  EXPECT_EQ(st.error().FindPayload<ExitStatus>()->exit_code, 3);
  EXPECT_TRUE(Fake().ExecuteCommand(Context::Background(), {"fake_exit=0"}, nullptr));
}

// A name with a slash is run as a path, while a bare name is searched for in $PATH, and the two
// fail with different messages. Both come back as errors from ExecuteCommand under the same
// prefix.
TEST_F(FakeRunTest, ProgramThatCannotStart) {
  struct Case {
    std::string binary, want;
  } cases[] = {
      {"/nonexistent/ffmpeg", "failed to start FFmpeg: cannot run /nonexistent/ffmpeg: no such file or directory"},
      {"tidemill-no-such-ffmpeg",
       "failed to start FFmpeg: executable \"tidemill-no-such-ffmpeg\" not found in $PATH"},
  };
  for (const auto& c : cases) {
    FFmpeg f = testutil::MakeFFmpeg({.binary = c.binary});
    auto st = f.ExecuteCommand(Context::Background(), {"-version"}, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.want);
  }
}

TEST_F(FakeRunTest, CancelKillsTheRunAtOnce) {
  fs::path pid_file = dir_ / "pids";
  auto ctx = Context::WithCancel(Context::Background());
  // Waiting for the pid file makes sure the cancel hits a program that is already running, not one
  // still to be started. The stop token ends the wait if the run returns without ever writing that
  // file, which would otherwise hang the test.
  std::jthread canceller([&](std::stop_token stop) {
    while (!fs::exists(pid_file) && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = Fake().ExecuteCommand(ctx, {"fake_pid_file=" + pid_file.string(), "fake_sleep=30"}, nullptr);
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.request_stop();
  ASSERT_FALSE(st);
  // The text reports the signal that ended the process; only the cancelled flag tells this kill
  // from one sent by somebody else.
  EXPECT_EQ(st.error().what(), "FFmpeg execution failed: signal: killed");
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_LT(took, 10s);  // not the 30 s the run would take

  // Neither the program nor the child it started is left behind.
  std::ifstream f(pid_file);
  // If the file is missing or empty both ids stay 0, and the checks below stop the test before 0
  // is used as a process id.
  pid_t program = 0, child = 0;
  f >> program >> child;
  ASSERT_GT(program, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(ProcessAlive(program));
  // The program is the run's own child and must be gone when the call returns. Its child is left
  // for another process to reap, so it may stay in the process table for a moment after being
  // killed and gets up to a second.
  auto until = std::chrono::steady_clock::now() + 1s;
  while (ProcessAlive(child) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ProcessAlive(child));
}

TEST_F(FakeRunTest, NiceValue) {
  // A child inherits our nice value, and without privileges that value can only be raised. The
  // setting is a target, not an increment: started at 5, a setting of 10 gives 10, not 15; started
  // at 15, the run stays at 15.
  int ours = ::getpriority(PRIO_PROCESS, 0);
  struct Case {
    int64_t nice;
    int want;
  } cases[] = {
      {10, std::max(10, ours)},
      {0, ours},   // left alone
      {-5, ours},  // left alone
  };
  for (const auto& c : cases) {
    fs::path out = dir_ / ("nice_" + std::to_string(c.nice));
    ASSERT_TRUE(Fake(c.nice).ExecuteCommand(Context::Background(), {"fake_nice_file=" + out.string()}, nullptr));
    EXPECT_EQ(testing::ReadFile(out), std::to_string(c.want) + "\n") << "ffmpeg.nice " << c.nice;
  }
}

TEST_F(FakeRunTest, ProgressFromCarriageReturnLines) {
  Progress p;
  ASSERT_TRUE(Fake().ExecuteCommand(Context::Background(), {"fake_progress=1"}, p.Callback<double>()));
  // The values are read as soon as the run returns, so the reader thread must have delivered them
  // by then.
  EXPECT_THAT(p.Get(), ElementsAre(50, 100));
}

// Real ffmpeg: each builder once on a lavfi fixture, with the outputs probed.
class RealRunTest : public ::testing::Test {
 protected:
  // One thread and the fastest preset keep the encodes short; these tests look at structure, not
  // at picture quality.
  FFmpeg Real() { return testutil::MakeFFmpeg({.threads = 1, .preset = "ultrafast", .nice = 5}); }
  testing::TempDir dir_;
  // One ordinary key and one secret: the builders receive both, and the MP4 test checks that the
  // secret does not reach the file.
  Metadata meta_ = {{"title_uuid", "t-1"}, {"auth_token", "SECRET-TOKEN"}};
};

TEST_F(RealRunTest, MP4) {
  FFmpeg f = Real();
  // The source clip is 320x240, so finding 160x120 in the output proves that it was scaled.
  QualityProfile q{.name = "low", .width = 160, .height = 120, .video_bitrate = "200k", .audio_bitrate = "64k"};
  std::string out = (dir_ / "job_low.mp4").string();
  Progress p;
  auto st = f.ExecuteWithProgress(Context::Background(), testutil::Clip(), out, meta_, p.Callback<double>(), q);
  ASSERT_TRUE(st) << st.error().what();
  // Calling back() on an empty list is undefined, so the list is checked first.
  ASSERT_FALSE(p.Get().empty());
  EXPECT_EQ(p.Get().back(), 100);

  auto md = f.ExtractMetadata(Context::Background(), out);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->width, 160);
  EXPECT_EQ(md->height, 120);
  EXPECT_EQ(md->video_codec, "h264");
  EXPECT_EQ(md->audio_codec, "aac");
  EXPECT_NEAR(md->duration, 2.0, 0.1);

  // The bearer token is nowhere in the file.
  EXPECT_EQ(testing::ReadFile(out).find("SECRET-TOKEN"), std::string::npos);
}

TEST_F(RealRunTest, FailingRun) {
  testing::WriteFile(dir_ / "garbage.mp4", "this is not media");
  QualityProfile q{.name = "low", .width = 160, .height = 120, .video_bitrate = "200k", .audio_bitrate = "64k"};
  auto st = Real().ExecuteWithProgress(Context::Background(), (dir_ / "garbage.mp4").string(),
                                       (dir_ / "out.mp4").string(), {}, nullptr, q);
  ASSERT_FALSE(st);
  // ffmpeg's own last words say why, not only its exit status.
  EXPECT_THAT(st.error().what(), ::testing::StartsWith("FFmpeg execution failed: exit status 1: "));
  // Only the end of the path is compared, because the temporary folder in front of it differs
  // between runs.
  EXPECT_THAT(st.error().what(), ::testing::EndsWith("garbage.mp4: Invalid data found when processing input"));
  // Notices about the progress period are ffmpeg chatter and would crowd out the reason for the
  // failure.
  EXPECT_THAT(st.error().what(), ::testing::Not(::testing::HasSubstr("progress period")));
}

// What a failed run keeps of its standard error: the last message lines,
// trimmed, each cut short, statistics lines left out, bearer tokens masked.
TEST_F(RealRunTest, FailureTextKeepsTheLastMessageLinesMasked) {
  const fs::path script = dir_ / "noisy.sh";
  std::string body = "#!/bin/sh\n";
  // Five message lines are written and the last four are kept, so this one falls out.
  body += "echo 'first line, dropped' >&2\n";
  // The line ends in a bare CR. If CR did not end a line, this text would be joined to the
  // Authorization line that follows.
  body += "printf 'frame=  10 fps=0.0 q=0.0 size=0kB\\r' >&2\n";
  body += "echo '  Authorization: Bearer sekret-123  ' >&2\n";
  body += "echo 'second' >&2\n";
  // At 400 characters this line is over the limit; 300 are kept and "..." is added.
  body += "echo '" + std::string(400, 'x') + "' >&2\n";
  body += "echo 'Conversion failed!' >&2\n";
  body += "exit 1\n";
  testing::WriteFile(script, body);
  // The script is started directly as the ffmpeg binary, so it needs execute permission.
  fs::permissions(script, fs::perms::owner_all);
  auto cfg = std::make_shared<config::Config>();
  cfg->ffmpeg.binary_path = script.string();
  FFmpeg f(cfg, logger::Discard());
  auto st = f.ExecuteCommand(Context::Background(), {"-i", "x"}, nullptr);
  ASSERT_FALSE(st);
  // The kept lines are trimmed and joined with " | " in the order they were written. The token is
  // masked but the words around it stay, so the message still shows which header was printed.
  EXPECT_EQ(st.error().what(), "FFmpeg execution failed: exit status 1: Authorization: Bearer [REDACTED] | second | " +
                                   std::string(300, 'x') + "... | Conversion failed!");
}

TEST_F(RealRunTest, HLSVideoAndMaster) {
  FFmpeg f = Real();
  StreamingConfig s{.enable_hls = true, .segment_time = 1, .hls_version = 6};
  std::vector<QualityProfile> ladder = {
      {.name = "low", .width = 160, .height = 120, .video_bitrate = "200k", .audio_bitrate = "64k"},
  };
  fs::path folder = dir_ / "low";
  fs::create_directories(folder);
  auto args = f.BuildHLSCommand(testutil::Clip(), folder.string(), ladder[0], s, meta_);
  ASSERT_TRUE(args) << args.error().what();
  Progress p;
  auto st = f.ExecuteCommand(Context::Background(), *args, p.Callback<double>());
  ASSERT_TRUE(st) << st.error().what();
  // Segment numbers start at 000 and carry the level's name.
  EXPECT_TRUE(fs::exists(folder / "segment_low_000.ts"));
  std::string playlist = testing::ReadFile(folder / "playlist_low.m3u8");
  // This tag promises players that each segment can be decoded without the others.
  EXPECT_THAT(playlist, HasSubstr("#EXT-X-INDEPENDENT-SEGMENTS"));
  EXPECT_THAT(playlist, HasSubstr("segment_low_000.ts"));

  // Probing the playlist makes ffmpeg open the segments it lists, so this also shows that its
  // entries resolve from the playlist's own folder.
  auto md = f.ExtractMetadata(Context::Background(), (folder / "playlist_low.m3u8").string());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->width, 160);
  EXPECT_EQ(md->video_codec, "h264");
  EXPECT_EQ(md->audio_codec, "aac");
  EXPECT_NEAR(md->duration, 2.0, 0.2);

  ASSERT_TRUE(f.GenerateMasterPlaylist(dir_.path().string(), ladder, s));
  // The expected BANDWIDTH comes from the same helper, for one-second segments, so this comparison
  // pins the layout of the text and not the number.
  EXPECT_EQ(testing::ReadFile(dir_ / "master.m3u8"),
            fmt::format("#EXTM3U\n#EXT-X-VERSION:6\n\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION=160x120,NAME=\"low\"\nplaylist_low.m3u8\n\n",
                        VariantBandwidth(ladder[0], 1)));
}

TEST_F(RealRunTest, AudioOnlyHLS) {
  FFmpeg f = Real();
  // Width and height of zero select an audio-only rendition; the tone has no picture to encode
  // either.
  QualityProfile q{.name = "a64", .width = 0, .height = 0, .video_bitrate = "0k", .audio_bitrate = "64k",
                   .sample_rate = 22050, .channels = 1};
  StreamingConfig s{.enable_hls = true, .segment_time = 1, .playlist_type = "vod"};
  auto args = f.BuildHLSCommand(testutil::Tone(), dir_.path().string(), q, s, meta_);
  ASSERT_TRUE(args) << args.error().what();
  auto st = f.ExecuteCommand(Context::Background(), *args, nullptr);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(fs::exists(dir_ / "segment_a64_000.ts"));
  // The type is configured in lower case, but the HLS tag requires upper case.
  EXPECT_THAT(testing::ReadFile(dir_ / "playlist_a64.m3u8"), HasSubstr("#EXT-X-PLAYLIST-TYPE:VOD"));

  auto md = f.ExtractMetadata(Context::Background(), (dir_ / "playlist_a64.m3u8").string());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->audio_codec, "aac");
  EXPECT_EQ(md->video_codec, "");
  EXPECT_EQ(md->width, 0);
  EXPECT_NEAR(md->duration, 2.0, 0.2);
}

// Both levels are written to one folder, so the level's name at the front of each file is what
// keeps them apart. Stream 0 is the video and stream 1 the audio, and each has its own init file
// and chunks.
TEST_F(RealRunTest, DASHLevelsShareAFolderWithoutOverwriting) {
  FFmpeg f = Real();
  StreamingConfig s{.enable_dash = true, .segment_time = 1};
  QualityProfile low{.name = "low", .width = 160, .height = 120, .video_bitrate = "200k", .audio_bitrate = "64k"};
  QualityProfile mid{.name = "mid", .width = 240, .height = 180, .video_bitrate = "300k", .audio_bitrate = "64k"};
  for (const auto& q : {low, mid}) {
    auto args = f.BuildDASHCommand(testutil::Clip(), dir_.path().string(), q, s, meta_);
    ASSERT_TRUE(args) << args.error().what();
    auto st = f.ExecuteCommand(Context::Background(), *args, nullptr);
    ASSERT_TRUE(st) << st.error().what();
  }
  auto names = Names(dir_.path());
  EXPECT_THAT(names, ::testing::Contains("low_init-stream0.m4s"));
  EXPECT_THAT(names, ::testing::Contains("mid_init-stream0.m4s"));
  EXPECT_THAT(names, ::testing::Contains("low_chunk-stream0-00001.m4s"));
  EXPECT_THAT(names, ::testing::Contains("mid_chunk-stream1-00001.m4s"));
  // Without the prefix the second run would write to this same name and replace the first level's
  // init segment.
  EXPECT_THAT(names, Not(::testing::Contains("init-stream0.m4s")));
  // Catches any other output that lacks a level prefix and could therefore collide.
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("low_") || n.starts_with("mid_") || n.starts_with("manifest_")) << n;
  }

  // Each manifest names its own segments, and still plays at its own size
  // after the other level was written beside it.
  for (const auto& [q, other] : {std::pair{low, mid}, std::pair{mid, low}}) {
    std::string mpd = testing::ReadFile(dir_ / ("manifest_" + q.name + ".mpd"));
    // The manifest keeps the placeholders for the player to fill in: for representation 0 and
    // number 1, the media pattern of "low" becomes low_chunk-stream0-00001.m4s, one of the files
    // checked above.
    EXPECT_THAT(mpd, HasSubstr("initialization=\"" + q.name + "_init-stream$RepresentationID$.m4s\""));
    EXPECT_THAT(mpd, HasSubstr("media=\"" + q.name + "_chunk-stream$RepresentationID$-$Number%05d$.m4s\""));
    EXPECT_THAT(mpd, Not(HasSubstr(other.name + "_")));
    auto md = f.ExtractMetadata(Context::Background(), (dir_ / ("manifest_" + q.name + ".mpd")).string());
    ASSERT_TRUE(md);
    // Had "mid" overwritten the segments of "low", the first manifest would now play at 240x180
    // instead of 160x120.
    EXPECT_EQ(md->width, q.width) << q.name;
    EXPECT_EQ(md->height, q.height) << q.name;
    EXPECT_EQ(md->video_codec, "h264");
    EXPECT_EQ(md->audio_codec, "aac");
  }
}

}  // namespace
}  // namespace tidemill::ffmpeg
