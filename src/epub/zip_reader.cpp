#include "epub/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "epub/archive.h"
#include "epub/inflate_budget.h"

namespace tidemill::epub {

namespace {

Error OpenError(int code, int sys_errno, const std::string& path) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
      return Error("not a zip archive", Error::Kind::kInvalid);
    case ZIP_ER_NOENT:
      return Error::FromErrno(ENOENT, "open", path);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      if (sys_errno != 0) return Error::FromErrno(sys_errno, code == ZIP_ER_OPEN ? "open" : "read", path);
      break;
    default:
      break;
  }
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return Error("zip archive: " + str::ToLower(text), Error::Kind::kInvalid);
}

// Errors of one entry leave its name to the caller, which knows whether it
// names it already.
Error ZipFileError(zip_error_t* err) {
  return Error(fmt::format("damaged entry: {}", str::ToLower(zip_error_strerror(err))), Error::Kind::kIO);
}

Error TooLarge(int64_t limit) { return Error::Invalid(fmt::format("larger than the limit of {} bytes", limit)); }

// An entry that must not reach any caller: after cleaning it is rooted or
// leaves the archive's top folder.
bool LeadsOutside(const std::string& clean) {
  return clean.starts_with('/') || clean == ".." || clean.starts_with("../");
}

// What the directory of an archive holds, as its end records state it.
struct DirectorySize {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

uint64_t Le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ReadAt(int fd, unsigned char* buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The largest directory that any end record near the end of the file
// describes, found the way libzip looks for them (every end-of-directory
// signature in the last 64 KiB and a bit, with the 64-bit record its locator
// points at), so that an archive can be refused before libzip reads a
// directory of a million entries into memory. Records whose directory would
// not end before them are passed over, as libzip passes over them. Nothing
// found (or a file that cannot be read): zeros, and opening decides.
DirectorySize SurveyDirectory(const std::string& path) {
  constexpr size_t kEndLen = 22;
  constexpr size_t kLocatorLen = 20;
  constexpr size_t kEnd64Len = 56;
  constexpr size_t kTail = 0xFFFF + kEndLen + kLocatorLen;
  DirectorySize out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndLen)) {
    ::close(fd);
    return out;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t start = size > kTail ? size - kTail : 0;
  std::vector<unsigned char> tail(size - start);
  if (!ReadAt(fd, tail.data(), tail.size(), start)) {
    ::close(fd);
    return out;
  }
  for (size_t at = 0; at + kEndLen <= tail.size(); ++at) {
    const unsigned char* end = tail.data() + at;
    if (std::memcmp(end, "PK\x05\x06", 4) != 0) continue;
    uint64_t entries = Le(end + 10, 2);
    uint64_t bytes = Le(end + 12, 4);
    uint64_t offset = Le(end + 16, 4);
    uint64_t record_at = start + at;
    if (at >= kLocatorLen && std::memcmp(end - kLocatorLen, "PK\x06\x07", 4) == 0) {
      const uint64_t end64_at = Le(end - kLocatorLen + 8, 8);
      unsigned char end64[kEnd64Len];
      if (end64_at >= record_at || !ReadAt(fd, end64, sizeof end64, end64_at) ||
          std::memcmp(end64, "PK\x06\x06", 4) != 0) {
        continue;
      }
      entries = Le(end64 + 32, 8);
      bytes = Le(end64 + 40, 8);
      offset = Le(end64 + 48, 8);
      record_at = end64_at;
    }
    if (offset > record_at || bytes > record_at - offset) continue;
    out.entries = std::max(out.entries, entries);
    out.bytes = std::max(out.bytes, bytes);
  }
  ::close(fd);
  return out;
}

// What libzip's records and ours cost per entry beyond the directory's own
// bytes, and per byte of it (names are held three times over), measured on
// directories of tens of thousands of entries.
constexpr int64_t kDirectoryCostPerEntry = 512;
constexpr int64_t kDirectoryCostPerByte = 4;

}  // namespace

void ZipReader::Closer::operator()(struct zip* za) const {
  if (za != nullptr) zip_discard(za);  // read-only: nothing to write back
}

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::Open(const std::string& path, const ZipLimits& limits) {
  const DirectorySize directory = SurveyDirectory(path);
  if (directory.entries > static_cast<uint64_t>(kMaxZipEntries)) {
    return Fail(Error::Invalid(fmt::format("zip archive: more than {} entries", kMaxZipEntries)));
  }
  if (directory.bytes > static_cast<uint64_t>(kMaxDirectoryBytes)) {
    return Fail(Error::Invalid(
        fmt::format("zip archive: central directory larger than the limit of {} bytes", kMaxDirectoryBytes)));
  }
  int code = 0;
  errno = 0;
  struct zip* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return Fail(OpenError(code, errno, path));
  ZipReader reader(za, limits);
  zip_int64_t n = zip_get_num_entries(za, 0);
  // The survey reads the end records as libzip does; what libzip found
  // decides all the same.
  if (n > kMaxZipEntries) return Fail(Error::Invalid(fmt::format("zip archive: more than {} entries", kMaxZipEntries)));
  reader.directory_bytes_ = static_cast<int64_t>(directory.bytes) * kDirectoryCostPerByte +
                            std::max<zip_int64_t>(n, 0) * kDirectoryCostPerEntry;
  reader.entries_.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || st.name == nullptr) {
      return Fail(Error(fmt::format("zip archive: entry {} of the directory: {}", i, str::ToLower(zip_strerror(za))),
                         Error::Kind::kInvalid));
    }
    ZipEntry e;
    e.index = static_cast<uint64_t>(i);
    e.name = st.name;
    e.slash_name = str::ReplaceAll(e.name, "\\", "/");
    e.clean_name = filepath::Clean(e.slash_name);
    e.size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
    e.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
    e.is_dir = e.name.ends_with('/');
    if (LeadsOutside(e.clean_name)) {
      return Fail(Error::Invalid(fmt::format("zip entry \"{}\" leads outside the archive", e.name)));
    }
    reader.entries_.push_back(std::move(e));
  }
  return reader;
}

Result<std::string> ZipReader::ReadPrefix(const ZipEntry& entry, int64_t limit) {
  return Read(entry, limit, false);
}

Result<std::string> ZipReader::ReadAll(const ZipEntry& entry) {
  if (entry.size > limits_.max_entry_bytes) return Fail(TooLarge(limits_.max_entry_bytes));
  return Read(entry, limits_.max_entry_bytes, true);
}

Result<std::string> ZipReader::Read(const ZipEntry& entry, int64_t limit, bool whole) {
  // The ratio guard holds back what an entry would inflate to beyond what
  // is read: a prefix read never inflates more than its limit (and the
  // archive's total cap still counts it), so it reads its prefix whatever
  // the entry's ratio; a whole read is guarded all the way.
  auto ratio_exceeded = [&](int64_t produced) {
    return whole && produced > limits_.ratio_free_bytes &&
           produced / limits_.max_compression_ratio >= std::max<int64_t>(entry.compressed_size, 1);
  };
  auto ratio_error = [&] {
    return Fail(Error::Invalid(
        fmt::format("inflates more than {} times its compressed size", limits_.max_compression_ratio)));
  };
  if (ratio_exceeded(entry.size)) return ratio_error();

  zip_file_t* f = zip_fopen_index(za_.get(), entry.index, 0);
  if (f == nullptr) return Fail(ZipFileError(zip_get_error(za_.get())));
  std::string out;
  const int64_t want = std::min<int64_t>(limit, std::max<int64_t>(entry.size, 0));
  out.reserve(static_cast<size_t>(std::min<int64_t>(want, int64_t{1} << 20)));
  char buf[64 * 1024];
  Status status = Ok();
  for (;;) {
    const int64_t room = limit - static_cast<int64_t>(out.size());
    // A whole read asks for one byte past the limit to notice an entry whose
    // directory understates its size.
    const int64_t ask = std::min<int64_t>(sizeof buf, whole ? room + 1 : room);
    if (ask <= 0) break;
    if (ctx_.Done()) {
      status = Fail(Error::Cancelled("EPUB work stopped"));
      break;
    }
    zip_int64_t n = zip_fread(f, buf, static_cast<zip_uint64_t>(ask));
    if (n < 0) {
      status = Fail(ZipFileError(zip_file_get_error(f)));
      break;
    }
    if (n == 0) break;
    if (bytes_read_ + n > limits_.max_archive_read_bytes) {
      status = Fail(Error::Invalid(
          fmt::format("zip archive: more than {} bytes to decompress", limits_.max_archive_read_bytes)));
      break;
    }
    if (lease_ != nullptr) {
      if (auto grown = lease_->GrowTo(directory_bytes_ + bytes_read_ + n); !grown) {
        status = Fail(grown.error());
        break;
      }
    }
    bytes_read_ += n;
    if (whole && static_cast<int64_t>(out.size()) + n > limit) {
      status = Fail(TooLarge(limit));
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (ratio_exceeded(static_cast<int64_t>(out.size()))) {
      status = ratio_error();
      break;
    }
  }
  zip_fclose(f);
  if (!status) return Fail(status.error());
  return out;
}

}  // namespace tidemill::epub
