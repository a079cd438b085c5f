#include "epub/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "epub/parallel.h"

namespace tidemill::epub {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
// 1970-01-01 00:00:00 as DOS fields: the year offset from 1980 is -10, which
// wraps in the 7-bit year field ((118 << 9) | (1 << 5) | 1).
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = 0xEC21;
constexpr int kDeflateLevel = 5;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// The extended-timestamp extra field: tag 0x5455, 5 bytes, flags 1
// (modification time present), modification time 0.
constexpr char kTimestampExtra[9] = {0x55, 0x54, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Whether the name must be flagged as UTF-8: it is valid UTF-8 and holds a
// character below U+0020 or above U+007D (what CP-437 readers would show
// wrongly). Invalid UTF-8 is left unflagged.
bool NeedsUTF8Flag(std::string_view name) {
  if (!str::IsValidUTF8(name)) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7D) return true;  // any byte of a multi-byte rune is >= 0x80
  }
  return false;
}

struct CentralRecord {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;
  bool extra = false;
};

// Raw deflate (no zlib header) of `content` at the fixed level.
Result<std::string> DeflateRaw(std::string_view content) {
  z_stream zs{};
  if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("zip: deflate init failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(content.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  out.shrink_to_fit();  // held until written: only what the archive takes
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("zip: deflate did not finish");
  return out;
}

uint32_t Crc32(std::string_view content) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

}  // namespace

struct ZipWriter::Impl {
  int fd = -1;
  std::string path;
  std::string buf;  // pending output
  uint64_t written = 0;  // bytes handed to the file, buf included
  std::vector<CentralRecord> records;
  bool closed = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  Status Flush() {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write", path));
      }
      off += static_cast<size_t>(n);
    }
    buf.clear();
    return Ok();
  }

  Status Emit(std::string_view data) {
    buf.append(data);
    written += data.size();
    if (buf.size() >= (1u << 20)) return Flush();
    return Ok();
  }

};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&& other) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::Create(const std::filesystem::path& dest) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", dest.string()));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = dest.string();
  return ZipWriter(std::move(impl));
}

Status ZipWriter::Add(std::string_view name, std::string_view content, ZipMethod method, bool timestamp_extra) {
  if (method == ZipMethod::kStore) return AddPrepared(name, content.size(), Crc32(content), content, method, timestamp_extra);
  if (content.size() >= kMax32) return Fail(fmt::format("zip: {}: archive beyond the 4 GiB zip limit", name));
  auto deflated = DeflateRaw(content);
  if (!deflated) return Fail(deflated.error());
  return AddPrepared(name, content.size(), Crc32(content), *deflated, method, timestamp_extra);
}

Status ZipWriter::AddPrepared(std::string_view name, uint64_t size, uint32_t crc, std::string_view data,
                              ZipMethod method, bool timestamp_extra) {
  Impl& w = *impl_;
  if (w.closed) return Fail("zip: write to closed archive");
  if (w.records.size() >= static_cast<size_t>(kMaxZipEntries)) {
    return Fail(fmt::format("zip: more than {} entries", kMaxZipEntries));
  }
  if (name.size() > 0xFFFF) return Fail("zip: entry name too long");
  if (size >= kMax32 || w.written >= kMax32) {
    return Fail(fmt::format("zip: {}: archive beyond the 4 GiB zip limit", name));
  }
  if (data.size() >= kMax32) return Fail(fmt::format("zip: {}: entry beyond the 4 GiB zip limit", name));

  CentralRecord rec;
  rec.name = std::string(name);
  rec.flags = kFlagDataDescriptor | (NeedsUTF8Flag(name) ? kFlagUTF8 : 0);
  rec.method = static_cast<uint16_t>(method);
  rec.offset = w.written;
  rec.extra = timestamp_extra;
  rec.uncompressed = size;
  rec.compressed = data.size();
  rec.crc = crc;

  std::string header;
  Put32(header, kLocalHeaderSig);
  Put16(header, kVersion20);
  Put16(header, rec.flags);
  Put16(header, rec.method);
  Put16(header, kDosTime);
  Put16(header, kDosDate);
  Put32(header, 0);  // CRC-32 and sizes follow in the data descriptor
  Put32(header, 0);
  Put32(header, 0);
  Put16(header, static_cast<uint16_t>(name.size()));
  Put16(header, timestamp_extra ? sizeof kTimestampExtra : 0);
  header.append(name);
  if (timestamp_extra) header.append(kTimestampExtra, sizeof kTimestampExtra);
  if (auto st = w.Emit(header); !st) return st;
  if (auto st = w.Emit(data); !st) return st;

  std::string desc;
  Put32(desc, kDataDescriptorSig);
  Put32(desc, rec.crc);
  Put32(desc, static_cast<uint32_t>(rec.compressed));
  Put32(desc, static_cast<uint32_t>(rec.uncompressed));
  if (auto st = w.Emit(desc); !st) return st;
  w.records.push_back(std::move(rec));
  return Ok();
}

Status ZipWriter::Close() {
  Impl& w = *impl_;
  if (w.closed) return Fail("zip: archive already closed");
  w.closed = true;
  const uint64_t dir_start = w.written;
  for (const auto& rec : w.records) {
    std::string h;
    Put32(h, kCentralHeaderSig);
    Put16(h, kVersion20);  // made by: version 2.0, host 0
    Put16(h, kVersion20);
    Put16(h, rec.flags);
    Put16(h, rec.method);
    Put16(h, kDosTime);
    Put16(h, kDosDate);
    Put32(h, rec.crc);
    Put32(h, static_cast<uint32_t>(rec.compressed));
    Put32(h, static_cast<uint32_t>(rec.uncompressed));
    Put16(h, static_cast<uint16_t>(rec.name.size()));
    Put16(h, rec.extra ? sizeof kTimestampExtra : 0);
    Put16(h, 0);  // comment length
    Put16(h, 0);  // disk number
    Put16(h, 0);  // internal attributes
    Put32(h, 0);  // external attributes: no file mode
    Put32(h, static_cast<uint32_t>(rec.offset));
    h.append(rec.name);
    if (rec.extra) h.append(kTimestampExtra, sizeof kTimestampExtra);
    if (auto st = w.Emit(h); !st) return st;
  }
  const uint64_t dir_size = w.written - dir_start;
  if (w.written >= kMax32) return Fail("zip: archive beyond the 4 GiB zip limit");
  std::string end;
  Put32(end, kEndSig);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // disk of the central directory
  Put16(end, static_cast<uint16_t>(w.records.size()));
  Put16(end, static_cast<uint16_t>(w.records.size()));
  Put32(end, static_cast<uint32_t>(dir_size));
  Put32(end, static_cast<uint32_t>(dir_start));
  Put16(end, 0);  // comment length
  if (auto st = w.Emit(end); !st) return st;
  if (auto st = w.Flush(); !st) return st;
  (void)::close(w.fd);  // a close error is not reported: the data is written
  w.fd = -1;
  return Ok();
}

Status writeZipEntry(ZipWriter& writer, std::string_view name, std::string_view content, ZipMethod method) {
  return writer.Add(name, content, method, /*timestamp_extra=*/true);
}

Status writeDeterministicEPUB(const std::filesystem::path& dest, const FileMap& files, const Context& ctx) {
  if (dest.has_parent_path()) {
    if (auto st = files::MkdirAll(dest.parent_path()); !st) return st;
  }
  // Entries are deflated on a few threads at once and written in order
  // afterwards: the bytes are those of one thread.
  struct Slot {
    const std::string* name;
    const std::string* content;
    uint32_t crc = 0;
    Result<std::string> deflated = std::string();
  };
  std::vector<Slot> slots;
  slots.reserve(files.size());
  for (const auto& [name, content] : files) {
    if (name != "mimetype") slots.push_back(Slot{.name = &name, .content = &content});
  }
  forEachIndexInParallel(slots.size(), [&](size_t i) {
    Slot& slot = slots[i];
    slot.crc = Crc32(*slot.content);
    if (slot.content->size() >= kMax32) return;  // refused when written
    if (ctx.Done()) {
      slot.deflated = Fail(Error::Cancelled("EPUB work stopped"));
      return;
    }
    try {
      slot.deflated = DeflateRaw(*slot.content);
    } catch (const std::bad_alloc&) {
      slot.deflated = Fail(fmt::format("zip: {}: out of memory", *slot.name));
    }
  });

  auto writer = ZipWriter::Create(dest);
  if (!writer) return Fail(writer.error());
  std::string_view mimetype = "application/epub+zip";
  if (auto it = files.find("mimetype"); it != files.end() && !it->second.empty()) mimetype = it->second;
  // The container format wants "mimetype" first, stored, with no extra field.
  Status st = writer->Add("mimetype", mimetype, ZipMethod::kStore, /*timestamp_extra=*/false);
  for (auto it = slots.begin(); st && it != slots.end(); ++it) {
    if (!it->deflated) {
      st = Fail(it->deflated.error());
    } else {
      st = writer->AddPrepared(*it->name, it->content->size(), it->crc, *it->deflated, ZipMethod::kDeflate,
                               /*timestamp_extra=*/true);
    }
  }
  Status closed = writer->Close();
  if (!st) return st;
  return closed;
}

Result<std::string> sha256File(const std::filesystem::path& path) { return files::SHA256Hex(path); }

}  // namespace tidemill::epub
