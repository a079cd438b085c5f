// Shared pieces of the ffmpeg tests: an FFmpeg over a chosen configuration,
// media fixtures made at test time with lavfi, and the fake ffmpeg script.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/process.h"
#include "config/config.h"
#include "ffmpeg/ffmpeg.h"
#include "logger/logger.h"
#include "support/test_paths.h"

namespace tidemill::ffmpeg::testutil {

struct Settings {
  std::string binary = "ffmpeg";
  int64_t threads = 2;
  std::string preset = "fast";
  int64_t max_jobs = 1;
  int64_t nice = 0;
};

inline std::shared_ptr<config::Config> MakeConfig(const Settings& s) {
  auto cfg = std::make_shared<config::Config>();
  cfg->ffmpeg.binary_path = s.binary;
  cfg->ffmpeg.threads = s.threads;
  cfg->ffmpeg.preset = s.preset;
  cfg->ffmpeg.nice = s.nice;
  cfg->SetMaxConcurrentJobs(s.max_jobs);
  return cfg;
}

// 8 logical processors, so thread counts do not depend on the machine.
inline FFmpeg MakeFFmpeg(const Settings& s, logger::Logger log = nullptr) {
  return FFmpeg(MakeConfig(s), log ? log : logger::Discard(), 8);
}

// Folder for the fixtures of this test binary, removed at exit.
inline const testing::TempDir& FixtureDir() {
  static testing::TempDir dir;
  return dir;
}

inline std::string MakeFixture(const std::string& name, std::vector<std::string> args) {
  std::filesystem::path out = FixtureDir() / name;
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error"});
  args.insert(args.end(), {"-y", out.string()});
  ProcessOptions o;
  o.program = "ffmpeg";
  o.args = args;
  o.err.capture = true;
  auto p = Process::Start(Context::Background(), o);
  if (!p) throw std::runtime_error("cannot start ffmpeg: " + p.error().what());
  if (auto st = (*p)->Wait(); !st) throw std::runtime_error("fixture " + name + ": " + (*p)->stderr_text());
  return out.string();
}

// 2 s of 320x240 test picture (H.264) with a 440 Hz tone (AAC).
inline const std::string& Clip() {
  static const std::string path = MakeFixture(
      "clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-shortest"});
  return path;
}

// 2 s of a 440 Hz tone (AAC), no picture.
inline const std::string& Tone() {
  static const std::string path =
      MakeFixture("tone.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"});
  return path;
}

// An executable copy of tests/support/fake_ffmpeg.sh.
inline const std::string& FakeFFmpeg() {
  static const std::string path = [] {
    std::filesystem::path dst = FixtureDir() / "fake_ffmpeg";
    std::filesystem::copy_file(testing::SourceDir() / "tests/support/fake_ffmpeg.sh", dst,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(dst.c_str(), 0755);
    return dst.string();
  }();
  return path;
}

}  // namespace tidemill::ffmpeg::testutil
