#include "queues/job_control.h"

#include "processor/processor.h"

namespace tidemill::queues {

namespace {

class ProcessorJobs final : public JobControl {
 public:
  explicit ProcessorJobs(std::shared_ptr<processor::Processor> p) : p_(std::move(p)) {}

  Status CancelJob(std::string_view job_id) override { return p_->CancelJob(job_id); }
  std::set<std::string> ActiveJobIDs() const override { return p_->ActiveJobIDs(); }
  Status JobOutputReusable(std::string_view job_id) override { return p_->JobOutputReusable(job_id); }
  Status DiscardJobOutput(std::string_view job_id) override { return p_->DiscardJobOutput(job_id); }
  OutputsRemoved CollectStaleOutputs(std::chrono::nanoseconds max_age, const std::set<std::string>& keep) override {
    auto tally = p_->CollectStaleOutputs(max_age, keep);
    return OutputsRemoved{.folders = tally.folders, .bytes = tally.bytes};
  }

 private:
  const std::shared_ptr<processor::Processor> p_;
};

}  // namespace

std::shared_ptr<JobControl> JobsOf(std::shared_ptr<processor::Processor> processor) {
  if (!processor) return nullptr;
  return std::make_shared<ProcessorJobs>(std::move(processor));
}

}  // namespace tidemill::queues
