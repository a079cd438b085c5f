#include "queues/queue_processor.h"

#include <algorithm>
#include <utility>

#include "aitools/client.h"
#include "processor/processor.h"
#include "queues/queue_manager.h"

namespace tidemill::queues {

namespace {

constexpr auto kCleanupEvery = std::chrono::minutes(30);
constexpr auto kSyncEvery = std::chrono::milliseconds(500);
constexpr auto kPassEvery = std::chrono::seconds(2);

// A periodic ticker: due once its time came; a tick missed while work ran
// is delivered once, late.
struct Ticker {
  std::chrono::steady_clock::duration every;
  std::chrono::steady_clock::time_point next;
  bool Due(std::chrono::steady_clock::time_point now) const { return now >= next; }
  void Take(std::chrono::steady_clock::time_point now) {
    next += every;
    if (next <= now) next = now + every;
  }
};

}  // namespace

QueueProcessor::QueueProcessor(QueueProcessorOptions options)
    : options_(std::move(options)),
      jobs_(options_.jobs ? options_.jobs : JobsOf(options_.processor)),
      analysis_concurrency_(std::max<int64_t>(1, options_.analysis_concurrency)),
      caption_concurrency_(std::max<int64_t>(1, options_.caption_concurrency)) {
  // A job's end is mirrored as soon as it happens: a completion that waited
  // for the next sync tick would keep the track behind for up to its period.
  if (options_.processor) {
    job_listener_ = options_.processor->AddJobEndListener([this](const models::JobId&) {
      MutexLock lock(mu_);
      sync_due_ = true;
      cv_.notify_all();
    });
  }
}

QueueProcessor::~QueueProcessor() {
  Close();
  // A run or download that registers after this sees closed() and ends.
  cancelRegisteredRuns();
  joinTasks();
  // The passes are over, so no run starts after this.
  joinRuns();
}

bool QueueProcessor::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void QueueProcessor::spawn(std::vector<BackgroundPass>& tasks, std::function<void()> fn) {
  // Finished tasks are dropped here, so the list stays short.
  std::erase_if(tasks, [](const BackgroundPass& p) { return p.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back(BackgroundPass{done, std::jthread([fn = std::move(fn), done] {
                                   fn();
                                   done->store(true);
                                 })});
}

void QueueProcessor::detachSelf(std::vector<BackgroundPass>& tasks) {
  // A task that stops its own processor cannot wait for itself.
  const auto self = std::this_thread::get_id();
  for (auto& p : tasks) {
    if (p.task.joinable() && p.task.get_id() == self) p.task.detach();
  }
}

bool QueueProcessor::startRun(std::function<void()> run) {
  MutexLock lock(mu_);
  if (closed_) return false;
  spawn(runs_, std::move(run));
  return true;
}

void QueueProcessor::cancelRegisteredRuns() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock lock(cancel_mu_);
    for (const auto& [id, cancel] : analyze_cancels_) cancels.push_back(cancel);
    for (const auto& [id, cancel] : caption_cancels_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
}

void QueueProcessor::joinRuns() {
  std::vector<BackgroundPass> runs;
  {
    MutexLock lock(mu_);
    runs = std::move(runs_);
  }
  detachSelf(runs);
}

void QueueProcessor::joinTasks() {
  std::jthread loop;
  std::jthread first_cleanup;
  std::vector<BackgroundPass> passes;
  {
    MutexLock lock(mu_);
    loop = std::move(loop_);
    first_cleanup = std::move(first_cleanup_);
    passes = std::move(passes_);
  }
  // A task that stops its own processor cannot wait for itself.
  if (loop.joinable() && loop.get_id() == std::this_thread::get_id()) loop.detach();
  detachSelf(passes);
  // All join here, outside the lock the loop waits on.
}

void QueueProcessor::Start() {
  {
    MutexLock lock(mu_);
    if (running_ || starting_ || stop_ || closed_) return;
    starting_ = true;
  }
  // Outside the lock: recovery writes queues and tracks.
  RecoverInterruptedQueueItems();
  repairTrackStates();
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
  stopListening();
  joinTasks();
}

void QueueProcessor::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    stop_ = true;
    running_ = false;
  }
  cv_.notify_all();
  stopListening();
}

void QueueProcessor::Shutdown(std::chrono::milliseconds limit) {
  Close();
  cancelRegisteredRuns();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto running_runs = [this] {
    MutexLock lock(mu_);
    return std::any_of(runs_.begin(), runs_.end(), [](const BackgroundPass& p) { return !p.done->load(); });
  };
  // A cancelled run ends as soon as its AI tool is killed; the runs stay
  // with the processor, whose destructor joins them.
  while (running_runs() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void QueueProcessor::stopListening() {
  // Outside mu_: a job's end calls the listener under the job processor's
  // lock, and the listener takes mu_.
  if (options_.processor) options_.processor->RemoveJobEndListener(job_listener_);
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
  return options_.token->lastAuthToken();
}

void QueueProcessor::ApplyCaptionsConfig(const config::CaptionsConfig& captions) {
  {
    MutexLock lock(mu_);
    captions_ = captions;
  }
  if (captions.max_concurrent > 0) caption_concurrency_.store(captions.max_concurrent);
  if (options_.ai_tools) options_.ai_tools->ApplyCaptionsSettings(captions);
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

void QueueProcessor::ProcessNow() {
  if (stop_requested()) return;
  processTranscodeQueue();
  if (stop_requested()) return;
  processUploadQueue();
  if (stop_requested()) return;
  processAnalyzeQueue();
  if (stop_requested()) return;
  processCaptionQueue();
}

void QueueProcessor::ProcessNowInBackground() {
  MutexLock lock(mu_);
  if (stop_) return;
  spawn(passes_, [this] { ProcessNow(); });
}

void QueueProcessor::loop() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Ticker sync{kSyncEvery, start + kSyncEvery};
  Ticker pass{kPassEvery, start + kPassEvery};
  Ticker cleanup{kCleanupEvery, start + kCleanupEvery};
  while (true) {
    bool job_ended = false;
    {
      const auto next = std::min({sync.next, pass.next, cleanup.next});
      CondLock lock(mu_);
      lock.WaitUntil(cv_, next, [this] {
        mu_.AssertHeld();
        return stop_ || sync_due_;
      });
      if (stop_) return;
      job_ended = std::exchange(sync_due_, false);
    }
    const auto now = Clock::now();
    if (job_ended || sync.Due(now)) {
      // The ticker keeps its beat; a job's end only adds a sync.
      if (sync.Due(now)) sync.Take(now);
      syncTranscodeProgress();
      syncUploadProgress();
    } else if (pass.Due(now)) {
      pass.Take(now);
      ProcessNow();
    } else if (cleanup.Due(now)) {
      cleanup.Take(now);
      collectGarbage();
    }
  }
}

}  // namespace tidemill::queues
