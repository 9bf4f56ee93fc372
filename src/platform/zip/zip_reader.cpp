/*
 * Reads a zip archive through pread on a borrowed descriptor. open finds the
 * end-of-central-directory record in the file's tail and follows a zip64 locator when one precedes
 * it. It then walks the central directory through a buffered Cursor into ZipEntry values.
 * openEntry reads the local header in one pread, wraps the compressed range in a RangeSource, and
 * hands that to an EntrySource. The EntrySource decodes through the Codec chosen by the method and
 * checks the declared size and CRC-32 when the data runs out.
 */
#include "platform/zip/zip_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace platform::zip {
namespace {

// The end record is 22 bytes plus a comment of up to 65535, so the tail searched is at most 65557
// bytes. Central and local headers are 46 and 30 bytes before their variable parts.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64LocatorLen = 20;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kMaxCommentLen = 65535;
// These are the Cursor buffer for the directory, the cap on the first local-header read, and the
// compressed-input buffer of each decoding EntrySource.
constexpr std::size_t kDirectoryChunk = 256 * 1024;
constexpr std::size_t kFirstChunkMax = 64 * 1024;
constexpr std::size_t kInputChunk = 256 * 1024;
// Largest xz dictionary accepted; xz -9 needs 64 MiB.
constexpr std::uint64_t kXzMemLimit = 256ull << 20;

// Bytes go through unsigned char so that a byte of 0x80 or more is not sign-extended into the
// higher bits.
std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | u[1] << 8);
}
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}
std::uint64_t le64(const char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

Error formatError() { return Error("zip: not a valid zip file"); }

// Reads exactly n bytes at off; a short read means the archive is cut.
Result<void> preadFull(int fd, char* buf, std::size_t n, std::uint64_t off) {
  // pread may return fewer bytes than asked, so the loop continues at the advanced offset. EINTR
  // retries, and a zero return before n bytes fails.
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", "zip archive", errno));
    }
    if (r == 0) return fail("zip: unexpected end of file");
    buf += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return {};
}

// Sequential reading of [pos, end) in chunks, handing out contiguous records.
class Cursor {
 public:
  // pos is the file offset of the next unread byte, and end bounds every refill, so a record
  // reaching past end fails instead of being read from beyond the directory.
  Cursor(int fd, std::uint64_t pos, std::uint64_t end) : fd_(fd), pos_(pos), end_(end) {}

  // The next n bytes (n well below the chunk size), or an error at the end.
  Result<const char*> take(std::size_t n) {
    // When fewer than n bytes are buffered, the unconsumed rest moves to the front and the buffer
    // fills from pos_ as far as end_ allows. A returned pointer stays valid only until the next
    // take, which may move or overwrite the bytes.
    if (len_ - at_ < n) {
      std::memmove(buf_.data(), buf_.data() + at_, len_ - at_);
      len_ -= at_;
      at_ = 0;
      std::uint64_t want = std::min<std::uint64_t>(buf_.size() - len_, end_ - pos_);
      if (auto r = preadFull(fd_, buf_.data() + len_, want, pos_); !r) return fail(r.error());
      pos_ += want;
      len_ += want;
      // Still short after the refill means the record runs past end_; for example, a 46-byte
      // header with only 20 bytes left in the directory range.
      if (len_ < n) return fail("zip: central directory is cut short");
    }
    const char* p = buf_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  int fd_;
  std::uint64_t pos_, end_;
  std::vector<char> buf_ = std::vector<char>(kDirectoryChunk);
  std::size_t at_ = 0, len_ = 0;
};

// The compressed bytes of one entry: what the first read already brought, then
// pread straight into the caller's buffer.
class RangeSource final : public archive::ByteSource {
 public:
  // head holds the first read, and its bytes from headAt onward lie at file offset pos. remaining
  // is the compressed size.
  RangeSource(int fd, std::vector<char> head, std::size_t headAt, std::uint64_t pos,
              std::uint64_t remaining)
      : fd_(fd), head_(std::move(head)), headAt_(headAt), pos_(pos), remaining_(remaining) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (remaining_ == 0 || n == 0) return 0;
    // Never hands out more than remaining_, so reading stops at the entry's compressed size.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    // Buffered head bytes come first. The copy is limited to what head still holds, so a call may
    // return less than asked.
    if (headAt_ < head_.size()) {
      n = std::min(n, head_.size() - headAt_);
      std::memcpy(buf, head_.data() + headAt_, n);
      headAt_ += n;
    } else {
      ssize_t r;
      do r = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
      while (r < 0 && errno == EINTR);
      if (r < 0) return fail(sysError("read", "zip archive", errno));
      if (r == 0) return fail("zip: unexpected end of file");
      n = static_cast<std::size_t>(r);
    }
    // pos_ advances in both branches, so once the head is used up, pread resumes right after its
    // last byte.
    pos_ += n;
    remaining_ -= n;
    return n;
  }

 private:
  int fd_;
  std::vector<char> head_;
  std::size_t headAt_;
  std::uint64_t pos_, remaining_;
};

// One step of a streaming decompressor: consumes from in, produces into out,
// returns true at the end of the compressed stream.
class Codec {
 public:
  virtual ~Codec() = default;
  // step moves in and out forward and shrinks inLen and outLen by what the decoder consumed and
  // produced. A call may make no progress, and EntrySource is what detects that.
  virtual Result<bool> step(const char*& in, std::size_t& inLen, char*& out, std::size_t& outLen,
                            bool inputEnded) = 0;
};

class InflateCodec final : public Codec {
 public:
  // Negative window bits select raw deflate with no zlib header or trailer, as zip stores it.
  InflateCodec() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~InflateCodec() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<bool> step(const char*& in, std::size_t& inLen, char*& out, std::size_t& outLen,
                    bool) override {
    if (!ok_) return fail("zip: deflate: cannot start decoder");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    // z_stream counts are 32-bit, so longer buffers are offered in parts, and the pointers move
    // only by what was actually used.
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(inLen, std::numeric_limits<uInt>::max()));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(outLen, std::numeric_limits<uInt>::max()));
    uInt inBefore = z_.avail_in, outBefore = z_.avail_out;
    int rc = inflate(&z_, Z_NO_FLUSH);
    in += inBefore - z_.avail_in;
    inLen -= inBefore - z_.avail_in;
    out += outBefore - z_.avail_out;
    outLen -= outBefore - z_.avail_out;
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR only means no progress was possible in this call; the caller decides whether
    // that is a cut stream.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
    return fail(std::string("zip: deflate: ") + (z_.msg ? z_.msg : "corrupt input"));
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Bzip2Codec final : public Codec {
 public:
  // The zeros select the normal-memory mode and no diagnostic output.
  Bzip2Codec() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  ~Bzip2Codec() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  Result<bool> step(const char*& in, std::size_t& inLen, char*& out, std::size_t& outLen,
                    bool) override {
    if (!ok_) return fail("zip: bzip2: cannot start decoder");
    s_.next_in = const_cast<char*>(in);
    s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(inLen, std::numeric_limits<unsigned>::max()));
    s_.next_out = out;
    s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(outLen, std::numeric_limits<unsigned>::max()));
    unsigned inBefore = s_.avail_in, outBefore = s_.avail_out;
    int rc = BZ2_bzDecompress(&s_);
    in += inBefore - s_.avail_in;
    inLen -= inBefore - s_.avail_in;
    out += outBefore - s_.avail_out;
    outLen -= outBefore - s_.avail_out;
    if (rc == BZ_STREAM_END) return true;
    if (rc == BZ_OK) return false;
    return fail("zip: bzip2: corrupt input (code " + std::to_string(rc) + ")");
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
};

class ZstdCodec final : public Codec {
 public:
  ZstdCodec() : d_(ZSTD_createDCtx()) {}
  ~ZstdCodec() override { ZSTD_freeDCtx(d_); }
  Result<bool> step(const char*& in, std::size_t& inLen, char*& out, std::size_t& outLen,
                    bool) override {
    if (d_ == nullptr) return fail("zip: zstd: cannot start decoder");
    ZSTD_inBuffer ib{in, inLen, 0};
    ZSTD_outBuffer ob{out, outLen, 0};
    std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    in += ib.pos;
    inLen -= ib.pos;
    out += ob.pos;
    outLen -= ob.pos;
    if (ZSTD_isError(rc)) return fail(std::string("zip: zstd: ") + ZSTD_getErrorName(rc));
    // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed.
    return rc == 0;
  }

 private:
  ZSTD_DCtx* d_;
};

class XzCodec final : public Codec {
 public:
  XzCodec() { ok_ = lzma_stream_decoder(&s_, kXzMemLimit, 0) == LZMA_OK; }
  ~XzCodec() override { lzma_end(&s_); }
  Result<bool> step(const char*& in, std::size_t& inLen, char*& out, std::size_t& outLen,
                    bool inputEnded) override {
    if (!ok_) return fail("zip: xz: cannot start decoder");
    s_.next_in = reinterpret_cast<const std::uint8_t*>(in);
    s_.avail_in = inLen;
    s_.next_out = reinterpret_cast<std::uint8_t*>(out);
    s_.avail_out = outLen;
    // LZMA_FINISH is used only after the source has ended and every buffered byte was offered, so
    // a cut stream is reported instead of waiting for input.
    lzma_ret rc = lzma_code(&s_, inputEnded && inLen == 0 ? LZMA_FINISH : LZMA_RUN);
    in += inLen - s_.avail_in;
    // avail_in and avail_out are size_t, so no clamping is needed and the remainders are read back
    // directly.
    inLen = s_.avail_in;
    out += outLen - s_.avail_out;
    outLen = s_.avail_out;
    switch (rc) {
      case LZMA_STREAM_END: return true;
      case LZMA_OK: return false;
      case LZMA_BUF_ERROR: return false;  // no progress possible: the caller sees the cut
      case LZMA_MEMLIMIT_ERROR:
      case LZMA_MEM_ERROR: return fail("zip: xz: dictionary too large");
      default: return fail("zip: xz: corrupt input (code " + std::to_string(rc) + ")");
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

// Decompresses inner through codec, then checks the size and CRC-32 the central
// directory declares; nothing beyond the declared size is ever handed out.
class EntrySource final : public archive::ByteSource {
 public:
  // A null codec means a stored entry whose bytes pass through from inner unchanged; the input
  // buffer is allocated only when decoding.
  EntrySource(std::unique_ptr<archive::ByteSource> inner, std::unique_ptr<Codec> codec,
              std::uint64_t size, std::uint32_t crc)
      : inner_(std::move(inner)), codec_(std::move(codec)), size_(size), crc_(crc) {
    if (codec_) in_.resize(kInputChunk);
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (done_ || n == 0) return 0;
    auto got = codec_ ? decode(buf, n) : inner_->read(buf, n);
    if (!got) return got;
    // A zero read is the end, and only then are the total length and CRC compared with the central
    // directory; for example, 5 bytes read against a declared 6 fail here.
    if (*got == 0) {
      done_ = true;
      if (total_ != size_) return fail("zip: uncompressed size mismatch");
      if (crc_ != crcNow_) return fail("zip: checksum error");
      return 0;
    }
    total_ += *got;
    // The size is checked per chunk, so an entry that decodes to more than declared fails as soon
    // as the total passes size_.
    if (total_ > size_) return fail("zip: uncompressed size mismatch");
    // The running CRC-32 covers every byte returned so far.
    crcNow_ = static_cast<std::uint32_t>(crc32_z(crcNow_, reinterpret_cast<const Bytef*>(buf), *got));
    return got;
  }

 private:
  // Loops until at least one byte is produced or the stream ends, so it returns 0 only after the
  // decoder reported the end, which read turns into the final checks. Decoder state persists
  // across calls: with a 7-byte caller buffer, each call yields at most 7 bytes and resumes where
  // the last one stopped.
  Result<std::size_t> decode(char* buf, std::size_t n) {
    if (ended_) return 0;
    char* out = buf;
    std::size_t outLen = n;
    while (out == buf) {
      // Input is refilled only when all buffered input was consumed. An empty read marks the input
      // ended, and that flag goes on to step so xz can finish.
      if (inLen_ == 0 && !inputEnded_) {
        auto r = inner_->read(in_.data(), in_.size());
        if (!r) return fail(r.error());
        if (*r == 0) inputEnded_ = true;
        inAt_ = in_.data();
        inLen_ = *r;
      }
      const char* inBefore = inAt_;
      auto r = codec_->step(inAt_, inLen_, out, outLen, inputEnded_);
      if (!r) return fail(r.error());
      if (*r) {
        ended_ = true;
        break;
      }
      // Neither input consumed nor output produced: with input ended, the stream was cut; with
      // input left, the decoder is stuck. With no input left and more to come, the loop refills.
      if (inAt_ == inBefore && out == buf) {
        if (inputEnded_) return fail("zip: unexpected end of compressed data");
        if (inLen_ > 0) return fail("zip: decoder made no progress");
      }
    }
    // Input that follows the end of the compressed stream is never read.
    return static_cast<std::size_t>(out - buf);
  }

  std::unique_ptr<archive::ByteSource> inner_;
  std::unique_ptr<Codec> codec_;
  std::uint64_t size_;
  std::uint32_t crc_;
  std::uint64_t total_ = 0;
  std::uint32_t crcNow_ = 0;
  bool done_ = false;
  std::vector<char> in_;
  const char* inAt_ = nullptr;
  std::size_t inLen_ = 0;
  bool inputEnded_ = false, ended_ = false;
};

}  // namespace

// A reader whose directory fails to parse is dropped, and the caller gets only the error.
Result<std::unique_ptr<ZipReader>> ZipReader::open(int fd, std::uint64_t size) {
  std::unique_ptr<ZipReader> z(new ZipReader(fd, size));
  if (auto r = z->readDirectory(); !r) return fail(r.error());
  return z;
}

Result<void> ZipReader::readDirectory() {
  if (size_ < kEndLen) return fail(formatError());
  // The tail window covers the whole file when the file is shorter than 65557 bytes.
  std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kEndLen + kMaxCommentLen));
  std::uint64_t tailOff = size_ - tailLen;
  std::vector<char> tail(tailLen);
  if (auto r = preadFull(fd_, tail.data(), tailLen, tailOff); !r) return r;

  std::size_t end = std::string::npos;
  // Scans backwards from the last offset where a 22-byte record fits and takes the first signature
  // whose comment length fits inside the tail; for a 100-byte file, i starts at 78.
  for (std::size_t i = tailLen - kEndLen + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig && i + kEndLen + le16(&tail[i + 20]) <= tailLen) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return fail(formatError());
  const char* e = &tail[end];
  // End-record fields: total entry count at offset 10, directory size at 12, directory offset at
  // 16.
  std::uint64_t count = le16(e + 10);
  std::uint64_t dirSize = le32(e + 12);
  std::uint64_t dirOff = le32(e + 16);

  std::uint64_t endPos = tailOff + end;
  // A zip64 locator, when present, fills the 20 bytes right before the end record, and its offset
  // 8 holds the zip64 end record's position.
  if (endPos >= kEnd64LocatorLen) {
    char loc[kEnd64LocatorLen];
    if (auto r = preadFull(fd_, loc, sizeof loc, endPos - kEnd64LocatorLen); !r) return r;
    if (le32(loc) == kEnd64LocatorSig) {
      std::uint64_t off64 = le64(loc + 8);
      if (off64 > size_ || size_ - off64 < kEnd64Len) return fail("zip: zip64 end record out of bounds");
      char rec[kEnd64Len];
      if (auto r = preadFull(fd_, rec, sizeof rec, off64); !r) return r;
      if (le32(rec) != kEnd64Sig) return fail("zip: zip64 end record damaged");
      // The zip64 record's values replace the 16- and 32-bit ones whether or not those carried the
      // all-ones markers.
      count = le64(rec + 32);
      dirSize = le64(rec + 40);
      dirOff = le64(rec + 48);
    }
  }
  // The check is written as a subtraction so that dirOff + dirSize cannot wrap around.
  if (dirOff > size_ || dirSize > size_ - dirOff) return fail("zip: central directory out of bounds");

  Cursor cur(fd_, dirOff, dirOff + dirSize);
  // count comes from the archive; entries grow one record at a time, and a count larger than the
  // directory holds fails at take.
  for (std::uint64_t k = 0; k < count; ++k) {
    auto h = cur.take(kCentralLen);
    if (!h) return fail(h.error());
    const char* p = *h;
    if (le32(p) != kCentralSig) return fail(formatError());
    ZipEntry ent;
    // Central-record field offsets: version made by 4, flags 8, method 10, CRC 16, sizes 20 and
    // 24, name, extra and comment lengths 28, 30 and 32, external attributes 38, local offset 42.
    ent.versionMadeBy = le16(p + 4);
    ent.flags = le16(p + 8);
    ent.method = le16(p + 10);
    ent.crc32 = le32(p + 16);
    ent.compressedSize = le32(p + 20);
    ent.uncompressedSize = le32(p + 24);
    std::size_t nameLen = le16(p + 28), extraLen = le16(p + 30), commentLen = le16(p + 32);
    ent.externalAttributes = le32(p + 38);
    ent.localHeaderOffset = le32(p + 42);

    auto name = cur.take(nameLen);
    if (!name) return fail(name.error());
    // The name is copied before the next take can move the buffered bytes.
    ent.name.assign(*name, nameLen);
    auto extra = cur.take(extraLen);
    if (!extra) return fail(extra.error());
    // Only fields whose 32-bit value is 0xFFFFFFFF appear in the zip64 extra, in the order
    // uncompressed size, compressed size, offset; if only the offset is marked, the block's first
    // 8 bytes are the offset.
    bool needUsize = ent.uncompressedSize == 0xFFFFFFFF;
    bool needCsize = ent.compressedSize == 0xFFFFFFFF;
    bool needOffset = ent.localHeaderOffset == 0xFFFFFFFF;
    for (const char *x = *extra, *xe = *extra + extraLen; xe - x >= 4;) {
      std::uint16_t id = le16(x), len = le16(x + 2);
      x += 4;
      // A block longer than what is left ends parsing, and the fields read so far stand.
      if (static_cast<std::size_t>(xe - x) < len) break;
      if (id == 0x0001) {
        const char* f = x;
        const char* fe = x + len;
        auto field = [&](std::uint64_t& v, bool need) -> bool {
          if (!need) return true;
          if (fe - f < 8) return false;
          v = le64(f);
          f += 8;
          return true;
        };
        if (!field(ent.uncompressedSize, needUsize) || !field(ent.compressedSize, needCsize) ||
            !field(ent.localHeaderOffset, needOffset))
          return fail("zip: zip64 extra field damaged");
      }
      // Blocks with other ids are skipped by their length.
      x += len;
    }
    // The comment is only stepped over.
    if (auto c = cur.take(commentLen); !c) return fail(c.error());
    entries_.push_back(std::move(ent));
  }
  return {};
}

Result<std::unique_ptr<archive::ByteSource>> ZipReader::openEntry(std::size_t index) const {
  if (index >= entries_.size()) return fail("zip: no such entry");
  const ZipEntry& ent = entries_[index];
  // Bit 0 of the flags marks an encrypted entry.
  if (ent.flags & 0x1) return fail("zip: encrypted entries are not supported");
  std::unique_ptr<Codec> codec;
  switch (ent.method) {
    case 0: break;
    case 8: codec = std::make_unique<InflateCodec>(); break;
    case 12: codec = std::make_unique<Bzip2Codec>(); break;
    case 93: codec = std::make_unique<ZstdCodec>(); break;
    case 95: codec = std::make_unique<XzCodec>(); break;
    default: return fail("zip: unsupported compression algorithm " + std::to_string(ent.method));
  }
  std::uint64_t off = ent.localHeaderOffset;
  if (off > size_ || size_ - off < kLocalLen) return fail("zip: local header out of bounds");
  // One read brings the header and, for a small entry, all of its data.
  std::uint64_t guess = kLocalLen + ent.name.size() + 64 + ent.compressedSize;
  // The guess allows 64 bytes for the local extra field; name "a.txt" with 100 compressed bytes
  // gives 30 + 5 + 64 + 100 = 199 bytes in one pread, while a large entry reads only the first 64
  // KiB. first is at least 30 because the check above left that much room.
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>({guess, kFirstChunkMax, size_ - off}));
  std::vector<char> head(first);
  if (auto r = preadFull(fd_, head.data(), first, off); !r) return fail(r.error());
  if (le32(head.data()) != kLocalSig) return fail("zip: local header damaged");
  // The data offset uses the local header's own name and extra lengths at 26 and 28, which may
  // differ from the central record's.
  std::uint64_t dataOff = off + kLocalLen + le16(&head[26]) + le16(&head[28]);
  if (dataOff > size_ || ent.compressedSize > size_ - dataOff) return fail("zip: entry data out of bounds");
  // headAt is where the data begins in head, or the end of head when the local variable part runs
  // past it. inHead counts the data bytes already read, and head is trimmed to exactly those.
  std::size_t headAt = static_cast<std::size_t>(std::min<std::uint64_t>(dataOff - off, first));
  std::uint64_t inHead = std::min<std::uint64_t>(first - headAt, ent.compressedSize);
  head.resize(headAt + inHead);
  auto raw = std::make_unique<RangeSource>(fd_, std::move(head), headAt, dataOff, ent.compressedSize);
  // Without a codec the content is the stored bytes, so the two declared sizes must agree.
  if (!codec && ent.compressedSize != ent.uncompressedSize) return fail("zip: stored entry sizes differ");
  return std::make_unique<EntrySource>(std::move(raw), std::move(codec), ent.uncompressedSize, ent.crc32);
}

}  // namespace platform::zip
