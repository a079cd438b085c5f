/*
 * Finds the metadata and categories sheets of a drop folder and reads them into rows. The load
 * functions pick a file name and hand its path to a parse function, which gives ReadSheet a
 * callback; ReadSheet reads the whole file into memory, fills the header first and then calls back
 * for each record that is not blank. The callback looks cells up by column alias and either adds a
 * row or writes a problem with the record's number. A bad row thus costs only itself, while a
 * sheet that cannot be opened, is too large or has no header fails the load.
 */
#include "drop/sheets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "titles/names.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "drop/mappings.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::drop {

namespace {

namespace fs = std::filesystem;

// A sheet is a few thousand rows at most; anything far larger is not one.
constexpr size_t kMaxSheetBytes = size_t{64} << 20;
constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// The bytes of a sheet, and the read failure that cut them short, if any.
struct SheetBytes {
  std::string data;
  // Kept beside the data instead of replacing it, so that the rows read before the failure can
  // still be used.
  std::optional<Error> read_error;
};

// Fails only when the file cannot be opened or is too large. A read that breaks off returns what
// came before it along with the error, and ReadSheet decides what that means.
Result<SheetBytes> ReadSheetBytes(const std::string& path) {
  // Only the sheet itself: a link put in its place is refused when opened,
  // and a FIFO does not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  auto too_large = [&path] {
    return Fail(Error::Invalid(fmt::format("{}: sheet is larger than {} MiB", path, kMaxSheetBytes >> 20)));
  };
  struct stat st {};
  // Turns a large file away before any of it is read. The size says nothing useful for other kinds
  // of file, and a file may grow while it is read, so the loop checks again.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > kMaxSheetBytes) {
    ::close(fd);
    return too_large();
  }
  SheetBytes out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal interrupted the read before any data came; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.read_error = Error::FromErrno(errno, "read", path);
      break;
    }
    if (n == 0) break;
    // Checked before the append, so the buffer does not grow past the limit; a sheet of exactly 64
    // MiB is still accepted.
    if (out.data.size() + static_cast<size_t>(n) > kMaxSheetBytes) {
      ::close(fd);
      return too_large();
    }
    out.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Spreadsheet programs start UTF-8 exports with a byte-order mark, which
  // would otherwise become part of the first column's name.
  if (out.data.starts_with(kUTF8BOM)) out.data.erase(0, kUTF8BOM.size());
  return out;
}

// A record without any fields counts as blank too.
bool AllBlank(const CSVRecord& record) {
  return std::all_of(record.begin(), record.end(), [](const std::string& f) { return str::TrimSpace(f).empty(); });
}

using RowReader = std::function<void(const CSVRecord& record, int64_t line)>;

// Reads the sheet at `path`: the header (failing with `header_error` and the
// cause), then every further record that is not blank to `row`, counting
// records from 1 for the header.
Status ReadSheet(const std::string& path, std::string_view header_error, CSVRecord& header,
                 std::vector<std::string>& problems, const RowReader& row) {
  auto bytes = ReadSheetBytes(path);
  if (!bytes) return Fail(bytes.error());
  LenientCSVReader reader(bytes->data);
  auto first = reader.Read();
  // With no first record there are no column names to go by. A failed read is named as the cause
  // if there was one, so that an unreadable sheet is not reported as empty.
  if (!first) return FailWrap(header_error, bytes->read_error.value_or(Error("the sheet is empty")));
  header = std::move(*first);
  int64_t line = 1;
  while (auto record = reader.Read()) {
    // Counted before the blank check, so a blank record still takes a number: after the header and
    // one blank record, the next is 3.
    ++line;
    if (!AllBlank(*record)) row(*record, line);
  }
  // The rows handed out so far stand. The number is the one after the last record read, and that
  // last record may itself be cut short.
  if (bytes->read_error) problems.push_back(fmt::format("line {}: {}", line + 1, bytes->read_error->what()));
  return Ok();
}

// A sheet's name taken by anything but a link: a link is never read, as it
// could name any file the service can read.
bool IsSheetName(const std::string& path) {
  // lstat looks at the name itself, where stat would follow a link. Should a link take its place
  // afterwards, the open in ReadSheetBytes still refuses it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

}  // namespace

// Header cells and the aliases in the code both go through this fold; one compared without it
// could miss its column.
std::string normalizeCSVHeader(std::string_view name) { return titles::FoldName(name); }

CSVColumnIndex buildCSVColumnIndex(const CSVRecord& header) {
  CSVColumnIndex index;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = normalizeCSVHeader(header[i]);
    if (!name.empty()) index.emplace(std::move(name), i);  // the leftmost keeps it
  }
  return index;
}

// The order of the aliases decides, not that of the columns. The first alias whose column exists
// and lies within the record wins even when its cell is blank: where a sheet has both "ebook isbn"
// and "isbn", the second is not consulted for an empty first. A record too short for a column
// moves on to the next alias.
std::string csvField(const CSVRecord& record, const CSVColumnIndex& index,
                     std::initializer_list<std::string_view> aliases) {
  for (std::string_view alias : aliases) {
    auto it = index.find(normalizeCSVHeader(alias));
    if (it != index.end() && it->second < record.size()) return record[it->second];
  }
  return "";
}

// Walks the header itself because contributor columns may repeat a name, and the column index
// keeps only the leftmost. Cells "X", "B01", "Y" under "Contributor 1", "Contributor Type",
// "Contributor 2" give X as editor and Y as author.
std::vector<DropContributor> parseCSVContributors(const CSVRecord& record, const CSVRecord& header) {
  std::vector<DropContributor> people;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string h = normalizeCSVHeader(header[i]);
    // "Contributor Type" also starts with "contributor"; without the two exclusions its role codes
    // would be taken for people.
    if (!h.starts_with("contributor") || str::Contains(h, "type") || str::Contains(h, "role")) continue;
    if (i >= record.size()) continue;
    std::string name = str::TrimSpace(record[i]);
    if (name.empty()) continue;
    std::string role = "author";
    if (i + 1 < header.size() && i + 1 < record.size()) {
      const std::string next = normalizeCSVHeader(header[i + 1]);
      // Only the column directly to the right can give the role. A blank cell there maps to
      // "author", the same as no role column.
      if (str::Contains(next, "type") || str::Contains(next, "role")) role = mapONIXContributorRole(record[i + 1]);
    }
    people.push_back({std::move(name), std::move(role)});
  }
  return people;
}

// Goes by position as parseCSVContributors does, since code and type columns come in repeated
// pairs. Cells "fic001000", "BISAC", "FVH", "Thema" under two such pairs give only "FIC001000".
std::vector<std::string> parseCSVBisacs(const CSVRecord& record, const CSVRecord& header) {
  std::vector<std::string> codes;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string h = normalizeCSVHeader(header[i]);
    if ((h != "categorization code" && h != "categorization_code") || i >= record.size()) continue;
    std::string code = NormalizeBISAC(record[i]);
    if (code.empty()) continue;
    if (i + 1 < header.size() && i + 1 < record.size()) {
      const std::string next = normalizeCSVHeader(header[i + 1]);
      if (next == "categorization type" || next == "categorization_type") {
        const std::string type = str::TrimSpace(record[i + 1]);
        // A blank type is taken as BISAC, and so is a code with no type column beside it.
        if (!type.empty() && !str::EqualFoldUnicode(type, "BISAC")) continue;  // another scheme's code
      }
    }
    // The set gets a copy and the list the original, so the codes keep the order of their columns
    // and a repeated one is left out.
    if (seen.insert(code).second) codes.push_back(std::move(code));
  }
  return codes;
}

// Keeps findDropMetadataFile from taking the categories sheet for the sheet of titles when it
// falls back on any CSV file.
bool isDropCategoriesFile(std::string_view name) {
  return str::EqualFoldUnicode(str::TrimSpace(name), "categories.csv");
}

// The usual names win over every other CSV file: "metadata.csv" is taken even beside "a.csv".
// Without them the first name in byte order is used, so "a.csv" goes before "b.csv" and "B.csv"
// before both. Empty means no sheet, also when the folder cannot be listed.
std::string findDropMetadataFile(const std::string& folder) {
  for (const char* name : {"metadata.csv", "Metadata.csv", "METADATA.CSV"}) {
    if (IsSheetName(filepath::Join(folder, name))) return name;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return "";
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code type_ec;
    const fs::file_type type = e.symlink_status(type_ec).type();
    if (type == fs::file_type::directory || type == fs::file_type::symlink) continue;
    std::string name = e.path().filename().string();
    if (name.starts_with(".") || isDropCategoriesFile(name)) continue;
    if (!str::EqualFoldUnicode(titles::PathExt(name), ".csv")) continue;
    names.push_back(std::move(name));
  }
  return names.empty() ? "" : *std::min_element(names.begin(), names.end());
}

// Knows these three spellings only and has no fallback to other CSV files, which belong to the
// search for the metadata sheet.
std::string findDropCategoriesFile(const std::string& folder) {
  for (const char* name : {"categories.csv", "Categories.csv", "CATEGORIES.CSV"}) {
    if (IsSheetName(filepath::Join(folder, name))) return name;
  }
  return "";
}

Result<SheetRows<DropEntry>> parseDropMetadataCSV(const std::string& path) {
  SheetRows<DropEntry> out;
  CSVRecord header;
  CSVColumnIndex index;
  std::set<std::string, std::less<>> keys;
  auto status = ReadSheet(path, "failed to read CSV header", header, out.problems, [&](const CSVRecord& rec, int64_t line) {
    // ReadSheet fills the header before the first callback, so the index can be built no earlier
    // than here; later rows reuse it.
    if (index.empty()) index = buildCSVColumnIndex(header);
    auto field = [&](std::initializer_list<std::string_view> aliases) { return csvField(rec, index, aliases); };
    auto trimmed = [&](std::initializer_list<std::string_view> aliases) { return str::TrimSpace(field(aliases)); };

    DropEntry e;
    e.isbn = titles::NormalizeISBN(field({"ebook isbn", "ebook_isbn", "isbn", "isbn13", "eisbn"}));
    e.remote_id = trimmed({"id", "remote id", "remote_id", "title id", "title_id", "vantyr id", "vantyr_id"});
    e.remote_uuid = trimmed({"uuid", "remote uuid", "remote_uuid", "title uuid", "title_uuid"});
    // Without one of the three there is nothing to find a document or a project by, so the row is
    // reported and dropped.
    if (e.isbn.empty() && e.remote_id.empty() && e.remote_uuid.empty()) {
      out.problems.push_back(fmt::format("line {}: missing eBook ISBN, id, or uuid", line));
      return;
    }
    // The strongest identifier present stands for the row, and the first row with it is kept. Rows
    // are compared by this one key alone: a row with an ISBN and id 7 and a later one with only id
    // 7 are both kept.
    const std::string key = !e.isbn.empty() ? e.isbn : !e.remote_id.empty() ? e.remote_id : e.remote_uuid;
    if (!keys.insert(key).second) {
      out.problems.push_back(fmt::format("line {}: duplicate row {} (skipped)", line, key));
      return;
    }
    e.related_isbn = titles::NormalizeISBN(field({"related isbn", "related_isbn", "print isbn"}));
    e.title = trimmed({"title"});
    // Gives the entry a title to show when the cell is blank; here the UUID goes before the id,
    // unlike in the key above.
    if (e.title.empty()) e.title = str::FirstNonEmpty({e.isbn, e.remote_uuid, e.remote_id});
    e.subtitle = trimmed({"subtitle"});
    e.description = trimmed({"description"});
    e.language = trimmed({"language", "lang"});
    e.publisher = trimmed({"publisher"});
    e.imprint = trimmed({"imprint"});
    e.status = trimmed({"publishing status", "status"});
    e.published_at = titles::NormalizePublicationDate(
        field({"publication date", "published", "published_at", "published at", "release date"}));
    e.series = trimmed({"series"});
    e.series_number = NormalizeSeriesNumber(field({"# in series", "series number", "series_number"}));
    e.search_tags = trimmed({"tags for search", "tags", "search tags"});
    // These two get the header and not the index, as they need repeated columns and the neighbour
    // of each.
    e.contributors = parseCSVContributors(rec, header);
    e.bisacs = parseCSVBisacs(rec, header);
    out.rows.push_back(std::move(e));
  });
  if (!status) return Fail(status.error());
  return out;
}

Result<SheetRows<DropCategoryRow>> parseDropCategoriesCSV(const std::string& path) {
  SheetRows<DropCategoryRow> out;
  CSVRecord header;
  CSVColumnIndex index;
  auto status =
      ReadSheet(path, "failed to read categories CSV header", header, out.problems, [&](const CSVRecord& rec, int64_t line) {
        if (index.empty()) index = buildCSVColumnIndex(header);
        auto trimmed = [&](std::initializer_list<std::string_view> aliases) {
          return str::TrimSpace(csvField(rec, index, aliases));
        };
        DropCategoryRow row;
        // The record number, with the header as 1, so the first row under it is 2.
        row.row_number = line;
        row.name = trimmed({"name", "category", "category name"});
        // The name is the one cell a category must have. Rows are not compared with each other, so
        // two with the same name both stay.
        if (row.name.empty()) {
          out.problems.push_back(fmt::format("line {}: missing category name", line));
          return;
        }
        // "classification code" also fills classification_code below: a sheet with that column and
        // none of the three names before it has its value in both fields, upper-cased in this one.
        row.bisac = NormalizeBISAC(
            csvField(rec, index, {"bisac", "categorization code", "categorization_code", "classification code", "code"}));
        row.description = trimmed({"description", "desc"});
        row.status = trimmed({"status", "publishing status"});
        row.slug = trimmed({"slug"});
        row.gardners_id = trimmed({"gardners id", "gardners_id", "gardners"});
        row.parent = trimmed({"parent", "parent category", "parent name"});
        row.classification_type = trimmed({"classification type", "type"});
        row.classification_code = trimmed({"classification code"});
        row.classification_name = trimmed({"classification name"});
        out.rows.push_back(std::move(row));
      });
  if (!status) return Fail(status.error());
  return out;
}

Result<Sheet<DropEntry>> loadDropMetadata(const std::string& folder) {
  Sheet<DropEntry> sheet;
  sheet.file = findDropMetadataFile(folder);
  // A folder without a sheet is no failure: the result has an empty file name and no rows, and the
  // scan goes on with the files alone.
  if (sheet.file.empty()) return sheet;
  auto rows = parseDropMetadataCSV(filepath::Join(folder, sheet.file));
  if (!rows) return Fail(rows.error());
  // Assigns only the base part, the rows and problems, so the file name set above is kept.
  static_cast<SheetRows<DropEntry>&>(sheet) = std::move(*rows);
  return sheet;
}

Result<Sheet<DropCategoryRow>> loadDropCategories(const std::string& folder) {
  Sheet<DropCategoryRow> sheet;
  sheet.file = findDropCategoriesFile(folder);
  // The categories sheet is optional, so its absence succeeds with no rows.
  if (sheet.file.empty()) return sheet;
  auto rows = parseDropCategoriesCSV(filepath::Join(folder, sheet.file));
  if (!rows) return Fail(rows.error());
  static_cast<SheetRows<DropCategoryRow>&>(sheet) = std::move(*rows);
  return sheet;
}

}  // namespace tidemill::drop
