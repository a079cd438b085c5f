#include "queues/queue_processor.h"

#include <algorithm>

#include "queues/queue_manager.h"

namespace tidemill::queues {

namespace {

constexpr auto kCleanupEvery = std::chrono::minutes(30);

}  // namespace

QueueProcessor::QueueProcessor(QueueProcessorOptions options)
    : options_(std::move(options)),
      jobs_(options_.jobs ? options_.jobs : JobsOf(options_.processor)),
      analysis_concurrency_(std::max<int64_t>(1, options_.analysis_concurrency)),
      caption_concurrency_(std::max<int64_t>(1, options_.caption_concurrency)) {}

QueueProcessor::~QueueProcessor() {
  std::jthread loop;
  std::jthread first_cleanup;
  {
    MutexLock lock(mu_);
    stop_ = true;
    running_ = false;
    loop = std::move(loop_);
    first_cleanup = std::move(first_cleanup_);
  }
  cv_.notify_all();
  // Both join here, outside the lock the loop waits on.
}

void QueueProcessor::Start() {
  {
    MutexLock lock(mu_);
    if (running_ || starting_ || stop_ || closed_) return;
    starting_ = true;
  }
  // Outside the lock: recovery writes queues and tracks.
  RecoverInterruptedQueueItems();
  MutexLock lock(mu_);
  starting_ = false;
  if (stop_ || closed_) return;
  running_ = true;
  first_cleanup_ = std::jthread([this] { collectGarbage(); });
  loop_ = std::jthread([this] { loop(); });
}

void QueueProcessor::Stop() {
  {
    MutexLock lock(mu_);
    if (!running_) return;
    stop_ = true;
    running_ = false;
  }
  cv_.notify_all();
}

void QueueProcessor::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    stop_ = true;
    running_ = false;
  }
  cv_.notify_all();
}

bool QueueProcessor::running() const {
  MutexLock lock(mu_);
  return running_;
}

bool QueueProcessor::stop_requested() const {
  MutexLock lock(mu_);
  return stop_;
}

std::string QueueProcessor::token() const {
  MutexLock lock(mu_);
  if (closed_ || !options_.token) return std::string();
  return options_.token();
}

void QueueProcessor::ApplyCaptionsSettings(const config::CaptionsConfig& captions) {
  MutexLock lock(mu_);
  captions_ = captions;
}

config::CaptionsConfig QueueProcessor::captions_settings() const {
  MutexLock lock(mu_);
  return captions_;
}

void QueueProcessor::SetRetention(std::chrono::hours processed, std::chrono::hours outputs) {
  MutexLock lock(mu_);
  processed_retention_ = processed;
  output_retention_ = outputs;
}

std::chrono::hours QueueProcessor::processed_retention() const {
  MutexLock lock(mu_);
  return processed_retention_;
}

std::chrono::hours QueueProcessor::output_retention() const {
  MutexLock lock(mu_);
  return output_retention_;
}

void QueueProcessor::loop() {
  while (true) {
    {
      CondLock lock(mu_);
      if (lock.WaitFor(cv_, kCleanupEvery, [this] {
            mu_.AssertHeld();
            return stop_;
          })) {
        return;
      }
    }
    collectGarbage();
  }
}

}  // namespace tidemill::queues
