// Streaming decompressors over a ByteSource, one interface for every codec.
#pragma once

#include <memory>

#include "platform/archive/byte_source.h"

namespace platform::archive {

enum class Codec { gzip, bzip2, xz, lz4, zstd, snappy, brotli };

// Wraps inner in a decompressor for codec. Fails when the stream cannot start
// (for example a damaged gzip header), with the decompressor's own error text.
// A gzip stream of several members reads as one.
Result<std::unique_ptr<ByteSource>> openDecompressor(Codec codec, std::unique_ptr<ByteSource> inner);

// Runs inner on a thread of its own, up to a bounded number of chunks ahead of the
// reader. The bytes and errors seen are those of reading inner in order.
std::unique_ptr<ByteSource> readAhead(std::unique_ptr<ByteSource> inner);

}  // namespace platform::archive
