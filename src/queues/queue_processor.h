// The background worker of the four persistent queues. Built only when the
// title services start; never restarted after a stop (a new one is built).
// Its loop runs on a task of its own from Start until the stop signal is
// raised; the queue passes, progress copies and retention clean-up join the
// loop with the queue operations.
//
// Thread-safety: every method may be called from any thread. Start and Stop
// return at once; the destructor raises the stop signal and joins the loop.
// The token getter runs under the processor's lock, so once Close has
// returned it is never called again: a closed processor may outlive the
// server whose token the getter reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "logger/logger.h"

namespace tidemill::aitools {
class Client;
}  // namespace tidemill::aitools
namespace tidemill::presets {
class PresetManager;
}  // namespace tidemill::presets
namespace tidemill::processor {
class Processor;
}  // namespace tidemill::processor

namespace tidemill::queues {

class QueueManager;

// The server's remembered bearer token ("" when nobody signed in).
using TokenGetter = std::function<std::string()>;
// Creates or updates a track's platform chapter after its upload.
using ChapterPusher = std::function<Status(std::string_view title_slug, std::string_view track_id)>;

struct QueueProcessorOptions {
  std::shared_ptr<QueueManager> queues;
  std::shared_ptr<processor::Processor> processor;
  std::shared_ptr<presets::PresetManager> presets;  // may be absent
  std::shared_ptr<aitools::Client> ai_tools;
  int64_t analysis_concurrency = 1;  // 0 or less gives 1
  int64_t caption_concurrency = 1;   // 0 or less gives 1
  TokenGetter token;
  ChapterPusher push_chapter;
  logger::Logger logger;
};

class QueueProcessor {
 public:
  explicit QueueProcessor(QueueProcessorOptions options);
  ~QueueProcessor();
  QueueProcessor(const QueueProcessor&) = delete;
  QueueProcessor& operator=(const QueueProcessor&) = delete;

  // Starts the loop when not yet running and not stopped before; returns at
  // once. A second call does nothing.
  void Start();
  // Raises the stop signal (once) and clears the running flag; returns at
  // once. Work already running is neither cancelled nor awaited.
  void Stop();
  // Stops and refuses every later start: a replaced processor stays idle.
  void Close();

  bool running() const;
  bool stop_requested() const;
  // The remembered token, through the getter ("" without one, and once
  // closed: a replaced processor acts for nobody).
  std::string token() const;

  void ApplyCaptionsSettings(const config::CaptionsConfig& captions);
  config::CaptionsConfig captions_settings() const;
  void SetRetention(std::chrono::hours processed, std::chrono::hours outputs);
  std::chrono::hours processed_retention() const;
  std::chrono::hours output_retention() const;

  int64_t analysis_concurrency() const { return analysis_concurrency_; }
  int64_t caption_concurrency() const { return caption_concurrency_; }
  const std::shared_ptr<aitools::Client>& ai_tools() const { return options_.ai_tools; }
  const std::shared_ptr<QueueManager>& queues() const { return options_.queues; }

 private:
  void loop();

  const QueueProcessorOptions options_;
  const int64_t analysis_concurrency_;
  const int64_t caption_concurrency_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  bool running_ TM_GUARDED_BY(mu_) = false;
  bool stop_ TM_GUARDED_BY(mu_) = false;  // the stop signal, raised once
  bool closed_ TM_GUARDED_BY(mu_) = false;
  config::CaptionsConfig captions_ TM_GUARDED_BY(mu_);
  std::chrono::hours processed_retention_ TM_GUARDED_BY(mu_){24};
  std::chrono::hours output_retention_ TM_GUARDED_BY(mu_){24};
  std::jthread loop_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::queues
