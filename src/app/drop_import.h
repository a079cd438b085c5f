// The drop import: reads the drop folder's catalogue into title projects
// (matching platform titles when asked), then syncs the imported titles,
// links related editions and queues their documents for upload as asked.
// Each step is reported as it happens.
//
// Thread-safety: one run belongs to one caller; the drop folder itself is not
// locked (uploads, scans and imports may overlap), project writes go through
// the title library's per-project lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "drop/import.h"
#include "models/title.h"
#include "publish/publisher.h"
#include "vantyr/value.h"

namespace tidemill::titles {
class Manager;
}  // namespace tidemill::titles

namespace tidemill::app {

class App;

// What a drop import is asked to do.
struct DropImportRequest {
  using RefObject = std::map<std::string, models::TitleReference>;
  static constexpr const char* kTypeName = "dropImportRequest";
  std::string app_id, app_name, content_type, content_type_id, status;
  bool is_purchasable = false, is_subscription = false;
  std::vector<std::string> isbns;
  bool apply_metadata = false, import_cover = false, replace_remote = false, create_missing = false;
  bool match_remote = false, sync_on_import = false, queue_upload = false, stream = false;
  RefObject category_by_bisac, tag_by_name, series_by_name, person_by_name;
  template <class V>
  void Fields(V& v) {
    v("app_id", app_id);
    v("app_name", app_name);
    v("content_type", content_type);
    v("content_type_id", content_type_id);
    v("status", status);
    v("is_purchasable", is_purchasable);
    v("is_subscription", is_subscription);
    v("isbns", isbns);
    v("apply_metadata", apply_metadata);
    v("import_cover", import_cover);
    v("replace_remote", replace_remote);
    v("create_missing", create_missing);
    v("match_remote", match_remote);
    v("sync_on_import", sync_on_import);
    v("queue_upload", queue_upload);
    v("stream", stream);
    v("category_by_bisac", category_by_bisac);
    v("tag_by_name", tag_by_name);
    v("series_by_name", series_by_name);
    v("person_by_name", person_by_name);
  }
};

// Where a run reports as it goes.
class DropImportEvents {
 public:
  virtual ~DropImportEvents() = default;
  // The import of `total` requested ISBNs (0: the whole folder) begins.
  virtual void Started(int64_t total) = 0;
  // Entry `index` of `total` enters `phase` ("importing", "syncing",
  // "queueing_upload").
  virtual void Progress(int64_t index, int64_t total, std::string_view phase, std::string_view isbn,
                        std::string_view title) = 0;
};

// The drop folder of the configuration.
std::string DropFolder(const config::Config& cfg);

// One drop import request.
class DropImport {
 public:
  // On `manager`, the started title manager of `app`, which outlives the
  // run.
  DropImport(App& app, std::shared_ptr<titles::Manager> manager, DropImportRequest req, std::string token);
  ~DropImport();
  DropImport(const DropImport&) = delete;
  DropImport& operator=(const DropImport&) = delete;

  // The import and its passes; `events` may be null. A failure ends the
  // run, else the outcome is in result(). Errors: a platform match asked
  // for without a bearer token is kUnauthenticated; any other failure
  // (no app for the match, an import that could not run) refuses what was
  // asked (kInvalid).
  Status Run(DropImportEvents* events);
  const drop::DropImportResult& result() const { return result_; }

 private:
  void NoteFailure(drop::DropImportItemResult& item, std::string message, bool item_error = true);
  void SyncPass();
  void linkDropRelatedRecommendations();
  void UploadPass();
  Result<std::optional<drop::DropRemoteMatch>> resolveDropRemoteTitle(const drop::DropEntry& e);
  void Progress(int64_t index, int64_t total, std::string_view phase, std::string_view isbn, std::string_view title);

  App& app_;
  std::shared_ptr<titles::Manager> manager_;
  const DropImportRequest req_;
  const std::string token_;
  const std::string folder_;
  publish::Publisher publisher_;
  drop::ReferenceTable series_seed_;
  std::vector<vantyr::Value> titles_;  // the app's titles, listed once
  drop::DropImportResult result_;
  DropImportEvents* events_ = nullptr;
};

}  // namespace tidemill::app
