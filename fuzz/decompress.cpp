// Decompresses arbitrary bytes; the first byte picks the codec.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archive/decompress.h"

namespace {
constexpr std::size_t kMaxOutputBytes = 4 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::archive;
  if (size == 0) return 0;
  auto codec = static_cast<Codec>(data[0] % 7);
  auto src = openDecompressor(codec, memorySource(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  if (!src) return 0;
  // Bit 6 of the first byte puts the read-ahead thread in between.
  std::unique_ptr<ByteSource> ahead = (data[0] & 0x40) ? readAhead(std::move(*src)) : std::move(*src);
  static char buf[300000];
  std::size_t total = 0;
  for (;;) {
    auto got = ahead->read(buf, (data[0] & 0x80) ? 100 : sizeof buf);
    if (!got || *got == 0) break;
    total += *got;
    if (total > kMaxOutputBytes) break;
  }
  return 0;
}
