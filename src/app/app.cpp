#include "app/app.h"

#include <utility>

#include "processor/processor.h"
#include "publish/publisher.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "titles/manager.h"

namespace tidemill::app {

App::App(AppServices services)
    : s_(std::move(services)), slug_locks_(std::make_shared<publish::SlugLocks>()) {}

App::~App() {
  // The queue processor's token getter and chapter pusher read this record:
  // it is closed before the members go.
  TitleServices title;
  {
    MutexLock lock(title_mu_);
    title = TitleServices{std::move(title_manager_), std::move(title_queues_), std::move(title_queue_processor_)};
  }
  if (title.queue_processor) title.queue_processor->Close();
}

std::shared_ptr<TitleQueueing> App::titleQueueing() const {
  TitleServices services;
  {
    MutexLock lock(title_mu_);
    if (queueing_override_) return queueing_override_;
    services = TitleServices{title_manager_, title_queues_, title_queue_processor_};
  }
  return QueueingOf(services.queues, services.queue_processor);
}

void App::setTitleQueueing(std::shared_ptr<TitleQueueing> queueing) {
  MutexLock lock(title_mu_);
  queueing_override_ = std::move(queueing);
}

publish::Publisher App::publisher(std::shared_ptr<titles::Manager> manager) const {
  return publish::Publisher(publish::PublisherOptions{
      .manager = std::move(manager),
      .client = s_.vantyr_client,
      .logger = s_.logger,
      .sync_captions =
          [this](const models::TitleProjectMetadata& project, const models::TitleTrack& track,
                 std::string_view token) { return syncTrackCaptionsToVantyr(project, track, token); },
      .token = [this] { return token_.lastAuthToken(); },
      .locks = slug_locks_,
  });
}

std::optional<Error> App::analysisUnavailable(std::string_view disabled) const {
  return AIToolsUnavailable(*s_.config, s_.host.working_dir, disabled);
}

}  // namespace tidemill::app
