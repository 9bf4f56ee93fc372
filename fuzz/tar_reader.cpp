// Reads every entry of an arbitrary byte stream as a tar archive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archive/tar_reader.h"

namespace {
// Sparse entries may expand to any size; stop reading once this much came out.
constexpr std::size_t kMaxOutputBytes = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::archive;
  TarReader tar(memorySource(std::string(reinterpret_cast<const char*>(data), size)));
  std::size_t total = 0;
  static char buf[65536];
  for (;;) {
    auto h = tar.next();
    if (!h || !*h) break;
    for (;;) {
      auto got = tar.read(buf, (total % 3 == 0) ? 7 : sizeof buf);
      if (!got || *got == 0) break;
      total += *got;
      if (total > kMaxOutputBytes) return 0;
    }
  }
  return 0;
}
