/*
 * Checks that writing a map of files as an EPUB gives a valid archive whose bytes depend only on
 * the map. The tests write into a temporary folder and read the result back in up to three ways:
 * by walking the raw headers here, through the project's own ZipReader, and through Python, so
 * that an error shared by writer and reader can still show. The writer supplies the "mimetype"
 * entry, so an archive holds one entry more than a map that lacks it. The remaining tests cover
 * failures: bad destinations, too many entries, a cancelled context and writing after Close.
 */
#include "epub/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "epub/fixtures.h"
#include "epub/zip_reader.h"
#include "support/test_paths.h"

namespace tidemill::epub {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;

// Zip numbers are little-endian: the bytes 21 EC give 0xEC21. The casts matter because char may be
// signed, and a byte such as 0xEC would then spread its sign over the upper bits. Nothing checks
// the range, so at + 1 must lie inside b.
uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t Get32(const std::string& b, size_t at) {
  // The low half comes first: 50 4B 03 04 gives 0x4B50 and 0x0403, together 0x04034B50. The high
  // half is widened before the shift so that values from 0x8000 up do not overflow an int.
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}

// One entry as both headers and the data descriptor describe it.
struct Parsed {
  std::string name;
  uint16_t version_needed = 0, flags = 0, method = 0, time = 0, date = 0;
  // These stay zero in archives from this writer, since the real values follow the data in the
  // descriptor and are repeated in the central directory.
  uint32_t local_crc = 0, local_csize = 0, local_usize = 0;
  std::string local_extra;
  std::string data;  // compressed bytes
  uint32_t dd_sig = 0, dd_crc = 0, dd_csize = 0, dd_usize = 0;
  // central directory
  uint16_t made_by = 0, c_version = 0, c_flags = 0, c_method = 0, c_time = 0, c_date = 0;
  // c_offset leads from the central directory to the entry's local header.
  uint32_t c_crc = 0, c_csize = 0, c_usize = 0, c_offset = 0, c_external = 0;
  uint16_t c_internal = 0, c_comment = 0;
  std::string c_extra;
};

// Walks the archive by its own structure: the end record, the central
// directory, then each local header, its data and its data descriptor.
std::vector<Parsed> ParseArchive(const std::string& b) {
  std::vector<Parsed> out;
  // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
  // returning a vector does not allow. A failed check is recorded and the walk goes on.
  EXPECT_GE(b.size(), 22u);
  // The end record is 22 bytes long when no comment follows it, so it is looked for only there.
  // The comment length is then checked to be zero.
  size_t end = b.size() - 22;
  EXPECT_EQ(Get32(b, end), 0x06054b50u);
  EXPECT_EQ(Get16(b, end + 20), 0) << "archive comment";
  const uint16_t count = Get16(b, end + 10);
  size_t pos = Get32(b, end + 16);
  for (uint16_t i = 0; i < count; ++i) {
    Parsed p;
    EXPECT_EQ(Get32(b, pos), 0x02014b50u);
    p.made_by = Get16(b, pos + 4);
    p.c_version = Get16(b, pos + 6);
    p.c_flags = Get16(b, pos + 8);
    p.c_method = Get16(b, pos + 10);
    p.c_time = Get16(b, pos + 12);
    p.c_date = Get16(b, pos + 14);
    p.c_crc = Get32(b, pos + 16);
    p.c_csize = Get32(b, pos + 20);
    p.c_usize = Get32(b, pos + 24);
    const uint16_t nlen = Get16(b, pos + 28), xlen = Get16(b, pos + 30);
    p.c_comment = Get16(b, pos + 32);
    p.c_internal = Get16(b, pos + 36);
    p.c_external = Get32(b, pos + 38);
    p.c_offset = Get32(b, pos + 42);
    p.name = b.substr(pos + 46, nlen);
    p.c_extra = b.substr(pos + 46 + nlen, xlen);
    // A central record has 46 fixed bytes followed by name, extra field and comment, and skipping
    // all four parts leads to the next record.
    pos += 46 + nlen + xlen + p.c_comment;

    size_t l = p.c_offset;
    EXPECT_EQ(Get32(b, l), 0x04034b50u);
    p.version_needed = Get16(b, l + 4);
    p.flags = Get16(b, l + 6);
    p.method = Get16(b, l + 8);
    p.time = Get16(b, l + 10);
    p.date = Get16(b, l + 12);
    p.local_crc = Get32(b, l + 14);
    p.local_csize = Get32(b, l + 18);
    p.local_usize = Get32(b, l + 22);
    // The local header carries its own name and extra lengths, which may differ from the central
    // ones. The data starts after these, not after nlen and xlen.
    const uint16_t lnlen = Get16(b, l + 26), lxlen = Get16(b, l + 28);
    EXPECT_EQ(b.substr(l + 30, lnlen), p.name);
    p.local_extra = b.substr(l + 30 + lnlen, lxlen);
    size_t data_at = l + 30 + lnlen + lxlen;
    // The size must come from the central directory, as the local one is zero. The same size then
    // leads to the descriptor right behind the data.
    p.data = b.substr(data_at, p.c_csize);
    size_t dd = data_at + p.c_csize;
    p.dd_sig = Get32(b, dd);
    p.dd_crc = Get32(b, dd + 4);
    p.dd_csize = Get32(b, dd + 8);
    p.dd_usize = Get32(b, dd + 12);
    out.push_back(std::move(p));
  }
  return out;
}

// Zip entries hold raw deflate data without a zlib header, which the negative window bits tell
// zlib. The buffer has exactly the promised size, so a stream that is longer does not reach
// Z_STREAM_END, and a shorter one fails the total_out check.
std::string Inflate(const std::string& raw, size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.total_out, size);
  inflateEnd(&zs);
  return out;
}

TEST(DeterministicArchive, HeaderLayoutOfEveryEntry) {
  TempDir dir;
  FileMap files = {
      {"OEBPS/a.xhtml", "<html>" + std::string(5000, 'a') + "</html>"},
      {"META-INF/container.xml", "<container/>"},
      {"EPUB/z.css", "body{}"},
      {"OEBPS/Caf\xC3\xA9.xhtml", "accent"},
      {"OEBPS/empty.txt", ""},
  };
  const fs::path dest = dir / "out/sub/normalized.epub";  // folders are made
  ASSERT_TRUE(writeDeterministicEPUB(dest, files));
  const std::string b = ReadFile(dest);

  // The container format's fixed bytes: "mimetype" at 30, its content at 38.
  EXPECT_EQ(b.substr(30, 8), "mimetype");
  // The content starts at 38 = 30 + 8 only because this entry has no extra field, and it is
  // readable there only because it is stored uncompressed.
  EXPECT_EQ(b.substr(38, 20), "application/epub+zip");

  auto entries = ParseArchive(b);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Names after "mimetype" follow byte order, so upper case comes first and "Caf" stands before
  // "a.xhtml". By that order "mimetype" itself would come last.
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "EPUB/z.css", "META-INF/container.xml", "OEBPS/Caf\xC3\xA9.xhtml",
                                             "OEBPS/a.xhtml", "OEBPS/empty.txt"}));
  // The length is given because the bytes contain NULs: as a C string the text would end after
  // three bytes.
  const std::string ts("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    const bool utf8 = e.name.find('\xC3') != std::string::npos;
    // 0x0008 says that CRC and sizes follow the data, and 0x0800 says that the name is UTF-8. Only
    // the accented name, found by its byte 0xC3, has both.
    const uint16_t flags = 0x0008 | (utf8 ? 0x0800 : 0);
    EXPECT_EQ(e.version_needed, 20);
    EXPECT_EQ(e.flags, flags);
    // Time and date must equal fixed values in both headers: a value taken from the clock would
    // make two runs differ.
    EXPECT_EQ(e.time, 0);
    EXPECT_EQ(e.date, 0xEC21);
    EXPECT_EQ(e.local_crc, 0u);
    EXPECT_EQ(e.local_csize, 0u);
    EXPECT_EQ(e.local_usize, 0u);
    EXPECT_EQ(e.dd_sig, 0x08074b50u);
    EXPECT_EQ(e.made_by, 20);
    EXPECT_EQ(e.c_version, 20);
    EXPECT_EQ(e.c_flags, flags);
    EXPECT_EQ(e.c_method, e.method);
    EXPECT_EQ(e.c_time, 0);
    EXPECT_EQ(e.c_date, 0xEC21);
    EXPECT_EQ(e.c_crc, e.dd_crc);
    EXPECT_EQ(e.c_csize, e.dd_csize);
    EXPECT_EQ(e.c_usize, e.dd_usize);
    EXPECT_EQ(e.c_internal, 0);
    EXPECT_EQ(e.c_external, 0u);
    EXPECT_EQ(e.c_comment, 0);
    EXPECT_EQ(e.local_extra, e.c_extra);

    // The map has no "mimetype" key and at() would throw for it, so its content is given here.
    std::string content = e.name == "mimetype" ? "application/epub+zip" : files.at(e.name);
    if (e.name == "mimetype") {
      EXPECT_EQ(e.method, 0);
      EXPECT_EQ(e.local_extra, "");
      EXPECT_EQ(e.data, content);
    } else {
      EXPECT_EQ(e.method, 8);
      EXPECT_EQ(e.local_extra, ts);
      EXPECT_EQ(Inflate(e.data, e.c_usize), content);
    }
    EXPECT_EQ(e.c_usize, content.size());
    // The CRC is computed afresh from the input. The header and descriptor values were only
    // compared with each other above, and could agree on a wrong one.
    EXPECT_EQ(e.c_crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size())));
  }
}

TEST(DeterministicArchive, MimetypeAlwaysFirstAndFilled) {
  // The cast gives the list a single element type, as nullptr and a string literal would not
  // deduce to one. Null stands for a map without the key, which differs from a key with empty
  // content.
  for (const auto* mimetype : {static_cast<const char*>(nullptr), "", "application/epub+zip"}) {
    SCOPED_TRACE(mimetype ? mimetype : "(absent)");
    TempDir dir;
    FileMap files = {{"A.txt", "x"}};
    if (mimetype) files["mimetype"] = mimetype;
    ASSERT_TRUE(writeDeterministicEPUB(dir / "b.epub", files));
    auto entries = ParseArchive(ReadFile(dir / "b.epub"));
    // Two entries show that a "mimetype" from the map is not written a second time. "A.txt" sorts
    // before it, so its first place does not come from sorting.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "mimetype");
    EXPECT_EQ(entries[0].data, "application/epub+zip");
    EXPECT_EQ(entries[1].name, "A.txt");
  }
}

TEST(DeterministicArchive, SameFilesSameBytes) {
  TempDir dir;
  FileMap files;
  // Names such as "10" and "2" enter in counting order, and the sizes run from 1000 to 2813 bytes.
  for (int i = 0; i < 50; ++i) files["OEBPS/t/" + std::to_string(i) + ".xhtml"] = std::string(1000 + i * 37, 'a' + i % 26);
  files["OEBPS/img.png"] = testing::MakePNG(40, 40);
  ASSERT_TRUE(writeDeterministicEPUB(dir / "one.epub", files));
  ASSERT_TRUE(writeDeterministicEPUB(dir / "two.epub", files));
  EXPECT_EQ(ReadFile(dir / "one.epub"), ReadFile(dir / "two.epub"));
  auto h1 = sha256File(dir / "one.epub");
  ASSERT_TRUE(h1);
  // A SHA-256 has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(h1->size(), 64u);
  EXPECT_EQ(*h1, *sha256File(dir / "two.epub"));
}

TEST(DeterministicArchive, PythonReadsEveryEntryWithItsCRC) {
  TempDir dir;
  FileMap files = {
      {"META-INF/container.xml", "<container/>"},
      {"OEBPS/big.xhtml", std::string(3 << 20, 'q') + "end"},  // several deflate output chunks
      {"OEBPS/img.png", testing::MakePNG(200, 100)},
      {"OEBPS/empty.css", ""},
      {"OEBPS/\xE6\x97\xA5\xE6\x9C\xAC.xhtml", "cjk name"},
  };
  ASSERT_TRUE(writeDeterministicEPUB(dir / "p.epub", files));
  auto check = testing::PythonZipCheck(dir / "p.epub");
  ASSERT_TRUE(check) << check.error().what();
  EXPECT_EQ(check->find("BAD"), std::string::npos) << *check;
  EXPECT_NE(check->find("testzip: OK"), std::string::npos) << *check;
  // The report's columns are name, method, size and verdict. Here method 0 means stored and 20 is
  // the length of the content. For big.xhtml the size is 3145728 + 3 = 3145731, with method 8 for
  // deflate.
  EXPECT_NE(check->find("mimetype\t0\t20\tOK"), std::string::npos) << *check;
  EXPECT_NE(check->find("OEBPS/big.xhtml\t8\t3145731\tOK"), std::string::npos) << *check;
  // Python decodes the flagged name as UTF-8.
  EXPECT_NE(check->find("OEBPS/\xE6\x97\xA5\xE6\x9C\xAC.xhtml\t8\t8\tOK"), std::string::npos) << *check;
}

// A name gets the flag when it is valid UTF-8 and holds a character outside the plain range. The
// byte 0xFF never occurs in UTF-8, so flagging that name would make a false promise to readers.
TEST(DeterministicArchive, UTF8FlagOnlyWhereNeeded) {
  struct Case {
    std::string name;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"OEBPS/plain-name_1.xhtml", false},
      {"OEBPS/caf\xC3\xA9.xhtml", true},
      {"OEBPS/tilde~.xhtml", true},     // U+007E is above U+007D
      {"OEBPS/brace}.xhtml", false},    // U+007D itself is plain
      {"OEBPS/bad\xFF.xhtml", false},  // not UTF-8: left unflagged
  };
  TempDir dir;
  FileMap files;
  for (const auto& c : cases) files[c.name] = "x";
  ASSERT_TRUE(writeDeterministicEPUB(dir / "f.epub", files));
  for (const auto& e : ParseArchive(ReadFile(dir / "f.epub"))) {
    if (e.name == "mimetype") continue;
    for (const auto& c : cases) {
      if (c.name == e.name) {
        EXPECT_EQ((e.flags & 0x0800) != 0, c.flag) << e.name;
      }
    }
  }
}

TEST(DeterministicArchive, ErrorsOfTheDestination) {
  TempDir dir;
  tidemill::testing::WriteFile(dir / "file", "x");
  // A file where the folder should be.
  auto st = writeDeterministicEPUB(dir / "file/sub/out.epub", {{"a", "b"}});
  // Only the failure is checked here, while the case below also wants the path in the message, so
  // that the user can tell which file is meant.
  EXPECT_FALSE(st);
  // The destination is a folder.
  std::filesystem::create_directories(dir / "isdir.epub");
  st = writeDeterministicEPUB(dir / "isdir.epub", {{"a", "b"}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("isdir.epub"), std::string::npos) << st.error().what();

  auto h = sha256File(dir / "missing");
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().what().find("missing"), std::string::npos);
}

TEST(DeterministicArchive, WriterRefusesUseAfterClose) {
  TempDir dir;
  auto w = ZipWriter::Create(dir / "x.zip");
  ASSERT_TRUE(w);
  ASSERT_TRUE(writeZipEntry(*w, "a.txt", "hello", ZipMethod::kStore));
  ASSERT_TRUE(w->Close());
  // A write after Close must fail and also leave the finished file alone: Python still finds
  // "a.txt" stored with its 5 bytes.
  EXPECT_FALSE(writeZipEntry(*w, "b.txt", "late", ZipMethod::kDeflate));
  auto check = testing::PythonZipCheck(dir / "x.zip");
  ASSERT_TRUE(check) << check.error().what();
  EXPECT_NE(check->find("a.txt\t0\t5\tOK"), std::string::npos) << *check;
}

}  // namespace
}  // namespace tidemill::epub

namespace tidemill::epub {
namespace {

// Bytes that deflate does not shrink.
std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& ch : out) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on any platform. The
    // top byte is used because the low bits of such a generator repeat after a short cycle, which
    // deflate could shrink.
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 24);
  }
  return out;
}

// Entries larger than a deflate step and more of them than the file lets
// run ahead: every one reads back whole, and the bytes stay the same from
// run to run.
TEST(DeterministicArchive, LargeAndManyEntriesReadBackWhole) {
  TempDir dir;
  FileMap files;
  // Adding 17 * i gives the big entries lengths that are not all whole multiples of a block, and
  // each has its own seed, so mixed-up contents would show.
  for (int i = 0; i < 3; ++i) files["OEBPS/big" + std::to_string(i) + ".bin"] = Noise((5 << 20) + 17 * i, i + 1);
  for (int i = 0; i < 40; ++i) files["OEBPS/img/" + std::to_string(i) + ".jpg"] = Noise(1 << 20, 100 + i);
  for (int i = 0; i < 100; ++i) files["OEBPS/t/" + std::to_string(i) + ".xhtml"] = std::string(3000 + i, 'a' + i % 26);
  files["OEBPS/empty.css"] = "";
  ASSERT_TRUE(writeDeterministicEPUB(dir / "one.epub", files));
  ASSERT_TRUE(writeDeterministicEPUB(dir / "two.epub", files));
  EXPECT_EQ(ReadFile(dir / "one.epub"), ReadFile(dir / "two.epub"));

  auto reader = ZipReader::Open((dir / "one.epub").string());
  ASSERT_TRUE(reader) << reader.error().what();
  // The extra entry is "mimetype", which the map does not contain.
  ASSERT_EQ(reader->entries().size(), files.size() + 1);
  for (const ZipEntry& e : reader->entries()) {
    if (e.name == "mimetype") continue;
    auto data = reader->ReadAll(e);
    ASSERT_TRUE(data) << e.name << ": " << data.error().what();
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(*data == files.at(e.name)) << e.name;
  }
  auto check = testing::PythonZipCheck(dir / "one.epub");
  ASSERT_TRUE(check) << check.error().what();
  EXPECT_NE(check->find("testzip: OK"), std::string::npos) << *check;
}

TEST(DeterministicArchive, RefusalsBeforeAnythingIsWritten) {
  TempDir dir;
  FileMap full;
  // The subscript alone inserts the key with empty content, so the map is full in number but small
  // in memory.
  for (int i = 0; i < kMaxZipEntries; ++i) full["e/" + std::to_string(i)];
  Context stopped = Context::WithCancel(Context::Background());
  // The context is cancelled before it is copied into the case, so the write starts with work
  // already stopped.
  stopped.Cancel();
  struct Case {
    std::string name;
    FileMap files;
    Context ctx;
    std::string error;
  } cases[] = {
      // "mimetype" comes on top of the entries.
      {"one entry too many", full, Context::Background(),
       "the normalized copy would hold 65536 entries, more than the archive's limit of 65535"},
      {"stopped", {{"a.txt", std::string(3 << 20, 'a')}}, stopped, "EPUB work stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = writeDeterministicEPUB(dir / (c.name + ".epub"), c.files, c.ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.error);
  }
  // The count is checked before the destination is created, so a refusal leaves no file behind.
  EXPECT_FALSE(fs::exists(dir / "one entry too many.epub"));
  // At the limit it is written.
  full.erase(full.begin());
  // One entry was taken out and "mimetype" put in, which keeps the map at 65535. As the writer
  // adds no second "mimetype", the archive is exactly at the limit. The case above has its own
  // copy of the map and is not affected.
  full["mimetype"] = "application/epub+zip";
  ASSERT_TRUE(writeDeterministicEPUB(dir / "full.epub", full));
  auto reader = ZipReader::Open((dir / "full.epub").string());
  ASSERT_TRUE(reader) << reader.error().what();
  EXPECT_EQ(reader->entries().size(), static_cast<size_t>(kMaxZipEntries));
}

}  // namespace
}  // namespace tidemill::epub
