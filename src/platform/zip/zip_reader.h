// A zip archive reader over its central directory: zip64 records, entries whose
// sizes follow their data in a descriptor (the central directory has the real
// sizes), and the methods stored (0), deflate (8), bzip2 (12), Zstandard (93) and
// xz (95). Every offset and size the archive declares is checked against the file
// size before it is used, and nothing is allocated by a declared size. An entry's
// CRC-32 and size are checked when its content has been read to the end.
//
// A ZipReader reads the file through pread only, so the entry sources it opens
// may be used one after another; none of them may outlive the reader's file.
// One ZipReader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/byte_source.h"
#include "platform/core/error.h"

namespace platform::zip {

// Creator systems, the upper byte of version-made-by.
inline constexpr int kCreatorMsDos = 0;
inline constexpr int kCreatorUnix = 3;
inline constexpr int kCreatorNtfs = 11;
inline constexpr int kCreatorVfat = 14;
inline constexpr int kCreatorMacOs = 19;

struct ZipEntry {
  std::string name;  // as stored, NUL bytes included
  std::uint16_t versionMadeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint32_t externalAttributes = 0;

  int creator() const { return versionMadeBy >> 8; }
};

class ZipReader {
 public:
  // Reads the central directory of the zip archive of size bytes open on fd. The
  // reader borrows fd; the caller keeps it open while the reader and its sources
  // live. Errors: "not a valid zip file", "zip: <what is wrong>", or the pread
  // system error text.
  static Result<std::unique_ptr<ZipReader>> open(int fd, std::uint64_t size);

  // Entries in central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // A source of the uncompressed content of entries()[index]. Fails for an
  // encrypted entry, an unsupported method or a local header that does not fit the
  // file; reading fails on damaged data, a wrong size ("zip: uncompressed size
  // mismatch") or a wrong checksum ("zip: checksum error").
  Result<std::unique_ptr<archive::ByteSource>> openEntry(std::size_t index) const;

 private:
  ZipReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Result<void> readDirectory();

  int fd_;
  std::uint64_t size_;
  std::vector<ZipEntry> entries_;
};

}  // namespace platform::zip
