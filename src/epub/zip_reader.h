// ZipReader lists and reads the entries of a zip archive (an EPUB) with
// libzip, guarding every read against hostile archives: an entry is never
// decompressed beyond its limit, a whole-entry read is refused above
// kMaxEntryBytes, a whole-entry read of an entry that inflates more than
// kMaxCompressionRatio times its compressed size (beyond kRatioFreeBytes) is
// refused (a prefix read inflates no more than its limit, so it reads its
// prefix whatever the ratio), and one reader decompresses at most
// kMaxArchiveReadBytes in total. Opening refuses an
// archive holding an entry whose cleaned name is absolute or climbs out with
// "..", so no caller ever sees such a name, and, before its directory is
// read, an archive of more than kMaxZipEntries entries (more than the archive
// writer takes) or with a directory larger than kMaxDirectoryBytes. A
// refusal by a cap is an error of kind kInvalid; a damaged entry (bad data,
// CRC mismatch) is kIO. A read whose context has ended fails as cancelled.
//
// Thread-safety: a ZipReader is used by one thread at a time; separate
// readers of the same file may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct zip;

namespace tidemill::epub {

class InflateLease;

// Books carry a few hundred MB of images at most; these caps sit well above.
inline constexpr int64_t kMaxEntryBytes = int64_t{256} << 20;
inline constexpr int64_t kMaxArchiveReadBytes = int64_t{1} << 30;
inline constexpr int64_t kMaxCompressionRatio = 1000;
inline constexpr int64_t kRatioFreeBytes = int64_t{1} << 20;
// Far above the directory of kMaxZipEntries entries with names of a usual
// length; it bounds what the directory costs in memory once read.
inline constexpr int64_t kMaxDirectoryBytes = int64_t{16} << 20;

// The cap of every read made while parsing or linting a package: content
// beyond it is ignored without an error.
inline constexpr int64_t kEntryReadLimit = int64_t{8} << 20;

// The caps one reader applies; tests shrink them.
struct ZipLimits {
  int64_t max_entry_bytes = kMaxEntryBytes;
  int64_t max_archive_read_bytes = kMaxArchiveReadBytes;
  int64_t max_compression_ratio = kMaxCompressionRatio;
  int64_t ratio_free_bytes = kRatioFreeBytes;
};

struct ZipEntry {
  uint64_t index = 0;           // position in the central directory
  std::string name{};           // the name as stored (raw bytes)
  std::string slash_name{};     // `name` with every backslash turned into "/"
  std::string clean_name{};     // `slash_name` cleaned ("." and ".." folded)
  int64_t size = 0;             // uncompressed size as the directory states it
  int64_t compressed_size = 0;
  bool is_dir = false;          // the name ends with "/"
};

class ZipReader {
 public:
  // Opens the archive and lists its entries in central-directory order.
  // Errors: "open PATH: <reason>" when the file cannot be opened, "not a zip
  // archive" for other bytes, and a refusal naming an entry that would lead
  // outside the archive.
  [[nodiscard]] static Result<ZipReader> Open(const std::string& path, const ZipLimits& limits = {});

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // At most `limit` bytes of the entry; the rest is not decompressed and no
  // error is reported for it, however far the entry would inflate.
  [[nodiscard]] Result<std::string> ReadPrefix(const ZipEntry& entry, int64_t limit = kEntryReadLimit);
  // The whole entry; refused when it is (or turns out to be) larger than
  // the entry cap. The errors of a read do not name the entry: its caller
  // does.
  [[nodiscard]] Result<std::string> ReadAll(const ZipEntry& entry);

  // Bytes decompressed so far by this reader.
  int64_t bytes_read() const { return bytes_read_; }
  // What the archive's directory costs in memory while the reader is open:
  // an estimate from its size and its number of entries.
  int64_t directory_bytes() const { return directory_bytes_; }

  // From now on the directory and every decompressed byte are counted
  // against `lease` (which must outlive the reads), grown as needed; a read
  // it cannot cover fails.
  void set_lease(InflateLease* lease) { lease_ = lease; }
  // From now on a read stops once `ctx` ends.
  void set_context(Context ctx) { ctx_ = std::move(ctx); }

 private:
  struct Closer {
    void operator()(struct zip* za) const;
  };
  ZipReader(struct zip* za, const ZipLimits& limits) : za_(za), limits_(limits) {}
  Result<std::string> Read(const ZipEntry& entry, int64_t limit, bool whole);

  std::unique_ptr<struct zip, Closer> za_;
  ZipLimits limits_;
  std::vector<ZipEntry> entries_;
  int64_t bytes_read_ = 0;
  int64_t directory_bytes_ = 0;
  InflateLease* lease_ = nullptr;
  Context ctx_;
};

}  // namespace tidemill::epub
