// Small readers and texts the queue workers share: the fields of a job's
// status map, the progress-change rule that keeps queue files from being
// rewritten on every tick, and the operator texts of an upload.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "models/queue.h"
#include "models/title.h"
#include "processor/job_snapshot.h"

namespace tidemill::queues {

// Whether an item with this status still waits or runs (pending or
// processing).
bool IsLive(const std::string& status);

// Why a finished upload left no media record.
std::string MediaRecordError(const processor::JobSnapshot& status);

bool queueProgressChanged(double prev_progress, double next_progress, std::string_view prev_op,
                          std::string_view next_op);
std::string describeUploadOperation(std::string_view upload_status, int64_t uploaded, int64_t total);
std::string trackTitleOrFilename(const models::TitleTrack& track);

// `path` relative to the folder `base` (both cleaned lexically); "" when no
// such path can be formed.
std::string RelativePath(std::string_view base, std::string_view path);

// The first track of the project with the id, or none.
std::optional<models::TitleTrack> FindTrack(const models::TitleProjectMetadata& project, std::string_view id);

// The first item with the id in `items`, or none.
template <class Item>
std::optional<Item> FindItem(const std::vector<Item>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.id == id) return item;
  }
  return std::nullopt;
}

// Whether the item with the id is "processing" now in `queue`, one kind of
// the queue manager; false for an unknown id.
template <class KindQueue>
bool IsProcessingNow(const KindQueue& queue, const std::string& id) {
  auto item = queue.Find(id);
  return item && item->status == models::kQueueProcessing;
}

// The flip that starts an item: through `update` (the queue's item update),
// only while the item is still "pending", it becomes "processing" with
// `started_at` and whatever `extra` sets. True when this call flipped it.
template <class Item, class Update, class Extra>
bool FlipPending(Update&& update, const std::string& id, Time started_at, Extra&& extra) {
  bool flipped = false;
  (void)update(id, [&](Item& item) {
    if (item.status != models::kQueuePending) return;
    item.status = models::kQueueProcessing;
    item.started_at = started_at;
    extra(item);
    flipped = true;
  });
  return flipped;
}

// The end that completes an item: through `update` (the queue's item
// update), unless the item reads "cancelled", it becomes "completed" at 100
// with `completed_at` and whatever `extra` sets. False when it was cancelled.
template <class Item, class Update, class Extra>
bool CompleteItem(Update&& update, const std::string& id, Time completed_at, Extra&& extra) {
  bool cancelled = false;
  (void)update(id, [&](Item& item) {
    if (item.status == models::kQueueCancelled) {
      cancelled = true;
      return;
    }
    item.status = models::kQueueCompleted;
    item.progress = 100;
    item.completed_at = completed_at;
    extra(item);
  });
  return !cancelled;
}

// Marks the item failed with `error` unless it reads "cancelled", through
// `update` (the queue's item update). Returns the item as it was read when it
// was failed, none when it was cancelled or is not in `items`.
template <class Item, class Update>
std::optional<Item> FailItem(const std::vector<Item>& items, const std::string& id, const std::string& error,
                             Update&& update) {
  auto found = FindItem(items, id);
  if (!found) return std::nullopt;
  bool was_cancelled = false;
  (void)update(id, [&](Item& item) {
    if (item.status == models::kQueueCancelled) {
      was_cancelled = true;
      return;
    }
    item.status = models::kQueueFailed;
    item.error = error;
    item.completed_at = Time::Now();
  });
  if (was_cancelled) return std::nullopt;
  return found;
}

}  // namespace tidemill::queues
