// The two sheets an operator may drop beside a catalogue: the metadata
// sheet (one row per title, in the column layout of publisher catalogue
// sheets, whose many spellings of column names are accepted) and the
// categories sheet. Reading only: nothing here writes files or projects.
// Problems of single rows are listed and reading goes on; only a sheet that
// cannot be opened or has no header fails.
//
// Thread-safety: pure functions over the files they are given; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "drop/csv_reader.h"

namespace tidemill::drop {

// A person of a sheet row.
struct DropContributor {
  static constexpr const char* kTypeName = "DropContributor";

  std::string name{};  // trimmed, never empty
  std::string role{};  // "author", "editor", ... or another lower-case word

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("role", role);
  }

  friend bool operator==(const DropContributor&, const DropContributor&) = default;
};

// One title the scan recognised: a sheet row, a document, or both.
struct DropEntry {
  static constexpr const char* kTypeName = "DropEntry";

  std::string isbn{};
  std::string related_isbn{};
  std::string remote_id{};
  std::string remote_uuid{};
  std::string title{};
  std::string subtitle{};
  std::string description{};
  std::string language{};
  std::string publisher{};
  std::string imprint{};
  std::string status{};  // the sheet's status cell as written
  std::string published_at{};
  std::string series{};
  std::string series_number{};
  std::vector<DropContributor> contributors{};
  std::string search_tags{};
  std::vector<std::string> bisacs{};
  std::string epub_file{};  // a file name in the drop folder, EPUB or PDF
  std::string cover_file{};
  std::string existing_slug{};
  std::string existing_title{};
  std::string remote_matched{};  // "id", "uuid" or "isbn"
  bool ready = false;
  bool already_has_doc = false;
  bool needs_confirm = false;
  bool has_remote_media = false;

  template <class V>
  void Fields(V& v) {
    v("isbn", isbn);
    v("related_isbn", related_isbn, json::kOmitEmpty);
    v("remote_id", remote_id, json::kOmitEmpty);
    v("remote_uuid", remote_uuid, json::kOmitEmpty);
    v("title", title);
    v("subtitle", subtitle, json::kOmitEmpty);
    v("description", description, json::kOmitEmpty);
    v("language", language, json::kOmitEmpty);
    v("publisher", publisher, json::kOmitEmpty);
    v("imprint", imprint, json::kOmitEmpty);
    v("status", status, json::kOmitEmpty);
    v("published_at", published_at, json::kOmitEmpty);
    v("series", series, json::kOmitEmpty);
    v("series_number", series_number, json::kOmitEmpty);
    v("contributors", contributors, json::kOmitEmpty);
    v("search_tags", search_tags, json::kOmitEmpty);
    v("bisacs", bisacs, json::kOmitEmpty);
    v("epub_file", epub_file, json::kOmitEmpty);
    v("cover_file", cover_file, json::kOmitEmpty);
    v("existing_slug", existing_slug, json::kOmitEmpty);
    v("existing_title", existing_title, json::kOmitEmpty);
    v("remote_matched", remote_matched, json::kOmitEmpty);
    v("ready", ready);
    v("already_has_doc", already_has_doc);
    v("needs_confirm", needs_confirm);
    v("has_remote_media", has_remote_media);
  }
};

// One row of the categories sheet.
struct DropCategoryRow {
  static constexpr const char* kTypeName = "DropCategoryRow";

  int64_t row_number = 0;  // the record's number, the header being 1
  std::string name{};
  std::string description{};
  std::string status{};
  std::string slug{};
  std::string bisac{};
  std::string gardners_id{};
  std::string parent{};
  std::string classification_type{};
  std::string classification_code{};
  std::string classification_name{};

  template <class V>
  void Fields(V& v) {
    v("row_number", row_number);
    v("name", name);
    v("description", description, json::kOmitEmpty);
    v("status", status, json::kOmitEmpty);
    v("slug", slug, json::kOmitEmpty);
    v("bisac", bisac, json::kOmitEmpty);
    v("gardners_id", gardners_id, json::kOmitEmpty);
    v("parent", parent, json::kOmitEmpty);
    v("classification_type", classification_type, json::kOmitEmpty);
    v("classification_code", classification_code, json::kOmitEmpty);
    v("classification_name", classification_name, json::kOmitEmpty);
  }
};

// The rows a sheet gave and the problems of the rows it could not use
// ("line 4: missing eBook ISBN, id, or uuid"), both in sheet order.
template <class Row>
struct SheetRows {
  std::vector<Row> rows{};
  std::vector<std::string> problems{};
};

// A sheet found in the drop folder: its file name (empty when there is
// none) and what it held.
template <class Row>
struct Sheet : SheetRows<Row> {
  std::string file{};
};

// Column positions by normalised header name; the leftmost of equal names
// wins, empty names are left out.
using CSVColumnIndex = std::map<std::string, size_t, std::less<>>;

std::string normalizeCSVHeader(std::string_view name);
CSVColumnIndex buildCSVColumnIndex(const CSVRecord& header);
// The cell of the first alias whose column exists and lies within the
// record (even when empty); empty when none does.
std::string csvField(const CSVRecord& record, const CSVColumnIndex& index, std::initializer_list<std::string_view> aliases);
std::vector<DropContributor> parseCSVContributors(const CSVRecord& record, const CSVRecord& header);
std::vector<std::string> parseCSVBisacs(const CSVRecord& record, const CSVRecord& header);

bool isDropCategoriesFile(std::string_view name);
// The metadata sheet's file name in `folder`, or empty.
std::string findDropMetadataFile(const std::string& folder);
// The categories sheet's file name in `folder`, or empty.
std::string findDropCategoriesFile(const std::string& folder);

// Errors: the open error as it is, "failed to read CSV header: <cause>",
// "failed to read categories CSV header: <cause>".
Result<SheetRows<DropEntry>> parseDropMetadataCSV(const std::string& path);
Result<SheetRows<DropCategoryRow>> parseDropCategoriesCSV(const std::string& path);
// No sheet in the folder is no error: an empty file name and no rows.
Result<Sheet<DropEntry>> loadDropMetadata(const std::string& folder);
Result<Sheet<DropCategoryRow>> loadDropCategories(const std::string& folder);

}  // namespace tidemill::drop
