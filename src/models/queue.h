// Records of the four persistent work queues (transcode, upload, analyze,
// caption), their files under .queues, the results of bulk queue operations,
// the per-title queue summary and the activity feed lines. Plain values
// without locks: queue items change only under the queue manager's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tidemill::models {

// The state of a queue item, stored as a plain JSON string and taken as it
// stands when read.
using QueueItemStatus = std::string;
inline constexpr const char* kQueuePending = "pending";
inline constexpr const char* kQueueProcessing = "processing";
inline constexpr const char* kQueueCompleted = "completed";
inline constexpr const char* kQueueFailed = "failed";
inline constexpr const char* kQueueCancelled = "cancelled";

// What every queue item holds, whatever its kind. The kinds derive from it
// and add their own fields; HeadFields writes the head's keys in file order
// and the kind's own keys at the three places they stand in it (after the
// track id, after the progress, after the current operation), so the
// stored and answered forms keep one order per kind.
struct QueueItemHead {
  std::string id{};
  std::string title_slug{};
  std::string track_id{};
  QueueItemStatus status{};
  double progress = 0;
  std::string current_operation{};
  std::string error{};
  Time created_at{};
  Time updated_at{};
  std::optional<Time> started_at{};
  std::optional<Time> completed_at{};

 protected:
  struct NoFields {
    void operator()() const {}
  };

  template <class V, class AfterTrack = NoFields, class AfterProgress = NoFields, class AfterOperation = NoFields>
  void HeadFields(V& v, AfterTrack&& after_track = {}, AfterProgress&& after_progress = {},
                  AfterOperation&& after_operation = {}) {
    v("id", id);
    v("title_slug", title_slug);
    v("track_id", track_id);
    after_track();
    v("status", status);
    v("progress", progress);
    after_progress();
    v("current_operation", current_operation, json::kOmitEmpty);
    after_operation();
    v("error", error, json::kOmitEmpty);
    v("created_at", created_at);
    v("updated_at", updated_at);
    v("started_at", started_at, json::kOmitEmpty);
    v("completed_at", completed_at, json::kOmitEmpty);
  }
};

struct TranscodeQueueItem : QueueItemHead {
  static constexpr const char* kTypeName = "TranscodeQueueItem";

  std::string preset{};
  bool upload_after = false;
  std::string job_id{};
  std::string current_file{};
  std::string current_quality{};

  template <class V>
  void Fields(V& v) {
    HeadFields(
        v,
        [&] {
          v("preset", preset, json::kOmitEmpty);
          v("upload_after", upload_after);
        },
        [&] { v("job_id", job_id, json::kOmitEmpty); },
        [&] {
          v("current_file", current_file, json::kOmitEmpty);
          v("current_quality", current_quality, json::kOmitEmpty);
        });
  }
};

struct UploadQueueItem : QueueItemHead {
  static constexpr const char* kTypeName = "UploadQueueItem";

  std::string job_id{};  // empty for document tracks
  int64_t uploaded_files = 0;
  int64_t total_files = 0;

  template <class V>
  void Fields(V& v) {
    HeadFields(
        v, [&] { v("job_id", job_id, json::kOmitEmpty); }, NoFields{},
        [&] {
          v("uploaded_files", uploaded_files, json::kOmitEmpty);
          v("total_files", total_files, json::kOmitEmpty);
        });
  }
};

struct AnalyzeQueueItem : QueueItemHead {
  static constexpr const char* kTypeName = "AnalyzeQueueItem";

  template <class V>
  void Fields(V& v) {
    HeadFields(v);
  }
};

struct CaptionQueueItem : QueueItemHead {
  static constexpr const char* kTypeName = "CaptionQueueItem";

  std::vector<std::string> languages{};  // stored as given

  template <class V>
  void Fields(V& v) {
    HeadFields(v, [&] { v("languages", languages, json::kOmitEmpty); });
  }
};

// The file forms of the four queues (transcode.json, upload.json,
// analyze.json, caption.json): the items in queue order, the key left out
// for an empty queue, and the time the file was last written.
template <class Item>
struct QueueFileFields {
  std::vector<Item> items{};
  Time updated_at{};

  template <class V>
  void Fields(V& v) {
    v("items", items, json::kOmitEmpty);
    v("updated_at", updated_at);
  }
};

struct PersistentQueue : QueueFileFields<TranscodeQueueItem> {
  static constexpr const char* kTypeName = "PersistentQueue";
};
struct UploadPersistentQueue : QueueFileFields<UploadQueueItem> {
  static constexpr const char* kTypeName = "UploadPersistentQueue";
};
struct AnalyzePersistentQueue : QueueFileFields<AnalyzeQueueItem> {
  static constexpr const char* kTypeName = "AnalyzePersistentQueue";
};
struct CaptionPersistentQueue : QueueFileFields<CaptionQueueItem> {
  static constexpr const char* kTypeName = "CaptionPersistentQueue";
};

// Options of a queue retry; in memory only.
struct QueueRetryOptions {
  bool discard_output = false;  // delete the earlier job output first
  bool keep_job_id = false;     // let the worker reuse that job's output
};

// Items queued again by a retry of everything that needs attention.
struct BulkRetryResult {
  static constexpr const char* kTypeName = "BulkRetryResult";

  int64_t transcode = 0;
  int64_t upload = 0;
  int64_t analyze = 0;

  template <class V>
  void Fields(V& v) {
    v("transcode", transcode);
    v("upload", upload);
    v("analyze", analyze);
  }
};

// Items enqueued again for tracks marked as queued.
struct ReconcileQueuesResult {
  static constexpr const char* kTypeName = "ReconcileQueuesResult";

  int64_t transcode_requeued = 0;
  int64_t upload_requeued = 0;
  int64_t analyze_requeued = 0;

  template <class V>
  void Fields(V& v) {
    v("transcode_requeued", transcode_requeued);
    v("upload_requeued", upload_requeued);
    v("analyze_requeued", analyze_requeued);
  }
};

// Per-project counts of the transcode and upload queues; computed, never
// stored. Every key is always written.
struct TitleQueueSummary {
  static constexpr const char* kTypeName = "TitleQueueSummary";

  std::string slug{};
  std::string title{};
  int64_t track_count = 0;
  int64_t transcode_pending = 0;
  int64_t transcode_active = 0;
  int64_t transcode_done = 0;
  int64_t transcode_failed = 0;
  int64_t upload_pending = 0;
  int64_t upload_active = 0;
  int64_t upload_done = 0;
  int64_t upload_failed = 0;
  double transcode_progress = 0;
  double upload_progress = 0;

  template <class V>
  void Fields(V& v) {
    v("slug", slug);
    v("title", title);
    v("track_count", track_count);
    v("transcode_pending", transcode_pending);
    v("transcode_active", transcode_active);
    v("transcode_done", transcode_done);
    v("transcode_failed", transcode_failed);
    v("upload_pending", upload_pending);
    v("upload_active", upload_active);
    v("upload_done", upload_done);
    v("upload_failed", upload_failed);
    v("transcode_progress", transcode_progress);
    v("upload_progress", upload_progress);
  }
};

// One line of the activity feed; computed, never stored.
struct TrackActivityEntry {
  static constexpr const char* kTypeName = "TrackActivityEntry";

  std::string id{};
  std::string title_slug{};
  std::string title_name{};
  std::string track_id{};
  std::string track_title{};
  int64_t chapter_number = 0;
  std::string event_type{};  // "transcode", "upload" or "analyze"
  std::string status{};
  double progress = 0;
  std::string job_id{};
  std::string error{};
  std::string detail{};
  std::string source{};  // "track" or "queue"
  Time timestamp{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("title_slug", title_slug);
    v("title_name", title_name);
    v("track_id", track_id);
    v("track_title", track_title);
    v("chapter_number", chapter_number);
    v("event_type", event_type);
    v("status", status);
    v("progress", progress, json::kOmitEmpty);
    v("job_id", job_id, json::kOmitEmpty);
    v("error", error, json::kOmitEmpty);
    v("detail", detail, json::kOmitEmpty);
    v("source", source);
    v("timestamp", timestamp);
  }
};

}  // namespace tidemill::models
