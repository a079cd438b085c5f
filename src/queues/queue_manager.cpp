/*
 * Keeps four work queues in memory and mirrors each one to a JSON file. A call on one kind enters
 * through KindQueue, which takes the manager's single mutex and picks the queue; a method ending
 * in Locked then makes the change and rewrites the whole file, and a failed write leaves the
 * memory as it was. Beside its items each queue holds their encoded texts at the same indexes, so
 * a write encodes only the item that changed. The KindRules tables steer the places where the
 * kinds differ. NewQueueManager loads the files before handing the manager out, and after Close
 * reads still work while writes are refused.
 */
#include "queues/queue_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/uuid.h"
#include "titles/manager.h"

namespace tidemill::queues {

namespace {

using models::kQueueCancelled;
using models::kQueueCompleted;
using models::kQueueFailed;
using models::kQueuePending;
using models::kQueueProcessing;

// The one kind that drops its job id when it goes back to pending, unless the caller asks to keep
// it.
constexpr KindRules kTranscodeRules{.file = kTranscodeQueueFile,
                                    .queued_as = "transcoding",
                                    .item_name = "transcode",
                                    .job_id_on_requeue = true,
                                    .requeue_unless_processing = false,
                                    .requeue_stamps = true,
                                    .reset_needs_processing = true};
// The job id given to UploadQueue::Enqueue survives both requeue and reset, because
// job_id_on_requeue is false.
constexpr KindRules kUploadRules{.file = kUploadQueueFile,
                                 .queued_as = "upload",
                                 .item_name = "upload",
                                 .job_id_on_requeue = false,
                                 .requeue_unless_processing = false,
                                 .requeue_stamps = true,
                                 .reset_needs_processing = true};
constexpr KindRules kAnalyzeRules{.file = kAnalyzeQueueFile,
                                  .queued_as = "AI analysis",
                                  .item_name = "analyze",
                                  .job_id_on_requeue = false,
                                  .requeue_unless_processing = false,
                                  .requeue_stamps = true,
                                  .reset_needs_processing = true};
// Looser than the other kinds: any status but processing may be requeued, so a completed caption
// item can run again where a completed upload is refused. Going back to pending also leaves the
// item's own updated_at alone, though the queue's updated_at still moves with the write.
constexpr KindRules kCaptionRules{.file = kCaptionQueueFile,
                                  .queued_as = "captions",
                                  .item_name = "caption",
                                  .job_id_on_requeue = false,
                                  .requeue_unless_processing = true,
                                  .requeue_stamps = false,
                                  .reset_needs_processing = false};

// The file record of each kind, for the type names its decoding errors use.
template <class Item>
struct FileRecord;
template <>
struct FileRecord<TranscodeQueueItem> {
  using type = models::PersistentQueue;
};
template <>
struct FileRecord<UploadQueueItem> {
  using type = models::UploadPersistentQueue;
};
template <>
struct FileRecord<AnalyzeQueueItem> {
  using type = models::AnalyzePersistentQueue;
};
template <>
struct FileRecord<CaptionQueueItem> {
  using type = models::CaptionPersistentQueue;
};

// Live means waiting or running. Failed, cancelled and completed items do not block a new one for
// the same track.
bool IsLive(const std::string& status) { return status == kQueuePending || status == kQueueProcessing; }

// One live item per track and kind: refused while another item of the
// track is pending or processing.
template <class Item>
Status RefuseSecondLive(const WorkQueue<Item>& q, const Item& item) {
  for (const auto& other : q.items) {
    // The address test skips the item itself when it already sits in the queue, as on a requeue.
    // Without it a pending caption item would be refused because of itself. On enqueue the item is
    // not in the queue yet, so every stored item is compared.
    if (&other != &item && other.title_slug == item.title_slug && other.track_id == item.track_id &&
        IsLive(other.status)) {
      return Fail(Error::Invalid(fmt::format("track already queued for {}", q.rules.queued_as)));
    }
  }
  return Ok();
}

// Back to pending with the fields of a run cleared; which fields a kind has
// decides what there is to clear.
template <class Item>
void ResetToPending(Item& item, bool clear_job_id) {
  item.status = kQueuePending;
  item.progress = 0;
  item.error.clear();
  item.current_operation.clear();
  item.started_at.reset();
  item.completed_at.reset();
  // The requires test is false, not a compile error, for a kind without the field, so one template
  // serves all four kinds.
  if constexpr (requires { item.current_file; }) {
    item.current_file.clear();
    item.current_quality.clear();
  }
  if constexpr (requires { item.uploaded_files; }) {
    item.uploaded_files = 0;
    item.total_files = 0;
  }
  if constexpr (requires { item.job_id; }) {
    if (clear_job_id) item.job_id.clear();
  }
}

// The id is appended only on request: a failed Find on the upload queue reads "upload queue item
// not found: " plus the id, while MarkCancelled leaves the id out.
Error NotFound(const KindRules& rules, const std::string& id, bool with_id) {
  std::string text = fmt::format("{} queue item not found", rules.item_name);
  if (with_id) text += ": " + id;
  return Error::NotFound(std::move(text));
}

template <class Item>
Result<size_t> IndexOf(const WorkQueue<Item>& q, const std::string& id, bool id_in_not_found) {
  for (size_t i = 0; i < q.items.size(); ++i) {
    if (q.items[i].id == id) return i;
  }
  return Fail(NotFound(q.rules, id, id_in_not_found));
}

template <class Item>
Status LoadQueueFile(const std::string& dir, WorkQueue<Item>& q) {
  const std::string path = filepath::Join(dir, q.rules.file);
  struct stat st{};
  // A missing file is a normal first start and leaves the queue empty. Any other stat failure
  // falls through to the read below, which reports it, so an unreadable file is not taken for an
  // empty queue.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  files::RemoveStaleTemps(path);
  auto text = files::ReadFile(path);
  if (!text) return FailWrap(fmt::format("failed to read queue file {}", path), text.error());
  // Parsed into a separate record first, so a file that fails to parse leaves the queue untouched.
  typename FileRecord<Item>::type record;
  if (auto st = json::FromTextInto(*text, record); !st) {
    return FailWrap(fmt::format("failed to parse queue file {}", path), st.error());
  }
  q.items = std::move(record.items);
  q.updated_at = record.updated_at;
  // Rebuilds the texts in item order. Every later write joins these texts, so a missing or shifted
  // entry would put the wrong content in the file.
  q.texts.clear();
  q.texts.reserve(q.items.size());
  for (const auto& item : q.items) q.texts.push_back(ItemText(item));
  return Ok();
}

template <class Item>
int64_t CountStatus(const WorkQueue<Item>& q, const char* status) {
  return std::count_if(q.items.begin(), q.items.end(), [status](const Item& i) { return i.status == status; });
}

}  // namespace

// Shifts an encoded item four spaces right so that it fits inside the items array. The first line
// gets no indent here, because QueueFileText writes that one itself: "{\n  x\n}" becomes "{\n
// x\n    }".
std::string IndentItemText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out.push_back(c);
    // Strings never hold a raw line feed, so every one starts a line.
    if (c == '\n') out.append("    ");
  }
  return out;
}

// Builds the file by joining ready-made item texts instead of encoding the whole record. With no
// items the "items" key is left out altogether, so the loader must accept a file that holds only
// updated_at.
std::string QueueFileText(const std::vector<std::string>& texts, const Time& updated_at) {
  size_t size = 64;
  // Six bytes per item cover the four-space indent and the closing ",\n". The 64 above is room for
  // the frame, and a low estimate would cost only a reallocation.
  for (const auto& t : texts) size += t.size() + 6;
  std::string out;
  out.reserve(size);
  out.append("{\n");
  if (!texts.empty()) {
    out.append("  \"items\": [\n");
    for (size_t i = 0; i < texts.size(); ++i) {
      out.append("    ");
      out.append(texts[i]);
      out.append(i + 1 < texts.size() ? ",\n" : "\n");
    }
    out.append("  ],\n");
  }
  out.append("  \"updated_at\": ");
  out.append(json::Dump(json::Encode(updated_at)));
  out.append("\n}");
  return out;
}

// An error means the new text did not take the file's place, and the callers undo their change in
// memory on the strength of that.
Status WriteQueueFile(const std::string& path, std::string_view text) {
  if (auto st = files::WriteFileAtomic(path, text); !st) return st;
  // The rename is durable only once the folder is synced. The file already
  // holds the change by now, so a failed folder sync is not reported: the
  // caller keeps the change in memory, as the next start would read it.
  files::SyncFolder(std::filesystem::path(path).parent_path());
  return Ok();
}

QueueManager::QueueManager(std::string queues_dir)
    : queues_dir_(std::move(queues_dir)),
      transcode_(kTranscodeRules),
      upload_(kUploadRules),
      analyze_(kAnalyzeRules),
      caption_(kCaptionRules) {}

template <class Item>
Status QueueManager::writeLocked(WorkQueue<Item>& q, const std::vector<std::string>& texts) {
  if (closed_) return Fail(Error("queue manager is closed"));
  const Time now = Time::Now();
  auto st = WriteQueueFile(filepath::Join(queues_dir_, q.rules.file), QueueFileText(texts, now));
  if (!st) return st;
  // Set only after the write succeeded, and with the same time that went into the file, so memory
  // and file agree.
  q.updated_at = now;
  return Ok();
}

template <class Item>
Result<Item> QueueManager::enqueueLocked(WorkQueue<Item>& q, Item item) {
  if (auto st = RefuseSecondLive(q, item); !st) return Fail(st.error());
  item.id = NewUUID();
  item.status = kQueuePending;
  item.progress = 0;
  item.created_at = item.updated_at = Time::Now();
  q.items.push_back(item);
  q.texts.push_back(ItemText(item));
  if (auto st = writeLocked(q, q.texts); !st) {
    // The new entries are the last ones, so popping both vectors restores the queue exactly and
    // keeps them the same length.
    q.items.pop_back();
    q.texts.pop_back();
    return Fail(st.error());
  }
  return item;
}

template <class Item>
Result<Item> QueueManager::changeLocked(WorkQueue<Item>& q, const std::string& id, bool id_in_not_found,
                                        const std::function<Status(Item&)>& apply) {
  auto at = IndexOf(q, id, id_in_not_found);
  if (!at) return Fail(at.error());
  Item& item = q.items[*at];
  Item before = item;
  if (auto st = apply(item); !st) {
    item = std::move(before);
    return Fail(st.error());
  }
  // The old text is set aside so that a failed write can restore it together with the item.
  // Restoring only one would let the next successful write save a change the caller was told had
  // failed.
  std::string text_before = std::move(q.texts[*at]);
  q.texts[*at] = ItemText(item);
  if (auto st = writeLocked(q, q.texts); !st) {
    item = std::move(before);
    q.texts[*at] = std::move(text_before);
    return Fail(st.error());
  }
  return item;
}

template <class Item>
Status QueueManager::removeLocked(WorkQueue<Item>& q, const std::string& id) {
  std::vector<Item> items;
  std::vector<std::string> texts;
  items.reserve(q.items.size());
  texts.reserve(q.items.size());
  for (size_t i = 0; i < q.items.size(); ++i) {
    if (q.items[i].id == id) continue;
    items.push_back(q.items[i]);
    texts.push_back(q.texts[i]);
  }
  if (auto st = writeLocked(q, texts); !st) return st;
  q.items = std::move(items);
  q.texts = std::move(texts);
  return Ok();
}

template <class Item>
Result<Item> QueueManager::requeueLocked(WorkQueue<Item>& q, const std::string& id, bool keep_job_id) {
  // Item is spelled out because a lambda is not itself a std::function, and the compiler could not
  // deduce the type from it.
  return changeLocked<Item>(q, id, true, [&q, keep_job_id](Item& item) -> Status {
    const bool allowed = q.rules.requeue_unless_processing
                             ? item.status != kQueueProcessing
                             : item.status == kQueueFailed || item.status == kQueueCancelled;
    if (!allowed) return Fail(Error::Invalid(fmt::format("cannot requeue item in status: {}", item.status)));
    // A retry must not give the track a second run beside a newer item.
    if (auto st = RefuseSecondLive(q, item); !st) return st;
    bool clear_job_id = q.rules.job_id_on_requeue;
    if constexpr (requires { item.job_id; }) {
      // Keeping applies only to an id that is really there. A failed transcode item with job id
      // "a" comes back with "a" when keep_job_id is true and with an empty id when it is false.
      if (keep_job_id && !item.job_id.empty()) clear_job_id = false;
    } else {
      (void)keep_job_id;  // kinds without a job id have nothing to keep
    }
    // The item keeps its place in the queue, so a requeued old item comes ahead of newer pending
    // ones.
    ResetToPending(item, clear_job_id);
    if (q.rules.requeue_stamps) item.updated_at = Time::Now();
    return Ok();
  });
}

template <class Item>
Result<Item> QueueManager::resetLocked(WorkQueue<Item>& q, const std::string& id, bool keep_job_id) {
  return changeLocked<Item>(q, id, true, [&q, keep_job_id](Item& item) -> Status {
    if (q.rules.reset_needs_processing && item.status != kQueueProcessing) {
      return Fail(Error::Invalid("item is not processing"));
    }
    ResetToPending(item, q.rules.job_id_on_requeue && !keep_job_id);
    if (q.rules.requeue_stamps) item.updated_at = Time::Now();
    return Ok();
  });
}

namespace {

// The one cancel rule of every kind.
template <class Item>
Status MarkItemCancelled(Item& item) {
  if (item.status == kQueueFailed) return Fail(Error::Invalid("cannot cancel a failed item"));
  if (item.status == kQueueCompleted) return Fail(Error::Invalid("cannot cancel a completed item"));
  // Cancelling twice succeeds and keeps the error text and completion time of the first cancel.
  if (item.status == kQueueCancelled) return Ok();
  item.status = kQueueCancelled;
  item.error = "Cancelled";
  item.completed_at = item.updated_at = Time::Now();
  return Ok();
}

template <class Item>
std::function<Status(Item&)> Stamped(const ItemUpdate<Item>& update) {
  return [&update](Item& item) -> Status {
    update(item);
    item.updated_at = Time::Now();
    return Ok();
  };
}

}  // namespace

// These specializations tie each item type to its queue. They must come before the KindQueue
// bodies are instantiated further down.
template <>
WorkQueue<TranscodeQueueItem>& QueueManager::queueLocked<TranscodeQueueItem>() {
  return transcode_;
}
template <>
WorkQueue<UploadQueueItem>& QueueManager::queueLocked<UploadQueueItem>() {
  return upload_;
}
template <>
WorkQueue<AnalyzeQueueItem>& QueueManager::queueLocked<AnalyzeQueueItem>() {
  return analyze_;
}
template <>
WorkQueue<CaptionQueueItem>& QueueManager::queueLocked<CaptionQueueItem>() {
  return caption_;
}

template <class Item>
std::vector<Item> KindQueue<Item>::List() const {
  MutexLock lock(owner_.mu_);
  return owner_.template queueLocked<Item>().items;
}

template <class Item>
Status KindQueue<Item>::Update(const std::string& id, const ItemUpdate<Item>& update) {
  MutexLock lock(owner_.mu_);
  auto r = owner_.changeLocked(owner_.template queueLocked<Item>(), id, true, Stamped(update));
  if (!r) return Fail(r.error());
  return Ok();
}

template <class Item>
Status KindQueue<Item>::Remove(const std::string& id) {
  MutexLock lock(owner_.mu_);
  return owner_.removeLocked(owner_.template queueLocked<Item>(), id);
}

template <class Item>
std::optional<Item> KindQueue<Item>::NextPending() const {
  MutexLock lock(owner_.mu_);
  for (const auto& item : owner_.template queueLocked<Item>().items) {
    if (item.status == kQueuePending) return item;
  }
  return std::nullopt;
}

template <class Item>
Result<Item> KindQueue<Item>::MarkCancelled(const std::string& id) {
  MutexLock lock(owner_.mu_);
  // Wrapped in std::function by hand so that the item type can be deduced, which a bare function
  // name would not allow.
  return owner_.changeLocked(owner_.template queueLocked<Item>(), id, false,
                             std::function<Status(Item&)>(MarkItemCancelled<Item>));
}

template <class Item>
Result<Item> KindQueue<Item>::Requeue(const std::string& id) {
  return requeue(id, false);
}

template <class Item>
Result<Item> KindQueue<Item>::requeue(const std::string& id, bool keep_job_id) {
  MutexLock lock(owner_.mu_);
  return owner_.requeueLocked(owner_.template queueLocked<Item>(), id, keep_job_id);
}

template <class Item>
Result<Item> KindQueue<Item>::ResetInterrupted(const std::string& id, bool keep_job_id) {
  MutexLock lock(owner_.mu_);
  return owner_.resetLocked(owner_.template queueLocked<Item>(), id, keep_job_id);
}

template <class Item>
Result<Item> KindQueue<Item>::Find(const std::string& id) const {
  MutexLock lock(owner_.mu_);
  const WorkQueue<Item>& q = owner_.template queueLocked<Item>();
  auto at = IndexOf(q, id, true);
  if (!at) return Fail(at.error());
  return q.items[*at];
}

template <class Item>
int64_t KindQueue<Item>::CountPending() const {
  MutexLock lock(owner_.mu_);
  return CountStatus(owner_.template queueLocked<Item>(), kQueuePending);
}

template <class Item>
int64_t KindQueue<Item>::CountProcessing() const {
  MutexLock lock(owner_.mu_);
  return CountStatus(owner_.template queueLocked<Item>(), kQueueProcessing);
}

template <class Item>
Result<Item> KindQueue<Item>::enqueue(Item item) {
  MutexLock lock(owner_.mu_);
  return owner_.enqueueLocked(owner_.template queueLocked<Item>(), std::move(item));
}

// The member bodies live in this source file, so each kind must be instantiated here for other
// sources to link against it. A new kind needs its own line, a queueLocked specialization and a
// FileRecord.
template class KindQueue<TranscodeQueueItem>;
template class KindQueue<UploadQueueItem>;
template class KindQueue<AnalyzeQueueItem>;
template class KindQueue<CaptionQueueItem>;

Result<TranscodeQueueItem> TranscodeQueue::Enqueue(const std::string& title_slug, const std::string& track_id,
                                                   const std::string& preset, bool upload_after) {
  TranscodeQueueItem item;
  item.title_slug = title_slug;
  item.track_id = track_id;
  item.preset = preset;
  item.upload_after = upload_after;
  return enqueue(std::move(item));
}

// With keep_job_id set, the retry holds on to a job id the item already has; the plain Requeue of
// the base always passes false.
Result<TranscodeQueueItem> TranscodeQueue::Requeue(const std::string& id, models::QueueRetryOptions options) {
  return requeue(id, options.keep_job_id);
}

Result<UploadQueueItem> UploadQueue::Enqueue(const std::string& title_slug, const std::string& track_id,
                                             const std::string& job_id) {
  UploadQueueItem item;
  item.title_slug = title_slug;
  item.track_id = track_id;
  item.job_id = job_id;
  return enqueue(std::move(item));
}

Result<AnalyzeQueueItem> AnalyzeQueue::Enqueue(const std::string& title_slug, const std::string& track_id) {
  AnalyzeQueueItem item;
  item.title_slug = title_slug;
  item.track_id = track_id;
  return enqueue(std::move(item));
}

Result<CaptionQueueItem> CaptionQueue::Enqueue(const std::string& title_slug, const std::string& track_id,
                                               const std::vector<std::string>& languages) {
  CaptionQueueItem item;
  item.title_slug = title_slug;
  item.track_id = track_id;
  item.languages = languages;
  return enqueue(std::move(item));
}

// One lock spans the three counts, so they describe the same moment. Caption items are not part of
// the result.
PendingCountsResult QueueManager::PendingCounts() const {
  MutexLock lock(mu_);
  return PendingCountsResult{.transcode = CountStatus(transcode_, kQueuePending),
                             .upload = CountStatus(upload_, kQueuePending),
                             .analyze = CountStatus(analyze_, kQueuePending)};
}

// Merges all four kinds into one set, so a track that is pending for upload and processing for
// captions appears once.
std::set<std::string> QueueManager::LiveTrackIDs(const std::string& title_slug) const {
  std::set<std::string> live;
  auto add = [&](const auto& q) {
    for (const auto& item : q.items) {
      if (item.title_slug == title_slug && IsLive(item.status)) live.insert(item.track_id);
    }
  };
  MutexLock lock(mu_);
  add(transcode_);
  add(upload_);
  add(analyze_);
  add(caption_);
  return live;
}

// Waits for the mutex, so a write already under way finishes first. Once this returns, no further
// change reaches the files.
void QueueManager::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

bool QueueManager::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

Result<std::shared_ptr<QueueManager>> NewQueueManager(const std::string& titles_root) {
  auto qm = std::make_shared<QueueManager>(filepath::Join(titles_root, titles::kQueuesDirName));
  if (auto st = files::MkdirAll(qm->queues_dir_); !st) return Fail(st.error());
  // Declared after qm, so on every return the lock is released before qm can let go of the manager
  // that owns the mutex.
  MutexLock lock(qm->mu_);
  // One file that cannot be read or parsed fails the whole start. Going on with an empty queue
  // would let the next write replace the items in that file.
  if (auto st = LoadQueueFile(qm->queues_dir_, qm->transcode_); !st) return Fail(st.error());
  if (auto st = LoadQueueFile(qm->queues_dir_, qm->upload_); !st) return Fail(st.error());
  if (auto st = LoadQueueFile(qm->queues_dir_, qm->analyze_); !st) return Fail(st.error());
  if (auto st = LoadQueueFile(qm->queues_dir_, qm->caption_); !st) return Fail(st.error());
  return qm;
}

}  // namespace tidemill::queues
