// Decompresses arbitrary bytes; the first byte picks the codec.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archive/decompress.h"

namespace {
constexpr std::size_t kMaxOutputBytes = 32 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::archive;
  if (size == 0) return 0;
  auto codec = static_cast<Codec>(data[0] % 7);
  auto src = openDecompressor(codec, memorySource(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  if (!src) return 0;
  auto ahead = readAhead(std::move(*src));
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
