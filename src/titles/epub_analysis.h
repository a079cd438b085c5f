// What the title library learns from a document track's EPUB: its word and
// page counts, and the normalised copy kept beside its source with the
// outcome recorded in the track's metadata. Functions without state; the
// callers hold the project's lock where they record on a track.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "epub/normalize.h"
#include "models/title.h"

namespace tidemill::titles {

struct EPUBAnalysis {
  int64_t WordCount = 0;
  int64_t PageCount = 0;
};

// True when the path's extension is ".epub" in any letter case.
bool IsEPUBPath(std::string_view path);

// The counts of an EPUB; zeros and no error for a path that is no EPUB.
// Measuring is not built yet: an EPUB answers an error saying it was not
// analysed, so no caller ever records a count that was not measured.
Result<EPUBAnalysis> AnalyzeEPUB(const std::string& path);

// Normalises the EPUB at `src` into its own folder and records the outcome
// on the track ("optimizer_error" on failure). Saves nothing.
void applyTrackNormalizeMetadata(models::TitleTrack& track, const std::string& src);
// Records a successful normalisation on the track.
void stampNormalizeMetadata(models::TitleTrack& track, const epub::NormalizeResult& result);

}  // namespace tidemill::titles
