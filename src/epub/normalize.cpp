#include "epub/normalize.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "epub/archive.h"
#include "epub/inflate_budget.h"
#include "epub/normalize_steps.h"
#include "epub/parallel.h"
#include "epub/zip_reader.h"

namespace tidemill::epub {

namespace {

// Refuses at once a book whose copy would hold more entries than an
// archive takes: its entries under their new names, with "mimetype" and the
// base stylesheet added. A navigation document that the copy may add is
// counted when the copy is written.
Status CheckCopyFits(const ZipReader& reader) {
  FileMap names;
  for (const auto& entry : reader.entries()) {
    if (!entry.is_dir) names.try_emplace(entry.slash_name);
  }
  int64_t entries = zipEntriesOf(names);
  // Most books are far from the limit: no need to know their new names.
  if (entries + 1 <= kMaxZipEntries) return Ok();
  const RenameMap renames = buildRenameMap(names);
  const bool has_stylesheet = std::any_of(renames.begin(), renames.end(),
                                          [](const auto& rename) { return rename.second == kBaseStylesheetPath; });
  if (!has_stylesheet) ++entries;
  if (entries > kMaxZipEntries) return Fail(tooManyEntries(entries));
  return Ok();
}

// Every non-folder entry, read whole, under its name with "/" separators
// (a later entry of the same name replaces an earlier one). The reader's
// limits refuse oversized entries and zip bombs, an archive whose directory
// already declares more than they allow before anything is decompressed;
// `lease` holds what was read from the service's budget (waiting first for
// what the directory declares, and for the directory itself), and must be
// kept while the entries are. A book whose copy would not fit in an archive
// is refused first. `read`, when given, receives the entries read, in
// archive order.
Result<FileMap> readZipBytes(const std::string& path, InflateLease& lease, const Context& ctx,
                             std::vector<ZipEntry>* read = nullptr) {
  auto reader = ZipReader::Open(path);
  if (!reader) return Fail(reader.error());
  if (auto st = CheckCopyFits(*reader); !st) return Fail(st.error());
  int64_t declared = 0;
  for (const auto& entry : reader->entries()) {
    if (entry.is_dir) continue;
    if (entry.size > kMaxEntryBytes) {
      return FailWrap(entry.slash_name,
                      Error::Invalid(fmt::format("larger than the limit of {} bytes", kMaxEntryBytes)));
    }
    declared += std::max<int64_t>(entry.size, 0);
    if (declared > kMaxArchiveReadBytes) {
      return Fail(Error::Invalid(fmt::format("zip archive: more than {} bytes to decompress", kMaxArchiveReadBytes)));
    }
  }
  auto reserved = InflateBudget::Service().Reserve(reader->directory_bytes() + declared, ctx);
  if (!reserved) return Fail(reserved.error());
  lease = std::move(*reserved);
  reader->set_lease(&lease);
  reader->set_context(ctx);
  FileMap files;
  for (const auto& entry : reader->entries()) {
    if (entry.is_dir) continue;
    auto data = reader->ReadAll(entry);
    if (!data) return FailWrap(entry.slash_name, data.error());
    files[entry.slash_name] = std::move(*data);
    if (read != nullptr) read->push_back(entry);
  }
  return files;
}

std::string LowerExt(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : str::ToLower(base.substr(dot));
}

// Removes the temporary copy unless it was handed over.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());  // best effort: nothing to report to
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The destination folder of NormalizeFile (src, dest_dir_in), created, or
// the refusal of steps 1 and 2 and of a source that is the copy's path.
Result<std::string> PrepareDestination(const std::string& src, const std::string& dest_dir) {
  if (!str::EqualFold(LowerExt(src), ".epub")) return Fail(Error::Invalid(fmt::format("not an epub: {}", src)));
  const std::string folder = dest_dir.empty() ? "." : dest_dir;
  if (auto st = files::MkdirAll(folder); !st) return Fail(st.error());
  // A source that is itself the copy's path would be replaced by its copy.
  std::error_code same_ec;
  if (std::filesystem::equivalent(src, filepath::Join(folder, kNormalizedName), same_ec)) {
    return Fail(Error::Invalid(fmt::format("source is the normalized copy's own path: {}", src)));
  }
  return folder;
}

Status RefuseBook(const Book& book) {
  if (book.has_drm) return Fail(Error::Invalid("encrypted EPUB (DRM) cannot be normalized"));
  if (book.spine.empty()) return Fail(Error::Invalid("empty spine"));
  return Ok();
}

std::string DestinationOf(const std::string& src, const std::string& dest_dir) {
  return dest_dir.empty() ? std::filesystem::path(src).parent_path().string() : dest_dir;
}

// NormalizeFile from step 7 on, for a book read whole into `files`; `lease`
// is let go once the entries are.
Result<NormalizeResult> NormalizeRead(const std::string& src, const std::string& dest_dir, const std::string& folder,
                                      const Book& book, FileMap files, InflateLease& lease, const Context& ctx) {
  auto source_sha = sha256File(src);
  if (!source_sha) return Fail(source_sha.error());

  auto stopped = [&] { return ctx.Done() ? Fail(Error::Cancelled("EPUB work stopped")) : Status(Ok()); };
  const RenameMap renames = buildRenameMap(files);
  forEachEntryInParallel(files, [](const std::string& name, std::string& content) {
    const std::string ext = LowerExt(name);
    if (ext == ".css") {
      content = dropRemoteStyles(sanitizeCSS(content));
    } else if (ext == ".xhtml") {
      content = dropRemoteStyleMarkup(dropRemoteEmbeds(stripScripts(content)));
    } else if (ext == ".htm" || ext == ".html") {
      content = stripScripts(content);
    }
  }, ctx);
  if (auto st = stopped(); !st) return Fail(st.error());
  FileMap out = applyRenames(std::move(files), renames);
  rewritePackageHrefs(out, renames, ctx);
  if (auto st = stopped(); !st) return Fail(st.error());
  rewriteContainerPath(out, renames);
  injectBaseStylesheet(out, remapSpine(book.spine, renames));
  const std::string new_nav = ensureLandmarks(out, book, renames);
  declareAddedFiles(out, book, renames, new_nav);
  dropStaleProperties(out, book, renames);
  dropUnusedRemoteItems(out, book, renames);
  if (auto st = stopped(); !st) return Fail(st.error());

  NormalizeResult result;
  result.original_path = src;
  result.normalized_path = filepath::Join(dest_dir, kNormalizedName);
  result.sidecar_path = filepath::Join(dest_dir, kSidecarName);

  // The copy is written under a temporary name and replaces an earlier one
  // only once it reads back, so callers that prefer "normalized.epub" over
  // the source never pick up a broken one.
  TempFile temp(filepath::Join(folder, fmt::format(".{}.tmp-{}", kNormalizedName, NewUUID().substr(0, 8))));
  if (auto st = writeDeterministicEPUB(temp.path(), out, ctx); !st) return Fail(st.error());
  auto normalized_sha = sha256File(temp.path());
  if (!normalized_sha) return Fail(normalized_sha.error());
  auto copy = ParseFile(temp.path());
  if (!copy) return FailWrap("normalized package parse", copy.error());
  copy->path = result.normalized_path;
  // The copy's entries are still at hand: its lint reads nothing again. It
  // comes before the copy replaces an earlier one, so a stop never leaves a
  // new copy beside the sidecar of an old one.
  Report report = lintParsed(*copy, out, ctx);
  out.clear();
  lease.Release();
  if (auto st = stopped(); !st) return Fail(st.error());
  if (::rename(temp.path().c_str(), result.normalized_path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", result.normalized_path));
  }
  temp.Release();
  Sidecar sidecar = buildSidecar(*copy, report,
                                 FileHash{.sha256 = *source_sha, .filename = std::filesystem::path(src).filename().string()},
                                 FileHash{.sha256 = *normalized_sha, .filename = kNormalizedName}, renames);
  if (auto st = writeSidecar(result.sidecar_path, sidecar); !st) return Fail(st.error());
  result.sidecar = std::move(sidecar);
  result.report = std::move(report);
  return result;
}

}  // namespace

Result<NormalizeResult> NormalizeFile(const std::string& src, const std::string& dest_dir_in, const Context& ctx) {
  const std::string dest_dir = DestinationOf(src, dest_dir_in);
  auto folder = PrepareDestination(src, dest_dir);
  if (!folder) return Fail(folder.error());
  auto book = ParseFile(src);
  if (!book) return FailWrap("parse", book.error());
  if (auto st = RefuseBook(*book); !st) return Fail(st.error());
  // Held until the entries and the copy made of them are let go.
  InflateLease lease;
  auto files = readZipBytes(src, lease, ctx);
  if (!files) return Fail(files.error());
  return NormalizeRead(src, dest_dir, *folder, *book, std::move(*files), lease, ctx);
}

LintedCopy LintAndNormalizeFile(const std::string& src, const std::string& dest_dir_in,
                                const std::function<void(std::span<const EntryContent>)>& visit, Lint lint,
                                const Context& ctx) {
  auto lint_apart = [&] { return lint == Lint::kYes ? LintFile(src, ctx) : Report{}; };
  auto book = ParseFile(src);
  if (!book) return LintedCopy{.report = lint_apart(), .normalized = NormalizeFile(src, dest_dir_in, ctx)};
  const std::string dest_dir = DestinationOf(src, dest_dir_in);
  // NormalizeFile's refusals before it reads the entries, in its order (the
  // book parsed already).
  auto refusal = [&]() -> Result<std::string> {
    auto folder = PrepareDestination(src, dest_dir);
    if (!folder) return Fail(folder.error());
    if (auto st = RefuseBook(*book); !st) return Fail(st.error());
    return folder;
  };
  InflateLease lease;
  std::vector<ZipEntry> entries;
  auto files = readZipBytes(src, lease, ctx, &entries);
  if (!files) {
    // NormalizeFile would read the same entries and fail the same way; the
    // budget is let go before the lint, and nothing is reserved again.
    lease.Release();
    auto folder = refusal();
    return LintedCopy{.report = lint_apart(), .normalized = Fail(folder ? files.error() : folder.error())};
  }

  LintedCopy out;
  // Entries sharing a name leave the lint without their archive order: it
  // reads the book apart, while the copy is made of the entries at hand.
  out.read_once = files->size() == entries.size();
  if (out.read_once) {
    std::vector<std::string> order;
    std::vector<EntryContent> contents;
    order.reserve(entries.size());
    contents.reserve(entries.size());
    for (const ZipEntry& entry : entries) {
      order.push_back(entry.slash_name);
      contents.push_back({&entry, files->at(entry.slash_name)});
    }
    if (visit) visit(contents);
    if (lint == Lint::kYes) out.report = lintParsed(*book, *files, order, ctx);
  } else {
    out.report = lint_apart();
  }
  if (auto folder = refusal(); !folder) {
    out.normalized = Fail(folder.error());
  } else {
    out.normalized = NormalizeRead(src, dest_dir, *folder, *book, std::move(*files), lease, ctx);
  }
  return out;
}

}  // namespace tidemill::epub
