// The EPUB package reader: ParseFile turns an EPUB file into a Book (the
// table of archive entries, the package document named by
// META-INF/container.xml with its Dublin Core metadata, manifest and spine,
// and the table of contents and landmarks of the navigation document). It is
// tolerant on purpose: entries are found case-insensitively and else by file
// name, metadata is taken by patterns, and the navigation document is read
// by a lenient markup walk backed by a pattern pass.
//
// Pure functions over a file: every call opens the archive itself and closes
// it before returning; only the container, the package document and the
// navigation document are decompressed, each through kEntryReadLimit. XML is
// parsed with no DTD or external entity ever loaded. Thread-safe: any number
// of parses may run at once, on the same file too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "epub/href.h"
#include "epub/zip_reader.h"

namespace tidemill::epub {

struct PackageMetadata {
  static constexpr const char* kTypeName = "PackageMetadata";

  std::string title{};
  std::string creator{};
  std::string language{};
  std::string identifier{};

  template <class V>
  void Fields(V& v) {
    v("title", title, json::kOmitEmpty);
    v("creator", creator, json::kOmitEmpty);
    v("language", language, json::kOmitEmpty);
    v("identifier", identifier, json::kOmitEmpty);
  }
  friend bool operator==(const PackageMetadata&, const PackageMetadata&) = default;
};

// One manifest item; no JSON form.
struct ManifestItem {
  std::string id{};
  std::string href{};      // resolved against the package document's folder
  std::string raw_href{};  // as written
  std::string media_type{};
  std::vector<std::string> properties{};
  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

struct SpineItem {
  static constexpr const char* kTypeName = "SpineItem";

  std::string id{};
  std::string href{};  // empty when the idref names no manifest item
  bool linear = true;  // false only for linear="no"
  std::string title{};  // from the table of contents

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("href", href);
    v("linear", linear);
    v("title", title, json::kOmitEmpty);
  }
  friend bool operator==(const SpineItem&, const SpineItem&) = default;
};

struct TocItem {
  static constexpr const char* kTypeName = "TocItem";

  std::string id{};  // never filled
  std::string title{};
  std::string href{};  // archive path, then "#fragment" when the link had one
  std::vector<TocItem> children{};

  template <class V>
  void Fields(V& v) {
    v("id", id, json::kOmitEmpty);
    v("title", title);
    v("href", href);
    v("children", children, json::kOmitEmpty);
  }
  friend bool operator==(const TocItem&, const TocItem&) = default;
};

// The parsed package; never written anywhere.
struct Book {
  std::string path{};      // the file that was parsed
  std::string rootfile{};  // archive path of the package document
  std::string opf_dir{};   // folder of rootfile; empty at the archive root
  std::string nav_path{};  // archive path of the navigation document, or empty
  PackageMetadata metadata{};
  std::vector<ManifestItem> manifest{};
  std::vector<SpineItem> spine{};
  std::vector<TocItem> toc{};
  std::map<std::string, std::string> landmarks{};  // type -> archive path
  std::string cover_href{};
  bool has_drm = false;       // META-INF/encryption.xml exists (any case)
  bool has_mimetype = false;  // the first entry is named "mimetype"
  // Every entry (folders too) by cleaned name, with its uncompressed size.
  std::map<std::string, int64_t> files{};
};

// Parses the EPUB at `path`. When the archive cannot be opened the error is
// "open epub: <cause>" and *partial stays empty. A failure after that fills
// *partial (when given) with what was read so far: at least path, files,
// has_drm, has_mimetype, and rootfile and opf_dir once known.
[[nodiscard]] Result<Book> ParseFile(const std::string& path, std::optional<Book>* partial = nullptr);

// True when `name` (backslashes turned into "/") is a key of book.files, or
// equals one without regard to case.
bool hasFile(const Book& book, std::string_view name);

// The table of contents and landmarks of a navigation document whose folder
// in the archive is `nav_dir`.
struct Navigation {
  std::vector<TocItem> toc{};
  std::map<std::string, std::string> landmarks{};
};
Navigation parseNav(std::string_view content, std::string_view nav_dir);

}  // namespace tidemill::epub
