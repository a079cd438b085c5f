// The deterministic EPUB archive: the same entries always give the same
// bytes. Entries carry a fixed time (1970-01-01 00:00:00 UTC), a data
// descriptor and no folder entries or comments; "mimetype" comes first,
// stored and without an extra field, so its content sits at byte 38 as the
// EPUB container format requires; every other entry follows in byte order of
// its name, raw-deflated at level 5 with zlib.
//
// Thread-safety: a ZipWriter belongs to one thread; the free functions keep
// no state and may run at the same time on different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tidemill::epub {

// Archive entry name to content. std::map orders names by their bytes
// (upper case before lower case), the order the archive is written in.
using FileMap = std::map<std::string, std::string>;

enum class ZipMethod : uint16_t { kStore = 0, kDeflate = 8 };

// The most entries an archive holds without the zip format's 64-bit
// extension, which ZipWriter does not write.
inline constexpr int64_t kMaxZipEntries = 0xFFFF;

// Writes a zip archive in one pass to a file. Entries larger than the 32-bit
// zip limits, and more than 65,535 entries, are refused (the EPUB caps of the
// reader keep every archive we write far below them).
class ZipWriter {
 public:
  // Creates or truncates `dest` (mode 0666 before the umask); its folder must
  // exist.
  [[nodiscard]] static Result<ZipWriter> Create(const std::filesystem::path& dest);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Closes the file without finishing the archive when Close was not called.
  ~ZipWriter();

  // Adds one entry. `timestamp_extra` adds the 9-byte extended-timestamp
  // field (modification time 0) to both of its headers.
  [[nodiscard]] Status Add(std::string_view name, std::string_view content, ZipMethod method, bool timestamp_extra);
  // Adds one entry whose data is already in its stored form (deflated when
  // `method` says so): `size` and `crc` describe the uncompressed content.
  [[nodiscard]] Status AddPrepared(std::string_view name, uint64_t size, uint32_t crc, std::string_view data,
                                   ZipMethod method, bool timestamp_extra);
  // Adds one entry whose data comes in pieces: Begin writes its header,
  // Write each piece of its stored form, End its CRC-32 and uncompressed
  // size (in the data descriptor that follows the data).
  [[nodiscard]] Status Begin(std::string_view name, ZipMethod method, bool timestamp_extra);
  [[nodiscard]] Status Write(std::string_view data);
  [[nodiscard]] Status End(uint64_t size, uint32_t crc);
  // Writes the central directory and the end record, then closes the file.
  // An error on closing the file itself is not reported.
  [[nodiscard]] Status Close();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Adds one entry with the fixed modification time and its timestamp extra
// field.
[[nodiscard]] Status writeZipEntry(ZipWriter& writer, std::string_view name, std::string_view content,
                                   ZipMethod method);

// How far the deflated output may run ahead of the file being written: what
// writing a copy holds beyond its entries is this, plus a piece of 1 MiB of
// output per thread.
inline constexpr int64_t kWriteAheadBytes = int64_t{32} << 20;

// The number of entries the archive of `files` holds ("mimetype" is added
// when missing).
int64_t zipEntriesOf(const FileMap& files);
// The refusal of a copy of `entries` entries, more than kMaxZipEntries.
Error tooManyEntries(int64_t entries);

// Writes `files` as a deterministic EPUB to `dest`, creating its folder with
// its parents (0755). A missing or empty "mimetype" content becomes
// "application/epub+zip". Entries are deflated on a few threads and written
// as they are made (see kWriteAheadBytes). A file map of more entries than
// the archive holds is refused before anything is written. Stops, failing as
// cancelled, once `ctx` ends.
[[nodiscard]] Status writeDeterministicEPUB(const std::filesystem::path& dest, const FileMap& files,
                                            const Context& ctx = Context::Background());

// Lower-case hexadecimal SHA-256 of a whole file, read in a stream.
[[nodiscard]] Result<std::string> sha256File(const std::filesystem::path& path);

}  // namespace tidemill::epub
