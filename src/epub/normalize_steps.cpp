#include "epub/normalize_steps.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "epub/href.h"
#include "epub/lint.h"
#include "epub/parallel.h"
#include "epub/pattern.h"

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
// "<head" must end its name there: "<header>" is not a head.
const RE2& HeadRE() {
  static const RE2 re(R"((?is)<head(?:\s[^>]*)?/?>)", BytePatternOptions());
  return re;
}
// What may stand before the root element: XML declaration, processing
// instructions, comments, a document type declaration and white space.
const RE2& PrologRE() {
  static const RE2 re(R"((?s)\A(?:\s+|<\?.*?\?>|<!--.*?-->|<!(?i:doctype)[^>]*>)*)", BytePatternOptions());
  return re;
}
const RE2& HtmlStartRE() {
  static const RE2 re(R"((?i)\A<html(?:\s[^>]*)?>)", BytePatternOptions());
  return re;
}
const RE2& HtmlOrBodyStartRE() {
  static const RE2 re(R"((?is)<(?:html|body)(?:\s[^>]*)?>)", BytePatternOptions());
  return re;
}
const RE2& EpubPrefixDeclRE() {
  static const RE2 re(R"(\bxmlns:epub\s*=\s*["']http://www\.idpf\.org/2007/ops["'])", BytePatternOptions());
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
  static const RE2 re(R"((?is)</([\w.]+:)?manifest\s*>)", BytePatternOptions());
  return re;
}
const RE2& ManifestItemRE() {
  static const RE2 re(R"((?is)<(?:[\w.]+:)?item\b[^>]*>)", BytePatternOptions());
  return re;
}
const RE2& PropertiesAttrRE() {
  static const RE2 re(R"((?i)(\sproperties\s*=\s*)(["'])([^"']*)(["']))", BytePatternOptions());
  return re;
}
// What keeps a content document scripted once its script elements are gone:
// an event handler attribute in a tag (a form alone does not).
const RE2& ScriptedMarkupRE() {
  static const RE2 re(R"((?is)<script\b|<[a-z][^>]*\son[a-z]+\s*=)", BytePatternOptions());
  return re;
}
// What keeps a document needing remote resources once its remote links
// became "#": an attribute value or CSS reference that still names an http
// or https address (namespace declarations aside). A plain hyperlink counts
// too: in doubt the property stays, as it stood in the source.
const RE2& RemoteReferenceRE() {
  static const RE2 re(R"re((?i)([\w:.-]*)\s*=\s*["']?\s*https?://|url\(\s*["']?\s*https?://|@import\s+["']\s*https?://)re",
                      BytePatternOptions());
  return re;
}
bool HasRemoteReference(std::string_view text) {
  bool found = false;
  forEachMatch(RemoteReferenceRE(), text, [&](const Match& m) {
    found = m[1].data() == nullptr || !str::HasPrefix(str::ToLower(m[1]), "xmlns");
    return !found;
  });
  return found;
}
const RE2& PackageVersionRE() {
  static const RE2 re(R"((?is)<(?:[\w.]+:)?package\b[^>]*?\bversion\s*=\s*["']\s*([0-9]))", BytePatternOptions());
  return re;
}
const RE2& ItemIdRE() {
  static const RE2 re(R"((?i)\bid\s*=\s*["']([^"']+)["'])", BytePatternOptions());
  return re;
}

// A start tag: its prefix (with ":"), local name, attributes and whether it
// closes itself.
const RE2& StartTagRE() {
  static const RE2 re(R"((?s)<([A-Za-z][\w.-]*:)?([A-Za-z][\w.-]*)(\s[^>]*?)?(/?)>)", BytePatternOptions());
  return re;
}
const RE2& SrcAttrRE() {
  static const RE2 re(R"re((?i)(?:^|\s)src\s*=\s*(?:"([^"]*)"|'([^']*)'))re", BytePatternOptions());
  return re;
}
const RE2& ImageHrefAttrRE() {
  static const RE2 re(R"re((?i)(?:^|\s)(?:xlink:)?href\s*=\s*(?:"([^"]*)"|'([^']*)'))re", BytePatternOptions());
  return re;
}
// Only a quick look: whether any src or href names an http or https address.
const RE2& RemoteEmbedHintRE() {
  static const RE2 re(R"re((?i)(?:src|href)\s*=\s*["']\s*https?:)re", BytePatternOptions());
  return re;
}

// Replaces every match of `re` in `text` by what `fn` gives for it; a `fn`
// that gives an optional keeps the match as written for none, so a pass that
// changes few of many matches copies none of them apart.
template <class Fn>
std::string ReplaceAll(const RE2& re, std::string_view text, Fn&& fn) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  forEachMatch(re, text, [&](const Match& m) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const Match&>, std::optional<std::string>>) {
      std::optional<std::string> replaced = fn(m);
      if (!replaced) return;
      out.append(text.substr(last, start - last));
      out += *replaced;
    } else {
      out.append(text.substr(last, start - last));
      out += fn(m);
    }
    last = start + m[0].size();
  });
  out.append(text.substr(last));
  return out;
}

// The extension from the last "." of the last path element, dot included;
// empty when that element has no ".".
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

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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


// An attribute value as the markup means it: the five XML entities and
// character references decoded; any other "&" is kept as written.
std::string XmlUnescape(std::string_view s) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    bool done = false;
    for (const auto& [entity, c] : kNamed) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(c);
        i += entity.size();
        done = true;
        break;
      }
    }
    if (!done && s.substr(i).starts_with("&#")) {
      const size_t semi = s.find(';', i);
      const bool hex = i + 2 < s.size() && (s[i + 2] == 'x' || s[i + 2] == 'X');
      const std::string_view digits = semi == std::string_view::npos ? std::string_view()
                                                                      : s.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
      uint32_t cp = 0;
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char d : digits) {
        const int v = (d >= '0' && d <= '9') ? d - '0'
                      : hex && (d >= 'a' && d <= 'f') ? d - 'a' + 10
                      : hex && (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                                     : -1;
        if (v < 0) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        textform::AppendRune(out, cp);
        i = semi + 1;
        done = true;
      }
    }
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

// The value of the first attribute that `re` matches in `attrs` (the
// capture of whichever quote it used), decoded; none without one.
std::optional<std::string> AttrValue(const RE2& re, std::string_view attrs) {
  auto m = firstMatch(re, attrs);
  if (!m) return std::nullopt;
  return XmlUnescape((*m)[1].data() != nullptr ? (*m)[1] : (*m)[2]);
}

bool IsRemoteURL(std::string_view value) {
  const std::string lower = str::ToLower(str::TrimSpace(value));
  return lower.starts_with("http:") || lower.starts_with("https:");
}

// HTML elements that have no end tag.
bool IsVoidElement(std::string_view name) {
  static const std::set<std::string, std::less<>> kVoid = {"area", "base", "br",    "col",  "embed", "hr",
                                                           "img",  "input", "link", "meta", "param", "source",
                                                           "track", "wbr"};
  return kVoid.contains(name);
}

// One past the end of the element whose start tag `tag` (not self-closing)
// ends at `after`: past its end tag, elements of the same name inside
// counted; for an element that has no end tag, `after` (or past an end tag
// right there). Without an end tag, `after`.
size_t ElementEnd(std::string_view doc, size_t after, std::string_view qname, bool is_void) {
  const std::string open = str::ToLower("<" + std::string(qname));
  const std::string close = str::ToLower("</" + std::string(qname));
  auto close_at = [&](size_t at) -> size_t {
    // "</name" then blanks and ">": one past it, else npos.
    if (doc.size() - at < close.size() || !str::EqualFold(doc.substr(at, close.size()), close)) return std::string_view::npos;
    size_t j = at + close.size();
    while (j < doc.size() && IsBlankByte(doc[j])) ++j;
    return j < doc.size() && doc[j] == '>' ? j + 1 : std::string_view::npos;
  };
  if (is_void) {
    const size_t end = close_at(after);
    return end == std::string_view::npos ? after : end;
  }
  int depth = 1;
  for (size_t at = doc.find('<', after); at != std::string_view::npos; at = doc.find('<', at + 1)) {
    if (const size_t end = close_at(at); end != std::string_view::npos) {
      if (--depth == 0) return end;
      continue;
    }
    if (doc.size() - at > open.size() && str::EqualFold(doc.substr(at, open.size()), open) &&
        (IsBlankByte(doc[at + open.size()]) || doc[at + open.size()] == '>' || doc[at + open.size()] == '/')) {
      const size_t gt = doc.find('>', at);
      if (gt == std::string_view::npos) break;
      if (doc[gt - 1] != '/') ++depth;
    }
  }
  return after;
}

// An archive path as a relative URL: the ASCII characters that a URL may not
// hold, or that would end a CSS url() or change how the path reads ("%",
// "#", "?"), percent-encoded. Letters outside ASCII stay as they are, which
// an IRI allows; the reader decodes the rest back to the entry's name.
std::string HrefText(std::string_view path) {
  static constexpr std::string_view kEncoded = " \"#%'()<>?[\\]^`{|}";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || kEncoded.find(c) != std::string_view::npos) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether "url(" occurs in any letter case, which every match of URLRefRE
// starts with.
bool HasURLCall(std::string_view text) {
  for (size_t at = text.find('('); at != std::string_view::npos; at = text.find('(', at + 1)) {
    if (at >= 3 && (text[at - 3] | 0x20) == 'u' && (text[at - 2] | 0x20) == 'r' && (text[at - 1] | 0x20) == 'l') {
      return true;
    }
  }
  return false;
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
  // Names that share a non-empty file name always match loosely, so the
  // first of them in byte order is the one; a path without a file name
  // matches no other by name.
  const std::string* FindLoose(std::string_view path) const {
    const std::string file = fileName(path);
    if (file.empty()) return nullptr;
    auto it = by_file_.find(file);
    if (it == by_file_.end()) return nullptr;
    for (const std::string* old_name : it->second) {
      if (hrefsMatch(*old_name, path)) return &renames_.at(*old_name);
    }
    return nullptr;
  }
  // The new path of an href (remapPath through the index).
  std::string Remap(std::string_view href) const {
    const std::string path = hrefPath(href);
    if (path.empty()) return path;
    const std::string* found = Find(path);
    return found == nullptr ? path : *found;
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
    if (str::EqualFoldUnicode(filepath::Clean(name), clean_path)) return name;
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
    const size_t n = textform::DecodeRune(stem, i, r);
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
  return out + str::ToLowerUnicode(ext);
}

RenameMap buildRenameMap(const FileMap& files) {
  RenameMap renames;
  std::set<std::string> taken;
  // The next counter to try per wanted name, so names that all want the same
  // one do not each count up again from 2.
  std::map<std::string, int> next_counter;
  struct Pending {
    const std::string* name;
    std::string folder;
    std::string base;
  };
  std::vector<Pending> plain, changed;
  for (const auto& [name, _] : files) {
    if (name == "mimetype" || str::HasPrefix(str::ToLowerUnicode(name), "meta-inf/")) {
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
      const std::string wanted = candidate_of(p.base);
      std::string candidate = wanted;
      const std::string_view ext = Ext(p.base);
      const std::string_view stem = std::string_view(p.base).substr(0, p.base.size() - ext.size());
      if (taken.contains(candidate)) {
        int& counter = next_counter.try_emplace(wanted, 2).first->second;
        do {
          candidate = candidate_of(std::string(stem) + "-" + std::to_string(counter++) + std::string(ext));
        } while (taken.contains(candidate));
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

std::string dropRemoteEmbeds(std::string_view markup) {
  if (!firstMatch(RemoteEmbedHintRE(), markup)) return std::string(markup);
  std::string out;
  size_t copied = 0;  // markup before this is in `out` or dropped
  forEachMatch(StartTagRE(), markup, [&](const Match& m) {
    const size_t start = static_cast<size_t>(m[0].data() - markup.data());
    if (start < copied) return;  // inside an element already dropped
    const std::string name = str::ToLower(m[2]);
    const std::string_view attrs = m[3].data() == nullptr ? std::string_view() : m[3];
    const size_t after = start + m[0].size();
    const bool self_closing = !m[4].empty();
    auto end_of_element = [&] {
      const std::string qname = std::string(m[1].data() == nullptr ? "" : m[1]) + std::string(m[2]);
      return self_closing ? after : ElementEnd(markup, after, qname, IsVoidElement(name));
    };
    bool drop = false;
    size_t end = after;
    if (name == "audio" || name == "video") {
      // Gone when it names a remote source and no local one; a local source
      // keeps it, and its remote sources go one by one.
      end = end_of_element();
      bool remote = false, local = false;
      auto note = [&](const std::optional<std::string>& src) {
        if (!src || str::TrimSpace(*src).empty()) return;
        (IsRemoteURL(*src) ? remote : local) = true;
      };
      note(AttrValue(SrcAttrRE(), attrs));
      forEachMatch(StartTagRE(), markup.substr(after, end - after), [&](const Match& inner) {
        if (str::EqualFold(inner[2], "source") && inner[3].data() != nullptr) note(AttrValue(SrcAttrRE(), inner[3]));
      });
      drop = remote && !local;
    } else {
      auto src = AttrValue(SrcAttrRE(), attrs);
      if (!src && name == "image") src = AttrValue(ImageHrefAttrRE(), attrs);
      drop = src && IsRemoteURL(*src);
      if (drop) end = end_of_element();
    }
    if (!drop) return;
    out.append(markup.substr(copied, start - copied));
    copied = end;
  });
  if (copied == 0) return std::string(markup);
  out.append(markup.substr(copied));
  return out;
}

namespace {

// A url() of a stylesheet, its value in whichever quotes it used (or none).
const RE2& CSSURLRE() {
  static const RE2 re(R"re((?i)url\(\s*(?:"([^"]*)"|'([^']*)'|([^)"'\s]*))\s*\))re", BytePatternOptions());
  return re;
}
// An @import rule up to its ";" (without one, it ends with the block that
// follows, as a stylesheet parser ends it), its target a string or a url().
const RE2& CSSImportRE() {
  static const RE2 re(R"re((?is)@import\s*(?:url\(\s*)?(?:"([^"]*)"|'([^']*)'|([^)"'\s;]*))[^;{}]*(?:;|\{[^}]*\})?)re",
                      BytePatternOptions());
  return re;
}
const RE2& FontFaceRE() {
  static const RE2 re(R"re((?is)@font-face\s*\{([^}]*)\})re", BytePatternOptions());
  return re;
}
// A declaration of an @font-face block: its name and its value.
const RE2& CSSDeclarationRE() {
  static const RE2 re(R"re((?s)([^;:{}]*?):([^;]*);?)re", BytePatternOptions());
  return re;
}
const RE2& StyleElementRE() {
  static const RE2 re(R"re((?is)(<style\b[^>]*>)(.*?)(</style\s*>))re", BytePatternOptions());
  return re;
}
const RE2& StyleAttrRE() {
  static const RE2 re(R"re((?i)(\sstyle\s*=\s*)(?:"([^"]*)"|'([^']*)'))re", BytePatternOptions());
  return re;
}

// The capture that took part of the first three.
std::string_view AnyOfThree(const Match& m) {
  for (size_t i = 1; i <= 3; ++i) {
    if (m[i].data() != nullptr) return m[i];
  }
  return {};
}

bool NamesRemoteURL(std::string_view css) {
  bool found = false;
  forEachMatch(CSSURLRE(), css, [&](const Match& m) {
    found = IsRemoteURL(AnyOfThree(m));
    return !found;
  });
  return found;
}

// Quick look: whether the text holds an http or https address at all.
bool MayNameRemote(std::string_view text) {
  for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon >= 4 && str::EqualFold(text.substr(colon - 4, 4), "http")) return true;
    if (colon >= 5 && str::EqualFold(text.substr(colon - 5, 5), "https")) return true;
  }
  return false;
}

// The sources of an @font-face rule without those that load from
// elsewhere: each "src" keeps its local alternatives and goes when none is
// left. Empty when the rule is left with no source at all.
std::string LocalFontFace(std::string_view rule, std::string_view body) {
  std::string kept;
  bool has_src = false;
  size_t copied = 0;
  forEachMatch(CSSDeclarationRE(), body, [&](const Match& m) {
    if (!str::EqualFold(str::TrimSpace(m[1]), "src")) return;
    const size_t start = static_cast<size_t>(m[0].data() - body.data());
    kept.append(body.substr(copied, start - copied));
    copied = start + m[0].size();
    // Alternatives are split at commas outside parentheses and quotes.
    std::vector<std::string_view> local;
    const std::string_view value = m[2];
    size_t from = 0;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
      if (i == value.size() || (quote == 0 && depth == 0 && value[i] == ',')) {
        const std::string_view alt = value.substr(from, i - from);
        if (!NamesRemoteURL(alt) && !str::TrimSpace(alt).empty()) local.push_back(alt);
        from = i + 1;
        continue;
      }
      const char c = value[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        depth = std::max(0, depth - 1);
      }
    }
    if (local.empty()) return;
    has_src = true;
    std::string joined;
    for (std::string_view alt : local) {
      if (!joined.empty()) joined += ",";
      joined.append(alt);
    }
    kept += std::string(m[1]) + ":" + joined + ";";
  });
  if (!has_src) return {};
  kept.append(body.substr(copied));
  const size_t open = rule.find('{');
  return std::string(rule.substr(0, open + 1)) + kept + "}";
}

}  // namespace

std::string dropRemoteStyles(std::string_view css) {
  if (!MayNameRemote(css)) return std::string(css);
  std::string out = ReplaceAll(CSSImportRE(), css, [](const Match& m) {
    return IsRemoteURL(AnyOfThree(m)) ? std::string() : std::string(m[0]);
  });
  out = ReplaceAll(FontFaceRE(), out, [](const Match& m) {
    return NamesRemoteURL(m[1]) ? LocalFontFace(m[0], m[1]) : std::string(m[0]);
  });
  return ReplaceAll(CSSURLRE(), out, [](const Match& m) {
    return IsRemoteURL(AnyOfThree(m)) ? std::string("none") : std::string(m[0]);
  });
}

std::string dropRemoteStyleMarkup(std::string_view markup) {
  if (!MayNameRemote(markup)) return std::string(markup);
  std::string out = ReplaceAll(StyleElementRE(), markup, [](const Match& m) {
    return std::string(m[1]) + dropRemoteStyles(m[2]) + std::string(m[3]);
  });
  return ReplaceAll(StyleAttrRE(), out, [](const Match& m) {
    const std::string_view raw = m[2].data() != nullptr ? m[2] : m[3];
    if (!MayNameRemote(raw)) return std::string(m[0]);
    const char quote = m[2].data() != nullptr ? '"' : '\'';
    return std::string(m[1]) + quote + str::XmlEscape(dropRemoteStyles(XmlUnescape(raw))) + quote;
  });
}

FileMap applyRenames(FileMap files, const RenameMap& renames) {
  FileMap out;
  for (auto& [name, content] : files) {
    auto it = renames.find(name);
    out[it == renames.end() ? name : it->second] = std::move(content);
  }
  return out;
}

bool skipHrefRewrite(std::string_view value) {
  // Most references need no trimming: no copy is made of them.
  std::string trimmed;
  std::string_view v = value;
  if (!untrimmable(v)) v = trimmed = str::TrimSpace(value);
  if (v.empty() || v.front() == '#') return true;
  for (std::string_view prefix : {"mailto:", "data:", "javascript:", "http://", "https://"}) {
    if (v.size() >= prefix.size() && str::EqualFold(v.substr(0, prefix.size()), prefix)) return true;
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

void rewritePackageHrefs(FileMap& files, const RenameMap& renames, const Context& ctx) {
  std::map<std::string, std::string> old_of;  // new name -> old name
  for (const auto& [old_name, new_name] : renames) old_of[new_name] = old_name;
  const RenameIndex index(renames);
  static const std::set<std::string, std::less<>> kRewritten = {".ncx", ".opf", ".xml", ".css", ".htm",
                                                                ".html", ".xhtml", ".svg"};
  forEachEntryInParallel(files, [&](const std::string& name, std::string& content) {
    const std::string ext = str::ToLower(Ext(name));
    if (!kRewritten.contains(ext)) return;
    auto old_it = old_of.find(name);
    const std::string old_name = old_it == old_of.end() ? name : old_it->second;
    const std::string old_dir = zipDir(old_name);
    const std::string new_dir = zipDir(name);
    // Attribute values in markup are escaped text: read them decoded and
    // write the new reference escaped, so a name holding "&" or a quote
    // cannot break the document. A stylesheet holds plain text.
    const bool markup = ext != ".css";
    auto as_written = [&](std::string_view value) { return markup ? XmlUnescape(value) : std::string(value); };
    auto to_write = [&](const std::string& value) { return markup ? str::XmlEscape(value) : value; };

    std::string pass1 = ReplaceAll(AttrRefRE(), content, [&](const Match& m) -> std::optional<std::string> {
      const std::string value = as_written(m[2]);
      std::string replaced;
      if (!skipHrefRewrite(value)) {
        const std::string resolved = resolveHref(old_dir, value);
        const std::string* target = resolved.empty() ? nullptr : index.Find(resolved);
        if (target == nullptr) return std::nullopt;
        replaced = HrefText(zipRel(new_dir, *target));
        if (const std::string frag = hrefFragment(value); !frag.empty()) replaced += "#" + HrefText(frag);
      } else {
        if (ext != ".xhtml") return std::nullopt;
        const std::string lower = str::ToLower(str::TrimSpace(value));
        if (!lower.starts_with("javascript:") && !lower.starts_with("http:") && !lower.starts_with("https:")) {
          return std::nullopt;
        }
        replaced = "#";
      }
      return std::string(m[1]) + to_write(replaced) + std::string(m[3]);
    });
    // Most documents hold no url() at all: no second pass for them.
    if (!HasURLCall(pass1)) {
      content = std::move(pass1);
      return;
    }
    content = ReplaceAll(URLRefRE(), pass1, [&](const Match& m) -> std::optional<std::string> {
      const std::string value = str::TrimSpace(as_written(m[1]));
      if (skipHrefRewrite(value)) return std::nullopt;
      auto it = renames.find(resolveHref(old_dir, value));
      if (it == renames.end()) return std::nullopt;
      return "url(" + to_write(HrefText(zipRel(new_dir, it->second))) + ")";
    });
  }, ctx);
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
        if (str::EqualFoldUnicode(filepath::Clean(name), path)) {
          old_name = name;
          break;
        }
      }
    }
    if (old_name.empty() || renames.at(old_name) == old_name) return std::string(m[0]);
    return std::string(m[1]) + str::XmlEscape(renames.at(old_name)) + std::string(m[3]);
  });
}

std::string remapPath(std::string_view href, const RenameMap& renames) { return RenameIndex(renames).Remap(href); }

std::vector<SpineItem> remapSpine(const std::vector<SpineItem>& spine, const RenameMap& renames) {
  const RenameIndex index(renames);
  std::vector<SpineItem> out = spine;
  for (auto& item : out) item.href = index.Remap(item.href);
  return out;
}

void injectBaseStylesheet(FileMap& files, const std::vector<SpineItem>& spine) {
  files[std::string(kBaseStylesheetPath)] = std::string(kBaseStylesheet);
  // A document the spine names more than once gets one link.
  std::set<std::string_view> linked;
  for (const auto& item : spine) {
    auto it = files.find(item.href);
    if (it == files.end() || !IsMarkupExt(str::ToLower(Ext(item.href)))) continue;
    if (!linked.insert(it->first).second) continue;
    const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"" +
                             zipRel(zipDir(item.href), kBaseStylesheetPath) + "\"/>";
    std::string& doc = it->second;
    if (auto m = firstMatch(HeadRE(), doc)) {
      const size_t start = static_cast<size_t>((*m)[0].data() - doc.data());
      const size_t end = start + (*m)[0].size();
      if ((*m)[0].ends_with("/>")) {
        // An empty head written as one tag gets opened to hold the link.
        doc.replace(start, end - start,
                    std::string((*m)[0].substr(0, (*m)[0].size() - 2)) + ">" + link + "</head>");
      } else {
        doc.insert(end, link);
      }
      continue;
    }
    // Without a head, the link goes where it keeps the document well-formed:
    // after the XML declaration and the rest of the prolog, inside a new head
    // when the root is an html element.
    size_t at = 0;
    if (auto prolog = firstMatch(PrologRE(), doc)) at = (*prolog)[0].size();
    if (auto html = firstMatch(HtmlStartRE(), std::string_view(doc).substr(at))) {
      doc.insert(at + (*html)[0].size(), "<head>" + link + "</head>");
    } else {
      doc.insert(at, link);
    }
  }
}

std::string minimalNav(std::string_view body_rel, std::string_view cover_rel) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">"
      "<head><title>Contents</title></head><body>"
      "<nav epub:type=\"toc\"><ol>";
  const std::string body = str::XmlEscape(HrefText(body_rel));
  if (!body_rel.empty()) out += "<li><a href=\"" + body + "\">Start</a></li>";
  out += "</ol></nav>";
  // This document is never in the spine, so it names no landmark for itself;
  // an empty landmarks list would not be valid, so then there is none.
  if (!cover_rel.empty() || !body_rel.empty()) {
    out += "<nav epub:type=\"landmarks\"><ol>";
    if (!cover_rel.empty()) {
      out += "<li><a epub:type=\"cover\" href=\"" + str::XmlEscape(HrefText(cover_rel)) + "\">Cover</a></li>";
    }
    if (!body_rel.empty()) out += "<li><a epub:type=\"bodymatter\" href=\"" + body + "\">Start</a></li>";
    out += "</ol></nav>";
  }
  out += "</body></html>";
  return out;
}

namespace {

// The package document's name in the copy.
std::string PackagePath(const Book& book, const RenameMap& renames) {
  for (const auto& [old_name, new_name] : renames) {
    if (filepath::Clean(old_name) == book.rootfile) return new_name;
  }
  return book.rootfile;
}

// An EPUB 2 package: its content documents are XHTML 1.1, where a nav
// element or an epub:type attribute is not valid markup.
bool IsEpub2(const FileMap& files, const Book& book, const RenameMap& renames) {
  auto it = files.find(PackagePath(book, renames));
  if (it == files.end()) return false;
  const auto version = firstMatch(PackageVersionRE(), it->second);
  return version && (*version)[1] == "2";
}

}  // namespace

std::string ensureLandmarks(FileMap& files, const Book& book, const RenameMap& renames) {
  if (IsEpub2(files, book, renames)) return {};
  std::string nav = book.nav_path;
  if (auto it = renames.find(book.nav_path); it != renames.end()) nav = it->second;
  std::string cover = remapPath(book.cover_href, renames);
  std::string body = remapPath(chapterOneHref(book), renames);
  if (body.empty() && !book.spine.empty()) body = remapPath(book.spine.front().href, renames);

  // A landmark leads a reader into the reading order: one whose target is not
  // a spine document (a cover image, a navigation document outside the
  // spine) is not valid, so it is left out.
  // Only three names are asked about: the spine is walked once for them.
  bool cover_in_spine = false, body_in_spine = false, nav_in_spine = false;
  const RenameIndex index(renames);
  for (const SpineItem& item : book.spine) {
    const std::string href = index.Remap(item.href);
    cover_in_spine = cover_in_spine || href == cover;
    body_in_spine = body_in_spine || href == body;
    nav_in_spine = nav_in_spine || href == nav;
  }
  if (!cover_in_spine) cover.clear();
  if (!body_in_spine) body.clear();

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
  const bool toc = nav_in_spine;
  if (cover.empty() && body.empty() && !toc) return {};

  const std::string dir = zipDir(nav);
  auto li = [&](std::string_view type, const std::string& target, std::string_view label) {
    return fmt::format("<li><a epub:type=\"{}\" href=\"{}\">{}</a></li>", type,
                       str::XmlEscape(HrefText(zipRel(dir, target))), label);
  };
  const auto body_end = firstMatch(BodyEndRE(), doc);
  // The epub prefix must be bound where the block goes: on the html or body
  // element around it, else on the new element itself.
  bool bound = false;
  if (body_end) {
    forEachMatch(HtmlOrBodyStartRE(), doc, [&](const Match& m) {
      if (m[0].data() > (*body_end)[0].data()) return false;
      bound = bound || firstMatch(EpubPrefixDeclRE(), m[0]).has_value();
      return !bound;
    });
  }
  std::string block = bound ? "\n<nav epub:type=\"landmarks\"><ol>\n"
                            : "\n<nav xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"landmarks\"><ol>\n";
  if (!cover.empty()) block += li("cover", cover, "Cover");
  if (toc) block += li("toc", nav, "Contents");
  if (!body.empty()) block += li("bodymatter", body, "Start");
  block += "</ol></nav>\n";
  if (body_end) {
    doc.insert(static_cast<size_t>((*body_end)[0].data() - doc.data()), block);
  } else {
    doc += block;
  }
  return {};
}

void declareAddedFiles(FileMap& files, const Book& book, const RenameMap& renames, std::string_view new_nav) {
  auto it = files.find(PackagePath(book, renames));
  if (it == files.end()) return;
  std::string& doc = it->second;
  auto end = firstMatch(ManifestEndRE(), doc);
  if (!end) return;
  // New items take the manifest's own prefix: an unprefixed item inside
  // <opf:manifest> would belong to no namespace.
  const std::string item_tag = std::string((*end)[1]) + "item";

  // Ids already used anywhere in the package document that an added item
  // could take: those of the added items' own prefix.
  constexpr std::string_view kAddedIdPrefix = "vantyr-";
  std::set<std::string> ids;
  if (str::Contains(doc, kAddedIdPrefix)) {
    forEachMatch(ItemIdRE(), doc, [&](const Match& m) {
      if (m[1].starts_with(kAddedIdPrefix)) ids.insert(std::string(m[1]));
    });
  }
  auto fresh_id = [&](const std::string& base) {
    std::string id = base;
    for (int n = 2; ids.contains(id); ++n) id = base + "-" + std::to_string(n);
    ids.insert(id);
    return id;
  };
  // Only the added files are asked about: the manifest is walked once for
  // them.
  const RenameIndex index(renames);
  const bool nav_added = !new_nav.empty() && !IsEpub2(files, book, renames);
  bool stylesheet_declared = false, nav_declared = false;
  for (const ManifestItem& item : book.manifest) {
    const std::string path = index.Remap(item.href);
    stylesheet_declared = stylesheet_declared || path == kBaseStylesheetPath;
    nav_declared = nav_declared || (nav_added && path == new_nav);
  }
  const std::string opf_dir = zipDir(it->first);
  auto item = [&](const std::string& id, std::string_view path, std::string_view media_type, std::string_view extra) {
    return fmt::format("<{} id=\"{}\" href=\"{}\" media-type=\"{}\"{}/>\n", item_tag, fresh_id(id),
                       str::XmlEscape(HrefText(zipRel(opf_dir, path))), media_type, extra);
  };
  std::string items;
  if (!stylesheet_declared) items += item("vantyr-base-css", kBaseStylesheetPath, "text/css", "");
  // A navigation document is an EPUB 3 part: an EPUB 2 package gets none
  // (ensureLandmarks writes none there).
  if (nav_added && !nav_declared) {
    items += item("vantyr-nav", new_nav, "application/xhtml+xml", " properties=\"nav\"");
  }
  if (items.empty()) return;
  doc.insert(static_cast<size_t>((*end)[0].data() - doc.data()), items);
}

namespace {

// A byte that ends an address written in markup or a stylesheet.
bool EndsAddress(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

std::string_view AddressPrefix(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && !EndsAddress(text[n])) ++n;
  return text.substr(0, n);
}

// Every address that `text` names: each run from an "http:" or "https:" (any
// letter case) to the first byte that ends an address, one run for each such
// scheme however it is nested.
void CollectAddresses(std::string_view text, std::vector<std::string_view>& out) {
  auto is = [](char c, char lower) { return (c | 0x20) == lower; };
  for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    size_t start = std::string_view::npos;
    if (colon >= 5 && is(text[colon - 1], 's') && is(text[colon - 2], 'p') && is(text[colon - 3], 't') &&
        is(text[colon - 4], 't') && is(text[colon - 5], 'h')) {
      start = colon - 5;
    } else if (colon >= 4 && is(text[colon - 1], 'p') && is(text[colon - 2], 't') && is(text[colon - 3], 't') &&
               is(text[colon - 4], 'h')) {
      start = colon - 4;
    }
    if (start != std::string_view::npos) out.push_back(AddressPrefix(text.substr(start)));
  }
}

// Calls fn(value) for every raw attribute value of `text`: each match of
// =\s*(?:"([^"]*)"|'([^']*)'), left to right. Written out, as a package
// document holds one for every attribute of every item.
template <class Fn>
void ForEachQuotedValue(std::string_view text, Fn&& fn) {
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    size_t at = eq + 1;
    while (at < text.size() && IsBlankByte(text[at])) ++at;
    if (at == text.size() || (text[at] != '"' && text[at] != '\'')) continue;
    const size_t close = text.find(text[at], at + 1);
    if (close == std::string_view::npos) continue;
    fn(text.substr(at + 1, close - at - 1));
    eq = close;
  }
}

// Where `name` (lower-case ASCII) starts at `at` in `text`, in any letter
// case, followed by blanks, "=" and blanks: one past them, else npos.
size_t AfterNameAndEquals(std::string_view text, size_t at, std::string_view name) {
  if (text.size() - at < name.size() || !str::EqualFold(text.substr(at, name.size()), name)) {
    return std::string_view::npos;
  }
  at += name.size();
  while (at < text.size() && IsBlankByte(text[at])) ++at;
  if (at == text.size() || text[at] != '=') return std::string_view::npos;
  ++at;
  while (at < text.size() && IsBlankByte(text[at])) ++at;
  return at;
}

// The raw value of a tag's first href attribute: what
// (?i)\shref\s*=\s*(?:"([^"]*)"|'([^']*)') finds first (a blank, "href",
// "=", a value in either quotes); none without one. Written out, as the
// package pass looks at every item.
std::optional<std::string_view> RawHrefValue(std::string_view tag) {
  for (size_t blank = 0; blank < tag.size(); ++blank) {
    if (!IsBlankByte(tag[blank])) continue;
    const size_t at = AfterNameAndEquals(tag, blank + 1, "href");
    if (at == std::string_view::npos || at == tag.size() || (tag[at] != '"' && tag[at] != '\'')) continue;
    const size_t close = tag.find(tag[at], at + 1);
    if (close != std::string_view::npos) return tag.substr(at + 1, close - at - 1);
  }
  return std::nullopt;
}

// The raw value of a tag's first id, as ItemIdRE finds it ("id" at a word
// start, "=", a value of at least one byte between quotes of either kind);
// none without one.
std::optional<std::string_view> RawIdValue(std::string_view tag) {
  for (size_t at = 0; at + 1 < tag.size(); ++at) {
    if (at > 0 && IsWordByte(tag[at - 1])) continue;
    const size_t open = AfterNameAndEquals(tag, at, "id");
    if (open == std::string_view::npos || open == tag.size() || (tag[open] != '"' && tag[open] != '\'')) continue;
    const size_t close = tag.find_first_of("\"'", open + 1);
    if (close != std::string_view::npos && close > open + 1) return tag.substr(open + 1, close - open - 1);
  }
  return std::nullopt;
}

}  // namespace

void dropUnusedRemoteItems(FileMap& files, const Book& book, const RenameMap& renames) {
  auto opf = files.find(PackagePath(book, renames));
  if (opf == files.end()) return;
  // What every other file names, and every value of the package document,
  // gathered once: an item is then looked up, not searched for.
  std::vector<std::string_view> named;
  for (const auto& [name, content] : files) {
    if (name != opf->first) CollectAddresses(content, named);
  }
  std::sort(named.begin(), named.end());
  // Whether some address named starts with `url` (up to where an address
  // ends): in doubt the item stays, as it stood in the source.
  auto is_named = [&](std::string_view url) {
    const std::string_view key = AddressPrefix(url);
    auto it = std::lower_bound(named.begin(), named.end(), key);
    return it != named.end() && it->starts_with(key);
  };
  // The values are views into the package document, which stays as it is
  // until the pass below is done; counted only once an item needs them.
  const std::string_view package = opf->second;
  std::optional<std::unordered_map<std::string_view, int>> values;
  auto count = [&](std::string_view value) {
    if (!values) {
      values.emplace();
      ForEachQuotedValue(package, [&](std::string_view v) { ++(*values)[v]; });
    }
    auto it = values->find(value);
    return it == values->end() ? 0 : it->second;
  };

  opf->second = ReplaceAll(ManifestItemRE(), package, [&](const Match& m) -> std::optional<std::string> {
    const std::string_view tag = m[0];
    // An address needs a ":", written or as a character reference.
    if (tag.find(':') == std::string_view::npos && tag.find('&') == std::string_view::npos) return std::nullopt;
    const auto raw_href = RawHrefValue(tag);
    if (!raw_href) return std::nullopt;
    const std::string url = str::TrimSpace(XmlUnescape(*raw_href));
    if (!IsRemoteURL(url) || is_named(url)) return std::nullopt;
    if (const std::string escaped = str::XmlEscape(url); escaped != url && is_named(escaped)) return std::nullopt;
    // Named by id elsewhere in the package (a fallback, the spine, a
    // refinement): kept, as the package would not hold together without it.
    if (const auto id = RawIdValue(tag)) {
      const std::string_view raw = *id;
      const std::string fragment = "#" + std::string(raw);
      int own = 0;
      ForEachQuotedValue(tag, [&](std::string_view v) { own += (v == raw ? 1 : 0) + (v == fragment ? 1 : 0); });
      if (count(raw) + count(fragment) - own > 0) return std::nullopt;
    }
    return std::string();
  });
}

void dropStaleProperties(FileMap& files, const Book& book, const RenameMap& renames) {
  auto opf = files.find(PackagePath(book, renames));
  if (opf == files.end()) return;
  // Only a property list that names one of the two words is looked at.
  auto may_name = [](std::string_view text) {
    return str::Contains(text, "scripted") || str::Contains(text, "remote-resources");
  };
  if (!may_name(opf->second)) return;
  std::map<std::string, const ManifestItem*> by_id;
  for (const auto& item : book.manifest) by_id.emplace(item.id, &item);
  const RenameIndex index(renames);
  // Several items may name one document: each is looked at once.
  std::map<std::string, bool, std::less<>> scripted_of, remote_of;
  auto once = [](std::map<std::string, bool, std::less<>>& seen, const std::string& name, auto&& look) {
    auto it = seen.find(name);
    if (it == seen.end()) it = seen.emplace(name, look()).first;
    return it->second;
  };

  opf->second = ReplaceAll(ManifestItemRE(), opf->second, [&](const Match& m) -> std::optional<std::string> {
    if (!may_name(m[0])) return std::nullopt;
    const std::string tag(m[0]);
    auto props = firstMatch(PropertiesAttrRE(), tag);
    auto id = firstMatch(ItemIdRE(), tag);
    if (!props || !id) return tag;
    std::string list((*props)[3]);
    std::replace_if(list.begin(), list.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    std::vector<std::string> tokens;
    for (auto& token : str::Split(list, " ")) {
      if (!token.empty()) tokens.push_back(std::move(token));
    }
    auto has = [&](std::string_view name) { return std::find(tokens.begin(), tokens.end(), name) != tokens.end(); };
    if (!has("scripted") && !has("remote-resources")) return tag;
    auto item = by_id.find(XmlUnescape((*id)[1]));
    if (item == by_id.end()) return tag;
    auto content = files.find(index.Remap(item->second->href));
    if (content == files.end()) return tag;
    const std::string& doc = content->second;
    const bool stale_scripted =
        has("scripted") && !once(scripted_of, content->first, [&] { return firstMatch(ScriptedMarkupRE(), doc).has_value(); });
    const bool stale_remote =
        has("remote-resources") && !once(remote_of, content->first, [&] { return HasRemoteReference(doc); });
    if (!stale_scripted && !stale_remote) return tag;
    std::vector<std::string> kept;
    for (auto& token : tokens) {
      if ((stale_scripted && token == "scripted") || (stale_remote && token == "remote-resources")) continue;
      kept.push_back(std::move(token));
    }
    const size_t at = static_cast<size_t>((*props)[0].data() - tag.data());
    const std::string rest = tag.substr(at + (*props)[0].size());
    if (kept.empty()) return tag.substr(0, at) + rest;
    return tag.substr(0, at) + std::string((*props)[1]) + std::string((*props)[2]) + str::Join(kept, " ") +
           std::string((*props)[4]) + rest;
  });
}

}  // namespace tidemill::epub
