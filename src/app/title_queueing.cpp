#include "app/title_queueing.h"

#include "aitools/client.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"

namespace tidemill::app {

TitleQueueing UnwiredTitleQueueing() {
  auto refuse = [] { return Fail(Error::Unavailable("work queues cannot take items yet")); };
  return TitleQueueing{
      .EnqueueUpload = [refuse](const std::string&, const std::string&, const std::string&) { return refuse(); },
      .EnqueueAnalyze = [refuse](const std::string&, const std::string&) { return refuse(); },
      .EnqueueCaption = [refuse](const std::string&, const std::string&,
                                 const std::vector<std::string>&) { return refuse(); },
      .EnqueueTranscode = [refuse](const std::string&, const std::string&, const std::string&,
                                   bool) { return refuse(); },
      .ProcessNow = {},
  };
}

TitleQueueing QueueingOf(std::shared_ptr<queues::QueueManager> queue_manager,
                         std::weak_ptr<queues::QueueProcessor> processor) {
  if (!queue_manager) return UnwiredTitleQueueing();
  auto done = [](const auto& item) -> Status {
    if (!item) return Fail(item.error());
    return Ok();
  };
  return TitleQueueing{
      .EnqueueUpload =
          [queue_manager, done](const std::string& slug, const std::string& track_id, const std::string& job_id) {
            return done(queue_manager->upload().Enqueue(slug, track_id, job_id));
          },
      .EnqueueAnalyze = [queue_manager, done](const std::string& slug,
                                              const std::string& track_id) {
        return done(queue_manager->analyze().Enqueue(slug, track_id));
      },
      .EnqueueCaption =
          [queue_manager, done](const std::string& slug, const std::string& track_id,
                                const std::vector<std::string>& languages) {
            return done(queue_manager->caption().Enqueue(slug, track_id, languages));
          },
      .EnqueueTranscode =
          [queue_manager, done](const std::string& slug, const std::string& track_id, const std::string& preset,
                                bool upload_after) {
            return done(queue_manager->transcode().Enqueue(slug, track_id, preset, upload_after));
          },
      // The pass runs on a task of the queue processor's own; the answer
      // does not wait for it.
      .ProcessNow =
          [processor] {
            if (auto p = processor.lock()) p->ProcessNowInBackground();
          },
  };
}

std::optional<Error> AIToolsUnavailable(const config::Config& cfg, const std::string& working_dir,
                                        std::string_view disabled) {
  auto ai = aitools::NewClient(cfg.ai_tools, cfg.VYNAPIURL(), aitools::Host{.cwd = working_dir});
  if (!ai->Enabled()) return Error(std::string(disabled));
  if (auto st = ai->Available(); !st) return st.error();
  return std::nullopt;
}

}  // namespace tidemill::app
