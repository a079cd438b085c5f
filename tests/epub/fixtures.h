// Test books made at test time, shared by the reader, lint and normaliser
// tests (no book file lives in the repository):
//  - real EPUBs written by pandoc from generated Markdown chapters, with a
//    cover image made here (MakePandocEPUB);
//  - hand-shaped archives written by Python's zipfile from a list of entries,
//    for what pandoc never makes: unsafe names, a DRM marker, a missing
//    container, huge entries and zip bombs (WriteZip, HandBook).
// The functions start child processes (pandoc, python3) and are safe to call
// from parallel test executables; each writes only below the folder it gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tidemill::epub::testing {

// A PNG image of width x height pixels in one colour (0xRRGGBB).
std::string MakePNG(int width, int height, uint32_t rgb = 0x3366cc);

// One chapter of a pandoc book: its first-level heading and the Markdown
// below it.
struct Chapter {
  std::string title;
  std::string markdown;
};

// `count` chapters titled "Chapter N", each with a second-level heading and
// `paragraphs` paragraphs of filler text (about 600 bytes each).
std::vector<Chapter> MakeChapters(int count, int paragraphs = 3);

struct PandocBook {
  std::string title = "A Test Book";
  std::string author = "Ann Author";
  std::string language = "en";
  // A fixed identifier and SOURCE_DATE_EPOCH=0 make pandoc's output the same
  // from run to run.
  std::string identifier = "urn:uuid:3b6a1c2e-52c4-4f3e-9d8e-0a1b2c3d4e5f";
  std::vector<Chapter> chapters = MakeChapters(3);
  bool cover = true;   // a generated PNG as the cover image
  bool epub2 = false;  // EPUB 2 (NCX only, no navigation document)
};

// Writes the book with pandoc to `out` (its folder is created) and returns
// `out`. Work files go into a folder beside it.
Result<std::filesystem::path> MakePandocEPUB(const std::filesystem::path& out, const PandocBook& book = {});

// One entry of a hand-shaped archive, written in list order.
struct RawEntry {
  std::string name{};  // as stored: backslashes, "./" and blanks kept
  std::string data{};
  bool deflate = true;
  // Zero bytes appended after `data`, streamed, so a bomb never sits in
  // memory here.
  uint64_t zeros = 0;
  // When set, the uncompressed size stored in the local and central headers
  // is rewritten afterwards: an archive that lies about what it holds.
  std::optional<uint32_t> declared_size{};
};

// Writes the entries with Python's zipfile to `out` and returns `out`.
Result<std::filesystem::path> WriteZip(const std::filesystem::path& out, const std::vector<RawEntry>& entries);

// The same archive as WriteZip gives for entries without a `declared_size`
// (with other compressed bytes), written here: zeros are deflated once per
// MiB and repeated, so gigabytes of them take a moment and little disk.
Result<std::filesystem::path> WriteZipQuickly(const std::filesystem::path& out, const std::vector<RawEntry>& entries);

// An archive of `count` empty stored entries named "e/N" (N in decimal),
// written here byte by byte so that a million entries take a moment; beyond
// 65,535 entries it ends with the zip format's 64-bit end records, as
// Python's zipfile writes them.
Result<std::filesystem::path> WriteEmptyEntriesZip(const std::filesystem::path& out, uint64_t count);

// A hand-written EPUB 3 package as a list of entries to adjust before
// WriteZip: mimetype, META-INF/container.xml naming `opf_path`, the package
// document and one entry per manifest item.
struct HandItem {
  std::string id{};
  std::string href{};  // as written in the manifest; an http(s) one gets no entry
  std::string media_type = "application/xhtml+xml";
  std::string properties{};
  std::string content{};
  bool in_spine = false;
  // Entry name; empty: the package document's folder joined with the
  // percent-decoded href.
  std::string entry{};
};

struct HandBook {
  std::string opf_path = "OEBPS/content.opf";
  std::string title = "Hand Book";
  std::string creator = "Ann Author";
  std::string language = "en";
  std::string identifier = "urn:uuid:8c1e4a52-6d0b-4e57-a1f3-2b9c7d5e6f10";
  std::vector<HandItem> items{};
  bool mimetype = true;  // a first "mimetype" entry
  bool container = true;
  std::vector<RawEntry> extra{};  // appended after the package's entries
};

// A small well-formed book: a navigation document with toc and landmarks,
// two chapters linking a stylesheet, a cover image, all under OEBPS/.
HandBook SimpleHandBook();

// An XHTML document with the given head and body markup.
std::string Xhtml(const std::string& title, const std::string& body, const std::string& head_extra = "");

// A navigation document whose toc lists the (href, title) pairs; with
// `landmarks`, also a landmarks nav with toc (linking `toc_href`) and
// bodymatter (the first link). The default "#toc" has no path, so readers
// keep no toc landmark from it; give the document's own name for one.
std::string NavXhtml(const std::vector<std::pair<std::string, std::string>>& links, bool landmarks = true,
                     const std::string& toc_href = "#toc");

std::vector<RawEntry> Entries(const HandBook& book);

// Entries that make a zip bomb of a valid-looking EPUB: the SimpleHandBook
// entries plus `name` holding `bytes` zero bytes (about 1000:1 compressed).
std::vector<RawEntry> ZipBombEntries(const std::string& name, uint64_t bytes);

// Runs a program with arguments (no shell); returns its standard output, or
// an error holding its exit status and standard error.
Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& dir = {},
                            const std::vector<std::pair<std::string, std::string>>& env = {});

// Python's zipfile view of an archive: "OK" lines per entry when every entry
// reads back with a correct CRC (testzip), else the error text.
Result<std::string> PythonZipCheck(const std::filesystem::path& archive);

// What epubcheck (the Debian jar) reports for one book.
struct EpubcheckCount {
  int fatals = 0;
  int errors = 0;
  std::string output{};
};

// Runs epubcheck over the books in one JVM (EpubcheckBatch.java), in order.
Result<std::vector<EpubcheckCount>> RunEpubcheck(const std::vector<std::filesystem::path>& books);

}  // namespace tidemill::epub::testing
