// The start of the title services: the title manager, the queue manager and
// the queue processor, built together under the title-services lock.
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "aitools/client.h"
#include "app/app.h"
#include "app/app_hooks.h"
#include "config/paths.h"
#include "base/files.h"
#include "processor/processor.h"
#include "publish/publisher.h"
#include "titles/manager.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"

namespace tidemill::app {

Status App::initTitleServices() {
  MutexLock lock(title_mu_);
  if (title_manager_ && title_queues_ && title_queue_processor_) return Ok();
  return buildTitleServicesLocked();
}

TitleServices App::titleServices() const {
  MutexLock lock(title_mu_);
  return TitleServices{title_manager_, title_queues_, title_queue_processor_};
}

Result<TitleServices> App::startedTitleServices() {
  if (auto st = initTitleServices(); !st) return Fail(st.error());
  // A reset that failed to build them again leaves none.
  if (TitleServices services = titleServices(); services.manager) return services;
  return Fail(Error("title services are not available"));
}

// The publisher behind the queue processor's chapter pusher: the last step of
// a track's way to the platform after its upload. Reads nothing of the title
// services through the app (the pusher runs on the processor's tasks,
// which a reset waits for while it holds the title-services lock).
publish::PublisherOptions App::chapterPublisherOptions() const {
  return publish::PublisherOptions{
      .manager = title_manager_,
      .client = s_.vantyr_client,
      .logger = s_.logger,
      .sync_captions = std::make_shared<ChapterCaptionSync>(*this, title_manager_),
      .job_duration = std::make_shared<ProcessorJobDurations>(s_.processor),
      // The app closes its queue processor before it goes.
      .token = hooks_,
  };
}

Status App::buildTitleServicesLocked() {
  const std::string root = s_.config->titles_root;
  auto manager = titles::NewManager(root, s_.logger, s_.dirs, stop_);
  if (!manager) {
    if (config::IsPathUnavailable(manager.error())) {
      return Fail(Error::WrapText(fmt::format("cannot use project folder {} yet. Connect the network drive or mount, "
                                              "then try again: {}",
                                              root, manager.error().what()),
                                  manager.error()));
    }
    return Fail(manager.error());
  }
  auto queue_manager = queues::NewQueueManager(root);
  if (!queue_manager) return Fail(queue_manager.error());
  // What a killed service left half done is finished or undone before any
  // route can write.
  (*manager)->RecoverInterruptedWrites();
  title_manager_ = std::move(*manager);
  // Cover uploads stream into the titles root; a service killed mid-upload
  // left its temporary file there; no title route reads a form before the
  // services exist.
  files::RemoveStaleUploadTemps(root);
  title_queues_ = std::move(*queue_manager);
  // Clearing a title's local files spares the tracks with queue work live.
  title_manager_->SetLiveTracks([weak = std::weak_ptr<queues::QueueManager>(title_queues_)](const std::string& slug) {
    auto q = weak.lock();
    return q ? q->LiveTrackIDs(slug) : std::set<std::string>{};
  });
  // Clearing a title's local files spares the folders of jobs still running.
  if (s_.processor) {
    title_manager_->SetActiveJobs([weak = std::weak_ptr<processor::Processor>(s_.processor)] {
      auto p = weak.lock();
      return p ? p->ActiveJobIDs() : std::set<std::string>{};
    });
  }

  auto ai = aitools::NewClient(s_.config->ai_tools, s_.config->VYNAPIURL(), aitools::Host{.cwd = s_.host.working_dir});
  queues::QueueProcessorOptions options;
  options.manager = title_manager_;
  options.queues = title_queues_;
  options.processor = s_.processor;
  options.presets = s_.preset_manager;
  options.ai_tools = std::move(ai);
  options.analysis_concurrency = s_.config->ai_tools.max_concurrent;
  options.caption_concurrency = 1;
  // The app closes its queue processor before it goes (a closed one never
  // asks for the token again), so the processor may hold on to the hooks.
  options.token = hooks_;
  options.push_chapter = std::make_shared<ChapterPush>(std::make_shared<publish::Publisher>(chapterPublisherOptions()));
  options.logger = s_.logger;
  title_queue_processor_ = std::make_shared<queues::QueueProcessor>(std::move(options));
  title_queue_processor_->ApplyCaptionsConfig(s_.config->captions);
  title_queue_processor_->SetRetention(std::chrono::hours(s_.config->processing.processed_retention_hours),
                                    std::chrono::hours(s_.config->processing.output_retention_hours));
  title_queue_processor_->Start();
  return Ok();
}

}  // namespace tidemill::app
