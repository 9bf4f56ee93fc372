// Reads arbitrary bytes as a Snappy framed stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archive/decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::archive;
  auto src = openDecompressor(Codec::snappy, memorySource(std::string(reinterpret_cast<const char*>(data), size)));
  if (!src) return 0;
  static char buf[100000];
  // Reads alternate between the full 100000-byte buffer and 1000-byte requests. The framed decoder
  // must therefore carry decoded data across short reads. An error or end of stream ends the loop.
  for (std::size_t round = 0;; ++round) {
    auto got = (*src)->read(buf, round % 2 ? 1000 : sizeof buf);
    if (!got || *got == 0) break;
  }
  return 0;
}
