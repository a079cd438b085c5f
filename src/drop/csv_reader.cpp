#include "drop/csv_reader.h"

#include "base/text_form.h"

namespace tidemill::drop {

namespace {

// Unicode's White_Space runes.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Where the first rune that is not white space begins; npos when none.
size_t FirstNonSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const size_t n = textform::DecodeRune(s, i, r);
    if (n == 0) return i;  // an invalid byte is no space
    if (!IsSpaceRune(r)) return i;
    i += n;
  }
  return std::string_view::npos;
}

size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

}  // namespace

std::optional<std::string> LenientCSVReader::readLine() {
  if (pos_ >= data_.size()) return std::nullopt;
  const size_t nl = data_.find('\n', pos_);
  const size_t end = nl == std::string_view::npos ? data_.size() : nl + 1;
  std::string line(data_.substr(pos_, end - pos_));
  pos_ = end;
  if (nl == std::string_view::npos && line.back() == '\r') line.pop_back();
  if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
    line.erase(line.size() - 2, 1);
  }
  return line;
}

std::optional<CSVRecord> LenientCSVReader::Read() {
  std::optional<std::string> next;
  for (;;) {
    next = readLine();
    if (!next) return std::nullopt;
    if (next->size() != LengthNL(*next)) break;  // an empty line is no record
  }

  std::string owned = std::move(*next);
  std::string_view line = owned;
  std::string text;            // the fields one after another
  std::vector<size_t> ends;    // where each field ends in `text`
  for (bool more = true; more;) {
    size_t skip = FirstNonSpace(line);
    line.remove_prefix(skip == std::string_view::npos ? line.size() : skip);

    if (line.empty() || line.front() != '"') {
      const size_t comma = line.find(',');
      std::string_view field = line;
      field = comma == std::string_view::npos ? field.substr(0, field.size() - LengthNL(field))
                                              : field.substr(0, comma);
      text.append(field);
      ends.push_back(text.size());
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
      continue;
    }

    // A quoted field: runs to the quote that a comma or the line's end
    // follows, over as many lines as it takes.
    line.remove_prefix(1);
    for (;;) {
      const size_t quote = line.find('"');
      if (quote != std::string_view::npos) {
        text.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        if (!line.empty() && line.front() == '"') {
          text.push_back('"');  // "" stands for one quote
          line.remove_prefix(1);
        } else if (!line.empty() && line.front() == ',') {
          line.remove_prefix(1);
          ends.push_back(text.size());
          break;  // the next field
        } else if (LengthNL(line) == line.size()) {
          ends.push_back(text.size());
          more = false;
          break;
        } else {
          text.push_back('"');  // a lone quote is text
        }
      } else if (!line.empty()) {
        text.append(line);
        next = readLine();
        owned = next ? std::move(*next) : std::string();
        line = owned;
      } else {
        // The data ended inside the quotes: the field ends there.
        ends.push_back(text.size());
        more = false;
        break;
      }
    }
  }

  CSVRecord record;
  record.reserve(ends.size());
  size_t start = 0;
  for (size_t end : ends) {
    record.emplace_back(text, start, end - start);
    start = end;
  }
  return record;
}

}  // namespace tidemill::drop
