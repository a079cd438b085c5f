// sidecar.json: the JSON description written beside a normalised copy (the
// two files' hashes, the copy's metadata, first chapter, spine and table of
// contents as read back, the entries whose names changed and the lint
// warnings of the copy). Keys are camelCase; the file is written whole with
// two-space indentation and a final line feed. Pure values and functions;
// thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "epub/lint.h"
#include "epub/package.h"

namespace tidemill::epub {

inline constexpr const char* kOptimizerVersion = "1.0.0";

struct FileHash {
  static constexpr const char* kTypeName = "FileHash";

  std::string sha256{};    // lower-case hexadecimal
  std::string filename{};  // a bare file name

  template <class V>
  void Fields(V& v) {
    v("sha256", sha256, json::kOmitEmpty);
    v("filename", filename, json::kOmitEmpty);
  }
  friend bool operator==(const FileHash&, const FileHash&) = default;
};

struct Sidecar {
  static constexpr const char* kTypeName = "Sidecar";

  int schema_version = 1;
  std::string ruleset = "vantyr-web-v1";
  std::string optimizer_version = kOptimizerVersion;
  FileHash source{};
  FileHash normalized{};
  PackageMetadata metadata{};
  std::string cover_href{};
  std::string chapter_one_href{};
  std::vector<SpineItem> spine{};
  std::vector<TocItem> toc{};
  std::map<std::string, std::string> href_map{};  // old entry name -> new, changed names only
  std::vector<Issue> warnings{};

  template <class V>
  void Fields(V& v) {
    v("schemaVersion", schema_version);
    v("ruleset", ruleset);
    v("optimizerVersion", optimizer_version);
    v("source", source);
    v("normalized", normalized);
    v("metadata", metadata);
    v("coverHref", cover_href, json::kOmitEmpty);
    v("chapterOneHref", chapter_one_href, json::kOmitEmpty);
    v("spine", spine);
    v("toc", toc);
    v("hrefMap", href_map, json::kOmitEmpty);
    v("warnings", warnings, json::kOmitEmpty);
  }
};

// The sidecar of a copy: `copy` as ParseFile read it back, `report` its lint,
// `renames` the rename map of the normalisation (only changed pairs kept).
Sidecar buildSidecar(const Book& copy, const Report& report, FileHash source, FileHash normalized,
                     const std::map<std::string, std::string>& renames);

// The file form: two-space indentation, then one line feed.
std::string sidecarText(const Sidecar& sidecar);

// Replaces `path` whole with the sidecar (mode 0644), without a flush to
// stable storage (readers check it; see files::Flush).
[[nodiscard]] Status writeSidecar(const std::filesystem::path& path, const Sidecar& sidecar);

}  // namespace tidemill::epub
