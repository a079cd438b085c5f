// Small hand-made books of the reader and lint tests, built here from the
// shared fixture primitives so that their exact content is under these
// tests' control.
#pragma once

#include <string>

#include "epub/fixtures.h"

namespace tidemill::epub::testing {

// Index of the items of CleanBook.
enum CleanBookItem { kNavItem = 0, kCssItem = 1, kCh1Item = 2, kCh2Item = 3, kCoverItem = 4 };

inline std::string NavDoc(const std::string& toc_items, const std::string& landmark_items) {
  std::string body = "<nav epub:type=\"toc\" id=\"toc\"><h1>Contents</h1><ol>" + toc_items + "</ol></nav>\n";
  if (!landmark_items.empty()) body += "<nav epub:type=\"landmarks\" hidden=\"\"><ol>" + landmark_items + "</ol></nav>";
  return Xhtml("Contents", body);
}

inline std::string TocLi(const std::string& href, const std::string& title) {
  return "<li><a href=\"" + href + "\">" + title + "</a></li>";
}

inline std::string LandmarkLi(const std::string& type, const std::string& href) {
  return "<li><a epub:type=\"" + type + "\" href=\"" + href + "\">" + type + "</a></li>";
}

inline std::string AllLandmarks() {
  return LandmarkLi("cover", "Images/cover.png") + LandmarkLi("toc", "nav.xhtml") +
         LandmarkLi("bodymatter", "Text/ch1.xhtml");
}

// A book that passes every rule: OEBPS/ holds the navigation document (toc
// and all three landmarks), a stylesheet, two chapters in the spine and a
// cover image.
inline HandBook CleanBook() {
  HandBook b;
  b.items.push_back({.id = "nav",
                     .href = "nav.xhtml",
                     .properties = "nav",
                     .content = NavDoc(TocLi("Text/ch1.xhtml", "One") + TocLi("Text/ch2.xhtml#part", "Two"),
                                       AllLandmarks())});
  b.items.push_back({.id = "css", .href = "Styles/book.css", .media_type = "text/css",
                     .content = "body { margin: 1em; }\nh1 { font-size: 1.4em; }\n"});
  const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"../Styles/book.css\"/>\n";
  b.items.push_back({.id = "ch1",
                     .href = "Text/ch1.xhtml",
                     .content = Xhtml("One", "<h1 id=\"one\">One</h1>\n<p><img src=\"../Images/cover.png\" alt=\"\"/></p>",
                                      link),
                     .in_spine = true});
  b.items.push_back({.id = "ch2",
                     .href = "Text/ch2.xhtml",
                     .content = Xhtml("Two", "<h1 id=\"two\">Two</h1>\n<p id=\"part\">Second.</p>", link),
                     .in_spine = true});
  b.items.push_back({.id = "cover",
                     .href = "Images/cover.png",
                     .media_type = "image/png",
                     .properties = "cover-image",
                     .content = MakePNG(16, 24)});
  return b;
}

}  // namespace tidemill::epub::testing
