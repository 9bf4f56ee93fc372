/*
 * Tests openDecompressor for each codec and readAhead, all through the ByteSource interface. For
 * the tool-backed codecs, sample data is compressed by the codec's command-line tool inside a
 * TempDir, then decoded in process from a memorySource and collected with drain; a test skips when
 * its tool is absent. Snappy framed streams are instead assembled by hand from chunk headers,
 * snappy::Compress output and masked CRC-32C values, so their malformed cases can be exact. The
 * readAhead tests compare its bytes and final error with reading the same scripted source
 * directly, and check that a producer over an endless source stays bounded and stops on
 * destruction.
 */
#include "platform/archive/decompress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/archive/crc32c.h"
#include "platform/archive/test_util.h"

namespace platform::archive {
namespace {

using testing::drain;
using testing::hasTool;
using testing::readFile;
using testing::run;
using testing::sampleData;
using testing::TempDir;
using testing::writeFile;

// One row per codec driven by an external tool; snappy has no row and is tested from hand-built
// frames further down.
struct CodecCase {
  Codec codec;
  const char* tool;      // compresses its file argument to standard output
  const char* ext;
  const char* prefix;    // of the codec's own error texts
  // When true, a truncated stream may be refused at open, but only with "unexpected EOF"; when
  // false, every cut must open and fail only while draining.
  bool eagerHeader;      // a stream that is empty or not of this format fails to open
};

const CodecCase kCodecs[] = {
    {Codec::gzip, "gzip -c", "gz", "gzip: ", true},
    {Codec::bzip2, "bzip2 -c", "bz2", "bzip2: ", true},
    {Codec::xz, "xz -c", "xz", "xz: ", true},
    {Codec::lz4, "lz4 -c", "lz4", "lz4: ", false},
    {Codec::zstd, "zstd -q -c", "zst", "zstd: ", false},
    {Codec::brotli, "brotli -q 5 -c", "br", "brotli: ", false},
};

// Keeps the text before the first space, so "zstd -q -c" gives "zstd", the name passed to hasTool
// and shown in skip messages.
std::string toolName(const CodecCase& c) { return std::string(c.tool).substr(0, std::string(c.tool).find(' ')); }

// Compresses data with the codec's own tool; empty optional when the tool is missing.
std::optional<std::string> compressWithTool(const CodecCase& c, const TempDir& dir, const std::string& data,
                                            const std::string& name = "data") {
  // A command that fails also yields an empty optional, so callers skip rather than fail.
  if (!hasTool(toolName(c))) return std::nullopt;
  writeFile(dir / name, data);
  // The output is the input name plus the codec extension, e.g. data.zst, which
  // ReadAheadTest.OverDecompressorOverFile opens by that path.
  std::string out = dir / (name + "." + c.ext);
  // Both paths are single-quoted for the shell; the tool writes to standard output, which is
  // redirected into out.
  if (!run(std::string(c.tool) + " '" + (dir / name) + "' > '" + out + "'")) return std::nullopt;
  return readFile(out);
}

// Passes an open failure through unchanged, so callers see one error text whether the codec fails
// at open or while draining.
Result<std::string> decompress(Codec codec, std::string data, std::size_t chunk = 100000) {
  auto src = openDecompressor(codec, memorySource(std::move(data)));
  if (!src) return fail(std::move(src.error()));
  return drain(**src, chunk);
}

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, RoundTripsSmallLargeAndEmptyContent) {
  const CodecCase& c = GetParam();
  TempDir dir;
  // Each size also seeds sampleData, so every size gets different content.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{3} << 20}) {
    std::string data = sampleData(size, static_cast<unsigned>(size));
    auto packed = compressWithTool(c, dir, data);
    // A missing tool is seen at the first size, so the whole test skips.
    if (!packed) GTEST_SKIP() << toolName(c) << " is not available";
    // Small reads cross every internal boundary; large ones take the fast paths.
    for (std::size_t chunk : {std::size_t{7}, std::size_t{1} << 20}) {
      // Seven-byte reads run for the three smaller sizes only; the 3 MiB input is read in 1 MiB
      // chunks alone.
      if (chunk == 7 && size > 100000) continue;
      auto out = decompress(c.codec, *packed, chunk);
      ASSERT_TRUE(out.has_value()) << out.error().text() << " size " << size;
      EXPECT_EQ(*out, data) << "size " << size << " chunk " << chunk;
    }
  }
}

TEST_P(CodecTest, ConcatenatedStreamsReadAsOne) {
  const CodecCase& c = GetParam();
  if (c.codec == Codec::brotli) GTEST_SKIP() << "brotli streams do not concatenate";
  TempDir dir;
  std::string a = sampleData(50000, 1), b = sampleData(30000, 2);
  auto pa = compressWithTool(c, dir, a, "a");
  auto pb = compressWithTool(c, dir, b, "b");
  if (!pa || !pb) GTEST_SKIP() << toolName(c) << " is not available";
  // Two separately compressed streams joined byte for byte must decode to a followed by b.
  auto out = decompress(c.codec, *pa + *pb);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, a + b);
}

TEST_P(CodecTest, TruncatedStreamIsAnErrorNeverAShortSuccess) {
  const CodecCase& c = GetParam();
  TempDir dir;
  std::string data = sampleData(200000);
  auto packed = compressWithTool(c, dir, data);
  if (!packed) GTEST_SKIP() << toolName(c) << " is not available";
  // Cuts of 0, 1, 3 and 12 bytes end in or near the header; half and one short of the full length
  // end in the body or trailer.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{12}, packed->size() / 2,
                          packed->size() - 1}) {
    auto src = openDecompressor(c.codec, memorySource(packed->substr(0, cut)));
    // Only eagerHeader codecs may refuse the prefix at open, and then only as a plain end of
    // input.
    if (!src) {
      EXPECT_TRUE(c.eagerHeader) << "cut " << cut;
      EXPECT_EQ(src.error().text(), "unexpected EOF") << "cut " << cut;
      continue;
    }
    auto out = drain(**src);
    ASSERT_FALSE(out.has_value()) << "cut " << cut << " read as success";
    // Once failed, the stream keeps failing.
    char b;
    // A one-byte read after the failed drain must repeat the same error.
    auto again = (*src)->read(&b, 1);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), out.error().text());
    // Below 12 bytes a codec may report its own header error instead, so the exact text is checked
    // only from 12 on.
    if (cut >= 12) {
      EXPECT_EQ(out.error().text(), "unexpected EOF") << "cut " << cut;
    }
  }
}

TEST_P(CodecTest, DamagedOrForeignDataFails) {
  const CodecCase& c = GetParam();
  TempDir dir;
  std::string data = sampleData(200000);
  auto packed = compressWithTool(c, dir, data);
  if (!packed) GTEST_SKIP() << toolName(c) << " is not available";

  std::string damaged = *packed;
  // Eight consecutive bytes from a third of the way in are XORed with 0x55, e.g. bytes 100 to 107
  // of a 300-byte stream.
  for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 8; ++i) damaged[i] ^= 0x55;
  auto out = decompress(c.codec, damaged);
  if (out.has_value()) {
    // Brotli carries no checksum; damage may decode, but never to the original.
    EXPECT_EQ(c.codec, Codec::brotli);
    EXPECT_NE(*out, data);
  } else {
    // Damage that leaves the decoder short of input may surface as end of input rather than as a
    // codec error.
    EXPECT_TRUE(out.error().text().starts_with(c.prefix) || out.error().text() == "unexpected EOF")
        << out.error().text();
  }

  // Plain text must fail with the codec's prefix, whether at open or while draining, since
  // decompress merges both.
  auto foreign = decompress(c.codec, "this is plain text, not compressed at all\n");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().text().starts_with(c.prefix)) << foreign.error().text();

  // Garbage after a complete stream is not silently dropped.
  auto trailing = decompress(c.codec, *packed + "garbage after the end");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().text().starts_with(c.prefix)) << trailing.error().text();
}

INSTANTIATE_TEST_SUITE_P(Tools, CodecTest, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.ext); });

TEST(GzipTest, DamagedHeaderFailsAtOpen) {
  TempDir dir;
  // kCodecs[0] is the gzip row.
  auto packed = compressWithTool(kCodecs[0], dir, "hello\n");
  if (!packed) GTEST_SKIP() << "gzip is not available";
  struct {
    std::size_t at;
    char value;
  } const cases[] = {{0, 'x'}, {1, 0}, {2, 7}, {3, char(0xe0)}};
  for (const auto& k : cases) {
    std::string bad = *packed;
    bad[k.at] = k.value;
    auto src = openDecompressor(Codec::gzip, memorySource(bad));
    ASSERT_FALSE(src.has_value()) << "byte " << k.at;
    EXPECT_EQ(src.error().text(), "gzip: invalid header");
  }
  // Three bytes, shorter than any header, must still report an invalid header rather than end of
  // input.
  auto tiny = openDecompressor(Codec::gzip, memorySource("abc"));
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error().text(), "gzip: invalid header");
}

TEST(GzipTest, DamagedTrailerIsAChecksumError) {
  TempDir dir;
  auto packed = compressWithTool(kCodecs[0], dir, sampleData(10000));
  if (!packed) GTEST_SKIP() << "gzip is not available";
  (*packed)[packed->size() - 6] ^= 1;  // inside the CRC-32
  // Only the checksum differs, so the body inflates fully and the failure comes from the trailer
  // check.
  auto out = decompress(Codec::gzip, *packed);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "gzip: invalid checksum");
}

TEST(Crc32cTest, KnownValues) {
  // The first input is the customary nine-digit check string; the second covers an all-zero input.
  EXPECT_EQ(crc32c(0, "123456789", 9), 0xe3069283u);
  std::string zeros(32, '\0');
  EXPECT_EQ(crc32c(0, zeros.data(), zeros.size()), 0x8a9136aau);
  // Continuing over pieces equals one pass.
  std::string s = sampleData(1000);
  // Seeding with the result for the first 333 bytes and continuing over the remaining 667 must
  // equal one pass over all 1000.
  EXPECT_EQ(crc32c(crc32c(0, s.data(), 333), s.data() + 333, 667), crc32c(0, s.data(), s.size()));
}

// Snappy framed streams, built chunk by chunk.
std::string chunk(unsigned char type, const std::string& body) {
  // The header is the type byte followed by the body length as 24-bit little endian; a 70000-byte
  // body (0x011170) gives bytes 0x70, 0x11, 0x01.
  std::string h(4, '\0');
  h[0] = static_cast<char>(type);
  h[1] = static_cast<char>(body.size() & 0xff);
  h[2] = static_cast<char>((body.size() >> 8) & 0xff);
  h[3] = static_cast<char>((body.size() >> 16) & 0xff);
  return h + body;
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  // Least significant byte first.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

const std::string kStreamId = chunk(0xff, "sNaPpY");

std::string dataChunk(const std::string& data, bool compressed) {
  std::string body = data;
  if (compressed) snappy::Compress(data.data(), data.size(), &body);
  // Type 0x00 carries snappy-compressed data and 0x01 stores it as is; both bodies start with the
  // masked CRC-32C of the uncompressed bytes.
  return chunk(compressed ? 0x00 : 0x01, le32(maskedCrc32c(data.data(), data.size())) + body);
}

// The data in 64 KiB pieces, compressed and stored in turn, with padding and
// skippable chunks between them.
std::string snappyFrame(const std::string& data) {
  std::string out = kStreamId;
  // For 500000 bytes this makes eight pieces, the last 41248 bytes; even pieces are compressed and
  // odd ones stored, padding follows pieces 1, 4 and 7, and a skippable chunk follows pieces 2 and
  // 5.
  for (std::size_t at = 0, i = 0; at < data.size(); at += 65536, ++i) {
    out += dataChunk(data.substr(at, 65536), i % 2 == 0);
    if (i % 3 == 1) out += chunk(0xfe, std::string(100, '\0'));
    if (i % 3 == 2) out += chunk(0x80, "skip me");
  }
  return out;
}

TEST(SnappyFramingTest, ReadsAllChunkKinds) {
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{65536}, std::size_t{500000}}) {
    std::string data = sampleData(size);
    for (std::size_t readSize : {std::size_t{1000}, std::size_t{1} << 20}) {
      // Reads of 1000 bytes are smaller than a piece, so chunks must be held between reads; 1 MiB
      // reads take several chunks in one call.
      auto out = decompress(Codec::snappy, snappyFrame(data), readSize);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      EXPECT_EQ(*out, data) << size;
    }
  }
  // A repeated stream identifier starts a concatenated stream.
  auto twice = decompress(Codec::snappy, snappyFrame("abc") + snappyFrame("def"));
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  EXPECT_EQ(*twice, "abcdef");
}

TEST(SnappyFramingTest, HostileStreams) {
  std::string good = dataChunk("hello", true);
  std::string badCrc = good;
  // Byte 4 is the first checksum byte, right after the 4-byte chunk header.
  badCrc[4] ^= 1;
  // A stored body of 65537 bytes, one over the limit, behind a zero checksum.
  std::string tooLong = chunk(0x01, le32(0) + std::string(65537, 'a'));
  std::string bigDeclared = chunk(0x00, le32(0) + "\xff\xff\xff\xff\x0f" + "abc");  // says 4 GiB
  struct {
    const char* what;
    std::string stream;
    const char* error;
    bool atOpen;
  } const cases[] = {
      {"empty", "", "unexpected EOF", true},
      {"no identifier", good, "snappy: invalid header", true},
      {"short identifier", kStreamId.substr(0, 6), "unexpected EOF", true},
      {"bad checksum", kStreamId + badCrc, "snappy: invalid checksum", false},
      {"unskippable reserved chunk", kStreamId + chunk(0x02, "x"), "snappy: unsupported chunk type", false},
      {"chunk cut short", kStreamId + good.substr(0, good.size() - 1), "unexpected EOF", false},
      {"header cut short", kStreamId + good.substr(0, 2), "unexpected EOF", false},
      {"skippable chunk cut short", kStreamId + chunk(0x80, "abcdef").substr(0, 7), "unexpected EOF", false},
      {"stored chunk over 64 KiB", kStreamId + tooLong, "snappy: corrupt input", false},
      {"declared length over 64 KiB", kStreamId + bigDeclared, "snappy: corrupt input", false},
      {"chunk without checksum", kStreamId + chunk(0x00, "ab"), "snappy: corrupt input", false},
      {"damaged compressed data", kStreamId + chunk(0x00, le32(0) + "\x05\xff\xff\xff"), "snappy: corrupt input",
       false},
  };
  for (const auto& k : cases) {
    auto src = openDecompressor(Codec::snappy, memorySource(k.stream));
    // Cases marked atOpen must be refused by openDecompressor itself; the rest open and fail while
    // draining.
    if (k.atOpen) {
      ASSERT_FALSE(src.has_value()) << k.what;
      EXPECT_EQ(src.error().text(), k.error) << k.what;
      continue;
    }
    ASSERT_TRUE(src.has_value()) << k.what << ": " << src.error().text();
    auto out = drain(**src);
    ASSERT_FALSE(out.has_value()) << k.what;
    EXPECT_EQ(out.error().text(), k.error) << k.what;
  }
}

// A source that hands out data in pieces of varying size and then, optionally, fails.
class ScriptedSource : public ByteSource {
 public:
  ScriptedSource(std::string data, std::optional<std::string> error) : data_(std::move(data)), error_(error) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Once the data is used up, every call fails with error_ when it is set, and otherwise keeps
    // reporting end.
    if (pos_ == data_.size()) {
      if (error_) return fail(*error_);
      return 0;
    }
    // Piece sizes follow 1 + step*7919 mod 300000, i.e. 1, 7920, 15839, ..., each capped by n and
    // by what is left.
    std::size_t k = std::min({n, data_.size() - pos_, std::size_t{1} + (step_++ * 7919) % 300000});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::optional<std::string> error_;
  std::size_t pos_ = 0, step_ = 0;
};

TEST(ReadAheadTest, DeliversTheSameBytesAndTheSameError) {
  std::string data = sampleData(3 << 20);
  // Each case runs once ending cleanly and once ending with "read: boom".
  for (std::optional<std::string> error : {std::optional<std::string>{}, std::optional<std::string>{"read: boom"}}) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      // One-byte reads use only the first 300000 bytes.
      std::string input = chunk == 1 ? data.substr(0, 300000) : data;
      ScriptedSource direct(input, error);
      auto want = drain(direct, chunk);
      auto ahead = readAhead(std::make_unique<ScriptedSource>(input, error));
      auto got = drain(*ahead, chunk);
      // Both paths must agree on whether the drain succeeded.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (error) {
        EXPECT_EQ(got.error().text(), *error);
        // The bytes before the error arrive first; count them through a fresh reader.
        auto again = readAhead(std::make_unique<ScriptedSource>(input, error));
        std::string seen, buf(chunk, '\0');
        // Reads until the first failure, keeping every byte returned before it.
        for (;;) {
          auto r = again->read(buf.data(), buf.size());
          if (!r) break;
          seen.append(buf.data(), *r);
        }
        EXPECT_EQ(seen, input);
        // A read after the failure must return the same error again.
        auto repeat = again->read(buf.data(), 1);
        ASSERT_FALSE(repeat.has_value());
        EXPECT_EQ(repeat.error().text(), *error);
      } else {
        EXPECT_EQ(*got, *want);
      }
    }
  }
}

// An endless source that counts its reads.
class EndlessSource : public ByteSource {
 public:
  explicit EndlessSource(std::atomic<int>& reads) : reads_(reads) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Every call is counted, so the test sees how many reads the producer made.
    ++reads_;
    // Always fills the whole request and never reports end, so only the consumer's pace can hold
    // the producer back.
    std::memset(buf, 'z', n);
    return n;
  }

 private:
  std::atomic<int>& reads_;
};

TEST(ReadAheadTest, StaysBoundedAndStopsWhenDestroyedMidStream) {
  std::atomic<int> reads{0};
  {
    auto ahead = readAhead(std::make_unique<EndlessSource>(reads));
    char buf[100];
    // One small read makes sure the producer has delivered at least one chunk.
    auto r = ahead->read(buf, sizeof buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(buf, *r), std::string(*r, 'z'));
    // The destructor joins the producer, which is blocked on a full queue.
  }
  // Read after the scope closes, when the destructor has joined the producer, so the count is
  // final.
  int after = reads.load();
  EXPECT_GT(after, 0);
  EXPECT_LE(after, 6);  // the ring's slots and no more: the producer waits for the reader
}

TEST(ReadAheadTest, OverDecompressorOverFile) {
  TempDir dir;
  std::string data = sampleData(2 << 20);
  // kCodecs[4] is the zstd row; compressWithTool leaves data.zst in dir, which is opened below as
  // a file.
  auto packed = compressWithTool(kCodecs[4], dir, data);
  if (!packed) GTEST_SKIP() << "zstd is not available";
  int fd = ::open((dir / "data.zst").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto dec = openDecompressor(Codec::zstd, fileSource(fd));
  ASSERT_TRUE(dec.has_value());
  auto ahead = readAhead(std::move(*dec));
  // 12345 bytes per read lines up with no chunk boundary of the layers beneath.
  auto out = drain(*ahead, 12345);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, data);
}

}  // namespace
}  // namespace platform::archive
