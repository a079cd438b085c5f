// The four persistent work queues (transcode, upload, analyze, caption),
// held in memory and in their files "transcode.json", "upload.json",
// "analyze.json" and "caption.json" in the ".queues" folder of the titles
// root. The manager enforces what does not depend on how work is done: one
// live item per track and kind, first-in first-out order, updates through
// callbacks, cancel marks, removal, requeue and the reset of interrupted
// items. It runs nothing itself.
//
// Thread-safety: every method, and every method of the kind objects, may be
// called from any thread. One lock guards the four queues and is held from the first read of an operation to the end
// of its file write, so a change and its write are one step and the files are
// written one at a time. A change whose file could not be replaced is taken
// back, so memory always matches what the next start reads. Update callbacks
// run under that lock: they change only the item given and never call the
// manager. Close refuses every later change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "models/queue.h"

namespace tidemill::queues {

inline constexpr const char* kTranscodeQueueFile = "transcode.json";
inline constexpr const char* kUploadQueueFile = "upload.json";
inline constexpr const char* kAnalyzeQueueFile = "analyze.json";
inline constexpr const char* kCaptionQueueFile = "caption.json";

using models::AnalyzeQueueItem;
using models::CaptionQueueItem;
using models::TranscodeQueueItem;
using models::UploadQueueItem;

template <class Item>
using ItemUpdate = std::function<void(Item&)>;

// Pending items of the transcode, upload and analyze queues.
struct PendingCountsResult {
  int64_t transcode = 0;
  int64_t upload = 0;
  int64_t analyze = 0;
};

// Where the four kinds differ, as data; one queue template serves them all.
struct KindRules {
  const char* file;            // the queue file in the queue folder
  const char* queued_as;       // "track already queued for <queued_as>"
  const char* item_name;       // "<item_name> queue item not found"
  bool job_id_on_requeue;      // requeue clears the job id unless kept; reset always does
  bool requeue_unless_processing;  // else only failed and cancelled items are requeued
  bool requeue_stamps;         // requeue and reset stamp updated_at
  bool reset_needs_processing;     // reset refuses an item that is not processing
};

// One queue: its items in list order and, beside each, the item's text as it
// stands in the file, so a change re-serialises only the items it touched.
template <class Item>
struct WorkQueue {
  explicit WorkQueue(const KindRules& r) : rules(r) {}
  const KindRules& rules;
  std::vector<Item> items;
  std::vector<std::string> texts;
  Time updated_at;
};

class QueueManager;

// The operations of one kind's queue, reached through the manager
// (queues.transcode(), .upload(), .analyze(), .caption()). A handle only: it
// holds no items itself and takes the manager's one lock for each call, so
// it is as thread-safe as the manager. Each kind adds its own Enqueue.
template <class Item>
class KindQueue {
 public:
  KindQueue(const KindQueue&) = delete;
  KindQueue& operator=(const KindQueue&) = delete;

  std::vector<Item> List() const;

  // Applies `update` to the stored item under the queue lock and stamps its
  // updated_at. Unknown id: "<kind> queue item not found: ID".
  Status Update(const std::string& id, const ItemUpdate<Item>& update);

  // Drops every item with the id and rewrites the file, also when none had
  // it. Cancels nothing.
  Status Remove(const std::string& id);

  std::optional<Item> NextPending() const;

  // Pending or processing items become "cancelled"; a cancelled item is
  // accepted unchanged; failed and completed items are refused.
  Result<Item> MarkCancelled(const std::string& id);

  // A failed or cancelled item (a caption item: any but processing) goes
  // back to pending in its place; refused as an enqueue is ("track already
  // queued for ...") while another item of the track and kind is live.
  Result<Item> Requeue(const std::string& id);

  // A processing item left by a stopped run goes back to pending; with
  // `keep_job_id` it keeps the job whose output the next run takes up.
  Result<Item> ResetInterrupted(const std::string& id, bool keep_job_id = false);

  // The first item with the id.
  Result<Item> Find(const std::string& id) const;

  int64_t CountPending() const;
  int64_t CountProcessing() const;

 protected:
  explicit KindQueue(QueueManager& owner) : owner_(owner) {}
  // Appends a pending item; refused with "track already queued for ..."
  // while the track has a pending or processing item of that kind.
  Result<Item> enqueue(Item item);
  Result<Item> requeue(const std::string& id, bool keep_job_id);

 private:
  QueueManager& owner_;
};

class TranscodeQueue : public KindQueue<TranscodeQueueItem> {
 public:
  Result<TranscodeQueueItem> Enqueue(const std::string& title_slug, const std::string& track_id,
                                     const std::string& preset, bool upload_after);
  // As Requeue; with keep_job_id the item keeps the job id it holds.
  Result<TranscodeQueueItem> Requeue(const std::string& id, models::QueueRetryOptions options);

 private:
  friend class QueueManager;
  explicit TranscodeQueue(QueueManager& owner) : KindQueue(owner) {}
};

class UploadQueue : public KindQueue<UploadQueueItem> {
 public:
  Result<UploadQueueItem> Enqueue(const std::string& title_slug, const std::string& track_id,
                                  const std::string& job_id);

 private:
  friend class QueueManager;
  explicit UploadQueue(QueueManager& owner) : KindQueue(owner) {}
};

class AnalyzeQueue : public KindQueue<AnalyzeQueueItem> {
 public:
  Result<AnalyzeQueueItem> Enqueue(const std::string& title_slug, const std::string& track_id);

 private:
  friend class QueueManager;
  explicit AnalyzeQueue(QueueManager& owner) : KindQueue(owner) {}
};

class CaptionQueue : public KindQueue<CaptionQueueItem> {
 public:
  Result<CaptionQueueItem> Enqueue(const std::string& title_slug, const std::string& track_id,
                                   const std::vector<std::string>& languages);

 private:
  friend class QueueManager;
  explicit CaptionQueue(QueueManager& owner) : KindQueue(owner) {}
};

extern template class KindQueue<TranscodeQueueItem>;
extern template class KindQueue<UploadQueueItem>;
extern template class KindQueue<AnalyzeQueueItem>;
extern template class KindQueue<CaptionQueueItem>;

class QueueManager {
 public:
  // `queues_dir` is the ".queues" folder of the titles root.
  explicit QueueManager(std::string queues_dir);
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  const std::string& queues_dir() const { return queues_dir_; }

  TranscodeQueue& transcode() { return transcode_kind_; }
  const TranscodeQueue& transcode() const { return transcode_kind_; }
  UploadQueue& upload() { return upload_kind_; }
  const UploadQueue& upload() const { return upload_kind_; }
  AnalyzeQueue& analyze() { return analyze_kind_; }
  const AnalyzeQueue& analyze() const { return analyze_kind_; }
  CaptionQueue& caption() { return caption_kind_; }
  const CaptionQueue& caption() const { return caption_kind_; }

  // The three counts under one hold of the lock; captions are not counted.
  PendingCountsResult PendingCounts() const;
  // The ids of the tracks of `title_slug` with an item of any kind pending
  // or processing, under one hold of the lock.
  std::set<std::string> LiveTrackIDs(const std::string& title_slug) const;

  // Refuses every later change ("queue manager is closed"); waits for a
  // change under way to end.
  void Close();
  bool closed() const;

 private:
  friend Result<std::shared_ptr<QueueManager>> NewQueueManager(const std::string& titles_root);
  template <class Item>
  friend class KindQueue;

  // The queue that holds items of type Item.
  template <class Item>
  WorkQueue<Item>& queueLocked() TM_REQUIRES(mu_);
  template <class Item>
  Result<Item> enqueueLocked(WorkQueue<Item>& q, Item item) TM_REQUIRES(mu_);
  template <class Item>
  Result<Item> changeLocked(WorkQueue<Item>& q, const std::string& id, bool id_in_not_found,
                      const std::function<Status(Item&)>& apply) TM_REQUIRES(mu_);
  template <class Item>
  Status removeLocked(WorkQueue<Item>& q, const std::string& id) TM_REQUIRES(mu_);
  template <class Item>
  Result<Item> requeueLocked(WorkQueue<Item>& q, const std::string& id, bool keep_job_id) TM_REQUIRES(mu_);
  template <class Item>
  Result<Item> resetLocked(WorkQueue<Item>& q, const std::string& id, bool keep_job_id) TM_REQUIRES(mu_);
  // Serialises the queue with `texts` as its items and replaces its file;
  // on success the queue's updated_at is the time written.
  template <class Item>
  Status writeLocked(WorkQueue<Item>& q, const std::vector<std::string>& texts) TM_REQUIRES(mu_);

  const std::string queues_dir_;
  mutable Mutex mu_;
  WorkQueue<TranscodeQueueItem> transcode_ TM_GUARDED_BY(mu_);
  WorkQueue<UploadQueueItem> upload_ TM_GUARDED_BY(mu_);
  WorkQueue<AnalyzeQueueItem> analyze_ TM_GUARDED_BY(mu_);
  WorkQueue<CaptionQueueItem> caption_ TM_GUARDED_BY(mu_);
  bool closed_ TM_GUARDED_BY(mu_) = false;
  TranscodeQueue transcode_kind_{*this};
  UploadQueue upload_kind_{*this};
  AnalyzeQueue analyze_kind_{*this};
  CaptionQueue caption_kind_{*this};
};

// Creates `titles_root`/.queues when missing and reads its four queue files:
// a missing file is an empty queue; a file that cannot be read ("failed to
// read queue file PATH: ...") or holds bad JSON ("failed to parse queue file
// PATH: ...") fails, and the file is left as it is.
Result<std::shared_ptr<QueueManager>> NewQueueManager(const std::string& titles_root);

// The text of a queue file as the manager writes it: `texts` are the items'
// indented texts (ItemText), `updated_at` the time of the write.
std::string QueueFileText(const std::vector<std::string>& texts, const Time& updated_at);
std::string IndentItemText(std::string_view text);
template <class Item>
std::string ItemText(const Item& item) {
  return IndentItemText(json::ToFileText(item));
}

// Replaces a queue file atomically and makes the rename durable: the file
// and its folder are synced, nothing else.
Status WriteQueueFile(const std::string& path, std::string_view text);

}  // namespace tidemill::queues
