// The four persistent work queues (transcode, upload, analyze, caption),
// held in memory and in their files "transcode.json", "upload.json",
// "analyze.json" and "caption.json" in the ".queues" folder of the titles
// root. The queue operations join it with the queue passes; for now it loads
// the files, hands out copies and writes them back whole.
//
// Thread-safety: every method may be called from any thread; one lock guards
// the four queues and is held across a save, so files are written one at a
// time and always from a consistent state. Close marks the manager closed
// under that lock: once it has returned no save is under way and every later
// save is refused, so a queue manager replaced by an app reset never writes
// into the new tree.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "models/queue.h"

namespace tidemill::queues {

inline constexpr const char* kTranscodeQueueFile = "transcode.json";
inline constexpr const char* kUploadQueueFile = "upload.json";
inline constexpr const char* kAnalyzeQueueFile = "analyze.json";
inline constexpr const char* kCaptionQueueFile = "caption.json";

class QueueManager {
 public:
  // `queues_dir` is the ".queues" folder of the titles root.
  explicit QueueManager(std::string queues_dir);
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  const std::string& queues_dir() const { return queues_dir_; }

  models::PersistentQueue Transcode() const;
  models::UploadPersistentQueue Upload() const;
  models::AnalyzePersistentQueue Analyze() const;
  models::CaptionPersistentQueue Caption() const;

  // Replaces the transcode queue and writes its file (indented, whole,
  // 0644). Refused with "queue manager is closed" after Close.
  Status SaveTranscode(models::PersistentQueue queue);

  // Refuses every later save; waits for a save under way to end.
  void Close();
  bool closed() const;

 private:
  friend Result<std::shared_ptr<QueueManager>> NewQueueManager(const std::string& titles_root);

  const std::string queues_dir_;
  mutable Mutex mu_;
  models::PersistentQueue transcode_ TM_GUARDED_BY(mu_);
  models::UploadPersistentQueue upload_ TM_GUARDED_BY(mu_);
  models::AnalyzePersistentQueue analyze_ TM_GUARDED_BY(mu_);
  models::CaptionPersistentQueue caption_ TM_GUARDED_BY(mu_);
  bool closed_ TM_GUARDED_BY(mu_) = false;
};

// Reads the four queue files of `titles_root`/.queues: a missing file is an
// empty queue; a file that cannot be read ("failed to read queue file %s:
// %w") or holds bad JSON ("failed to parse queue file %s: %w") fails.
Result<std::shared_ptr<QueueManager>> NewQueueManager(const std::string& titles_root);

}  // namespace tidemill::queues
