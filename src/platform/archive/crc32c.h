// CRC-32C (Castagnoli), as the Snappy framing format checks its chunks with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::archive {

// Continues crc over n bytes; start with crc 0.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n);

// The checksum stored in a Snappy framed chunk: the CRC rotated and offset so that
// a checksum of checksums does not degenerate.
inline std::uint32_t maskedCrc32c(const void* data, std::size_t n) {
  std::uint32_t c = crc32c(0, data, n);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace platform::archive
