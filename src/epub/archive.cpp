#include "epub/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/mutex.h"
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

// A raw deflate stream (no zlib header) at the fixed level, fed a piece at
// a time: the pieces of one entry make one stream, the bytes of the whole.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The output for `piece`; `last` ends the stream.
  Result<std::string> Feed(std::string_view piece, bool last) {
    if (!ok_) return Fail("deflate: could not start");
    std::string out;
    out.resize(deflateBound(&zs_, static_cast<uLong>(piece.size())) + 64);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = static_cast<uInt>(piece.size());
    size_t produced = 0;
    for (;;) {
      if (produced == out.size()) out.resize(out.size() * 2);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs_.avail_out = static_cast<uInt>(out.size() - produced);
      const int rc = deflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
      produced = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail("deflate: the stream broke off");
      if (!last && zs_.avail_in == 0 && zs_.avail_out > 0) break;
    }
    out.resize(produced);
    out.shrink_to_fit();  // held until written: only what the archive takes
    return out;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

Result<std::string> DeflateRaw(std::string_view content) { return Deflater().Feed(content, true); }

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
  std::optional<CentralRecord> open;  // the entry being written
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
  if (content.size() >= kMax32) return Fail(Error::Invalid(fmt::format("{}: entry beyond the 4 GiB zip limit", name)));
  auto deflated = DeflateRaw(content);
  if (!deflated) return Fail(deflated.error());
  return AddPrepared(name, content.size(), Crc32(content), *deflated, method, timestamp_extra);
}

Status ZipWriter::AddPrepared(std::string_view name, uint64_t size, uint32_t crc, std::string_view data,
                              ZipMethod method, bool timestamp_extra) {
  if (auto st = Begin(name, method, timestamp_extra); !st) return st;
  if (auto st = Write(data); !st) return st;
  return End(size, crc);
}

Status ZipWriter::Begin(std::string_view name, ZipMethod method, bool timestamp_extra) {
  Impl& w = *impl_;
  if (w.closed) return Fail("archive already closed");
  if (w.open) return Fail(fmt::format("{}: an archive entry is still being written", w.open->name));
  if (w.records.size() >= static_cast<size_t>(kMaxZipEntries)) {
    return Fail(Error::Invalid(fmt::format("archive: more than {} entries", kMaxZipEntries)));
  }
  if (name.size() > 0xFFFF) return Fail(Error::Invalid("archive: entry name longer than 65535 bytes"));
  if (w.written >= kMax32) return Fail(Error::Invalid(fmt::format("{}: archive beyond the 4 GiB zip limit", name)));

  CentralRecord rec;
  rec.name = std::string(name);
  rec.flags = kFlagDataDescriptor | (NeedsUTF8Flag(name) ? kFlagUTF8 : 0);
  rec.method = static_cast<uint16_t>(method);
  rec.offset = w.written;
  rec.extra = timestamp_extra;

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
  w.open = std::move(rec);
  return Ok();
}

Status ZipWriter::Write(std::string_view data) {
  Impl& w = *impl_;
  if (!w.open) return Fail("no archive entry is being written");
  w.open->compressed += data.size();
  if (w.open->compressed >= kMax32) {
    return Fail(Error::Invalid(fmt::format("{}: entry beyond the 4 GiB zip limit", w.open->name)));
  }
  return w.Emit(data);
}

Status ZipWriter::End(uint64_t size, uint32_t crc) {
  Impl& w = *impl_;
  if (!w.open) return Fail("no archive entry is being written");
  CentralRecord rec = std::move(*w.open);
  w.open.reset();
  if (size >= kMax32) return Fail(Error::Invalid(fmt::format("{}: entry beyond the 4 GiB zip limit", rec.name)));
  rec.uncompressed = size;
  rec.crc = crc;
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
  if (w.closed) return Fail("archive already closed");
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
  if (w.written >= kMax32) return Fail(Error::Invalid("archive beyond the 4 GiB zip limit"));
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

namespace {

// Input bytes deflated per step: the unit of a cancellation check and of
// the output held ahead of the file.
constexpr size_t kDeflatePiece = size_t{1} << 20;

// One entry of the copy on its way to the file: its deflated pieces wait
// here until the file takes them.
struct PendingEntry {
  const std::string* name;
  const std::string* content;
  uint32_t crc = 0;
  std::deque<std::string> pieces{};
  bool done = false;
  std::optional<Error> error{};
};

// The entries of a deterministic EPUB, deflated on a few threads and taken
// by the file in order; the deflated output held at once stays near
// kWriteAheadBytes, since a thread that is ahead of the file waits for it.
class EntryPipeline {
 public:
  EntryPipeline(std::vector<PendingEntry>& entries, const Context& ctx) : entries_(entries), ctx_(ctx) {}

  // Deflates entries until none is left or the pipeline stops.
  void Produce() {
    for (size_t i = next_++; i < entries_.size(); i = next_++) {
      PendingEntry& entry = entries_[i];
      std::optional<Error> failed;
      try {
        failed = Deflate(i, entry);
      } catch (const std::bad_alloc&) {
        failed = Error(fmt::format("{}: out of memory while compressing", *entry.name));
      }
      {
        MutexLock lock(mu_);
        entry.done = true;
        entry.error = std::move(failed);
      }
      cv_.notify_all();
      if (Stopped()) return;
    }
  }

  // The next pieces of entry `i`, which the file now takes; waits for them.
  // `done` says when the entry has none left after these.
  std::deque<std::string> Take(size_t i, bool& done, std::optional<Error>& error) {
    std::deque<std::string> out;
    {
      CondLock lock(mu_);
      current_ = i;
      cv_.notify_all();
      lock.Wait(cv_, [&]() TM_NO_THREAD_SAFETY_ANALYSIS { return !entries_[i].pieces.empty() || entries_[i].done; });
      out.swap(entries_[i].pieces);
      for (const std::string& piece : out) held_ -= static_cast<int64_t>(piece.size());
      done = entries_[i].done;
      error = entries_[i].error;
    }
    cv_.notify_all();
    return out;
  }

  void Stop() {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool Stopped() {
    MutexLock lock(mu_);
    return stopped_;
  }

  std::optional<Error> Deflate(size_t i, PendingEntry& entry) {
    const std::string_view content = *entry.content;
    if (content.size() >= kMax32) {
      return Error::Invalid(fmt::format("{}: entry beyond the 4 GiB zip limit", *entry.name));
    }
    entry.crc = Crc32(content);
    Deflater deflater;
    size_t at = 0;
    do {
      if (ctx_.Done()) return Error::Cancelled("EPUB work stopped");
      {
        // Ahead of the file by more than the window: wait for it, unless the
        // file is waiting for this very entry.
        CondLock lock(mu_);
        lock.Wait(cv_, [&]() TM_NO_THREAD_SAFETY_ANALYSIS {
          return stopped_ || current_ == i || held_ < kWriteAheadBytes;
        });
        if (stopped_) return Error::Cancelled("EPUB work stopped");
      }
      const std::string_view piece = content.substr(at, kDeflatePiece);
      at += piece.size();
      auto out = deflater.Feed(piece, at >= content.size());
      if (!out) return Error::Wrap(*entry.name, out.error());
      {
        MutexLock lock(mu_);
        held_ += static_cast<int64_t>(out->size());
        entry.pieces.push_back(std::move(*out));
      }
      cv_.notify_all();
    } while (at < content.size());
    return std::nullopt;
  }

  std::vector<PendingEntry>& entries_;
  const Context& ctx_;
  std::atomic<size_t> next_{0};
  Mutex mu_;
  std::condition_variable cv_;
  size_t current_ TM_GUARDED_BY(mu_) = 0;
  int64_t held_ TM_GUARDED_BY(mu_) = 0;
  bool stopped_ TM_GUARDED_BY(mu_) = false;
};

}  // namespace

int64_t zipEntriesOf(const FileMap& files) {
  return static_cast<int64_t>(files.size()) + (files.contains("mimetype") ? 0 : 1);
}

Error tooManyEntries(int64_t entries) {
  return Error::Invalid(fmt::format("the normalized copy would hold {} entries, more than the archive's limit of {}",
                                    entries, kMaxZipEntries));
}

Status writeDeterministicEPUB(const std::filesystem::path& dest, const FileMap& files, const Context& ctx) {
  if (const int64_t entries = zipEntriesOf(files); entries > kMaxZipEntries) return Fail(tooManyEntries(entries));
  if (dest.has_parent_path()) {
    if (auto st = files::MkdirAll(dest.parent_path()); !st) return st;
  }
  std::vector<PendingEntry> entries;
  entries.reserve(files.size());
  for (const auto& [name, content] : files) {
    if (name != "mimetype") entries.push_back(PendingEntry{.name = &name, .content = &content});
  }

  auto writer = ZipWriter::Create(dest);
  if (!writer) return Fail(writer.error());
  std::string_view mimetype = "application/epub+zip";
  if (auto it = files.find("mimetype"); it != files.end() && !it->second.empty()) mimetype = it->second;
  // The container format wants "mimetype" first, stored, with no extra field.
  Status st = writer->Add("mimetype", mimetype, ZipMethod::kStore, /*timestamp_extra=*/false);

  // Entries are deflated on a few threads and written in order as they
  // come: the bytes are those of one thread.
  EntryPipeline pipeline(entries, ctx);
  {
    std::vector<std::jthread> threads;
    const size_t helpers = std::clamp<size_t>(entries.size() / kItemsPerThread, 1, kBookThreads);
    if (st) {
      for (size_t i = 0; i < helpers; ++i) threads.emplace_back([&] { pipeline.Produce(); });
    }
    // Whatever ends the loop, the threads stop before they are joined.
    struct StopOnExit {
      EntryPipeline& pipeline;
      ~StopOnExit() { pipeline.Stop(); }
    } stop_on_exit{pipeline};
    for (size_t i = 0; st && i < entries.size(); ++i) {
      st = writer->Begin(*entries[i].name, ZipMethod::kDeflate, /*timestamp_extra=*/true);
      bool done = false;
      std::optional<Error> error;
      while (st && !done) {
        for (const std::string& piece : pipeline.Take(i, done, error)) {
          if (st) st = writer->Write(piece);
        }
      }
      if (st && error) st = Fail(*error);
      if (st) st = writer->End(entries[i].content->size(), entries[i].crc);
    }
  }
  Status closed = writer->Close();
  if (!st) return st;
  return closed;
}

Result<std::string> sha256File(const std::filesystem::path& path) { return files::SHA256Hex(path); }

}  // namespace tidemill::epub
