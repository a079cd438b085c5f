// A service process that runs jobs one after another is killed with SIGKILL
// at random moments over a log of a few thousand entries; every job it
// answered "completed" before it died must read "completed" to the next
// process, whatever the export log was writing at the kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "fixture.h"
#include "processor/processor.h"

namespace tidemill::processor {
namespace {

using namespace testutil;

constexpr size_t kIdLen = 36;

std::shared_ptr<config::Config> ConfigIn(const fs::path& dir) {
  auto cfg = std::make_shared<config::Config>();
  cfg->storage.local_path = (dir / "data").string();
  cfg->processing.temp_dir = (dir / "temp").string();
  cfg->ffmpeg.binary_path = FakeFFmpeg();
  cfg->ffmpeg.threads = 1;
  cfg->ffmpeg.nice = 0;
  cfg->SetMaxConcurrentJobs(2);
  return cfg;
}

std::unique_ptr<Processor> Open(const fs::path& dir) {
  auto cfg = ConfigIn(dir);
  auto storage = std::make_shared<storage::Storage>(cfg->storage.local_path, cfg->processing.temp_dir,
                                                    logger::Discard());
  return std::make_unique<Processor>(cfg, logger::Discard(), storage);
}

// Runs two-level jobs two at a time and writes the id of each job to `out`
// once its status reads "completed".
[[noreturn]] void Runner(const fs::path& dir, const std::string& input, int out) {
  auto p = Open(dir);
  std::vector<std::string> running;
  while (true) {
    while (running.size() < 2) {
      auto r = Request(input, {Level("a"), Level("b")}, "mp4", {{"fake_write_output", "1"}});
      if (!p->StartJob(r)) _exit(2);
      running.push_back(r.id);
    }
    for (auto it = running.begin(); it != running.end();) {
      const std::string status = StatusOf(*p, *it);
      if (status == "completed") {
        if (::write(out, it->data(), kIdLen) != static_cast<ssize_t>(kIdLen)) _exit(4);
        it = running.erase(it);
      } else if (status == "failed") {
        _exit(3);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

TEST(ExportCrashTest, EveryCompletedJobStaysCompletedAfterAKill) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "data" / "outputs");
  fs::create_directories(dir / "temp");
  const std::string input = (dir / "in.mp4").string();
  testing::WriteFile(input, "");
  // Earlier work, so that every fold of the log rewrites a file of some size.
  {
    std::vector<models::ExportLog> seed(3000);
    for (auto& e : seed) {
      e.id = NewUUID();
      e.job_id = NewUUID();
      e.input_path = "/media/in/seed.mp4";
      e.output_path = "/media/out/" + e.id + ".mp4";
      e.status = "exported";
      e.metadata = {{"preset", "custom"}, {"quality", "a"}};
    }
    ASSERT_TRUE(files::WriteFileAtomic(dir / "data" / "export_logs.json", json::ToFileText(seed)));
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 400000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::vector<std::string> confirmed;
  // Up to 30 kills, as many as the time allows on a slow (sanitizer) or
  // loaded build; each kill checks the whole rule.
  int kills = 0;
  for (int kill = 0; kill < 30; ++kill) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    ++kills;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Runner(dir, input, fds[1]);
    }
    ::close(fds[1]);
    // The kill waits for the first completed job, so it meets the runner at
    // work rather than at its start.
    std::string id(kIdLen, '\0');
    ASSERT_EQ(::read(fds[0], id.data(), kIdLen), static_cast<ssize_t>(kIdLen)) << "no job completed";
    confirmed.push_back(id);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "runner exited on its own with " << WEXITSTATUS(status);
    while (::read(fds[0], id.data(), kIdLen) == static_cast<ssize_t>(kIdLen)) confirmed.push_back(id);
    ::close(fds[0]);

    auto p = Open(dir);
    for (const auto& job : confirmed) {
      ASSERT_EQ(StatusOf(*p, job), "completed") << "kill " << kill << ", job " << job;
    }
  }
  // Each kill waits for one completed job; more than one a kill shows the
  // kills also met the runner between later jobs. How many more depends on
  // the machine's speed (a sanitizer build under load completes about two a
  // kill), so only that floor is asked.
  EXPECT_GE(kills, 10) << "too few kills in the time to say much";
  EXPECT_GT(confirmed.size(), static_cast<size_t>(kills));
}

}  // namespace
}  // namespace tidemill::processor
