#include "epub/sidecar.h"

#include "base/files.h"

namespace tidemill::epub {

Sidecar buildSidecar(const Book& copy, const Report& report, FileHash source, FileHash normalized,
                     const std::map<std::string, std::string>& renames) {
  Sidecar s;
  s.source = std::move(source);
  s.normalized = std::move(normalized);
  s.metadata = copy.metadata;
  s.cover_href = copy.cover_href;
  s.chapter_one_href = chapterOneHref(copy);
  s.spine = copy.spine;
  s.toc = copy.toc;
  for (const auto& [old_name, new_name] : renames) {
    if (old_name != new_name) s.href_map[old_name] = new_name;
  }
  for (const auto& issue : report.issues) {
    if (issue.severity == "warning" || issue.code == "huge_spine_item") s.warnings.push_back(issue);
  }
  return s;
}

std::string sidecarText(const Sidecar& sidecar) { return json::ToFileText(sidecar) + "\n"; }

Status writeSidecar(const std::filesystem::path& path, const Sidecar& sidecar) {
  // Derived from the copy beside it and written again with it: a sidecar
  // that a power loss left empty or cut short reads as no sidecar, and the
  // copy is then made anew, so it is not worth a flush.
  return files::WriteFileAtomic(path, sidecarText(sidecar), 0644, files::Flush::kNo);
}

}  // namespace tidemill::epub
