// The drop folder: one global folder into which an operator drops a whole
// catalogue (ISBN-named EPUB or PDF documents and covers, optionally a
// metadata sheet and a categories sheet), and its scan, which reports one
// entry per title it recognises with its document, its cover and, when
// asked, the local title project it matches. The scan changes nothing but
// creating the folder and its README.
//
// Thread-safety: the functions keep no state and take no lock; the scan
// reads projects without their locks, relying on metadata.json being
// replaced whole. A file that comes or goes during a scan is seen or missed
// as the listings fall.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "drop/sheets.h"
#include "titles/manager.h"

namespace tidemill::drop {

inline constexpr const char* kDropReadmeName = "README.txt";

// What a scan found.
struct DropScanResult {
  static constexpr const char* kTypeName = "DropScanResult";

  std::string input_path{};
  std::string metadata_file{};
  std::string categories_file{};
  // A sheet, a category row, an entry or an unkeyed document; covers alone
  // do not count.
  bool has_files = false;
  std::vector<DropEntry> entries{};
  std::vector<DropCategoryRow> categories{};
  std::vector<std::string> unmatched_media{};   // documents whose name carries no ISBN
  std::vector<std::string> unmatched_covers{};  // covers likewise
  std::vector<std::string> parse_errors{};
  std::vector<std::string> category_parse_errors{};
  // Names that are not plain files (symbolic links, devices): never read,
  // never imported.
  std::vector<std::string> skipped_files{};

  template <class V>
  void Fields(V& v) {
    v("input_path", input_path);
    v("metadata_file", metadata_file, json::kOmitEmpty);
    v("categories_file", categories_file, json::kOmitEmpty);
    v("has_files", has_files);
    v("entries", entries, json::kEmptyArray);
    v("categories", categories, json::kOmitEmpty);
    v("unmatched_media", unmatched_media, json::kOmitEmpty);
    v("unmatched_covers", unmatched_covers, json::kOmitEmpty);
    v("parse_errors", parse_errors, json::kOmitEmpty);
    v("category_parse_errors", category_parse_errors, json::kOmitEmpty);
    v("skipped_files", skipped_files, json::kOmitEmpty);
  }
};

// The drop folder: the ingest path when it is not blank (as given), else
// "input" inside the data folder.
std::string DropInputPath(std::string_view ingest_path, std::string_view data_folder);

// Creates the folder (and its parents) and writes its README.txt when there
// is none; a README that exists, edited or not, is left alone.
Status EnsureDropDir(const std::string& folder);
Status writeDropReadme(const std::string& folder);

// Documents or covers of the folder by ISBN key, in file-name order. A name
// whose stem carries no ISBN is unkeyed; a later name with a key already
// taken is dropped. Only regular files count: every other name of the
// folder (not hidden, not a folder) is in `skipped`.
struct DropFileIndex {
  std::vector<std::pair<std::string, std::string>> keyed{};  // key, file name
  std::map<std::string, std::string, std::less<>> by_key{};
  std::vector<std::string> unkeyed{};
  std::vector<std::string> skipped{};
};
Result<DropFileIndex> indexDropMedia(const std::string& folder);
Result<DropFileIndex> indexDropCovers(const std::string& folder);

// Local projects by platform id, platform UUID and ISBN, built from one
// listing; the first project in listing order keeps a shared key.
class dropProjectIndex {
 public:
  explicit dropProjectIndex(std::vector<titles::Project> projects);
  // By trimmed remote_id, then trimmed remote_uuid, then ISBN.
  const titles::Project* find(const DropEntry& entry) const;

 private:
  std::vector<titles::Project> projects_;
  std::map<std::string, size_t, std::less<>> by_remote_id_;
  std::map<std::string, size_t, std::less<>> by_remote_uuid_;
  std::map<std::string, size_t, std::less<>> by_isbn_;
};
Result<dropProjectIndex> buildDropProjectIndex(const titles::Manager& manager);

// Marks the entry as matching `project`: its slug and title, and whether it
// already has a local document or one on the platform. Flags only go on.
void applyDropLocalMatch(DropEntry& entry, const titles::Project& project);

// The scan; `match_local` matches entries to local projects. Any failure
// (the folder, a sheet that cannot be opened or has no header, a listing)
// ends it with that error.
Result<DropScanResult> ScanDropFolderOpts(const titles::Manager& manager, const std::string& folder, bool match_local);

}  // namespace tidemill::drop
