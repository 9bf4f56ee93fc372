// A pull stream of bytes: the common input of decompressors and archive readers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/core/error.h"

namespace platform::archive {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream. Errors carry the
  // reader's or decompressor's own text.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A source over an open file descriptor, which it owns and closes.
std::unique_ptr<ByteSource> fileSource(int fd);

// A source over bytes held in memory.
std::unique_ptr<ByteSource> memorySource(std::string data);

// Reads until n bytes are in buf or the stream ends; returns the count read.
Result<std::size_t> readFull(ByteSource& src, char* buf, std::size_t n);

}  // namespace platform::archive
