/*
 * Tests GzipWriter by writing through a real file descriptor into a temporary directory and
 * reading the file back. The cases are the header and empty stream, byte-identical output for one
 * and three threads across block boundaries, the CRC and length trailer, size against one zlib
 * level-5 stream, and repeated write errors on a full device. gunzip also fails a test when bytes
 * follow the member.
 */
#include "platform/pack/gzip_writer.h"

#include "platform/pack/gzip_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <random>

namespace platform::pack {
namespace {

class GzipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/kil_gzip_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Compresses input in pieces of the given size and returns the file's bytes.
  std::string compress(const std::string& input, unsigned threads, std::size_t piece,
                       const std::string& name = "out.gz") {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    {
      // The inner scope destroys the writer before fd is closed.
      GzipWriter w(fd, path, threads);
      // Pieces need not line up with the 1 MiB block size; substr clamps the last piece to what
      // remains.
      for (std::size_t i = 0; i < input.size(); i += piece) {
        auto r = w.write(std::string_view(input).substr(i, piece));
        EXPECT_TRUE(r) << r.error().text();
      }
      auto r = w.finish();
      EXPECT_TRUE(r) << r.error().text();
    }
    ::close(fd);
    return readFile(path);
  }

  static std::string readFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  std::string dir_;
};

using testutil::gunzip;

// Several MiB mixing text, repeats at long distances and noise.
std::string variedData(std::size_t size) {
  // A fixed seed makes every call with the same size return the same bytes, so the one- and
  // three-thread runs compress identical input.
  std::mt19937 rng(42);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    switch (rng() % 3) {
      case 0:
        s += "int main(void) { return " + std::to_string(rng() % 1000) + "; }\n";
        break;
      case 1:
        // Copies 700 bytes from 19001 to 20000 bytes back, so repeats lie beyond the 16 KiB
        // dictionary carried from block to block.
        if (s.size() > 20000) s.append(s, s.size() - 20000 + rng() % 1000, 700);
        break;
      default:
        for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>(rng()));
    }
  }
  // Trims the last chunk's overshoot to the exact size asked for.
  s.resize(size);
  return s;
}

TEST_F(GzipWriterTest, HeaderAndEmptyStreamAreOneValidMember) {
  // With empty input the write loop never runs; finish compresses the single empty block on the
  // calling thread, so four threads never start.
  std::string gz = compress("", 4, 1);
  // A 10-byte header plus an 8-byte trailer is the least a member can take.
  ASSERT_GE(gz.size(), 18u);
  const unsigned char want[10] = {31, 139, 8, 0, 0, 0, 0, 0, 0, 255};
  EXPECT_EQ(gz.substr(0, 10), std::string(reinterpret_cast<const char*>(want), 10));
  EXPECT_EQ(gunzip(gz), "");
  EXPECT_EQ(gz.substr(gz.size() - 8), std::string(8, '\0'));  // CRC 0, length 0
}

TEST_F(GzipWriterTest, MultiBlockStreamsRoundTripTheSameWithAnyThreadCount) {
  // Sizes around the block boundary and several blocks; pieces not aligned to blocks.
  const std::size_t mib = GzipWriter::kBlockSize;
  // Covers 1 byte; one below, at and above one block; and over five blocks. At exactly mib the
  // full block waits for more input and is compressed only in finish.
  for (std::size_t size : {std::size_t{1}, mib - 1, mib, mib + 1, 5 * mib + 12345}) {
    SCOPED_TRACE(size);
    std::string input = variedData(size);
    // Pieces of 100000 and 77777 bytes cross block edges at different places, yet the two files
    // must match byte for byte.
    std::string one = compress(input, 1, 100000);
    std::string many = compress(input, 3, 77777, "many.gz");
    EXPECT_EQ(gunzip(many), input);
    // The blocks are cut the same way whatever the thread count.
    EXPECT_EQ(one, many);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
    std::string trailer = many.substr(many.size() - 8);
    std::uint32_t gotCrc = 0, gotLen = 0;
    // The trailer stores CRC and length little-endian, so the bytes are read from the fourth down
    // to the first.
    for (int i = 3; i >= 0; --i) {
      gotCrc = gotCrc << 8 | static_cast<unsigned char>(trailer[i]);
      gotLen = gotLen << 8 | static_cast<unsigned char>(trailer[4 + i]);
    }
    EXPECT_EQ(gotCrc, crc);
    EXPECT_EQ(gotLen, static_cast<std::uint32_t>(size));
  }
  // The gzip tool accepts the last, multi-block file.
  EXPECT_EQ(std::system(("gzip -t '" + dir_ + "/many.gz'").c_str()), 0);
}

TEST_F(GzipWriterTest, CompressesAtAMiddleLevel) {
  std::string input = variedData(3 * GzipWriter::kBlockSize);
  std::string gz = compress(input, 2, 1 << 16);
  // bound goes in as the buffer size and compress2 sets it to the compressed length, which the 1%
  // check uses.
  uLongf bound = compressBound(input.size());
  std::string ref(bound, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(ref.data()), &bound,
                      reinterpret_cast<const Bytef*>(input.data()), input.size(), 5),
            Z_OK);
  // Within 1% of one continuous level-5 stream over the same data.
  EXPECT_LT(static_cast<double>(gz.size()), bound * 1.01);
}

TEST_F(GzipWriterTest, WriteErrorsNameTheFileAndStick) {
  // Writes to /dev/full fail with ENOSPC, the error whose text the test expects.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With two threads and three blocks the workers start, so a failed write can happen on the
  // writing thread and come back from a later write() or only from finish(). The loop therefore
  // stops at the first failure, and finish runs only if none came.
  GzipWriter w(fd, "out/full.tar.gz", 2);
  std::string input = variedData(3 * GzipWriter::kBlockSize);
  Result<void> r;
  for (std::size_t i = 0; i < input.size() && r; i += 65536) {
    r = w.write(std::string_view(input).substr(i, 65536));
  }
  if (r) r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write out/full.tar.gz: no space left on device");
  // A second finish returns the stored error rather than success, even though the writer is
  // already marked finished.
  auto again = w.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), r.error().text());
  ::close(fd);
}

}  // namespace
}  // namespace platform::pack
