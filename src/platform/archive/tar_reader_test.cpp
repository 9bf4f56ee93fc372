/*
 * Exercises TarReader on archives built byte by byte in memory and on archives written by tar and
 * bsdtar, plain or compressed. readAll drains every entry through next() and read() in chunks of a
 * chosen size, so small chunks cross window and fragment boundaries. The builders lay out ustar
 * headers at the field offsets the reader uses and reseal the checksum after each edit. Tests
 * needing an external tool skip it when absent, and tool archives come from a temporary tree
 * checked entry by entry.
 */
#include "platform/archive/tar_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "platform/archive/decompress.h"
#include "platform/archive/test_util.h"

namespace platform::archive {
namespace {

using testing::hasTool;
using testing::readFile;
using testing::run;
using testing::sampleData;
using testing::TempDir;
using testing::writeFile;

// One entry as read: its header and its concatenated content.
struct Entry {
  TarHeader header;
  std::string data;
};

// All entries with their content, or the first error.
Result<std::vector<Entry>> readAll(TarReader& tar, std::size_t chunk = 65536) {
  std::vector<Entry> out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto h = tar.next();
    if (!h) return fail(std::move(h.error()));
    if (!*h) return out;
    // Content is drained until read() returns 0, at most chunk bytes per call.
    Entry e{**h, {}};
    for (;;) {
      auto got = tar.read(buf.data(), buf.size());
      if (!got) return fail(std::move(got.error()));
      if (*got == 0) break;
      e.data.append(buf.data(), *got);
    }
    out.push_back(std::move(e));
  }
}

// Reads a whole archive held in memory.
Result<std::vector<Entry>> readAll(std::string bytes, std::size_t chunk = 65536) {
  TarReader tar(memorySource(std::move(bytes)));
  return readAll(tar, chunk);
}

// First entry with exactly that name, or nullptr.
const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries)
    if (e.header.name == name) return &e;
  return nullptr;
}

// Hand-built archives.
constexpr std::size_t kBlock = 512;

// Overwrites bytes in place; the value must fit inside the block, and no terminator is added after
// it.
void putField(std::string& h, std::size_t off, const std::string& value) {
  std::memcpy(h.data() + off, value.data(), value.size());
}

// Zero-padded octal of at least width digits: octal(0644, 7) is "0000644". In an 8-byte field the
// block's zero fill supplies the trailing NUL.
std::string octal(std::int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<long long>(v));
  return buf;
}

// Recomputes the checksum, as the unsigned or the signed byte sum.
void seal(std::string& h, bool signedSum = false) {
  // The checksum field counts as spaces while summing, as the reader expects.
  putField(h, 148, "        ");
  long sum = 0;
  for (char c : h) sum += signedSum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  // Six octal digits, a NUL and a space fill the 8-byte field; the reader trims the NUL and space.
  putField(h, 148, octal(sum, 6) + std::string("\0 ", 2));
}

// A POSIX ustar header with fixed mode, owner, time and owner names; name and link are cut to 100
// bytes.
std::string header(const std::string& name, char flag, std::int64_t size, const std::string& link = "") {
  std::string h(kBlock, '\0');
  putField(h, 0, name.substr(0, 100));
  putField(h, 100, octal(0644, 7));
  putField(h, 108, octal(1000, 7));
  putField(h, 116, octal(1000, 7));
  putField(h, 124, octal(size, 11));
  putField(h, 136, octal(1700000000, 11));
  h[156] = flag;
  putField(h, 157, link.substr(0, 100));
  // POSIX magic plus version "00", so the reader joins any prefix.
  putField(h, 257, std::string("ustar\0" "00", 8));
  putField(h, 265, "user");
  putField(h, 297, "group");
  seal(h);
  return h;
}

// Pads to a multiple of 512; empty data stays empty.
std::string padded(const std::string& data) {
  return data + std::string((kBlock - data.size() % kBlock) % kBlock, '\0');
}

std::string file(const std::string& name, const std::string& data, char flag = '0') {
  return header(name, flag, static_cast<std::int64_t>(data.size())) + padded(data);
}

std::string paxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it grows until digits plus body equal it: key path with
  // value x gives body " path=x\n" of 8 bytes and the record "9 path=x\n".
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// A pax header entry, local 'x' by default or global 'g'.
std::string pax(const std::string& records, char flag = 'x') {
  return header("PaxHeaders/x", flag, static_cast<std::int64_t>(records.size())) + padded(records);
}

// The end-of-archive marker: two zero blocks.
const std::string kEnd(2 * kBlock, '\0');

// Every accepted way for an archive to end, including one zero block at the stream's end and bytes
// after the marker, which are never read.
TEST(TarReaderTest, EndsOfArchive) {
  std::string one = file("a", "hello");
  struct {
    const char* what;
    std::string bytes;
    std::size_t entries;
  } const cases[] = {
      {"empty stream", "", 0},
      {"two zero blocks only", kEnd, 0},
      {"one zero block then the end", std::string(kBlock, '\0'), 0},
      {"entry then the end of the stream", one, 1},
      {"entry, zero blocks, then trailing junk", one + kEnd + "junk after the end", 1},
  };
  for (const auto& k : cases) {
    auto all = readAll(k.bytes);
    ASSERT_TRUE(all.has_value()) << k.what << ": " << all.error().text();
    EXPECT_EQ(all->size(), k.entries) << k.what;
  }
}

// Each malformed or cut archive must fail with exactly the given message.
TEST(TarReaderTest, HostileAndTruncatedArchives) {
  std::string good = file("a", "hello") + kEnd;
  std::string badSum = good;
  // Changes the name without resealing, so the stored checksum no longer matches.
  badSum[0] = 'b';
  std::string base256Negative = header("neg", '0', 0);
  // Twelve 0xff bytes are base-256 -1 once the reader undoes the complement.
  putField(base256Negative, 124, std::string(12, '\xff'));
  seal(base256Negative);
  std::string badOctal = header("bad", '0', 0);
  putField(badOctal, 124, "00000009000");
  seal(badOctal);
  std::string huge = header("huge", '0', 0);
  // The largest 11-digit octal size, about 8 GiB, with 9 bytes of content after it: the header
  // parses, and reading the content fails.
  putField(huge, 124, "77777777777");
  seal(huge);
  // These claim huge content but carry none; the size limit must reject them before any read or
  // allocation.
  std::string hugePax = header("PaxHeaders/x", 'x', std::int64_t{64} << 20);
  std::string hugeLong = header("././@LongLink", 'L', std::int64_t{8} << 30);
  // A lone zero block followed by a real header, which is not an end marker.
  std::string zeroThenHeader = std::string(kBlock, '\0') + good;

  struct {
    const char* what;
    std::string bytes;
    const char* error;
  } const cases[] = {
      {"bad checksum", badSum, "tar: invalid header checksum"},
      {"negative base-256 size", base256Negative + kEnd, "tar: invalid size"},
      {"digit 9 in an octal field", badOctal + kEnd, "tar: invalid numeric field"},
      {"size far past the end", huge + "some data", "unexpected EOF"},
      {"pax header of 64 MiB", hugePax, "tar: pax header too large"},
      {"long name of 8 GiB", hugeLong, "tar: long name too large"},
      {"pax record longer than its header", pax("99 path=x\n") + good, "tar: invalid pax record"},
      {"pax record without =", pax("8 path\n\n") + good, "tar: invalid pax record"},
      {"pax record with a bad length", pax("x path=y\n") + good, "tar: invalid pax record"},
      {"pax size not a number", pax(paxRecord("size", "12a")) + good, "tar: invalid number in pax header"},
      {"header cut short", good.substr(0, 300), "unexpected EOF"},
      {"content cut short", good.substr(0, kBlock + 3), "unexpected EOF"},
      {"padding cut short", file("a", "hello").substr(0, kBlock + 100) , "unexpected EOF"},
      {"pax header then the end", pax(paxRecord("path", "x")), "unexpected EOF"},
      {"long name then zero blocks", header("././@LongLink", 'L', 4) + padded("abc") + kEnd, "unexpected EOF"},
      {"one zero block then a header", zeroThenHeader, "tar: invalid header"},
  };
  for (const auto& k : cases) {
    auto all = readAll(k.bytes);
    ASSERT_FALSE(all.has_value()) << k.what;
    EXPECT_EQ(all.error().text(), k.error) << k.what;
  }
}

// Content cut short is found when next() skips it, and the error then sticks to both calls.
TEST(TarReaderTest, ErrorsRepeatAndSkippingTruncatedContentFails) {
  TarReader tar(memorySource(header("big", '0', 100000) + std::string(1000, 'x')));
  auto h = tar.next();
  ASSERT_TRUE(h.has_value() && h->has_value());
  EXPECT_EQ((*h)->size, 100000);
  auto again = tar.next();  // skips the rest of the content, which is missing
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "unexpected EOF");
  char c;
  ASSERT_FALSE(tar.read(&c, 1).has_value());
  ASSERT_FALSE(tar.next().has_value());
}

// One archive read in 5-byte chunks, covering pax overrides, a global header, a NUL inside a pax
// path, a signed checksum, base-256 numbers, the ustar prefix and GNU long names.
TEST(TarReaderTest, HeaderFieldsPaxRecordsAndNumbers) {
  std::string signedName = "caf\xc3\xa9";  // bytes above 0x7f make signed and unsigned sums differ
  std::string signedHdr = header(signedName, '0', 2);
  seal(signedHdr, /*signedSum=*/true);
  std::string base256 = header("b256", '0', 3);
  putField(base256, 108, std::string("\x80\0\0\0\0\x01\0\0", 8));  // uid 65536
  // Base-256 size 3 spread over the whole 12-byte field.
  putField(base256, 124, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12));
  seal(base256);
  std::string prefixed = header("name.txt", '0', 0);
  putField(prefixed, 345, "some/prefix");
  seal(prefixed);
  // Pax values keep an embedded NUL, unlike GNU long names, which end at the first NUL.
  std::string nameWithNul("nul\0byte", 8);
  std::string records = paxRecord("path", "a/very/long/" + std::string(200, 'p')) + paxRecord("linkpath", "target") +
                        paxRecord("uid", "4000000") + paxRecord("gid", "42") +
                        paxRecord("mtime", "1700000000.123456789") + paxRecord("uname", "someone") +
                        paxRecord("gname", "staff") + paxRecord("size", "7") + paxRecord("comment", "ignored");
  // The local pax size 7 overrides the header's 99, and the padding follows from 7, so exactly one
  // 512-byte block of content is consumed.
  std::string archive = pax(paxRecord("path", "global-name"), 'g') + pax(records) + header("short", '0', 99) +
                        padded("1234567") + pax(paxRecord("path", nameWithNul)) + file("x", "") + signedHdr +
                        padded("ok") + base256 + padded("abc") + prefixed +
                        header("././@LongLink", 'L', 301) + padded(std::string(300, 'L') + '\0') +
                        header("././@LongLink", 'K', 151) + padded(std::string(150, 'K') + '\0') +
                        header("short2", '2', 0, "shortlink") + file("after", "z") + kEnd;
  auto all = readAll(archive, 5);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // Eight entries: the global header is returned, while the 'x', 'L' and 'K' headers are folded
  // into the entries after them.
  ASSERT_EQ(all->size(), 8u);
  const auto& e = *all;
  EXPECT_EQ(e[0].header.typeflag, 'g');
  EXPECT_EQ(e[0].data, "");
  // The global header had no effect; the local one applied to one entry only.
  EXPECT_EQ(e[1].header.name, "a/very/long/" + std::string(200, 'p'));
  EXPECT_EQ(e[1].header.linkname, "target");
  EXPECT_EQ(e[1].header.uid, 4000000);
  EXPECT_EQ(e[1].header.gid, 42);
  EXPECT_EQ(e[1].header.mtime, 1700000000);
  EXPECT_EQ(e[1].header.uname, "someone");
  EXPECT_EQ(e[1].header.gname, "staff");
  EXPECT_EQ(e[1].header.size, 7);
  EXPECT_EQ(e[1].data, "1234567");
  // Mode comes from the ustar header, since no pax record sets it.
  EXPECT_EQ(e[1].header.mode, 0644);
  EXPECT_EQ(e[2].header.name, nameWithNul);
  EXPECT_EQ(e[3].header.name, signedName);
  EXPECT_EQ(e[3].data, "ok");
  EXPECT_EQ(e[4].header.uid, 65536);
  EXPECT_EQ(e[4].data, "abc");
  EXPECT_EQ(e[5].header.name, "some/prefix/name.txt");
  // 301 bytes cut at the NUL leave 300 characters, replacing the header's own name short2.
  EXPECT_EQ(e[6].header.name, std::string(300, 'L'));
  EXPECT_EQ(e[6].header.linkname, std::string(150, 'K'));
  EXPECT_EQ(e[6].header.typeflag, '2');
  EXPECT_EQ(e[7].header.name, "after");
  // The pax uid of an earlier entry did not carry over.
  EXPECT_EQ(e[7].header.uid, 1000);
}

TEST(TarReaderTest, ContentOfUnknownAndHeaderOnlyTypes) {
  // A hard link may carry a size but has no content; an unknown flag's content is skipped.
  std::string archive = header("hard", '1', 5000, "target") + header("odd", 'Z', 600) + padded(std::string(600, 'z')) +
                        file("dir/", "", '5') + file("last", "end") + kEnd;
  TarReader tar(memorySource(archive));
  auto h = tar.next();
  ASSERT_TRUE(h.has_value() && h->has_value());
  EXPECT_EQ((*h)->typeflag, '1');
  // A hard link reports size 0, and its header's 5000 is not taken as content, since none follows.
  EXPECT_EQ((*h)->size, 0);
  char buf[10];
  EXPECT_EQ(tar.read(buf, sizeof buf).value_or(99), 0u);
  h = tar.next();
  ASSERT_TRUE(h.has_value() && h->has_value());
  EXPECT_EQ((*h)->typeflag, 'Z');
  EXPECT_EQ((*h)->size, 600);
  // readAll's first next() skips the unread 600 bytes of 'Z' and their padding.
  auto rest = readAll(tar);
  ASSERT_TRUE(rest.has_value()) << rest.error().text();
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[1].data, "end");
}

// Sparse maps of each form: good ones expand with holes as zeros, and each malformed one must fail
// with the same message.
TEST(TarReaderTest, HostileSparseMaps) {
  auto oldGnu = [](std::vector<std::pair<std::int64_t, std::int64_t>> map, std::int64_t real, std::int64_t stored) {
    std::string h = header("sp", 'S', stored);
    // GNU magic is what makes 'S' an old GNU sparse header; seal() afterwards fixes the checksum
    // for the edited fields.
    putField(h, 257, std::string("ustar  \0", 8));
    for (std::size_t i = 0; i < map.size(); ++i) {
      // Map entries are 24 bytes apart: offset then length, 11 octal digits each.
      putField(h, 386 + i * 24, octal(map[i].first, 11));
      putField(h, 386 + i * 24 + 12, octal(map[i].second, 11));
    }
    putField(h, 483, octal(real, 11));
    seal(h);
    return h + padded(std::string(static_cast<std::size_t>(stored), 'd')) + kEnd;
  };
  // Format 1.0: the stored size includes the map's 512-byte block, so stored - 512 data bytes
  // follow it.
  auto sparse1 = [](const std::string& map, std::int64_t real, std::int64_t stored) {
    return pax(paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
               paxRecord("GNU.sparse.name", "real") + paxRecord("GNU.sparse.realsize", std::to_string(real))) +
           header("GNUSparseFile.0/real", '0', stored) + padded(padded(map) + std::string(stored - 512, 'd')) + kEnd;
  };
  // Format 0.1: the whole map in one comma-separated record.
  auto sparse01 = [](const std::string& map, std::int64_t real, std::int64_t stored) {
    return pax(paxRecord("GNU.sparse.map", map) + paxRecord("GNU.sparse.size", std::to_string(real))) +
           header("sp", '0', stored) + padded(std::string(stored, 'd')) + kEnd;
  };

  // A good map of each kind expands as expected.
  auto good = readAll(oldGnu({{2, 3}, {10, 1}}, 12, 4));
  ASSERT_TRUE(good.has_value()) << good.error().text();
  // Fragments {2,3} and {10,1} over 12 bytes: two zeros, three stored bytes, five zeros, one
  // stored byte, one zero.
  EXPECT_EQ((*good)[0].data, std::string("\0\0ddd\0\0\0\0\0d\0", 12));
  auto good1 = readAll(sparse1("1\n5\n3\n", 9, 515));
  ASSERT_TRUE(good1.has_value()) << good1.error().text();
  EXPECT_EQ((*good1)[0].header.name, "real");
  EXPECT_EQ((*good1)[0].header.typeflag, '0');
  // One fragment at 5 of length 3 in 9 bytes: five zeros, ddd, one zero.
  EXPECT_EQ((*good1)[0].data, std::string("\0\0\0\0\0ddd\0", 9));

  struct {
    const char* what;
    std::string bytes;
  } const cases[] = {
      {"overlapping fragments", oldGnu({{0, 4}, {2, 2}}, 10, 6)},
      {"fragments out of order", oldGnu({{5, 1}, {0, 1}}, 10, 2)},
      {"fragment past the real size", oldGnu({{8, 4}}, 10, 4)},
      {"stored size differs from the map", oldGnu({{0, 4}}, 10, 9)},
      {"map count far beyond the data", sparse1("99999999999\n0\n1\n", 10, 513)},
      {"map number not decimal", sparse1("1\n0x\n1\n", 10, 513)},
      {"map line without end", sparse1(std::string(600, '1'), 10, 1024)},
      {"odd count of map numbers", sparse01("0,1,5", 10, 1)},
      {"huge real size overflow", sparse01("9223372036854775000,1000", 9223372036854775807, 1000)},
  };
  // Overlap and disorder fail on offset < prevEnd, the overflowing case on the real-size bound,
  // and the oversized count because the NUL padding after its listed numbers is read as one
  // overlong line.
  for (const auto& k : cases) {
    auto all = readAll(k.bytes);
    ASSERT_FALSE(all.has_value()) << k.what;
    EXPECT_EQ(all.error().text(), "tar: invalid sparse map") << k.what;
  }
}

// Archives made by the real tools.

// How long the names a format can store may be.
enum class Names { short100, prefixed, unlimited };

// A tool invocation and the longest names its format stores.
struct ToolFormat {
  const char* name;
  const char* command;  // makes the archive named by the first argument from the files after it
  Names names;
};

// GNU tar and bsdtar in each format; v7 keeps names only up to 100 bytes, ustar adds the prefix,
// and the rest store any length.
const ToolFormat kFormats[] = {
    {"gnu", "tar --format=gnu -cf", Names::unlimited},
    {"pax", "tar --format=pax -cf", Names::unlimited},
    {"ustar", "tar --format=ustar -cf", Names::prefixed},
    {"v7", "tar --format=v7 -cf", Names::short100},
    {"bsdtar_pax", "bsdtar --format=pax -cf", Names::unlimited},
    {"bsdtar_ustar", "bsdtar --format=ustar -cf", Names::prefixed},
    {"bsdtar_gnutar", "bsdtar --format=gnutar -cf", Names::unlimited},
};

// 139 characters; with /deep.txt the path is 148, too long for the 100-byte name field yet
// splittable at a slash into ustar's 155-byte prefix and a short name.
const std::string kLongDir = "long_directory_" + std::string(70, 'd') + "/second_level_" + std::string(40, 'e');
// A 140-character last component exceeds the 100-byte name field, so only formats with unlimited
// names hold it.
const std::string kLongName = std::string(120, 'n') + "/" + std::string(140, 'f');
// Longer than the 100-byte link field.
const std::string kLongTarget = std::string(130, 't');

// Fills dir/src with a small tree; returns the names to archive.
std::string makeTree(const TempDir& dir, Names length) {
  namespace fs = std::filesystem;
  std::string src = dir / "src";
  fs::create_directories(src + "/dir");
  fs::create_directories(src + "/" + kLongDir);
  writeFile(src + "/build.sh", "echo hi\n");
  fs::permissions(src + "/build.sh", fs::perms(0755));
  writeFile(src + "/dir/file.txt", sampleData(100000));
  writeFile(src + "/empty", "");
  writeFile(src + "/" + kLongDir + "/deep.txt", "deep\n");
  fs::create_symlink("dir/file.txt", src + "/link");
  // A hard link to build.sh; expectTree wants it back as a '1' entry naming build.sh, with no
  // content.
  fs::create_hard_link(src + "/build.sh", src + "/hard");
  std::string names = "build.sh hard dir empty link";
  // Only the top directory is named; the tool recurses into it.
  if (length != Names::short100) names += " " + kLongDir.substr(0, kLongDir.find('/'));
  if (length == Names::unlimited) {
    fs::create_directories(src + "/" + kLongName.substr(0, 120));
    writeFile(src + "/" + kLongName, "long\n");
    fs::create_symlink(kLongTarget, src + "/longlink");
    names += " " + kLongName.substr(0, 120) + " longlink";
  }
  return names;
}

// Checks each tree entry by name; the long-name checks run only for formats that can store them.
void expectTree(const std::vector<Entry>& all, Names length, const std::string& format) {
  SCOPED_TRACE(format);
  const Entry* e = find(all, "build.sh");
  ASSERT_NE(e, nullptr);
  // Either regular-file flag is accepted.
  EXPECT_TRUE(e->header.typeflag == '0' || e->header.typeflag == '\0');
  // Only the permission bits are compared.
  EXPECT_EQ(e->header.mode & 07777, 0755);
  EXPECT_EQ(e->data, "echo hi\n");
  e = find(all, "dir/file.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, sampleData(100000));
  EXPECT_EQ(e->header.size, 100000);
  e = find(all, "empty");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->header.size, 0);
  e = find(all, "link");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->header.typeflag, '2');
  EXPECT_EQ(e->header.linkname, "dir/file.txt");
  e = find(all, "hard");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->header.typeflag, '1');
  EXPECT_EQ(e->header.linkname, "build.sh");
  EXPECT_EQ(e->data, "");
  if (length == Names::short100) return;
  e = find(all, kLongDir + "/deep.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, "deep\n");
  if (length == Names::unlimited) {
    e = find(all, kLongName);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data, "long\n");
    e = find(all, "longlink");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->header.linkname, kLongTarget);
  }
}

class ToolFormatTest : public ::testing::TestWithParam<ToolFormat> {};

TEST_P(ToolFormatTest, ReadsTheToolsArchive) {
  const ToolFormat& f = GetParam();
  // The tool is the first word of the command; the test skips when it is missing.
  std::string tool = std::string(f.command).substr(0, std::string(f.command).find(' '));
  if (!hasTool(tool)) GTEST_SKIP() << tool << " is not available";
  TempDir dir;
  std::string names = makeTree(dir, f.names);
  ASSERT_TRUE(run("cd '" + (dir / "src") + "' && " + f.command + " '" + (dir / "a.tar") + "' " + names));
  // 4096-byte reads stay below the direct-read size, so content passes through the window.
  auto all = readAll(readFile(dir / "a.tar"), 4096);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  expectTree(*all, f.names, f.name);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// One GNU archive through each available compressor, decoded by openDecompressor and read via
// readAhead; a codec whose tool is missing is skipped alone.
TEST(TarReaderTest, CompressedArchivesThroughReadAhead) {
  if (!hasTool("tar")) GTEST_SKIP() << "tar is not available";
  TempDir dir;
  std::string names = makeTree(dir, Names::unlimited);
  ASSERT_TRUE(run("cd '" + (dir / "src") + "' && tar --format=gnu -cf '" + (dir / "a.tar") + "' " + names));
  struct {
    Codec codec;
    const char* tool;
  } const codecs[] = {{Codec::gzip, "gzip"},  {Codec::bzip2, "bzip2"}, {Codec::xz, "xz"},
                      {Codec::lz4, "lz4"},    {Codec::zstd, "zstd -q"}, {Codec::brotli, "brotli -q 5"}};
  for (const auto& c : codecs) {
    std::string tool = std::string(c.tool).substr(0, std::string(c.tool).find(' '));
    if (!hasTool(tool)) continue;
    // The tool's -c writes the compressed stream to stdout, redirected to a file.
    ASSERT_TRUE(run(std::string(c.tool) + " -c '" + (dir / "a.tar") + "' > '" + (dir / "a.tar.c") + "'"));
    auto dec = openDecompressor(c.codec, memorySource(readFile(dir / "a.tar.c")));
    ASSERT_TRUE(dec.has_value()) << tool << ": " << dec.error().text();
    TarReader tar(readAhead(std::move(*dec)));
    auto all = readAll(tar);
    ASSERT_TRUE(all.has_value()) << tool << ": " << all.error().text();
    expectTree(*all, Names::unlimited, tool);
  }
}

// Real sparse archives in the GNU form and all three pax forms must expand to the original file,
// byte for byte.
TEST(TarReaderTest, GnuAndPaxSparseFilesExpand) {
  if (!hasTool("tar")) GTEST_SKIP() << "tar is not available";
  TempDir dir;
  std::string path = dir / "sparse";
  std::int64_t realSize = 3 << 20;
  {
    std::ofstream out(path, std::ios::binary);
    // Seven data regions: more than an old GNU header holds, so extension blocks follow.
    for (int k = 0; k < 7; ++k) {
      // Regions of 5000 bytes start at 8192 + k * 409600; the last ends at 2470792, well inside 3
      // MiB.
      out.seekp(k * 409600 + 8192);
      out << sampleData(5000, static_cast<unsigned>(k + 1));
    }
  }
  // Growing to 3 MiB leaves a trailing hole after the last region.
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(realSize));
  std::string want = readFile(path);
  struct {
    const char* options;
    char flag;
  } const forms[] = {
      {"--format=gnu", 'S'},
      {"--format=posix --sparse-version=0.0", '0'},
      {"--format=posix --sparse-version=0.1", '0'},
      {"--format=posix --sparse-version=1.0", '0'},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.options);
    std::string archive = dir / "s.tar";
    std::filesystem::remove(archive);
    ASSERT_TRUE(run("cd '" + dir.path() + "' && tar --sparse " + f.options + " -cf s.tar sparse"));
    std::string bytes = readFile(archive);
    // An archive under 1 MiB shows the holes were left out of it.
    ASSERT_LT(bytes.size(), std::size_t{1} << 20) << "the archive was not stored sparse";
    // 333-byte reads split fragments and holes at odd places; 1 MiB reads take each fragment and
    // each hole in a single call.
    for (std::size_t chunk : {std::size_t{333}, std::size_t{1} << 20}) {
      auto all = readAll(bytes, chunk);
      ASSERT_TRUE(all.has_value()) << all.error().text();
      ASSERT_EQ(all->size(), 1u);
      EXPECT_EQ((*all)[0].header.name, "sparse");
      // GNU format keeps 'S'; the pax forms read as '0' because the reader rewrites the
      // regular-file flag.
      EXPECT_EQ((*all)[0].header.typeflag, f.flag);
      EXPECT_EQ((*all)[0].header.size, realSize);
      EXPECT_TRUE((*all)[0].data == want) << "expanded content differs";
    }
  }
}

}  // namespace
}  // namespace platform::archive
