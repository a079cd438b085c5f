/*
 * Checks the EPUB normaliser at two levels. The first group feeds literal strings and small file
 * maps to single steps (renaming, CSS and script cleaning, reference rewriting, the base
 * stylesheet, the navigation document) and compares the exact text that comes back. The later
 * tests write a book into a temporary folder, run NormalizeFile or LintAndNormalizeFile on it, and
 * read back the copy, the sidecar and the report. The tests that reserve the process-wide inflate
 * budget leave little or none of it free, so code that waited for more would hang there and not
 * fail. Expected texts are compared byte for byte, so a change of spacing or quoting in a step
 * shows here.
 */
#include "epub/normalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>


#include "base/json.h"
#include "base/strings.h"
#include "epub/fixtures.h"
#include "epub/inflate_budget.h"
#include "epub/lint.h"
#include "epub/normalize_steps.h"
#include "epub/xml.h"
#include "epub/zip_reader.h"
#include "support/test_paths.h"

namespace tidemill::epub {
namespace {

namespace fs = std::filesystem;
using namespace tidemill::epub::testing;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;

// The entries of an archive in order, name -> content.
std::vector<std::pair<std::string, std::string>> ReadEntries(const fs::path& archive) {
  // EXPECT is used and not ASSERT because gtest's ASSERT macros return void and this helper
  // returns a value. A failed open gives an empty list, and a failed read gives an empty content
  // under the entry's name, so the caller goes on and reports its own mismatch.
  std::vector<std::pair<std::string, std::string>> out;
  auto reader = ZipReader::Open(archive.string());
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().what());
  if (!reader) return out;
  for (const auto& e : reader->entries()) {
    auto data = reader->ReadAll(e);
    EXPECT_TRUE(data);
    // The entry is added even when its read failed, so positions in the list still match positions
    // in the archive.
    out.emplace_back(e.name, data ? *data : "");
  }
  return out;
}

// Drops the archive order and keeps one content per name. When two entries share a name, the later
// one overwrites the earlier. The tests mostly look names up with [], which adds an empty string
// for a name that is absent, so presence has to be asked with contains before such a lookup.
FileMap ReadMap(const fs::path& archive) {
  FileMap m;
  for (auto& [name, data] : ReadEntries(archive)) m[name] = data;
  return m;
}

// The result points into b.items, so it holds only until an item is added or erased; the callers
// use it at once. They also dereference it unchecked, which means the id must be one the book has.
HandItem* FindItem(HandBook& b, const std::string& id) {
  for (auto& it : b.items) {
    if (it.id == id) return &it;
  }
  // Null means that no item has the id.
  return nullptr;
}

// Writes the hand book into dir/name and returns its path.
fs::path Write(const TempDir& dir, const HandBook& book, const std::string& name = "book.epub",
               std::vector<RawEntry> extra = {}) {
  // The extra entries go after the book's own, in the order given. A test can therefore place an
  // entry that fails late in the reading, or add a second entry under a name the book already
  // uses.
  auto entries = Entries(book);
  entries.insert(entries.end(), extra.begin(), extra.end());
  auto p = WriteZip(dir / name, entries);
  // A failed write is recorded but the path is still returned, so the normalisation after it fails
  // as well; the first message is the one to read.
  EXPECT_TRUE(p) << (p ? "" : p.error().what());
  return dir / name;
}

// A plain byte search, with no folding of case or blanks. The quotes in a searched text matter:
// id="used" does not match inside id="unused", though the bare word would.
bool Contains(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

// ---------------------------------------------------------------------------
// Steps on their own.

TEST(NormalizeSteps, SafeBaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Chapter 1.xhtml", "Chapter-1.xhtml"},
      {"   .XHTML", "file.xhtml"},
      {"a  b!!c.Css", "a-b-c.css"},
      {"--x--.png", "x.png"},
      {"Caf\xC3\xA9 \xC3\xA0.xhtml", "Caf\xC3\xA9-\xC3\xA0.xhtml"},     // letters of any script stay
      {"\xE6\x97\xA5 \xE6\x9C\xAC.xhtml", "\xE6\x97\xA5-\xE6\x9C\xAC.xhtml"},
      {"\xD9\xA3 x.txt", "\xD9\xA3-x.txt"},                                // an Arabic-Indic digit stays
      {"bad\xFF.x", "bad.x"},                                                 // an invalid byte becomes "-", then trimmed
      {"a.b c.HTML", "a.b-c.html"},
      {"noext", "noext"},
      {"???", "file"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeBaseName(in), want) << in;
}

// Three files here want the name a-b.xhtml. The one that already has it must win, since a safe
// name should not move because of its neighbours; the other two get -2 and -3. The numbers agree
// with byte order, where the blank (0x20) comes before "?" (0x3F). Names under META-INF stay even
// with a blank in them, and folders are kept while only the last part changes.
TEST(NormalizeSteps, RenameMapKeepsSafeNamesAndSuffixesClashes) {
  FileMap files = {{"mimetype", ""},
                   {"META-INF/container.xml", ""},
                   {"META-INF/odd name.xml", ""},
                   {"OEBPS/a b.xhtml", ""},
                   {"OEBPS/a?b.xhtml", ""},
                   {"OEBPS/a-b.xhtml", ""},
                   {"OEBPS/   .XHTML", ""},
                   {"OEBPS/Text/Chapter 1.xhtml", ""},
                   {"top name.css", ""},
                   {"OEBPS//double.xhtml", ""}};
  auto r = buildRenameMap(files);
  // The size is checked before the lookups, because [] on the map would add a missing name with an
  // empty value and so change the size.
  ASSERT_EQ(r.size(), files.size());
  EXPECT_EQ(r["mimetype"], "mimetype");
  EXPECT_EQ(r["META-INF/container.xml"], "META-INF/container.xml");
  EXPECT_EQ(r["META-INF/odd name.xml"], "META-INF/odd name.xml");
  EXPECT_EQ(r["OEBPS/a-b.xhtml"], "OEBPS/a-b.xhtml");  // the safe name keeps its name
  EXPECT_EQ(r["OEBPS/a b.xhtml"], "OEBPS/a-b-2.xhtml");
  EXPECT_EQ(r["OEBPS/a?b.xhtml"], "OEBPS/a-b-3.xhtml");
  EXPECT_EQ(r["OEBPS/   .XHTML"], "OEBPS/file.xhtml");
  EXPECT_EQ(r["OEBPS/Text/Chapter 1.xhtml"], "OEBPS/Text/Chapter-1.xhtml");
  EXPECT_EQ(r["top name.css"], "top-name.css");
  EXPECT_EQ(r["OEBPS//double.xhtml"], "OEBPS/double.xhtml");
  // Two files with one new name would overwrite each other in the copy, so the new names must be
  // distinct over the whole map. insert returns false in second when the name is already there.
  std::set<std::string> seen;
  for (const auto& [_, n] : r) EXPECT_TRUE(seen.insert(n).second) << "duplicate new name " << n;
}

// An @page rule goes from its "@" to its closing brace and no further: the line break after it
// stays in the first case, and the p{} that touches the brace stays in the second. A changed
// overflow declaration is written anew as "overflow: visible", whatever case and blanks it had,
// while the text around it, such as a missing ";", stays as it was.
TEST(NormalizeSteps, SanitizeCSS) {
  EXPECT_EQ(sanitizeCSS("@page { margin: 0 }\nbody { color: red }"), "\nbody { color: red }");
  EXPECT_EQ(sanitizeCSS("@PAGE :first {\n margin: 0;\n}p{}"), "p{}");
  EXPECT_EQ(sanitizeCSS("html, body { overflow:hidden; }"), "html, body { overflow: visible; }");
  EXPECT_EQ(sanitizeCSS("div { OVERFLOW :  Hidden }"), "div { overflow: visible }");
  EXPECT_EQ(sanitizeCSS("p { text-overflow: hidden }"), "p { text-overflow: visible }");
  EXPECT_EQ(sanitizeCSS("p { color: blue }"), "p { color: blue }");
}

// The pairs hold the stylesheet before and after. An @import rule goes together with its ";" but
// not with the line break behind it. The row with url(a,b.otf) guards the splitting of src lists:
// a comma inside the parentheses belongs to the address, so cutting at each comma would break a
// local font.
TEST(NormalizeSteps, DropRemoteStyles) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Imports of remote stylesheets go, in every form; local ones stay.
      {"@import url(\"https://x/a.css\");\np{}", "\np{}"},
      {"@IMPORT 'http://x/a.css' screen;p{}", "p{}"},
      {"@import url(https://x/a.css)", ""},
      // Without its ";", the rule takes the block after it, as a browser reads it.
      {"@import url(https://x/a.css)\np{color:red}\nh1{}", "\nh1{}"},
      {"@import \"local.css\";", "@import \"local.css\";"},
      // Any other remote url() becomes none, quoted or not; local ones stay.
      {"body { background: url('https://x/bg.png') no-repeat; }", "body { background: none no-repeat; }"},
      {"p{background-image:URL( \"HTTP://x/p.png\" )}", "p{background-image:none}"},
      {"p{background:url(../Images/a.png)}", "p{background:url(../Images/a.png)}"},
      // A font keeps its local sources; one with none left goes whole.
      {"@font-face { font-family: f; src: url(\"https://x/f.woff\") format(\"woff\"), url(../Fonts/f.otf); }",
       "@font-face { font-family: f; src: url(../Fonts/f.otf); }"},
      {"@font-face { font-family: f; src: url(https://x/f.woff) format('woff'), url(\"https://x/f.ttf\"); }\nh1{}",
       "\nh1{}"},
      {"@font-face { font-family: f; src: url(a,b.otf); }", "@font-face { font-family: f; src: url(a,b.otf); }"},
      // Text that only mentions an address stays.
      {"p::after { content: \"https://x\"; }", "p::after { content: \"https://x\"; }"},
  };
  // The input is the failure message, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(dropRemoteStyles(c.in), c.out) << c.in;

  // In markup: style elements and attributes, whatever the quotes.
  EXPECT_EQ(dropRemoteStyleMarkup("<style>p{background:url(https://x/q.png)}</style><p>t</p>"),
            "<style>p{background:none}</style><p>t</p>");
  EXPECT_EQ(dropRemoteStyleMarkup("<p style=\"background: url(&quot;https://x/p.png&quot;) red\">t</p>"),
            "<p style=\"background: none red\">t</p>");
  // Here the outer quotes are single and the inner ones double, so the end of the attribute must
  // be found by the quote that opened it.
  EXPECT_EQ(dropRemoteStyleMarkup("<p style='background:url(\"https://x/p.png\")'>t</p>"),
            "<p style='background:none'>t</p>");
  // A remote address in a link is no style, so the markup comes back unchanged.
  const std::string plain = "<p style=\"color: red\"><a href=\"https://x/\">web</a></p>";
  EXPECT_EQ(dropRemoteStyleMarkup(plain), plain);
}

// Remote manifest items go when no other file names them and nothing in the
// package document refers to them by id.
TEST(NormalizeSteps, DropUnusedRemoteItems) {
  // The step finds the package document through book.rootfile, so the name must be a key of the
  // file map below.
  Book book;
  book.rootfile = "OEBPS/content.opf";
  // Each kept item shows one way of being named. "used" stands as plain text in a paragraph,
  // "query" is the start of a longer address (q.png?v=2), and "escaped" is written with &amp; on
  // both sides. "fallback" is named by another item's fallback attribute, and "refined" by a
  // refines="#refined". "unused" has none of these.
  FileMap files = {
      {"OEBPS/content.opf",
       "<package><manifest>\n"
       "<item id=\"used\" href=\"https://x/used.png\" media-type=\"image/png\"/>\n"
       "<item id=\"query\" href=\"https://x/q.png\" media-type=\"image/png\"/>\n"
       "<item id=\"escaped\" href=\"https://x/e.png?a=1&amp;b=2\" media-type=\"image/png\"/>\n"
       "<item id=\"unused\" href=\"https://x/unused.png\" media-type=\"image/png\"/>\n"
       "<item id=\"fallback\" href=\"https://x/fb.png\" media-type=\"image/png\"/>\n"
       "<item id=\"refined\" href=\"https://x/r.png\" media-type=\"image/png\"/>\n"
       "<item id=\"doc\" href=\"Text/a.xhtml\" media-type=\"application/xhtml+xml\" fallback=\"fallback\"/>\n"
       "</manifest><metadata><meta refines=\"#refined\" property=\"x\">y</meta></metadata></package>"},
      {"OEBPS/Text/a.xhtml",
       "<p>https://x/used.png</p><img src='https://x/q.png?v=2'/><a href=\"https://x/e.png?a=1&amp;b=2\">e</a>"},
  };
  // The renames map each file to itself, so this test sees the dropping alone.
  RenameMap renames;
  for (const auto& [name, _] : files) renames[name] = name;
  dropUnusedRemoteItems(files, book, renames);
  const std::string& opf = files.at("OEBPS/content.opf");
  for (const char* kept : {"id=\"used\"", "id=\"query\"", "id=\"escaped\"", "id=\"fallback\"", "id=\"refined\"",
                           "id=\"doc\""}) {
    EXPECT_TRUE(Contains(opf, kept)) << kept << "\n" << opf;
  }
  // The bare word covers both the id and the address of the dropped item, and nothing else in the
  // package document contains it.
  EXPECT_FALSE(Contains(opf, "unused")) << opf;
}

// How an item's href and id are read: in either quotes, in any letter case,
// with blanks around "=", and an address written with a character
// reference; an id counts as named only where something other than its own
// item names it.
TEST(NormalizeSteps, DropUnusedRemoteItemsReadsAttributesAsWritten) {
  // The rest of the package document is a parameter because a reference may stand there: the same
  // kind of item is dropped alone and kept once an itemref names its id.
  struct Case {
    const char* item;
    const char* elsewhere;  // more of the package document
    bool kept;
  };
  // In the "ref" row &#104; is the letter h, so the address starts with https only after decoding.
  // The "self" row names its own id as fallback, which must not keep it. The last three rows have
  // no remote href at all: one is local, one has none, and data-href is a different attribute
  // though its name ends the same way.
  const Case cases[] = {
      {"<item id='single' href='https://x/s.png' media-type='image/png'/>", "", false},
      {"<opf:item ID = \"upper\" HREF = \"https://x/u.png\" media-type=\"image/png\"/>", "", false},
      {"<item id=\"spaced\" href=\"  https://x/sp.png \" media-type=\"image/png\"/>", "", false},
      {"<item id=\"ref\" href=\"&#104;ttps://x/c.png\" media-type=\"image/png\"/>", "", false},
      {"<item id=\"self\" href=\"https://x/self.png\" fallback=\"self\" media-type=\"image/png\"/>", "", false},
      {"<item id=\"spined\" href=\"https://x/sp2.png\" media-type=\"image/png\"/>",
       "<spine><itemref idref=\"spined\"/></spine>", true},
      {"<item id=\"cap\" href=\"https://x/cap.png\" media-type=\"image/png\"/>",
       "<spine><itemref idref = 'cap'/></spine>", true},
      {"<item href=\"https://x/noid.png\" media-type=\"image/png\"/>", "", false},
      {"<item id=\"local\" href=\"Images/a.png\" media-type=\"image/png\"/>", "", true},
      {"<item id=\"nohref\" media-type=\"image/png\"/>", "", true},
      {"<item data-href=\"https://x/d.png\" id=\"dataonly\" media-type=\"image/png\"/>", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    Book book;
    book.rootfile = "OEBPS/content.opf";
    // The package is built around one item, with no other file in the map, so the item and the
    // elsewhere text are the only places a reference could come from.
    FileMap files = {{"OEBPS/content.opf", std::string("<package><manifest>\n") + c.item + "\n</manifest>" +
                                               c.elsewhere + "</package>"}};
    RenameMap renames = {{"OEBPS/content.opf", "OEBPS/content.opf"}};
    dropUnusedRemoteItems(files, book, renames);
    // The search is for the item exactly as written, so a kept item must also come through
    // unchanged, quotes and blanks included.
    EXPECT_EQ(Contains(files.at("OEBPS/content.opf"), c.item), c.kept) << files.at("OEBPS/content.opf");
  }
}

// The second script holds a "<" in its code, so its end has to be found by the closing tag and not
// by the next markup character. Its tags also differ in case (SCRIPT and script). The last one is
// self-closing with a blank between "/" and ">". The line break before the removed SCRIPT stays,
// since only the element itself is cut.
TEST(NormalizeSteps, StripScripts) {
  const std::string doc =
      "<head><script src=\"a.js\"/><title>t</title></head>\n<body><p>keep me</p>\n"
      "<SCRIPT type=\"text/javascript\">\nvar x = 1;\nif (x < 2) {}\n</script>"
      "<p>and me</p><script>alert(1)</script><script src='b.js' / ></body>";
  const std::string out = stripScripts(doc);
  EXPECT_EQ(out,
            "<head><title>t</title></head>\n<body><p>keep me</p>\n"
            "<p>and me</p></body>");
  // A self-closing script before another script keeps the markup between.
  EXPECT_EQ(stripScripts("<script src=\"x.js\"/><p>text</p><script>y()</script>"), "<p>text</p>");
}

TEST(NormalizeSteps, DropRemoteEmbeds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Void elements, written either way, and any letter case.
      {"<p>a<img src=\"https://x/p.png\" alt=\"\"/>b</p>", "<p>ab</p>"},
      {"<p>a<IMG SRC='HTTP://x/p.png'></img>b</p>", "<p>ab</p>"},
      {"<p><img src=\" https://x/p.png\"> </p>", "<p> </p>"},
      // Elements with content go whole, same-name elements inside counted.
      {"<div><iframe src=\"https://x/\"><iframe src=\"a.xhtml\"></iframe>fallback</iframe><p>kept</p></div>",
       "<div><p>kept</p></div>"},
      {"<audio src=\"https://x/a.mp3\" controls=\"controls\"><p>no audio</p></audio><p>after</p>", "<p>after</p>"},
      // Remote sources only: the element goes; a local source keeps it.
      {"<video controls=\"\"><source src=\"https://x/v.mp4\"/><track src=\"https://x/t.vtt\"/></video>", ""},
      {"<video><source src=\"https://x/v.mp4\"/><source src=\"../Video/v.mp4\"/></video>",
       "<video><source src=\"../Video/v.mp4\"/></video>"},
      {"<video src=\"../Video/v.mp4\"><track src=\"https://x/t.vtt\"/></video>", "<video src=\"../Video/v.mp4\"></video>"},
      // An SVG image by its href.
      {"<svg><image width=\"1\" height=\"1\" xlink:href=\"https://x/i.png\"/></svg>", "<svg></svg>"},
      // Links, local and data sources, and remote text stay.
      {"<a href=\"https://x/\">web</a><img src=\"../Images/a.png\"/><img src=\"data:image/png;base64,AA\"/>"
       "<p>https://x/</p><img alt=\"src=https://x\"/>",
       "<a href=\"https://x/\">web</a><img src=\"../Images/a.png\"/><img src=\"data:image/png;base64,AA\"/>"
       "<p>https://x/</p><img alt=\"src=https://x\"/>"},
      // An element never closed goes alone.
      {"<p><audio src=\"https://x/a.mp3\">open</p>", "<p>open</p>"},
  };
  // The comparison is of the whole fragment, so a removal that took too much or left an end tag
  // behind shows as a difference.
  for (const auto& c : cases) EXPECT_EQ(dropRemoteEmbeds(c.in), c.out) << c.in;
}

// The first argument is a folder and the second a path from the archive root. From EPUB/text to
// OEBPS/Styles nothing is shared, so both folders are climbed: "../../" and then the full target.
// An empty folder and "." both mean the root. A target equal to the folder comes back as it is,
// not as an empty string.
TEST(NormalizeSteps, ZipRel) {
  struct Case {
    std::string from, target, want;
  };
  const std::vector<Case> cases = {
      {"", "OEBPS/a.xhtml", "OEBPS/a.xhtml"},
      {".", "a.xhtml", "a.xhtml"},
      {"OEBPS/Text", "OEBPS/Text/ch1.xhtml", "ch1.xhtml"},
      {"OEBPS/Text", "OEBPS/Styles/vantyr-base.css", "../Styles/vantyr-base.css"},
      {"EPUB/text", "OEBPS/Styles/vantyr-base.css", "../../OEBPS/Styles/vantyr-base.css"},
      {"OEBPS", "OEBPS", "OEBPS"},
      {"OEBPS/Text", "OEBPS/Text/a b.xhtml", "a b.xhtml"},  // never percent-encoded
  };
  for (const auto& c : cases) EXPECT_EQ(zipRel(c.from, c.target), c.want) << c.from << " -> " << c.target;
}

// A reference is read in the reverse of how it was written: character references first, then
// percent codes, then it is resolved against the folder of the file.
// "../A%20&amp;%20B/Chapter%201.xhtml" in OEBPS/Text becomes "OEBPS/A & B/Chapter 1.xhtml", which
// is the key in the map.
TEST(NormalizeSteps, RewrittenReferencesAreEscapedWhereTheyAreWritten) {
  // Old names with characters that markup escapes and URLs encode; the files
  // themselves are renamed, so every reference to them is written anew.
  const RenameMap renames = {{"OEBPS/A & B/Chapter 1.xhtml", "OEBPS/A & B/Chapter-1.xhtml"},
                             {"OEBPS/A & B/img 1.png", "OEBPS/A & B/img-1.png"},
                             {"OEBPS/Text/ch.xhtml", "OEBPS/Text/ch.xhtml"},
                             {"OEBPS/Images/pic.svg", "OEBPS/Images/pic.svg"},
                             {"OEBPS/Styles/s.css", "OEBPS/Styles/s.css"}};
  struct Case {
    std::string file, content, want;
  };
  // The new path is encoded for a URL and then, in markup, escaped for XML. The "&" is allowed in
  // a URL path and so stays through the first step; the second makes it &amp;. Even the %26 in the
  // SVG row ends up that way. The fragment #s%201 is carried over as written.
  const std::vector<Case> cases = {
      {"OEBPS/Text/ch.xhtml", "<a href=\"../A%20&amp;%20B/Chapter%201.xhtml#s%201\">x</a>",
       "<a href=\"../A%20&amp;%20B/Chapter-1.xhtml#s%201\">x</a>"},
      {"OEBPS/Text/ch.xhtml", "<a href='../A &#38; B/Chapter 1.xhtml'>x</a>",
       "<a href='../A%20&amp;%20B/Chapter-1.xhtml'>x</a>"},
      {"OEBPS/Text/ch.xhtml", "<p style=\"background: url(../A &amp; B/img 1.png)\"/>",
       "<p style=\"background: url(../A%20&amp;%20B/img-1.png)\"/>"},
      {"OEBPS/Images/pic.svg", "<image xlink:href=\"../A%20%26%20B/img%201.png\"/>",
       "<image xlink:href=\"../A%20&amp;%20B/img-1.png\"/>"},
      // A stylesheet is no markup: encoded for the URL, never XML-escaped.
      {"OEBPS/Styles/s.css", "p { background: url('../A & B/img 1.png') }",
       "p { background: url(../A%20&%20B/img-1.png) }"},
  };
  for (const auto& c : cases) {
    // The map is filled with the new names, because the step works on files that have already been
    // renamed; only the references in their text are still the old ones. A fresh map for each case
    // keeps one row's rewriting out of the next.
    FileMap files;
    for (const auto& [_, name] : renames) files[name] = "";
    files[c.file] = c.content;
    rewritePackageHrefs(files, renames);
    EXPECT_EQ(files[c.file], c.want) << c.content;
  }
}

// Leading blanks and letter case do not matter for the scheme. An http address is skipped only
// with its "//": "http:relative" goes on to be treated as a path, and so does ftp, which is not
// among the skipped schemes.
TEST(NormalizeSteps, SkipHrefRewrite) {
  for (const char* v : {"", "  ", "#x", "mailto:a@b", "DATA:image/png;base64,xx", " javascript:void(0)",
                        "http://x", "HTTPS://x"}) {
    EXPECT_TRUE(skipHrefRewrite(v)) << v;
  }
  for (const char* v : {"a.xhtml", "../a.xhtml#b", "http:relative", "ftp://x"}) EXPECT_FALSE(skipHrefRewrite(v)) << v;
}

// The first argument is the document where reading starts and the second the cover document; an
// empty string means there is none. The start appears twice, once in the toc list and once as the
// bodymatter landmark. With both empty the toc keeps its empty list, while the landmarks nav is
// left out.
TEST(NormalizeSteps, MinimalNav) {
  // A head with a title, as XHTML wants; no landmark for the document itself,
  // which is never in the spine.
  EXPECT_EQ(minimalNav("Text/ch1.xhtml", "Text/cover.xhtml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
            "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body>"
            "<nav epub:type=\"toc\"><ol><li><a href=\"Text/ch1.xhtml\">Start</a></li></ol></nav>"
            "<nav epub:type=\"landmarks\"><ol><li><a epub:type=\"cover\" href=\"Text/cover.xhtml\">Cover</a></li>"
            "<li><a epub:type=\"bodymatter\" href=\"Text/ch1.xhtml\">Start</a></li></ol></nav></body></html>");
  // No landmark left: no empty landmarks list either.
  EXPECT_EQ(minimalNav("", ""),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
            "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body>"
            "<nav epub:type=\"toc\"><ol></ol></nav></body></html>");
  // Names are written as URL text, escaped for markup.
  EXPECT_TRUE(Contains(minimalNav("A&B \"x\"/c.xhtml", ""), "<a href=\"A&amp;B%20%22x%22/c.xhtml\">"))
      << minimalNav("A&B \"x\"/c.xhtml", "");
}

// The link goes directly after the opening head tag, ahead of the book's own stylesheets, so that
// at equal specificity the book's later rules win in the cascade.
TEST(NormalizeSteps, BaseStylesheetLinkKeepsDocumentsWellFormed) {
  const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"../Styles/vantyr-base.css\"/>";
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    std::string name, doc, want;
  };
  // A search for "<head" alone would also hit "<header", which would put the link in the body. A
  // self-closed head has no inside, so it is opened into a pair. Without a head, one is made right
  // after the html start tag. Without an html element the link still goes after the XML
  // declaration, which XML allows only at the very start of a document.
  const std::vector<Case> cases = {
      {"head", "<html><head><title>t</title></head><body/></html>",
       "<html><head>" + link + "<title>t</title></head><body/></html>"},
      {"head with attributes", "<html><HEAD profile=\"x\"></HEAD></html>",
       "<html><HEAD profile=\"x\">" + link + "</HEAD></html>"},
      {"empty head tag", "<html><head/><body/></html>", "<html><head>" + link + "</head><body/></html>"},
      {"header is not a head", decl + "<html><body><header>h</header></body></html>",
       decl + "<html><head>" + link + "</head><body><header>h</header></body></html>"},
      {"prolog kept first", decl + "<!DOCTYPE html>\n<!-- c -->\n<html lang=\"en\"><body><p/></body></html>",
       decl + "<!DOCTYPE html>\n<!-- c -->\n<html lang=\"en\"><head>" + link + "</head><body><p/></body></html>"},
      {"no html root", decl + "<p>bare</p>", decl + link + "<p>bare</p>"},
      {"nothing but text", "bare", link + "bare"},
  };
  for (const auto& c : cases) {
    FileMap files = {{"OEBPS/Text/a.xhtml", c.doc}};
    // The step goes by the spine list it is given, so the document is named there as well as in
    // the file map.
    injectBaseStylesheet(files, {SpineItem{.id = "a", .href = "OEBPS/Text/a.xhtml"}});
    EXPECT_EQ(files["OEBPS/Text/a.xhtml"], c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Whole normalisations of hand-shaped books.

TEST(NormalizeFile, RenamesRewriteEveryReferenceAndKeepFragments) {
  // One file with a blank in its name is referred to from five places: the manifest, the NCX, the
  // nav document, another chapter in double quotes and the same chapter in single quotes. The
  // references use both the encoded and the plain spelling, and each must reach the one new name.
  TempDir dir;
  HandBook b = SimpleHandBook();
  b.items.push_back({.id = "ncx",
                     .href = "toc.ncx",
                     .media_type = "application/x-dtbncx+xml",
                     .content = "<ncx><navMap><navPoint><content src=\"Text/Chapter%201.xhtml#sec\"/></navPoint>"
                                "</navMap></ncx>"});
  b.items.push_back({.id = "c1",
                     .href = "Text/Chapter%201.xhtml",
                     .content = Xhtml("Chapter 1", "<h1 id=\"sec\">Chapter 1</h1><p>Back to <a href=\"./ch1.xhtml\">one</a>.</p>"),
                     .in_spine = true});
  // The nav sits one folder above the chapters, so its links carry "Text/" while those between
  // chapters do not. The same target therefore has to be written differently in each file.
  FindItem(b, "nav")->content = NavXhtml({{"Text/ch1.xhtml", "One"}, {"Text/Chapter%201.xhtml#sec", "Chapter 1"}});
  FindItem(b, "ch2")->content =
      Xhtml("Two", "<p id=\"part\">See <a href=\"Chapter%201.xhtml#sec\">chapter one</a> and "
                   "<a href='Chapter 1.xhtml'>again</a>.</p>");
  const fs::path src = Write(dir, b);

  auto res = NormalizeFile(src.string(), "");
  ASSERT_TRUE(res) << res.error().what();
  // An empty output folder means the folder of the source.
  EXPECT_EQ(res->normalized_path, (dir / "normalized.epub").string());
  EXPECT_EQ(res->sidecar_path, (dir / "sidecar.json").string());
  EXPECT_EQ(res->original_path, src.string());

  FileMap out = ReadMap(res->normalized_path);
  // Asked before the [] lookups below, which would add missing names to the map.
  EXPECT_FALSE(out.contains("OEBPS/Text/Chapter 1.xhtml"));
  ASSERT_TRUE(out.contains("OEBPS/Text/Chapter-1.xhtml"));
  EXPECT_TRUE(Contains(out["OEBPS/content.opf"], "href=\"Text/Chapter-1.xhtml\""));
  EXPECT_TRUE(Contains(out["OEBPS/toc.ncx"], "src=\"Text/Chapter-1.xhtml#sec\""));
  EXPECT_TRUE(Contains(out["OEBPS/nav.xhtml"], "href=\"Text/Chapter-1.xhtml#sec\""));
  EXPECT_TRUE(Contains(out["OEBPS/Text/ch2.xhtml"], "href=\"Chapter-1.xhtml#sec\""));
  EXPECT_TRUE(Contains(out["OEBPS/Text/ch2.xhtml"], "href='Chapter-1.xhtml'"));  // its own quotes kept
  EXPECT_TRUE(Contains(out["OEBPS/Text/Chapter-1.xhtml"], "href=\"ch1.xhtml\""));  // "./" dropped

  ASSERT_TRUE(res->sidecar);
  // The map lists only names that changed, old to new, as full archive paths and decoded: the key
  // has a blank where the manifest wrote %20.
  EXPECT_EQ(res->sidecar->href_map,
            (std::map<std::string, std::string>{{"OEBPS/Text/Chapter 1.xhtml", "OEBPS/Text/Chapter-1.xhtml"}}));
  // The copy reads back with the new names in its spine and contents.
  std::vector<std::string> spine;
  // These hrefs are taken from the sidecar, so the order checked is the reading order that a user
  // of the sidecar gets.
  for (const auto& s : res->sidecar->spine) spine.push_back(s.href);
  EXPECT_EQ(spine, (std::vector<std::string>{"OEBPS/nav.xhtml", "OEBPS/Text/ch1.xhtml", "OEBPS/Text/ch2.xhtml",
                                             "OEBPS/Text/Chapter-1.xhtml"}));
  // The size stops the test before the index below could run past the end.
  ASSERT_EQ(res->sidecar->toc.size(), 2u);
  EXPECT_EQ(res->sidecar->toc[1].href, "OEBPS/Text/Chapter-1.xhtml#sec");
  ASSERT_TRUE(res->report);
  // An unsafe name in the report would mean a file was not renamed, and a missing spine href would
  // mean it was renamed without its manifest item.
  for (const auto& issue : res->report->issues) {
    EXPECT_NE(issue.code, "unsafe_filename") << issue.path;
    EXPECT_NE(issue.code, "spine_href_missing") << issue.path;
  }
}

TEST(NormalizeFile, ClashingNamesBothSurvive) {
  // The file "a b" comes first in the manifest, yet "a-b" must keep its name because it is safe
  // already. The three texts tell which content landed under which new name, which the names alone
  // could not show.
  TempDir dir;
  HandBook b = SimpleHandBook();
  b.items.push_back({.id = "x1", .href = "Text/a%20b.xhtml", .content = Xhtml("AB1", "<p>first</p>"), .in_spine = true});
  b.items.push_back({.id = "x2", .href = "Text/a-b.xhtml", .content = Xhtml("AB2", "<p>second</p>"), .in_spine = true});
  b.items.push_back({.id = "x3", .href = "Text/%20%20%20.XHTML", .content = Xhtml("Blank", "<p>third</p>"), .in_spine = true});
  auto res = NormalizeFile(Write(dir, b).string(), (dir / "out").string());
  ASSERT_TRUE(res) << res.error().what();
  FileMap out = ReadMap(dir / "out/normalized.epub");
  EXPECT_TRUE(Contains(out["OEBPS/Text/a-b.xhtml"], "second"));
  EXPECT_TRUE(Contains(out["OEBPS/Text/a-b-2.xhtml"], "first"));
  EXPECT_TRUE(Contains(out["OEBPS/Text/file.xhtml"], "third"));
  // The ids stay fixed and only the hrefs move, so idref links from the spine still lead to the
  // right chapter.
  const std::string& opf = out["OEBPS/content.opf"];
  EXPECT_TRUE(Contains(opf, "id=\"x1\" href=\"Text/a-b-2.xhtml\"")) << opf;
  EXPECT_TRUE(Contains(opf, "id=\"x2\" href=\"Text/a-b.xhtml\"")) << opf;
  EXPECT_TRUE(Contains(opf, "id=\"x3\" href=\"Text/file.xhtml\"")) << opf;
  // x1 and x3 were renamed. x2 kept its name and so has no entry.
  EXPECT_EQ(res->sidecar->href_map.size(), 2u);
}

TEST(NormalizeFile, SanitisesScriptsCSSAndLinks) {
  // One book carries each kind of content that is cleaned, which also shows that the steps do not
  // undo one another, such as the removal of a remote image and the repair of a local one in the
  // same document.
  TempDir dir;
  HandBook b = SimpleHandBook();
  FindItem(b, "css")->content =
      "@page { margin: 0; }\nhtml, body { overflow: hidden; }\n"
      ".bg { background: url(\"../Images/cover.png#frag\"); }\n.x { background: url( 'https://cdn/x.png' ); }\n";
  // The second script contains "<b>" inside a string, which must not be taken for markup.
  // "../Pictures/cover.png" names no file in the book, and the image that exists is in another
  // folder under the same file name.
  FindItem(b, "ch1")->content = Xhtml(
      "One",
      "<p>one</p><script src=\"x.js\"/>\n<script>\nvar a = '<b>';\n</script>\n"
      "<a href=\"https://example.com/\">web</a> <a href=\"javascript:alert(1)\">js</a>"
      "<img src=\"../Pictures/cover.png\" alt=\"moved\"/><p style=\"overflow: hidden\">inline</p>"
      "<p>far <img src=\"https://example.com/far.png\" alt=\"far\"/> away</p>",
      "<script type=\"text/javascript\">init();</script>\n");
  b.items.push_back({.id = "old",
                     .href = "Text/old.html",
                     .media_type = "text/html",
                     .content = "<html><head></head><body><a href=\"https://example.com/\">web</a>"
                                "<a href=\"javascript:go()\">js</a><img src=\"https://example.com/far.png\"/>"
                                "</body></html>"});
  auto res = NormalizeFile(Write(dir, b).string(), "");
  ASSERT_TRUE(res) << res.error().what();
  FileMap out = ReadMap(dir / "normalized.epub");

  const std::string& css = out["OEBPS/Styles/book.css"];
  // The stylesheet is both sanitised and rewritten, and these lines check that the two work on the
  // same text.
  EXPECT_FALSE(Contains(css, "@page")) << css;
  EXPECT_TRUE(Contains(css, "html, body { overflow: visible; }")) << css;
  EXPECT_TRUE(Contains(css, "url(../Images/cover.png)")) << css;  // quotes and fragment dropped
  EXPECT_TRUE(Contains(css, ".x { background: none; }")) << css;  // loads nothing from elsewhere

  const std::string& ch1 = out["OEBPS/Text/ch1.xhtml"];
  EXPECT_FALSE(Contains(ch1, "<script")) << ch1;
  EXPECT_FALSE(Contains(ch1, "init()")) << ch1;
  EXPECT_TRUE(Contains(ch1, "<p>one</p>")) << ch1;
  // Both links stay as elements with their text, but their addresses become "#", so neither a web
  // page nor a javascript address opens from the copy.
  EXPECT_TRUE(Contains(ch1, "<a href=\"#\">web</a> <a href=\"#\">js</a>")) << ch1;
  EXPECT_TRUE(Contains(ch1, "src=\"../Images/cover.png\"")) << ch1;  // same file name, existing image
  EXPECT_TRUE(Contains(ch1, "style=\"overflow: hidden\"")) << ch1;   // markup gets no CSS sanitising
  // The image stood between two blanks, and both of them remain.
  EXPECT_TRUE(Contains(ch1, "<p>far  away</p>")) << ch1;               // the remote image goes

  // The item declared as text/html keeps its web link, its javascript link and its remote image as
  // written.
  const std::string& old = out["OEBPS/Text/old.html"];
  EXPECT_TRUE(Contains(old, "href=\"https://example.com/\"")) << old;
  EXPECT_TRUE(Contains(old, "href=\"javascript:go()\"")) << old;
  EXPECT_TRUE(Contains(old, "<img src=\"https://example.com/far.png\"/>")) << old;

  // The stylesheet is compared as a whole because its bytes become part of each copy and so of its
  // hash. The first line is 51 bytes and the second 34, which gives the 85 below.
  EXPECT_EQ(out["OEBPS/Styles/vantyr-base.css"],
            "img, svg, video { max-width: 100%; height: auto; }\nhtml, body { overflow: visible; }\n");
  EXPECT_EQ(out["OEBPS/Styles/vantyr-base.css"].size(), 85u);
  // The report describes the finished copy, so neither of these issues may be left in it for the
  // source's sake.
  for (const auto& issue : res->report->issues) {
    EXPECT_NE(issue.code, "script") << issue.path;
    EXPECT_NE(issue.code, "dangerous_css") << issue.path;
  }
}

TEST(NormalizeFile, BaseStylesheetLinkedAndDeclared) {
  // The link has to be relative to the document that holds it: "../Styles/" from a chapter in
  // Text, but "Styles/" from the nav document, which lies beside that folder.
  TempDir dir;
  HandBook b = SimpleHandBook();
  // A spine document without a head gets one holding the link.
  FindItem(b, "ch2")->content = "<html><body><p id=\"part\">no head</p></body></html>";
  auto res = NormalizeFile(Write(dir, b).string(), "");
  ASSERT_TRUE(res) << res.error().what();
  FileMap out = ReadMap(dir / "normalized.epub");
  const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"../Styles/vantyr-base.css\"/>";
  // starts_with is used because the head is made here; nothing may come between the html tag and
  // the new head.
  EXPECT_TRUE(out["OEBPS/Text/ch2.xhtml"].starts_with("<html><head>" + link + "</head><body>"))
      << out["OEBPS/Text/ch2.xhtml"];
  EXPECT_TRUE(Contains(out["OEBPS/Text/ch1.xhtml"], "<head>" + link)) << out["OEBPS/Text/ch1.xhtml"];
  EXPECT_TRUE(Contains(out["OEBPS/nav.xhtml"],
                       "<head><link rel=\"stylesheet\" type=\"text/css\" href=\"Styles/vantyr-base.css\"/>"));
  // The stylesheet is declared in the manifest, so the copy lists every file.
  EXPECT_TRUE(Contains(out["OEBPS/content.opf"],
                       "<item id=\"vantyr-base-css\" href=\"Styles/vantyr-base.css\" media-type=\"text/css\"/>"))
      << out["OEBPS/content.opf"];

  // Normalising the copy again declares it only once.
  TempDir again;
  // The copy is used as a source and so needs another output folder, since a copy may not replace
  // the file it is made from.
  auto res2 = NormalizeFile((dir / "normalized.epub").string(), again.path().string());
  ASSERT_TRUE(res2) << res2.error().what();
  const std::string opf2 = ReadMap(again / "normalized.epub")["OEBPS/content.opf"];
  // The first and the last position are the same, so the name does not occur twice in the package
  // document.
  EXPECT_EQ(opf2.find("vantyr-base.css"), opf2.rfind("vantyr-base.css")) << opf2;
}

// Each case is a full run with its own nav document. What decides is whether a landmarks nav is
// recognised and whether the nav document is in the spine.
TEST(NormalizeFile, NavigationDocumentHandling) {
  struct Case {
    std::string name;
    std::string nav;  // empty: the book has no navigation document
    bool nav_in_spine;
    std::string added;  // the landmarks block added, empty: none
  };
  const std::string toc = "<nav epub:type=\"toc\" id=\"toc\"><ol><li><a href=\"Text/ch1.xhtml\">One</a></li>"
                          "<li><a href=\"Text/ch2.xhtml\">Two</a></li></ol></nav>";
  // The cover is an image, never a spine document, so it is no landmark.
  const std::string full = "\n<nav epub:type=\"landmarks\"><ol>\n<li><a epub:type=\"toc\" href=\"nav.xhtml\">Contents"
                           "</a></li><li><a epub:type=\"bodymatter\" href=\"Text/ch1.xhtml\">Start</a></li></ol></nav>\n</body>";
  const std::string body_only = "\n<nav epub:type=\"landmarks\"><ol>\n<li><a epub:type=\"bodymatter\" "
                                "href=\"Text/ch1.xhtml\">Start</a></li></ol></nav>\n</body>";
  // A landmarks nav in either kind of quotes is recognised and left alone. With a blank before the
  // "=" it is not, so the book gets the full block in addition to its own.
  const std::vector<Case> cases = {
      {"has landmarks", Xhtml("Nav", toc + "<nav epub:type=\"landmarks\"><ol><li><a epub:type=\"toc\" href=\"nav.xhtml\">C</a></li><li><a epub:type=\"bodymatter\" href=\"Text/ch1.xhtml\">S</a></li></ol></nav>"), true, ""},
      {"single quotes", Xhtml("Nav", toc + "<nav epub:type='landmarks'><ol><li><a epub:type='toc' href='nav.xhtml'>C</a></li><li><a epub:type='bodymatter' href='Text/ch1.xhtml'>S</a></li></ol></nav>"), true, ""},
      {"blank before equals", Xhtml("Nav", toc + "<nav epub:type =\"landmarks\"><ol><li><a epub:type=\"toc\" href=\"nav.xhtml\">C</a></li></ol></nav>"), true, full},
      {"no landmarks", Xhtml("Nav", toc), true, full},
      // A reader cannot reach a navigation document outside the spine: no
      // toc landmark leads there.
      {"nav outside the spine", Xhtml("Nav", toc), false, body_only},
      {"no nav", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HandBook b = SimpleHandBook();
    if (c.nav.empty()) {
      // The nav is the first item of the simple book, so erasing begin() leaves a book with no
      // navigation document. It is done before anything takes a pointer into the items.
      b.items.erase(b.items.begin());  // the nav item
    } else {
      FindItem(b, "nav")->content = c.nav;
      FindItem(b, "nav")->in_spine = c.nav_in_spine;
    }
    auto res = NormalizeFile(Write(dir, b).string(), "");
    ASSERT_TRUE(res) << res.error().what();
    FileMap out = ReadMap(dir / "normalized.epub");
    const std::string& nav = out["OEBPS/nav.xhtml"];
    // The block is put in as text, so parsing the result shows that it did not land inside a tag
    // or break the nesting.
    EXPECT_TRUE(xml::ParseXML(nav)) << nav;
    bool missing_landmarks = false;
    for (const auto& issue : res->report->issues) missing_landmarks |= issue.code == "missing_landmarks";
    if (c.nav.empty()) {
      // The document made for such a book is the minimal one, with the first chapter as its start.
      // The cover is an image and no document, so that argument is empty.
      EXPECT_EQ(nav, minimalNav("Text/ch1.xhtml", ""));
      // Declared in the manifest, so the copy has a navigation document.
      EXPECT_TRUE(Contains(out["OEBPS/content.opf"],
                           "<item id=\"vantyr-nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
                           "properties=\"nav\"/>"))
          << out["OEBPS/content.opf"];
      // The one toc entry is the "Start" link of the minimal document, read back from the copy.
      ASSERT_EQ(res->sidecar->toc.size(), 1u);
      EXPECT_EQ(res->sidecar->toc[0].href, "OEBPS/Text/ch1.xhtml");
      EXPECT_EQ(res->report->landmarks, (std::map<std::string, std::string>{{"bodymatter", "OEBPS/Text/ch1.xhtml"}}));
      EXPECT_TRUE(missing_landmarks);  // no toc landmark to a document outside the spine
      continue;
    }
    size_t landmarks = 0;
    // Counts the word itself, moving on by one byte after each hit so that the search ends.
    for (size_t at = nav.find("landmarks"); at != std::string::npos; at = nav.find("landmarks", at + 1)) ++landmarks;
    // The comparison gives a bool that becomes 0 or 1, the number of landmarks navs in the source.
    // "blank before equals" has one and gets another, so 2 are expected; "no landmarks" has 0 and
    // ends with 1.
    const size_t before = c.name == "has landmarks" || c.name == "single quotes" || c.name == "blank before equals";
    EXPECT_EQ(landmarks, before + (c.added.empty() ? 0u : 1u)) << nav;
    if (!c.added.empty()) {
      EXPECT_TRUE(Contains(nav, c.added)) << nav;
    }
    // The issue depends on the spine alone here: with the nav document outside it there is no toc
    // landmark, and the lint reports that.
    EXPECT_EQ(missing_landmarks, !c.nav_in_spine);
  }
}

// Adding epub:type where the prefix is unbound would make the document ill-formed, so the place of
// the declaration decides whether the new nav needs one of its own.
TEST(NormalizeFile, LandmarksBindTheEpubPrefixWhereTheyGo) {
  // The added nav declares the epub prefix itself unless the html or body
  // element around it binds it: a declaration elsewhere in the document (on
  // the toc nav, say) does not reach it.
  struct Case {
    std::string name, html_attrs, toc_attrs;
    bool declares;
  };
  const std::string ops = " xmlns:epub=\"http://www.idpf.org/2007/ops\"";
  // In the second row the declaration is on the toc nav. Its scope ends at that element's end tag,
  // and the landmarks nav comes after it as a sibling.
  const std::vector<Case> cases = {
      {"bound nowhere", "", "", true},
      {"bound on another element", "", ops, true},
      {"bound on the root", ops, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HandBook b = SimpleHandBook();
    // The toc nav gets its epub:type only together with a declaration in its own attributes; with
    // the prefix bound nowhere, the attribute would make the source itself unreadable as XML.
    FindItem(b, "nav")->content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"" + c.html_attrs +
        "><head><title>N</title></head><body><nav" + c.toc_attrs + (c.toc_attrs.empty() ? "" : " epub:type=\"toc\"") +
        " id=\"toc\"><ol><li><a href=\"Text/ch1.xhtml\">One</a></li></ol></nav></body></html>";
    auto res = NormalizeFile(Write(dir, b).string(), "");
    ASSERT_TRUE(res) << res.error().what();
    const std::string nav = ReadMap(dir / "normalized.epub")["OEBPS/nav.xhtml"];
    EXPECT_TRUE(xml::ParseXML(nav)) << nav;
    // The text begins with the "</nav>" of the toc, which also fixes the place of the block:
    // directly after the existing nav, on a new line.
    EXPECT_TRUE(Contains(nav, c.declares ? "</nav>\n<nav" + ops + " epub:type=\"landmarks\"><ol>\n"
                                         : "</nav>\n<nav epub:type=\"landmarks\"><ol>\n"))
        << nav;
    // The copy's landmarks read back.
    EXPECT_EQ(res->report->landmarks["toc"], "OEBPS/nav.xhtml");
    EXPECT_FALSE(res->report->landmarks["bodymatter"].empty());
  }
}

// The same book is run with and without a toc page, because the two take different ways: one would
// have landmarks added to a document, the other would have a document made.
TEST(NormalizeFile, AnEpub2BookGetsNoNavigationMarkup) {
  // XHTML 1.1 has no nav element: neither its toc page nor a new document
  // gets one, and the package declares nothing of EPUB 3.
  for (bool has_nav : {true, false}) {
    SCOPED_TRACE(has_nav ? "toc page found by name" : "no navigation document");
    TempDir dir;
    HandBook b = SimpleHandBook();
    const std::string toc_page =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>C"
        "</title></head><body><div id=\"toc\"><a href=\"Text/ch1.xhtml\">One</a></div></body></html>";
    if (has_nav) {
      // Without its properties the item is an ordinary page, as an EPUB 2 manifest has no nav
      // property.
      FindItem(b, "nav")->properties.clear();
      FindItem(b, "nav")->content = toc_page;
    } else {
      b.items.erase(b.items.begin());
    }
    auto entries = Entries(b);
    for (auto& e : entries) {
      // The hand book writes version 3.0, so the number is changed in the text of the finished
      // entry. Only the package document is touched; the XML declarations elsewhere read
      // version="1.0" and would not match anyway.
      if (e.name == b.opf_path) e.data = str::ReplaceAll(e.data, "version=\"3.0\"", "version=\"2.0\"");
    }
    ASSERT_TRUE(WriteZip(dir / "book.epub", entries));
    auto res = NormalizeFile((dir / "book.epub").string(), "");
    ASSERT_TRUE(res) << res.error().what();
    FileMap out = ReadMap(dir / "normalized.epub");
    // The page stays when it was there, and none is made when it was not.
    EXPECT_EQ(out.contains("OEBPS/nav.xhtml"), has_nav);
    if (has_nav) {
      EXPECT_EQ(out["OEBPS/nav.xhtml"].find("<nav"), std::string::npos) << out["OEBPS/nav.xhtml"];
    }
    EXPECT_FALSE(Contains(out["OEBPS/content.opf"], "vantyr-nav")) << out["OEBPS/content.opf"];
    // The base stylesheet is not tied to EPUB 3 and is still declared.
    EXPECT_TRUE(Contains(out["OEBPS/content.opf"], "id=\"vantyr-base-css\"")) << out["OEBPS/content.opf"];
  }
}

// A reader finds the package document through container.xml, so renaming one without the other
// would leave a copy that cannot be opened.
TEST(NormalizeFile, RenamedPackageDocumentIsFollowedByTheContainer) {
  TempDir dir;
  HandBook b = SimpleHandBook();
  b.opf_path = "OEBPS/My Book.opf";
  auto res = NormalizeFile(Write(dir, b).string(), "");
  ASSERT_TRUE(res) << res.error().what();
  FileMap out = ReadMap(dir / "normalized.epub");
  EXPECT_TRUE(out.contains("OEBPS/My-Book.opf"));
  EXPECT_TRUE(Contains(out["META-INF/container.xml"], "full-path=\"OEBPS/My-Book.opf\""))
      << out["META-INF/container.xml"];
  // at() throws when the key is absent, so a missing entry fails the test and is not read as an
  // empty name.
  EXPECT_EQ(res->sidecar->href_map.at("OEBPS/My Book.opf"), "OEBPS/My-Book.opf");
  // The report names the new path because it is made from the copy.
  EXPECT_EQ(res->report->rootfile, "OEBPS/My-Book.opf");
}

TEST(NormalizeFile, FailedCopyNeverReplacesTheLastGoodOne) {
  // Two package documents whose names differ only in case: the reader takes
  // the later entry of the same lower-cased name, and the copy's byte order
  // puts the broken one last, so the copy does not read back.
  TempDir dir;
  HandBook b = SimpleHandBook();
  b.opf_path = "OEBPS/CONTENT.opf";
  auto entries = Entries(b);
  // The broken package document goes in ahead of the good one, so the source still reads. In the
  // copy the order turns round: "CONTENT" sorts before "content", since "C" is 0x43 and "c" is
  // 0x63.
  entries.insert(entries.begin() + 2, RawEntry{.name = "OEBPS/content.opf", .data = "<package><broken"});
  ASSERT_TRUE(WriteZip(dir / "book.epub", entries));

  // Any text will do for the earlier copy, as it is only compared and never opened.
  tidemill::testing::WriteFile(dir / "normalized.epub", "the last good copy");
  auto res = NormalizeFile((dir / "book.epub").string(), "");
  ASSERT_FALSE(res);
  // The beginning of the message shows that the failure came from reading the copy back and not
  // from reading the source, whose errors begin with "parse:".
  EXPECT_TRUE(res.error().what().starts_with("normalized package parse: parse OPF")) << res.error().what();
  EXPECT_EQ(ReadFile(dir / "normalized.epub"), "the last good copy");
  // The copy is written under a temporary name before it takes the final one, and a failed run
  // must clear that file away.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // The sidecar describes a finished copy, so none may exist when the copy was not accepted.
  EXPECT_FALSE(fs::exists(dir / "sidecar.json"));

  // Without an earlier copy, nothing is left behind.
  fs::remove(dir / "normalized.epub");
  ASSERT_FALSE(NormalizeFile((dir / "book.epub").string(), ""));
  EXPECT_FALSE(fs::exists(dir / "normalized.epub"));
}

// Each refusal has its own text and its own output folder, so a file left by one case cannot be
// taken for the result of another.
TEST(NormalizeFile, Refusals) {
  TempDir dir;
  HandBook b = SimpleHandBook();
  const fs::path good = Write(dir, b, "good.EPUB");
  ASSERT_TRUE(NormalizeFile(good.string(), (dir / "upper").string()));  // .EPUB accepted

  // No book.zip exists on disk; the refusal comes from the name alone, before anything is opened.
  auto zip = NormalizeFile((dir / "book.zip").string(), "");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().what(), "not an epub: " + (dir / "book.zip").string());

  HandBook drm = SimpleHandBook();
  // The capital E checks that the entry is found whatever its letter case. Its content plays no
  // part in the refusal.
  drm.extra.push_back({.name = "META-INF/Encryption.xml", .data = "<encryption/>"});
  auto d = NormalizeFile(Write(dir, drm, "drm.epub").string(), (dir / "drm").string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what(), "encrypted EPUB (DRM) cannot be normalized");

  HandBook empty = SimpleHandBook();
  // The items and files all stay, and only the reading order is empty, so the book parses and is
  // refused for its spine.
  for (auto& it : empty.items) it.in_spine = false;
  auto e = NormalizeFile(Write(dir, empty, "empty.epub").string(), (dir / "empty").string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().what(), "empty spine");

  HandBook nocontainer = SimpleHandBook();
  nocontainer.container = false;
  auto n = NormalizeFile(Write(dir, nocontainer, "nocontainer.epub").string(), (dir / "nc").string());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().what(), "parse: missing META-INF/container.xml");

  tidemill::testing::WriteFile(dir / "notzip.epub", "plain text");
  auto z = NormalizeFile((dir / "notzip.epub").string(), (dir / "nz").string());
  ASSERT_FALSE(z);
  // Only the start of the message is compared, because the rest comes from the zip reader.
  EXPECT_TRUE(z.error().what().starts_with("parse: open epub: ")) << z.error().what();
  for (const char* sub : {"drm", "empty", "nc", "nz"}) EXPECT_FALSE(fs::exists(dir / sub / "normalized.epub")) << sub;
}

TEST(NormalizeFile, ASourceNamedLikeItsCopyIsNeverReplaced) {
  TempDir dir;
  // With an empty output folder the copy would go to normalized.epub beside the source, which is
  // the source itself.
  const fs::path src = Write(dir, SimpleHandBook(), "normalized.epub");
  const std::string before = ReadFile(src);
  auto res = NormalizeFile(src.string(), "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().what(), "source is the normalized copy's own path: " + src.string());
  EXPECT_EQ(ReadFile(src), before);
  EXPECT_FALSE(fs::exists(dir / "sidecar.json"));
  // The same through another spelling of the folder.
  auto dotted = NormalizeFile(src.string(), (dir / ".").string());
  // The path with "." in it is a different string for the same file, so comparing the two paths as
  // text would miss it.
  ASSERT_FALSE(dotted);
  EXPECT_EQ(ReadFile(src), before);
  // Into another folder it is an ordinary book.
  auto elsewhere = NormalizeFile(src.string(), (dir / "out").string());
  ASSERT_TRUE(elsewhere) << elsewhere.error().what();
  // The name itself is no obstacle, and the sidecar records it as the source's.
  EXPECT_EQ(elsewhere->sidecar->source.filename, "normalized.epub");
  EXPECT_EQ(ReadFile(src), before);
}

// The two books break different rules. The first declares its true size but shrinks too well; the
// second is refused because its data does not match its declared size.
TEST(NormalizeFile, ZipBombsAreRefused) {
  TempDir dir;
  // 64 MiB of zeros in about 64 KiB, and an entry that claims 100 bytes but
  // inflates to 2 MiB.
  ASSERT_TRUE(WriteZip(dir / "bomb.epub", ZipBombEntries("OEBPS/bomb.xhtml", 64u << 20)));
  // 64 MiB over about 64 KiB is a ratio near 1024, just above the limit of 1000, so the case lies
  // close to the border.
  auto res = NormalizeFile((dir / "bomb.epub").string(), "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().what().starts_with("OEBPS/bomb.xhtml: ")) << res.error().what();
  EXPECT_TRUE(Contains(res.error().what(), "inflates more than 1000 times")) << res.error().what();

  auto lie = Entries(SimpleHandBook());
  // The entry declares 100 bytes and yields 2,097,152. A reader that set memory aside by the
  // declared size alone would be misled by it.
  lie.push_back({.name = "OEBPS/lie.xhtml", .data = "", .zeros = 2u << 20, .declared_size = 100u});
  ASSERT_TRUE(WriteZip(dir / "lie.epub", lie));
  auto res2 = NormalizeFile((dir / "lie.epub").string(), (dir / "lie").string());
  ASSERT_FALSE(res2);
  EXPECT_TRUE(res2.error().what().starts_with("OEBPS/lie.xhtml: ")) << res2.error().what();
  EXPECT_FALSE(fs::exists(dir / "normalized.epub"));
  EXPECT_FALSE(fs::exists(dir / "lie/normalized.epub"));
}

// A book read whole holds the service's inflate budget; whatever goes wrong
// with that reading, the book never waits for budget it holds itself. Here
// the budget has room for one reading of each book, not two.
TEST(LintAndNormalizeFile, NeverWaitsForTheBudgetItHolds) {
  TempDir dir;
  // 5 MiB of data that hardly compresses and is stored as it is. Its declared size is true, so the
  // book needs that much budget for an honest reading.
  std::string noise(5 << 20, '\0');  // stored: declared as it inflates
  uint32_t x = 7;
  for (char& ch : noise) {
    // A linear congruential generator with a fixed start, so the bytes are the same on each run;
    // the unsigned product wraps by definition. The top byte is used because the low bits of such
    // a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  InflateBudget& budget = InflateBudget::Service();
  // Takes all but 8 MiB. One reading of the 5 MiB entry fits into the rest, while two at once need
  // 10 MiB and do not, so a second reading made while the first is still held would wait for ever.
  auto crowd = budget.Reserve(budget.capacity() - (8 << 20), Context::Background());
  ASSERT_TRUE(crowd);

  // The first reading fails late (an entry inflates far past what it
  // claims): the copy fails as NormalizeFile fails, at once.
  auto lying = Entries(SimpleHandBook());
  // The noise stands before the lying entry, so its budget is already in use when the failure
  // comes.
  lying.push_back({.name = "OEBPS/noise.bin", .data = noise, .deflate = false});
  lying.push_back({.name = "OEBPS/lie.xhtml", .data = "", .zeros = 2u << 20, .declared_size = 100u});
  ASSERT_TRUE(WriteZip(dir / "lying.epub", lying));
  LintedCopy failed = LintAndNormalizeFile((dir / "lying.epub").string(), (dir / "lying").string());
  ASSERT_FALSE(failed.normalized);
  EXPECT_TRUE(failed.normalized.error().what().starts_with("OEBPS/lie.xhtml: ")) << failed.normalized.error().what();
  // False although no copy came of it: the lint and the copy could not share one reading.
  EXPECT_FALSE(failed.read_once);
  // What is held is again the test's own share, so the failed run gave back its part.
  EXPECT_EQ(budget.held(), crowd->bytes());

  // Two entries share a name: the lint reads the book apart, and the copy
  // is made of the entries already read.
  auto twice = Entries(SimpleHandBook());
  // The repeated ch2 is added by name only and the book's own entry is left in place, so the
  // archive really holds both.
  twice.push_back({.name = "OEBPS/noise.bin", .data = noise, .deflate = false});
  twice.push_back({.name = "OEBPS/Text/ch2.xhtml", .data = Xhtml("Two again", "<p id=\"part\">Again.</p>")});
  ASSERT_TRUE(WriteZip(dir / "twice.epub", twice));
  LintedCopy copied = LintAndNormalizeFile((dir / "twice.epub").string(), (dir / "twice").string());
  ASSERT_TRUE(copied.normalized) << copied.normalized.error().what();
  EXPECT_FALSE(copied.read_once);
  // The report must not depend on the road taken, so it is compared with that of a separate lint,
  // as text.
  EXPECT_EQ(json::ToFileText(copied.report), json::ToFileText(LintFile((dir / "twice.epub").string())));
  EXPECT_EQ(budget.held(), crowd->bytes());
  // Given back before the plain NormalizeFile runs, which are then compared without any shortage.
  crowd->Release();

  // Alone, the same books give what NormalizeFile gives.
  auto apart = NormalizeFile((dir / "lying.epub").string(), (dir / "lying-apart").string());
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().what(), failed.normalized.error().what());
  auto twice_apart = NormalizeFile((dir / "twice.epub").string(), (dir / "twice-apart").string());
  ASSERT_TRUE(twice_apart) << twice_apart.error().what();
  // The copy made under a tight budget has the same bytes as the one made freely.
  EXPECT_EQ(ReadFile(dir / "twice-apart" / "normalized.epub"), ReadFile(dir / "twice" / "normalized.epub"));
}

// An archive that declares more than the caps allow is refused by its own
// limit before anything is reserved or decompressed.
TEST(NormalizeFile, DeclaredSizesBeyondTheCapsAreRefusedUnread) {
  // The entries carry no data, only a declared size, so the test needs neither the memory nor the
  // disk space that it talks about.
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<RawEntry> extra;
    std::string error;
  } cases[] = {
      // Only the directory is read: what the entries claim is all there is.
      {"one entry over the entry cap",
       {{.name = "OEBPS/video.mp4", .data = "", .declared_size = (256u << 20) + 1}},
       "OEBPS/video.mp4: larger than the limit of 268435456 bytes"},
      {"entries over the archive cap together",
       {{.name = "OEBPS/a.bin", .data = "", .declared_size = 250u << 20},
        {.name = "OEBPS/b.bin", .data = "", .declared_size = 250u << 20},
        {.name = "OEBPS/c.bin", .data = "", .declared_size = 250u << 20},
        {.name = "OEBPS/d.bin", .data = "", .declared_size = 250u << 20},
        {.name = "OEBPS/e.bin", .data = "", .declared_size = 100u << 20}},
       "zip archive: more than 1073741824 bytes to decompress"},
  };
  // The first case is one byte over 256 MiB (268,435,456). In the second each entry is below that,
  // but four times 250 and once 100 make 1100 MiB, above the 1024 MiB allowed together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = Write(dir, SimpleHandBook(), "big.epub", c.extra);
    // The whole budget is taken meanwhile: a book refused for its own size
    // never waits for it.
    auto crowd = InflateBudget::Service().Reserve(InflateBudget::Service().capacity(), Context::Background());
    // The reservation lives for one round of the loop and must be back by its end, because the
    // next round asks for the whole capacity again.
    ASSERT_TRUE(crowd);
    LintedCopy once = LintAndNormalizeFile(src.string(), (dir / "out").string());
    ASSERT_FALSE(once.normalized);
    EXPECT_EQ(once.normalized.error().what(), c.error);
    // Both entry points are asked, since each has its own way to the reading and the refusal has
    // to come before it in both.
    auto apart = NormalizeFile(src.string(), (dir / "out").string());
    ASSERT_FALSE(apart);
    EXPECT_EQ(apart.error().what(), c.error);
  }
}

// A copy that would hold more entries than an archive takes is refused
// before anything is read: the entry that would fail its reading is never
// reached.
TEST(NormalizeFile, ACopyBeyondTheArchiveEntryLimitIsRefusedUnread) {
  TempDir dir;
  // Counted from the book itself, so the test still hits the limit when the simple book gains or
  // loses a file.
  const size_t book_entries = Entries(SimpleHandBook()).size();
  std::vector<RawEntry> extra;
  // This entry would fail when inflated. Getting the error about the count, and not one that names
  // this file, shows that nothing was read.
  extra.push_back({.name = "OEBPS/lie.xhtml", .data = "", .zeros = 2u << 20, .declared_size = 100u});
  // With the base stylesheet, the copy holds one entry more than its source.
  for (size_t i = book_entries + 1; i < static_cast<size_t>(kMaxZipEntries); ++i) {
    extra.push_back({.name = "OEBPS/e/" + std::to_string(i), .data = "", .deflate = false});
  }
  const fs::path src = Write(dir, SimpleHandBook(), "full.epub", extra);
  const std::string error = "the normalized copy would hold 65536 entries, more than the archive's limit of 65535";
  LintedCopy once = LintAndNormalizeFile(src.string(), (dir / "once").string());
  ASSERT_FALSE(once.normalized);
  EXPECT_EQ(once.normalized.error().what(), error);
  auto apart = NormalizeFile(src.string(), (dir / "apart").string());
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().what(), error);
  EXPECT_FALSE(fs::exists(dir / "apart" / "normalized.epub"));
}

TEST(NormalizeFile, ACopyOfExactlyTheEntryLimitIsWritten) {
  // The same filling without the lying entry: 65534 in the source and, with the base stylesheet,
  // exactly 65535 in the copy. Together with the test before it this pins both sides of the limit.
  TempDir dir;
  const size_t book_entries = Entries(SimpleHandBook()).size();
  std::vector<RawEntry> extra;
  for (size_t i = book_entries + 1; i < static_cast<size_t>(kMaxZipEntries); ++i) {
    extra.push_back({.name = "OEBPS/e/" + std::to_string(i), .data = "", .deflate = false});
  }
  auto res = NormalizeFile(Write(dir, SimpleHandBook(), "fits.epub", extra).string(), (dir / "out").string());
  ASSERT_TRUE(res) << res.error().what();
  auto reader = ZipReader::Open(res->normalized_path);
  ASSERT_TRUE(reader) << reader.error().what();
  // The count is read from the written file, so it shows that the archive can be opened at this
  // size and that no entry was lost.
  EXPECT_EQ(reader->entries().size(), static_cast<size_t>(kMaxZipEntries));
}

// A package of 100,000 manifest items, most of them unused remote
// resources, and a spine of 30,000 items whose documents are missing: every
// step stays near linear in the package. The time is measured in the
// benchmarks; here a quadratic step would run for hours.
TEST(NormalizeFile, LargePackagesAreNormalised) {
  TempDir dir;
  // The two numbers add up to the 100,000 items. The remote ones exercise the dropping of unused
  // items, and the missing ones the spine and the rewriting of references.
  constexpr int kRemote = 70000;
  constexpr int kMissing = 30000;
  HandBook b = SimpleHandBook();
  std::string manifest, spine;
  for (int i = 0; i < kRemote; ++i) {
    manifest += fmt::format("<item id=\"r{0}\" href=\"https://x.io/{0}\" media-type=\"image/png\"/>\n", i);
  }
  // Short names keep the package document within what the reader reads.
  for (int i = 0; i < kMissing; ++i) {
    manifest += fmt::format("<item id=\"m{0}\" href=\"m/{0}.xhtml\" media-type=\"application/xhtml+xml\"/>\n", i);
    spine += fmt::format("<itemref idref=\"m{}\"/>\n", i);
  }
  auto entries = Entries(b);
  for (auto& e : entries) {
    // Only the package document is changed. The items and the itemrefs are set in front of the
    // closing tags, so the book's own come first and stay valid.
    if (e.name != b.opf_path) continue;
    e.data = str::ReplaceAll(e.data, "</manifest>", manifest + "</manifest>");
    e.data = str::ReplaceAll(e.data, "</spine>", spine + "</spine>");
  }
  ASSERT_TRUE(WriteZip(dir / "large.epub", entries));
  LintedCopy done = LintAndNormalizeFile((dir / "large.epub").string(), (dir / "out").string());
  ASSERT_TRUE(done.normalized) << done.normalized.error().what();
  const auto in_spine = std::count_if(b.items.begin(), b.items.end(), [](const HandItem& it) { return it.in_spine; });
  // Spine items whose files are missing stay in the sidecar's spine, beside those of the simple
  // book, so the sum of both is expected.
  EXPECT_EQ(done.normalized->sidecar->spine.size(), static_cast<size_t>(kMissing + in_spine));
  const FileMap copy = ReadMap(done.normalized->normalized_path);
  // The host name stands in each of the 70,000 remote items and nowhere else, so one search shows
  // that they all went.
  EXPECT_FALSE(Contains(copy.at(b.opf_path), "x.io"));
  // The last of the missing items, number 29999, must still be there: the dropping took only the
  // remote ones.
  EXPECT_TRUE(Contains(copy.at(b.opf_path), "href=\"m/29999.xhtml\""));
}

// Once the work's context ends, each road stops and says why.
TEST(NormalizeFile, AnEndedContextStopsEveryRoad) {
  TempDir dir;
  const fs::path src = Write(dir, SimpleHandBook());
  // Cancelled before the first call, so the result does not depend on how quickly a book is read.
  Context stopped = Context::WithCancel(Context::Background());
  stopped.Cancel();
  auto res = NormalizeFile(src.string(), (dir / "a").string(), stopped);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Error::Kind::kCancelled)) << res.error().what();
  LintedCopy once = LintAndNormalizeFile(src.string(), (dir / "b").string(), {}, Lint::kYes, stopped);
  ASSERT_FALSE(once.normalized);
  EXPECT_TRUE(once.normalized.error().Is(Error::Kind::kCancelled)) << once.normalized.error().what();
  // LintFile returns a report and no error, so the stop appears there as an issue with its own
  // message.
  Report lint = LintFile(src.string(), stopped);
  EXPECT_TRUE(std::any_of(lint.issues.begin(), lint.issues.end(), [](const Issue& i) {
    return i.code == "parse_error" && i.message == "EPUB work stopped";
  })) << json::ToFileText(lint);
}

// ---------------------------------------------------------------------------
// The sidecar.

TEST(Sidecar, FormOfTheFile) {
  TempDir dir;
  HandBook b = SimpleHandBook();
  b.title = "Salt & Pepper <2>";
  FindItem(b, "nav")->content = NavXhtml({{"Text/ch1.xhtml", "One"}, {"Text/ch2.xhtml#part", "Two"}}, true, "nav.xhtml");
  auto res = NormalizeFile(Write(dir, b).string(), "");
  ASSERT_TRUE(res) << res.error().what();
  const std::string text = ReadFile(dir / "sidecar.json");
  EXPECT_TRUE(text.ends_with("}\n"));
  // The escapes are looked for in the raw text, since parsing would turn them back into the plain
  // characters.
  EXPECT_TRUE(Contains(text, "\"title\": \"Salt \\u0026 Pepper \\u003c2\\u003e\"")) << text;
  auto j = json::Parse(text);
  ASSERT_TRUE(j);
  // The keys are collected in file order, so the comparison covers their order as well as which of
  // them are present. An empty list of warnings and an empty rename map are left out.
  std::vector<std::string> keys;
  for (const auto& [k, _] : j->items()) keys.push_back(k);
  // All names were safe (no hrefMap); the lint of the copy has no warnings.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "ruleset", "optimizerVersion", "source", "normalized",
                                            "metadata", "coverHref", "chapterOneHref", "spine", "toc"}))
      << text;
  EXPECT_EQ((*j)["schemaVersion"], 1);
  EXPECT_EQ((*j)["ruleset"], "vantyr-web-v1");
  EXPECT_EQ((*j)["optimizerVersion"], "1.0.0");
  EXPECT_EQ((*j)["source"]["filename"], "book.epub");
  // The hashes are worked out again from the files on disk, so the sidecar must have been written
  // after the copy had its final bytes.
  EXPECT_EQ((*j)["source"]["sha256"], *sha256File(dir / "book.epub"));
  EXPECT_EQ((*j)["normalized"]["filename"], "normalized.epub");
  EXPECT_EQ((*j)["normalized"]["sha256"], *sha256File(dir / "normalized.epub"));
  EXPECT_EQ((*j)["coverHref"], "OEBPS/Images/cover.png");
  EXPECT_EQ((*j)["chapterOneHref"], "OEBPS/Text/ch1.xhtml");
  EXPECT_EQ((*j)["metadata"]["creator"], "Ann Author");
  // Two ways to the same text: sidecarText gives it with the final line break, ToFileText without
  // it.
  EXPECT_EQ(text, sidecarText(*res->sidecar));
  EXPECT_EQ(ReadFile(dir / "sidecar.json"), json::ToFileText(*res->sidecar) + "\n");
}

TEST(Sidecar, NullTocAndWarnings) {
  // A toc nav without a list gives no table of contents; its links to a
  // missing fragment and a file-name-only match are lint warnings.
  TempDir dir;
  HandBook b = SimpleHandBook();
  FindItem(b, "nav")->content =
      Xhtml("Nav", "<nav epub:type=\"toc\"><p>nothing</p></nav><nav epub:type=\"landmarks\"><ol><li><a "
                   "epub:type=\"toc\" href=\"nav.xhtml#x\">C</a></li><li><a epub:type=\"bodymatter\" "
                   "href=\"Text/ch1.xhtml\">S</a></li></ol></nav>");
  auto res = NormalizeFile(Write(dir, b).string(), "");
  ASSERT_TRUE(res) << res.error().what();
  const std::string text = ReadFile(dir / "sidecar.json");
  // The key stays with the value null and is neither left out nor written as an empty list, so a
  // reader of the file must accept null here.
  EXPECT_TRUE(Contains(text, "\"toc\": null")) << text;
  EXPECT_FALSE(Contains(text, "\"warnings\"")) << text;

  // An unsafe name that stays unsafe (a letter outside ASCII) is a warning.
  TempDir dir2;
  HandBook w = SimpleHandBook();
  // %C3%A9 is the letter é in UTF-8. The renaming keeps letters of other scripts, but the lint
  // still calls the name unsafe.
  w.items.push_back({.id = "u", .href = "Text/caf%C3%A9.xhtml", .content = Xhtml("U", "<p>u</p>"), .in_spine = true});
  auto res2 = NormalizeFile(Write(dir2, w).string(), "");
  ASSERT_TRUE(res2) << res2.error().what();
  // Checked before the index below, which has no bounds check of its own.
  ASSERT_FALSE(res2->sidecar->warnings.empty());
  EXPECT_EQ(res2->sidecar->warnings[0].code, "unsafe_filename");
  // The list carries warnings only, so issues of other severities in the report may not appear in
  // it.
  for (const auto& issue : res2->sidecar->warnings) EXPECT_EQ(issue.severity, "warning");
}

// ---------------------------------------------------------------------------
// Real books made by pandoc.

struct PandocCase {
  // Serves as the trace label, the source's file name and the folder of its outputs, so it must be
  // different for each case and valid as a file name.
  std::string name;
  PandocBook book;
};

// The cases cover both EPUB versions and a book without a cover. The title of the EPUB 2 book has
// an "&", which must come back from the package document as one plain character.
std::vector<PandocCase> PandocCases() {
  PandocBook three;  // EPUB 3 with a cover
  PandocBook two;
  two.epub2 = true;
  two.title = "Second & Last";
  two.chapters = MakeChapters(5, 4);
  PandocBook plain;
  plain.cover = false;
  plain.chapters = MakeChapters(2, 8);
  return {{"epub3-cover", three}, {"epub2", two}, {"epub3-plain", plain}};
}

TEST(NormalizePandoc, SameInputSameBytesAndPythonReadsEveryEntry) {
  TempDir dir;
  for (const auto& c : PandocCases()) {
    SCOPED_TRACE(c.name);
    auto src = MakePandocEPUB(dir / (c.name + ".epub"), c.book);
    ASSERT_TRUE(src) << src.error().what();
    // Two runs with separate folders, so the second can take nothing from the first. Times or an
    // unstable order of entries in the output would make the bytes differ.
    auto a = NormalizeFile(src->string(), (dir / c.name / "a").string());
    auto b = NormalizeFile(src->string(), (dir / c.name / "b").string());
    ASSERT_TRUE(a) << a.error().what();
    ASSERT_TRUE(b) << b.error().what();
    EXPECT_EQ(ReadFile(a->normalized_path), ReadFile(b->normalized_path));
    // The sidecar holds the hash of the copy, so it can only be equal when the copies are; it must
    // also not mention the output folder.
    EXPECT_EQ(ReadFile(a->sidecar_path), ReadFile(b->sidecar_path));
    // Over an earlier copy in the same folder, too.
    auto again = NormalizeFile(src->string(), (dir / c.name / "a").string());
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_EQ(ReadFile(again->normalized_path), ReadFile(b->normalized_path));

    // A second, independent zip reader checks the copy, so an error shared by this program's own
    // writer and reader would still show.
    auto check = PythonZipCheck(a->normalized_path);
    ASSERT_TRUE(check) << check.error().what();
    EXPECT_EQ(check->find("BAD"), std::string::npos) << *check;
    EXPECT_NE(check->find("testzip: OK"), std::string::npos) << *check;
    // The mimetype entry has to come first in an EPUB. Its 20 bytes are the length of
    // "application/epub+zip", so no line break follows the text.
    EXPECT_TRUE(check->starts_with("mimetype\t0\t20\tOK")) << *check;

    EXPECT_FALSE(a->report->fatal);
    EXPECT_EQ(a->sidecar->metadata.title, c.book.title);
    // The sidecar and the report each hold a spine, and neither may lose an item that the other
    // has.
    EXPECT_EQ(a->sidecar->spine.size(), a->report->spine.size());
  }
}

}  // namespace
}  // namespace tidemill::epub
