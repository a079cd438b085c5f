/*
 * Gives callers one queueing interface whether or not work queues exist. QueueingOf picks the
 * implementation: one forwards each enqueue to the matching queue and reduces its answer to a
 * Status, the other refuses every enqueue. Enqueueing only stores work; ProcessNow is the separate
 * nudge that starts a pass. The AI tools check stands apart, and the enqueues here do not call it.
 */
#include "app/title_queueing.h"

#include <utility>

#include "aitools/client.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"

namespace tidemill::app {

namespace {

Status Refuse() { return Fail(Error::Unavailable("work queues cannot take items yet")); }

// A template because the queues may return different item types; the item is dropped and only
// success or the queue's error gets through.
template <class Item>
Status Done(const Item& item) {
  if (!item) return Fail(item.error());
  return Ok();
}

class WorkQueues : public TitleQueueing {
 public:
  // Holds the queue manager strongly, so enqueues work as long as this object lives, but the
  // processor only weakly, so a caller keeping the queueing does not keep a stopped processor
  // alive.
  WorkQueues(std::shared_ptr<queues::QueueManager> queues, std::weak_ptr<queues::QueueProcessor> processor)
      : queues_(std::move(queues)), processor_(std::move(processor)) {}

  Status EnqueueUpload(const std::string& slug, const std::string& track_id, const std::string& job_id) override {
    return Done(queues_->upload().Enqueue(slug, track_id, job_id));
  }
  Status EnqueueAnalyze(const std::string& slug, const std::string& track_id) override {
    return Done(queues_->analyze().Enqueue(slug, track_id));
  }
  Status EnqueueCaption(const std::string& slug, const std::string& track_id,
                        const std::vector<std::string>& languages) override {
    return Done(queues_->caption().Enqueue(slug, track_id, languages));
  }
  Status EnqueueTranscode(const std::string& slug, const std::string& track_id, const std::string& preset,
                          bool upload_after) override {
    return Done(queues_->transcode().Enqueue(slug, track_id, preset, upload_after));
  }
  // The pass runs on a task of the queue processor's own; the caller does
  // not wait for it.
  void ProcessNow() override {
    // Once the processor is gone this does nothing, and items already queued are unaffected.
    if (auto p = processor_.lock()) p->ProcessNowInBackground();
  }

 private:
  const std::shared_ptr<queues::QueueManager> queues_;
  const std::weak_ptr<queues::QueueProcessor> processor_;
};

}  // namespace

Status UnwiredTitleQueueing::EnqueueUpload(const std::string&, const std::string&, const std::string&) {
  return Refuse();
}
Status UnwiredTitleQueueing::EnqueueAnalyze(const std::string&, const std::string&) { return Refuse(); }
Status UnwiredTitleQueueing::EnqueueCaption(const std::string&, const std::string&, const std::vector<std::string>&) {
  return Refuse();
}
Status UnwiredTitleQueueing::EnqueueTranscode(const std::string&, const std::string&, const std::string&, bool) {
  return Refuse();
}

// Never returns null, so callers can enqueue without a check and get a plain refusal instead.
std::shared_ptr<TitleQueueing> QueueingOf(std::shared_ptr<queues::QueueManager> queue_manager,
                                          std::weak_ptr<queues::QueueProcessor> processor) {
  if (!queue_manager) return std::make_shared<UnwiredTitleQueueing>();
  return std::make_shared<WorkQueues>(std::move(queue_manager), std::move(processor));
}

// An empty result means the tools can be used. The switch is tested first, so tools that are off
// give the caller's own wording and are not probed.
std::optional<Error> AIToolsUnavailable(const config::Config& cfg, const std::string& working_dir,
                                        std::string_view disabled) {
  auto ai = aitools::NewClient(cfg.ai_tools, cfg.VYNAPIURL(), aitools::Host{.cwd = working_dir});
  if (!ai->Enabled()) return Error(std::string(disabled));
  if (auto st = ai->Available(); !st) return st.error();
  return std::nullopt;
}

}  // namespace tidemill::app
