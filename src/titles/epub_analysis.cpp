#include "epub/text.h"
#include "titles/epub_analysis.h"

#include "base/filepath.h"
#include "base/strings.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::titles {

namespace {

// The folder of a path, as Go's filepath.Dir.
std::string DirOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return filepath::Clean(path.substr(0, slash + 1));
}

}  // namespace

bool IsEPUBPath(std::string_view path) { return epub::lowerText(PathExt(path)) == ".epub"; }

Result<EPUBAnalysis> AnalyzeEPUB(const std::string& path) {
  if (!IsEPUBPath(path)) return EPUBAnalysis{};
  return Fail(Error("EPUB not analysed: word and page counts are not measured yet"));
}

void applyTrackNormalizeMetadata(models::TitleTrack& track, const std::string& src) {
  auto result = epub::NormalizeFile(src, DirOf(src));
  if (!result) {
    track.metadata["optimizer_error"] = result.error().what();
    return;
  }
  stampNormalizeMetadata(track, *result);
}

void stampNormalizeMetadata(models::TitleTrack& track, const epub::NormalizeResult& result) {
  auto& md = track.metadata;
  md.erase("optimizer_error");
  std::string base = track.source_path.empty() ? "" : DirOf(track.source_path);
  if (base.empty() || base == ".") base = DirOf(result.normalized_path);
  md["normalized_path"] = filepath::Join(base, epub::kNormalizedName);
  md["sidecar_path"] = filepath::Join(base, epub::kSidecarName);
  md["optimizer_version"] = epub::kOptimizerVersion;
  if (result.sidecar) {
    md["source_sha256"] = result.sidecar->source.sha256;
    md["normalized_sha256"] = result.sidecar->normalized.sha256;
  }
  if (!result.sidecar_path.empty()) md["sidecar_abs"] = result.sidecar_path;
}

}  // namespace tidemill::titles
