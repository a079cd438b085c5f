// Test books made at test time; used by both the reader/lint tests and the
// normaliser tests. See fixtures.h.
#include "epub/fixtures.h"

#include <zlib.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/test_paths.h"

namespace tidemill::epub::testing {

namespace fs = std::filesystem;

namespace {

// PNG keeps its integers most significant byte first. The casts keep the low eight bits of each
// shift, so a width of 64 is written as 00 00 00 40.
void PutBE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length field counts `data` alone, while the CRC covers the type and the data, so both are
// joined in `body` first. `type` must hold at least four characters, as exactly four are read from
// it. IEND has no data: its length is 0 and its CRC is that of the four type bytes.
void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutBE32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An error from creating the folder is not reported by itself: the open then fails and leaves the
// stream in a failed state. The stream is closed before the check because buffered bytes may reach
// the disk only then, so a late write error is seen too.
Status WriteText(const fs::path& path, const std::string& data) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary);
  f << data;
  f.close();
  if (!f) return Fail("cannot write " + path.string());
  return Ok();
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands, so "100%" comes back unchanged.
    // The check also keeps std::stoi below from throwing. Decoded bytes are not scanned again:
    // "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}


// Debian's interpreter when it is there: a version manager's shim in front
// of it costs seconds per start on a busy machine.
std::string Python() {
  // With an error code passed in, exists() returns false on a failed lookup instead of throwing,
  // and the bare name is used.
  std::error_code ec;
  return fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

// A folder name unique within this process, for work files.
std::string UniqueSuffix() {
  // The process id keeps parallel test programs apart, and the atomic counter keeps calls and
  // threads within one program apart: "4711-0", then "4711-1".
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string MakePNG(int width, int height, uint32_t rgb) {
  // Holds the unpacked scanlines, one filter byte and then three bytes per pixel: 64 x 96 pixels
  // make 96 * (1 + 3 * 64) = 18,528 bytes.
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < width; ++x) {
      // Red, green, blue: 0x3366cc gives 33 66 cc. The top byte of `rgb` is ignored.
      raw.push_back(static_cast<char>(rgb >> 16));
      raw.push_back(static_cast<char>(rgb >> 8));
      raw.push_back(static_cast<char>(rgb));
    }
  }
  // `len` goes in as the room available, which compressBound makes enough for the worst case, and
  // comes back as the bytes really used. Without the resize below, IDAT would carry trailing zero
  // bytes.
  uLongf len = compressBound(raw.size());
  std::string packed(len, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed.resize(len);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(width));
  PutBE32(ihdr, static_cast<uint32_t>(height));
  // The length is given because the literal holds zero bytes, at the first of which a plain
  // conversion to a string would stop.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
  PngChunk(png, "IHDR", ihdr);
  PngChunk(png, "IDAT", packed);
  PngChunk(png, "IEND", "");
  return png;
}

// The text depends on the arguments alone, so the same call gives the same chapters in every run.
// A count of zero or less gives an empty list.
std::vector<Chapter> MakeChapters(int count, int paragraphs) {
  static const char* kFiller =
      "The tide came in over the mill race while the miller counted sacks of grain by lantern light, "
      "and the wheel turned slowly in the dark water. Nobody in the village remembered a winter so long, "
      "nor a spring that arrived so suddenly, all at once, with blossom on every branch and mud on every "
      "road. She wrote it all down in the ledger: the weights, the prices, the names of those who paid "
      "late and those who never paid at all, and the weather, always the weather. ";
  std::vector<Chapter> out;
  for (int i = 1; i <= count; ++i) {
    Chapter c;
    c.title = "Chapter " + std::to_string(i);
    std::string md;
    for (int p = 0; p < paragraphs; ++p) {
      // The heading goes before the middle paragraph, counted from 0: with three paragraphs
      // chapter 1 gets "## Part 1.1" before its second one, and with a single paragraph the
      // heading comes first. With no paragraphs the loop never runs, so there is no heading
      // either.
      if (p == paragraphs / 2) md += "## Part " + std::to_string(i) + "." + std::to_string(p) + "\n\n";
      md += kFiller;
      // The filler ends in a blank, so this runs on in the same paragraph. The emphasis and the
      // bare ampersand give the converter markup to make and a character to escape, and the
      // numbers make every paragraph distinct.
      md += "*Entry " + std::to_string(i) + "-" + std::to_string(p) + "* & more.\n\n";
    }
    c.markdown = md;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  ProcessOptions opts;
  opts.program = program;
  opts.args = args;
  opts.dir = dir;
  opts.env = env;
  // Both streams are captured but used differently: standard output is the result on success,
  // while standard error is used only in the message of a failed run.
  opts.out.capture = true;
  opts.err.capture = true;
  auto proc = Process::Start(Context::Background(), std::move(opts));
  if (!proc) return Fail(proc.error());
  auto st = (*proc)->Wait();
  if (!st) return Fail(Error::Wrap(program + " failed (" + (*proc)->stderr_text() + ")", st.error()));
  return (*proc)->stdout_text();
}

Result<fs::path> MakePandocEPUB(const fs::path& out, const PandocBook& book) {
  // The work folder sits in the output's folder, so creating it creates that folder as well,
  // before pandoc has to write there.
  fs::path work = out.parent_path() / ("pandoc-work-" + UniqueSuffix());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return Fail("create " + work.string() + ": " + ec.message());

  // pandoc is started with the work folder as its directory, so the output path is made absolute
  // to keep it from being taken relative to that folder.
  std::vector<std::string> args = {"--from", "markdown", "--to", book.epub2 ? "epub2" : "epub3", "--output",
                                   fs::absolute(out).string()};
  args.push_back("--metadata=title:" + book.title);
  args.push_back("--metadata=author:" + book.author);
  args.push_back("--metadata=lang:" + book.language);
  args.push_back("--metadata=identifier:" + book.identifier);
  if (book.cover) {
    if (auto st = WriteText(work / "cover.png", MakePNG(64, 96)); !st) return Fail(st.error());
    args.push_back("--epub-cover-image=" + (work / "cover.png").string());
  }
  // Files are numbered from 1 and passed in list order, which is the order in which pandoc joins
  // them into the book. The blank line after the title ends the heading before the chapter's own
  // Markdown begins.
  for (size_t i = 0; i < book.chapters.size(); ++i) {
    std::string name = "ch" + std::to_string(i + 1) + ".md";
    std::string md = "# " + book.chapters[i].title + "\n\n" + book.chapters[i].markdown;
    if (auto st = WriteText(work / name, md); !st) return Fail(st.error());
    args.push_back((work / name).string());
  }
  // The result is looked at only after the work folder is removed, so a failed pandoc run is
  // cleaned up as well. An error from the removal itself does not fail the book.
  auto run = RunTool("pandoc", args, work, {{"SOURCE_DATE_EPOCH", "0"}});
  fs::remove_all(work, ec);
  if (!run) return Fail(run.error());
  return out;
}

// Hands the job to make_zip.py through files: one data file per entry and a recipe.json that lists
// them in order. Paths in the recipe are absolute, so they do not depend on the script's current
// folder.
Result<fs::path> WriteZip(const fs::path& out, const std::vector<RawEntry>& entries) {
  fs::path work = fs::absolute(out).parent_path() / ("zip-work-" + UniqueSuffix());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return Fail("create " + work.string() + ": " + ec.message());
  nlohmann::json recipe;
  recipe["out"] = fs::absolute(out).string();
  recipe["entries"] = nlohmann::json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Data files are named by index, not by entry name: a name such as "../x" would leave the work
    // folder, and two entries with the same name would overwrite each other.
    fs::path data = work / ("entry-" + std::to_string(i));
    if (auto st = WriteText(data, e.data); !st) return Fail(st.error());
    nlohmann::json j;
    // Names may be any bytes; JSON carries them as UTF-8 text.
    j["name"] = e.name;
    j["file"] = data.string();
    j["deflate"] = e.deflate;
    // Passed on as a count, so the zero bytes are never written to the work folder.
    j["zeros"] = e.zeros;
    // The key is left out when no size was set, which keeps a declared size of 0 distinct from
    // none at all.
    if (e.declared_size) j["declared_size"] = *e.declared_size;
    recipe["entries"].push_back(j);
  }
  if (auto st = WriteText(work / "recipe.json", recipe.dump()); !st) return Fail(st.error());
  auto run = RunTool(Python(), {(tidemill::testing::SourceDir() / "tests/epub/make_zip.py").string(),
                                 (work / "recipe.json").string()});
  fs::remove_all(work, ec);
  if (!run) return Fail(run.error());
  return out;
}

// Only the title is escaped. `body` and `head_extra` are inserted as they are, so the caller must
// pass well-formed markup with its text already escaped.
std::string Xhtml(const std::string& title, const std::string& body, const std::string& head_extra) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE html>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"en\" "
         "xml:lang=\"en\">\n"
         "<head>\n<meta charset=\"utf-8\"/>\n<title>" +
         str::XmlEscape(title) + "</title>\n" + head_extra + "</head>\n<body>\n" + body + "\n</body>\n</html>\n";
}

std::string NavXhtml(const std::vector<std::pair<std::string, std::string>>& links, bool landmarks,
                     const std::string& toc_href) {
  std::string body = "<nav epub:type=\"toc\" id=\"toc\"><h1>Contents</h1><ol>\n";
  for (const auto& [href, title] : links) {
    body += "<li><a href=\"" + str::XmlEscape(href) + "\">" + str::XmlEscape(title) + "</a></li>\n";
  }
  body += "</ol></nav>\n";
  // The bodymatter landmark needs a first link, and front() on an empty list is undefined. With no
  // links the landmarks are therefore left out even when asked for.
  if (landmarks && !links.empty()) {
    body += "<nav epub:type=\"landmarks\" hidden=\"hidden\"><ol>\n";
    body += "<li><a epub:type=\"toc\" href=\"" + str::XmlEscape(toc_href) + "\">Contents</a></li>\n";
    body += "<li><a epub:type=\"bodymatter\" href=\"" + str::XmlEscape(links.front().first) + "\">Start</a></li>\n";
    body += "</ol></nav>";
  }
  return Xhtml("Contents", body);
}

// The items refer to one another by hand-written paths, so a changed href or id must be followed
// up in the others. Manifest hrefs are relative to the package document, chapter links to Text/,
// hence the "../" there. List order is also reading order: nav, ch1, ch2.
HandBook SimpleHandBook() {
  HandBook b;
  b.items.push_back({.id = "nav",
                     .href = "nav.xhtml",
                     .properties = "nav",
                     .content = NavXhtml({{"Text/ch1.xhtml", "One"}, {"Text/ch2.xhtml#part", "Two"}}),
                     // In the spine, as its landmarks link to it.
                     .in_spine = true});
  b.items.push_back({.id = "css", .href = "Styles/book.css", .media_type = "text/css",
                     .content = "body { margin: 1em; }\nh1 { font-size: 1.4em; }\n"});
  const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"../Styles/book.css\"/>\n";
  b.items.push_back({.id = "ch1",
                     .href = "Text/ch1.xhtml",
                     .content = Xhtml("One", "<h1 id=\"one\">One</h1>\n<p>First <a href=\"ch2.xhtml#part\">next</a>.</p>\n"
                                             "<p><img src=\"../Images/cover.png\" alt=\"cover\"/></p>",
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

// Turns the description into archive entries: mimetype, container, package document, items, then
// the extras. Nothing is checked for consistency, so a test can drop a part, repeat a name or let
// a manifest href disagree with its entry and still get an archive.
std::vector<RawEntry> Entries(const HandBook& book) {
  std::vector<RawEntry> out;
  // EPUB wants this entry first and stored, so that its text can be read at a fixed place near the
  // start of the archive.
  if (book.mimetype) out.push_back({.name = "mimetype", .data = "application/epub+zip", .deflate = false});
  if (book.container) {
    out.push_back({.name = "META-INF/container.xml",
                   .data = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
                           "  <rootfiles>\n    <rootfile full-path=\"" +
                           str::XmlEscape(book.opf_path) +
                           "\" media-type=\"application/oebps-package+xml\"/>\n  </rootfiles>\n</container>\n"});
  }
  std::string opf_dir;
  // The slash is kept, so "OEBPS/content.opf" gives "OEBPS/". A package document at the root gives
  // an empty folder, and the items land at the root too.
  if (auto slash = book.opf_path.rfind('/'); slash != std::string::npos) opf_dir = book.opf_path.substr(0, slash + 1);

  std::string manifest, spine;
  // One pass fills both lists in item order. Remote items are listed here as well; only the loop
  // over entries further down skips them.
  for (const auto& it : book.items) {
    manifest += "    <item id=\"" + str::XmlEscape(it.id) + "\" href=\"" + str::XmlEscape(it.href) + "\" media-type=\"" +
                str::XmlEscape(it.media_type) + "\"";
    if (!it.properties.empty()) manifest += " properties=\"" + str::XmlEscape(it.properties) + "\"";
    manifest += "/>\n";
    if (it.in_spine) spine += "    <itemref idref=\"" + str::XmlEscape(it.id) + "\"/>\n";
  }
  std::string opf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"uid\">\n"
                    "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
                    "    <dc:identifier id=\"uid\">" +
                    str::XmlEscape(book.identifier) + "</dc:identifier>\n    <dc:title>" + str::XmlEscape(book.title) +
                    "</dc:title>\n    <dc:creator>" + str::XmlEscape(book.creator) + "</dc:creator>\n    <dc:language>" +
                    str::XmlEscape(book.language) +
                    "</dc:language>\n    <meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta>\n"
                    "  </metadata>\n  <manifest>\n" +
                    manifest + "  </manifest>\n  <spine>\n" + spine + "  </spine>\n</package>\n";
  out.push_back({.name = book.opf_path, .data = opf});
  for (const auto& it : book.items) {
    // A remote resource is declared, not held.
    if (it.href.starts_with("http://") || it.href.starts_with("https://")) continue;
    // An href of "Text/my%20ch.xhtml" becomes "OEBPS/Text/my ch.xhtml": the manifest holds a URL,
    // the archive a plain name. An explicit `entry` is used as it stands, without the folder.
    std::string name = it.entry.empty() ? opf_dir + PercentDecode(it.href) : it.entry;
    // PNG data is already deflated inside, so packing it again would gain next to nothing.
    out.push_back({.name = name, .data = it.content, .deflate = it.media_type != "image/png"});
  }
  out.insert(out.end(), book.extra.begin(), book.extra.end());
  return out;
}

namespace {

// Zip fields are least significant byte first: 0x04034b50 in four bytes gives 50 4b 03 04, which
// starts with "PK". Higher bytes that do not fit are dropped without an error, so callers must
// keep values within the field.
void PutLe(std::string& to, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) to.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes an archive entry by entry, straight to its file: local header,
// data, and at the end the directory with the 64-bit end records once it
// holds more than 65,535 entries. Sizes stay below 4 GiB.
class DirectZip {
 public:
  // A failed open is not reported here; it leaves the stream failed, and Finish returns the error.
  explicit DirectZip(const fs::path& out) : file_(out, std::ios::binary | std::ios::trunc) {}

  // CRC and sizes go into the header ahead of the data, so the caller must know them beforehand.
  // `write_data` must write exactly `compressed` bytes through Write: the offset advances by that
  // number, not by what was written, and a difference would misplace all later entries and the
  // directory.
  void Add(const std::string& name, uint16_t method, uint32_t crc, uint64_t compressed, uint64_t size,
           const std::function<void()>& write_data) {
    std::string h;
    PutLe(h, 0x04034b50, 4);
    PutLe(h, 20, 2);
    PutLe(h, 0, 2);
    PutLe(h, method, 2);
    PutLe(h, 0, 2);     // time
    PutLe(h, 0x21, 2);  // 1980-01-01
    PutLe(h, crc, 4);
    PutLe(h, compressed, 4);
    PutLe(h, size, 4);
    PutLe(h, name.size(), 2);
    PutLe(h, 0, 2);
    h += name;
    Write(h);
    write_data();
    PutLe(central_, 0x02014b50, 4);
    PutLe(central_, 20, 2);
    PutLe(central_, 20, 2);
    PutLe(central_, 0, 2);
    PutLe(central_, method, 2);
    PutLe(central_, 0, 2);
    PutLe(central_, 0x21, 2);
    PutLe(central_, crc, 4);
    PutLe(central_, compressed, 4);
    PutLe(central_, size, 4);
    PutLe(central_, name.size(), 2);
    PutLe(central_, 0, 2);  // extra field
    PutLe(central_, 0, 2);  // comment
    PutLe(central_, 0, 2);  // disk
    PutLe(central_, 0, 2);  // internal attributes
    PutLe(central_, 0, 4);  // external attributes
    // Must come before `offset_` is advanced below, as it still points at this entry's local
    // header. An empty entry "e/0" takes 30 + 3 bytes, so the one after it starts at 33.
    PutLe(central_, offset_, 4);
    central_ += name;
    offset_ += h.size() + compressed;
    ++count_;
  }
  // Public so that the callbacks given to Add can send their data. It leaves `offset_` alone; Add
  // does the counting.
  void Write(std::string_view bytes) { file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }

  // To be called once, after the last Add: `offset_` is then the place where the directory starts.
  Status Finish(const fs::path& out) {
    Write(central_);
    std::string end;
    // The plain end record has 16 bits for the count: 65,535 entries still fit, 65,536 need the
    // 64-bit records.
    const bool wide = count_ > 0xFFFF;
    if (wide) {
      PutLe(end, 0x06064b50, 4);
      // The whole record is 56 bytes; the signature and this field, 12 bytes together, are not
      // counted.
      PutLe(end, 44, 8);  // size of the rest of this record
      PutLe(end, 45, 2);
      PutLe(end, 45, 2);
      PutLe(end, 0, 4);
      PutLe(end, 0, 4);
      PutLe(end, count_, 8);
      PutLe(end, count_, 8);
      PutLe(end, central_.size(), 8);
      PutLe(end, offset_, 8);
      // The locator, which readers find right before the plain end record. It points at the 64-bit
      // record, which begins where the directory ends.
      PutLe(end, 0x07064b50, 4);
      PutLe(end, 0, 4);
      PutLe(end, offset_ + central_.size(), 8);
      PutLe(end, 1, 4);
    }
    PutLe(end, 0x06054b50, 4);
    PutLe(end, 0, 2);
    PutLe(end, 0, 2);
    // In the wide case the full 16 bits tell a reader to take the count from the 64-bit record.
    // Directory size and offset still fit their 32 bits and are given as they are.
    PutLe(end, wide ? 0xFFFF : count_, 2);
    PutLe(end, wide ? 0xFFFF : count_, 2);
    PutLe(end, central_.size(), 4);
    PutLe(end, offset_, 4);
    PutLe(end, 0, 2);
    Write(end);
    // Closing flushes the last bytes, so the check after it covers every write since the file was
    // opened.
    file_.close();
    if (!file_) return Fail("cannot write " + out.string());
    return Ok();
  }

 private:
  std::ofstream file_;
  // The directory can be written only after all data, so it grows in memory by 46 bytes plus the
  // name per entry: about 54 MB for a million short names.
  std::string central_;
  uint64_t offset_ = 0;
  uint64_t count_ = 0;
};

// Raw deflate of `data` ending with a full flush (`last`: with the final
// block instead): pieces so made, one after another, form one stream.
std::string DeflatePiece(std::string_view data, bool last) {
  z_stream zs{};
  // Negative window bits give raw deflate without the zlib header and checksum, which is the form
  // zip entries hold.
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is meant for a stream finished in one call; the extra 16 bytes leave room for the
  // flush marker. The single deflate call below relies on all output fitting.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A full flush ends on a byte boundary and forgets earlier input, so a piece never refers back
  // to the one before it. That is what lets the same packed piece be repeated any number of times.
  deflate(&zs, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

Result<fs::path> WriteZipQuickly(const fs::path& out, const std::vector<RawEntry>& entries) {
  constexpr uint64_t kChunk = 1 << 20;
  const std::string zero_chunk(kChunk, '\0');
  const std::string packed_chunk = DeflatePiece(zero_chunk, false);
  const uint32_t chunk_crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(zero_chunk.data()), kChunk));
  DirectZip zip(out);
  for (const RawEntry& e : entries) {
    if (e.declared_size) return Fail("WriteZipQuickly writes no lying sizes: " + e.name);
    const uint64_t size = e.data.size() + e.zeros;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    // Zeros are split into whole MiB and a remainder: 2,621,440 of them give 2 chunks and a rest
    // of 524,288.
    const uint64_t chunks = e.zeros / kChunk;
    const std::string rest(e.zeros % kChunk, '\0');
    // crc32_combine works out the checksum of joined pieces from their checksums and the second
    // one's length, without reading the bytes again. The order must match the writing below: data,
    // chunks, rest. An empty rest leaves the value unchanged.
    for (uint64_t i = 0; i < chunks; ++i) crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(kChunk));
    crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())),
                        static_cast<z_off_t>(rest.size()));
    if (!e.deflate) {
      // Stored data takes its own size, hence `size` twice. The callback captures locals by
      // reference, which holds because Add runs it before returning.
      zip.Add(e.name, 0, static_cast<uint32_t>(crc), size, size, [&] {
        zip.Write(e.data);
        for (uint64_t i = 0; i < chunks; ++i) zip.Write(zero_chunk);
        zip.Write(rest);
      });
      continue;
    }
    const std::string head = DeflatePiece(e.data, false);
    // Made even when `rest` is empty, because this piece carries the final block without which the
    // stream would not end.
    const std::string tail = DeflatePiece(rest, true);
    // Added up before anything is written, as the local header needs it. `packed_chunk` counts
    // once per whole MiB though it is held only once.
    const uint64_t compressed = head.size() + chunks * packed_chunk.size() + tail.size();
    zip.Add(e.name, 8, static_cast<uint32_t>(crc), compressed, size, [&] {
      zip.Write(head);
      for (uint64_t i = 0; i < chunks; ++i) zip.Write(packed_chunk);
      zip.Write(tail);
    });
  }
  if (auto st = zip.Finish(out); !st) return Fail(st.error());
  return out;
}

Result<fs::path> WriteEmptyEntriesZip(const fs::path& out, uint64_t count) {
  DirectZip zip(out);
  // Zero is also the CRC-32 of empty data, so these headers are correct. A count of 0 gives an
  // archive with just the end record.
  for (uint64_t i = 0; i < count; ++i) zip.Add("e/" + std::to_string(i), 0, 0, 0, 0, [] {});
  if (auto st = zip.Finish(out); !st) return Fail(st.error());
  return out;
}

std::vector<RawEntry> ZipBombEntries(const std::string& name, uint64_t bytes) {
  auto entries = Entries(SimpleHandBook());
  // The entry goes in after the package's own and is not listed in the manifest. Its zeros are
  // just a number here; whoever writes the archive produces them.
  entries.push_back({.name = name, .data = "", .deflate = true, .zeros = bytes});
  return entries;
}

Result<std::string> PythonZipCheck(const fs::path& archive) {
  // The script sees the archive as sys.argv[1]. An exception in it, such as a bad CRC raised by
  // read(), ends Python with an error status, and RunTool then returns its traceback as the error.
  static const char* kScript = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        data = z.read(i)  # raises on a bad CRC
        ok = zlib.crc32(data) & 0xffffffff == i.CRC and len(data) == i.file_size
        print("%s\t%d\t%d\t%s" % (i.filename, i.compress_type, i.file_size, "OK" if ok else "BAD"))
    bad = z.testzip()
    print("testzip:", "OK" if bad is None else bad)
)";
  return RunTool(Python(), {"-c", kScript, archive.string()});
}

Result<std::vector<EpubcheckCount>> RunEpubcheck(const std::vector<fs::path>& books) {
  ProcessOptions opts;
  opts.program = "java";
  opts.args = {"-cp", "/usr/share/java/epubcheck.jar",
               (tidemill::testing::SourceDir() / "tests/epub/EpubcheckBatch.java").string()};
  for (const auto& b : books) opts.args.push_back(b.string());
  // Error output is merged into standard output, so the failure messages below can quote both from
  // one text.
  opts.combine_output = true;
  opts.out.capture = true;
  auto proc = Process::Start(Context::Background(), std::move(opts));
  if (!proc) return Fail(proc.error());
  auto st = (*proc)->Wait();
  const std::string& text = (*proc)->stdout_text();
  if (!st) return Fail(Error::Wrap("epubcheck: " + text.substr(0, 2000), st.error()));

  std::vector<EpubcheckCount> out;
  for (const auto& b : books) {
    // The line break after the path keeps one book from matching another whose path merely begins
    // the same way.
    const std::string open = "=== " + b.string() + "\n";
    const auto start = text.find(open);
    // A missing start makes `end` npos as well, so the single check below covers a missing start
    // and a missing end.
    const auto end = start == std::string::npos ? start : text.find("=== end", start);
    if (end == std::string::npos) return Fail("epubcheck gave no report for " + b.string() + ": " + text.substr(0, 2000));
    EpubcheckCount c;
    c.output = text.substr(start + open.size(), end - start - open.size());
    // The summary line reads "Messages: F fatals / E errors / W warnings / I infos".
    const auto at = c.output.rfind("Messages:");
    if (at == std::string::npos) return Fail("epubcheck gave no summary for " + b.string() + ": " + c.output);
    // Skips the 9 characters of "Messages:". From "0 fatals / 2 errors / ..." the reads take 0,
    // "fatals", "/" and 2; warnings and infos are left unread.
    std::istringstream in(c.output.substr(at + 9));
    std::string word, slash;
    if (!(in >> c.fatals >> word >> slash >> c.errors)) return Fail("epubcheck summary unreadable: " + c.output);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tidemill::epub::testing
