/*
 * Opens a streaming decompressor for one of several codecs over any ByteSource. openDecompressor
 * picks a decoder class, and startDecoder builds it and runs start(), which checks a header or
 * creates the library state. Each decoder owns an InputBuffer over the compressed bytes. Its
 * decode() feeds the library until the caller's buffer is full, the stream ends or an error is
 * recorded, and the Decoder base then repeats that end or error on later reads. Library return
 * codes become short texts prefixed with the codec name, and truncation becomes the shared
 * unexpected-EOF text.
 */
#include "platform/archive/decompress.h"

#include <brotli/decode.h>
#include <bzlib.h>
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/archive/decoder.h"
#include "platform/archive/snappy_framing.h"

namespace platform::archive {
namespace {

using detail::Decoder;
using detail::InputBuffer;
using detail::kUnexpectedEof;

// zlib and libbz2 count in 32 bits.
constexpr std::size_t kMaxStep = 1u << 30;
// The most memory an xz stream may ask for; the largest standard preset needs 65 MiB.
constexpr std::uint64_t kXzMemLimitBytes = 256u << 20;
// Zstandard frames may ask for windows of up to 2^27 bytes (the decoder's default).
constexpr int kZstdWindowLogMax = 27;

// Caps a count at 2^30 so it fits the 32-bit counters; a larger buffer is simply handled over
// several loop passes.
unsigned step(std::size_t n) { return static_cast<unsigned>(std::min(n, kMaxStep)); }

// Makes the first bytes of a stream visible and checks them against magic;
// an empty or short stream is truncated, a mismatch is a damaged header.
Result<void> expectMagic(InputBuffer& in, std::string_view magic, std::string_view codec) {
  // Only the visible prefix is compared first. Two correct bytes of a three-byte magic followed by
  // the end give unexpected EOF, any wrong visible byte gives invalid header, and an empty stream
  // compares nothing and is truncated.
  auto got = in.ensure(magic.size());
  if (!got) return fail(std::move(got.error()));
  std::size_t k = std::min(*got, magic.size());
  if (std::memcmp(in.data(), magic.data(), k) != 0) return fail(std::string(codec) + ": invalid header");
  if (k < magic.size()) return fail(kUnexpectedEof);
  return {};
}

class GzipDecoder final : public Decoder {
 public:
  explicit GzipDecoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner)) {}
  ~GzipDecoder() override {
    if (init_) inflateEnd(&z_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  Result<void> start() {
    // The first member header is checked before inflate is set up, so non-gzip input fails when
    // the decompressor is opened rather than on the first read.
    if (auto h = checkMember(); !h) return h;
    // 16 + 15: a gzip wrapper around a deflate stream with a window of 2^15.
    if (inflateInit2(&z_, 16 + 15) != Z_OK) return fail("gzip: out of memory");
    init_ = true;
    return {};
  }

 protected:
  std::size_t decode(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced < n) {
      // After a member ends, any further byte must start another member. That member is checked
      // and decoded with the same stream after inflateReset, and no more bytes means a clean end.
      if (memberEnded_) {
        auto more = in_.ensure(1);
        // The comma form records the error and still returns the count produced so far.
        if (!more) return setError(std::move(more.error())), produced;
        if (*more == 0) return setDone(), produced;
        if (auto h = checkMember(); !h) return setError(std::move(h.error())), produced;
        inflateReset(&z_);
        memberEnded_ = false;
      }
      if (in_.empty()) {
        auto f = in_.fill();
        if (!f) return setError(std::move(f.error())), produced;
        // Input running out inside a member is truncation.
        if (!*f) return setError(kUnexpectedEof), produced;
      }
      // Both sizes are capped by step. What inflate left unused in avail_in and avail_out is read
      // back to advance the window and the output.
      unsigned inBefore = step(in_.size()), outBefore = step(n - produced);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      z_.avail_in = inBefore;
      z_.next_out = reinterpret_cast<Bytef*>(buf + produced);
      z_.avail_out = outBefore;
      int ret = inflate(&z_, Z_NO_FLUSH);
      in_.consume(inBefore - z_.avail_in);
      produced += outBefore - z_.avail_out;
      if (ret == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        setError(errorText(ret));
        return produced;
      }
    }
    return produced;
  }

 private:
  // The fixed part of a member header: magic, method deflate, no reserved flags.
  Result<void> checkMember() {
    if (auto m = expectMagic(in_, "\x1f\x8b\x08", "gzip"); !m) return m;
    // The ten header bytes are only looked at, not consumed, so inflate still parses the whole
    // header itself.
    auto got = in_.ensure(10);
    if (!got) return fail(std::move(got.error()));
    if (*got < 10) return fail(kUnexpectedEof);
    if ((static_cast<unsigned char>(in_.data()[3]) & 0xe0) != 0) return fail("gzip: invalid header");
    return {};
  }

  // zlib's message text is matched so that checksum and header failures share common texts; any
  // other message is kept behind the codec name, and a missing one becomes "corrupt input".
  std::string errorText(int ret) const {
    if (ret == Z_MEM_ERROR) return "gzip: out of memory";
    std::string msg = z_.msg ? z_.msg : "corrupt input";
    if (msg == "incorrect data check" || msg == "incorrect length check") return "gzip: invalid checksum";
    if (msg == "incorrect header check" || msg == "unknown compression method" ||
        msg == "header crc mismatch" || msg == "unknown header flags set")
      return "gzip: invalid header";
    return "gzip: " + msg;
  }

  InputBuffer in_;
  z_stream z_{};
  bool init_ = false;
  bool memberEnded_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner)) {}
  ~Bzip2Decoder() override {
    if (init_) BZ2_bzDecompressEnd(&s_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  Result<void> start() {
    if (auto m = expectMagic(in_, "BZh", "bzip2"); !m) return m;
    return init();
  }

 protected:
  std::size_t decode(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced < n) {
      // libbz2 stops at the end of each stream, so when more input follows the state is ended and
      // initialised again for the next concatenated stream. A bad magic there comes back as
      // BZ_DATA_ERROR_MAGIC and is reported as an invalid header.
      if (streamEnded_) {
        auto more = in_.ensure(1);
        if (!more) return setError(std::move(more.error())), produced;
        if (*more == 0) return setDone(), produced;
        BZ2_bzDecompressEnd(&s_);
        init_ = false;
        if (auto r = init(); !r) return setError(std::move(r.error())), produced;
        streamEnded_ = false;
      }
      if (in_.empty()) {
        auto f = in_.fill();
        if (!f) return setError(std::move(f.error())), produced;
        // An empty window after the inner stream has ended, with the stream not yet finished, is
        // truncation.
        if (!*f) return setError(kUnexpectedEof), produced;
      }
      unsigned inBefore = step(in_.size()), outBefore = step(n - produced);
      s_.next_in = const_cast<char*>(in_.data());
      s_.avail_in = inBefore;
      s_.next_out = buf + produced;
      s_.avail_out = outBefore;
      int ret = BZ2_bzDecompress(&s_);
      in_.consume(inBefore - s_.avail_in);
      produced += outBefore - s_.avail_out;
      if (ret == BZ_STREAM_END) {
        streamEnded_ = true;
      } else if (ret != BZ_OK) {
        setError(ret == BZ_DATA_ERROR_MAGIC ? "bzip2: invalid header"
                 : ret == BZ_MEM_ERROR      ? "bzip2: out of memory"
                                            : "bzip2: corrupt input");
        return produced;
      }
    }
    return produced;
  }

 private:
  Result<void> init() {
    s_ = bz_stream{};
    // The zeros ask for no verbose output and the normal rather than the small-memory algorithm.
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return fail("bzip2: out of memory");
    init_ = true;
    return {};
  }

  InputBuffer in_;
  bz_stream s_{};
  bool init_ = false;
  bool streamEnded_ = false;
};

class XzDecoder final : public Decoder {
 public:
  explicit XzDecoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner)) {}
  ~XzDecoder() override { lzma_end(&s_); }
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  Result<void> start() {
    // The magic is checked here only to fail early; nothing is consumed, so liblzma reads the
    // header again.
    if (auto m = expectMagic(in_, "\xfd" "7zXZ", "xz"); !m) return m;
    lzma_mt mt{};
    // LZMA_CONCATENATED accepts streams one after another and reports the end only once the input
    // finishes.
    mt.flags = LZMA_CONCATENATED;
    // Streams made of several blocks decode on more than one thread.
    mt.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    mt.memlimit_threading = kXzMemLimitBytes;
    mt.memlimit_stop = kXzMemLimitBytes;
    lzma_ret ret = lzma_stream_decoder_mt(&s_, &mt);
    // If the threaded decoder cannot be set up, the single-threaded one is tried with the same
    // memory limit.
    if (ret != LZMA_OK) ret = lzma_stream_decoder(&s_, kXzMemLimitBytes, LZMA_CONCATENATED);
    if (ret != LZMA_OK) return fail("xz: out of memory");
    return {};
  }

 protected:
  std::size_t decode(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced < n) {
      // Filling stops once the inner stream has ended. From then on LZMA_FINISH tells liblzma no
      // more input follows, which a concatenated decoder needs before it reports LZMA_STREAM_END.
      if (in_.empty() && !in_.eof()) {
        auto f = in_.fill();
        if (!f) return setError(std::move(f.error())), produced;
      }
      std::size_t inBefore = in_.size(), outBefore = n - produced;
      s_.next_in = reinterpret_cast<const std::uint8_t*>(in_.data());
      s_.avail_in = inBefore;
      s_.next_out = reinterpret_cast<std::uint8_t*>(buf + produced);
      s_.avail_out = outBefore;
      lzma_ret ret = lzma_code(&s_, in_.eof() ? LZMA_FINISH : LZMA_RUN);
      in_.consume(inBefore - s_.avail_in);
      produced += outBefore - s_.avail_out;
      switch (ret) {
        case LZMA_OK:
          break;
        case LZMA_STREAM_END:
          setDone();
          return produced;
        // No progress possible, which after LZMA_FINISH means the input was cut short; it is
        // reported as truncation.
        case LZMA_BUF_ERROR:
          setError(kUnexpectedEof);
          return produced;
        case LZMA_FORMAT_ERROR:
          setError("xz: invalid header");
          return produced;
        case LZMA_OPTIONS_ERROR:
          setError("xz: unsupported options");
          return produced;
        case LZMA_MEMLIMIT_ERROR:
          setError("xz: memory limit exceeded");
          return produced;
        case LZMA_MEM_ERROR:
          setError("xz: out of memory");
          return produced;
        default:
          setError("xz: corrupt input");
          return produced;
      }
    }
    return produced;
  }

 private:
  InputBuffer in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class Lz4Decoder final : public Decoder {
 public:
  explicit Lz4Decoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner)) {}
  ~Lz4Decoder() override {
    if (ctx_) LZ4F_freeDecompressionContext(ctx_);
  }
  Lz4Decoder(const Lz4Decoder&) = delete;
  Lz4Decoder& operator=(const Lz4Decoder&) = delete;

  Result<void> start() {
    // Nothing is checked at open time; an empty input is caught on the first read instead.
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION))) return fail("lz4: out of memory");
    return {};
  }

 protected:
  std::size_t decode(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced < n) {
      if (in_.empty() && !in_.eof()) {
        auto f = in_.fill();
        if (!f) return setError(std::move(f.error())), produced;
      }
      // At the end of input with no frame in progress, having seen no input at all is truncation,
      // while input that ended between frames is a clean end.
      if (in_.empty() && in_.eof() && !frameOpen_) {
        if (!in_.sawInput()) setError(kUnexpectedEof);
        else setDone();
        return produced;
      }
      std::size_t inSize = in_.size(), outSize = n - produced;
      // inSize and outSize go in as capacities and come back as bytes consumed and produced. The
      // return value hints at bytes still wanted and is 0 once a frame is complete.
      std::size_t hint = LZ4F_decompress(ctx_, buf + produced, &outSize, in_.data(), &inSize, nullptr);
      in_.consume(inSize);
      produced += outSize;
      if (LZ4F_isError(hint)) {
        setError(LZ4F_getErrorCode(hint) == LZ4F_ERROR_frameType_unknown ? "lz4: invalid header"
                 : (LZ4F_getErrorCode(hint) == LZ4F_ERROR_contentChecksum_invalid ||
                    LZ4F_getErrorCode(hint) == LZ4F_ERROR_blockChecksum_invalid)
                     ? "lz4: invalid checksum"
                     : "lz4: corrupt input");
        return produced;
      }
      // frameOpen_ separates ending inside a frame from ending between frames; frames may follow
      // one another.
      frameOpen_ = hint != 0;
      // Without input left, a call that yields nothing means the frame is cut short.
      if (in_.eof() && in_.empty() && frameOpen_ && outSize == 0) {
        setError(kUnexpectedEof);
        return produced;
      }
    }
    return produced;
  }

 private:
  InputBuffer in_;
  LZ4F_dctx* ctx_ = nullptr;
  bool frameOpen_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner)) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Result<void> start() {
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return fail("zstd: out of memory");
    // With this limit, a frame declaring a larger window fails with the code mapped to "window too
    // large" instead of being allocated.
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    return {};
  }

 protected:
  std::size_t decode(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced < n) {
      if (in_.empty() && !in_.eof()) {
        auto f = in_.fill();
        if (!f) return setError(std::move(f.error())), produced;
      }
      if (in_.empty() && in_.eof() && !frameOpen_) {
        if (!in_.sawInput()) setError(kUnexpectedEof);
        else setDone();
        return produced;
      }
      // Both pos fields start at 0 and come back as bytes read and written; a nonzero return means
      // the current frame is not finished.
      ZSTD_inBuffer in{in_.data(), in_.size(), 0};
      ZSTD_outBuffer out{buf + produced, n - produced, 0};
      std::size_t hint = ZSTD_decompressStream(ctx_, &out, &in);
      in_.consume(in.pos);
      produced += out.pos;
      if (ZSTD_isError(hint)) {
        ZSTD_ErrorCode code = ZSTD_getErrorCode(hint);
        setError(code == ZSTD_error_prefix_unknown ? "zstd: invalid header"
                 : code == ZSTD_error_checksum_wrong ? "zstd: invalid checksum"
                 : code == ZSTD_error_frameParameter_windowTooLarge ? "zstd: window too large"
                 : code == ZSTD_error_memory_allocation ? "zstd: out of memory"
                                                        : "zstd: corrupt input");
        return produced;
      }
      frameOpen_ = hint != 0;
      if (in_.eof() && in_.empty() && frameOpen_ && out.pos == 0) {
        setError(kUnexpectedEof);
        return produced;
      }
    }
    return produced;
  }

 private:
  InputBuffer in_;
  ZSTD_DCtx* ctx_ = nullptr;
  bool frameOpen_ = false;
};

class BrotliDecoder final : public Decoder {
 public:
  explicit BrotliDecoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner)) {}
  ~BrotliDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;

  Result<void> start() {
    state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state_ == nullptr) return fail("brotli: out of memory");
    return {};
  }

 protected:
  std::size_t decode(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced < n) {
      // The decoder is called even with an empty window. It asks for input through
      // NEEDS_MORE_INPUT, and fill then loads more.
      std::size_t availIn = in_.size(), availOut = n - produced;
      const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in_.data());
      auto* nextOut = reinterpret_cast<std::uint8_t*>(buf + produced);
      BrotliDecoderResult r = BrotliDecoderDecompressStream(state_, &availIn, &nextIn, &availOut, &nextOut, nullptr);
      in_.consume(in_.size() - availIn);
      // availOut started as n minus produced, so n minus what is left is the new total.
      produced = n - availOut;
      // Only one brotli stream is accepted: after it ends, any byte left in the window or the
      // inner stream is an error rather than a second stream.
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        auto more = in_.ensure(1);
        if (!more) return setError(std::move(more.error())), produced;
        if (*more != 0) setError("brotli: data after the end of the stream");
        else setDone();
        return produced;
      }
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        setError(BrotliDecoderGetErrorCode(state_) == BROTLI_DECODER_ERROR_ALLOC_RING_BUFFER_1 ||
                         BrotliDecoderGetErrorCode(state_) == BROTLI_DECODER_ERROR_ALLOC_RING_BUFFER_2
                     ? "brotli: out of memory"
                     : "brotli: corrupt input");
        return produced;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        auto f = in_.fill();
        if (!f) return setError(std::move(f.error())), produced;
        // The library still wants input but the inner stream has ended, so the stream is
        // truncated.
        if (!*f) return setError(kUnexpectedEof), produced;
      }
    }
    return produced;
  }

 private:
  InputBuffer in_;
  BrotliDecoderState* state_ = nullptr;
};

template <class D>
Result<std::unique_ptr<ByteSource>> startDecoder(std::unique_ptr<ByteSource> inner) {
  auto d = std::make_unique<D>(std::move(inner));
  // A decoder whose start() fails is destroyed here, so its destructor runs on a partly set-up
  // object.
  if (auto r = d->start(); !r) return fail(std::move(r.error()));
  return std::unique_ptr<ByteSource>(std::move(d));
}

}  // namespace

// Snappy framing is opened by its own function instead of a decoder class in this file. A codec
// value outside the enumerators falls out of the switch into the error.
Result<std::unique_ptr<ByteSource>> openDecompressor(Codec codec, std::unique_ptr<ByteSource> inner) {
  switch (codec) {
    case Codec::gzip:
      return startDecoder<GzipDecoder>(std::move(inner));
    case Codec::bzip2:
      return startDecoder<Bzip2Decoder>(std::move(inner));
    case Codec::xz:
      return startDecoder<XzDecoder>(std::move(inner));
    case Codec::lz4:
      return startDecoder<Lz4Decoder>(std::move(inner));
    case Codec::zstd:
      return startDecoder<ZstdDecoder>(std::move(inner));
    case Codec::snappy:
      return openSnappyFraming(std::move(inner));
    case Codec::brotli:
      return startDecoder<BrotliDecoder>(std::move(inner));
  }
  return fail("unknown codec");
}

}  // namespace platform::archive
