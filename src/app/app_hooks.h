// The app's side of the publishers and the queue processor: what they ask
// of it, through the interfaces their own packages declare.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "publish/publisher.h"
#include "queues/queue_processor.h"

namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor
namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles

namespace tidemill::app {

class App;

// The remembered token, for the publishers and the queue processor, and the
// route publishers' caption sync on the title services as they stand. Reads
// the app, which closes its queue processor before it goes.
class SessionHooks : public publish::TokenSource, public queues::TokenSource, public publish::CaptionSync {
 public:
  explicit SessionHooks(const App& app) : app_(app) {}
  std::string lastAuthToken() override;
  Status syncCaptions(const publish::Project& project, const publish::Track& track, std::string_view token) override;

 private:
  const App& app_;
};

// The chapter publisher's caption sync, on the title manager it was built
// with and without the title-services lock: it runs on the queue
// processor's tasks, which a reset waits for while it holds that lock.
class ChapterCaptionSync : public publish::CaptionSync {
 public:
  ChapterCaptionSync(const App& app, std::weak_ptr<titles::Manager> manager)
      : app_(app), manager_(std::move(manager)) {}
  Status syncCaptions(const publish::Project& project, const publish::Track& track, std::string_view token) override;

 private:
  const App& app_;
  const std::weak_ptr<titles::Manager> manager_;
};

// The measured durations of the job processor's finished jobs.
class ProcessorJobDurations : public publish::JobDurations {
 public:
  explicit ProcessorJobDurations(std::weak_ptr<processor::Processor> jobs) : jobs_(std::move(jobs)) {}
  std::optional<double> jobDuration(std::string_view job_id) override;

 private:
  const std::weak_ptr<processor::Processor> jobs_;
};

// The queue processor's chapter push after an upload, on a publisher that
// lives as long as the pusher.
class ChapterPush : public queues::ChapterPusher {
 public:
  explicit ChapterPush(std::shared_ptr<publish::Publisher> publisher) : publisher_(std::move(publisher)) {}
  Status pushChapter(std::string_view title_slug, std::string_view track_id) override {
    return publisher_->pushChapterForTrack(title_slug, track_id);
  }

 private:
  const std::shared_ptr<publish::Publisher> publisher_;
};

}  // namespace tidemill::app
