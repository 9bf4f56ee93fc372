// Test helper: writes small zip archives byte by byte, with the creator system,
// external attributes, method, zip64 records and data descriptors chosen per entry.
// Link ZLIB, BZip2, LibLZMA and ZSTD with the test that includes it.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::zip::testing {

// One entry as makeZip writes it. The defaults describe a stored Unix regular file with mode 0644.
// flags passes through with bit 3 added for a descriptor, so flags 1 only marks an entry encrypted
// without encrypting anything.
struct TestZipEntry {
  std::string name;
  std::string content;
  int creator = 3;                       // upper byte of version-made-by
  // A Unix mode goes in the high 16 bits, as the zip tool on Unix stores it.
  std::uint32_t external = 0100644u << 16;
  std::uint16_t method = 0;
  bool zip64 = false;                    // sizes and offset in a zip64 extra field
  bool descriptor = false;               // sizes after the data, zero in the local header
  std::optional<std::uint32_t> crc;      // a wrong checksum, when set
  std::uint16_t flags = 0;
};

// Little-endian writers. put32 and put64 emit the low half first, so put32(s, 0x04034b50) appends
// the bytes 50 4b 03 04.
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Compresses in for a zip method number: 8 is raw deflate at level 6 (negative window bits, no
// zlib header or trailer), 12 is bzip2 with 900k blocks, 93 is Zstandard level 3, and 95 is an xz
// stream at preset 6 with a CRC-64 check.
inline std::string compressFor(std::uint16_t method, const std::string& in) {
  std::string out;
  switch (method) {
    case 0: return in;
    case 8: {
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // The deflate bound plus slack lets a single Z_FINISH call hold all the output.
      out.resize(deflateBound(&z, in.size()) + 16);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case 12: {
      // The bzip2 output bound is 1% plus 600 bytes, and 700 leaves a margin; len comes back as
      // the size actually written.
      unsigned len = static_cast<unsigned>(in.size() + in.size() / 100 + 700);
      out.resize(len);
      BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()),
                               static_cast<unsigned>(in.size()), 9, 0, 0);
      out.resize(len);
      return out;
    }
    case 93: {
      out.resize(ZSTD_compressBound(in.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
      return out;
    }
    case 95: {
      out.resize(lzma_stream_buffer_bound(in.size()));
      std::size_t pos = 0;
      lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
      out.resize(pos);
      return out;
    }
    default: return in;  // an unknown method: the bytes as they are
  }
}

// The whole archive as bytes. zip64End adds the zip64 end record and locator.
inline std::string makeZip(const std::vector<TestZipEntry>& entries, bool zip64End = false) {
  // Local headers and data go to out as each entry is handled. Central records collect in central
  // and are appended after every local record, so each local offset is known when its central
  // record is built.
  std::string out, central;
  for (const auto& e : entries) {
    std::string data = compressFor(e.method, e.content);
    std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
    // This offset of the local header is stored in the central record, or in the zip64 extra when
    // zip64 is set.
    std::uint64_t offset = out.size();
    // Bit 3 marks a data descriptor.
    std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.descriptor ? 0x8 : 0));
    std::string extra;
    // The zip64 extra is header id 1 with 24 bytes, followed by uncompressed size, compressed size
    // and offset. It goes only into the central record, since the local header's extra length is
    // 0.
    if (e.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, e.content.size());
      put64(extra, data.size());
      put64(extra, offset);
    }
    put32(out, 0x04034b50);
    // Version needed is 45 for zip64 and 20 otherwise.
    put16(out, e.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.method);
    // Modification time and date are both zero.
    put32(out, 0);
    put32(out, e.descriptor ? 0 : crc);
    // With a descriptor, the local CRC and sizes are zero and the real values follow the data
    // under signature 0x08074b50.
    put32(out, e.descriptor ? 0 : e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()));
    put32(out, e.descriptor ? 0 : e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.content.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += data;
    if (e.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(data.size()));
      put32(out, static_cast<std::uint32_t>(e.content.size()));
    }
    put32(central, 0x02014b50);
    // Version made by holds the creator system in the high byte and spec version 2.0 in the low
    // byte; for example, creator 3 gives 0x0314.
    put16(central, static_cast<std::uint32_t>(e.creator << 8 | 20));
    put16(central, e.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, e.method);
    put32(central, 0);
    put32(central, crc);
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()));
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.content.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(extra.size()));
    // Comment length, disk number start and internal attributes are all zero.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external);
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += extra;
  }
  std::uint64_t dirOff = out.size();
  out += central;
  // The zip64 end record's size field of 44 counts the bytes after its first 12, for 56 in all,
  // followed by versions, disk numbers, entry counts, directory size and offset. The locator after
  // it points back at recOff and declares one disk.
  if (zip64End) {
    std::uint64_t recOff = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, dirOff);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, recOff);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // With zip64End, the 16- and 32-bit fields hold their all-ones markers, so only the zip64 record
  // carries the real values.
  put16(out, zip64End ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64End ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(dirOff));
  // The archive comment length is zero, so the end record is the file's last 22 bytes.
  put16(out, 0);
  return out;
}

}  // namespace platform::zip::testing
