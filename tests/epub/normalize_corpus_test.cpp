// The normaliser over a small corpus made here: pandoc books (EPUB 2 and 3,
// with and without a cover) and hand-made books, each showing one way a copy
// once came out worse than its source. For every book the copy must parse as
// XML wherever the source did, keep every reference that led somewhere, and
// gain no epubcheck error; epubcheck runs once over the whole corpus.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <set>

#include "base/strings.h"
#include "epub/archive.h"
#include "epub/fixtures.h"
#include "epub/href.h"
#include "epub/normalize.h"
#include "epub/pattern.h"
#include "epub/xml.h"
#include "epub/zip_reader.h"
#include "support/test_paths.h"

namespace tidemill::epub {
namespace {

namespace fs = std::filesystem;
using namespace tidemill::epub::testing;
using tidemill::testing::TempDir;

// Reads every file entry into memory under its slash name. Failures are recorded without ending
// the test: an archive that does not open gives an empty map, and an unreadable entry stays in the
// map with empty content, so that it is not also taken for a lost one.
FileMap ReadArchive(const fs::path& archive) {
  FileMap m;
  auto reader = ZipReader::Open(archive.string());
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().what());
  if (!reader) return m;
  for (const auto& e : reader->entries()) {
    if (e.is_dir) continue;
    auto data = reader->ReadAll(e);
    EXPECT_TRUE(data) << e.slash_name;
    m[e.slash_name] = data ? *data : "";
  }
  return m;
}

// The extension with its dot, in lower case: "a/B.XHTML" gives ".xhtml". A dot that belongs to a
// folder, as in "v1.2/readme", has a slash after it and gives an empty string.
std::string LowerExt(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || name.find('/', dot) != std::string::npos ? "" : str::ToLower(name.substr(dot));
}

// Expects the result of LowerExt. The .html and .htm extensions are left out, so such files are
// not held to XML rules, though Targets still reads their references.
bool IsXmlExt(const std::string& ext) {
  return ext == ".xhtml" || ext == ".opf" || ext == ".ncx" || ext == ".svg" || ext == ".xml";
}

// Empty when the document is well-formed XML with every prefix bound (what
// epubcheck's parser asks), else libxml2's complaint.
std::string XmlFault(const std::string& data) {
  // The context is declared before the document, so it is freed after it. The error read below
  // belongs to the context, and its message is copied into the returned string while the context
  // is still alive.
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  xml::DocPtr doc(xmlCtxtReadMemory(ctxt.get(), data.data(), static_cast<int>(data.size()), "doc.xml", "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // An unbound prefix still yields a document and leaves wellFormed set; only nsWellFormed shows
  // it, so all three are tested.
  if (doc && ctxt->wellFormed && ctxt->nsWellFormed) return {};
  const xmlError* err = xmlCtxtGetLastError(ctxt.get());
  return err != nullptr && err->message != nullptr ? err->message : "not well-formed";
}

// The ampersand comes last so that nothing is unescaped twice: "&amp;lt;" becomes "&lt;" and stays
// so. Numeric references are left as they are.
std::string Unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    s = str::ReplaceAll(s, from, to);
  }
  return s;
}

// The entries that the local references of `name` lead to (one per
// reference, so a lost duplicate counts). Script sources are left out: the
// normaliser removes scripts on purpose.
std::multiset<std::string> Targets(const FileMap& files, const std::string& name) {
  // The value lands in group 1 when it stands in double quotes and in group 2 when in single
  // quotes.
  static const RE2 attr(R"re((?i)\b(?:href|src|xlink:href)\s*=\s*(?:"([^"]*)"|'([^']*)'))re", BytePatternOptions());
  static const RE2 url(R"re((?i)url\(\s*['"]?([^)'"]+)['"]?\s*\))re", BytePatternOptions());
  std::multiset<std::string> out;
  const std::string ext = LowerExt(name);
  // Other kinds of entry, such as images and fonts, count as having no references.
  if (!IsXmlExt(ext) && ext != ".css" && ext != ".html" && ext != ".htm") return out;
  const std::string& text = files.at(name);
  auto add = [&](std::string value) {
    // Only markup escapes its attribute values; a stylesheet's text is taken as it stands.
    if (ext != ".css") value = Unescape(value);
    const std::string target = resolveHref(zipDir(name), value);
    // A reference counts only if it resolves to an entry of the same archive. Remote addresses and
    // links already broken in the source therefore drop out, and the copy is not asked to keep
    // them.
    if (!target.empty() && files.contains(target) && LowerExt(target) != ".js") out.insert(target);
  };
  // A group that took no part in the match has a null data pointer, while an empty value in double
  // quotes has a non-null one. Testing the pointer instead of the length tells the two apart.
  forEachMatch(attr, text, [&](const Match& m) { add(std::string(m[1].data() ? m[1] : m[2])); });
  forEachMatch(url, text, [&](const Match& m) { add(std::string(m[1])); });
  return out;
}

// epubcheck's fatal and error messages by code ("ERROR(RSC-005)").
std::map<std::string, int> ErrorCodes(const std::string& output) {
  std::map<std::string, int> codes;
  for (const auto& line : str::Split(output, "\n")) {
    if (!line.starts_with("ERROR(") && !line.starts_with("FATAL(")) continue;
    // The key runs up to and including the closing bracket, so a fatal and an error with the same
    // number are counted apart. Warnings never get here.
    codes[line.substr(0, line.find(')') + 1)]++;
  }
  return codes;
}

// One book of the corpus. If pandoc is set, the book is made from that recipe and entries is
// ignored. The name serves as the source's file name and as the output folder, so it must be
// unique.
struct CorpusBook {
  std::string name;
  std::vector<RawEntry> entries{};             // a hand-made book, or
  std::optional<PandocBook> pandoc{};          // one written by pandoc
  std::function<void(const FileMap&)> check{};  // what this book shows in its copy
  std::vector<std::string> lost{};              // epubcheck codes of the source the copy must not have
};

// Gives a reference into b.items, so it should be used at once: a later push_back may move the
// items. For an unknown id it records a failure and returns a shared dummy, which lets the
// caller's assignment go through harmlessly.
HandItem& Item(HandBook& b, const std::string& id) {
  for (auto& it : b.items) {
    if (it.id == id) return it;
  }
  ADD_FAILURE() << "no item " << id;
  static HandItem none;
  return none;
}

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

// Builds the books in memory, apart from the pandoc ones, which are only recipes until the test
// runs them. The check functions hold what is special to one book; the rules common to the whole
// corpus are in the test itself.
std::vector<CorpusBook> Corpus() {
  std::vector<CorpusBook> books;
  PandocBook three, three_plain, two, two_plain;
  three_plain.cover = false;
  three_plain.chapters = MakeChapters(2, 6);
  two.epub2 = true;
  // The "&" has to be escaped wherever the title is written into XML.
  two.title = "Second & Last";
  two.chapters = MakeChapters(4, 3);
  two_plain.epub2 = true;
  two_plain.cover = false;
  books.push_back({.name = "pandoc-epub3", .pandoc = three});
  books.push_back({.name = "pandoc-epub3-plain", .pandoc = three_plain});
  books.push_back({.name = "pandoc-epub2",
                   .pandoc = two,
                   .check = [](const FileMap& copy) {
                     // XHTML 1.1 gets no HTML5 nav element.
                     for (const auto& [name, content] : copy) {
                       // Looks through every entry of the copy, not only the navigation document,
                       // as the element would be wrong in any of them.
                       EXPECT_FALSE(Has(content, "epub:type=\"landmarks\"")) << name;
                     }
                   }});
  books.push_back({.name = "pandoc-epub2-plain", .pandoc = two_plain});

  {
    // Every element of the package document carries a prefix.
    HandBook b = SimpleHandBook();
    auto entries = Entries(b);
    for (auto& e : entries) {
      if (e.name != b.opf_path) continue;
      std::string& opf = e.data;
      // Turns the default namespace declaration into one for the prefix opf. From here until the
      // loops below are done, the other elements are in no namespace.
      opf = str::ReplaceAll(opf, "<package xmlns=", "<opf:package xmlns:opf=");
      for (const char* tag : {"package>", "metadata>", "meta>", "manifest>", "spine>"}) {
        opf = str::ReplaceAll(opf, std::string("</") + tag, std::string("</opf:") + tag);
      }
      // The blank after meta, itemref and item keeps the short names from matching inside longer
      // ones: without it, meta would also hit metadata and item would hit itemref. The expression
      // tag + 1 drops the "<", so "<item " becomes "<opf:item ".
      for (const char* tag : {"<metadata", "<meta ", "<manifest", "<spine", "<itemref ", "<item "}) {
        opf = str::ReplaceAll(opf, tag, std::string("<opf:") + (tag + 1));
      }
    }
    books.push_back({.name = "prefixed-package", .entries = entries, .check = [](const FileMap& copy) {
                       // The normaliser adds an item for its own stylesheet. In this package it
                       // must carry the prefix as well, since an item without one would be in no
                       // namespace.
                       EXPECT_TRUE(Has(copy.at("OEBPS/content.opf"),
                                       "<opf:item id=\"vantyr-base-css\" href=\"Styles/vantyr-base.css\""))
                           << copy.at("OEBPS/content.opf");
                     }});
  }
  {
    // The epub prefix is declared on the toc nav only, not around the place
    // where landmarks go.
    HandBook b = SimpleHandBook();
    // The toc nav's own declaration ends with that element, so a landmarks nav placed beside it
    // needs another. The check only looks for the landmarks; an unbound prefix is caught by
    // XmlFault in the test.
    Item(b, "nav").content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><title>Contents</title></head><body>"
        "<nav xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"toc\" id=\"toc\"><ol>"
        "<li><a href=\"Text/ch1.xhtml\">One</a></li><li><a href=\"Text/ch2.xhtml\">Two</a></li></ol></nav>"
        "</body></html>";
    books.push_back({.name = "epub-prefix-elsewhere", .entries = Entries(b), .check = [](const FileMap& copy) {
                       EXPECT_TRUE(Has(copy.at("OEBPS/nav.xhtml"), "epub:type=\"landmarks\""));
                     }});
  }
  {
    // An SVG cover draws an image whose name is made safe.
    HandBook b = SimpleHandBook();
    // The blank in the name makes it one that gets renamed, to cover-art.png, and the SVG below
    // refers to it through xlink:href. That reference has to follow the new name or the cover
    // loses its picture.
    b.items.push_back({.id = "cover-png", .href = "Images/cover%20art.png", .media_type = "image/png",
                       .content = MakePNG(16, 24, 0xcc6633)});
    b.items.push_back({.id = "cover-svg",
                       .href = "Images/cover.svg",
                       .media_type = "image/svg+xml",
                       .content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                  "xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.1\" viewBox=\"0 0 16 24\">"
                                  "<image width=\"16\" height=\"24\" xlink:href=\"cover%20art.png\"/></svg>\n"});
    b.items.push_back({.id = "cover-page",
                       .href = "Text/cover.xhtml",
                       .content = Xhtml("Cover", "<p><img src=\"../Images/cover.svg\" alt=\"cover\"/></p>"),
                       .in_spine = true});
    books.push_back({.name = "svg-cover", .entries = Entries(b), .check = [](const FileMap& copy) {
                       EXPECT_TRUE(Has(copy.at("OEBPS/Images/cover.svg"), "xlink:href=\"cover-art.png\""))
                           << copy.at("OEBPS/Images/cover.svg");
                     }});
  }
  {
    // A scripted document loses its scripts, so its property goes too; other
    // properties of the item stay.
    HandBook b = SimpleHandBook();
    // Two properties, of which only "scripted" may go: the inline svg element is still there, so
    // "svg" has to stay.
    b.items.push_back({.id = "app",
                       .href = "Text/app.xhtml",
                       .properties = "scripted svg",
                       .content = Xhtml("App",
                                        "<p>app</p><script>document.title = 'x';</script>\n"
                                        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\" "
                                        "height=\"4\"/></svg>",
                                        "<script type=\"text/javascript\" src=\"../Misc/app.js\"></script>\n"),
                       .in_spine = true});
    // The script file is expected to stay in the copy even though no document loads it any more,
    // because the test demands a counterpart for every entry of the source.
    b.items.push_back({.id = "js", .href = "Misc/app.js", .media_type = "application/javascript",
                       .content = "var app = 1;\n"});
    // A form is no script; an event handler keeps the document scripted.
    b.items.push_back({.id = "form",
                       .href = "Text/form.xhtml",
                       .properties = "scripted",
                       .content = Xhtml("Form", "<form action=\"#\"><p><input type=\"text\" name=\"q\"/></p></form>"
                                                "<script>check();</script>"),
                       .in_spine = true});
    b.items.push_back({.id = "handler",
                       .href = "Text/handler.xhtml",
                       .properties = "scripted",
                       .content = Xhtml("Handler", "<p onclick=\"go()\">one = two</p><script>go();</script>"),
                       .in_spine = true});
    books.push_back({.name = "scripted", .entries = Entries(b), .check = [](const FileMap& copy) {
                       const std::string& opf = copy.at("OEBPS/content.opf");
                       // The texts run up to the end of the tag, so they also prove what is
                       // absent: the form's item must have no properties attribute left at all,
                       // not an empty one.
                       for (const char* item : {"id=\"app\" href=\"Text/app.xhtml\" media-type=\"application/xhtml+xml\" "
                                                "properties=\"svg\"/>",
                                                "id=\"form\" href=\"Text/form.xhtml\" media-type=\"application/xhtml+xml\"/>",
                                                "id=\"handler\" href=\"Text/handler.xhtml\" "
                                                "media-type=\"application/xhtml+xml\" properties=\"scripted\"/>"}) {
                         EXPECT_TRUE(Has(opf, item)) << item << "\n" << opf;
                       }
                     }});
  }
  {
    // A remote image (which EPUB does not allow, so the source is in fault
    // already) goes with its manifest item: "#" would name the document as
    // the image.
    HandBook b = SimpleHandBook();
    b.items.push_back({.id = "remote-img",
                       .href = "Text/remote-img.xhtml",
                       .properties = "remote-resources",
                       .content = Xhtml("Remote image",
                                        "<p>See <img src=\"https://example.com/pic.png\" alt=\"pic\"/> here.</p>"),
                       .in_spine = true});
    b.items.push_back({.id = "pic", .href = "https://example.com/pic.png", .media_type = "image/png"});
    books.push_back({.name = "remote-image", .entries = Entries(b), .check = [](const FileMap& copy) {
                       const std::string& doc = copy.at("OEBPS/Text/remote-img.xhtml");
                       // The two blanks are those that stood on either side of the image, which
                       // shows that the element went and the text around it was not touched.
                       EXPECT_TRUE(Has(doc, "<p>See  here.</p>")) << doc;
                       const std::string& opf = copy.at("OEBPS/content.opf");
                       EXPECT_FALSE(Has(opf, "example.com")) << opf;
                       EXPECT_TRUE(Has(opf, "id=\"remote-img\" href=\"Text/remote-img.xhtml\" "
                                            "media-type=\"application/xhtml+xml\"/>"))
                           << opf;
                     }});
  }
  {
    // Remote audio, declared in the manifest as EPUB allows, goes with its
    // item, so its document needs no remote resources any more; so does one
    // whose style loaded a remote font, which the copy no longer loads.
    HandBook b = SimpleHandBook();
    b.items.push_back({.id = "remote",
                       .href = "Text/remote.xhtml",
                       .properties = "remote-resources",
                       .content = Xhtml("Remote", "<p><audio src=\"https://example.com/a.mp3\" controls=\"controls\"/></p>"),
                       .in_spine = true});
    b.items.push_back({.id = "a-mp3", .href = "https://example.com/a.mp3", .media_type = "audio/mpeg"});
    b.items.push_back({.id = "styled",
                       .href = "Text/styled.xhtml",
                       .properties = "remote-resources",
                       .content = Xhtml("Styled", "<p class=\"f\">b</p>",
                                        "<style type=\"text/css\">@font-face { font-family: f; src: "
                                        "url('https://example.com/f.woff'); } .f { font-family: f; }</style>\n"),
                       .in_spine = true});
    books.push_back({.name = "remote-audio", .entries = Entries(b), .check = [](const FileMap& copy) {
                       const std::string& opf = copy.at("OEBPS/content.opf");
                       // With remote-resources as the only property, the whole attribute has to
                       // go, so media-type is directly followed by the end of the tag.
                       for (const char* item :
                            {"id=\"remote\" href=\"Text/remote.xhtml\" media-type=\"application/xhtml+xml\"/>",
                             "id=\"styled\" href=\"Text/styled.xhtml\" media-type=\"application/xhtml+xml\"/>"}) {
                         EXPECT_TRUE(Has(opf, item)) << item << "\n" << opf;
                       }
                       EXPECT_FALSE(Has(opf, "a.mp3")) << opf;
                       // The audio element is removed whole, not just its src, and the paragraph
                       // around it stays, now empty.
                       EXPECT_TRUE(Has(copy.at("OEBPS/Text/remote.xhtml"), "<p></p>")) << copy.at("OEBPS/Text/remote.xhtml");
                       EXPECT_FALSE(Has(copy.at("OEBPS/Text/styled.xhtml"), "example.com"))
                           << copy.at("OEBPS/Text/styled.xhtml");
                     }});
  }
  {
    // Stylesheets that load from elsewhere: an import, a font and images, in
    // a stylesheet file, a style element and a style attribute.
    HandBook b = SimpleHandBook();
    // The last rule still names the font "Remote" after its source is gone. That is harmless,
    // since serif follows as fallback.
    Item(b, "css").content =
        "@import url(\"https://example.com/extra.css\");\n"
        "@font-face { font-family: \"Remote\"; src: url(\"https://example.com/f.woff\") format(\"woff\"); }\n"
        "body { margin: 1em; background: url('https://example.com/bg.png') no-repeat; }\n"
        "h1 { font-family: \"Remote\", serif; }\n";
    // The address in the style attribute is wrapped in escaped quotes and the one in the style
    // element has none, so both spellings must be recognised.
    b.items.push_back({.id = "painted",
                       .href = "Text/painted.xhtml",
                       .properties = "remote-resources",
                       .content = Xhtml("Painted",
                                        "<p style=\"background-image: url(&quot;https://example.com/p.png&quot;)\">b</p>",
                                        "<style type=\"text/css\">p { background: url(https://example.com/q.png); }</style>\n"),
                       .in_spine = true});
    // The only book that sets lost: it is not enough that the copy gains no error, RSC-006 must be
    // in the source and gone from the copy.
    books.push_back({.name = "remote-styles",
                     .entries = Entries(b),
                     .check =
                         [](const FileMap& copy) {
                           for (const char* name : {"OEBPS/Styles/book.css", "OEBPS/Text/painted.xhtml"}) {
                             // A name that is not in the copy is passed over here. The test has
                             // already asserted, allowing for renames, that no entry was lost.
                             if (!copy.contains(name)) continue;
                             EXPECT_FALSE(Has(copy.at(name), "example.com")) << name << "\n" << copy.at(name);
                           }
                           EXPECT_TRUE(Has(copy.at("OEBPS/content.opf"),
                                           "id=\"painted\" href=\"Text/painted.xhtml\" "
                                           "media-type=\"application/xhtml+xml\"/>"))
                               << copy.at("OEBPS/content.opf");
                         },
                     .lost = {"ERROR(RSC-006)"}});
  }
  {
    // The navigation document is outside the spine and has no landmarks.
    HandBook b = SimpleHandBook();
    Item(b, "nav").in_spine = false;
    Item(b, "nav").content = NavXhtml({{"Text/ch1.xhtml", "One"}, {"Text/ch2.xhtml#part", "Two"}}, false);
    books.push_back({.name = "nav-outside-spine", .entries = Entries(b), .check = [](const FileMap& copy) {
                       // The attribute order tells a landmark link from the nav element: in a
                       // link, href comes right after the type. No link to the contents is wanted
                       // here, as the document is not in the spine, but bodymatter is still added.
                       EXPECT_FALSE(Has(copy.at("OEBPS/nav.xhtml"), "epub:type=\"toc\" href=")) << copy.at("OEBPS/nav.xhtml");
                       EXPECT_TRUE(Has(copy.at("OEBPS/nav.xhtml"), "epub:type=\"bodymatter\""));
                     }});
  }
  {
    // No navigation document at all: the copy gets a minimal one.
    HandBook b = SimpleHandBook();
    // Relies on the navigation document being the first item of SimpleHandBook.
    b.items.erase(b.items.begin());
    books.push_back({.name = "no-nav", .entries = Entries(b), .check = [](const FileMap& copy) {
                       EXPECT_TRUE(copy.contains("OEBPS/nav.xhtml"));
                     }});
  }
  {
    // Spine documents without a head, one of them with a header element.
    HandBook b = SimpleHandBook();
    // The header element begins with the same letters as head, so a search for a bare "<head"
    // would stop at it. The check wants the element intact and the XML declaration still at the
    // very start.
    Item(b, "ch2").content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
        "<header><h1>Two</h1></header><p id=\"part\">Second.</p></body></html>";
    books.push_back({.name = "no-head", .entries = Entries(b), .check = [](const FileMap& copy) {
                       EXPECT_TRUE(copy.at("OEBPS/Text/ch2.xhtml").starts_with("<?xml")) << copy.at("OEBPS/Text/ch2.xhtml");
                       EXPECT_TRUE(Has(copy.at("OEBPS/Text/ch2.xhtml"), "<header><h1>"));
                     }});
  }
  {
    // A folder name holding "&" and a quote, with a file in it that is
    // renamed, so every reference to it is written anew.
    HandBook b = SimpleHandBook();
    // Decoded, the folder is Tom & "Jerry" and the file is Chapter 1.xhtml. Only the file name
    // changes, to Chapter-1.xhtml; the folder keeps its odd characters.
    b.items.push_back({.id = "odd",
                       .href = "Tom%20%26%20%22Jerry%22/Chapter%201.xhtml",
                       .content = Xhtml("Odd", "<p>Back to <a href=\"../Text/ch1.xhtml\">one</a>.</p>"),
                       .in_spine = true});
    // The same file is addressed twice, once fully percent-encoded and once with raw blanks and an
    // escaped ampersand. Both have to be recognised as references to the renamed file.
    Item(b, "ch2").content =
        Xhtml("Two", "<h1 id=\"two\">Two</h1>\n<p id=\"part\">On to <a href=\"../Tom%20%26%20%22Jerry%22/Chapter%201.xhtml\">"
                     "the odd one</a> or <a href=\"../Tom &amp; %22Jerry%22/Chapter 1.xhtml\">again</a>.</p>");
    books.push_back({.name = "odd-folder", .entries = Entries(b), .check = [](const FileMap& copy) {
                       EXPECT_TRUE(copy.contains("OEBPS/Tom & \"Jerry\"/Chapter-1.xhtml"));
                       // The second link comes out in a single spelling: blanks as %20, quotes as
                       // %22, and the ampersand escaped for XML.
                       EXPECT_TRUE(Has(copy.at("OEBPS/Text/ch2.xhtml"),
                                       "href=\"../Tom%20&amp;%20%22Jerry%22/Chapter-1.xhtml\">again"))
                           << copy.at("OEBPS/Text/ch2.xhtml");
                     }});
  }
  return books;
}

// Goes through the corpus twice. The first loop writes, normalises and compares each book by
// itself and collects the paths; epubcheck then runs over all of them at once, and the second loop
// compares its messages for each source and copy.
TEST(NormalizeCorpus, CopiesParseKeepTheirReferencesAndGainNoEpubcheckError) {
  TempDir dir;
  std::vector<CorpusBook> corpus = Corpus();
  std::vector<fs::path> checked;  // source, copy, source, copy, ...
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> lost;
  for (const auto& book : corpus) {
    SCOPED_TRACE(book.name);
    const fs::path src = dir / (book.name + ".epub");
    if (book.pandoc) {
      auto made = MakePandocEPUB(src, *book.pandoc);
      ASSERT_TRUE(made) << made.error().what();
    } else {
      auto made = WriteZip(src, book.entries);
      ASSERT_TRUE(made) << made.error().what();
    }
    auto res = NormalizeFile(src.string(), (dir / book.name).string());
    // A book that fails is recorded and skipped before anything is pushed, so checked, names and
    // lost stay in step: two paths, one name and one list for each book.
    if (!res) {
      ADD_FAILURE() << res.error().what();
      continue;
    }
    const FileMap source = ReadArchive(src);
    const FileMap copy = ReadArchive(res->normalized_path);
    // The sidecar's map is consulted for the new name; an entry not found in it keeps its old one.
    auto renamed = [&](const std::string& name) {
      auto it = res->sidecar->href_map.find(name);
      return it == res->sidecar->href_map.end() ? name : it->second;
    };
    for (const auto& [name, content] : source) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(copy.contains(renamed(name))) << "entry lost";
      const std::string& copied = copy.at(renamed(name));
      // The copy has to parse only where the source did, so a book that starts out malformed is
      // not held against the normaliser.
      if (IsXmlExt(LowerExt(name)) && XmlFault(content).empty()) {
        EXPECT_EQ(XmlFault(copied), "") << copied;
      }
      // The references of the copy are used up one by one as those of the source are matched. Two
      // links to one file therefore need two in the copy, while references that the copy adds,
      // such as to its own stylesheet, are simply left over.
      std::multiset<std::string> kept = Targets(copy, renamed(name));
      for (const auto& target : Targets(source, name)) {
        // The source's target is translated to its new name before the search, so a reference that
        // follows a rename counts as kept.
        auto at = kept.find(renamed(target));
        if (at == kept.end()) {
          ADD_FAILURE() << "reference to " << target << " lost\n" << copied;
        } else {
          // Erases by iterator, which takes out a single element; erasing by value would drop
          // every equal one and hide a lost duplicate.
          kept.erase(at);
        }
      }
    }
    if (book.check) book.check(copy);
    checked.push_back(src);
    checked.push_back(res->normalized_path);
    names.push_back(book.name);
    lost.push_back(book.lost);
  }

  // The results are read in the order of the paths passed in, so index i is a source and i + 1 its
  // copy.
  auto counts = RunEpubcheck(checked);
  ASSERT_TRUE(counts) << counts.error().what();
  for (size_t i = 0; i < checked.size(); i += 2) {
    SCOPED_TRACE(names[i / 2]);
    const auto& src = (*counts)[i];
    const auto& copy = (*counts)[i + 1];
    const auto before = ErrorCodes(src.output);
    for (const auto& [code, n] : ErrorCodes(copy.output)) {
      // A code that the source does not have counts as 0, so one new message of that kind is
      // enough to fail. If the source shows RSC-005 twice, the copy may show it at most twice.
      const int had = before.contains(code) ? before.at(code) : 0;
      EXPECT_LE(n, had) << code << "\nsource:\n" << src.output << "\nnormalized:\n" << copy.output;
    }
    EXPECT_LE(copy.fatals, src.fatals);
    const auto after = ErrorCodes(copy.output);
    for (const std::string& code : lost[i / 2]) {
      // Without the code in the source, its absence from the copy would prove nothing, so the book
      // itself is tested too.
      EXPECT_TRUE(before.contains(code)) << code << " not in the source:\n" << src.output;
      EXPECT_FALSE(after.contains(code)) << code << " kept:\n" << copy.output;
    }
  }
}

}  // namespace
}  // namespace tidemill::epub
