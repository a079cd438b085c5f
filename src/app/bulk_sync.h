// The bulk sync: publishes many title projects one after another, with one
// people cache and one series cache for the whole run, and queues each
// title's uploads, analyses, captions and audio-streaming transcodes as
// asked. Each title's phases and its outcome are reported as they happen.
//
// Thread-safety: one run belongs to one caller; the queue operations lock
// the queue manager, project writes the title library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "models/title.h"
#include "publish/publisher.h"

namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles

namespace tidemill::app {

class App;
class TitleQueueing;

// What a bulk sync is asked to do.
struct BulkSyncRequest {
  static constexpr const char* kTypeName = "bulkSyncRequest";
  std::vector<std::string> slugs;
  std::string app_id;
  bool unsynced_only = false;
  bool analyze_epub = false;
  bool queue_upload = false;
  bool queue_analyze = false;
  bool queue_captions = false;
  bool queue_transcode_hls = false;
  bool process_queues = false;
  bool stream = false;
  template <class V>
  void Fields(V& v) {
    v("slugs", slugs);
    v("app_id", app_id);
    v("unsynced_only", unsynced_only);
    v("analyze_epub", analyze_epub);
    v("queue_upload", queue_upload);
    v("queue_analyze", queue_analyze);
    v("queue_captions", queue_captions);
    v("queue_transcode_hls", queue_transcode_hls);
    v("process_queues", process_queues);
    v("stream", stream);
  }
};

// The outcome of one title.
struct BulkSyncItemResult {
  std::string slug{};
  std::string title{};
  std::string isbn{};
  std::string remote_id{};
  std::string remote_uuid{};
  bool synced = false;
  int64_t people_linked = 0;
  int64_t epub_analyzed = 0;
  int64_t upload_queued = 0;
  int64_t analyze_queued = 0;
  int64_t captions_queued = 0;
  int64_t transcode_hls_queued = 0;
  std::string skipped{};
  std::string error{};
  template <class V>
  void Fields(V& v) {
    v("slug", slug);
    v("title", title, json::kOmitEmpty);
    v("isbn", isbn, json::kOmitEmpty);
    v("remote_id", remote_id, json::kOmitEmpty);
    v("remote_uuid", remote_uuid, json::kOmitEmpty);
    v("synced", synced, json::kOmitEmpty);
    v("people_linked", people_linked, json::kOmitEmpty);
    v("epub_analyzed", epub_analyzed, json::kOmitEmpty);
    v("upload_queued", upload_queued, json::kOmitEmpty);
    v("analyze_queued", analyze_queued, json::kOmitEmpty);
    v("captions_queued", captions_queued, json::kOmitEmpty);
    v("transcode_hls_queued", transcode_hls_queued, json::kOmitEmpty);
    v("skipped", skipped, json::kOmitEmpty);
    v("error", error, json::kOmitEmpty);
  }
};

// The totals of a whole run.
struct BulkSyncResult {
  int64_t synced_count = 0;
  int64_t people_linked_count = 0;
  int64_t epub_analyzed_count = 0;
  int64_t upload_queued_count = 0;
  int64_t analyze_queued_count = 0;
  int64_t captions_queued_count = 0;
  int64_t transcode_hls_queued_count = 0;
  int64_t skipped_count = 0;
  int64_t failed_count = 0;
  std::vector<BulkSyncItemResult> items;
  std::vector<std::string> errors;
  template <class V>
  void Fields(V& v) {
    v("synced_count", synced_count);
    v("people_linked_count", people_linked_count);
    v("epub_analyzed_count", epub_analyzed_count);
    v("upload_queued_count", upload_queued_count);
    v("analyze_queued_count", analyze_queued_count);
    v("captions_queued_count", captions_queued_count);
    v("transcode_hls_queued_count", transcode_hls_queued_count);
    v("skipped_count", skipped_count);
    v("failed_count", failed_count);
    v("items", items);
    v("errors", errors, json::kOmitEmpty);
  }
};

// Where a run reports as it goes; `index` counts the selected titles from 1.
class BulkSyncEvents {
 public:
  virtual ~BulkSyncEvents() = default;
  virtual void Started(int64_t total) = 0;
  // `name` is the title's trimmed title, else its slug.
  virtual void Progress(int64_t index, int64_t total, const std::string& slug, const std::string& name,
                        std::string_view phase) = 0;
  virtual void Finished(int64_t index, int64_t total, const BulkSyncItemResult& item) = 0;
};

// One bulk sync request: its selection, its caches and its totals.
class BulkSync {
 public:
  // On `manager`, the started title manager of `app`, which outlives the
  // run; asks for the AI tools' availability when the request queues
  // analyses or captions.
  BulkSync(App& app, std::shared_ptr<titles::Manager> manager, BulkSyncRequest req, std::string token);
  ~BulkSync();
  BulkSync(const BulkSync&) = delete;
  BulkSync& operator=(const BulkSync&) = delete;

  // Lists the title projects and keeps those the request names (all when it
  // names none) of its app; the number kept. Errors: the listing's.
  Result<size_t> Select();
  // Runs every selected title, then starts one queue pass when asked and
  // something was queued; `events` may be null.
  void Run(BulkSyncEvents* events);
  // The same run in steps, for a caller that must not spend it all at
  // once: Begin, then Step until it returns false. Each step is one title,
  // the last the queue pass.
  void Begin(BulkSyncEvents* events);
  bool Step();
  const BulkSyncResult& result() const { return result_; }

 private:
  struct Queued;
  void RunTitle(int64_t index, const models::TitleProjectMetadata& listed);
  void Progress(int64_t index, const models::TitleProjectMetadata& p, std::string_view phase);
  void Finish(int64_t index, BulkSyncItemResult item);
  void AddError(const models::TitleProjectMetadata& p, std::string_view what, const Error& err);
  Queued queueTracks(const models::TitleProjectMetadata& p, const std::function<bool(const models::TitleTrack&)>& take,
                     const std::function<Status(const models::TitleTrack&)>& enqueue,
                     const std::function<void(models::TitleTrack&)>& mark);
  Queued queueTitleDocumentUploads(const models::TitleProjectMetadata& p);
  Queued queueTitleAnalyze(const models::TitleProjectMetadata& p);
  Queued queueTitleCaptions(const models::TitleProjectMetadata& p);
  Queued queueTitleAudioHLS(const models::TitleProjectMetadata& p);
  void noteBulkSyncTrackErrors(const std::string& slug, const std::string& message);

  std::shared_ptr<titles::Manager> manager_;
  std::shared_ptr<TitleQueueing> queueing_;
  const BulkSyncRequest req_;
  const std::string token_;
  std::optional<Error> unavailable_;
  publish::Publisher publisher_;
  publish::PeopleResolveCache people_;
  publish::SeriesResolveCache series_;
  std::vector<models::TitleProjectMetadata> selected_;
  BulkSyncResult result_;
  BulkSyncEvents* events_ = nullptr;
  int64_t total_ = 0;
  size_t next_ = 0;  // the next selected title to run
};

}  // namespace tidemill::app
