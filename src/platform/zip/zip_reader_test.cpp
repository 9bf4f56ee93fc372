/*
 * Tests ZipReader on archives built by makeZip in memory-backed files and on archives written by
 * the zip command-line tool, which must be on the PATH. Each entry is read through a 7-byte
 * buffer, so every decoder has to stop and resume many times. Content, creator system and external
 * attributes are compared with what was written. Damaged archives are checked for the exact error
 * text from open, openEntry or reading.
 */
#include "platform/zip/zip_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/zip/test_zip.h"

namespace platform::zip {
namespace {

using testing::makeZip;
using testing::TestZipEntry;

// An anonymous file holding bytes; closed with the object.
struct MemFile {
  // memfd_create is Linux-specific, and the whole archive is expected to go out in one write.
  explicit MemFile(const std::string& bytes) : fd(memfd_create("zip", MFD_CLOEXEC)) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    size = bytes.size();
  }
  ~MemFile() { close(fd); }
  int fd;
  std::size_t size;
};

Result<std::string> readAll(archive::ByteSource& src) {
  std::string out;
  char buf[7];  // small on purpose: decoders must resume across calls
  for (;;) {
    auto n = src.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// 3000 lines of repeating text make 65690 bytes, which compress well. Stored, they exceed the 64
// KiB first read, so the rest comes through pread.
std::string sample() {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i % 97) + " of the sample\n";
  return s;
}

TEST(ZipReader, ReadsEveryMethodWithAndWithoutDescriptorsAndZip64) {
  const std::string body = sample();
  // Each method runs with and without zip64 extras, and zip64End follows the same flag, so the
  // zip64 end record is covered too.
  for (std::uint16_t method : {0, 8, 12, 93, 95}) {
    for (bool zip64 : {false, true}) {
      // The directory keeps the stored defaults. b.txt has an MS-DOS creator, the read-only
      // attribute and a data descriptor, and empty compresses no bytes with the method.
      std::vector<TestZipEntry> es = {
          {.name = "a.txt", .content = body, .method = method, .zip64 = zip64},
          {.name = "dir/", .content = "", .external = 040755u << 16},
          {.name = "b.txt", .content = "short", .creator = 0, .external = 0x01, .method = method,
           .descriptor = true},
          {.name = "empty", .content = "", .method = method},
      };
      MemFile f(makeZip(es, /*zip64End=*/zip64));
      auto z = ZipReader::open(f.fd, f.size);
      ASSERT_TRUE(z) << z.error().text();
      const auto& got = (*z)->entries();
      ASSERT_EQ(got.size(), es.size());
      for (std::size_t i = 0; i < es.size(); ++i) {
        SCOPED_TRACE("method " + std::to_string(method) + " entry " + es[i].name);
        EXPECT_EQ(got[i].name, es[i].name);
        EXPECT_EQ(got[i].creator(), es[i].creator);
        EXPECT_EQ(got[i].externalAttributes, es[i].external);
        auto src = (*z)->openEntry(i);
        ASSERT_TRUE(src) << src.error().text();
        auto content = readAll(**src);
        ASSERT_TRUE(content) << content.error().text();
        EXPECT_EQ(*content, es[i].content);
      }
    }
  }
}

TEST(ZipReader, ReadsWhatTheZipToolWrites) {
  char dir[] = "/tmp/zipreaderXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  // -y stores the symlink l as a link whose content is its target name, the second archive takes
  // its single entry from standard input, and -Z bzip2 writes method 12.
  std::string cmd = "cd " + d + " && printf 'hello\\n' > h.txt && seq 1 20000 > n.txt && ln -s h.txt l && "
                    "zip -qy a.zip h.txt n.txt l && seq 1 500 | zip -q b.zip - && zip -qZ bzip2 c.zip n.txt";
  ASSERT_EQ(system(cmd.c_str()), 0);
  for (const char* name : {"a.zip", "b.zip", "c.zip"}) {
    std::string path = d + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto z = ZipReader::open(fd, static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END)));
    ASSERT_TRUE(z) << z.error().text();
    for (std::size_t i = 0; i < (*z)->entries().size(); ++i) {
      auto src = (*z)->openEntry(i);
      ASSERT_TRUE(src) << src.error().text();
      auto content = readAll(**src);
      ASSERT_TRUE(content) << name << ": " << content.error().text();
      // The tool runs on a Unix system, so every entry reports creator 3.
      EXPECT_EQ((*z)->entries()[i].creator(), kCreatorUnix);
      if ((*z)->entries()[i].name == "l") {
        EXPECT_EQ(*content, "h.txt");
        EXPECT_EQ((*z)->entries()[i].externalAttributes >> 16 & 0170000, 0120000u);
      }
    }
    close(fd);
  }
  ASSERT_EQ(system(("rm -rf " + d).c_str()), 0);
}

TEST(ZipReader, RefusesDamagedArchives) {
  const std::string good = makeZip({{.name = "a", .content = sample(), .method = 8}});
  std::string badLocalOffset = good;
  // good ends with the 22-byte end record, preceded by the one-byte name "a", and the byte before
  // that is the top byte of the local header offset, so 0x7f makes the offset 0x7f000000.
  badLocalOffset[good.size() - 22 - 1 - 1] = '\x7f';  // high byte of the local header offset
  // Keeping the first 40 and last 60 bytes leaves the end record intact while its directory offset
  // and size no longer fit the 100-byte file.
  std::string cut = good.substr(0, 40) + good.substr(good.size() - 60);
  struct Case {
    const char* what;
    std::string bytes;
    const char* openError;   // nullptr: the directory reads
    const char* entryError;  // from openEntry or reading
  } cases[] = {
      {"empty", "", "zip: not a valid zip file", nullptr},
      {"no end record", std::string(100, 'x'), "zip: not a valid zip file", nullptr},
      {"directory beyond the file", cut, "zip: central directory out of bounds", nullptr},
      {"local header beyond the file", badLocalOffset, nullptr, "zip: local header out of bounds"},
      {"wrong checksum", makeZip({{.name = "a", .content = "abc", .method = 8, .crc = 1}}), nullptr,
       "zip: checksum error"},
      {"unknown method", makeZip({{.name = "a", .content = "abc", .method = 14}}), nullptr,
       "zip: unsupported compression algorithm 14"},
      {"encrypted", makeZip({{.name = "a", .content = "abc", .flags = 1}}), nullptr,
       "zip: encrypted entries are not supported"},
  };
  // An open error ends a case; otherwise the first error from openEntry or from reading to the end
  // is compared with entryError.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f(c.bytes);
    auto z = ZipReader::open(f.fd, f.size);
    if (c.openError) {
      ASSERT_FALSE(z);
      EXPECT_EQ(z.error().text(), c.openError);
      continue;
    }
    ASSERT_TRUE(z) << z.error().text();
    auto src = (*z)->openEntry(0);
    std::string err = "no error";
    if (!src) {
      err = src.error().text();
    } else if (auto content = readAll(**src); !content) {
      err = content.error().text();
    }
    EXPECT_EQ(err, c.entryError);
  }
}

TEST(ZipReader, DamagedCompressedDataFailsWithoutOverrun) {
  std::string body = sample();
  for (std::uint16_t method : {8, 12, 93, 95}) {
    // The local header and one-byte name take 31 bytes, so bytes 60 to 89 lie in the compressed
    // data. Any failure is enough, whether from the decoder, the size check or the CRC check.
    std::string bytes = makeZip({{.name = "a", .content = body, .method = method}});
    // Flip bytes in the middle of the compressed data.
    for (std::size_t i = 60; i < 90; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    MemFile f(bytes);
    auto z = ZipReader::open(f.fd, f.size);
    ASSERT_TRUE(z);
    auto src = (*z)->openEntry(0);
    ASSERT_TRUE(src);
    auto content = readAll(**src);
    EXPECT_FALSE(content) << "method " << method;
  }
}

}  // namespace
}  // namespace platform::zip
