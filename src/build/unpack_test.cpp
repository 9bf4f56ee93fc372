/*
 * Tests unpackArchive end to end from a scratch working directory. Each case builds its archives
 * in memory (tar headers by hand, Snappy framing, zip through makeZip), with external compressors,
 * or by copying RAR fixtures, then unpacks into "hello". It checks contents, permission bits,
 * exact error texts and the service-log lines captured from standard error. The Unpack fixture
 * gives each test a fresh folder holding a guarded "outside" tree and a "hello2" sibling.
 * snapshot() records everything except the destination and the src.* archives, so comparing it
 * before and after unpacking shows that nothing else changed. Cases remove "hello" between runs
 * because unpacking refuses to write over existing files.
 */
#include "build/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/zip/test_zip.h"

namespace build {
namespace {

namespace fs = std::filesystem;
using platform::zip::testing::makeZip;
using platform::zip::testing::TestZipEntry;

// The macro must expand to a string literal, because it is joined to the suffix by
// adjacent-literal concatenation.
const std::string kRarFixtures = KIL_SOURCE_DIR "/../shared/fixtures/rar/";

// ---- archive builders ----

struct TarEntry {
  // Cut to 100 bytes in the header; a name past that length loses its tail.
  std::string name;
  // A ustar type flag: '0' regular file, '1' hard link, '2' symbolic link, '5' folder.
  char type = '0';
  std::string content;
  // Target for type '1' or '2' entries, copied into the 100-byte link-name field.
  std::string link;
  unsigned mode = 0644;
};

// Writes v as width-1 zero-padded octal digits and leaves the last byte of the field as the zero
// from the cleared header; for example width 8 and 0644 give "0000644".
void octal(char* field, std::size_t width, std::uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, s.data(), std::min(s.size(), width - 1));
}

// Builds a ustar stream: one 512-byte header per entry, then the content padded to a 512 multiple,
// then two zero blocks as the end marker.
std::string makeTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    octal(h + 100, 8, e.mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, e.content.size());
    octal(h + 136, 12, 0);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined over the header with its own field filled with spaces, so the spaces
    // must be in place before summing.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits plus a terminating zero; byte 155 keeps its space.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.content;
    // Pads to the next block boundary: 8 content bytes give 504 zero bytes, and 0 or 512 give
    // none.
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  // Two all-zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// Fixture writer; it reports no errors, so a failed write shows up only when later assertions
// fail.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Uses lstat so that a symbolic link reports its own bits; 07777 keeps the set-ID and sticky bits
// alongside the permission bits.
unsigned modeOf(const std::string& path) {
  struct stat st;
  // A missing path gives a value that no masked mode can equal, so any expectation on it fails.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// Bitwise form: the low bit is shifted out each step, and 0 - (c & 1) is all ones exactly when
// that bit was set, selecting the XOR constant.
std::uint32_t crc32c(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78 & (0 - (c & 1)));
  }
  return ~c;
}

// The Snappy framing format with uncompressed chunks only: no tool writes it here.
std::string snappyFrame(const std::string& data) {
  std::string out("\xff\x06\x00\x00sNaPpY", 10);
  // Splits the data into chunks of at most 65536 bytes; an empty input yields only the 10-byte
  // stream header.
  for (std::size_t off = 0; off < data.size(); off += 65536) {
    std::string chunk = data.substr(off, 65536);
    std::uint32_t c = crc32c(chunk);
    // Checksums are stored masked: rotated right by 15 bits, then offset by the constant.
    std::uint32_t masked = ((c >> 15) | (c << 17)) + 0xa282ead8;
    // The 3-byte little-endian length counts the 4 checksum bytes, so a full 65536-byte chunk
    // records 65540.
    std::size_t len = chunk.size() + 4;
    out += '\x01';
    out += static_cast<char>(len & 0xff);
    out += static_cast<char>((len >> 8) & 0xff);
    out += static_cast<char>((len >> 16) & 0xff);
    for (int k = 0; k < 4; ++k) out += static_cast<char>((masked >> (8 * k)) & 0xff);
    out += chunk;
  }
  return out;
}

// ---- fixture: a scratch working directory with a guarded neighbour ----

class Unpack : public ::testing::Test {
 protected:
  // Tests run inside the temp folder because unpackArchive takes relative paths; "outside" holds
  // files that escaping entries must leave unchanged, and "hello2" is a sibling for "../hello2/x".
  void SetUp() override {
    char tmpl[] = "/tmp/unpacktestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_ = fs::current_path();
    // The umask set below fixes the expected folder bits, for example 0755 as 0777 less 022.
    fs::current_path(root_);
    fs::create_directories("outside/sub");
    writeFile("outside/guard", "keep me\n");
    writeFile("outside/sub/x", "also\n");
    fs::create_directories("hello2");
    ::umask(022);
  }
  // Restores the old working directory before removing the temp folder; error codes keep teardown
  // from throwing.
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    // Folders without write bits must be opened up before removal.
    for (auto& p : fs::recursive_directory_iterator(root_, ec))
      if (p.is_directory() && !p.is_symlink()) fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Everything outside the destination "hello" and the archives: type, bits, content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root_).string();
      if (rel == "hello" || rel.starts_with("hello/") || rel.starts_with("src.")) {
        // Skipping only the name is not enough for a folder, so the iterator is also told not to
        // descend into "hello".
        if (rel == "hello") it.disable_recursion_pending();
        continue;
      }
      std::string v = std::to_string(modeOf(it->path())) + ":";
      if (it->is_symlink()) v += "->" + fs::read_symlink(it->path()).string();
      else if (it->is_regular_file()) v += readFile(it->path());
      m[rel] = v;
    }
    return m;
  }

  fs::path root_, old_;
};

// ---- format table ----

TEST_F(Unpack, NamesThatAreNotArchivesFailBeforeAnythingIsMade) {
  // The suffixes gz, bz2, xz, zst, lz4 and sz name compressions without an archive and get their
  // own error; other unknown or differently cased endings are unrecognized. The last case shows
  // the ending is taken from the whole path, not the folder part.
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"hello.gz", "format specified by source filename is not an archive format: hello.gz (gz)"},
      {"hello.bz2", "format specified by source filename is not an archive format: hello.bz2 (bz2)"},
      {"hello.xz", "format specified by source filename is not an archive format: hello.xz (xz)"},
      {"hello.zst", "format specified by source filename is not an archive format: hello.zst (zst)"},
      {"hello.lz4", "format specified by source filename is not an archive format: hello.lz4 (lz4)"},
      {"hello.sz", "format specified by source filename is not an archive format: hello.sz (sz)"},
      {"hello.br", "format unrecognized by filename: hello.br"},
      {"hello.7z", "format unrecognized by filename: hello.7z"},
      {"hello", "format unrecognized by filename: hello"},
      {"hello.ZIP", "format unrecognized by filename: hello.ZIP"},
      {"hello.tzst", "format unrecognized by filename: hello.tzst"},
      {"hello.TAR.GZ", "format unrecognized by filename: hello.TAR.GZ"},
      {"dir.gz/hello", "format unrecognized by filename: dir.gz/hello"},
  };
  for (const auto& c : cases) {
    auto r = unpackArchive(c.name, "hello");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error);
    // Both errors come before the destination is prepared, so no folder is made.
    EXPECT_FALSE(fs::exists("hello")) << c.name;
  }
}

TEST_F(Unpack, EveryArchiveEndingUnpacks) {
  // One regular file, one folder and one file with the set-user-ID bit, so that bits are checked
  // for each kind.
  std::string tar = makeTar({{.name = "build.sh", .content = "echo hi\n", .mode = 0755},
                             {.name = "src/", .type = '5', .mode = 0750},
                             {.name = "src/main.c", .content = "int main;\n", .mode = 04640}});
  writeFile("plain.tar", tar);
  struct Case {
    const char* ending;
    // An empty command means the archive is written by this test: Snappy framing for the sz
    // endings, makeZip for zip.
    std::string command;  // makes src<ending> from plain.tar; empty: written here
  } cases[] = {
      {".tar", "cp plain.tar src.tar"},
      {".tar.gz", "gzip -c plain.tar > src.tar.gz"},
      {".tgz", "(gzip -c plain.tar | head -c 30; gzip -c plain.tar | tail -c +31) > src.tgz"},
      {".tar.bz2", "bzip2 -c plain.tar > src.tar.bz2"},
      {".tbz2", "bzip2 -c plain.tar > src.tbz2"},
      {".tar.xz", "xz -c plain.tar > src.tar.xz"},
      {".txz", "xz -c plain.tar > src.txz"},
      {".tar.zst", "zstd -q -c plain.tar > src.tar.zst"},
      {".tar.lz4", "lz4 -q -c plain.tar > src.tar.lz4"},
      {".tlz4", "lz4 -q -c plain.tar > src.tlz4"},
      {".tar.br", "brotli -c plain.tar > src.tar.br"},
      {".tbr", "brotli -c plain.tar > src.tbr"},
      {".tar.sz", ""},
      {".tsz", ""},
      {".zip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    std::string src = std::string("src") + c.ending;
    if (!c.command.empty()) {
      ASSERT_EQ(std::system(c.command.c_str()), 0);
    } else if (src.ends_with("sz")) {
      writeFile(src, snappyFrame(tar));
    } else {
      // The zip entries carry the same files as the tar; their Unix mode sits in the upper 16 bits
      // of the external attributes.
      writeFile(src, makeZip({{.name = "build.sh", .content = "echo hi\n", .external = 0100755u << 16, .method = 8},
                              {.name = "src/", .external = 040750u << 16},
                              {.name = "src/main.c", .content = "int main;\n", .external = 0104640u << 16, .method = 93}}));
    }
    auto r = unpackArchive(src, "hello");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readFile("hello/build.sh"), "echo hi\n");
    EXPECT_EQ(modeOf("hello/build.sh"), 0755u);
    EXPECT_EQ(modeOf("hello/src"), 0750u);
    EXPECT_EQ(readFile("hello/src/main.c"), "int main;\n");
    EXPECT_EQ(modeOf("hello/src/main.c"), 04640u);  // set-user-ID kept, not reduced by the mask
    // Removed each round; otherwise the next format would fail with "file already exists".
    fs::remove_all("hello");
  }
}

TEST_F(Unpack, EmptyTarGivesEmptyFolderAndDeepDestinationsAreMade) {
  // A zero-byte file, without even the end blocks, counts as an empty tar.
  writeFile("src.tar", "");
  ASSERT_TRUE(unpackArchive("src.tar", "a/b/hello"));
  EXPECT_TRUE(fs::is_directory("a/b/hello"));
  EXPECT_TRUE(fs::is_empty("a/b/hello"));
  // The destination and its parents are made with 0777 less the 022 mask.
  EXPECT_EQ(modeOf("a/b/hello"), 0755u);
}

// ---- placement ----

TEST_F(Unpack, TarEntriesLandInsideOrAreRefused) {
  // Leading "/" and "./" are dropped and ".." is resolved inside the destination; entries that
  // would climb out, or that pass through a link made earlier in the same archive, are skipped.
  // Link targets themselves are stored as given.
  writeFile("src.tar",
            makeTar({
                {.name = "./build.sh", .content = "b\n"},
                {.name = "/etc/x", .content = "etc\n"},
                {.name = "a/../b", .content = "b2\n"},
                {.name = "../hello2/x", .content = "no\n"},
                {.name = "../x", .content = "no\n"},
                {.name = "lib", .type = '2', .link = "/usr/lib"},
                {.name = "lib/x", .content = "no\n"},
                {.name = "lib/", .type = '5', .mode = 0755},
                {.name = "up", .type = '2', .link = "../outside"},
                {.name = "up/guard", .content = "no\n"},
                {.name = "up/sub/new", .content = "no\n"},
                {.name = "hl1", .type = '1', .link = "../outside/guard"},
                {.name = "hl2", .type = '1', .link = "up/guard"},
                {.name = "hl3", .type = '1', .link = "/etc/x"},
                {.name = "s", .type = '2', .link = "../outside/guard"},
                {.name = "s", .content = "no\n"},
                {.name = "h\0idden"},
                {.name = "last", .content = "still here\n", .mode = 0600},
            }));
  auto before = snapshot();
  ::testing::internal::CaptureStderr();
  auto r = unpackArchive("src.tar", "hello");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  // Proves that the skipped entries, including the hard links to outside files, touched nothing
  // outside "hello".
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(readFile("hello/build.sh"), "b\n");
  EXPECT_EQ(readFile("hello/etc/x"), "etc\n");
  EXPECT_EQ(readFile("hello/b"), "b2\n");
  EXPECT_EQ(fs::read_symlink("hello/lib"), "/usr/lib");
  EXPECT_EQ(fs::read_symlink("hello/up"), "../outside");
  // hl3 resolves inside the destination to hello/etc/x, so it becomes a second name for that file,
  // as the link count below confirms.
  EXPECT_EQ(readFile("hello/hl3"), "etc\n");
  EXPECT_EQ(fs::hard_link_count("hello/etc/x"), 2u);
  EXPECT_FALSE(fs::exists("hello/hl1") || fs::exists("hello/hl2"));
  EXPECT_EQ(readFile("hello/last"), "still here\n");
  EXPECT_EQ(modeOf("hello/last"), 0600u);
  // Each skipped entry logs one line with its archive name as written, such as "../x" rather than
  // a resolved path.
  for (const char* n : {"../hello2/x", "../x", "lib/x", "lib/", "up/guard", "up/sub/new", "hl1", "hl2", "s"}) {
    EXPECT_NE(log.find(std::string("[ERROR] Reading file in tar archive: checking path traversal attempt: "
                                   "illegal file path: ") + n + "\n"),
              std::string::npos)
        << n << "\n" << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9);  // "h" with NUL is cut by the ustar field
}

// The first failing entry stops the whole unpacking with an error; files written before it stay in
// place.
TEST_F(Unpack, EntryErrorsEndTheUnpackingAndKeepWhatCameBefore) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    const char* error;
    const char* kept;  // a file made before the failure
  } cases[] = {
      {"duplicate", {{.name = "dup", .content = "one"}, {.name = "dup", .content = "two"}},
       "reading file in tar archive: file already exists: hello/dup", "dup"},
      {"file below a file", {{.name = "f", .content = "one"}, {.name = "f/g", .content = "two"}},
       "reading file in tar archive: file already exists: hello/f/g", "f"},
      {"folder over a file", {{.name = "f", .content = "one"}, {.name = "f/", .type = '5'}},
       "reading file in tar archive: hello/f: making directory: mkdir hello/f: not a directory", "f"},
      {"link over a file", {{.name = "f", .content = "one"}, {.name = "f", .type = '2', .link = "x"}},
       "reading file in tar archive: file already exists: hello/f", "f"},
      {"missing hard link target", {{.name = "f", .content = "one"}, {.name = "h", .type = '1', .link = "nope"}},
       "reading file in tar archive: hello/h: making hard link for: link hello/nope hello/h: no such file or directory",
       "f"},
      {"unknown type flag", {{.name = "f", .content = "one"}, {.name = "c", .type = '7'}},
       "reading file in tar archive: c: unknown type flag: 7", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("src.tar", makeTar(c.entries));
    auto r = unpackArchive("src.tar", "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(readFile(std::string("hello/") + c.kept), "one");
    fs::remove_all("hello");
  }
}

TEST_F(Unpack, ReadOnlyFolderStopsFilesInsideIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders anyway";
  // Folder bits are applied when the folder is made, so the file that follows cannot be created
  // inside it; TearDown adds the owner bits back so the folder can be removed.
  writeFile("src.tar", makeTar({{.name = "ro/", .type = '5', .mode = 0555}, {.name = "ro/f", .content = "x"}}));
  auto r = unpackArchive("src.tar", "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "reading file in tar archive: hello/ro/f: creating new file: open hello/ro/f: permission denied");
}

TEST_F(Unpack, SourceAndDestinationFailures) {
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"missing.tar.gz", "opening source archive: open missing.tar.gz: no such file or directory"},
      {"missing.zip", "opening source file: open missing.zip: no such file or directory"},
      {"missing.rar", "opening rar archive for reading: Failed to open 'missing.rar'"},
      {"bad.tar.gz", "opening tar archive for reading: wrapping file reader: "},
      {"bad.zip", "opening zip archive for reading: creating reader: zip: not a valid zip file"},
      {"bad.rar", "opening rar archive for reading: "},
  };
  writeFile("bad.tar.gz", "\x1f\x8b\x08\xff garbage that is no gzip header");
  writeFile("bad.zip", "PK not really");
  writeFile("bad.rar", "Rar! not really");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = unpackArchive(c.source, "hello");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    // The destination is prepared before the source is opened, so even failed opens leave an empty
    // "hello".
    EXPECT_TRUE(fs::is_directory("hello") && fs::is_empty("hello"));
    fs::remove_all("hello");
  }
  // A name with an embedded zero byte is rejected by open with "invalid argument", and the error
  // text contains the full name.
  std::string nulName("mis\0sing.tar", 12);
  auto r = unpackArchive(nulName, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "opening source archive: open " + nulName + ": invalid argument");

  // A dangling link where the destination should be made.
  fs::create_symlink("nowhere/x", "dl");
  writeFile("src.tar", "");
  r = unpackArchive("src.tar", "dl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "preparing destination: dl: making directory: mkdir dl: not a directory");
  // mkdir does not follow the dangling link, so its missing target folder is never created.
  EXPECT_FALSE(fs::exists("nowhere"));
}

// ---- zip ----

TEST_F(Unpack, ZipPermissionBitsFollowTheCreatorSystem) {
  struct Case {
    const char* name;
    int creator;
    std::uint32_t external;
    unsigned mode;
  } cases[] = {
      {"unix.sh", 3, 0100755u << 16, 0755},
      {"setid", 3, 0106755u << 16, 06755},
      {"mac", 19, 0100600u << 16, 0600},
      {"dos", 0, 0x20, 0666},
      {"dosro", 0, 0x21, 0444},
      {"ntfs", 11, 0x00, 0666},
      {"vfatro", 14, 0x01, 0444},
      {"dosdir", 0, 0x10, 0755},  // 0777 less the mask: a folder
      {"other", 10, 0100755u << 16, 0},
  };
  std::vector<TestZipEntry> entries;
  for (const auto& c : cases) entries.push_back({.name = c.name, .content = "x", .creator = c.creator, .external = c.external});
  writeFile("src.zip", makeZip(entries));
  auto r = unpackArchive("src.zip", "hello");
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& c : cases) EXPECT_EQ(modeOf(std::string("hello/") + c.name), c.mode) << c.name;
  EXPECT_TRUE(fs::is_directory("hello/dosdir"));
}

TEST_F(Unpack, ZipLinksErrorsAndHostileEntries) {
  writeFile("src.zip", makeZip({
                           {.name = "link", .content = " target/x \n", .external = 0120777u << 16},
                           {.name = "esc", .content = "../outside", .external = 0120777u << 16},
                           {.name = "esc/guard", .content = "no"},
                           {.name = "../outside/guard", .content = "no"},
                           {.name = "/abs/f", .content = "abs"},
                           {.name = std::string("nul\0name", 8), .content = "no"},
                           {.name = "d//e/./f", .content = "def", .method = 12},
                       }));
  auto before = snapshot();
  ::testing::internal::CaptureStderr();
  auto r = unpackArchive("src.zip", "hello");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  // esc points outside, so the entry below it is skipped and the outside tree stays unchanged.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(fs::read_symlink("hello/link"), "target/x");
  EXPECT_EQ(readFile("hello/abs/f"), "abs");
  // Empty and "." path parts are dropped, so "d//e/./f" lands as d/e/f.
  EXPECT_EQ(readFile("hello/d/e/f"), "def");
  EXPECT_NE(log.find("[ERROR] Reading file in zip archive: checking path traversal attempt: illegal file path: esc/guard"),
            std::string::npos);
  // Exactly three skipped entries log a line; each other entry is unpacked.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  fs::remove_all("hello");

  struct Case {
    const char* what;
    std::vector<TestZipEntry> entries;
    const char* error;
  } cases[] = {
      {"unsupported method", {{.name = "a", .content = "x", .method = 14}},
       "reading file in zip archive: a: open compressed file: zip: unsupported compression algorithm 14"},
      {"checksum", {{.name = "a", .content = "xyz", .method = 8, .crc = 7}},
       "reading file in zip archive: hello/a: writing file: zip: checksum error"},
      {"link checksum", {{.name = "l", .content = "t", .external = 0120777u << 16, .crc = 7}},
       "reading file in zip archive: l: reading symlink target: zip: checksum error"},
      {"duplicate", {{.name = "a", .content = "x"}, {.name = "a", .content = "y"}},
       "reading file in zip archive: file already exists: hello/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("src.zip", makeZip(c.entries));
    auto e = unpackArchive("src.zip", "hello");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.error);
    fs::remove_all("hello");
  }
}

// ---- RAR ----

class UnpackRar : public Unpack {
 protected:
  // Copies every fixture whose name starts with prefix, so a prefix picks up all volumes of a set;
  // an earlier copy is removed first because copy_file fails on an existing target.
  void copyFixtures(const std::string& prefix) {
    for (auto& p : fs::directory_iterator(kRarFixtures))
      if (p.path().filename().string().starts_with(prefix)) {
        fs::remove(p.path().filename());
        fs::copy_file(p.path(), p.path().filename());
      }
  }
};

TEST_F(UnpackRar, SingleVolumeFixtures) {
  struct Case {
    const char* file;
    // Folder and Windows-made entries without Unix bits get 0777 or 0666 less the mask.
    std::map<std::string, unsigned> modes;  // path below hello -> bits
  } cases[] = {
      {"test_read_format_rar.rar",
       {{"test.txt", 0644}, {"testdir", 0755}, {"testdir/test.txt", 0644}, {"testemptydir", 0755}}},
      {"test_read_format_rar_windows.rar",
       {{"test.txt", 0666}, {"testdir/test.txt", 0666}, {"testshortcut.lnk", 0666}, {"testdir", 0755},
        {"testemptydir", 0755}}},  // 0777 less the mask
      {"test_read_format_rar5_win32.rar", {{"testdir", 0755}, {"test.bin", 0666}, {"test2.bin", 0444}}},
      {"test_read_format_rar5_stored.rar", {{"helloworld.txt", 0644}}},
      {"test_read_format_rar5_compressed.rar", {{"test.bin", 0644}}},
      {"test_read_format_rar5_multiple_files.rar", {{"test1.bin", 0644}, {"test4.bin", 0644}}},
      {"test_read_format_rar5_symlink.rar", {{"file.txt", 0644}, {"dir", 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    copyFixtures(c.file);
    auto r = unpackArchive(c.file, "hello");
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(modeOf("hello/" + path), mode) << path;
    // RAR unpacking produces no symbolic links in any of these cases.
    for (auto& p : fs::recursive_directory_iterator("hello")) EXPECT_FALSE(p.is_symlink()) << p.path();
    fs::remove_all("hello");
  }
  copyFixtures("test_read_format_rar.rar");
  ASSERT_TRUE(unpackArchive("test_read_format_rar.rar", "hello"));
  EXPECT_EQ(readFile("hello/test.txt"), "test text document\r\n");
  // symlink_status is used so that a dangling link would also count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status("hello/testlink")));
}

TEST_F(UnpackRar, MultiVolumeSetsReadOnFromTheirNeighbours) {
  copyFixtures("test_rar_multivolume");
  // Only the first volume is named; the following parts are read from the same folder.
  auto r = unpackArchive("test_rar_multivolume_multiple_files.part1.rar", "hello");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fs::file_size("hello/LibarchiveAddingTest.html"), 20111u);
  EXPECT_EQ(fs::file_size("hello/LibarchiveAddingTest2.html"), 20111u);
  r = unpackArchive("test_rar_multivolume_single_file.part1.rar", "single");
  ASSERT_TRUE(r) << r.error().text();
  // The single-file set must unpack the same bytes as the matching file of the multi-file set.
  EXPECT_EQ(readFile("single/LibarchiveAddingTest.html"), readFile("hello/LibarchiveAddingTest.html"));
}

TEST_F(UnpackRar, DamagedAndEncryptedArchivesFailCleanly) {
  copyFixtures("test_read_format_rar_multivolume");
  auto r = unpackArchive("test_read_format_rar_multivolume.part0001.rar", "hello");
  ASSERT_FALSE(r);
  // A CRC error shows only after the file has been written, so the error names the destination
  // path.
  EXPECT_EQ(r.error().text(),
            "reading file in rar archive: hello/ppmd_lzss_conversion_test.txt: writing file: File CRC error");
  fs::remove_all("hello");

  copyFixtures("test_read_format_rar4_encrypted.rar");
  r = unpackArchive("test_read_format_rar4_encrypted.rar", "hello");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("reading file in rar archive: hello/b.txt: writing file: "))
      << r.error().text();
}

TEST_F(UnpackRar, ExistingFilesAndLinkedFoldersStopOrSkipEntries) {
  copyFixtures("test_read_format_rar.rar");
  fs::create_directories("hello");
  // A link inside the destination that points outside; entries below it must be skipped rather
  // than written through it.
  fs::create_directory_symlink("../outside", "hello/testdir");
  auto before = snapshot();
  ::testing::internal::CaptureStderr();
  auto r = unpackArchive("test_read_format_rar.rar", "hello");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(log.find("[ERROR] Reading file in rar archive: checking path traversal attempt: illegal file path: "
                     "testdir/test.txt"),
            std::string::npos)
      << log;
  // The second run finds test.txt from the first run and stops with an error instead of
  // overwriting it.
  r = unpackArchive("test_read_format_rar.rar", "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading file in rar archive: file already exists: hello/test.txt");
}

}  // namespace
}  // namespace build
