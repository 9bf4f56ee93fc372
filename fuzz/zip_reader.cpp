// Fuzz target: the zip reader on arbitrary bytes. Every entry is opened and read
// to a bounded amount; nothing may crash, hang or allocate by declared sizes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  if (auto z = platform::zip::ZipReader::open(fd, size)) {
    std::vector<char> buf(64 * 1024);
    std::size_t budget = 16u << 20;  // bytes of output per input
    const auto& entries = (*z)->entries();
    for (std::size_t i = 0; i < entries.size() && i < 256 && budget > 0; ++i) {
      auto src = (*z)->openEntry(i);
      if (!src) continue;
      for (;;) {
        auto n = (*src)->read(buf.data(), buf.size());
        if (!n || *n == 0 || *n > budget) break;
        budget -= *n;
      }
    }
  }
  close(fd);
  return 0;
}
