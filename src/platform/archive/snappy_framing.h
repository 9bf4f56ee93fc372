// The reader side of the Snappy framing format: a stream identifier chunk, then
// compressed (0x00) and uncompressed (0x01) chunks of at most 64 KiB of data, each
// with a masked CRC-32C of its data; padding (0xfe) and reserved skippable chunks
// (0x80-0xfd) are skipped, reserved unskippable ones (0x02-0x7f) are an error.
#pragma once

#include <memory>

#include "platform/archive/byte_source.h"

namespace platform::archive {

// Checks the stream identifier before it returns.
Result<std::unique_ptr<ByteSource>> openSnappyFraming(std::unique_ptr<ByteSource> inner);

}  // namespace platform::archive
