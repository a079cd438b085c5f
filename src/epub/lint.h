// The lint of an EPUB against the platform's web-reader rule set
// "vantyr-web-v1": missing package structure, encryption, unsafe file names,
// oversized spine documents, page-fixed CSS, scripts, remote resources, and a
// table of contents that does not lead into the spine. Also the first-chapter
// detection that the normaliser and the sidecar share.
//
// Pure functions; any number of lints may run at once. Every entry is read
// through kEntryReadLimit and the archive caps of ZipReader.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "epub/archive.h"
#include "epub/package.h"
#include "epub/report.h"

namespace tidemill::epub {

// Lints the EPUB at `path`. Never fails: a file that cannot be opened or
// parsed gives a fatal report with "parse_error" (and "missing_container"
// when the archive has no container).
// Once `ctx` ends, no further entry is scanned and the report says so
// ("parse_error": "EPUB work stopped").
Report LintFile(const std::string& path, const Context& ctx = Context::Background());

// The report of LintFile(book.path) for a book already parsed from that file
// whose entries, read whole and stored in the byte order of their names (as
// writeDeterministicEPUB writes them), are `contents`: nothing is read again.
Report lintParsed(const Book& book, const FileMap& contents, const Context& ctx = Context::Background());
// The same for a book whose entries were read whole from book.path, with
// `order` naming every entry of `contents` once, in archive order: the report
// of LintFile(book.path).
Report lintParsed(const Book& book, const FileMap& contents, const std::vector<std::string>& order,
                  const Context& ctx = Context::Background());

// Archive path of the first chapter: the bodymatter landmark, else the first
// table-of-contents entry that is not front matter, else the first linear
// spine item; empty when none.
std::string chapterOneHref(const Book& book);

// Whether a lower-cased, trimmed table-of-contents title names front matter
// (cover, title page, copyright, contents, preface, ...).
bool isFrontMatterLabel(std::string_view label);

// Calls visit on every item in pre-order: an item, its children, then its
// next sibling.
void walkToc(const std::vector<TocItem>& items, const std::function<void(const TocItem&)>& visit);

// Every element id (id="...") in a markup document.
std::set<std::string> collectIDs(std::string_view content);

}  // namespace tidemill::epub
