/*
 * Runs the EPUB linter over small archives written to a temporary folder and compares the whole
 * issue list, in order, with what each case expects. A table supplies most books: each row builds
 * its entries, one parameterised test zips and lints them, then repeats the lint through the
 * combined read-and-normalise path and through entries held in memory, which must agree with the
 * file-based report. Further tests pin the exact JSON text, concurrent use on one file and a
 * pandoc book. The last ones call the chapter-one, front-matter and id-collecting helpers
 * directly, with no archive.
 */
#include "epub/lint.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/json.h"
#include "epub/archive.h"
#include "epub/fixtures.h"
#include "epub/hand_books.h"
#include "epub/normalize.h"
#include "epub/zip_reader.h"
#include "support/test_paths.h"

namespace tidemill::epub {
namespace {

namespace fs = std::filesystem;
using testing::Entries;
using testing::HandBook;
using testing::HandItem;
using testing::RawEntry;
using testing::WriteZip;
using testing::Xhtml;
using tidemill::testing::TempDir;

using Files = std::vector<RawEntry>;

// Positions in the items vector of CleanBook, good only while that vector keeps its order. Erasing
// an item shifts those after it, so a case that erases must do its indexing first.
enum { kNav = testing::kNavItem, kCss = testing::kCssItem, kCh1 = testing::kCh1Item, kCh2 = testing::kCh2Item };

using testing::CleanBook;
// References bound to the builder functions, so Nav(...) calls testing::NavDoc itself. They only
// shorten the table below.
const auto& Nav = testing::NavDoc;
const auto& Li = testing::TocLi;
const auto& Landmark = testing::LandmarkLi;
const std::string kAllLandmarks = testing::AllLandmarks();

// A spine document of exactly `size` bytes.
std::string SizedXhtml(size_t size) {
  // Measures the same document with an empty comment, then fills that comment with the missing
  // bytes. Both calls must keep the same title and markup or the total drifts. A size below base
  // would wrap the unsigned subtraction and ask for an enormous string.
  const size_t base = Xhtml("Big", "<p>big</p><!---->").size();
  return Xhtml("Big", "<p>big</p><!--" + std::string(size - base, 'x') + "-->");
}

// Code and path of one expected issue. Message and severity are not part of it; a case that cares
// about them tests them in its check function.
struct Expect {
  std::string code;
  std::string path;
};

// One row of the table. The entries come from a function, so a book is built only when its case
// runs. The name also becomes the test's name, so two names may not become equal once their
// punctuation turns into underscores.
struct LintCase {
  std::string name;
  std::function<Files()> files;
  std::vector<Expect> issues;  // in report order
  std::function<void(const Report&)> check = nullptr;
};

// Built on the first call and kept for the whole run, so the references handed out stay valid. The
// row count, the test names and the test body all read this one list.
const std::vector<LintCase>& Cases() {
  static const std::vector<LintCase> cases = {
      {"clean hand-made book",
       [] { return Entries(CleanBook()); },
       {},
       [](const Report& r) {
         // The report gives paths from the archive root: the landmark Text/ch1.xhtml, resolved
         // against the folder of the package document, reads OEBPS/Text/ch1.xhtml here.
         EXPECT_FALSE(r.fatal);
         EXPECT_EQ(r.chapter_one_href, "OEBPS/Text/ch1.xhtml");
         EXPECT_EQ(r.cover_href, "OEBPS/Images/cover.png");
         EXPECT_EQ(r.rootfile, "OEBPS/content.opf");
         EXPECT_EQ(r.spine.size(), 2u);
         EXPECT_EQ(r.landmarks.size(), 3u);
         EXPECT_EQ(r.metadata.title, "Hand Book");
       }},
      {"missing container",
       [] {
         HandBook b = CleanBook();
         // One cause, two issues: parsing stops without the container, and the rule that looks for
         // the container entry reports it as well. The parse error comes first and has no path.
         b.container = false;
         return Entries(b);
       },
       {{"parse_error", ""}, {"missing_container", "META-INF/container.xml"}},
       [](const Report& r) {
         EXPECT_EQ(r.issues[0].message, "missing META-INF/container.xml");
         EXPECT_EQ(r.issues[1].message, "META-INF/container.xml is missing");
         EXPECT_TRUE(r.fatal);
         EXPECT_TRUE(r.spine.empty());
       }},
      {"container names a missing package document",
       [] {
         HandBook b = CleanBook();
         Files f = Entries(b);
         // Removes the entry after Entries has built the archive list, so the container still
         // points at OEBPS/content.opf. With no package document there is no spine or contents to
         // judge, and the parse error stands alone.
         std::erase_if(f, [](const RawEntry& e) { return e.name == "OEBPS/content.opf"; });
         return f;
       },
       {{"parse_error", ""}},
       [](const Report& r) {
         EXPECT_EQ(r.issues[0].message, "missing OPF OEBPS/content.opf");
         EXPECT_TRUE(r.fatal);
       }},
      {"encrypted book: fatal, other rules still report",
       [] {
         HandBook b = CleanBook();
         // The heading loses its id without a further issue, because the contents list links to
         // chapter one with no fragment.
         b.items[kCh1].content = Xhtml("One", "<h1>One</h1><script>x()</script>");
         // The encryption file names no encrypted entry; its presence alone is expected to make
         // the book fatal. The script issue shows that the remaining rules still run.
         b.extra.push_back({.name = "META-INF/encryption.xml", .data = "<encryption/>"});
         return Entries(b);
       },
       {{"drm_encryption", "META-INF/encryption.xml"}, {"script", "OEBPS/Text/ch1.xhtml"}},
       [](const Report& r) { EXPECT_TRUE(r.fatal); }},
      {"empty spine",
       [] {
         HandBook b = CleanBook();
         // With nothing in the spine, both contents entries have nothing to match, so each adds a
         // mismatch after the empty_spine issue.
         for (auto& it : b.items) it.in_spine = false;
         return Entries(b);
       },
       {{"empty_spine", "OEBPS/content.opf"},
        {"toc_spine_href_mismatch", "OEBPS/Text/ch1.xhtml"},
        {"toc_spine_href_mismatch", "OEBPS/Text/ch2.xhtml#part"}},
       [](const Report& r) {
         EXPECT_TRUE(r.fatal);
         EXPECT_EQ(r.chapter_one_href, "OEBPS/Text/ch1.xhtml");  // the landmark
       }},
      {"mimetype missing",
       [] {
         HandBook b = CleanBook();
         b.mimetype = false;
         return Entries(b);
       },
       {{"missing_mimetype", ""}},
       [](const Report& r) { EXPECT_FALSE(r.fatal); }},
      {"mimetype not first",
       [] {
         Files f = Entries(CleanBook());
         // Puts another entry ahead of mimetype. The file is still there, yet the expected code is
         // the same as for a missing one, since its place in the archive counts too.
         std::swap(f[0], f[1]);
         return f;
       },
       {{"missing_mimetype", ""}}},
      {"unsafe file names",
       [] {
         // Names are judged after percent-decoding, so My%20File is reported with a blank just
         // like the raw one. An href holding only a query resolves to no path, hence the empty
         // path in its issue. The last item shows what passes: letters, digits, underscore, hyphen
         // and dots.
         HandBook b = CleanBook();
         b.items.push_back({.id = "u1", .href = "Text/My%20File.xhtml", .content = Xhtml("a", "")});
         b.items.push_back({.id = "u2", .href = "Text/a b.xhtml", .content = Xhtml("b", "")});
         b.items.push_back({.id = "u3", .href = "?only-query", .content = "", .entry = "OEBPS/q"});
         b.items.push_back({.id = "u4", .href = "Text/caf\xc3\xa9.xhtml", .content = Xhtml("c", "")});
         b.items.push_back({.id = "ok", .href = "Text/ok_name-2.v1.xhtml", .content = Xhtml("d", "")});
         return Entries(b);
       },
       {{"unsafe_filename", "OEBPS/Text/My File.xhtml"},
        {"unsafe_filename", "OEBPS/Text/a b.xhtml"},
        {"unsafe_filename", ""},
        {"unsafe_filename", "OEBPS/Text/caf\xc3\xa9.xhtml"}}},
      {"spine hrefs missing, and found ignoring case",
       [] {
         HandBook b = CleanBook();
         // The entry is stored under another name, so the manifest href leads to nothing in the
         // archive.
         b.items.push_back({.id = "gone", .href = "Text/gone.xhtml", .in_spine = true, .entry = "OEBPS/elsewhere.txt"});
         // Manifest and archive differ only in case, which counts as found. The content is 600,000
         // bytes, above the 512,000 limit, yet no huge_spine_item is expected for an item found
         // this way.
         b.items.push_back({.id = "case", .href = "Text/CASE.xhtml", .content = std::string(600000, ' '),
                            .in_spine = true, .entry = "OEBPS/Text/case.xhtml"});
         Files f = Entries(b);
         // An itemref whose idref names no item.
         for (auto& e : f) {
           if (e.name == "OEBPS/content.opf") {
             // The 8 is the length of the closing spine tag, which is put back after the new
             // itemref. If the tag were absent, find would give npos and replace would throw.
             e.data.replace(e.data.find("</spine>"), 8, "<itemref idref=\"ghost\"/></spine>");
           }
         }
         return f;
       },
       {{"spine_href_missing", "OEBPS/Text/gone.xhtml"}, {"spine_href_missing", "ghost"}},
       [](const Report& r) {
         // The idref with no item has no href to report, so its issue carries the idref "ghost" as
         // path. Index 3 is the item after ch1, ch2 and gone, and its href keeps the manifest's
         // spelling, not the archive's.
         EXPECT_EQ(r.issues[0].message, "spine href not in ZIP");
         EXPECT_EQ(r.issues[1].message, "spine itemref has no matching manifest href");
         EXPECT_EQ(r.spine[3].href, "OEBPS/Text/CASE.xhtml");
       }},
      {"huge spine item: 512,000 bytes pass, one more warns",
       [] {
         HandBook b = CleanBook();
         // The limit is 500 * 1024 = 512,000 bytes and only more than that warns, so the two
         // chapters sit on either side of the edge.
         b.items[kCh1].content = SizedXhtml(512000);
         b.items[kCh2].content = SizedXhtml(512001);
         // The sized chapter two has no element with id "part", so the contents must link to it
         // without the fragment or a missing_fragment_id would join the list.
         b.items[kNav].content = Nav(Li("Text/ch1.xhtml", "One") + Li("Text/ch2.xhtml", "Two"), kAllLandmarks);
         return Entries(b);
       },
       {{"huge_spine_item", "OEBPS/Text/ch2.xhtml"}},
       [](const Report& r) { EXPECT_EQ(r.issues[0].message, "XHTML spine item exceeds 500KiB"); }},
      {"landmarks with bodymatter and toc but no cover pass",
       [] {
         HandBook b = CleanBook();
         // Cover is left out and no issue is expected, although the warning text of the next case
         // names cover along with the other two.
         b.items[kNav].content = Nav(Li("Text/ch1.xhtml", "One"), Landmark("toc", "nav.xhtml") +
                                                                      Landmark("bodymatter", "Text/ch1.xhtml"));
         return Entries(b);
       },
       {}},
      {"landmarks without bodymatter",
       [] {
         HandBook b = CleanBook();
         // The same kind of list with bodymatter left out instead, which is enough for the
         // warning. The issue points at the navigation document.
         b.items[kNav].content =
             Nav(Li("Text/ch1.xhtml", "One"), Landmark("cover", "Images/cover.png") + Landmark("toc", "nav.xhtml"));
         return Entries(b);
       },
       {{"missing_landmarks", "OEBPS/nav.xhtml"}},
       [](const Report& r) {
         EXPECT_EQ(r.issues[0].message, "nav landmarks should include cover, toc, and bodymatter");
         EXPECT_EQ(r.issues[0].severity, "warning");
       }},
      {"no navigation document",
       [] {
         HandBook b = CleanBook();
         // Every later item moves down by one here, so the k constants no longer fit b.items. With
         // no navigation document to name, the issue has an empty path.
         b.items.erase(b.items.begin() + kNav);
         return Entries(b);
       },
       {{"missing_landmarks", ""}},
       [](const Report& r) {
         EXPECT_EQ(r.chapter_one_href, "OEBPS/Text/ch1.xhtml");  // first linear spine item
         EXPECT_TRUE(r.toc.empty());
       }},
      {"stylesheets",
       [] {
         HandBook b = CleanBook();
         // None of these files is in the manifest; stylesheets are picked by entry name, whatever
         // the case of the extension. The overflow rule applies to body and also to tbody, but not
         // to div. Issues follow the order of the entries, and remote.css draws two: one for its
         // at-rule and one for the remote font, found despite the blanks, the quote and the
         // upper-case scheme.
         b.extra = {
             {.name = "OEBPS/Styles/page.css", .data = "@page { margin: 0 }"},
             {.name = "OEBPS/Styles/body.CSS", .data = "body {\n color: red;\n overflow : hidden; }"},
             {.name = "OEBPS/Styles/div.css", .data = "div { overflow: hidden }"},
             {.name = "OEBPS/Styles/tbody.css", .data = "tbody { overflow:hidden }"},
             {.name = "OEBPS/Styles/remote.css",
              .data = "@page{} @font-face { src: url( 'HTTPS://fonts.example/f.woff') }"},
         };
         return Entries(b);
       },
       {{"dangerous_css", "OEBPS/Styles/page.css"},
        {"dangerous_css", "OEBPS/Styles/body.CSS"},
        {"dangerous_css", "OEBPS/Styles/tbody.css"},
        {"dangerous_css", "OEBPS/Styles/remote.css"},
        {"remote_resource", "OEBPS/Styles/remote.css"}},
       [](const Report& r) {
         EXPECT_EQ(r.issues[4].message, "remote url() in stylesheet");
         EXPECT_EQ(r.issues[4].severity, "error");
       }},
      {"markup",
       [] {
         HandBook b = CleanBook();
         // The cases here are a blank before the remote address, a line break right after the
         // script tag's name, and "@page" standing in text beside a style attribute. Within one
         // document the issues come as script, remote_resource, dangerous_css.
         b.items[kCh1].content = Xhtml(
             "One", "<h1 id=\"one\">One</h1><p><img src=\" https://cdn.example/a.png\"/></p>"
                    "<script\nsrc=\"x.js\"/><p style=\"x\">@page</p>");
         // A javascript address counts as remote_resource, in single quotes as well. The id "part"
         // stays so that the contents entry for chapter two still resolves.
         b.items[kCh2].content = Xhtml("Two", "<p id=\"part\"><a href='javascript:void(0)'>x</a></p>");
         // The backslashes of the stored name come out as slashes in the report. Tag names and
         // extensions match in any case, while notes.txt is not looked into although its text
         // would draw issues as markup.
         b.extra = {{.name = "OEBPS\\Text\\extra.HTML", .data = "<body style=\"\"><style>html { overflow: hidden }</style>"},
                    {.name = "OEBPS/Text/page.htm", .data = "<SCRIPT>1</SCRIPT>"},
                    {.name = "OEBPS/Text/notes.txt", .data = "<script> https://x"}};
         return Entries(b);
       },
       {{"script", "OEBPS/Text/ch1.xhtml"},
        {"remote_resource", "OEBPS/Text/ch1.xhtml"},
        {"dangerous_css", "OEBPS/Text/ch1.xhtml"},
        {"remote_resource", "OEBPS/Text/ch2.xhtml"},
        {"dangerous_css", "OEBPS/Text/extra.HTML"},
        {"script", "OEBPS/Text/page.htm"}},
       [](const Report& r) { EXPECT_EQ(r.issues[1].message, "remote or javascript URL in markup"); }},
      {"table of contents against the spine",
       [] {
         HandBook b = CleanBook();
         // Each entry aims at one rule. From OEBPS/, "../Text/ch1.xhtml" resolves to
         // Text/ch1.xhtml, a suffix of the spine path, and Other/ch1.xhtml shares only the file
         // name; both are fuzzy. The link to nav.xhtml draws nothing, though that document is
         // outside the spine and has no id "nowhere". Nested entries are walked too, in document
         // order.
         b.items[kNav].content =
             Nav(Li("nav.xhtml#nowhere", "Contents") + Li("../Text/ch1.xhtml", "Suffix") +
                     Li("Other/ch1.xhtml#one", "By name") + Li("missing.xhtml", "Mismatch") + Li("#frag", " ") +
                     "<li><span>Part</span><ol>" + Li("Text/ch2.xhtml#nope", "Bad id") +
                     Li("Text/ch2.xhtml#part", "Good id") + "</ol></li>",
                 kAllLandmarks);
         return Entries(b);
       },
       {{"toc_spine_href_fuzzy", "Text/ch1.xhtml"},
        {"toc_spine_href_fuzzy", "OEBPS/Other/ch1.xhtml#one"},
        {"toc_spine_href_mismatch", "OEBPS/missing.xhtml"},
        {"empty_toc_label", "#frag"},
        {"missing_fragment_id", "OEBPS/Text/ch2.xhtml#nope"}},
       [](const Report& r) {
         EXPECT_EQ(r.issues[0].message, "TOC href matches spine only by path suffix or filename");
         EXPECT_EQ(r.issues[2].message, "TOC href does not match any spine item");
         EXPECT_EQ(r.issues[3].message, "TOC item has empty title");
         EXPECT_EQ(r.issues[4].message, "TOC fragment id not found in target document");
         EXPECT_TRUE(r.fatal == false);
       }},
      {"chapter one: front matter skipped",
       [] {
         HandBook b = CleanBook();
         // The first three titles are front matter and all link to chapter one, so an answer of
         // ch2 proves that they were skipped by title. The landmarks leave out bodymatter on
         // purpose, as it would settle the question before the contents were read.
         b.items[kNav].content = Nav(Li("Text/ch1.xhtml", " Cover ") + Li("Text/ch1.xhtml", "Title Page 2") +
                                         Li("Text/ch1.xhtml", "Contents") + Li("Text/ch2.xhtml", "Introduction to It"),
                                     Landmark("toc", "nav.xhtml"));
         return Entries(b);
       },
       {{"missing_landmarks", "OEBPS/nav.xhtml"}},
       [](const Report& r) { EXPECT_EQ(r.chapter_one_href, "OEBPS/Text/ch2.xhtml"); }},
      // What inflates far beyond its size is read through the cap all the
      // same: the rest is never inflated.
      {"zip bomb in a stylesheet",
       [] {
         HandBook b = CleanBook();
         // Asks for 20 MiB of zeros. The stylesheet after it must still be reported, which shows
         // that linting goes on past the bomb.
         b.extra.push_back({.name = "OEBPS/Styles/bomb.css", .data = "", .zeros = 20ull << 20});
         b.extra.push_back({.name = "OEBPS/Styles/after.css", .data = "@page {}"});
         return Entries(b);
       },
       {{"dangerous_css", "OEBPS/Styles/after.css"}},
       [](const Report& r) { EXPECT_FALSE(r.fatal); }},
      {"chapter of 9 MiB of repeated text",
       [] {
         HandBook b = CleanBook();
         // "la " over and over deflates more than 1000 times.
         std::string text;
         while (text.size() < (9u << 20)) text += "la ";
         // The text is 9,437,184 bytes, 3,145,728 repeats, far over the 512,000 limit. The id
         // "part" comes before it, and no missing_fragment_id is expected.
         b.items[kCh2].content = Xhtml("Two", "<h1 id=\"two\">Two</h1>\n<p id=\"part\">" + text + "</p>");
         return Entries(b);
       },
       {{"huge_spine_item", "OEBPS/Text/ch2.xhtml"}},
       [](const Report& r) { EXPECT_FALSE(r.fatal); }},
  };
  return cases;
}

// The parameter is an index into Cases(), which lets the test body and the name generator look up
// the same row.
class LintTable : public ::testing::TestWithParam<size_t> {};

// Lints one book in three ways: from the file, in a single pass together with normalising, and
// from entries already in memory. A book that cannot be opened or is fatal skips the third way.
TEST_P(LintTable, Lint) {
  const LintCase& c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  auto path = WriteZip(dir / "book.epub", c.files());
  ASSERT_TRUE(path.has_value()) << path.error().what();
  Report r = LintFile(path->string());
  EXPECT_EQ(r.ruleset, "vantyr-web-v1");
  EXPECT_EQ(r.path, path->string());
  std::vector<std::string> got, want;
  // Joining code and path into one string makes a failure print both lists whole. The comparison
  // is of vectors, so order and duplicates count.
  for (const Issue& i : r.issues) got.push_back(i.code + " @ " + i.path);
  for (const Expect& e : c.issues) want.push_back(e.code + " @ " + e.path);
  EXPECT_EQ(got, want);
  int64_t errors = 0;
  for (const Issue& i : r.issues) errors += i.severity == "error" ? 1 : 0;
  EXPECT_EQ(r.issue_count, static_cast<int64_t>(r.issues.size()));
  EXPECT_EQ(r.error_count, errors);
  // There is no third severity in the counts: whatever is not an error must be counted as a
  // warning.
  EXPECT_EQ(r.warning_count, r.issue_count - errors);
  // The check functions index r.issues directly, so they run only once the list is known to have
  // the expected entries.
  if (c.check && got == want) c.check(r);

  // Read once, with its copy made from that same reading, the book gives
  // the report of LintFile and the copy (or refusal) of NormalizeFile.
  {
    // Counts the entries handed to the callback, to be compared below with what the result says
    // about having read the book once.
    size_t visited = 0;
    LintedCopy once = LintAndNormalizeFile(path->string(), (dir / "once").string(),
                                           [&](std::span<const EntryContent> all) { visited += all.size(); });
    auto apart = NormalizeFile(path->string(), (dir / "apart").string());
    EXPECT_EQ(json::ToFileText(once.report), json::ToFileText(r));
    // Both ways must succeed or both must fail. This has to be an ASSERT, since the branches below
    // use the value or the error of once.normalized on the strength of apart alone.
    ASSERT_EQ(once.normalized.has_value(), apart.has_value());
    if (apart) {
      EXPECT_EQ(json::ToFileText(once.normalized->sidecar), json::ToFileText(apart->sidecar));
      EXPECT_EQ(tidemill::testing::ReadFile(dir / "once" / "normalized.epub"),
                tidemill::testing::ReadFile(dir / "apart" / "normalized.epub"));
    } else {
      EXPECT_EQ(once.normalized.error().what(), apart.error().what());
    }
    EXPECT_EQ(visited > 0, once.read_once);
  }

  // Written as a deterministic archive and linted from the entries at hand
  // (as the normaliser lints its copy), a book that reads gives the report
  // that LintFile gives for that archive.
  auto zip = ZipReader::Open(path->string());
  if (!zip || r.fatal) return;
  FileMap contents;
  for (const ZipEntry& e : zip->entries()) {
    if (e.is_dir) continue;
    auto data = zip->ReadAll(e);
    if (!data) return;
    // Keyed by the name with forward slashes, so an entry stored with backslashes is written to
    // the copy under its slash form.
    contents[e.slash_name] = std::move(*data);
  }
  const fs::path copy = dir / "copy.epub";
  ASSERT_TRUE(writeDeterministicEPUB(copy, contents));
  auto book = ParseFile(copy.string());
  if (!book) return;
  // The comparison is with a fresh LintFile of the copy and not with r, because the path in the
  // report differs and the rewritten archive need not break the same rules, such as the one on the
  // mimetype entry.
  EXPECT_EQ(json::ToFileText(lintParsed(*book, contents)), json::ToFileText(LintFile(copy.string())));
}

INSTANTIATE_TEST_SUITE_P(Cases, LintTable, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "mimetype not first" becomes mimetype_not_first.
                           std::string n;
                           for (char ch : Cases()[info.param].name) {
                             // The cast matters: passing a negative char to isalnum is undefined.
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return n;
                         });

TEST(LintFile, NotAZipGivesOneParseError) {
  TempDir dir;
  tidemill::testing::WriteFile(dir / "x.epub", "plain text");
  Report r = LintFile((dir / "x.epub").string());
  // Compact form of a report with no book behind it: the issue has no path key, metadata is an
  // empty object, and rootfile, spine and the rest are left out. The file's path is inserted
  // unescaped, so the folder name must hold nothing that JSON would escape.
  EXPECT_EQ(json::ToText(r), R"({"ruleset":"vantyr-web-v1","path":")" + (dir / "x.epub").string() +
                                  R"(","fatal":true,"issue_count":1,"error_count":1,"warning_count":0,)"
                                  R"("issues":[{"severity":"error","code":"parse_error",)"
                                  R"("message":"open epub: not a zip archive"}],"metadata":{}})");
}

TEST(LintFile, ConcurrentLintsOfOneFileAgree) {
  TempDir dir;
  HandBook b = CleanBook();
  b.items[kCh1].content = Xhtml("One", "<h1 id=\"one\">One</h1><script>x()</script>");
  auto path = WriteZip(dir / "book.epub", Entries(b));
  ASSERT_TRUE(path.has_value()) << path.error().what();
  const std::string want = json::ToText(LintFile(path->string()));
  std::vector<std::string> got(8);
  {
    // The threads join when this block ends, so got is complete before it is compared. It has its
    // full size from the start and each thread writes only its own element.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = json::ToText(LintFile(path->string())); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
  // Makes sure that the agreed text is a real report with the script issue in it, not eight equal
  // failures.
  EXPECT_NE(want.find("\"code\":\"script\""), std::string::npos);
}

// Rewrites the landmarks of a pandoc book so that they hold toc and
// bodymatter too (pandoc 2.17 writes only title page and cover).
Status AddLandmarks(const fs::path& src, const fs::path& dest) {
  auto zip = ZipReader::Open(src.string());
  if (!zip) return Fail(zip.error());
  FileMap files;
  for (const ZipEntry& e : zip->entries()) {
    auto data = zip->ReadAll(e);
    if (!data) return Fail(data.error());
    files[e.name] = *data;
  }
  // If the archive has no such entry, the subscript creates an empty one, and the search below
  // then fails with the message about landmarks.
  std::string& nav = files["EPUB/nav.xhtml"];
  const size_t landmarks = nav.find("epub:type=\"landmarks\"");
  if (landmarks == std::string::npos) return Fail("pandoc wrote no landmarks");
  // The first list end after the landmarks attribute closes the landmarks list, so the new links
  // become its last items.
  const size_t end = nav.find("</ol>", landmarks);
  nav.insert(end, "<li><a href=\"nav.xhtml\" epub:type=\"toc\">Contents</a></li>"
                  "<li><a href=\"text/ch001.xhtml\" epub:type=\"bodymatter\">Start</a></li>");
  return writeDeterministicEPUB(dest, files);
}

TEST(LintFile, PandocBook) {
  TempDir dir;
  testing::PandocBook recipe;
  recipe.title = "Rivers & Tides";
  auto made = testing::MakePandocEPUB(dir / "pandoc.epub", recipe);
  ASSERT_TRUE(made.has_value()) << made.error().what();

  // As pandoc writes it: everything passes except the landmarks it omits.
  Report raw = LintFile(made->string());
  // An ASSERT, because the next line reads the first issue; on failure the whole report is
  // printed.
  ASSERT_EQ(raw.issues.size(), 1u) << json::ToText(raw);
  EXPECT_EQ(raw.issues[0].code, "missing_landmarks");
  EXPECT_EQ(raw.chapter_one_href, "EPUB/text/ch001.xhtml");  // from the table of contents
  EXPECT_FALSE(raw.fatal);

  ASSERT_TRUE(AddLandmarks(*made, dir / "clean.epub").has_value());
  Report clean = LintFile((dir / "clean.epub").string());
  EXPECT_EQ(clean.issue_count, 0) << json::ToText(clean);
  EXPECT_FALSE(clean.fatal);
  EXPECT_EQ(clean.chapter_one_href, "EPUB/text/ch001.xhtml");
  EXPECT_EQ(clean.metadata.title, "Rivers & Tides");
  EXPECT_EQ(clean.metadata.creator, "Ann Author");
  EXPECT_FALSE(clean.cover_href.empty());
  ASSERT_EQ(clean.toc.size(), 3u);
  EXPECT_EQ(clean.toc[0].title, "Chapter 1");

  const std::string text = json::ToFileText(clean);
  EXPECT_NE(text.find("\"issues\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"title\": \"Rivers \\u0026 Tides\""), std::string::npos);
  // Key order of the report.
  const std::vector<std::string> keys = {"\"ruleset\"", "\"path\"",     "\"fatal\"",          "\"issue_count\"",
                                         "\"error_count\"", "\"warning_count\"", "\"issues\"", "\"metadata\"",
                                         "\"rootfile\"", "\"chapterOneHref\"", "\"coverHref\"", "\"spine\"",
                                         "\"toc\"",      "\"landmarks\""};
  size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts where the previous key was found, so a key that comes too early in the
    // text is not found and the test fails.
    const size_t found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
}

// ---------------------------------------------------------------------------

TEST(ChapterOne, Selection) {
  auto item = [](std::string title, std::string href, std::vector<TocItem> children = {}) {
    return TocItem{.title = std::move(title), .href = std::move(href), .children = std::move(children)};
  };
  Book b;
  // The first item is not linear and the second has no href, so the third is the answer.
  b.spine = {{"a", "A.xhtml", false, ""}, {"b", "", true, ""}, {"c", "C.xhtml", true, ""}};
  EXPECT_EQ(chapterOneHref(b), "C.xhtml");  // first linear spine item with an href

  // Contents go before the spine. Cover is skipped, Part One has no href but is searched inside,
  // Title Page is skipped, and One gives one.xhtml with its fragment cut off.
  b.toc = {item("Cover", "cover.xhtml"), item("Part One", "", {item("Title Page", "tp.xhtml"), item("One", "one.xhtml#s")})};
  EXPECT_EQ(chapterOneHref(b), "one.xhtml");

  // A deciding item with a fragment-only href ends its list without an
  // answer; the search goes on after the list's parent.
  b.toc = {item("Part", "", {item("Skip", "#frag"), item("Never", "never.xhtml")}), item("Two", "two.xhtml")};
  EXPECT_EQ(chapterOneHref(b), "two.xhtml");

  // A bodymatter landmark goes before the contents, again without its fragment. With an empty href
  // it decides nothing and the contents answer as before.
  b.landmarks = {{"bodymatter", "body.xhtml#start"}};
  EXPECT_EQ(chapterOneHref(b), "body.xhtml");
  b.landmarks = {{"bodymatter", ""}};
  EXPECT_EQ(chapterOneHref(b), "two.xhtml");
}

// Some labels may be followed by more words, as in "dedication to x", while others must stand
// alone: "introduction" is front matter and "introduction to the series" is not. The labels are
// given trimmed and in lower case; the raw title " Cover " is tried in the lint table.
TEST(ChapterOne, FrontMatterLabels) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cover", true},          {"covers", true},
      {"title", true},          {"title page", true},
      {"title page 2", true},   {"copyright notice", true},
      {"copyright page", true}, {"dedication to x", true},
      {"table of contents", true}, {"table of contents ii", true},
      {"contents", true},       {"toc", true},
      {"preface", true},        {"foreword", true},
      {"prologue", true},       {"introduction", true},
      {"introduction to the series", false}, {"contents of the box", false},
      {"covered", false},       {"chapter 1", false},
      {"cover\tart", false},    {"", false},
  };
  for (const auto& [label, want] : cases) {
    EXPECT_EQ(isFrontMatterLabel(label), want) << label;
  }
}

TEST(CollectIDs, FirstCaptureOfEveryId) {
  // The attribute name matches in any case, and data-id and xml:id count as well, since a hyphen
  // or colon before "id" is a boundary. The empty id adds nothing.
  EXPECT_EQ(collectIDs("<p id=\"a\"/><p ID='b'><div data-id=\"c\"></div><x xml:id=\"d\"/><y id=\"\"/>"),
            (std::set<std::string>{"a", "b", "c", "d"}));
  // Blanks around "=", a value ended by the other quote, no boundary before
  // "id", an empty value that lets the search go on, and an unclosed value.
  EXPECT_EQ(collectIDs("<p Id \t=\n 'e f\"><q aid=\"g\"><r id=\"\"id=\"h\"><s id=x><t id=\"i"),
            (std::set<std::string>{"e f", "h"}));
}

}  // namespace
}  // namespace tidemill::epub
