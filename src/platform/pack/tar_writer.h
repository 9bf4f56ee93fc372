// A writer of tar streams in the POSIX ustar format, with a pax extended header in
// front of any entry whose values the ustar fields cannot hold (long or non-ASCII
// names and link targets, sizes of 8 GiB and more, large ids, long user or group
// names, times before 1970 or after 2242).
//
// The writer knows nothing of files: the caller supplies each header and the
// content bytes. One writer belongs to one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::pack {

// Where a writer's output goes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of data or fails with the sink's own error text.
  virtual Result<void> write(std::string_view data) = 0;
};

struct TarHeader {
  std::string name;      // folders end with "/"
  char typeflag = '0';   // '0' file, '5' folder, '2' symbolic link, '3', '4' devices, '6' FIFO
  std::uint32_t mode = 0;  // permission, set-id and sticky bits (07777)
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::string uname;
  std::string gname;
  std::int64_t size = 0;   // content bytes; 0 for all but regular files
  std::int64_t mtime = 0;  // seconds since the epoch
  std::string linkname;
  std::uint32_t devmajor = 0;
  std::uint32_t devminor = 0;
};

// The header of a file from its status: kind, bits, ids, size and modification time
// rounded to the nearest second (a half second goes up). uname and gname stay empty.
// A kind tar cannot store fails with "sockets are not supported" (or "unknown file
// type" for anything stranger).
Result<TarHeader> headerFromStat(const struct stat& st, std::string name,
                                 std::string linkname);

class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}

  // Ends the previous entry (padding its content to 512 bytes) and writes the header
  // of the next, preceded by a pax extended header where needed. Fails with
  // "previous entry is short by N bytes" when less content than its size was
  // written, "invalid size" for a negative size, or the sink's error.
  Result<void> writeHeader(const TarHeader& header);

  // Writes content of the current entry. Fails with "write too long: more than N
  // bytes" when data would go past the size in the header, or the sink's error.
  Result<void> write(std::string_view data);

  // Bytes of content the current entry still expects.
  std::int64_t remaining() const { return remaining_; }

  // Ends the last entry and writes the two zero blocks that end the archive, and
  // nothing after them. Fails like writeHeader for a short last entry.
  Result<void> close();

 private:
  Result<void> endEntry();

  ByteSink& out_;
  std::int64_t remaining_ = 0;
  std::int64_t padding_ = 0;
  bool closed_ = false;
};

}  // namespace platform::pack
