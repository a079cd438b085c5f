// The EPUB routes of a title project: the lint and the normalisation of
// every document track, each answered with a summary over its rows.
#include <vector>

#include "api/title_routes.h"
#include "api/title_routes_internal.h"
#include "base/json.h"
#include "titles/epub_analysis.h"
#include "titles/manager.h"

namespace tidemill::api {

using namespace titleapi;

namespace {

constexpr const char* kRuleset = "vantyr-web-v1";

struct LintSummary {
  static constexpr const char* kTypeName = "LintSummary";
  std::vector<titles::EPUBTrackLint> tracks{};
  json::Tally fatal_count = 0;
  json::Tally issue_count = 0;
  std::string ruleset = kRuleset;

  // The strings are the JSON keys clients see, so renaming a member leaves the answer as it is,
  // while changing a string does not.
  template <class V>
  void Fields(V& v) {
    v("tracks", tracks, json::kEmptyArray);
    v("fatal_count", fatal_count);
    v("issue_count", issue_count);
    v("ruleset", ruleset);
  }
};

struct NormalizeSummary {
  static constexpr const char* kTypeName = "NormalizeSummary";
  std::vector<titles::EPUBTrackNormalize> tracks{};
  json::Tally ok_count = 0;
  json::Tally err_count = 0;
  std::string ruleset = kRuleset;

  template <class V>
  void Fields(V& v) {
    v("tracks", tracks, json::kEmptyArray);
    v("ok_count", ok_count);
    v("err_count", err_count);
    v("ruleset", ruleset);
  }
};

}  // namespace

void lintTitleEPUBs(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  // m borrows from started, which must stay in scope until the last use of m.
  titles::Manager& m = *started;
  auto rows = m.LintProjectEPUBs(c.Param("slug"));
  if (!rows) return ErrorAnswer(c, 404, "Title project not found");
  LintSummary sum{.tracks = std::move(*rows)};
  for (const auto& row : sum.tracks) {
    // A row without a report stays in "tracks" but adds to neither count.
    if (!row.Report) continue;
    // The two counts differ in unit: tracks with a fatal report, and issues summed over the
    // reports. A fatal report with 3 issues and another with 2 give fatal_count 1 and issue_count
    // 5.
    if (row.Report->fatal) ++sum.fatal_count;
    sum.issue_count += row.Report->issue_count;
  }
  DataAnswer(c, 200, sum);
}

void normalizeTitleEPUBs(Server& s, http::RequestContext& c) {
  const auto started = StartedManager(s, c);
  if (!started) return;
  titles::Manager& m = *started;
  auto rows = m.NormalizeProjectEPUBs(c.Param("slug"));
  if (!rows) return ErrorAnswer(c, 404, "Title project not found");
  NormalizeSummary sum{.tracks = std::move(*rows)};
  for (const auto& row : sum.tracks) {
    // An error takes precedence over a skip, and a skipped row without an error is counted
    // nowhere. Of 5 rows with 1 failed and 2 skipped, ok_count is 2 and err_count 1, so the counts
    // need not add up to the number of tracks.
    if (!row.Error.empty()) {
      ++sum.err_count;
    } else if (row.Skipped.empty()) {
      ++sum.ok_count;
    }
  }
  DataAnswer(c, 200, sum);
}

}  // namespace tidemill::api
