/*
 * Turns loosely written title data (ISBNs, dates, status words, preset names, title texts) into
 * one fixed form each, and sets the work statuses of document tracks. Dates take the longest path:
 * a general time parser goes first, then a table of zoneless forms, each reading the text through
 * a small scanner and passing a calendar check before it counts. Input that fits no rule gives a
 * default word or an empty text, not an error; the upload check alone reports failure. Nothing is
 * shared between calls but constant tables.
 */
#include "titles/rules.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "titles/media.h"

namespace tidemill::titles {

namespace {

// Matched exactly, so entries must be spelt as slugify would write them: a title "Local Files"
// becomes "local-files" and meets its entry here.
constexpr std::array<std::string_view, 8> kReservedSlugs = {
    "activity", "summaries", "import", "local-files", "drop", "catalogue", "sync", "by-isbn"};

// A calendar date and time of day read from a publication date.
struct DateParts {
  // The zeros matter: a form that reads only a date leaves the time at midnight.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Order carries meaning: a name's index plus one is its month number.
constexpr std::array<std::string_view, 12> kMonthNames = {"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table unchecked; Valid tests that first.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads a date or time text left to right, one fixed piece at a time
// (digits, a separator); each read either takes its piece or takes nothing.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Exactly `n` digits.
  bool Fixed(int n, int& out) {
    // `pos_` and `out` change only once all `n` digits are read, so a failed read takes nothing.
    if (pos_ + static_cast<size_t>(n) > s_.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[pos_ + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(n);
    out = v;
    return true;
  }
  // One or two digits.
  bool Short(int& out) {
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
    // Takes two digits whenever two are there, so "123" reads as 12 and the separator expected
    // next fails on the 3.
    if (pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1])) return Fixed(2, out);
    return Fixed(1, out);
  }
  bool Lit(std::string_view lit) {
    // `pos_` never passes the end of the text, so substr cannot throw; at the end it gives an
    // empty piece, which matches no separator.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // A month by its English name (or its first three letters), any case.
  bool Month(bool full, int& out) {
    for (size_t m = 0; m < kMonthNames.size(); ++m) {
      // The short form takes just "Mar" from "March 1, 2024" and the space expected next fails on
      // "c", which is why full names need a form of their own.
      const std::string_view name = full ? kMonthNames[m] : kMonthNames[m].substr(0, 3);
      if (pos_ + name.size() <= s_.size() && str::EqualFold(s_.substr(pos_, name.size()), name)) {
        pos_ += name.size();
        out = static_cast<int>(m) + 1;
        return true;
      }
    }
    return false;
  }
  bool Done() const { return pos_ == s_.size(); }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
  size_t pos_ = 0;
};

// The month test must stay ahead of DaysIn, whose table it guards. Lower bounds of the time go
// untested because the scanner reads digits only, never a sign.
bool Valid(const DateParts& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= DaysIn(d.month, d.year) && d.hour <= 23 &&
         d.minute <= 59 && d.second <= 59;
}

// The forms without a zone, in the order they are tried; each reads as UTC.
std::optional<DateParts> ParseZonelessDate(std::string_view v) {
  using Form = bool (*)(DateScanner&, DateParts&);
  // Order decides ambiguous dates: "03/04/2024" is taken day first, as 3 April. "03/25/2024" reads
  // day first as month 25, fails Valid, and only then reaches the month-first form, giving 25
  // March.
  static constexpr Form kForms[] = {
      // 2024-03-01
      [](DateScanner& s, DateParts& d) {
        return s.Fixed(4, d.year) && s.Lit("-") && s.Fixed(2, d.month) && s.Lit("-") && s.Fixed(2, d.day);
      },
      // 2024-03-01 13:45:00
      [](DateScanner& s, DateParts& d) {
        return s.Fixed(4, d.year) && s.Lit("-") && s.Fixed(2, d.month) && s.Lit("-") && s.Fixed(2, d.day) &&
               s.Lit(" ") && s.Short(d.hour) && s.Lit(":") && s.Fixed(2, d.minute) && s.Lit(":") &&
               s.Fixed(2, d.second);
      },
      // 2024/03/01
      [](DateScanner& s, DateParts& d) {
        return s.Fixed(4, d.year) && s.Lit("/") && s.Fixed(2, d.month) && s.Lit("/") && s.Fixed(2, d.day);
      },
      // 01/03/2024, day first
      [](DateScanner& s, DateParts& d) {
        return s.Fixed(2, d.day) && s.Lit("/") && s.Fixed(2, d.month) && s.Lit("/") && s.Fixed(4, d.year);
      },
      // 03/25/2024, month first
      [](DateScanner& s, DateParts& d) {
        return s.Fixed(2, d.month) && s.Lit("/") && s.Fixed(2, d.day) && s.Lit("/") && s.Fixed(4, d.year);
      },
      // 1 Mar 2024
      [](DateScanner& s, DateParts& d) {
        return s.Short(d.day) && s.Lit(" ") && s.Month(false, d.month) && s.Lit(" ") && s.Fixed(4, d.year);
      },
      // Mar 1, 2024
      [](DateScanner& s, DateParts& d) {
        return s.Month(false, d.month) && s.Lit(" ") && s.Short(d.day) && s.Lit(", ") && s.Fixed(4, d.year);
      },
      // March 1, 2024
      [](DateScanner& s, DateParts& d) {
        return s.Month(true, d.month) && s.Lit(" ") && s.Short(d.day) && s.Lit(", ") && s.Fixed(4, d.year);
      },
  };
  for (Form form : kForms) {
    // Scanner and parts start afresh for each form, so what a failed form has read cannot leak
    // into the next.
    DateScanner scan(v);
    DateParts d;
    // Done refuses leftover text: the plain date form reads the start of "2024-03-01 13:45:00" but
    // must not win, or the time would be lost.
    if (form(scan, d) && scan.Done() && Valid(d)) return d;
  }
  return std::nullopt;
}

}  // namespace

std::string DefaultTitleStatus(std::string_view status) {
  const std::string s = str::ToLowerUnicode(str::TrimSpace(status));
  if (s == "draft" || s == "published" || s == "archive") return s;
  return "draft";
}

std::string defaultPreset(std::string_view content_type, std::string_view preset) {
  if (!preset.empty()) return std::string(preset);
  const std::string ct = str::ToLowerUnicode(content_type);
  // Audio is tested before the document words, so a type containing both counts as audio. Matching
  // is by substring: "application/epub+zip" gives "document".
  if (str::Contains(ct, "audio")) return "audio-streaming";
  for (std::string_view doc : {"ebook", "epub", "pdf", "document"}) {
    if (str::Contains(ct, doc)) return "document";
  }
  return "streaming";
}

std::string NormalizeISBN(std::string_view value) {
  const std::string trimmed = str::TrimSpace(value);
  std::string out;
  // Separators and other letters drop out: "0-8044-2957-x" becomes "080442957X". No check digit is
  // verified, and a ten-digit ISBN is not converted to its thirteen-digit form, so the two do not
  // match.
  for (char c : trimmed) {
    if (c >= '0' && c <= '9') out.push_back(c);
    else if (c == 'x' || c == 'X') out.push_back('X');
  }
  return out.size() >= 8 ? out : std::string();
}

bool ISBNEqual(std::string_view a, std::string_view b) {
  const std::string na = NormalizeISBN(a);
  // Without the empty test, two values too short to be ISBNs would count as equal.
  return !na.empty() && na == NormalizeISBN(b);
}

std::string NormalizePublicationDate(std::string_view value) {
  const std::string v = str::TrimSpace(value);
  if (v.empty()) return "";
  // A time with an offset is moved to UTC, so its calendar date can change.
  if (auto t = Time::Parse(v)) return t->UTC().FormatSeconds();
  if (auto d = ParseZonelessDate(v)) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", d->year, d->month, d->day, d->hour, d->minute,
                       d->second);
  }
  return "";
}

std::string slugify(std::string_view title) {
  const std::string lower = str::ToLowerUnicode(str::TrimSpace(title));
  std::string slug;
  bool in_run = false;
  // Works byte by byte: the bytes of a non-ASCII letter join the run around them, so "Café 2"
  // gives "caf-2".
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  const size_t first = slug.find_first_not_of('-');
  // Reached by a blank title and by one made only of other characters, whose slug is a lone "-".
  if (first == std::string::npos) return "title";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // Only ASCII is left by now, so cutting at a byte cannot split a character.
  if (slug.size() > 60) slug.resize(60);
  return slug;
}

bool IsReservedSlug(std::string_view slug) {
  for (std::string_view word : kReservedSlugs) {
    if (slug == word) return true;
  }
  return false;
}

void SkipDocumentWork(models::TitleTrack& track) {
  if (!IsDocumentMediaType(track.media_type)) return;
  // Upload status is left out, as documents are still uploaded; a status that is neither empty nor
  // pending is kept.
  for (std::string* status : {&track.transcode_status, &track.analyze_status}) {
    if (status->empty() || *status == models::kTrackPending) *status = models::kTrackSkipped;
  }
}

void RestartTrackWork(models::TitleTrack& track) {
  const bool document = IsDocumentMediaType(track.media_type);
  // Unlike SkipDocumentWork, this overwrites whatever the statuses held, finished or failed.
  track.transcode_status = document ? models::kTrackSkipped : models::kTrackPending;
  track.analyze_status = document ? models::kTrackSkipped : models::kTrackPending;
}

void NoteDocumentFormat(models::TitleTrack& track, std::string_view source_path) {
  // The key's presence is what counts: a format stored as an empty text also blocks a new one.
  if (!IsDocumentMediaType(track.media_type) || track.metadata.contains("format")) return;
  // An unrecognised name writes no key, so a later call with another source can still fill it.
  if (std::string format = DocumentFormatFromPath(source_path); !format.empty()) track.metadata["format"] = format;
}

Status ValidateUploadTarget(const models::TitleProjectMetadata& project) {
  // Checked first, so a project lacking both values is told about app_id alone.
  if (project.app_id.empty()) return Fail(Error::Invalid("app_id is required on title project before upload"));
  if (project.remote_uuid.empty()) {
    return Fail(Error::Invalid("title must be synced to the API (remote_uuid required) before upload"));
  }
  return Ok();
}

}  // namespace tidemill::titles
