// The drop import: turns the entries of a drop-folder scan into title
// projects. Each selected entry finds or creates its project (after an
// optional platform look-up), gets the sheet's metadata and the batch
// defaults, its ISBN-named document as the document track and its cover;
// used files move into the folder's archive; related editions become
// recommendations. The import never calls the platform itself: the route
// hands in the look-up and runs the sync and upload passes afterwards.
//
// Thread-safety: the import runs on the caller's thread, one entry after
// the other; every project write goes through the manager's per-project
// lock. Two imports of one folder at once are not prevented.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "drop/import_options.h"
#include "drop/scan.h"
#include "logger/logger.h"
#include "titles/manager.h"

namespace tidemill::drop {

struct DropImportItemResult {
  static constexpr const char* kTypeName = "DropImportItemResult";

  std::string ISBN{};
  std::string Slug{};
  std::string Title{};
  std::string RemoteID{};
  std::string RemoteUUID{};
  std::string RemoteMatched{};
  std::string TrackID{};
  std::vector<std::string> Imported{};
  bool Synced = false;
  bool UploadQueued = false;
  std::string Skipped{};
  std::string Error{};

  // Neither failed nor skipped.
  bool ok() const { return Error.empty() && Skipped.empty(); }

  template <class V>
  void Fields(V& v) {
    v("isbn", ISBN);
    v("slug", Slug, json::kOmitEmpty);
    v("title", Title, json::kOmitEmpty);
    v("remote_id", RemoteID, json::kOmitEmpty);
    v("remote_uuid", RemoteUUID, json::kOmitEmpty);
    v("remote_matched", RemoteMatched, json::kOmitEmpty);
    v("track_id", TrackID, json::kOmitEmpty);
    v("imported", Imported, json::kOmitEmpty);
    v("synced", Synced, json::kOmitEmpty);
    v("upload_queued", UploadQueued, json::kOmitEmpty);
    v("skipped", Skipped, json::kOmitEmpty);
    v("error", Error, json::kOmitEmpty);
  }
};

struct DropImportResult {
  static constexpr const char* kTypeName = "DropImportResult";

  int64_t ImportedCount = 0;
  int64_t SkippedCount = 0;
  int64_t CreatedCount = 0;
  int64_t UpdatedCount = 0;
  std::vector<DropImportItemResult> Items{};
  std::vector<std::string> Errors{};
  // Names in the folder that are not plain files: never read or imported.
  std::vector<std::string> SkippedFiles{};

  template <class V>
  void Fields(V& v) {
    v("imported_count", ImportedCount);
    v("skipped_count", SkippedCount);
    v("created_count", CreatedCount);
    v("updated_count", UpdatedCount);
    v("items", Items, json::kEmptyArray);
    v("errors", Errors, json::kOmitEmpty);
    v("skipped_files", SkippedFiles, json::kOmitEmpty);
  }
};

// The import of `folder`. Fails on a scan error, on a folder with nothing
// importable ("no importable files in drop folder") and on a run that did
// nothing ("no ready EPUB/PDF rows selected for import", or in
// metadata-only mode "no matching local projects selected for metadata-only
// import"); failures of single entries are in the result.
Result<DropImportResult> ImportDropFolder(titles::Manager& manager, const std::string& folder,
                                          DropImportOptions options, const logger::Logger& log);

// Whether the selection (values as given and their ISBN forms; empty: all)
// names the entry by ISBN, platform id or UUID.
bool dropEntrySelected(const std::set<std::string, std::less<>>& selection, const DropEntry& entry);

// Whether every importable entry of the scan has an item that neither failed
// nor was skipped: the sheet may then leave the folder.
bool allImportableRowsProcessed(const std::vector<DropEntry>& entries, const DropImportResult& result,
                                bool metadata_only);

// Adds `ref` to the recommendations, or puts it in the place of the one
// with its id or with the id `replaces` (the "local:" form of the same
// title, once it has a platform id). Returns whether the list grew.
bool addRecommendation(std::vector<models::TitleReference>& recommendations, const models::TitleReference& ref,
                       std::string_view replaces = "");

}  // namespace tidemill::drop
