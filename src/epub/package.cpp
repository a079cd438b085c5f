/*
 * Reads an EPUB archive into a Book: file sizes, metadata, manifest, spine, table of contents and
 * landmarks. ParseFile opens the archive and parseZip follows the chain from container.xml to the
 * package document to the navigation document, finding each through a case-insensitive EntryIndex.
 * parseNav walks an HTML tree first, and a pattern pass over the raw bytes fills what stayed
 * empty. The contents titles are then matched to the spine by path. A missing or malformed
 * container or package document fails the parse; an unreadable navigation document only leaves its
 * fields empty.
 */
#include "epub/package.h"

#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "epub/pattern.h"
#include "epub/text.h"
#include "epub/xml.h"

namespace tidemill::epub {

namespace {

std::string Slashes(std::string_view s) { return str::ReplaceAll(s, "\\", "/"); }

// The part after the last slash, or the whole name when there is none: "ops/text/a.xhtml" gives
// "a.xhtml". Only "/" counts as a separator, so backslashes must have been replaced before.
std::string BaseName(std::string_view clean) {
  auto slash = clean.rfind('/');
  return std::string(slash == std::string_view::npos ? clean : clean.substr(slash + 1));
}

// The words of `s`: split at runs of ASCII white space (blank, \t \n \r
// \f \v), none empty.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // Trailing white space leaves i == j at the end of the text, and this test keeps that from
    // adding an empty word.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lower-cased entry index of one open archive.
class EntryIndex {
 public:
  // Keeps a pointer to the entry, not a copy, so the reader's entry list must outlive the index.
  // Of two names that differ only in case, the one added later wins.
  void Add(const ZipEntry& e) { by_lower_[str::ToLowerUnicode(e.clean_name)] = &e; }

  // Exact match on the cleaned, lower-cased name; else an entry with the
  // same lower-cased base name.
  const ZipEntry* Find(std::string_view name) const {
    const std::string want = str::ToLowerUnicode(filepath::Clean(Slashes(name)));
    if (auto it = by_lower_.find(want); it != by_lower_.end()) return it->second;
    const std::string base = BaseName(want);
    // A linear scan in the map's key order, so with "a/content.opf" and "b/content.opf" both
    // present, a lookup of "x/content.opf" returns the one under "a".
    for (const auto& [lower, entry] : by_lower_) {
      if (BaseName(lower) == base) return entry;
    }
    return nullptr;
  }

 private:
  std::map<std::string, const ZipEntry*> by_lower_;
};

// ---------------------------------------------------------------------------
// Package metadata by pattern.

const RE2& MetadataPattern(int field) {
  // The namespace prefix is optional, and group 1 stops at the first "<", so an element whose text
  // holds child markup does not match. `<dc:title id="t">Emma</dc:title>` gives "Emma".
  static const RE2 title(R"((?is)<(?:[\w.]+:)?title\b[^>]*>([^<]*)</(?:[\w.]+:)?title>)", BytePatternOptions());
  static const RE2 creator(R"((?is)<(?:[\w.]+:)?creator\b[^>]*>([^<]*)</(?:[\w.]+:)?creator>)",
                           BytePatternOptions());
  static const RE2 language(R"((?is)<(?:[\w.]+:)?language\b[^>]*>([^<]*)</(?:[\w.]+:)?language>)",
                            BytePatternOptions());
  static const RE2 identifier(R"((?is)<(?:[\w.]+:)?identifier\b[^>]*>([^<]*)</(?:[\w.]+:)?identifier>)",
                              BytePatternOptions());
  switch (field) {
    case 0:
      return title;
    case 1:
      return creator;
    case 2:
      return language;
    default:
      return identifier;
  }
}

// Takes the first matching element only, even when its text is blank. The five predefined XML
// entities are decoded; numeric character references stay as written.
std::string MetadataField(std::string_view xml_text, int field) {
  auto m = firstMatch(MetadataPattern(field), xml_text);
  if (!m) return "";
  std::string v((*m)[1]);
  // In this order, so "&amp;lt;" ends as "<".
  v = str::ReplaceAll(v, "&amp;", "&");
  v = str::ReplaceAll(v, "&lt;", "<");
  v = str::ReplaceAll(v, "&gt;", ">");
  v = str::ReplaceAll(v, "&quot;", "\"");
  v = str::ReplaceAll(v, "&apos;", "'");
  return str::TrimSpace(v);
}

// The values are positional: title, creator, language, identifier, by the field numbers of
// MetadataPattern. A change to the order of one needs the same change in the other.
PackageMetadata MetadataFrom(std::string_view xml_text) {
  return {MetadataField(xml_text, 0), MetadataField(xml_text, 1), MetadataField(xml_text, 2),
          MetadataField(xml_text, 3)};
}

// The raw bytes inside the last `metadata` child of the root element of a
// document that libxml2 has already found well-formed, so a plain scan of
// tags, comments, CDATA, processing instructions and the DOCTYPE is exact.
std::string_view RawMetadataInner(std::string_view doc) {
  std::string_view found;
  size_t pos = 0;
  // Number of elements open at pos: 0 before the root and 1 directly inside it, so a child of the
  // root has its start tag read at depth 1.
  int depth = 0;
  size_t inner_start = std::string_view::npos;
  // Moves pos just past the next `close`, or to the end of the document when there is none, which
  // ends the main loop.
  auto skip_past = [&](std::string_view close) {
    auto e = doc.find(close, pos);
    pos = e == std::string_view::npos ? doc.size() : e + close.size();
  };
  while ((pos = doc.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = doc.substr(pos);
    // Comments and CDATA sections also begin with "<!", so both must be tested before the DOCTYPE
    // branch. Skipping them whole keeps tags quoted inside them out of the depth count.
    if (rest.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("<?")) {
      skip_past("?>");
    } else if (rest.starts_with("<!")) {
      // DOCTYPE with an optional internal subset in brackets.
      int brackets = 0;
      char quote = 0;
      // A ">" ends the DOCTYPE only outside quotes and brackets. In `<!DOCTYPE package [<!ENTITY a
      // "x>y">]>` the first is quoted, the second is inside the brackets, and the third ends it.
      for (++pos; pos < doc.size(); ++pos) {
        const char c = doc[pos];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '>' && brackets <= 0) {
          ++pos;
          break;
        }
      }
    } else if (rest.starts_with("</")) {
      // The position is saved before skip_past moves pos, because the inner text must end where
      // the closing tag begins.
      const size_t tag_start = pos;
      skip_past(">");
      --depth;
      // Depth has already dropped here, so 1 means a child of the root has just closed. With
      // package, metadata and title open the depth is 3; `</title>` makes it 2 and `</metadata>`
      // makes it 1.
      if (depth == 1 && inner_start != std::string_view::npos) {
        found = doc.substr(inner_start, tag_start - inner_start);
        inner_start = std::string_view::npos;
      }
    } else {
      size_t name_end = pos + 1;
      while (name_end < doc.size() && !std::strchr(" \t\r\n/>", doc[name_end])) ++name_end;
      std::string_view name = doc.substr(pos + 1, name_end - pos - 1);
      // The prefix is dropped, so "opf:metadata" and "metadata" are treated alike.
      if (auto c = name.rfind(':'); c != std::string_view::npos) name = name.substr(c + 1);
      char quote = 0;
      size_t p = name_end;
      // Looks for the end of the tag outside quotes, since XML allows a bare ">" in an attribute
      // value.
      for (; p < doc.size(); ++p) {
        const char c = doc[p];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // A value that ends in a slash, as in `<a href="x/">`, is not mistaken for self-closing: the
      // byte before ">" is then the quote.
      const bool self_closing = p > 0 && p < doc.size() && doc[p - 1] == '/';
      pos = p < doc.size() ? p + 1 : doc.size();
      if (depth == 1 && name == "metadata") {
        if (self_closing) {
          // An empty metadata element still replaces an earlier one, which keeps the rule that the
          // last one counts.
          found = {};
        } else {
          inner_start = pos;
        }
      }
      // A self-closing tag has no end tag to lower the depth again, so it must not raise it.
      if (!self_closing) ++depth;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Navigation document.

std::string LinkHref(std::string_view nav_dir, std::string_view raw) {
  // The fragment is read from the raw value and appended after the path is resolved, so a contents
  // entry can still point inside a document.
  std::string href = resolveHref(nav_dir, raw);
  if (std::string frag = hrefFragment(raw); !frag.empty()) href += "#" + frag;
  return href;
}

// Collects the table of contents and landmarks from a parsed navigation tree. Walk finds the nav
// elements, Nav sorts them by type, and ListItems and Li call each other to follow nested lists.
class NavWalk {
 public:
  explicit NavWalk(std::string_view nav_dir) : nav_dir_(nav_dir) {}

  // A nav element goes to Nav and is not searched further, so a nav nested inside another is not
  // treated as one of its own.
  void Walk(const xmlNode* n) {
    for (const xmlNode* c : xml::Children(n)) {
      if (xml::IsElement(c, "nav")) {
        Nav(c);
      } else {
        Walk(c);
      }
    }
  }

  Navigation result;

 private:
  void Nav(const xmlNode* nav) {
    const std::string type = str::ToLowerUnicode(str::TrimSpace(xml::Attr(nav, "type")));
    // Tested before "toc", so a nav whose type holds both words yields landmarks only.
    if (type.find("landmarks") != std::string::npos) {
      for (const xmlNode* c : xml::Children(nav)) {
        if (!xml::IsElement(c, "a")) continue;
        const std::string href = resolveHref(nav_dir_, str::TrimSpace(xml::Attr(c, "href")));
        // Each word of the type becomes a key of its own: "cover bodymatter" stores the same href
        // twice. A later link with the same word overwrites the earlier one.
        for (const std::string& token : Fields(str::ToLowerUnicode(xml::Attr(c, "type")))) {
          if (!href.empty()) result.landmarks[token] = href;
        }
      }
    } else if (type.find("toc") != std::string::npos && result.toc.empty()) {
      // The first toc nav that yields items wins. One with an empty list leaves the result empty,
      // so a later nav can still supply it.
      for (const xmlNode* c : xml::Children(nav)) {
        if (xml::IsElement(c, "ol") || xml::IsElement(c, "ul")) {
          result.toc = ListItems(c);
          // Only the first list of the nav is read.
          break;
        }
      }
    }
  }

  std::vector<TocItem> ListItems(const xmlNode* list) {
    std::vector<TocItem> items;
    for (const xmlNode* c : xml::Children(list)) {
      if (xml::IsElement(c, "li")) items.push_back(Li(c));
    }
    return items;
  }

  // A link sets both title and href, replacing a title taken from a span before it. A heading such
  // as `<li><span>Part I</span><ol>...</ol></li>` becomes an item with an empty href and its
  // children below it.
  TocItem Li(const xmlNode* li) {
    TocItem item;
    for (const xmlNode* c : xml::Children(li)) {
      if (xml::IsElement(c, "a")) {
        item.href = LinkHref(nav_dir_, str::TrimSpace(xml::Attr(c, "href")));
        item.title = str::TrimSpace(xml::TextContent(c));
      } else if (xml::IsElement(c, "span")) {
        // A span only fills a missing title, so one that follows the link cannot replace the
        // link's text.
        if (item.title.empty()) item.title = str::TrimSpace(xml::TextContent(c));
      } else if (xml::IsElement(c, "ol") || xml::IsElement(c, "ul")) {
        item.children = ListItems(c);
      }
    }
    return item;
  }

  std::string nav_dir_;
};

// The markup walk: a navigation document read as lenient HTML. It reads
// only what lies before the first byte that is not UTF-8, as a tokenizer
// would stop there, and nothing of a document declared in another encoding.
Navigation parseNavXML(std::string_view content, std::string_view nav_dir) {
  // The empty result makes parseNav fall through to the pattern pass, which reads the raw bytes
  // whatever encoding is declared.
  if (!xml::CheckEncoding(content)) return {};
  const size_t valid = validUTF8Prefix(content);
  xml::DocPtr doc = xml::ParseHTML(content.substr(0, valid));
  if (!doc) return {};
  NavWalk walk(nav_dir);
  // libxml2 documents begin with the same fields as its nodes, so the document can be walked as
  // the root of the tree.
  walk.Walk(reinterpret_cast<const xmlNode*>(doc.get()));
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // navigation would be copied.
  return std::move(walk.result);
}

const RE2& NavTypePattern() {
  static const RE2 re(R"re((?i)(?:epub:)?type\s*=\s*["']([^"']+)["'])re", BytePatternOptions());
  return re;
}

// The value of the first type attribute, lower-cased. The pattern needs at least one character
// between the quotes, so `type=""` gives an empty string, just like a missing attribute.
std::string NavType(std::string_view attrs) {
  const std::string lowered = str::ToLowerUnicode(attrs);
  auto m = firstMatch(NavTypePattern(), lowered);
  if (!m) return "";
  return str::ToLowerUnicode((*m)[1]);
}

// Where `needle` (lower-case ASCII) first occurs in `text` from `pos` on,
// without regard to ASCII case.
size_t FindFold(std::string_view text, std::string_view needle, size_t pos) {
  while (pos + needle.size() <= text.size()) {
    // The first byte is compared exactly, without folding case. The needle must therefore be
    // non-empty and start with a byte that has no case, as the "<" of both callers does.
    const size_t at = text.find(needle[0], pos);
    if (at == std::string_view::npos || at + needle.size() > text.size()) return std::string_view::npos;
    size_t i = 1;
    while (i < needle.size()) {
      const char c = text[at + i];
      // Bit 0x20 is the only difference between ASCII capitals and small letters: "N" (0x4E)
      // becomes "n" (0x6E). Only the text is folded, so the needle must already be lower-case.
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c) != needle[i]) break;
      ++i;
    }
    if (i == needle.size()) return at;
    pos = at + 1;
  }
  return std::string_view::npos;
}

// Calls fn(attributes, content) for every match of (?is)<TAG\b([^>]*)>(.*?)</TAG>
// in `text`, left to right, as a regex search would find them; written out
// because the capture of a whole navigation list is the costly part of a
// regex search.
template <class Fn>
void ForEachElement(std::string_view text, std::string_view tag, Fn&& fn) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  for (;;) {
    const size_t start = FindFold(text, open, pos);
    if (start == std::string_view::npos) return;
    const size_t attrs = start + open.size();
    // Stands in for the pattern's \b: a search for "a" finds "<a" in "<article>", sees the word
    // byte "r" and moves on.
    if (attrs < text.size() && IsWordByte(text[attrs])) {
      pos = start + 1;
      continue;
    }
    // Without a ">" or a closing tag here, no later start has one either.
    const size_t gt = text.find('>', attrs);
    if (gt == std::string_view::npos) return;
    // The nearest closing tag ends the element, so with nested elements of the same name the
    // content stops at the inner one's closing tag.
    const size_t end = FindFold(text, close, gt + 1);
    if (end == std::string_view::npos) return;
    fn(text.substr(attrs, gt - attrs), text.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
}

// The pattern pass over the raw bytes.
Navigation parseNavFallback(std::string_view content, std::string_view nav_dir) {
  static const RE2 tag(R"((?is)<[^>]+>)", BytePatternOptions());
  static const RE2 href_attr(R"re((?i)\bhref\s*=\s*["']([^"']+)["'])re", BytePatternOptions());
  Navigation nav;
  ForEachElement(content, "nav", [&](std::string_view block_attrs, std::string_view block) {
    const std::string type = NavType(block_attrs);
    const bool landmarks = type.find("landmarks") != std::string::npos;
    // A nav without a type counts as a table of contents. One with another type, such as
    // "page-list", is passed over.
    const bool toc = type.empty() || type.find("toc") != std::string::npos;
    if (!landmarks && !toc) return;
    ForEachElement(block, "a", [&](std::string_view anchor_attrs, std::string_view anchor_text) {
      std::string title(anchor_text);
      // Each tag becomes a blank rather than nothing, so words on either side stay apart:
      // "One<br/>Two" gives "One Two".
      RE2::GlobalReplace(&title, tag, " ");
      title = str::TrimSpace(title);
      std::string raw;
      if (auto h = firstMatch(href_attr, anchor_attrs)) raw = std::string((*h)[1]);
      const std::string href = LinkHref(nav_dir, raw);
      if (landmarks) {
        // Landmarks keep only the path, whereas contents entries keep their fragment.
        const std::string path = hrefPath(href);
        for (const std::string& token : Fields(NavType(anchor_attrs))) {
          if (!path.empty()) nav.landmarks[token] = path;
        }
      } else {
        // The list is flat: nesting in the markup is lost, and entries with an empty title or href
        // are kept.
        nav.toc.push_back(TocItem{.title = std::move(title), .href = href});
      }
    });
  });
  return nav;
}

// Visits a parent before its children, and emplace keeps the first title for a path. With "Chapter
// 1" at ch1.xhtml and a child "Notes" at ch1.xhtml#n, the document is titled "Chapter 1".
void WalkTitles(const std::vector<TocItem>& items, std::map<std::string, std::string>& titles) {
  for (const TocItem& it : items) {
    if (!it.title.empty()) {
      std::string key = hrefPath(it.href);
      if (!key.empty()) titles.emplace(std::move(key), it.title);
    }
    WalkTitles(it.children, titles);
  }
}

// ---------------------------------------------------------------------------

Status parseZip(ZipReader& zip, Book& book) {
  EntryIndex index;
  const auto& entries = zip.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // Filled before any step that can fail, so a book handed back after a failure still lists its
    // files.
    book.files[e.clean_name] = e.size;
    index.Add(e);
    // The flag is set only when mimetype is the very first entry, which is where the EPUB
    // container format requires it.
    if (i == 0 && e.clean_name == "mimetype") book.has_mimetype = true;
    if (str::EqualFoldUnicode(e.clean_name, "META-INF/encryption.xml")) book.has_drm = true;
  }

  const ZipEntry* container = index.Find("META-INF/container.xml");
  if (container == nullptr) return Fail("missing META-INF/container.xml");
  auto container_bytes = zip.ReadPrefix(*container);
  if (!container_bytes) return FailWrap("container.xml", container_bytes.error());
  auto container_doc = xml::ParseXML(*container_bytes);
  if (!container_doc) return FailWrap("parse container.xml", container_doc.error());
  // The first rootfile found is used; further ones, which may name other renditions, are ignored.
  const xmlNode* rootfile = nullptr;
  for (const xmlNode* c : xml::Children(xmlDocGetRootElement(container_doc->get()))) {
    if (xml::LocalName(c) != "rootfiles") continue;
    for (const xmlNode* r : xml::Children(c)) {
      if (xml::LocalName(r) == "rootfile") {
        rootfile = r;
        break;
      }
    }
    if (rootfile != nullptr) break;
  }
  const std::string full_path = rootfile != nullptr ? xml::Attr(rootfile, "full-path", true) : "";
  // A missing rootfile, a missing attribute and a blank value all end here with the same error.
  if (str::TrimSpace(full_path).empty()) return Fail("container.xml has no rootfile");
  book.rootfile = filepath::Clean(Slashes(full_path));
  book.opf_dir = zipDir(book.rootfile);
  // A package document at the top of the archive, such as "content.opf", has the folder "."; it is
  // stored as an empty string instead.
  if (book.opf_dir == ".") book.opf_dir.clear();

  const ZipEntry* opf = index.Find(book.rootfile);
  if (opf == nullptr) return Fail(fmt::format("missing OPF {}", book.rootfile));
  auto opf_bytes = zip.ReadPrefix(*opf);
  if (!opf_bytes) return FailWrap("read OPF", opf_bytes.error());
  // Must come before the metadata scan, because RawMetadataInner relies on the document being
  // well-formed.
  auto opf_doc = xml::ParseXML(*opf_bytes);
  if (!opf_doc) return FailWrap("parse OPF", opf_doc.error());

  book.metadata = MetadataFrom(RawMetadataInner(*opf_bytes));
  // When the metadata element gives neither title nor creator, the whole document is searched
  // instead. All four fields are replaced then, including a language or identifier already found.
  if (book.metadata.title.empty() && book.metadata.creator.empty()) book.metadata = MetadataFrom(*opf_bytes);

  const xmlNode* package = xmlDocGetRootElement(opf_doc->get());
  // Views into book.manifest, which is complete before the first is taken.
  std::unordered_map<std::string_view, const ManifestItem*> by_id;
  for (const xmlNode* section : xml::Children(package)) {
    if (xml::LocalName(section) != "manifest") continue;
    const std::vector<xmlNode*> items = xml::Children(section);
    book.manifest.reserve(book.manifest.size() + items.size());
    for (const xmlNode* it : items) {
      if (xml::LocalName(it) != "item") continue;
      ManifestItem item;
      item.id = xml::Attr(it, "id", true);
      item.raw_href = xml::Attr(it, "href", true);
      item.href = resolveHref(book.opf_dir, item.raw_href);
      item.media_type = xml::Attr(it, "media-type", true);
      item.properties = Fields(xml::Attr(it, "properties", true));
      for (const std::string& p : item.properties) {
        // When several items carry the property, the last one wins; the same holds for the cover
        // image.
        if (p == "nav") book.nav_path = item.href;
        if (p == "cover-image") book.cover_href = item.href;
      }
      book.manifest.push_back(std::move(item));
    }
  }
  by_id.reserve(book.manifest.size());
  // The keys are views of the id strings inside book.manifest, so nothing may be added to it while
  // by_id is in use. Of items with the same id, the last one counts.
  for (const ManifestItem& item : book.manifest) by_id[item.id] = &item;
  // A second pass over the package, so spine references resolve even when the spine stands before
  // the manifest.
  for (const xmlNode* section : xml::Children(package)) {
    if (xml::LocalName(section) != "spine") continue;
    const std::vector<xmlNode*> refs = xml::Children(section);
    book.spine.reserve(book.spine.size() + refs.size());
    for (const xmlNode* ref : refs) {
      if (xml::LocalName(ref) != "itemref") continue;
      SpineItem s;
      const std::string idref = xml::Attr(ref, "idref", true);
      if (auto it = by_id.find(idref); it != by_id.end()) {
        s.id = it->second->id;
        s.href = it->second->href;
      } else {
        // A reference to an unknown id keeps its place in the reading order, with an empty href.
        s.id = idref;
      }
      // Only the exact value "no" makes an item non-linear; a missing attribute means linear.
      s.linear = xml::Attr(ref, "linear", true) != "no";
      book.spine.push_back(std::move(s));
    }
  }

  // Without a nav property, the first manifest item whose file name contains "nav" and ends in
  // ".xhtml" is used: "Nav.xhtml" qualifies, "nav.html" does not.
  if (book.nav_path.empty()) {
    for (const ManifestItem& item : book.manifest) {
      const std::string name = str::ToLowerUnicode(fileName(item.href));
      if (name.find("nav") != std::string::npos && name.ends_with(".xhtml")) {
        book.nav_path = item.href;
        break;
      }
    }
  }

  if (!book.nav_path.empty()) {
    if (const ZipEntry* nav_entry = index.Find(book.nav_path)) {
      if (auto nav_bytes = zip.ReadPrefix(*nav_entry)) {
        // Links are resolved against the navigation document's own folder, which may differ from
        // that of the package document.
        Navigation nav = parseNav(*nav_bytes, zipDir(book.nav_path));
        book.toc = std::move(nav.toc);
        book.landmarks = std::move(nav.landmarks);
      }
    }
  }

  std::map<std::string, std::string> titles;
  WalkTitles(book.toc, titles);
  for (SpineItem& s : book.spine) {
    if (titles.empty()) break;
    // Both sides are compared by path alone. A spine document the contents do not name keeps an
    // empty title.
    if (auto it = titles.find(hrefPath(s.href)); it != titles.end()) s.title = it->second;
  }
  return Ok();
}

}  // namespace

Navigation parseNav(std::string_view content, std::string_view nav_dir) {
  Navigation structured = parseNavXML(content, nav_dir);
  // The pattern pass only fills what the structured pass left empty, so a
  // document that gave both needs none.
  if (!structured.toc.empty() && !structured.landmarks.empty()) return structured;
  Navigation fallback = parseNavFallback(content, nav_dir);
  // Each half is filled separately, so a structured table of contents can be joined by landmarks
  // from the pattern pass.
  if (structured.toc.empty() && structured.landmarks.empty()) return fallback;
  if (structured.landmarks.empty()) structured.landmarks = std::move(fallback.landmarks);
  if (structured.toc.empty()) structured.toc = std::move(fallback.toc);
  return structured;
}

// The exact lookup comes first because it is cheap; only a miss pays for the scan of all names
// without regard to case.
bool hasFile(const Book& book, std::string_view name) {
  const std::string want = Slashes(name);
  if (book.files.contains(want)) return true;
  for (const auto& [key, size] : book.files) {
    if (str::EqualFoldUnicode(key, want)) return true;
  }
  return false;
}

// `partial` may be null. It is cleared first and filled only when the archive opened but its
// content could not be parsed, so it stays empty both on success and when opening fails.
Result<Book> ParseFile(const std::string& path, std::optional<Book>* partial) {
  if (partial != nullptr) partial->reset();
  auto zip = ZipReader::Open(path);
  if (!zip) return FailWrap("open epub", zip.error());
  Book book;
  book.path = path;
  auto st = parseZip(*zip, book);
  if (!st) {
    if (partial != nullptr) *partial = std::move(book);
    return Fail(st.error());
  }
  return book;
}

}  // namespace tidemill::epub
