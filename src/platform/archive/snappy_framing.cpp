/*
 * Decodes a snappy framed stream into plain bytes through the Decoder interface. openSnappyFraming
 * runs start, which checks the stream identifier, before handing the decoder out, so header faults
 * surface at open. Each decode call first empties bytes left in chunk_, then pulls chunks through
 * nextChunk: repeated identifiers and skippable types are consumed, while compressed and stored
 * data chunks are size-checked, decoded into the caller's buffer when they fit or into chunk_
 * otherwise, and verified against their masked CRC-32C. Failures are recorded with setError as
 * "snappy: " texts or kUnexpectedEof.
 */
#include "platform/archive/snappy_framing.h"

#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/archive/crc32c.h"
#include "platform/archive/decoder.h"

namespace platform::archive {
namespace {

using detail::Decoder;
using detail::InputBuffer;
using detail::kUnexpectedEof;

constexpr std::size_t kMaxChunkDataBytes = 65536;
constexpr std::size_t kChunkHeaderBytes = 4;
constexpr std::size_t kCrcBytes = 4;
constexpr std::string_view kStreamIdentifier{"\xff\x06\x00\x00sNaPpY", 10};

// The top byte is widened first so that shifting it by 24 stays within an unsigned value.
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

class SnappyFramingDecoder final : public Decoder {
 public:
  explicit SnappyFramingDecoder(std::unique_ptr<ByteSource> inner)
      : in_(std::move(inner)), maxCompressedBytes_(snappy::MaxCompressedLength(kMaxChunkDataBytes)),
        chunk_(kMaxChunkDataBytes) {}

  Result<void> start() {
    auto got = in_.ensure(kStreamIdentifier.size());
    if (!got) return fail(std::move(got.error()));
    std::size_t k = std::min(*got, kStreamIdentifier.size());
    // The buffered prefix is compared first, so foreign data reports an invalid header even when
    // shorter than the identifier; an empty stream matches trivially and falls through to the
    // end-of-input case.
    if (std::string_view(in_.data(), k) != kStreamIdentifier.substr(0, k)) return fail("snappy: invalid header");
    if (k < kStreamIdentifier.size()) return fail(kUnexpectedEof);
    in_.consume(k);
    return {};
  }

 protected:
  std::size_t decode(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced < n) {
      if (chunkPos_ < chunkEnd_) {
        std::size_t k = std::min(n - produced, chunkEnd_ - chunkPos_);
        std::memcpy(buf + produced, chunk_.data() + chunkPos_, k);
        chunkPos_ += k;
        produced += k;
        continue;
      }
      if (!nextChunk(buf + produced, n - produced, produced)) break;
    }
    return produced;
  }

 private:
  // Reads one chunk. Data that fits the caller's space lands there directly
  // (counted into produced); otherwise it lands in chunk_. False when decoding stops.
  bool nextChunk(char* out, std::size_t room, std::size_t& produced) {
    auto got = in_.ensure(kChunkHeaderBytes);
    if (!got) return setError(std::move(got.error())), false;
    if (*got == 0) return setDone(), false;
    if (*got < kChunkHeaderBytes) return setError(kUnexpectedEof), false;
    auto type = static_cast<unsigned char>(in_.data()[0]);
    // Shifting off the low byte, which holds the type, leaves the 24-bit length.
    std::size_t len = le32(in_.data()) >> 8;
    in_.consume(kChunkHeaderBytes);

    if (type == 0xff) {
      // A repeated identifier starts a concatenated stream; its body must be exactly the
      // identifier less the 4 header bytes.
      if (len != kStreamIdentifier.size() - kChunkHeaderBytes) return setError("snappy: corrupt input"), false;
      auto body = need(len);
      if (!body) return false;
      if (std::string_view(in_.data(), len) != kStreamIdentifier.substr(kChunkHeaderBytes))
        return setError("snappy: corrupt input"), false;
      in_.consume(len);
      return true;
    }
    if (type >= 0x80) {  // padding and reserved skippable chunks
      // Skipped bodies are consumed as they arrive, refilling when empty, so a large skippable
      // chunk never has to fit in the buffer at once.
      while (len > 0) {
        if (in_.empty()) {
          auto f = in_.fill();
          if (!f) return setError(std::move(f.error())), false;
          if (!*f) return setError(kUnexpectedEof), false;
        }
        std::size_t k = std::min(len, in_.size());
        in_.consume(k);
        len -= k;
      }
      return true;
    }
    if (type > 0x01) return setError("snappy: unsupported chunk type"), false;

    if (len < kCrcBytes) return setError("snappy: corrupt input"), false;
    std::size_t limit = type == 0x00 ? maxCompressedBytes_ : kMaxChunkDataBytes;
    // len includes the 4-byte checksum; a stored body of 65537 bytes gives len 65541 and fails
    // here.
    if (len - kCrcBytes > limit) return setError("snappy: corrupt input"), false;
    if (!need(len)) return false;
    std::uint32_t want = le32(in_.data());
    const char* data = in_.data() + kCrcBytes;
    std::size_t dataLen = len - kCrcBytes;

    std::size_t outLen = dataLen;
    if (type == 0x00 && !snappy::GetUncompressedLength(data, dataLen, &outLen))
      return setError("snappy: corrupt input"), false;
    // The declared length is checked before decompressing, so a claim of several GiB is refused
    // before anything is written.
    if (outLen > kMaxChunkDataBytes) return setError("snappy: corrupt input"), false;
    bool direct = outLen <= room;
    // Decoding straight into the caller's space skips a copy; otherwise chunk_, sized for the
    // largest chunk, holds the data for later decode calls.
    char* dst = direct ? out : chunk_.data();
    if (type == 0x00) {
      if (!snappy::RawUncompress(data, dataLen, dst)) return setError("snappy: corrupt input"), false;
    } else {
      std::memcpy(dst, data, dataLen);
    }
    // Consumed only after decoding, because data points into in_'s buffer.
    in_.consume(len);
    // The checksum covers the decoded bytes; on a mismatch produced is not advanced, so bytes
    // already written to the caller's space are not counted.
    if (maskedCrc32c(dst, outLen) != want) return setError("snappy: invalid checksum"), false;
    if (direct) {
      produced += outLen;
    } else {
      chunkPos_ = 0;
      chunkEnd_ = outLen;
    }
    return true;
  }

  bool need(std::size_t len) {
    auto got = in_.ensure(len);
    if (!got) return setError(std::move(got.error())), false;
    if (*got < len) return setError(kUnexpectedEof), false;
    return true;
  }

  InputBuffer in_;
  std::size_t maxCompressedBytes_;
  std::vector<char> chunk_;
  std::size_t chunkPos_ = 0, chunkEnd_ = 0;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> openSnappyFraming(std::unique_ptr<ByteSource> inner) {
  auto d = std::make_unique<SnappyFramingDecoder>(std::move(inner));
  if (auto r = d->start(); !r) return fail(std::move(r.error()));
  return std::unique_ptr<ByteSource>(std::move(d));
}

}  // namespace platform::archive
