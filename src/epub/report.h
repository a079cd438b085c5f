// The lint report of the rule set "vantyr-web-v1": every finding as an Issue
// (severity, code, message, archive path), the counts, whether the book is
// unusable (fatal), and the structure the package reader found. Its JSON
// form goes through the shared writer, so an empty issue list is written as
// null. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "epub/package.h"

namespace tidemill::epub {

inline constexpr const char* kRuleset = "vantyr-web-v1";
inline constexpr const char* kSeverityError = "error";
inline constexpr const char* kSeverityWarning = "warning";

struct Issue {
  static constexpr const char* kTypeName = "Issue";

  std::string severity{};  // "error" or "warning"
  std::string code{};
  std::string message{};
  std::string path{};  // archive path or id; may be empty

  template <class V>
  void Fields(V& v) {
    v("severity", severity);
    v("code", code);
    v("message", message);
    v("path", path, json::kOmitEmpty);
  }
  friend bool operator==(const Issue&, const Issue&) = default;
};

struct Report {
  static constexpr const char* kTypeName = "Report";

  std::string ruleset = kRuleset;
  std::string path{};
  bool fatal = false;
  int64_t issue_count = 0;
  int64_t error_count = 0;
  int64_t warning_count = 0;
  std::vector<Issue> issues{};
  PackageMetadata metadata{};
  std::string rootfile{};
  std::string chapter_one_href{};
  std::string cover_href{};
  std::vector<SpineItem> spine{};
  std::vector<TocItem> toc{};
  std::map<std::string, std::string> landmarks{};

  // Appends one finding.
  void add(std::string_view severity, std::string_view code, std::string_view message, std::string_view path);
  // Counts the findings and sets `fatal`; called once, after every rule ran.
  void finalize();

  template <class V>
  void Fields(V& v) {
    v("ruleset", ruleset);
    v("path", path, json::kOmitEmpty);
    v("fatal", fatal);
    v("issue_count", issue_count);
    v("error_count", error_count);
    v("warning_count", warning_count);
    v("issues", issues);
    v("metadata", metadata);
    v("rootfile", rootfile, json::kOmitEmpty);
    v("chapterOneHref", chapter_one_href, json::kOmitEmpty);
    v("coverHref", cover_href, json::kOmitEmpty);
    v("spine", spine, json::kOmitEmpty);
    v("toc", toc, json::kOmitEmpty);
    v("landmarks", landmarks, json::kOmitEmpty);
  }
};

// Codes that make a book unusable.
bool isFatalCode(std::string_view code);

}  // namespace tidemill::epub
