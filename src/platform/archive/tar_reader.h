// A tar stream reader: ustar, pax ('x' records path, linkpath, size, uid, gid,
// mtime, uname, gname; 'g' headers returned with their flag and no effect), GNU
// long names ('L', 'K'), base-256 numbers, and sparse files (GNU 'S' and pax
// sparse 0.0, 0.1, 1.0), whose content reads expanded. Header checksums are
// verified. It knows nothing of where entries land.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/byte_source.h"

namespace platform::archive {

struct TarHeader {
  std::string name;      // after pax and GNU long-name records
  std::string linkname;
  char typeflag = '0';   // the raw flag byte ('\0' stays '\0'; pax-sparse entries read as '0')
  std::int64_t mode = 0; // the whole mode field
  std::int64_t size = 0; // bytes that read() yields (the expanded size of a sparse file)
  std::int64_t uid = 0, gid = 0;
  std::int64_t mtime = 0;
  std::string uname, gname;
  std::int64_t devmajor = 0, devminor = 0;
};

class TarReader {
 public:
  explicit TarReader(std::unique_ptr<ByteSource> src);
  ~TarReader();
  // The next entry, skipping what is left of the current one; nullopt at the end
  // of the archive (two zero blocks, or the end of the stream at a header).
  Result<std::optional<TarHeader>> next();
  // Content of the current entry; 0 at its end.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::archive
