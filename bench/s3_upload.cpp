// Upload throughput of our S3 client against s3cmd, side by side in one run:
// a 200 MiB file put into the same s3rver (started here on a loopback port)
// by each, a few rounds, best time of each. Ours sends 8 MiB parts, 4 at a
// time; s3cmd sends its 15 MiB parts one after another. Prints the ratio of
// the speeds and fails below 1.0. BENCH_PART_MIB and BENCH_CONCURRENCY
// change our part size and parts in flight, for tuning.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "bench_util.h"
#include "base/process.h"
#include "s3/s3_client.h"
#include "support/s3rver_fixture.h"
#include "support/test_paths.h"

namespace {

using namespace tidemill;
using bench::Clock;
using bench::Seconds;

constexpr const char* kBucket = "bench";
constexpr int64_t kSize = 200LL << 20;
constexpr int kRounds = 3;
constexpr double kGoal = 1.0;

bool WriteRandomFile(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 gen(42);
  std::string block(1 << 20, '\0');
  for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(f);
}

double MiBps(double secs) { return static_cast<double>(kSize) / (1 << 20) / secs; }

}  // namespace

int main() {
  auto s3cmd = LookPath("s3cmd");
  if (!s3cmd) {
    std::fprintf(stderr, "s3cmd is missing (scripts/setup.sh installs it): %s\n", s3cmd.error().what().c_str());
    return 1;
  }
  auto server = testing::S3rver::Start({kBucket});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().what().c_str());
    return 1;
  }
  testing::TempDir dir;
  const std::string file = (dir / "upload.bin").string();
  if (!WriteRandomFile(file)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  const std::string s3cfg = bench::WriteS3cmdConfig(dir.path(), **server);

  config::Config cfg;
  cfg.storage.s3.endpoint = (*server)->endpoint();
  cfg.storage.s3.use_ssl = false;
  cfg.storage.s3.region = "us-east-1";
  cfg.storage.s3.access_key_id = testing::S3rver::kAccessKey;
  cfg.storage.s3.secret_access_key = testing::S3rver::kSecretKey;
  cfg.processing.retry_attempts = 1;
  s3::Options opts;
  if (const char* v = std::getenv("BENCH_PART_MIB")) opts.part_size = opts.multipart_threshold = std::atoll(v) << 20;
  if (const char* v = std::getenv("BENCH_CONCURRENCY")) opts.concurrency = std::atoi(v);
  auto client = s3::S3Client::NewS3Client(cfg, logger::Discard(), opts);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().what().c_str());
    return 1;
  }

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto r = (*client)->UploadFile(Context::Background(), file, kBucket, "ours/upload.bin", {{"job_id", "bench"}});
    if (!r) {
      std::fprintf(stderr, "our upload failed: %s\n", r.error().what().c_str());
      return 1;
    }
    const double t_ours = Seconds(Clock::now() - start);
    ours = std::min(ours, t_ours);

    start = Clock::now();
    ProcessOptions p;
    p.program = *s3cmd;
    p.args = {"-c", s3cfg, "--quiet", "--no-guess-mime-type", "put", file, "s3://bench/theirs/upload.bin"};
    p.err.capture = true;
    auto st = RunProcess(Context::Background(), p);
    if (!st) {
      std::fprintf(stderr, "s3cmd failed: %s\n", st.error().what().c_str());
      return 1;
    }
    const double t_theirs = Seconds(Clock::now() - start);
    theirs = std::min(theirs, t_theirs);
    std::printf("round %d: ours %.2f s, s3cmd %.2f s\n", round + 1, t_ours, t_theirs);
  }
  const double ratio = theirs / ours;
  std::printf("s3 upload of 200 MiB: ours %.2f s (%.0f MiB/s), s3cmd %.2f s (%.0f MiB/s)\n", ours, MiBps(ours), theirs,
              MiBps(theirs));
  std::printf("s3 upload vs s3cmd: %.2fx (goal >= %.1f): %s\n", ratio, kGoal, ratio >= kGoal ? "ok" : "SHORT");
  return ratio >= kGoal ? 0 : 1;
}
