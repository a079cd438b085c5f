// Shared pieces of the ffmpeg tests: an FFmpeg over a chosen configuration,
// media fixtures made at test time with lavfi, and the fake ffmpeg script.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// 4 s of 320x240 moving picture under heavy noise at 29.97 fps with stereo
// noise (AAC 256k): no level of ours can encode it below its rate cap.
inline const std::string& NoisyClip() {
  static const std::string path = MakeFixture(
      "noisy.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001:duration=4,noise=alls=80:allf=t",
                    "-f", "lavfi", "-i", "anoisesrc=duration=4:sample_rate=48000", "-ac", "2", "-c:v", "libx264",
                    "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "256k",
                    "-shortest"});
  return path;
}

// 2 s of 160x120 test picture at 60 fps with a tone.
inline const std::string& Clip60() {
  static const std::string path = MakeFixture(
      "clip60.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=60:duration=2", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-shortest"});
  return path;
}

// Runs ffprobe with `args` and returns what it printed on standard output.
inline std::string Probe(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error"});
  ProcessOptions o;
  o.program = "ffprobe";
  o.args = args;
  o.out.capture = true;
  o.err.capture = true;
  auto p = Process::Start(Context::Background(), o);
  if (!p) throw std::runtime_error("cannot start ffprobe: " + p.error().what());
  if (auto st = (*p)->Wait(); !st) throw std::runtime_error("ffprobe: " + (*p)->stderr_text());
  return (*p)->stdout_text();
}

// For each of `files`, read one after the other as a single stream, the
// seconds from the first packet of `stream` ("v:0", "a:0") that starts in it
// to the end of its last (0 for a file without one, such as an
// initialisation segment). One ffprobe run reads them all.
inline std::vector<double> SegmentSpans(const std::vector<std::string>& files, const std::string& stream) {
  std::string joined = "concat:";
  std::vector<double> ends;  // byte offset where each file ends
  double offset = 0;
  for (const auto& f : files) {
    if (f.find('|') != std::string::npos) throw std::runtime_error("'|' in " + f);
    joined += (joined.size() > 7 ? "|" : "") + f;
    offset += static_cast<double>(std::filesystem::file_size(f));
    ends.push_back(offset);
  }
  std::string csv = Probe({"-select_streams", stream, "-show_entries", "packet=pts_time,duration_time,pos", "-of",
                           "csv=p=0", joined});
  std::vector<double> first(files.size(), 0), last(files.size(), 0);
  std::vector<bool> any(files.size(), false);
  std::istringstream in(csv);
  size_t i = files.size();
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string pts, dur, pos;
    if (!std::getline(fields, pts, ',') || !std::getline(fields, dur, ',') || !std::getline(fields, pos, ',')) continue;
    if (pts == "N/A" || dur == "N/A") continue;
    // Audio frames after the first of a PES packet have no position of
    // their own: they lie where the one before them does.
    if (pos != "N/A" && !pos.empty()) {
      i = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), std::stod(pos)) - ends.begin());
    }
    if (i >= files.size()) continue;
    double start = std::stod(pts), end = start + std::stod(dur);
    first[i] = any[i] ? std::min(first[i], start) : start;
    last[i] = any[i] ? std::max(last[i], end) : end;
    any[i] = true;
  }
  std::vector<double> spans;
  for (size_t f = 0; f < files.size(); ++f) spans.push_back(last[f] - first[f]);
  return spans;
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
