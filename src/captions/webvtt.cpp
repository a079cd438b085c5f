/*
 * Turns transcript segments into WebVTT text and handles the language codes that name caption
 * files. Segments pass through SegmentsToCues, which cleans them, and then BuildWebVTT, which
 * prints each time with FormatTimestamp; neither sorts, so cue order is the caller's. The text is
 * only returned: EnsureVTTOutputPath and ListVTTLanguages are the functions here that touch the
 * disk. The job helpers at the end compare with a lower-case "en", so a raw list needs
 * NormalizeJobLanguages first.
 */
#include "captions/webvtt.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "base/strings.h"

namespace tidemill::captions {

namespace fs = std::filesystem;

namespace {

// Codes must be lower case, because DisplayName compares them with a lower-cased key. Row order is
// visible to callers through DefaultLanguages.
const std::vector<std::pair<std::string, std::string>>& LanguageTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"en", "English"}, {"fr", "French"},   {"de", "German"},   {"pl", "Polish"},
      {"ru", "Russian"}, {"ar", "Arabic"},   {"ja", "Japanese"},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& DefaultLanguages() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const auto& [code, name] : LanguageTable()) out.push_back(code);
    return out;
  }();
  return codes;
}

std::string DisplayName(std::string_view code) {
  std::string trimmed = str::TrimSpace(code);
  std::string key = str::ToLower(trimmed);
  for (const auto& [c, name] : LanguageTable()) {
    if (c == key) return name;
  }
  return str::ToUpper(trimmed);
}

namespace {

bool AllOf(std::string_view s, size_t n, int (*pred)(int)) {
  // The cast matters: isalpha and isdigit are undefined for a negative char, which a UTF-8 byte
  // can be.
  return s.size() == n && std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool IsValidLanguageCode(std::string_view code) {
  std::vector<std::string> parts = str::Split(code, "-");
  if (parts.empty() || parts.size() > 3) return false;
  if (!AllOf(parts[0], 2, isalpha) && !AllOf(parts[0], 3, isalpha)) return false;
  // Script and region are each optional but ordered, and i counts the parts accepted. "zh-Hant-TW"
  // takes i from 1 to 3 and passes; "zh-TW-Hant" stops at 2 of 3 parts and fails.
  size_t i = 1;
  if (i < parts.size() && AllOf(parts[i], 4, isalpha)) ++i;
  if (i < parts.size() && (AllOf(parts[i], 2, isalpha) || AllOf(parts[i], 3, isdigit))) ++i;
  return i == parts.size();
}

std::vector<Cue> SegmentsToCues(const std::vector<Segment>& segments) {
  std::vector<Cue> cues;
  cues.reserve(segments.size());
  for (const auto& seg : segments) {
    std::string text = str::TrimSpace(seg.text);
    if (text.empty()) continue;
    // A NaN end also fails the comparison and gets the replacement.
    double end = seg.end > seg.start ? seg.end : seg.start + 0.01;
    cues.push_back(Cue{.start = seg.start, .end = end, .text = std::move(text)});
  }
  return cues;
}

std::string FormatTimestamp(double seconds) {
  // NaN counts as 0 too: a broken segment time must not print garbage.
  if (!(seconds > 0)) seconds = 0;
  // 3661.5 splits into 1 hour, 1 minute and 1.5 seconds, giving "01:01:01.500".
  auto hours = static_cast<long long>(std::floor(seconds / 3600));
  double rest = seconds - static_cast<double>(hours) * 3600;
  auto minutes = static_cast<long long>(std::floor(rest / 60));
  double secs = rest - static_cast<double>(minutes) * 60;
  // printf rounds the exact binary value, halfway cases to even.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06.3f", secs);
  // Rounding can lift the seconds to 60 after the split, so the carry is done on the printed text:
  // 3599.9996 prints "60.000", minute 59 becomes 60, and the result is "01:00:00.000".
  if (std::string_view(buf).starts_with("60")) {
    std::snprintf(buf, sizeof buf, "%06.3f", 0.0);
    if (++minutes == 60) {
      minutes = 0;
      ++hours;
    }
  }
  char out[64];
  std::snprintf(out, sizeof out, "%02lld:%02lld:%s", hours, minutes, buf);
  return out;
}

std::string BuildWebVTT(const std::vector<Cue>& cues) {
  std::string out = "WEBVTT\n\n";
  for (const auto& cue : cues) {
    out += FormatTimestamp(cue.start);
    out += " --> ";
    out += FormatTimestamp(cue.end);
    out += '\n';
    out += cue.text;
    out += "\n\n";
  }
  return out;
}

Status EnsureVTTOutputPath(std::string_view path) {
  std::string trimmed = str::TrimSpace(path);
  if (trimmed.empty()) return Ok();
  std::error_code ec;
  auto st = fs::status(trimmed, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Error::FromErrno(ec.value(), "stat", trimmed));
  }
  if (!fs::is_directory(st)) return Ok();
  fs::remove_all(trimmed, ec);
  if (ec) {
    std::string name = fs::path(trimmed).filename().string();
    // A path ending in "/" has an empty filename, so the name for the message comes from its
    // parent: "x/en.vtt/" gives "en.vtt".
    if (name.empty()) name = fs::path(trimmed).parent_path().filename().string();
    Error cause = Error::FromErrno(ec.value(), "unlinkat", trimmed);
    return Fail(Error::WrapText(fmt::format("remove mistaken directory {}: {}", name, cause.what()), cause));
  }
  return Ok();
}

Result<std::vector<std::string>> ListVTTLanguages(const fs::path& dir) {
  std::vector<std::string> codes;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return codes;
    return Fail(Error::FromErrno(ec.value(), "open", dir.string()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code type_ec;
    // Links are not followed, so a link to a folder is not skipped here.
    if (fs::is_directory(entry.symlink_status(type_ec))) continue;
    std::string name = entry.path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || !str::EqualFold(std::string_view(name).substr(dot), ".vtt")) continue;
    std::string code = name.substr(0, dot);
    if (code.empty()) continue;
    codes.push_back(std::move(code));
  }
  // A failed increment ends the loop like a normal end of the folder; this check keeps a partial
  // list from passing as complete.
  if (ec) return Fail(Error::FromErrno(ec.value(), "readdirent", dir.string()));
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::vector<std::string> NormalizeJobLanguages(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : codes) {
    std::string code = str::ToLower(str::TrimSpace(raw));
    // Blanks are tested before the insert, and the code is moved only after the set has its own
    // copy. {" EN", "en", "", "fr"} gives {"en", "fr"}.
    if (code.empty() || !seen.insert(code).second) continue;
    out.push_back(std::move(code));
  }
  if (out.empty()) out.emplace_back("en");
  return out;
}

bool JobIncludesSTT(const std::vector<std::string>& codes) {
  return std::find(codes.begin(), codes.end(), "en") != codes.end();
}

// Repeats are kept, so a list not normalised first could name a target twice.
std::vector<std::string> JobTranslateTargets(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& code : codes) {
    if (!code.empty() && code != "en") out.push_back(code);
  }
  return out;
}

}  // namespace tidemill::captions
