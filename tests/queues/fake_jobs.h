// A job processor whose jobs are in whatever state a test puts them, for
// queue control tests that need a job to be running, finished or failed on
// cue. Records what queue control asked of it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "queues/job_control.h"

namespace tidemill::queues {

class FakeJobs final : public JobControl {
 public:
  // Job id -> job status word ("processing", "completed", "failed", ...).
  std::map<std::string, std::string> status;
  std::vector<std::string> cancelled;  // every CancelJob call, refused ones too
  std::vector<std::string> discarded;
  std::vector<std::set<std::string>> collected;  // keep sets of CollectStaleOutputs
  OutputsRemoved collect_answer;

  static bool Active(const std::string& s) {
    return s == "pending" || s == "processing" || s == "retrying" || s == "uploading";
  }

  Status CancelJob(std::string_view job_id) override {
    std::lock_guard lock(mu_);
    cancelled.emplace_back(job_id);
    auto it = status.find(std::string(job_id));
    if (it == status.end()) return Fail(Error("job not found"));
    if (!Active(it->second)) return Fail(Error(fmt::format("job cannot be cancelled in status: {}", it->second)));
    it->second = "cancelled";
    return Ok();
  }
  std::set<std::string> ActiveJobIDs() const override {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [id, s] : status) {
      if (Active(s)) out.insert(id);
    }
    return out;
  }
  Status JobOutputReusable(std::string_view job_id) override {
    std::lock_guard lock(mu_);
    auto it = status.find(std::string(job_id));
    if (it == status.end()) return Fail(Error(fmt::format("job not found: {}", job_id)));
    if (it->second != "completed") {
      return Fail(Error(fmt::format("job output is not reusable (status: {})", it->second)));
    }
    return Ok();
  }
  Status DiscardJobOutput(std::string_view job_id) override {
    std::lock_guard lock(mu_);
    discarded.emplace_back(job_id);
    return Ok();
  }
  OutputsRemoved CollectStaleOutputs(std::chrono::nanoseconds, const std::set<std::string>& keep) override {
    std::lock_guard lock(mu_);
    collected.push_back(keep);
    return collect_answer;
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace tidemill::queues
