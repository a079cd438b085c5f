/*
 * Exercises the EPUB reading path end to end: archives are built entry by entry, written to a
 * temporary folder and parsed back into a Book. A table of named cases drives most of it; each
 * case builds its entries when its test runs, ParseFile reads the written file, and a check sees
 * both the result and whatever the parser filled in before failing. Separate tests go below that
 * level, to the budget that readers share for inflated bytes, the limits on one ZIP reader, the
 * fallback scan of navigation markup and the href functions. Expected error texts are mostly
 * compared whole, so rewording a message in the reader breaks tests here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json.h"
#include "epub/fixtures.h"
#include "epub/hand_books.h"
#include "epub/inflate_budget.h"
#include "epub/package.h"
#include "epub/zip_reader.h"
#include "support/test_paths.h"

namespace tidemill::epub {
namespace {

namespace fs = std::filesystem;
using testing::Entries;
using testing::WriteEmptyEntriesZip;
using testing::HandBook;
using testing::RawEntry;
using testing::CleanBook;
using testing::WriteZip;
using testing::Xhtml;
using tidemill::testing::TempDir;

using Files = std::vector<RawEntry>;

// Replaces the data of the entry called `name`, or appends a new entry.
Files With(Files files, const std::string& name, const std::string& data) {
  // Replacing in place keeps the entry's position in the archive, which matters because
  // has_mimetype depends on where the mimetype entry stands. Names are compared exactly, so
  // "meta-inf/ENCRYPTION.xml" would not replace "META-INF/encryption.xml" but be added beside it.
  for (auto& f : files) {
    if (f.name == name) {
      f.data = data;
      return files;
    }
  }
  // A new entry goes last and takes RawEntry's defaults for all but name and data.
  files.push_back({.name = name, .data = data});
  return files;
}

// Drops the entries with exactly this name and keeps the order of the rest. An unknown name
// changes nothing, so a misspelt one would leave a case testing the untouched book.
Files Without(Files files, const std::string& name) {
  std::erase_if(files, [&](const RawEntry& f) { return f.name == name; });
  return files;
}

// Changes names only: data and position stay, so a case can show how lookup copes with a name that
// differs from the one the container or manifest uses.
Files Renamed(Files files, const std::string& from, const std::string& to) {
  for (auto& f : files)
    if (f.name == from) f.name = to;
  return files;
}

// Writes one rootfile per path, in the order given. The encoding in `decl` is merely declared; the
// bytes are not converted, so a case can provoke a refusal by the declaration alone.
std::string Container(const std::vector<std::string>& full_paths, const std::string& decl = "UTF-8") {
  std::string s = "<?xml version=\"1.0\" encoding=\"" + decl +
                  "\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
                  "<rootfiles>";
  for (const auto& p : full_paths) s += "<rootfile full-path=\"" + p + "\" media-type=\"application/oebps-package+xml\"/>";
  return s + "</rootfiles></container>\n";
}

// A package document with the given manifest and spine markup.
std::string Opf(const std::string& manifest, const std::string& spine,
                const std::string& metadata = "<dc:title>T</dc:title><dc:creator>C</dc:creator>",
                const std::string& decl = "UTF-8", const std::string& tail = "") {
  // The pieces are pasted in unescaped, so callers pass finished markup with entities already
  // written out. `tail` lands after the spine and outside the metadata element, which lets a case
  // place Dublin Core elements where the first metadata lookup does not see them.
  return "<?xml version=\"1.0\" encoding=\"" + decl +
         "\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
         "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
         metadata + "</metadata><manifest>" + manifest + "</manifest><spine>" + spine + "</spine>" + tail +
         "</package>\n";
}

// The properties attribute is left out altogether when `props` is empty, so such an item is not
// marked as navigation and can be found as such only by its file name.
std::string Item(const std::string& id, const std::string& href, const std::string& props = "") {
  std::string s = "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"";
  if (!props.empty()) s += " properties=\"" + props + "\"";
  return s + "/>";
}

// The minimal book: mimetype, container, OEBPS/content.opf with `opf`.
Files Minimal(const std::string& opf) {
  // The mimetype entry comes first and uncompressed, as the EPUB container format asks. The
  // package document sits in OEBPS, so relative manifest hrefs of these books resolve below that
  // folder.
  return {{.name = "mimetype", .data = "application/epub+zip", .deflate = false},
          {.name = "META-INF/container.xml", .data = Container({"OEBPS/content.opf"})},
          {.name = "OEBPS/content.opf", .data = opf}};
}

// Collects the resolved hrefs in reading order, so a case can compare the whole spine in one
// expectation.
std::vector<std::string> SpineHrefs(const Book& b) {
  std::vector<std::string> out;
  for (const auto& s : b.spine) out.push_back(s.href);
  return out;
}

// What one ParseFile call gave back: the result, and the book passed out through its second
// parameter. After a failure `partial` holds what was known by then, such as the file list; it
// stays empty if the archive itself could not be opened.
struct ParseOutcome {
  Result<Book> book;
  std::optional<Book> partial;
};

// One row of the table. `files` is a function rather than a list, so building the table does not
// build the archives, and the 20 MiB one costs nothing until its test runs. `name` also becomes
// the test's name.
struct ReaderCase {
  std::string name;
  std::function<Files()> files;
  std::function<void(const ParseOutcome&)> check;
};

// The first check returns from this helper only, not from the calling lambda. A caller that goes
// on to read `partial` must therefore assert by itself that it has a value.
void ExpectError(const ParseOutcome& o, const std::string& text) {
  ASSERT_FALSE(o.book.has_value());
  EXPECT_EQ(o.book.error().what(), text);
}

// Navigation that reads differently in the two passes. As a tree its toc has two top entries, the
// second a span without a link; as a flat list of anchors it has three, with "One.1" and "Two" on
// the same level and "Part Two" gone. The landmarks and the page list hold links that must not end
// up in the toc.
const std::string kNavDoc = Xhtml(
    "Contents",
    "<nav epub:type=\"toc\"><ol>"
    "<li><a href=\"Text/ch1.xhtml\">One <em>first</em></a>"
    "<ol><li><a href=\"Text/ch1.xhtml#s1\">One.1</a></li></ol></li>"
    "<li><span>Part Two</span><ol><li><a href=\"Text/ch2.xhtml\">Two</a></li></ol></li>"
    "</ol></nav>"
    "<nav epub:type=\"landmarks\"><ol>"
    "<li><a epub:type=\"cover bodymatter\" href=\"Text/ch1.xhtml#top\">Start</a></li>"
    "<li><a epub:type=\"toc\" href=\"nav.xhtml\">Contents</a></li>"
    "<li><a epub:type=\"titlepage\" href=\"#tp\">A fragment only: no path, not kept</a></li>"
    "</ol></nav>"
    "<nav epub:type=\"page-list\"><ol><li><a href=\"Text/ch2.xhtml#p9\">9</a></li></ol></nav>");

// The table is built on the first call and then lives as long as the program, so the parameter
// range, the test names and the tests all index the same rows, and references into it stay valid.
const std::vector<ReaderCase>& Cases() {
  static const std::vector<ReaderCase> cases = {
      {"simple book",
       [] { return Entries(CleanBook()); },
       [](const ParseOutcome& o) {
         // The error text is streamed only if the assertion fails, which is the one case in which
         // error() may be asked for.
         ASSERT_TRUE(o.book.has_value()) << o.book.error().what();
         const Book& b = *o.book;
         EXPECT_EQ(b.rootfile, "OEBPS/content.opf");
         EXPECT_EQ(b.opf_dir, "OEBPS");
         EXPECT_EQ(b.nav_path, "OEBPS/nav.xhtml");
         EXPECT_EQ(b.metadata, (PackageMetadata{"Hand Book", "Ann Author", "en",
                                                "urn:uuid:8c1e4a52-6d0b-4e57-a1f3-2b9c7d5e6f10"}));
         EXPECT_EQ(b.cover_href, "OEBPS/Images/cover.png");
         EXPECT_TRUE(b.has_mimetype);
         EXPECT_FALSE(b.has_drm);
         ASSERT_EQ(b.manifest.size(), 5u);
         // Both spellings are kept: `href` resolved against the package document's folder,
         // `raw_href` as the manifest wrote it.
         EXPECT_EQ(b.manifest[2].href, "OEBPS/Text/ch1.xhtml");
         EXPECT_EQ(b.manifest[2].raw_href, "Text/ch1.xhtml");
         EXPECT_EQ(b.manifest[4].properties, std::vector<std::string>{"cover-image"});
         ASSERT_EQ(b.spine.size(), 2u);
         EXPECT_EQ(b.spine[0], (SpineItem{"ch1", "OEBPS/Text/ch1.xhtml", true, "One"}));
         EXPECT_EQ(b.spine[1].title, "Two");
         ASSERT_EQ(b.toc.size(), 2u);
         EXPECT_EQ(b.toc[1].href, "OEBPS/Text/ch2.xhtml#part");
         EXPECT_EQ(b.landmarks, (std::map<std::string, std::string>{{"bodymatter", "OEBPS/Text/ch1.xhtml"},
                                                                    {"cover", "OEBPS/Images/cover.png"},
                                                                    {"toc", "OEBPS/nav.xhtml"}}));
         // `files` maps each entry's path to its uncompressed size; "application/epub+zip" is 20
         // characters long.
         EXPECT_EQ(b.files.at("mimetype"), 20);
         EXPECT_TRUE(b.files.contains("OEBPS/Images/cover.png"));
       }},
      {"mimetype not first",
       [] {
         Files f = Entries(CleanBook());
         // The entry is still in the archive, but second. That is enough to clear has_mimetype,
         // and the book parses all the same.
         std::swap(f[0], f[1]);
         return f;
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         EXPECT_FALSE(o.book->has_mimetype);
       }},
      {"mimetype absent",
       [] { return Without(Entries(CleanBook()), "mimetype"); },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         EXPECT_FALSE(o.book->has_mimetype);
       }},
      {"backslashes, ./ and letter case in entry names",
       [] {
         // Three deviations at once: a backslash as separator, a leading "./" with other letter
         // case, and a backslash with other letter case. The container and the manifest keep their
         // usual spelling, so each lookup has to bridge the difference.
         Files f = Renamed(Entries(CleanBook()), "META-INF/container.xml", "META-INF\\container.xml");
         f = Renamed(f, "OEBPS/content.opf", "./oebps/CONTENT.opf");
         return Renamed(f, "OEBPS/nav.xhtml", "OEBPS\\Nav.XHTML");
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value()) << o.book.error().what();
         const Book& b = *o.book;
         EXPECT_TRUE(b.files.contains("META-INF/container.xml"));
         // The file list keeps the archive's letter case but has "./" removed and backslashes
         // turned into slashes. `rootfile` below keeps the container's spelling instead, so the
         // two may differ and a plain map lookup by `rootfile` would miss here.
         EXPECT_TRUE(b.files.contains("oebps/CONTENT.opf"));
         EXPECT_TRUE(b.files.contains("OEBPS/Nav.XHTML"));
         EXPECT_EQ(b.rootfile, "OEBPS/content.opf");
         EXPECT_EQ(b.toc.size(), 2u);  // the nav found ignoring case
         EXPECT_TRUE(hasFile(b, "OEBPS\\nav.xhtml"));
         EXPECT_FALSE(hasFile(b, "OEBPS/missing.xhtml"));
       }},
      {"lookup falls back to the base name",
       [] {
         // The container still points to OEBPS/content.opf. No entry has that path in any letter
         // case, so the document is found by its last segment, content.opf.
         Files f = Renamed(Entries(CleanBook()), "OEBPS/content.opf", "elsewhere/content.opf");
         return f;
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value()) << o.book.error().what();
         EXPECT_EQ(o.book->metadata.title, "Hand Book");
       }},
      {"package document at the root; href forms",
       [] {
         return Files{
             {.name = "mimetype", .data = "application/epub+zip", .deflate = false},
             {.name = "META-INF/container.xml", .data = Container({"content.opf"})},
             {.name = "content.opf",
              .data = Opf(Item("a", "Text/My%20File.xhtml") + Item("b", "/abs/b.xhtml") + Item("c", "../c.xhtml") +
                              Item("d", "d.xhtml?v=2#s1") + Item("e", "bad%zzname.xhtml"),
                          "<itemref idref=\"a\" linear=\"no\"/><itemref idref=\"b\" linear=\"NO\"/>"
                          "<itemref idref=\"ghost\"/>")}};
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value()) << o.book.error().what();
         const Book& b = *o.book;
         EXPECT_EQ(b.opf_dir, "");
         ASSERT_EQ(b.manifest.size(), 5u);
         // With the package document at the root there is no folder to prepend. The escape %20 is
         // decoded, a leading slash dropped, and "../c.xhtml" keeps its dots because there is no
         // folder left to cancel them. The query goes together with the fragment behind it, and
         // the malformed escape %zz stays as written instead of failing the book.
         EXPECT_EQ(b.manifest[0].href, "Text/My File.xhtml");
         EXPECT_EQ(b.manifest[1].href, "abs/b.xhtml");
         EXPECT_EQ(b.manifest[2].href, "../c.xhtml");
         EXPECT_EQ(b.manifest[3].href, "d.xhtml");
         EXPECT_EQ(b.manifest[4].href, "bad%zzname.xhtml");
         ASSERT_EQ(b.spine.size(), 3u);
         EXPECT_FALSE(b.spine[0].linear);
         // The comparison with "no" minds letter case, so "NO" leaves the item linear.
         EXPECT_TRUE(b.spine[1].linear);
         // An itemref without a manifest item keeps its place in the spine with an empty href, so
         // spine positions still match the package document. Code that opens spine items must
         // expect the empty href.
         EXPECT_EQ(b.spine[2], (SpineItem{"ghost", "", true, ""}));
         EXPECT_EQ(b.nav_path, "");
         EXPECT_TRUE(b.toc.empty());
       }},
      {"package document in a folder: hrefs resolve from it",
       [] {
         return Minimal(Opf(Item("a", "Text/My%20File.xhtml") + Item("b", "/x.xhtml") + Item("c", "../x.xhtml"),
                            "<itemref idref=\"a\"/>"));
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         EXPECT_EQ(o.book->manifest[0].href, "OEBPS/Text/My File.xhtml");
         // "/x.xhtml" starts from the archive's root and "../x.xhtml" climbs out of OEBPS, so both
         // reach the same path. Both items stay: the manifest is not reduced to distinct hrefs.
         EXPECT_EQ(o.book->manifest[1].href, "x.xhtml");
         EXPECT_EQ(o.book->manifest[2].href, "x.xhtml");
         EXPECT_EQ(SpineHrefs(*o.book), std::vector<std::string>{"OEBPS/Text/My File.xhtml"});
       }},
      {"missing container",
       [] { return Without(Entries(CleanBook()), "META-INF/container.xml"); },
       [](const ParseOutcome& o) {
         ExpectError(o, "missing META-INF/container.xml");
         // The entry list and the mimetype flag are settled before the container is looked for, so
         // they survive this failure.
         ASSERT_TRUE(o.partial.has_value());
         EXPECT_TRUE(o.partial->files.contains("OEBPS/content.opf"));
         EXPECT_TRUE(o.partial->has_mimetype);
         EXPECT_TRUE(o.partial->landmarks.empty());
       }},
      {"blank first rootfile, valid second",
       [] { return With(Entries(CleanBook()), "META-INF/container.xml", Container({"  ", "OEBPS/content.opf"})); },
       [](const ParseOutcome& o) { ExpectError(o, "container.xml has no rootfile"); }},
      {"container without rootfiles",
       [] {
         // The rootfile stands directly under container, without the rootfiles element around it,
         // and is not accepted there.
         return With(Entries(CleanBook()), "META-INF/container.xml",
                     "<container><rootfile full-path=\"OEBPS/content.opf\"/></container>");
       },
       [](const ParseOutcome& o) { ExpectError(o, "container.xml has no rootfile"); }},
      {"container that inflates like a bomb",
       [] {
         Files f = Without(Entries(CleanBook()), "META-INF/container.xml");
         // Inserted at index 1 so that the mimetype entry stays first. The content is the start
         // tag followed by 20 MiB of zero bytes, which compress to very little.
         f.insert(f.begin() + 1, RawEntry{.name = "META-INF/container.xml", .data = "<container>", .zeros = 20ull << 20});
         return f;
       },
       [](const ParseOutcome& o) {
         // Read through the cap like any entry, it is no container.
         ExpectError(o, "parse container.xml: XML syntax error on line 1: Premature end of data in tag container "
                        "line 1");
         ASSERT_TRUE(o.partial.has_value());
         // The list shows the full size of the entry, 20971520 zeros plus the 11 characters of
         // "<container>", although the parse stopped far earlier.
         EXPECT_EQ(o.partial->files.at("META-INF/container.xml"), int64_t{20 << 20} + 11);
       }},
      {"container not well-formed",
       [] { return With(Entries(CleanBook()), "META-INF/container.xml", "<container><rootfiles>"); },
       [](const ParseOutcome& o) {
         ASSERT_FALSE(o.book.has_value());
         // Just the start is fixed, which leaves the line number and the parser's own wording
         // open.
         EXPECT_TRUE(o.book.error().what().starts_with("parse container.xml: XML syntax error on line"))
             << o.book.error().what();
       }},
      {"container in another encoding",
       [] {
         // The bytes are plain ASCII and would read the same in either encoding, so the refusal
         // rests on the declaration alone.
         return With(Entries(CleanBook()), "META-INF/container.xml",
                     Container({"OEBPS/content.opf"}, "ISO-8859-1"));
       },
       [](const ParseOutcome& o) {
         ExpectError(o, "parse container.xml: XML encoding \"ISO-8859-1\" is not supported: only UTF-8 is read");
       }},
      {"package document in another encoding",
       [] { return Minimal(Opf(Item("a", "a.xhtml"), "<itemref idref=\"a\"/>", "", "windows-1252")); },
       [](const ParseOutcome& o) {
         ASSERT_FALSE(o.book.has_value());
         EXPECT_TRUE(o.book.error().what().starts_with("parse OPF: XML encoding \"windows-1252\""));
         ASSERT_TRUE(o.partial.has_value());
         // rootfile and opf_dir are set before the package document is parsed, so a caller can
         // still tell which document failed.
         EXPECT_EQ(o.partial->rootfile, "OEBPS/content.opf");
         EXPECT_EQ(o.partial->opf_dir, "OEBPS");
       }},
      {"rootfile names a missing package document",
       [] {
         // The path is cleaned before the lookup: backslashes become slashes, "." is dropped and
         // "sub/.." cancels out, leaving OEBPS/other.opf. The error names the cleaned path, and no
         // entry called other.opf exists for the base name fallback to find.
         return With(Entries(CleanBook()), "META-INF/container.xml", Container({"OEBPS\\.\\sub/../other.opf"}));
       },
       [](const ParseOutcome& o) { ExpectError(o, "missing OPF OEBPS/other.opf"); }},
      {"package document not well-formed",
       [] { return Minimal("<package><manifest>"); },
       [](const ParseOutcome& o) {
         ASSERT_FALSE(o.book.has_value());
         EXPECT_TRUE(o.book.error().what().starts_with("parse OPF: XML syntax error on line"));
       }},
      {"encryption.xml in any case",
       [] { return With(Entries(CleanBook()), "meta-inf/ENCRYPTION.xml", "<encryption/>"); },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         // The entry's presence decides, whatever its letter case; the empty element inside lists
         // no encrypted file.
         EXPECT_TRUE(o.book->has_drm);
       }},
      {"metadata entities decode once, in order",
       [] {
         // The metadata text is matched as a pattern, not taken from the XML tree: the DC and opf
         // prefixes are not declared here, and the element name matches in other letter case.
         return Minimal(Opf(Item("a", "a.xhtml"), "",
                            "<dc:title>  A &amp;lt; B &amp; C &#233;  </dc:title><DC:Creator opf:role=\"aut\">X &quot;Y&quot;"
                            "</DC:Creator><title>second</title><dc:language><b>en</b></dc:language>"));
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value()) << o.book.error().what();
         // "&amp;" is decoded before "&lt;", so "&amp;lt;" first becomes "&lt;" and then "<".
         // Reversing that order would leave "&lt;" in the title. Numeric references such as
         // "&#233;" are not decoded, and the spaces around the text are trimmed.
         EXPECT_EQ(o.book->metadata.title, "A < B & C &#233;");
         EXPECT_EQ(o.book->metadata.creator, "X \"Y\"");
         // The value is wrapped in a child element, so it does not count as plain text and the
         // field stays empty.
         EXPECT_EQ(o.book->metadata.language, "");
       }},
      {"metadata without title or creator: taken from the whole document",
       [] {
         // Title and creator stand only in the guide, after the spine, while language appears both
         // in the metadata and in the guide.
         return Minimal(Opf(Item("a", "a.xhtml"), "", "<dc:language>fr</dc:language>", "UTF-8",
                            "<guide xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Outside</dc:title>"
                            "<dc:creator>Someone</dc:creator><dc:language>de</dc:language></guide>"));
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value()) << o.book.error().what();
         // The wider search fills title and creator but leaves language alone: "fr" from the
         // metadata stands, not "de" from the guide.
         EXPECT_EQ(o.book->metadata, (PackageMetadata{"Outside", "Someone", "fr", ""}));
       }},
      {"navigation: tree, span titles, landmarks from the pattern pass, page list ignored",
       [] {
         return With(Minimal(Opf(Item("nav", "nav.xhtml", "nav") + Item("c1", "Text/ch1.xhtml") +
                                     Item("c2", "Text/ch2.xhtml"),
                                 "<itemref idref=\"c1\"/><itemref idref=\"c2\"/>")),
                     "OEBPS/nav.xhtml", kNavDoc);
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value()) << o.book.error().what();
         const Book& b = *o.book;
         ASSERT_EQ(b.toc.size(), 2u);
         // The tree joins the text across the inline element with its single space; the pattern
         // pass below gives two spaces for similar markup.
         EXPECT_EQ(b.toc[0].title, "One first");
         EXPECT_EQ(b.toc[0].href, "OEBPS/Text/ch1.xhtml");
         ASSERT_EQ(b.toc[0].children.size(), 1u);
         EXPECT_EQ(b.toc[0].children[0].href, "OEBPS/Text/ch1.xhtml#s1");
         EXPECT_EQ(b.toc[1].title, "Part Two");
         // A span heading has no target, so its href is empty and its links hang below it as
         // children.
         EXPECT_EQ(b.toc[1].href, "");
         ASSERT_EQ(b.toc[1].children.size(), 1u);
         // "cover bodymatter" holds two types and yields two keys for one path. Landmark paths
         // lose their fragment, here "#top", and the titlepage entry is skipped because "#tp" has
         // no path at all.
         EXPECT_EQ(b.landmarks, (std::map<std::string, std::string>{{"bodymatter", "OEBPS/Text/ch1.xhtml"},
                                                                    {"cover", "OEBPS/Text/ch1.xhtml"},
                                                                    {"toc", "OEBPS/nav.xhtml"}}));
         EXPECT_EQ(b.spine[0].title, "One first");
         // Spine titles come from the toc by href. "Two" is nested under "Part Two", so the search
         // has to go down into children.
         EXPECT_EQ(b.spine[1].title, "Two");
       }},
      {"navigation rejected before the first item: flat list of the pattern pass",
       [] {
         // The byte 0xFF cannot occur in UTF-8. It stands before the list, so the XML parser gives
         // up with no item read and the pattern pass supplies the toc.
         const std::string nav = Xhtml("C",
                                       "<nav epub:type=\"toc\">\xff<ol><li><a href=\"a.xhtml\"><b>A</b> one</a>"
                                       "<ol><li><a href=\"b.xhtml#x\">B</a></li></ol></li><li><a>none</a></li></ol></nav>");
         return With(Minimal(Opf(Item("nav", "nav.xhtml", "nav"), "")), "OEBPS/nav.xhtml", nav);
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         const auto& toc = o.book->toc;
         ASSERT_EQ(toc.size(), 3u);
         // The pattern pass puts a space in place of each tag: "<b>A</b> one" becomes " A  one"
         // and is then trimmed to "A  one". Nesting is lost too, so "B" follows as a sibling.
         EXPECT_EQ(toc[0], (TocItem{.title = "A  one", .href = "OEBPS/a.xhtml"}));
         EXPECT_EQ(toc[1], (TocItem{.title = "B", .href = "OEBPS/b.xhtml#x"}));
         EXPECT_EQ(toc[2], (TocItem{.title = "none", .href = ""}));
       }},
      {"navigation in another encoding: pattern pass only",
       [] {
         std::string nav = kNavDoc;
         // Changes the first "UTF-8", the one in the declaration; 5 is the length of that text. If
         // the text were absent, replace would throw, so the case cannot silently run on an
         // unchanged document.
         nav.replace(nav.find("UTF-8"), 5, "ISO-8859-1");
         return With(Minimal(Opf(Item("nav", "nav.xhtml", "nav"), "")), "OEBPS/nav.xhtml", nav);
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         // The toc has three anchors: "One first", "One.1" and "Two". The span is no anchor, and
         // the landmarks and page list are left out.
         EXPECT_EQ(o.book->toc.size(), 3u);  // flat
         EXPECT_TRUE(o.book->toc[0].children.empty());
       }},
      {"navigation by name: toc-nav.xhtml yes, nav.html never",
       [] {
         // Neither item carries the nav property, so the file name decides. Both files hold usable
         // navigation and nav.html comes first in the manifest, so choosing it by mistake would
         // show in nav_path.
         return With(With(Minimal(Opf(Item("x", "nav.html") + Item("y", "Toc-Nav.xhtml"), "")), "OEBPS/nav.html",
                          kNavDoc),
                     "OEBPS/Toc-Nav.xhtml", kNavDoc);
       },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         EXPECT_EQ(o.book->nav_path, "OEBPS/Toc-Nav.xhtml");
         EXPECT_EQ(o.book->toc.size(), 2u);
       }},
      {"navigation missing: no error",
       [] { return Minimal(Opf(Item("nav", "nav.xhtml", "nav"), "")); },
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.book.has_value());
         // The path comes from the manifest, so it is set even though the archive has no such
         // entry. A caller cannot take a filled nav_path as proof that the file exists.
         EXPECT_EQ(o.book->nav_path, "OEBPS/nav.xhtml");
         EXPECT_TRUE(o.book->toc.empty());
         EXPECT_TRUE(o.book->landmarks.empty());
       }},
      {"entry climbing out of the archive is refused",
       [] { return With(Entries(CleanBook()), "OEBPS/../../evil.xhtml", "x"); },
       [](const ParseOutcome& o) {
         ExpectError(o, "open epub: zip entry \"OEBPS/../../evil.xhtml\" leads outside the archive");
         // The name goes one folder down and two up, which ends above the root. The archive is
         // turned away while being opened, so not even a partial book exists, unlike the failures
         // inside a container or package document.
         EXPECT_FALSE(o.partial.has_value());
       }},
      {"absolute entry is refused",
       [] { return With(Entries(CleanBook()), "\\etc\\passwd", "x"); },
       [](const ParseOutcome& o) { ExpectError(o, "open epub: zip entry \"\\etc\\passwd\" leads outside the archive"); }},
      {"external entity is never loaded",
       [] {
         return Minimal(
             "<?xml version=\"1.0\"?>\n<!DOCTYPE package [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n"
             "<package xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><metadata><dc:title>T&x;</dc:title>"
             "<dc:creator>C</dc:creator></metadata><manifest><item id=\"a\" href=\"a&x;.xhtml\"/></manifest>"
             "<spine/></package>");
       },
       [](const ParseOutcome& o) {
         if (!o.book) return;  // refusing the document is fine too
         // The title is read by pattern and keeps the reference as literal text, while the parsed
         // href drops it. Neither holds any content of the named file. XML does not allow an
         // external entity in an attribute value, which is why a refusal counts as correct too.
         EXPECT_EQ(o.book->metadata.title, "T&x;");
         ASSERT_EQ(o.book->manifest.size(), 1u);
         EXPECT_EQ(o.book->manifest[0].href, "OEBPS/a.xhtml");
       }},
      {"entity expansion bomb is refused",
       [] {
         std::string dtd = "<!DOCTYPE package [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxx\">";
         // Each entity refers ten times to the one before it, so a11 stands for 10 to the power of
         // 11 copies of a0, from a DTD of less than a kilobyte. The href that uses a11 forces the
         // expansion.
         for (int i = 1; i < 12; ++i) {
           dtd += "<!ENTITY a" + std::to_string(i) + " \"";
           for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
           dtd += "\">";
         }
         dtd += "]>";
         return Minimal("<?xml version=\"1.0\"?>\n" + dtd +
                        "<package><manifest><item id=\"a\" href=\"&a11;\"/></manifest><spine/></package>");
       },
       [](const ParseOutcome& o) {
         ASSERT_FALSE(o.book.has_value());
         EXPECT_TRUE(o.book.error().what().starts_with("parse OPF: XML syntax error")) << o.book.error().what();
       }},
  };
  return cases;
}

// The parameter is an index into Cases(), so the row itself, with its functions, is not passed
// through the test framework.
class ReaderTable : public ::testing::TestWithParam<size_t> {};

TEST_P(ReaderTable, Parse) {
  const ReaderCase& c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  auto path = WriteZip(dir / "book.epub", c.files());
  ASSERT_TRUE(path.has_value()) << path.error().what();
  std::optional<Book> partial;
  auto book = ParseFile(path->string(), &partial);
  // The partial book is handed on after success and failure alike; each check decides whether to
  // look at it.
  ParseOutcome o{std::move(book), std::move(partial)};
  if (o.book) {
    EXPECT_EQ(o.book->path, path->string());
  }
  c.check(o);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "mimetype not first" becomes "mimetype_not_first". Names in the table
                           // must still differ after this, because the framework rejects
                           // duplicates. The cast is needed because isalnum is undefined for
                           // negative char values.
                           std::string n;
                           for (char ch : Cases()[info.param].name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST(ParseFile, OpenErrors) {
  TempDir dir;
  // Called without the second argument: a caller that has no use for a partial book may leave it
  // out.
  auto missing = ParseFile((dir / "none.epub").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "open epub: open " + (dir / "none.epub").string() + ": no such file or directory");
  // The kind of the error survives the "open epub" prefix, so callers can tell a missing file from
  // a damaged one without reading the text.
  EXPECT_TRUE(missing.error().IsNotFound());

  tidemill::testing::WriteFile(dir / "text.epub", "this is not a zip archive");
  std::optional<Book> partial;
  auto text = ParseFile((dir / "text.epub").string(), &partial);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().what(), "open epub: not a zip archive");
  EXPECT_FALSE(partial.has_value());
}

TEST(ParseFile, JsonForms) {
  SpineItem s{"c1", "OEBPS/c1.xhtml", false, ""};
  // An empty title is left out, but linear is written even when false.
  EXPECT_EQ(json::ToText(s), R"({"id":"c1","href":"OEBPS/c1.xhtml","linear":false})");
  TocItem t{.title = "A & B", .href = "x.xhtml#y", .children = {TocItem{.title = "c", .href = ""}}};
  EXPECT_EQ(json::ToText(t),
            R"({"title":"A \u0026 B","href":"x.xhtml#y","children":[{"title":"c","href":""}]})");
  EXPECT_EQ(json::ToText(PackageMetadata{}), "{}");
  EXPECT_EQ(json::ToText(PackageMetadata{.title = "T", .identifier = "i"}), R"({"title":"T","identifier":"i"})");
}

// ---------------------------------------------------------------------------
// Hostile archives.

TEST(InflateBudget, AReservationWaitsForRoomAndAGrowthBeyondTheBudgetIsRefused) {
  // A total of 100 bytes makes the sums easy to follow: 60 held and 50 wanted is 110, so the
  // second reservation cannot be granted until the first is released.
  InflateBudget budget(100);
  auto first = budget.Reserve(60, Context::Background());
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false};
  // Starts out as a failure, so the check after the join fails unless the thread stored a lease.
  Result<InflateLease> second = Fail("not yet");
  // Declared after the variables it writes, so on any exit the thread is joined before they are
  // destroyed.
  std::jthread waiter([&] {
    second = budget.Reserve(50, Context::Background());
    second_held = true;
  });
  while (budget.waiting() == 0) std::this_thread::yield();
  // Once waiting() is above zero the reservation is queued, and it cannot be granted while 60
  // bytes are held. The check therefore does not depend on timing.
  EXPECT_FALSE(second_held);
  EXPECT_EQ(budget.held(), 60);
  first->Release();
  // `second` is a plain object written by the other thread; the join must come before it is read
  // here.
  waiter.join();
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(budget.held(), 50);

  // Growth takes what is free and never waits; its refusal says whether
  // others hold the rest or the book alone is too large.
  auto other = budget.Reserve(10, Context::Background());
  ASSERT_TRUE(other);
  // 50 and 10 are held, so 40 are free and growing from 50 to 90 takes exactly those. The next
  // request, for 95, finds nothing left and is refused at once.
  ASSERT_TRUE(second->GrowTo(90));
  auto crowded = second->GrowTo(95);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().what(),
            "EPUB work: the service's budget of 100 bytes to decompress is taken by other books; try again later");
  other->Release();
  // Nobody else holds anything now, but 101 is more than the whole budget, so the message blames
  // the book and does not advise trying again.
  auto alone = second->GrowTo(101);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().what(), "EPUB work: the book decompresses to more than the limit of 100 bytes");
  // A refused growth leaves the lease at its former size.
  EXPECT_EQ(second->bytes(), 90);
  second->Release();
  EXPECT_EQ(budget.held(), 0);
  // One book more than the whole budget still gets all of it once alone.
  auto all = budget.Reserve(1000, Context::Background());
  ASSERT_TRUE(all);
  // The request for 1000 is cut to the budget's 100 instead of waiting for room that can never
  // exist.
  EXPECT_EQ(all->bytes(), 100);
}

TEST(InflateBudget, AWaitEndsAtItsLimitOrWhenItsContextEnds) {
  // The second argument is the longest time a reservation may wait.
  InflateBudget budget(100, std::chrono::milliseconds(50));
  auto held = budget.Reserve(100, Context::Background());
  ASSERT_TRUE(held);
  // Past the longest wait: the advice to come back, the budget untouched.
  auto late = budget.Reserve(10, Context::Background());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().IsUnavailable());
  EXPECT_TRUE(late.error().what().ends_with("is taken by other books; try again later")) << late.error().what();
  EXPECT_EQ(budget.held(), 100);

  // A stop ends the wait at once, however long it may last.
  InflateBudget patient(100, std::chrono::hours(1));
  auto all = patient.Reserve(100, Context::Background());
  ASSERT_TRUE(all);
  const Context ctx = Context::WithCancel(Context::Background());
  // As above, a failure to begin with; the IsCancelled check tells the real outcome from this one.
  Result<InflateLease> stopped = Fail("not yet");
  std::jthread waiter([&] { stopped = patient.Reserve(10, ctx); });
  while (patient.waiting() == 0) std::this_thread::yield();
  // The hour's limit shows that the cancellation ends the wait; otherwise the join below would
  // hang.
  ctx.Cancel();
  waiter.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled()) << stopped.error().what();
  // The cancelled waiter took nothing: the 100 bytes are those of the first lease.
  EXPECT_EQ(patient.held(), 100);
  // An ended context gets nothing, even where there is room.
  all->Release();
  EXPECT_FALSE(patient.Reserve(10, ctx));
  EXPECT_EQ(patient.held(), 0);
}

TEST(InflateBudget, AReaderCountsItsDirectoryAndWhatItInflatesAgainstItsLease) {
  TempDir dir;
  auto path = WriteZip(dir / "a.zip", {{.name = "a.txt", .data = std::string(300 << 10, 'a')},
                                       {.name = "b.txt", .data = std::string(300 << 10, 'b')}});
  ASSERT_TRUE(path.has_value()) << path.error().what();
  InflateBudget budget(500 << 10);
  // The lease starts at zero bytes and grows as the reader works, so the amounts checked below are
  // the reader's own.
  auto lease = budget.Reserve(0, Context::Background());
  ASSERT_TRUE(lease);
  auto zip = ZipReader::Open(path->string());
  ASSERT_TRUE(zip.has_value());
  EXPECT_GT(zip->directory_bytes(), 0);
  // The reader is given a pointer, so the lease has to outlive the reads made through it.
  zip->set_lease(&*lease);
  ASSERT_TRUE(zip->ReadAll(zip->entries()[0]).has_value());
  // After one entry the budget holds the directory and 300 KiB. The second entry would bring it to
  // more than 600 KiB, past the 500 KiB (512000 bytes) available, and the lease is the sole
  // holder, hence the message about the book alone.
  EXPECT_EQ(budget.held(), zip->directory_bytes() + (300 << 10));
  auto over = zip->ReadAll(zip->entries()[1]);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().what(), "EPUB work: the book decompresses to more than the limit of 512000 bytes");
  // Releasing the lease returns both parts, the directory and the inflated bytes, in one step.
  lease->Release();
  EXPECT_EQ(budget.held(), 0);

  // A read stops once its context ends.
  auto again = ZipReader::Open(path->string());
  ASSERT_TRUE(again.has_value());
  const Context ctx = Context::WithCancel(Context::Background());
  again->set_context(ctx);
  // This read succeeds with the same context, which shows that the refusal after Cancel comes from
  // the context and not from the archive. The reader has no lease, so the budget plays no part.
  ASSERT_TRUE(again->ReadAll(again->entries()[0]).has_value());
  ctx.Cancel();
  auto stopped = again->ReadAll(again->entries()[1]);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().IsCancelled()) << stopped.error().what();
}

TEST(ZipReader, RefusesBeforeReadingADirectoryTheWriterCouldNotHold) {
  TempDir dir;
  // The most entries an archive holds without the 64-bit records opens.
  auto most = WriteEmptyEntriesZip(dir / "most.zip", 65535);
  ASSERT_TRUE(most) << most.error().what();
  auto opened = ZipReader::Open(most->string());
  ASSERT_TRUE(opened) << opened.error().what();
  // The end record counts entries in 16 bits, so 65535 is the largest count it can state. Names
  // are numbered from 0, which makes the last one e/65534.
  EXPECT_EQ(opened->entries().size(), 65535u);
  EXPECT_EQ(opened->entries().back().name, "e/65534");

  // One more is refused as the writer refuses it.
  auto more = WriteEmptyEntriesZip(dir / "more.zip", 65536);
  ASSERT_TRUE(more) << more.error().what();
  auto refused = ZipReader::Open(more->string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "zip archive: more than 65535 entries");
  EXPECT_EQ(refused.error().kind(), Error::Kind::kInvalid);

  // A directory of 17 MiB (of one entry, by its end record) is refused
  // before a byte of it is read.
  const fs::path wide = dir / "wide.zip";
  {
    // The first 12 bytes of an end record: signature, two zero disk numbers, and the entry count 1
    // written twice. The explicit length is needed because the literal contains zero bytes, at the
    // first of which the string would otherwise end.
    std::string end("PK\x05\x06\0\0\0\0\x01\0\x01\0", 12);
    const uint32_t size = 17u << 20;
    // ZIP numbers are little-endian: 17825792 is 0x01100000 and is written as 00 00 10 01.
    for (int i = 0; i < 4; ++i) end.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    end.append(6, '\0');  // directory at offset 0, no comment
    std::ofstream out(wide, std::ios::binary);
    // Seeking past the start leaves a gap that reads as zeros, so the record stands right behind
    // the 17 MiB it claims as directory and its numbers agree with the file's length. The block
    // closes the stream, so the record is on disk before the archive is opened.
    out.seekp(size);
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
  }
  auto too_wide = ZipReader::Open(wide.string());
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().what(), "zip archive: central directory larger than the limit of 16777216 bytes");
}

TEST(ZipReader, CapsEveryRead) {
  TempDir dir;
  std::string noise(2 << 20, '\0');  // compresses barely
  // A fixed seed gives the same bytes on each run. The top byte of each step is used because the
  // low bits of such a generator repeat quickly; the unsigned product wraps by definition.
  uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  const uint64_t zeros = 20ull << 20;  // 20 MiB of zeros: about 20 KiB compressed
  // Each entry meets a different rule: a plain read, a stored entry above a small cap, a ratio of
  // more than 1000 to 1, and a header that declares 100 bytes for 2 MiB of data.
  auto path = WriteZip(dir / "bomb.zip", {{.name = "small.txt", .data = "hello"},
                                          {.name = "stored.bin", .data = std::string(3 << 20, 'a'), .deflate = false},
                                          {.name = "bomb.bin", .data = "", .zeros = zeros},
                                          {.name = "liar.bin", .data = noise, .declared_size = 100}});
  ASSERT_TRUE(path.has_value()) << path.error().what();
  auto zip = ZipReader::Open(path->string());
  ASSERT_TRUE(zip.has_value()) << zip.error().what();
  const auto& e = zip->entries();
  ASSERT_EQ(e.size(), 4u);

  auto small = zip->ReadAll(e[0]);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "hello");
  auto prefix = zip->ReadPrefix(e[1], 1000);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->size(), 1000u);  // the rest is ignored without an error

  auto bomb = zip->ReadAll(e[2]);
  ASSERT_FALSE(bomb.has_value());
  // With the default caps 20 MiB is not refused for its size; the ratio to the compressed bytes is
  // what stops it.
  EXPECT_EQ(bomb.error().what(), "inflates more than 1000 times its compressed size");
  // A prefix read inflates no more than its limit, so the ratio does not
  // refuse it.
  auto bomb_prefix = zip->ReadPrefix(e[2]);
  ASSERT_TRUE(bomb_prefix.has_value()) << bomb_prefix.error().what();
  // Without a second argument a prefix read ends at kEntryReadLimit, and reaching it is a success,
  // not an error.
  EXPECT_EQ(bomb_prefix->size(), static_cast<size_t>(kEntryReadLimit));
  EXPECT_EQ(bomb_prefix->find_first_not_of('\0'), std::string::npos);


  // Small caps show the entry and total limits.
  auto capped = ZipReader::Open(path->string(), {.max_entry_bytes = 1 << 20, .max_archive_read_bytes = 4 << 20});
  ASSERT_TRUE(capped.has_value());
  // The stored entry is 3 MiB and the entry cap 1 MiB, so a full read is refused.
  auto big = capped->ReadAll(capped->entries()[1]);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().what(), "larger than the limit of 1048576 bytes");
  // A prefix read goes by its own limit, so 3 MiB pass despite the entry cap of 1 MiB. They do
  // count toward the archive's total of 4 MiB, so the same read again would make 6 MiB and fails,
  // even though it is the same entry.
  ASSERT_TRUE(capped->ReadPrefix(capped->entries()[1], 3 << 20).has_value());
  auto over = capped->ReadPrefix(capped->entries()[1], 3 << 20);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().what(), "zip archive: more than 4194304 bytes to decompress");

  // Headers that claim 100 bytes do not get 2 MiB past the entry cap.
  auto liar_reader = ZipReader::Open(path->string(), {.max_entry_bytes = 1 << 20});
  ASSERT_TRUE(liar_reader.has_value());
  // The size in the entry is what the header claims, not a measured one, so it must not be relied
  // on as a bound.
  EXPECT_EQ(liar_reader->entries()[3].size, 100);
  // Noise barely compresses, so the ratio rule does not step in, and the claimed 100 bytes are
  // under the cap. The refusal has to come from counting the bytes as they are inflated.
  auto liar = liar_reader->ReadAll(liar_reader->entries()[3]);
  ASSERT_FALSE(liar.has_value());
  EXPECT_EQ(liar.error().what(), "larger than the limit of 1048576 bytes");
}

TEST(ZipReader, NavigationBombLeavesNoToc) {
  TempDir dir;
  auto entries = testing::ZipBombEntries("OEBPS/nav.xhtml", 20ull << 20);
  // Drops the entry of this name that has data of its own, so that the one made of zeros is the
  // navigation the parser finds.
  std::erase_if(entries, [](const RawEntry& e) { return e.name == "OEBPS/nav.xhtml" && !e.data.empty(); });
  auto path = WriteZip(dir / "bomb.epub", entries);
  ASSERT_TRUE(path.has_value()) << path.error().what();
  auto book = ParseFile(path->string());
  ASSERT_TRUE(book.has_value()) << book.error().what();
  // Unreadable navigation costs the book its toc but does not fail the parse; the file list still
  // shows the entry's full size.
  EXPECT_TRUE(book->toc.empty());
  EXPECT_EQ(book->files.at("OEBPS/nav.xhtml"), int64_t{20} << 20);
}

// ---------------------------------------------------------------------------
// Href functions.

struct HrefCase {
  // The input as written in a document; the strings after it are the expected results.
  std::string href;
  // In order, the results of normalizeHref, hrefPath, hrefFragment, resolveHref from the folder
  // OEBPS, and fileName.
  std::string normalized, path, fragment, resolved_in_oebps, file_name;
};

TEST(ParseNav, PatternPassFindsElementsAsTheirPatternsDo) {
  // Declared in another encoding, so only the pattern pass reads it.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><html><body>"
      "<navigation><a href=\"no.xhtml\">not a nav</a></navigation>"
      "<NAV epub:type=\"toc\"><OL><li><A HREF=\"a.xhtml\">A <b>one</b></A><abbr>x</abbr></li>"
      "<li><a href='b.xhtml#x'>B</a></li><li><a>none</a></li></OL></Nav>"
      "<nav epub:type=\"landmarks\"><a epub:type=\"cover bodymatter\" href=\"c.xhtml#f\">C</a></nav>"
      "<nav epub:type=\"page-list\"><a href=\"p.xhtml\">1</a></nav>"
      "<nav><a href=\"d.xhtml\">D</a></nav>"
      "<nav epub:type=\"toc\"><a href=\"open.xhtml\">never closed</a>";
  const Navigation nav = parseNav(doc, "OEBPS");
  // Tag names match as whole words in any letter case, so neither "navigation" nor "abbr" counts,
  // and both kinds of quotes are read. A nav without a type feeds the toc, which gives "D", while
  // the page list does not. The last nav has no end tag and adds nothing, although its anchor is
  // complete.
  EXPECT_EQ(nav.toc, (std::vector<TocItem>{{.title = "A  one", .href = "OEBPS/a.xhtml"},
                                           {.title = "B", .href = "OEBPS/b.xhtml#x"},
                                           {.title = "none", .href = ""},
                                           {.title = "D", .href = "OEBPS/d.xhtml"}}));
  EXPECT_EQ(nav.landmarks,
            (std::map<std::string, std::string>{{"bodymatter", "OEBPS/c.xhtml"}, {"cover", "OEBPS/c.xhtml"}}));
}

TEST(Href, Table) {
  // A "?" cuts up to the end if it comes before the "#", so "ch1.xhtml?v=2#s1" loses its fragment,
  // while "ch1.xhtml#s1?v=2" keeps s1. The first "#" splits path from fragment, which may itself
  // contain another. Normalizing keeps a leading slash and "..", which resolving then works off:
  // "../../up.xhtml" from OEBPS gives "../up.xhtml". A bare fragment resolves to an empty path,
  // not to the folder.
  const std::vector<HrefCase> cases = {
      {"", "", "", "", "", ""},
      {"  Text/ch1.xhtml  ", "Text/ch1.xhtml", "Text/ch1.xhtml", "", "OEBPS/Text/ch1.xhtml", "ch1.xhtml"},
      {"Text/My%20File.xhtml", "Text/My File.xhtml", "Text/My File.xhtml", "", "OEBPS/Text/My File.xhtml",
       "My File.xhtml"},
      {"a+b%zz.xhtml", "a+b%zz.xhtml", "a+b%zz.xhtml", "", "OEBPS/a+b%zz.xhtml", "a+b%zz.xhtml"},
      {"ch1.xhtml?v=2#s1", "ch1.xhtml", "ch1.xhtml", "", "OEBPS/ch1.xhtml", "ch1.xhtml"},
      {"ch1.xhtml#s1?v=2", "ch1.xhtml#s1", "ch1.xhtml", "s1", "OEBPS/ch1.xhtml", "ch1.xhtml"},
      {"./Text\\ch1.xhtml#a#b", "Text/ch1.xhtml#a#b", "Text/ch1.xhtml", "a#b", "OEBPS/Text/ch1.xhtml", "ch1.xhtml"},
      {"#only", "#only", "", "only", "", ""},
      {"/root/x.xhtml", "/root/x.xhtml", "/root/x.xhtml", "", "root/x.xhtml", "x.xhtml"},
      {"../../up.xhtml", "../../up.xhtml", "../../up.xhtml", "", "../up.xhtml", "up.xhtml"},
      {"dir/", "dir/", "dir/", "", "OEBPS/dir", "dir"},
      {"?q", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(normalizeHref(c.href), c.normalized);
    EXPECT_EQ(hrefPath(c.href), c.path);
    EXPECT_EQ(hrefFragment(c.href), c.fragment);
    EXPECT_EQ(resolveHref("OEBPS", c.href), c.resolved_in_oebps);
    EXPECT_EQ(fileName(c.href), c.file_name);
  }
  EXPECT_EQ(resolveHref("", "a/./b/../c.xhtml"), "a/c.xhtml");
  // A base of "." means the root, just like an empty one, and leaves no "./" in front.
  EXPECT_EQ(resolveHref(".", "c.xhtml"), "c.xhtml");
}

TEST(Href, Matching) {
  // `match` is the loose comparison and `exact` the strict one; in these rows an exact pair is
  // also a loose match.
  struct M {
    std::string a, b;
    bool match, exact;
  };
  // Fragments are ignored by both functions. The loose one accepts equal file names even in
  // different folders, so OEBPS/Other/ch1.xhtml matches OEBPS/Text/ch1.xhtml and callers with
  // several candidates need hrefsExact to tell them apart. Letter case counts, unlike in hasFile,
  // and names are compared whole, so xch1.xhtml is not ch1.xhtml. An href without a path matches
  // nothing, not even itself.
  const std::vector<M> cases = {
      {"OEBPS/Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml#x", true, true},
      {"OEBPS/Text/ch1.xhtml", "Text/ch1.xhtml", true, false},
      {"Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", true, false},
      {"OEBPS/Other/ch1.xhtml", "OEBPS/Text/ch1.xhtml", true, false},
      {"OEBPS/Text/ch1.xhtml", "OEBPS/Text/CH1.xhtml", false, false},
      {"OEBPS/Text/xch1.xhtml", "ch1.xhtml", false, false},
      {"", "", false, false},
      {"#a", "#a", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(hrefsMatch(c.a, c.b), c.match);
    EXPECT_EQ(hrefsExact(c.a, c.b), c.exact);
  }
}

}  // namespace
}  // namespace tidemill::epub
