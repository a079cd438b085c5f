#include "epub/lint.h"

#include <array>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <re2/set.h>

#include "base/strings.h"
#include "epub/parallel.h"
#include "epub/pattern.h"
#include "epub/text.h"
#include "epub/zip_reader.h"

namespace tidemill::epub {

namespace {

constexpr int64_t kHugeSpineItemBytes = 512000;

// The rule patterns, compiled once.
struct Patterns {
  RE2 script{R"((?is)<script\b)", BytePatternOptions()};
  RE2 remote_url{R"re((?i)(?:src|href)\s*=\s*["']\s*https?://)re", BytePatternOptions()};
  RE2 js_url{R"re((?i)(?:src|href)\s*=\s*["']\s*javascript:)re", BytePatternOptions()};
  RE2 css_remote{R"re((?i)url\(\s*["']?https?://)re", BytePatternOptions()};
  RE2 page_at{R"((?i)@page\b)", BytePatternOptions()};
  RE2 overflow_hide{R"((?is)(?:html|body)\s*\{[^}]*overflow\s*:\s*hidden)", BytePatternOptions()};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The rules of one kind of entry, tried together in one pass over the text
// instead of one pass each. Immutable once built; safe to share.
class RuleSet {
 public:
  explicit RuleSet(std::vector<const RE2*> rules)
      : rules_(std::move(rules)), set_(BytePatternOptions(), RE2::UNANCHORED) {
    for (const RE2* re : rules_) set_.Add(re->pattern(), nullptr);
    compiled_ = set_.Compile();
  }
  // Whether each rule, in the order given, matches anywhere in the text.
  std::vector<bool> Match(std::string_view text) const {
    std::vector<bool> hit(rules_.size(), false);
    std::vector<int> matched;
    RE2::Set::ErrorInfo info{};
    const re2::StringPiece piece(text.data(), text.size());
    if (compiled_ && set_.Match(piece, &matched, &info)) {
      for (int i : matched) hit[static_cast<size_t>(i)] = true;
      return hit;
    }
    if (compiled_ && info.kind == RE2::Set::kNoError) return hit;
    // The set's automaton ran out of memory on this text: one rule at a time.
    for (size_t i = 0; i < rules_.size(); ++i) hit[i] = Matches(*rules_[i], text);
    return hit;
  }

 private:
  std::vector<const RE2*> rules_;
  RE2::Set set_;
  bool compiled_ = false;
};

enum MarkupRule { kScript, kJsURL, kRemoteURL, kMarkupPageAt, kMarkupOverflow };
enum CssRule { kCssPageAt, kCssOverflow, kCssRemote };

const RuleSet& MarkupRules() {
  static const RuleSet set({&P().script, &P().js_url, &P().remote_url, &P().page_at, &P().overflow_hide});
  return set;
}

const RuleSet& CssRules() {
  static const RuleSet set({&P().page_at, &P().overflow_hide, &P().css_remote});
  return set;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string Extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return str::ToLowerUnicode(name.substr(dot));
}

bool IsMarkupExt(std::string_view ext) { return ext == ".htm" || ext == ".html" || ext == ".xhtml"; }

bool UnsafeFileName(std::string_view name) {
  if (name.empty()) return true;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return true;
  }
  return false;
}

// Matches a reference against a list of archive paths the way hrefsMatch
// does, through an index by file name instead of a scan of every path:
// paths that match by suffix or whole share their file name too.
class LooseIndex {
 public:
  void Add(const std::string& path) {
    const size_t at = paths_.size();
    paths_.push_back(path);
    const std::string p = hrefPath(path);
    exact_.emplace(p, at);
    by_file_[fileName(path)].push_back(at);
    if (p.ends_with('/')) ending_in_slash_.push_back(at);
  }
  // Position of the first path equal to the reference's path, if any.
  std::optional<size_t> Exact(const std::string& ref) const {
    const std::string p = hrefPath(ref);
    if (p.empty()) return std::nullopt;
    auto it = exact_.find(p);
    if (it == exact_.end()) return std::nullopt;
    return it->second;
  }
  // Position of the first path that hrefsMatch the reference, if any.
  std::optional<size_t> Loose(const std::string& ref) const {
    const std::string file = fileName(ref);
    if (file.empty()) {
      // A reference of slashes alone matches only paths that end in one.
      for (size_t i : ending_in_slash_) {
        if (hrefsMatch(paths_[i], ref)) return i;
      }
      return std::nullopt;
    }
    auto it = by_file_.find(file);
    if (it == by_file_.end()) return std::nullopt;
    for (size_t i : it->second) {
      if (hrefsMatch(paths_[i], ref)) return i;
    }
    return std::nullopt;
  }
  const std::string& path(size_t i) const { return paths_[i]; }

 private:
  std::vector<std::string> paths_;
  std::unordered_map<std::string, size_t> exact_;  // first position per path
  std::unordered_map<std::string, std::vector<size_t>> by_file_;
  std::vector<size_t> ending_in_slash_;  // in order
};

// Element ids of the markup entries by entry name (backslashes turned into
// "/"); a later entry of the same name replaces an earlier one.
struct MarkupIDs {
  std::map<std::string, std::set<std::string>> by_name;
  LooseIndex names;  // in archive order

  void Put(const std::string& name, std::set<std::string> ids) {
    auto [it, inserted] = by_name.insert_or_assign(name, std::move(ids));
    if (inserted) names.Add(name);
  }

  const std::set<std::string>* Find(const std::string& key) const {
    if (auto it = by_name.find(key); it != by_name.end()) return &it->second;
    if (auto i = names.Loose(key)) return &by_name.at(names.path(*i));
    return nullptr;
  }
};

// What step 8 finds in one entry: its issues, and a markup entry's ids.
struct EntryFindings {
  std::vector<Issue> issues;
  std::optional<std::set<std::string>> ids;
};

bool HasRules(const std::string& name) {
  const std::string ext = Extension(name);
  return ext == ".css" || IsMarkupExt(ext);
}

// Step 8: the content rules over one stylesheet or markup entry. Pure, so
// entries can be scanned on several threads.
EntryFindings ScanEntry(const std::string& name, std::string_view text) {
  EntryFindings found;
  auto add = [&](std::string_view severity, std::string_view code, std::string_view message) {
    found.issues.push_back(Issue{std::string(severity), std::string(code), std::string(message), name});
  };
  const std::string ext = Extension(name);
  if (ext == ".css") {
    const std::vector<bool> hit = CssRules().Match(text);
    if (hit[kCssPageAt] || hit[kCssOverflow]) {
      add(kSeverityWarning, "dangerous_css", "fixed/page CSS that fights web iframe layout");
    }
    if (hit[kCssRemote]) add(kSeverityError, "remote_resource", "remote url() in stylesheet");
    return found;
  }
  if (!IsMarkupExt(ext)) return found;
  found.ids = collectIDs(text);
  const std::vector<bool> hit = MarkupRules().Match(text);
  if (hit[kScript]) add(kSeverityError, "script", "script element present");
  if (hit[kJsURL] || hit[kRemoteURL]) add(kSeverityError, "remote_resource", "remote or javascript URL in markup");
  if (hit[kMarkupPageAt] || hit[kMarkupOverflow]) {
    add(kSeverityWarning, "dangerous_css", "fixed/page CSS that fights web iframe layout");
  }
  return found;
}

// Adds one entry's findings, in archive order, to the report and the ids.
void Record(const std::string& name, EntryFindings found, Report& report, MarkupIDs& ids) {
  for (Issue& issue : found.issues) report.issues.push_back(std::move(issue));
  if (found.ids) ids.Put(name, std::move(*found.ids));
}

// Step 8 over every entry of the archive, in archive order.
// Step 8 over entries that are in memory: a few threads scan them at once,
// and the findings are recorded in the order given.
using EntryTexts = std::vector<std::pair<const std::string*, std::string_view>>;
// False once `ctx` has ended: what was scanned is recorded and the report
// says the lint stopped.
bool ScanBatch(const EntryTexts& entries, Report& report, MarkupIDs& ids, const Context& ctx) {
  std::vector<EntryFindings> found(entries.size());
  forEachIndexInParallel(
      entries.size(), [&](size_t i) { found[i] = ScanEntry(*entries[i].first, entries[i].second); }, ctx);
  if (ctx.Done()) {
    report.add(kSeverityError, "parse_error", "EPUB work stopped", "");
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) Record(*entries[i].first, std::move(found[i]), report, ids);
  return true;
}

// Step 8 over every entry of the archive, in archive order. Entries are read
// one after another and scanned in batches, so memory stays bounded.
void ScanEntries(const Book& book, Report& report, MarkupIDs& ids, const Context& ctx) {
  constexpr size_t kBatchEntries = 64;
  constexpr size_t kBatchBytes = size_t{32} << 20;
  auto zip = ZipReader::Open(book.path);
  if (!zip) {
    report.add(kSeverityError, "parse_error", zip.error().what(), "");
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(kBatchEntries);
  EntryTexts batch;
  size_t batch_bytes = 0;
  bool stopped = false;
  auto flush = [&] {
    if (stopped) return;
    stopped = !ScanBatch(batch, report, ids, ctx);
    batch.clear();
    texts.clear();
    batch_bytes = 0;
  };
  zip->set_context(ctx);
  for (const ZipEntry& entry : zip->entries()) {
    // Entries without a rule are never decompressed.
    if (!HasRules(entry.slash_name)) continue;
    if (ctx.Done()) break;
    auto content = zip->ReadPrefix(entry);
    if (!content) {
      // An entry the reader's caps refuse makes the archive hostile: say so
      // once and stop decompressing it. Other read failures pass unnoticed.
      if (content.error().kind() == Error::Kind::kInvalid) {
        flush();
        report.add(kSeverityError, "parse_error", content.error().what(), entry.slash_name);
        return;
      }
      continue;
    }
    batch_bytes += content->size();
    texts.push_back(std::move(*content));
    batch.emplace_back(&entry.slash_name, texts.back());
    if (batch.size() == kBatchEntries || batch_bytes >= kBatchBytes) flush();
  }
  flush();
}

// Step 9: the table of contents against the spine and the targets' ids.
void CheckToc(const Book& book, Report& report, const MarkupIDs& ids) {
  LooseIndex spine;
  for (const SpineItem& s : book.spine) spine.Add(s.href);
  walkToc(book.toc, [&](const TocItem& item) {
    if (str::TrimSpace(item.title).empty()) {
      report.add(kSeverityWarning, "empty_toc_label", "TOC item has empty title", item.href);
    }
    const std::string key = hrefPath(item.href);
    if (key.empty()) return;
    if (!spine.Exact(key)) {
      if (spine.Loose(key)) {
        report.add(kSeverityWarning, "toc_spine_href_fuzzy", "TOC href matches spine only by path suffix or filename",
                   item.href);
      } else {
        // A link to the navigation document itself is fine, fragment and all.
        if (!book.nav_path.empty() && hrefsMatch(book.nav_path, key)) return;
        report.add(kSeverityError, "toc_spine_href_mismatch", "TOC href does not match any spine item", item.href);
      }
    }
    const std::string fragment = hrefFragment(item.href);
    if (fragment.empty()) return;
    const std::set<std::string>* target = ids.Find(key);
    if (target != nullptr && !target->contains(fragment)) {
      report.add(kSeverityWarning, "missing_fragment_id", "TOC fragment id not found in target document", item.href);
    }
  });
}

void lintBook(const Book& book, Report& report, const std::function<void(MarkupIDs&)>& scan) {
  report.metadata = book.metadata;
  report.rootfile = book.rootfile;
  report.cover_href = book.cover_href;
  report.spine = book.spine;
  report.toc = book.toc;
  report.landmarks = book.landmarks;
  report.chapter_one_href = chapterOneHref(book);

  if (!book.has_mimetype) {
    report.add(kSeverityWarning, "missing_mimetype", "mimetype entry missing or not first in ZIP", "");
  }
  if (book.has_drm) {
    report.add(kSeverityError, "drm_encryption", "META-INF/encryption.xml present (DRM)", "META-INF/encryption.xml");
  }
  if (book.spine.empty()) report.add(kSeverityError, "empty_spine", "OPF spine is empty", book.rootfile);
  for (const ManifestItem& item : book.manifest) {
    if (UnsafeFileName(fileName(item.raw_href))) {
      report.add(kSeverityWarning, "unsafe_filename", "filename should match [a-zA-Z0-9._-]+", item.href);
    }
  }
  // Names that differ only in letter case meet under one key.
  std::unordered_set<std::string> folded_files;
  for (const auto& [name, size] : book.files) folded_files.insert(foldKey(name));
  for (const SpineItem& s : book.spine) {
    if (s.href.empty()) {
      report.add(kSeverityError, "spine_href_missing", "spine itemref has no matching manifest href", s.id);
      continue;
    }
    auto size = book.files.find(s.href);
    if (size == book.files.end() && !folded_files.contains(foldKey(s.href))) {
      report.add(kSeverityError, "spine_href_missing", "spine href not in ZIP", s.href);
      continue;
    }
    if (size != book.files.end() && size->second > kHugeSpineItemBytes) {
      report.add(kSeverityWarning, "huge_spine_item", "XHTML spine item exceeds 500KiB", s.href);
    }
  }
  auto has_landmark = [&](const char* type) {
    auto it = book.landmarks.find(type);
    return it != book.landmarks.end() && !it->second.empty();
  };
  if (!has_landmark("bodymatter") || !has_landmark("toc")) {
    report.add(kSeverityWarning, "missing_landmarks", "nav landmarks should include cover, toc, and bodymatter",
               book.nav_path);
  }
  MarkupIDs ids;
  scan(ids);
  CheckToc(book, report, ids);
}

// Depth-first: the first item that is not front matter and has an href
// decides its list; a fragment-only href gives no answer for that list.
std::string FirstChapterInToc(const std::vector<TocItem>& items) {
  for (const TocItem& it : items) {
    const std::string label = str::ToLowerUnicode(str::TrimSpace(it.title));
    if (!isFrontMatterLabel(label) && !it.href.empty()) return hrefPath(it.href);
    if (std::string found = FirstChapterInToc(it.children); !found.empty()) return found;
  }
  return "";
}

}  // namespace

void Report::add(std::string_view sev, std::string_view c, std::string_view msg, std::string_view p) {
  issues.push_back(Issue{std::string(sev), std::string(c), std::string(msg), std::string(p)});
}

void Report::finalize() {
  issue_count = static_cast<int64_t>(issues.size());
  error_count = 0;
  warning_count = 0;
  fatal = false;
  for (const Issue& i : issues) {
    if (i.severity == kSeverityError) {
      ++error_count;
    } else {
      ++warning_count;
    }
    if (isFatalCode(i.code)) fatal = true;
  }
}

bool isFatalCode(std::string_view code) {
  return code == "missing_container" || code == "parse_error" || code == "drm_encryption" || code == "empty_spine";
}

Report LintFile(const std::string& path, const Context& ctx) {
  Report report;
  report.path = path;
  std::optional<Book> partial;
  auto book = ParseFile(path, &partial);
  if (!book) {
    report.add(kSeverityError, "parse_error", book.error().what(), "");
    if (partial && !hasFile(*partial, "META-INF/container.xml")) {
      report.add(kSeverityError, "missing_container", "META-INF/container.xml is missing", "META-INF/container.xml");
    }
  } else {
    lintBook(*book, report, [&](MarkupIDs& ids) { ScanEntries(*book, report, ids, ctx); });
  }
  report.finalize();
  return report;
}

Report lintParsed(const Book& book, const FileMap& contents, const Context& ctx) {
  std::vector<std::string> order;
  order.reserve(contents.size());
  for (const auto& entry : contents) order.push_back(entry.first);
  return lintParsed(book, contents, order, ctx);
}

Report lintParsed(const Book& book, const FileMap& contents, const std::vector<std::string>& order,
                  const Context& ctx) {
  Report report;
  report.path = book.path;
  lintBook(book, report, [&](MarkupIDs& ids) {
    EntryTexts entries;
    for (const std::string& name : order) {
      auto it = contents.find(name);
      if (it != contents.end() && HasRules(name)) {
        entries.emplace_back(&it->first, std::string_view(it->second).substr(0, static_cast<size_t>(kEntryReadLimit)));
      }
    }
    (void)ScanBatch(entries, report, ids, ctx);
  });
  report.finalize();
  return report;
}

std::string chapterOneHref(const Book& book) {
  if (auto it = book.landmarks.find("bodymatter"); it != book.landmarks.end() && !it->second.empty()) {
    return hrefPath(it->second);
  }
  if (std::string found = FirstChapterInToc(book.toc); !found.empty()) return found;
  for (const SpineItem& s : book.spine) {
    if (s.linear && !s.href.empty()) return s.href;
  }
  return "";
}

bool isFrontMatterLabel(std::string_view label) {
  static constexpr std::array<std::string_view, 14> kLabels = {
      "cover",   "covers",   "title",    "title page", "copyright",    "copyright page", "dedication",
      "contents", "table of contents", "toc", "preface", "foreword", "prologue", "introduction"};
  static constexpr std::array<std::string_view, 5> kPrefixes = {"cover", "title page", "copyright", "dedication",
                                                                "table of contents"};
  for (std::string_view l : kLabels) {
    if (label == l) return true;
  }
  for (std::string_view p : kPrefixes) {
    if (label.size() > p.size() && label.starts_with(p) && label[p.size()] == ' ') return true;
  }
  return false;
}

void walkToc(const std::vector<TocItem>& items, const std::function<void(const TocItem&)>& visit) {
  for (const TocItem& it : items) {
    visit(it);
    walkToc(it.children, visit);
  }
}

// Every match of (?i)\bid\s*=\s*["']([^"']+)["'], found by hand from each
// "=" (a byte search) back to its attribute name: this runs over every
// markup entry, where a regex search with a capture costs several times more.
std::set<std::string> collectIDs(std::string_view s) {
  std::set<std::string> ids;
  size_t from = 0;
  for (;;) {
    const size_t eq = s.find('=', from);
    if (eq == std::string_view::npos) return ids;
    from = eq + 1;
    size_t name_end = eq;
    while (name_end > 0 && IsBlank(s[name_end - 1])) --name_end;
    if (name_end < 2 || (s[name_end - 2] | 0x20) != 'i' || (s[name_end - 1] | 0x20) != 'd') continue;
    if (name_end > 2 && IsWordByte(s[name_end - 3])) continue;
    size_t j = eq + 1;
    while (j < s.size() && IsBlank(s[j])) ++j;
    if (j >= s.size() || (s[j] != '"' && s[j] != '\'')) continue;
    const size_t end = s.find_first_of("\"'", j + 1);
    if (end == std::string_view::npos || end == j + 1) continue;
    ids.emplace(s.substr(j + 1, end - j - 1));
    from = end + 1;
  }
}

}  // namespace tidemill::epub
