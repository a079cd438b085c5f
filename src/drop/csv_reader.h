// A lenient CSV reader for the sheets operators drop beside their books,
// which come from spreadsheet exports of every kind: fields are separated by
// commas, records may have any number of fields, quotes are taken leniently
// (a quote inside an unquoted field is text, a lone quote inside a quoted
// field is kept, and a quoted field left open at the end ends there), leading
// white space of each field is dropped, lines end in LF or CR LF, a quoted
// field may span lines and empty lines are no records. Nothing here fails:
// every byte sequence reads as some records.
//
// Thread-safety: one reader belongs to one thread; it reads a buffer that
// must outlive it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidemill::drop {

using CSVRecord = std::vector<std::string>;

class LenientCSVReader {
 public:
  explicit LenientCSVReader(std::string_view data) : data_(data) {}

  // The next record; none at the end of the data.
  std::optional<CSVRecord> Read();

 private:
  // The next line with its "\n" (CR LF made LF; a lone CR at the very end
  // dropped); none when nothing is left.
  std::optional<std::string> readLine();

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace tidemill::drop
