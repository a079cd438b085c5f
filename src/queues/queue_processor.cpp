#include "queues/queue_processor.h"

#include <algorithm>

namespace tidemill::queues {

QueueProcessor::QueueProcessor(QueueProcessorOptions options)
    : options_(std::move(options)),
      analysis_concurrency_(std::max<int64_t>(1, options_.analysis_concurrency)),
      caption_concurrency_(std::max<int64_t>(1, options_.caption_concurrency)) {}

QueueProcessor::~QueueProcessor() {
  std::jthread loop;
  {
    MutexLock lock(mu_);
    stop_ = true;
    running_ = false;
    loop = std::move(loop_);
  }
  cv_.notify_all();
  // `loop` joins here, outside the lock the loop waits on.
}

void QueueProcessor::Start() {
  MutexLock lock(mu_);
  if (running_ || stop_ || closed_) return;
  running_ = true;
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
  CondLock lock(mu_);
  lock.Wait(cv_, [this] {
    mu_.AssertHeld();
    return stop_;
  });
}

}  // namespace tidemill::queues
