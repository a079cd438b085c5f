// What the title library learns from a document track's EPUB: its word and
// page counts, its lint, and the normalised copy kept beside its source with
// the outcome recorded in the track's metadata. The functions here keep no
// state of their own and may run on any thread; the only thing they share is
// the guard that keeps two normalisations of one source from overlapping
// (both would write the same "normalized.epub" and "sidecar.json").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "epub/normalize.h"
#include "epub/report.h"
#include "models/title.h"

namespace tidemill::titles {

struct EPUBAnalysis {
  int64_t WordCount = 0;
  int64_t PageCount = 0;
};

// How many EPUB tracks of a project were measured, and the first failure.
struct EPUBReanalysis {
  int64_t measured = 0;
  Status status{};
};

// One row of a project's lint.
struct EPUBTrackLint {
  static constexpr const char* kTypeName = "EPUBTrackLint";

  std::string TrackID{};
  std::string Filename{};
  std::string Path{};
  std::string Skipped{};
  std::optional<epub::Report> Report{};
  std::string Error{};

  template <class V>
  void Fields(V& v) {
    v("track_id", TrackID);
    v("filename", Filename, json::kOmitEmpty);
    v("path", Path, json::kOmitEmpty);
    v("skipped", Skipped, json::kOmitEmpty);
    v("report", Report, json::kOmitEmpty);
    v("error", Error, json::kOmitEmpty);
  }
};

// One row of a project's normalisation.
struct EPUBTrackNormalize {
  static constexpr const char* kTypeName = "EPUBTrackNormalize";

  std::string TrackID{};
  std::string Filename{};
  std::string Skipped{};
  std::string Error{};
  std::optional<epub::NormalizeResult> Result{};

  template <class V>
  void Fields(V& v) {
    v("track_id", TrackID);
    v("filename", Filename, json::kOmitEmpty);
    v("skipped", Skipped, json::kOmitEmpty);
    v("error", Error, json::kOmitEmpty);
    v("result", Result, json::kOmitEmpty);
  }
};

// True when the path's extension is ".epub" in any letter case.
bool IsEPUBPath(std::string_view path);

// The counts of an EPUB; zeros and no error for a path that is no EPUB. Only
// the archive's opening can fail, and the end of `ctx` (as cancelled): an
// entry that does not read is passed over.
Result<EPUBAnalysis> AnalyzeEPUB(const std::string& path, const Context& ctx = Context::Background());

// The pages a navigation document's page list names: the largest page
// number among its anchors, else the number of its items; 0 without one.
int64_t extractEPUBPageListCount(std::string_view content);
// The text of markup: scripts, styles and tags gone, the five XML entities
// decoded (any other reference becomes a blank), white space folded.
std::string stripHTMLToText(std::string_view content);
// Runs of Unicode letters, numbers and apostrophes (' and U+2019).
int64_t countWords(std::string_view text);

// Normalises the EPUB at `src` into its own folder and records the outcome
// on the track ("optimizer_error" on failure). Takes no project lock and
// saves nothing, so it runs inside an update callback; waits while another
// normalisation of the same folder runs. The work stops once `ctx` ends.
void applyTrackNormalizeMetadata(models::TitleTrack& track, const std::string& src,
                                 const Context& ctx = Context::Background());
// The outcome of a normalisation on the track: its error in
// "optimizer_error", else the copy's keys (stampNormalizeMetadata).
void applyNormalizeResult(models::TitleTrack& track, const Result<epub::NormalizeResult>& result);
// Records a successful normalisation on the track.
void stampNormalizeMetadata(models::TitleTrack& track, const epub::NormalizeResult& result);
// Whether the track lacks a current normalised copy of the EPUB at `src`:
// no record of one in this optimiser version, or a copy or sidecar that is
// missing or does not read (false when `src` is no EPUB or cannot be found).
bool trackNeedsEPUBNormalize(const models::TitleTrack* track, const std::string& src);

// NormalizeFile of `src` into its own folder, never at the same time as
// another normalisation of that folder.
Result<epub::NormalizeResult> NormalizeBesideSource(const std::string& src,
                                                    const Context& ctx = Context::Background());

// What one reading of a document track's EPUB gives: the results of
// AnalyzeEPUB, LintFile and NormalizeBesideSource of `src`.
struct EPUBDocument {
  Result<EPUBAnalysis> counts = EPUBAnalysis{};
  epub::Report report{};
  Result<epub::NormalizeResult> normalized = epub::NormalizeResult{};
};
// The normalisation stops once `ctx` ends.
EPUBDocument AnalyzeLintAndNormalizeBesideSource(const std::string& src, const Context& ctx = Context::Background());
// The same without the lint (`report` stays empty): what a track add keeps.
EPUBDocument AnalyzeAndNormalizeBesideSource(const std::string& src, const Context& ctx = Context::Background());

}  // namespace tidemill::titles
