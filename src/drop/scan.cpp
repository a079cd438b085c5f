/*
 * Scans the drop folder and joins three sources into one list of entries: the rows of the metadata
 * sheet, the files named by ISBN and, on request, the local projects. ScanDropFolderOpts makes
 * sure the folder exists, loads both sheets, indexes documents and covers by normalised ISBN, and
 * then gives each sheet row its files before it adds entries for documents that no row claimed.
 * The sheet rows come first for that reason: the names they use up are remembered, so that a
 * document is not listed twice. Names without an ISBN are reported apart.
 */
#include "drop/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "titles/media.h"
#include "titles/rules.h"

namespace tidemill::drop {

namespace {

namespace fs = std::filesystem;

// EnsureDropDir writes this text only where no README exists, so a change here does not reach
// folders that already have one.
constexpr std::string_view kDropReadme =
    "Tidemill drop folder\n"
    "====================\n"
    "\n"
    "This is the global drop folder for bulk EPUB/PDF import.\n"
    "\n"
    "Supported layout:\n"
    "  metadata.csv     One sheet for all titles; the eBook ISBN column is required.\n"
    "  categories.csv   Optional sheet of category definitions, uploaded to Vantyr as\n"
    "                   categories on import.\n"
    "  ISBN.epub        Documents (or ISBN.pdf) whose file name is the eBook ISBN.\n"
    "  ISBN.jpg         Covers named by the same ISBN.\n"
    "\n"
    "Main columns of metadata.csv (publisher sheets in the ONIX style):\n"
    "  Publishing Status\n"
    "  eBook ISBN\n"
    "  Related ISBN\n"
    "  Title\n"
    "  Subtitle\n"
    "  Description\n"
    "  Series, with # in Series giving the series number (becomes a Vantyr series)\n"
    "  Contributor 1, with Contributor Type: Vantyr people matched or created by name\n"
    "  Publication Date: the publication date\n"
    "  Tags for Search: Vantyr tags\n"
    "  and more.\n"
    "\n"
    "A Related ISBN links the matching title as a recommendation when it is found.\n"
    "The word count comes from analysing the EPUB on import, not from the sheet.\n"
    "\n"
    "Columns of categories.csv: name, description, status, slug, bisac (or\n"
    "categorization code), gardners id, parent (a category name), classification\n"
    "type, classification code, classification name.\n"
    "\n"
    "In the browser: Tidemill, Titles, Drop folder import, Scan, then Import.\n";

struct FolderFiles {
  std::vector<std::string> plain;  // regular files
  std::vector<std::string> other;  // symbolic links, devices and the like
};

// The names of the folder's files (not sub-folders, not hidden), in
// file-name order. Only regular files are taken: a link would carry a file
// from anywhere into a project and on to the platform.
Result<FolderFiles> ListFiles(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "open", folder));
  FolderFiles files;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno(ec.value(), "readdirent", folder));
    std::error_code type_ec;
    // The status of the name itself, not of what a link leads to: a link to a folder is therefore
    // listed among the others instead of being passed over as a folder. A name whose type cannot
    // be read lands there too.
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    (type == fs::file_type::regular ? files.plain : files.other).push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can run; without this one a listing cut short would pass for a complete one.
  if (ec) return Fail(Error::FromErrno(ec.value(), "readdirent", folder));
  // Directory order is arbitrary. Sorting makes it repeatable which of two files with the same
  // ISBN IndexFiles keeps, and in which order the entries appear.
  std::sort(files.plain.begin(), files.plain.end());
  std::sort(files.other.begin(), files.other.end());
  return files;
}

// Relies on PathExt returning the tail of the name with its dot: "9780000000002.epub" loses five
// characters.
std::string Stem(const std::string& name) { return name.substr(0, name.size() - titles::PathExt(name).size()); }

Result<DropFileIndex> IndexFiles(const std::string& folder, bool covers) {
  auto listed = ListFiles(folder);
  if (!listed) return Fail(listed.error());
  DropFileIndex index;
  index.skipped = std::move(listed->other);
  for (auto& name : listed->plain) {
    const std::string ext = str::ToLower(titles::PathExt(name));
    if (covers) {
      if (!titles::imageExtensions.contains(ext)) continue;
      // A file called "cover", in any case, names no book. It is left out altogether, so it is not
      // reported among the unmatched covers either.
      if (str::EqualFold(Stem(name), "cover")) continue;
    } else {
      auto type = titles::mediaExtensions.find(ext);
      // The table also knows media that are not documents; those are ignored without a report.
      if (type == titles::mediaExtensions.end() || type->second != "document") continue;
    }
    std::string key = titles::NormalizeISBN(Stem(name));
    if (key.empty()) {
      index.unkeyed.push_back(std::move(name));
    } else if (index.by_key.emplace(key, name).second) {
      index.keyed.emplace_back(std::move(key), std::move(name));
    }
  }
  return index;
}

}  // namespace

std::string DropInputPath(std::string_view ingest_path, std::string_view data_folder) {
  // Trimming only decides whether the path is blank; a path in use keeps its spaces.
  if (!str::TrimSpace(ingest_path).empty()) return std::string(ingest_path);
  return filepath::Join(data_folder, "input");
}

Status writeDropReadme(const std::string& folder) {
  return files::WriteFileAtomic(filepath::Join(folder, kDropReadmeName), kDropReadme, 0644);
}

Status EnsureDropDir(const std::string& folder) {
  if (auto st = files::MkdirAll(folder, 0755); !st) return st;
  struct stat sb {};
  // Whatever stat can reach under that name counts as the README, whatever it contains; a stat
  // that fails for any reason leads to a write.
  if (::stat(filepath::Join(folder, kDropReadmeName).c_str(), &sb) == 0) return Ok();
  return writeDropReadme(folder);
}

Result<DropFileIndex> indexDropMedia(const std::string& folder) { return IndexFiles(folder, false); }
Result<DropFileIndex> indexDropCovers(const std::string& folder) { return IndexFiles(folder, true); }

// The tables hold positions in projects_ and not pointers, so they stay right when the index is
// moved or copied. Blank ids are not entered, or projects without one would all share a key.
dropProjectIndex::dropProjectIndex(std::vector<titles::Project> projects) : projects_(std::move(projects)) {
  for (size_t i = 0; i < projects_.size(); ++i) {
    const auto& p = projects_[i];
    if (auto k = str::TrimSpace(p.remote_id); !k.empty()) by_remote_id_.emplace(k, i);
    if (auto k = str::TrimSpace(p.remote_uuid); !k.empty()) by_remote_uuid_.emplace(k, i);
    if (auto k = titles::NormalizeISBN(p.isbn); !k.empty()) by_isbn_.emplace(k, i);
  }
}

// An id that no project has does not end the search: an entry with an unknown remote_id can still
// be found by its UUID or ISBN. The pointer returned leads into projects_ and is good only as long
// as this index.
const titles::Project* dropProjectIndex::find(const DropEntry& entry) const {
  auto look = [this](const std::map<std::string, size_t, std::less<>>& table,
                     const std::string& key) -> const titles::Project* {
    if (key.empty()) return nullptr;
    auto it = table.find(key);
    return it == table.end() ? nullptr : &projects_[it->second];
  };
  if (auto* p = look(by_remote_id_, str::TrimSpace(entry.remote_id))) return p;
  if (auto* p = look(by_remote_uuid_, str::TrimSpace(entry.remote_uuid))) return p;
  return look(by_isbn_, titles::NormalizeISBN(entry.isbn));
}

Result<dropProjectIndex> buildDropProjectIndex(const titles::Manager& manager) {
  auto projects = manager.ListProjects();
  if (!projects) return Fail(projects.error());
  return dropProjectIndex(std::move(*projects));
}

void applyDropLocalMatch(DropEntry& entry, const titles::Project& project) {
  entry.existing_slug = project.slug;
  entry.existing_title = project.title;
  // Only document tracks count. One with a source_path and no remote_media_id sets already_has_doc
  // alone; one with both sets all three flags.
  for (const auto& track : project.tracks) {
    if (!titles::IsDocumentMediaType(track.media_type)) continue;
    if (!track.source_path.empty()) entry.already_has_doc = true;
    if (!track.remote_media_id.empty()) {
      entry.needs_confirm = true;
      entry.has_remote_media = true;
    }
  }
}

Result<DropScanResult> ScanDropFolderOpts(const titles::Manager& manager, const std::string& folder, bool match_local) {
  if (auto st = EnsureDropDir(folder); !st) return Fail(st.error());
  DropScanResult result;
  result.input_path = folder;

  // Problems in single rows come back as text and go into the result; only a sheet that cannot be
  // used as a whole ends the scan.
  auto metadata = loadDropMetadata(folder);
  if (!metadata) return Fail(metadata.error());
  auto categories = loadDropCategories(folder);
  if (!categories) return Fail(categories.error());
  result.metadata_file = metadata->file;
  result.parse_errors = std::move(metadata->problems);
  result.categories_file = categories->file;
  result.categories = std::move(categories->rows);
  result.category_parse_errors = std::move(categories->problems);

  auto media = indexDropMedia(folder);
  if (!media) return Fail(media.error());
  auto covers = indexDropCovers(folder);
  if (!covers) return Fail(covers.error());

  // Stays empty when no matching is asked for, and match then leaves the entries as they are.
  std::optional<dropProjectIndex> projects;
  if (match_local) {
    auto built = buildDropProjectIndex(manager);
    if (!built) return Fail(built.error());
    projects = std::move(*built);
  }
  auto match = [&projects](DropEntry& entry) -> const titles::Project* {
    if (!projects) return nullptr;
    const titles::Project* p = projects->find(entry);
    if (p != nullptr) applyDropLocalMatch(entry, *p);
    return p;
  };

  std::set<std::string> used_media;
  std::set<std::string> used_covers;
  auto take_cover = [&](DropEntry& entry, const std::string& key) {
    if (auto c = covers->by_key.find(key); c != covers->by_key.end()) {
      entry.cover_file = c->second;
      used_covers.insert(str::ToLower(c->second));
    }
  };

  result.entries = std::move(metadata->rows);
  for (auto& entry : result.entries) {
    if (!entry.isbn.empty()) {
      // Row and file meet because both ISBNs went through NormalizeISBN. A row known only by id or
      // UUID gets no file here and is not marked ready.
      if (auto d = media->by_key.find(entry.isbn); d != media->by_key.end()) {
        entry.epub_file = d->second;
        entry.ready = true;
        used_media.insert(str::ToLower(d->second));
      }
      take_cover(entry, entry.isbn);
    }
    match(entry);
  }

  // Documents without a row, in file-name order. With rows for A and B and files B.epub and
  // C.epub, the entries are A without a document, B with one, and then C.
  for (const auto& [key, name] : media->keyed) {
    if (used_media.contains(str::ToLower(name))) continue;
    DropEntry entry;
    entry.isbn = key;
    entry.title = key;
    entry.epub_file = name;
    entry.ready = true;
    take_cover(entry, key);
    // With no sheet row to give a title, the project's title replaces the ISBN; an entry from the
    // sheet keeps the title it came with.
    if (const titles::Project* p = match(entry); p != nullptr && !p->title.empty()) entry.title = p->title;
    used_media.insert(str::ToLower(name));
    result.entries.push_back(std::move(entry));
  }

  for (const auto& name : media->unkeyed) {
    if (!used_media.contains(str::ToLower(name))) result.unmatched_media.push_back(name);
  }
  for (const auto& name : covers->unkeyed) {
    if (!used_covers.contains(str::ToLower(name))) result.unmatched_covers.push_back(name);
  }
  // A metadata sheet counts even with no rows under its header, a categories sheet only when it
  // yields a row.
  result.has_files = !result.metadata_file.empty() || !result.categories.empty() || !result.entries.empty() ||
                     !result.unmatched_media.empty();
  // Both indexes list the same folder and so skip the same kinds of names; taking them from one
  // avoids reporting each twice.
  result.skipped_files = std::move(media->skipped);
  return result;
}

}  // namespace tidemill::drop
