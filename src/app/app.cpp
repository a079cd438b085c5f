/*
 * Holds the services the use cases share and hands out what is built on them, such as publishers
 * and work queues. The title handles are moved or copied under title_mu_ and used after it is
 * released. The hook classes at the end let publishing and queue code call back into App or the
 * job processor.
 */
#include "app/app.h"

#include "app/app_hooks.h"

#include <utility>

#include "processor/processor.h"
#include "publish/publisher.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "titles/manager.h"

namespace tidemill::app {

App::App(AppServices services)
    : s_(std::move(services)),
      slug_locks_(std::make_shared<publish::SlugLocks>()),
      hooks_(std::make_shared<SessionHooks>(*this)) {}

App::~App() {
  // The queue processor's token source and chapter pusher read this record:
  // it is closed before the members go.
  TitleServices title;
  {
    MutexLock lock(title_mu_);
    // Moving leaves the members null; the snapshot drops its handles when this body ends, while
    // token_ and hooks_ still exist.
    title = TitleServices{std::move(title_manager_), std::move(title_queues_), std::move(title_queue_processor_)};
  }
  if (title.queue_processor) title.queue_processor->Close();
}

void App::endTitleWork(std::chrono::milliseconds limit) {
  std::shared_ptr<queues::QueueProcessor> processor;
  {
    MutexLock lock(title_mu_);
    // The copy keeps the processor alive through Shutdown even if the member is replaced
    // meanwhile.
    processor = title_queue_processor_;
  }
  // Outside the lock: a pass under way may need it (the chapter pusher).
  if (processor) processor->Shutdown(limit);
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

// The publisher shares ownership of hooks_, which keeps the hooks alive but not the App they refer
// to, so it must not outlive this App.
publish::Publisher App::publisher(std::shared_ptr<titles::Manager> manager) const {
  return publish::Publisher(publish::PublisherOptions{
      .manager = std::move(manager),
      .client = s_.vantyr_client,
      .logger = s_.logger,
      .sync_captions = hooks_,
      .token = hooks_,
      .locks = slug_locks_,
  });
}

std::optional<Error> App::analysisUnavailable(std::string_view disabled) const {
  return AIToolsUnavailable(*s_.config, s_.host.working_dir, disabled);
}

std::string SessionHooks::lastAuthToken() { return app_.session_token().lastAuthToken(); }

Status SessionHooks::syncCaptions(const publish::Project& project, const publish::Track& track,
                                  std::string_view token) {
  return app_.syncTrackCaptionsToVantyr(project, track, token);
}

Status ChapterCaptionSync::syncCaptions(const publish::Project& project, const publish::Track& track,
                                        std::string_view token) {
  // The strong pointer holds the manager for the whole sync. Passing it picks the overload that
  // does not take title_mu_, which a reset holds while stopping the queue processor.
  auto m = manager_.lock();
  if (!m) return Fail("caption sync not configured");
  return app_.syncTrackCaptionsToVantyr(*m, project, track, token);
}

std::optional<double> ProcessorJobDurations::jobDuration(std::string_view job_id) {
  auto p = jobs_.lock();
  if (!p) return std::nullopt;
  auto status = p->GetDetailedJobStatus(job_id);
  // A failed lookup and a vanished processor give the same empty answer.
  if (!status) return std::nullopt;
  return status->duration_seconds;
}

}  // namespace tidemill::app
