// The EPUB normaliser: NormalizeFile writes, beside an EPUB, a copy prepared
// for the platform's web reader ("normalized.epub": safe file names with
// every reference rewritten, no scripts, no page-fixed CSS, a base
// stylesheet linked from every spine document, landmarks in the navigation
// document, written as a deterministic archive) and its description
// ("sidecar.json"). The copy is read back and linted before it replaces an
// earlier one, so a failed run never leaves a broken "normalized.epub".
//
// No shared state; calls on different destination folders may run at once.
// Two calls with the same destination folder must not overlap (they write the
// same two files).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "epub/lint.h"
#include "epub/sidecar.h"
#include "epub/zip_reader.h"

namespace tidemill::epub {

inline constexpr const char* kNormalizedName = "normalized.epub";
inline constexpr const char* kSidecarName = "sidecar.json";

struct NormalizeResult {
  static constexpr const char* kTypeName = "NormalizeResult";

  std::string original_path{};
  std::string normalized_path{};
  std::string sidecar_path{};
  std::optional<Sidecar> sidecar{};
  std::optional<Report> report{};

  template <class V>
  void Fields(V& v) {
    v("original_path", original_path);
    v("normalized_path", normalized_path);
    v("sidecar_path", sidecar_path);
    v("sidecar", sidecar, json::kOmitEmpty);
    v("report", report, json::kOmitEmpty);
  }
};

// Normalises the EPUB at `src` into `dest_dir` (empty: the folder of `src`).
// Errors: "not an epub: SRC", the folder's creation error, "source is the
// normalized copy's own path: SRC" (the source is never replaced), "parse: ...",
// "encrypted EPUB (DRM) cannot be normalized", "empty spine", "ENTRY: ..."
// for an entry that cannot be read (zip bombs and oversized entries
// included), the archive, hash or sidecar write error, and
// "normalized package parse: ..." when the copy does not read back.
// A book whose copy would hold more entries than an archive takes is
// refused before its entries are read ("the normalized copy would hold N
// entries, more than the archive's limit of 65535").
// The entries wait for room in the service's inflate budget (see
// InflateBudget); beyond it, the copy holds what writing it runs ahead
// (kWriteAheadBytes) and the few entries being rewritten at one time. Every
// step takes time in proportion to the book, and the work stops, failing as
// cancelled ("EPUB work stopped"), within a step once `ctx` ends.
[[nodiscard]] Result<NormalizeResult> NormalizeFile(const std::string& src, const std::string& dest_dir,
                                                    const Context& ctx = Context::Background());

// An entry of a book with its whole content.
struct EntryContent {
  const ZipEntry* entry;
  std::string_view content;
};

// The lint of an EPUB and its normalised copy from one reading of the
// archive: `report` is LintFile(src) and `normalized` NormalizeFile(src,
// dest_dir, ctx). When the whole book reads (it parses, every entry reads
// whole and no two share a name), `visit` sees every entry with its content,
// all at once in archive order, before the copy is made, and `read_once` is
// true;
// otherwise the lint reads the book apart, `visit` is not called, and the
// archive is never read whole twice (a book that did not read once would not
// read again).
// With Lint::kNo the book is not linted and `report` stays empty, for
// callers that keep only the copy.
struct LintedCopy {
  Report report{};
  Result<NormalizeResult> normalized = NormalizeResult{};
  bool read_once = false;
};
enum class Lint { kYes, kNo };
LintedCopy LintAndNormalizeFile(const std::string& src, const std::string& dest_dir,
                                const std::function<void(std::span<const EntryContent>)>& visit = {},
                                Lint lint = Lint::kYes, const Context& ctx = Context::Background());

}  // namespace tidemill::epub
