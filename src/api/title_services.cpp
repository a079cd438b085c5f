// The lazy start of the title services on the server: the title manager, the
// queue manager and the queue processor, built together under the
// title-services lock.
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "aitools/client.h"
#include "api/server.h"
#include "config/paths.h"
#include "http/multipart.h"
#include "processor/processor.h"
#include "publish/publisher.h"
#include "titles/manager.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"

namespace tidemill::api {

Status Server::initTitleServices() {
  MutexLock lock(title_mu_);
  if (title_manager_ && title_queues_ && title_queue_processor_) return Ok();
  return buildTitleServicesLocked();
}

Server::TitleServices Server::titleServices() const {
  MutexLock lock(title_mu_);
  return TitleServices{title_manager_, title_queues_, title_queue_processor_};
}

// The publisher behind the queue processor's chapter pusher: the last step of
// a track's way to the platform after its upload. Reads nothing of the title
// services through the server (the pusher runs on the processor's tasks,
// which a reset waits for while it holds the title-services lock).
publish::PublisherOptions Server::chapterPublisherOptions() const {
  std::weak_ptr<titles::Manager> manager = title_manager_;
  std::weak_ptr<processor::Processor> jobs = processor;
  return publish::PublisherOptions{
      .manager = title_manager_,
      .client = vantyr_client,
      .logger = logger,
      .sync_captions =
          [this, manager](const models::TitleProjectMetadata& project, const models::TitleTrack& track,
                          std::string_view token) -> Status {
            auto m = manager.lock();
            if (!m) return Fail("caption sync not configured");
            return syncTrackCaptionsToVantyr(*m, project, track, token);
          },
      .job_duration = [jobs](std::string_view job_id) -> std::optional<double> {
        auto p = jobs.lock();
        if (!p) return std::nullopt;
        auto status = p->GetDetailedJobStatus(job_id);
        if (!status) return std::nullopt;
        return status->duration_seconds;
      },
      // The server closes its queue processor before it goes.
      .token = [this] { return last_auth_token(); },
  };
}

Status Server::buildTitleServicesLocked() {
  const std::string root = config->titles_root;
  auto manager = titles::NewManager(root, logger, dirs);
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
  http::RemoveStaleUploadTemps(root);
  title_queues_ = std::move(*queue_manager);
  // Clearing a title's local files spares the tracks with queue work live.
  title_manager_->SetLiveTracks([weak = std::weak_ptr<queues::QueueManager>(title_queues_)](const std::string& slug) {
    std::set<std::string> live;
    auto q = weak.lock();
    if (!q) return live;
    auto add = [&](const auto& items) {
      for (const auto& i : items) {
        if (i.title_slug == slug && (i.status == models::kQueuePending || i.status == models::kQueueProcessing)) {
          live.insert(i.track_id);
        }
      }
    };
    add(q->transcode().List());
    add(q->upload().List());
    add(q->analyze().List());
    add(q->caption().List());
    return live;
  });
  // Clearing a title's local files spares the folders of jobs still running.
  if (processor) {
    title_manager_->SetActiveJobs([weak = std::weak_ptr<processor::Processor>(processor)] {
      auto p = weak.lock();
      return p ? p->ActiveJobIDs() : std::set<std::string>{};
    });
  }

  auto ai = aitools::NewClient(config->ai_tools, config->VYNAPIURL(), aitools::Host{.cwd = host.working_dir});
  queues::QueueProcessorOptions options;
  options.manager = title_manager_;
  options.queues = title_queues_;
  options.processor = processor;
  options.presets = preset_manager;
  options.ai_tools = std::move(ai);
  options.analysis_concurrency = config->ai_tools.max_concurrent;
  options.caption_concurrency = 1;
  // The server closes its queue processor before it goes (a closed one
  // never calls the getter again), so the getter may hold on to it.
  options.token = [this] { return last_auth_token(); };
  options.push_chapter = publish::ChapterPusherOf(std::make_shared<publish::Publisher>(chapterPublisherOptions()));
  options.logger = logger;
  title_queue_processor_ = std::make_shared<queues::QueueProcessor>(std::move(options));
  title_queue_processor_->ApplyCaptionsConfig(config->captions);
  title_queue_processor_->SetRetention(std::chrono::hours(config->processing.processed_retention_hours),
                                    std::chrono::hours(config->processing.output_retention_hours));
  title_queue_processor_->Start();
  return Ok();
}

}  // namespace tidemill::api
