#include "epub/normalize_steps.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/filepath.h"
#include "base/goform.h"
#include "base/strings.h"
#include "epub/href.h"
#include "epub/lint.h"
#include "epub/pattern.h"
#include "epub/text.h"

namespace tidemill::epub {

namespace {

const RE2& PageRuleRE() {
  static const RE2 re(R"((?is)@page\b[^{]*\{[^}]*\})", BytePatternOptions());
  return re;
}
const RE2& OverflowHiddenRE() {
  static const RE2 re(R"((?i)overflow\s*:\s*hidden)", BytePatternOptions());
  return re;
}
// The self-closing form is tried first: tried second, "<script .../>" would
// match as an opening tag and take everything up to a later script's
// closing tag with it.
const RE2& ScriptRE() {
  static const RE2 re(R"((?is)<script\b[^>]*/\s*>|<script\b[^>]*>.*?</script>)", BytePatternOptions());
  return re;
}
const RE2& AttrRefRE() {
  static const RE2 re(R"((?i)(\b(?:href|src|xlink:href)\s*=\s*["'])([^"']+)(["']))", BytePatternOptions());
  return re;
}
const RE2& URLRefRE() {
  static const RE2 re(R"re((?i)url\(\s*['"]?([^)'"]+)['"]?\s*\))re", BytePatternOptions());
  return re;
}
const RE2& HeadRE() {
  static const RE2 re(R"((?is)<head[^>]*>)", BytePatternOptions());
  return re;
}
const RE2& BodyEndRE() {
  static const RE2 re(R"((?is)</body>)", BytePatternOptions());
  return re;
}
const RE2& FullPathRE() {
  static const RE2 re(R"((?i)(\bfull-path\s*=\s*["'])([^"']+)(["']))", BytePatternOptions());
  return re;
}
const RE2& ManifestEndRE() {
  static const RE2 re(R"((?is)</(?:[\w.]+:)?manifest\s*>)", BytePatternOptions());
  return re;
}
const RE2& PackageVersionRE() {
  static const RE2 re(R"((?is)<(?:[\w.]+:)?package\b[^>]*?\bversion\s*=\s*["']\s*([0-9]))", BytePatternOptions());
  return re;
}
const RE2& ItemIdRE() {
  static const RE2 re(R"((?i)\bid\s*=\s*["']([^"']+)["'])", BytePatternOptions());
  return re;
}

// Replaces every match of `re` in `text` by what `fn` gives for it.
template <class Fn>
std::string ReplaceAll(const RE2& re, std::string_view text, Fn&& fn) {
  std::string out;
  size_t last = 0;
  forEachMatch(re, text, [&](const Match& m) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(last, start - last));
    out += fn(m);
    last = start + m[0].size();
  });
  out.append(text.substr(last));
  return out;
}

// The extension from the last "." of the last path element, as Go's
// path.Ext gives it.
std::string_view Ext(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') return {};
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view Base(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool IsMarkupExt(std::string_view ext) { return ext == ".htm" || ext == ".html" || ext == ".xhtml"; }

bool IsPlainNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool NeedsSafeName(std::string_view base) {
  return base.empty() || !std::all_of(base.begin(), base.end(), [](char c) { return IsPlainNameChar(static_cast<unsigned char>(c)); });
}

// A letter or a decimal digit of any script (one UTF-8 rune).
bool IsLetterOrDigit(std::string_view rune) {
  static const RE2 re(R"([\p{L}\p{Nd}])");
  return RE2::FullMatch(re2::StringPiece(rune.data(), rune.size()), re);
}


std::string XmlUnescape(std::string_view s) {
  std::string out(s);
  out = str::ReplaceAll(out, "&lt;", "<");
  out = str::ReplaceAll(out, "&gt;", ">");
  out = str::ReplaceAll(out, "&quot;", "\"");
  out = str::ReplaceAll(out, "&apos;", "'");
  return str::ReplaceAll(out, "&amp;", "&");
}

// Looks up old names by file name for the forgiving matches, so a reference
// without an exact hit costs a few comparisons, not a walk over every entry.
class RenameIndex {
 public:
  explicit RenameIndex(const RenameMap& renames) : renames_(renames) {
    for (const auto& [old_name, new_name] : renames) by_file_[fileName(old_name)].push_back(&old_name);
  }
  // The new name of exactly `path`, else of the first old name (in byte
  // order) that hrefsMatch it; nullptr when none.
  const std::string* Find(std::string_view path) const {
    if (auto it = renames_.find(std::string(path)); it != renames_.end()) return &it->second;
    return FindLoose(path);
  }
  const std::string* FindLoose(std::string_view path) const {
    auto it = by_file_.find(fileName(path));
    if (it == by_file_.end()) return nullptr;
    for (const std::string* old_name : it->second) {
      if (hrefsMatch(*old_name, path)) return &renames_.at(*old_name);
    }
    return nullptr;
  }

 private:
  const RenameMap& renames_;
  std::map<std::string, std::vector<const std::string*>> by_file_;
};

// The key of the file map that the reader took as `clean_path` (exact, else
// cleaned, else without regard to case); empty when none.
std::string FindEntry(const FileMap& files, std::string_view clean_path) {
  if (files.contains(std::string(clean_path))) return std::string(clean_path);
  for (const auto& [name, _] : files) {
    if (filepath::Clean(name) == clean_path) return name;
  }
  for (const auto& [name, _] : files) {
    if (equalFoldText(filepath::Clean(name), clean_path)) return name;
  }
  return {};
}

}  // namespace

std::string safeBaseName(std::string_view name) {
  const std::string_view ext = Ext(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  std::string out;
  for (size_t i = 0; i < stem.size();) {
    char32_t r = 0;
    const size_t n = goform::DecodeRune(stem, i, r);
    const std::string_view rune = stem.substr(i, n == 0 ? 1 : n);
    i += rune.size();
    const bool keep = n == 1 ? (IsPlainNameChar(static_cast<unsigned char>(rune[0])) &&
                                rune[0] != '\0')
                             : (n > 1 && IsLetterOrDigit(rune));
    if (keep) {
      out.append(rune);
    } else if (!out.ends_with('-')) {
      out.push_back('-');
    }
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
  }
  if (out.empty()) out = "file";
  return out + lowerText(ext);
}

RenameMap buildRenameMap(const FileMap& files) {
  RenameMap renames;
  std::set<std::string> taken;
  struct Pending {
    const std::string* name;
    std::string folder;
    std::string base;
  };
  std::vector<Pending> plain, changed;
  for (const auto& [name, _] : files) {
    if (name == "mimetype" || str::HasPrefix(lowerText(name), "meta-inf/")) {
      renames[name] = name;
      taken.insert(name);
      continue;
    }
    Pending p{&name, zipDir(name), std::string(Base(name))};
    if (NeedsSafeName(p.base)) {
      p.base = safeBaseName(p.base);
      changed.push_back(std::move(p));
    } else {
      plain.push_back(std::move(p));
    }
  }
  // Names that need no change first, so a clash renames the unsafe one.
  for (auto* group : {&plain, &changed}) {
    for (const auto& p : *group) {
      auto candidate_of = [&](const std::string& base) {
        return p.folder == "." ? base : filepath::Join(p.folder, base);
      };
      std::string candidate = candidate_of(p.base);
      const std::string_view ext = Ext(p.base);
      const std::string_view stem = std::string_view(p.base).substr(0, p.base.size() - ext.size());
      for (int counter = 2; taken.contains(candidate); ++counter) {
        candidate = candidate_of(std::string(stem) + "-" + std::to_string(counter) + std::string(ext));
      }
      taken.insert(candidate);
      renames[*p.name] = candidate;
    }
  }
  return renames;
}

std::string sanitizeCSS(std::string_view css) {
  std::string out = ReplaceAll(PageRuleRE(), css, [](const Match&) { return std::string(); });
  return ReplaceAll(OverflowHiddenRE(), out, [](const Match&) { return std::string("overflow: visible"); });
}

std::string stripScripts(std::string_view markup) {
  return ReplaceAll(ScriptRE(), markup, [](const Match&) { return std::string(); });
}

FileMap applyRenames(const FileMap& files, const RenameMap& renames) {
  FileMap out;
  for (const auto& [name, content] : files) {
    auto it = renames.find(name);
    out[it == renames.end() ? name : it->second] = content;
  }
  return out;
}

bool skipHrefRewrite(std::string_view value) {
  const std::string v = str::TrimSpace(value);
  if (v.empty() || v.front() == '#') return true;
  const std::string lower = str::ToLower(v);
  for (std::string_view prefix : {"mailto:", "data:", "javascript:", "http://", "https://"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

std::string zipRel(std::string_view from_dir, std::string_view target) {
  if (from_dir.empty() || from_dir == ".") return std::string(target);
  const auto from = str::Split(from_dir, "/");
  const auto to = str::Split(target, "/");
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (size_t i = common; i < from.size(); ++i) out += "../";
  for (size_t i = common; i < to.size(); ++i) {
    out += to[i];
    if (i + 1 < to.size()) out.push_back('/');
  }
  if (out.empty()) return to.back();
  return out;
}

void rewritePackageHrefs(FileMap& files, const RenameMap& renames) {
  std::map<std::string, std::string> old_of;  // new name -> old name
  for (const auto& [old_name, new_name] : renames) old_of[new_name] = old_name;
  const RenameIndex index(renames);
  static const std::set<std::string, std::less<>> kRewritten = {".ncx", ".opf", ".xml", ".css",
                                                                ".htm", ".html", ".xhtml"};
  for (auto& [name, content] : files) {
    const std::string ext = str::ToLower(Ext(name));
    if (!kRewritten.contains(ext)) continue;
    auto old_it = old_of.find(name);
    const std::string old_name = old_it == old_of.end() ? name : old_it->second;
    const std::string old_dir = zipDir(old_name);
    const std::string new_dir = zipDir(name);

    std::string pass1 = ReplaceAll(AttrRefRE(), content, [&](const Match& m) {
      const std::string_view value = m[2];
      std::string replaced;
      if (!skipHrefRewrite(value)) {
        const std::string resolved = resolveHref(old_dir, value);
        const std::string* target = resolved.empty() ? nullptr : index.Find(resolved);
        if (target == nullptr) return std::string(m[0]);
        replaced = zipRel(new_dir, *target);
        if (const std::string frag = hrefFragment(value); !frag.empty()) replaced += "#" + frag;
      } else {
        const std::string lower = str::ToLower(str::TrimSpace(value));
        const bool drop = ext == ".xhtml" && (lower.starts_with("javascript:") || lower.starts_with("http:") ||
                                              lower.starts_with("https:"));
        if (!drop) return std::string(m[0]);
        replaced = "#";
      }
      return std::string(m[1]) + replaced + std::string(m[3]);
    });
    content = ReplaceAll(URLRefRE(), pass1, [&](const Match& m) {
      const std::string value = str::TrimSpace(m[1]);
      if (skipHrefRewrite(value)) return std::string(m[0]);
      auto it = renames.find(resolveHref(old_dir, value));
      if (it == renames.end()) return std::string(m[0]);
      return "url(" + zipRel(new_dir, it->second) + ")";
    });
  }
}

void rewriteContainerPath(FileMap& files, const RenameMap& renames) {
  std::string container = FindEntry(files, "META-INF/container.xml");
  if (container.empty()) return;
  std::string& content = files[container];
  bool first = true;
  content = ReplaceAll(FullPathRE(), content, [&](const Match& m) {
    // Only the first rootfile counts for the reader; the others are left.
    if (!first) return std::string(m[0]);
    first = false;
    const std::string path = filepath::Clean(str::ReplaceAll(XmlUnescape(str::TrimSpace(m[2])), "\\", "/"));
    std::string old_name;
    for (const auto& [name, _] : renames) {
      if (filepath::Clean(name) == path) {
        old_name = name;
        break;
      }
    }
    if (old_name.empty()) {
      for (const auto& [name, _] : renames) {
        if (equalFoldText(filepath::Clean(name), path)) {
          old_name = name;
          break;
        }
      }
    }
    if (old_name.empty() || renames.at(old_name) == old_name) return std::string(m[0]);
    return std::string(m[1]) + str::XmlEscape(renames.at(old_name)) + std::string(m[3]);
  });
}

std::string remapPath(std::string_view href, const RenameMap& renames) {
  const std::string path = hrefPath(href);
  if (path.empty()) return path;
  if (auto it = renames.find(path); it != renames.end()) return it->second;
  for (const auto& [old_name, new_name] : renames) {
    if (hrefsMatch(old_name, path)) return new_name;
  }
  return path;
}

std::vector<SpineItem> remapSpine(const std::vector<SpineItem>& spine, const RenameMap& renames) {
  std::vector<SpineItem> out = spine;
  for (auto& item : out) item.href = remapPath(item.href, renames);
  return out;
}

void injectBaseStylesheet(FileMap& files, const std::vector<SpineItem>& spine) {
  files[std::string(kBaseStylesheetPath)] = std::string(kBaseStylesheet);
  for (const auto& item : spine) {
    auto it = files.find(item.href);
    if (it == files.end() || !IsMarkupExt(str::ToLower(Ext(item.href)))) continue;
    const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"" +
                             zipRel(zipDir(item.href), kBaseStylesheetPath) + "\"/>";
    std::string& doc = it->second;
    if (auto m = firstMatch(HeadRE(), doc)) {
      const size_t end = static_cast<size_t>((*m)[0].data() - doc.data()) + (*m)[0].size();
      doc.insert(end, link);
    } else {
      doc.insert(0, link);
    }
  }
}

std::string minimalNav(std::string_view body_rel, std::string_view cover_rel) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><body>"
      "<nav epub:type=\"toc\"><ol>";
  if (!body_rel.empty()) out += "<li><a href=\"" + std::string(body_rel) + "\">Start</a></li>";
  out += "</ol></nav><nav epub:type=\"landmarks\"><ol>";
  if (!cover_rel.empty()) out += "<li><a epub:type=\"cover\" href=\"" + std::string(cover_rel) + "\">Cover</a></li>";
  out += "<li><a epub:type=\"toc\" href=\"nav.xhtml\">Contents</a></li>";
  if (!body_rel.empty()) out += "<li><a epub:type=\"bodymatter\" href=\"" + std::string(body_rel) + "\">Start</a></li>";
  out += "</ol></nav></body></html>";
  return out;
}

std::string ensureLandmarks(FileMap& files, const Book& book, const RenameMap& renames) {
  std::string nav = book.nav_path;
  if (auto it = renames.find(book.nav_path); it != renames.end()) nav = it->second;
  const std::string cover = remapPath(book.cover_href, renames);
  std::string body = remapPath(chapterOneHref(book), renames);
  if (body.empty() && !book.spine.empty()) body = remapPath(book.spine.front().href, renames);

  if (book.nav_path.empty()) {
    const std::string path = book.opf_dir.empty() ? "OEBPS/nav.xhtml" : filepath::Join(book.opf_dir, "nav.xhtml");
    const std::string dir = zipDir(path);
    files[path] = minimalNav(body.empty() ? "" : zipRel(dir, body), cover.empty() ? "" : zipRel(dir, cover));
    return path;
  }
  auto it = files.find(nav);
  if (it == files.end()) return {};
  std::string& doc = it->second;
  const std::string lower = str::ToLower(doc);
  if (str::Contains(lower, "epub:type=\"landmarks\"") || str::Contains(lower, "epub:type='landmarks'")) return {};

  const std::string dir = zipDir(nav);
  // A document that never declared the epub prefix (an EPUB 2 one, say)
  // gets it on the new element: an unbound prefix would leave the whole
  // document unreadable as XML.
  const bool bound = str::Contains(lower, "xmlns:epub");
  std::string block = bound ? "\n<nav epub:type=\"landmarks\"><ol>\n"
                            : "\n<nav xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"landmarks\"><ol>\n";
  if (!cover.empty()) block += "<li><a epub:type=\"cover\" href=\"" + zipRel(dir, cover) + "\">Cover</a></li>";
  block += "<li><a epub:type=\"toc\" href=\"" + zipRel(dir, nav) + "\">Contents</a></li>";
  if (!body.empty()) block += "<li><a epub:type=\"bodymatter\" href=\"" + zipRel(dir, body) + "\">Start</a></li>";
  block += "</ol></nav>\n";
  if (auto m = firstMatch(BodyEndRE(), doc)) {
    doc.insert(static_cast<size_t>((*m)[0].data() - doc.data()), block);
  } else {
    doc += block;
  }
  return {};
}

void declareAddedFiles(FileMap& files, const Book& book, const RenameMap& renames, std::string_view new_nav) {
  std::string opf = book.rootfile;
  for (const auto& [old_name, new_name] : renames) {
    if (filepath::Clean(old_name) == book.rootfile) {
      opf = new_name;
      break;
    }
  }
  auto it = files.find(opf);
  if (it == files.end()) return;
  std::string& doc = it->second;
  auto end = firstMatch(ManifestEndRE(), doc);
  if (!end) return;

  // Ids already used anywhere in the package document.
  std::set<std::string> ids;
  forEachMatch(ItemIdRE(), doc, [&](const Match& m) { ids.insert(std::string(m[1])); });
  auto fresh_id = [&](const std::string& base) {
    std::string id = base;
    for (int n = 2; ids.contains(id); ++n) id = base + "-" + std::to_string(n);
    ids.insert(id);
    return id;
  };
  auto declared = [&](std::string_view path) {
    return std::any_of(book.manifest.begin(), book.manifest.end(),
                       [&](const ManifestItem& item) { return remapPath(item.href, renames) == path; });
  };
  const std::string opf_dir = zipDir(opf);
  std::string items;
  if (!declared(kBaseStylesheetPath)) {
    items += "<item id=\"" + fresh_id("vantyr-base-css") + "\" href=\"" +
             str::XmlEscape(zipRel(opf_dir, kBaseStylesheetPath)) + "\" media-type=\"text/css\"/>\n";
  }
  // A navigation document is an EPUB 3 part: an EPUB 2 package keeps it
  // undeclared, as its manifest has no "nav" property to give it.
  const auto version = firstMatch(PackageVersionRE(), doc);
  const bool epub3 = !version || (*version)[1] != "2";
  if (!new_nav.empty() && epub3 && !declared(new_nav)) {
    items += "<item id=\"" + fresh_id("vantyr-nav") + "\" href=\"" + str::XmlEscape(zipRel(opf_dir, new_nav)) +
             "\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";
  }
  if (items.empty()) return;
  doc.insert(static_cast<size_t>((*end)[0].data() - doc.data()), items);
}

}  // namespace tidemill::epub
