// The steps of the EPUB normaliser, each a pure function of the file map
// (archive entry name to content) or of text. NormalizeFile runs them in
// order; they are declared here so each can be tested on its own. Pure
// functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "epub/archive.h"
#include "epub/package.h"

namespace tidemill::epub {

// Old entry name to new entry name, one pair for every name of a file map.
using RenameMap = std::map<std::string, std::string>;

inline constexpr std::string_view kBaseStylesheetPath = "OEBPS/Styles/vantyr-base.css";
inline constexpr std::string_view kBaseStylesheet =
    "img, svg, video { max-width: 100%; height: auto; }\nhtml, body { overflow: visible; }\n";

// A file name with every run of characters other than letters and digits
// of any script, "-", "." and "_" turned into one "-", no leading or
// trailing "-", "file" for an empty stem, and the extension lower-cased.
std::string safeBaseName(std::string_view name);

// Safe, distinct new names: "mimetype" and META-INF/ names stay; a base name
// with other characters than A-Z a-z 0-9 . _ - goes through safeBaseName; a
// clash gets "-2", "-3", ... before the extension. Names that need no change
// are placed first (in byte order), so they keep their names when they can.
RenameMap buildRenameMap(const FileMap& files);

// @page rules removed, overflow: hidden turned into overflow: visible.
std::string sanitizeCSS(std::string_view css);
// Script elements (with their content, or self-closing) removed.
std::string stripScripts(std::string_view markup);

// XHTML markup without the elements that embed a remote resource (a src,
// or an SVG image's href, naming an http or https address), each removed
// with its content: a copy is to load nothing from elsewhere, and a
// reference turned into "#" would name the document itself as the image or
// the sound. An audio or video element goes when it names a remote source
// and no local one; with a local one, only its remote sources go.
std::string dropRemoteEmbeds(std::string_view markup);

// A stylesheet that loads nothing from elsewhere: an @import of an http or
// https address is removed, an @font-face keeps only its local sources (and
// goes when it has none), and any other url() of such an address becomes
// "none".
std::string dropRemoteStyles(std::string_view css);
// The same for the style elements and style attributes of XHTML markup.
std::string dropRemoteStyleMarkup(std::string_view markup);

// The file map under its new names (contents moved, not copied).
FileMap applyRenames(FileMap files, const RenameMap& renames);

// Rewrites href, src and xlink:href values and url() references of the
// markup, SVG, package, NCX and stylesheet files (already under their new
// names) to the new names, relative to each file's new folder. New references
// are percent-encoded where a URL needs it and, in markup, XML-escaped.
// Stops early, leaving files half rewritten, once `ctx` ends.
void rewritePackageHrefs(FileMap& files, const RenameMap& renames, const Context& ctx = Context::Background());

// Points the full-path of META-INF/container.xml at the package document's
// new name when the package document was renamed.
void rewriteContainerPath(FileMap& files, const RenameMap& renames);

// True for a reference that names no archive entry: empty, a bare fragment,
// mailto:, data:, javascript:, http:// or https://.
bool skipHrefRewrite(std::string_view value);

// The reference from folder `from_dir` to archive path `target`.
std::string zipRel(std::string_view from_dir, std::string_view target);

// The new path of an href: its exact old name's new name, else that of an
// old name that hrefsMatch it, else the path itself.
std::string remapPath(std::string_view href, const RenameMap& renames);
std::vector<SpineItem> remapSpine(const std::vector<SpineItem>& spine, const RenameMap& renames);

// Adds the base stylesheet and links it from every markup document of the
// (remapped) spine.
void injectBaseStylesheet(FileMap& files, const std::vector<SpineItem>& spine);

// Adds a landmarks nav to the navigation document when it has none, or
// writes a minimal navigation document when the book has none. Only spine
// documents become landmarks; an EPUB 2 book gets nothing (its XHTML 1.1 has
// no nav element). Returns the path of a navigation document it created,
// else empty.
std::string ensureLandmarks(FileMap& files, const Book& book, const RenameMap& renames);

std::string minimalNav(std::string_view body_rel, std::string_view cover_rel);

// Declares the base stylesheet and a created navigation document in the
// package document's manifest, so the copy lists every file it holds.
void declareAddedFiles(FileMap& files, const Book& book, const RenameMap& renames, std::string_view new_nav);

// Removes the manifest items of remote resources that no file of the copy
// names any more (an address named with a query or more after it counts as
// named) and nothing else in the package document refers to by id. The
// addresses and values are gathered once, so the step is linear in the copy.
void dropUnusedRemoteItems(FileMap& files, const Book& book, const RenameMap& renames);

// Drops the "scripted" manifest property of documents left with no script
// or event handler, and "remote-resources" of those left with no reference
// to an http or https address, as a property that names nothing is an error.
void dropStaleProperties(FileMap& files, const Book& book, const RenameMap& renames);

}  // namespace tidemill::epub
