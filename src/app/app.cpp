#include "app/app.h"

#include <utility>

#include "processor/processor.h"
#include "publish/publisher.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "titles/manager.h"

namespace tidemill::app {

App::App(AppServices services) : s_(std::move(services)) {}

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

TitleQueueing App::titleQueueing() const {
  TitleServices services = titleServices();
  return QueueingOf(services.queues, services.queue_processor);
}

std::optional<Error> App::analysisUnavailable(std::string_view disabled) const {
  return AIToolsUnavailable(*s_.config, s_.host.working_dir, disabled);
}

}  // namespace tidemill::app
