// Answer times of the job API of the built tidemill, started in a temporary
// folder with a config file whose ffmpeg is the tests' stand-in (a job runs
// it, gets no output and goes through its retries in the background, as a
// busy service's jobs would while the API answers). Over one keep-alive
// connection, one request at a time:
//   - 1,000 job submissions (POST /api/v1/transcode, a JSON body naming an
//     existing file);
//   - 50 listings of those jobs (GET /api/v1/jobs);
//   - on a second instance whose export log holds 50,000 entries, 50 reads
//     of its first page (GET /api/v1/exports) and 50 of one job's entries.
// Prints p50 and p99 of each, one line each; there is no goal. Skips, with
// a line saying so, when the build does not serve the job routes yet.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "base/uuid.h"
#include "models/job.h"
#include "service.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"

#if !defined(TIDEMILL_BINARY) || !defined(TIDEMILL_FAKE_FFMPEG)
#error "TIDEMILL_BINARY and TIDEMILL_FAKE_FFMPEG must name the built executable and the ffmpeg stand-in"
#endif

namespace {

using namespace tidemill;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Service;
using bench::Timings;

// The service on the ffmpeg stand-in, quiet but for errors.
std::string JobApiConfig() {
  return fmt::format("host: 127.0.0.1\n"
                     "port: 0\n"
                     "log_level: error\n"
                     "storage:\n  local_path: {{data}}\n"
                     "processing:\n  temp_dir: {{temp}}\n"
                     "ffmpeg:\n  binary_path: {}\n"
                     "titles_root: {{titles}}\n",
                     TIDEMILL_FAKE_FFMPEG);
}

constexpr int kJobs = 1000;
constexpr int kCalls = 50;
constexpr int kExportEntries = 50000;
constexpr int kEntriesPerJob = 5;

std::string Expect(const httplib::Result& res, int status, const std::string& what) {
  if (!res) throw std::runtime_error(what + ": " + httplib::to_string(res.error()));
  if (res->status != status) {
    throw std::runtime_error(fmt::format("{}: answered {} (want {}): {}", what, res->status, status,
                                         res->body.substr(0, 300)));
  }
  return res->body;
}

size_t ListLength(const std::string& body, const char* key) {
  const auto doc = nlohmann::json::parse(body);
  return doc.at(key).is_array() ? doc.at(key).size() : 0;
}

// An export log of `kExportEntries` entries of finished jobs, in the
// service's own file form.
void WriteExportLog(const fs::path& data, std::string& some_job) {
  std::vector<models::ExportLog> logs;
  logs.reserve(kExportEntries);
  const Time start = Time::Now().Add(-std::chrono::hours(24 * 30));
  const char* qualities[kEntriesPerJob] = {"1080p", "720p", "480p", "360p", "master"};
  for (int i = 0; i < kExportEntries / kEntriesPerJob; ++i) {
    const std::string job = NewUUID();
    if (i == kExportEntries / kEntriesPerJob / 2) some_job = job;
    const Time began = start.Add(std::chrono::seconds(i * 60));
    const Time ended = began.Add(std::chrono::seconds(45));
    for (int q = 0; q < kEntriesPerJob; ++q) {
      models::ExportLog e;
      e.id = NewUUID();
      e.job_id = job;
      e.input_path = fmt::format("/srv/media/in/title-{}/chapter.mp4", i);
      e.output_path = fmt::format("{}/outputs/{}/{}/playlist_{}.m3u8", data.string(), job, qualities[q], qualities[q]);
      e.format = "hls";
      e.quality = qualities[q];
      e.size = 1000000 + i * 7 + q;
      e.duration = 612.5;
      e.checksum = fmt::format("{:032x}", i * 31 + q);
      e.status = i % 3 == 0 ? "exported" : "uploaded";
      if (e.status == "uploaded") {
        e.s3_location = fmt::format("s3://media/titles/{}/{}/playlist_{}.m3u8", job, qualities[q], qualities[q]);
        e.uploaded_at = ended.Add(std::chrono::seconds(30));
      }
      e.created_at = ended;
      e.exported_at = ended;
      e.processing_started_at = began;
      e.processing_ended_at = ended;
      e.processing_duration = 45;
      e.metadata = {{"preset", "good"}, {"export_id", e.id}};
      logs.push_back(std::move(e));
    }
  }
  if (auto st = files::WriteFileAtomic(data / "export_logs.json", json::ToFileText(logs)); !st) {
    throw std::runtime_error(st.error().what());
  }
}

// 1,000 submissions, then listings of those jobs.
void JobRoutes() {
  Service svc(JobApiConfig());
  const fs::path input = svc.folder() / "chapter.mp4";
  testing::WriteFile(input, "not really a clip: the stand-in ffmpeg never reads it");
  const std::string body = nlohmann::json{{"input_paths", {input.string()}}, {"format", "mp4"}}.dump();

  // One call first: it opens the connection and tells whether this build
  // serves the job routes at all.
  auto probe = svc.client().Get("/api/v1/jobs");
  if (probe && probe->status == 404) {
    std::printf("job API: skipped: GET /api/v1/jobs answers 404 (this build serves no job routes)\n");
    return;
  }
  Expect(probe, 200, "GET /api/v1/jobs");
  Timings submit;
  for (int i = 0; i < kJobs; ++i) {
    const auto t0 = Clock::now();
    auto res = svc.client().Post("/api/v1/transcode", body, "application/json");
    submit.Add(Clock::now() - t0);
    Expect(res, 202, "POST /api/v1/transcode");
  }
  std::printf("POST /api/v1/transcode, %d submissions: %s\n", kJobs, submit.Text().c_str());
  std::fflush(stdout);

  Timings list;
  std::string last;
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    auto res = svc.client().Get("/api/v1/jobs");
    list.Add(Clock::now() - t0);
    last = Expect(res, 200, "GET /api/v1/jobs");
  }
  // What the jobs were doing meanwhile, from the last answer.
  std::map<std::string, int> statuses;
  const auto doc = nlohmann::json::parse(last);
  if (doc.at("jobs").is_array()) {
    for (const auto& j : doc.at("jobs")) ++statuses[j.value("status", std::string("?"))];
  }
  std::string mix;
  for (const auto& [status, n] : statuses) mix += fmt::format("{}{} {}", mix.empty() ? "" : ", ", n, status);
  std::printf("GET /api/v1/jobs with %zu jobs (%s), %d calls, %zu bytes: %s\n", ListLength(last, "jobs"),
              mix.c_str(), kCalls, last.size(), list.Text().c_str());
  std::fflush(stdout);
}

// Reads of a large export log, on an instance of its own so that the log's
// jobs do not join the listing above.
void ExportRoutes() {
  std::string some_job;
  Service svc(JobApiConfig(), [&](const fs::path& data) { WriteExportLog(data, some_job); });
  struct Case {
    std::string what;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"GET /api/v1/exports (first page of 20)", "/api/v1/exports"},
      {"GET /api/v1/exports?job_id= (one job's 5)", "/api/v1/exports?job_id=" + some_job},
  };
  for (const auto& c : cases) {
    auto probe = svc.client().Get(c.target);
    if (probe && probe->status == 404) {
      std::printf("%s: skipped: answers 404 (this build serves no export routes)\n", c.what.c_str());
      continue;
    }
    Expect(probe, 200, c.what);
    Timings t;
    size_t rows = 0;
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = Clock::now();
      auto res = svc.client().Get(c.target);
      t.Add(Clock::now() - t0);
      rows = ListLength(Expect(res, 200, c.what), "logs");
    }
    std::printf("%s with %d entries, %d calls, %zu rows: %s\n", c.what.c_str(), kExportEntries, kCalls, rows,
                t.Text().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  try {
    JobRoutes();
    ExportRoutes();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "job API bench: %s\n", e.what());
    return 1;
  }
}
