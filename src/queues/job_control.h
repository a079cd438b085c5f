// What queue control asks of the job processor: cancel a job, the active
// jobs, whether a job's output can be published again, and the removal of
// job folders. The service hands in the job processor itself (JobsOf);
// tests hand in jobs that fail or stall on cue.
//
// Thread-safety: implementations are called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor

namespace tidemill::queues {

struct OutputsRemoved {
  int64_t folders = 0;
  int64_t bytes = 0;
};

class JobControl {
 public:
  virtual ~JobControl() = default;
  // Errors: "job not found", "job cannot be cancelled in status: %s".
  virtual Status CancelJob(std::string_view job_id) = 0;
  virtual std::set<std::string> ActiveJobIDs() const = 0;
  // Ok only for the whole output of a completed job.
  virtual Status JobOutputReusable(std::string_view job_id) = 0;
  virtual Status DiscardJobOutput(std::string_view job_id) = 0;
  // Removes job folders at least `max_age` old, sparing active jobs and
  // `keep`.
  virtual OutputsRemoved CollectStaleOutputs(std::chrono::nanoseconds max_age, const std::set<std::string>& keep) = 0;
};

// The job processor as queue control sees it; null for a null processor.
std::shared_ptr<JobControl> JobsOf(std::shared_ptr<processor::Processor> processor);

}  // namespace tidemill::queues
