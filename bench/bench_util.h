// Small pieces the side-by-side benchmarks share: the clock they time with,
// running a tool to its end, the median of timed rounds, and s3cmd's
// configuration for a local s3rver.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/s3rver_fixture.h"
#include "support/test_paths.h"

namespace tidemill::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `program` to its end; a failure throws with what it wrote on stderr.
inline void Run(const std::string& program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.err.capture = true;
  auto p = Process::Start(Context::Background(), o);
  if (!p) throw std::runtime_error(p.error().what());
  if (auto st = (*p)->Wait(); !st) throw std::runtime_error(program + ": " + (*p)->stderr_text());
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The seconds one call of `run` takes.
inline double TimeOf(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return Seconds(Clock::now() - start);
}

// The median of `rounds` timed runs, in seconds.
inline double Median(int rounds, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(TimeOf(run));
  return Median(std::move(times));
}

// Writes s3cmd's configuration for `server` into `dir` and returns its path.
// s3cmd reads its keys from a file of its own, never from its arguments.
inline std::string WriteS3cmdConfig(const std::filesystem::path& dir, const testing::S3rver& server) {
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string path = (dir / "s3cfg").string();
  testing::WriteFile(path, std::string("[default]\naccess_key = ") + testing::S3rver::kAccessKey +
                               "\nsecret_key = " + testing::S3rver::kSecretKey + "\nhost_base = " + host +
                               "\nhost_bucket = " + host +
                               "\nuse_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
                               "check_ssl_certificate = False\nprogress_meter = False\n");
  ::chmod(path.c_str(), 0600);
  return path;
}

}  // namespace tidemill::bench
