/*
 * Checks TarWriter and headerFromStat by writing into an in-memory sink and inspecting the bytes.
 * Some tests read fixed ustar field offsets directly. Others read the archive back through
 * testutil::readTar and compare each field with the header that was written. The table test writes
 * one header per case and checks both whether a pax header came first and that the readback
 * restores every value exactly. headerFromStat is fed hand-built stat records, so no files are
 * touched.
 */
#include "platform/pack/tar_writer.h"

#include "platform/pack/tar_test_util.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <clocale>
#include <cstring>
#include <vector>

namespace platform::pack {
namespace {

// Appends every write in order and never fails, so data is the exact archive byte stream.
struct StringSink : ByteSink {
  std::string data;
  Result<void> write(std::string_view d) override {
    data.append(d);
    return {};
  }
};

using testutil::ReadEntry;
std::vector<ReadEntry> readBack(const std::string& tar) { return testutil::readTar(tar); }

// A regular-file header whose size equals the length of the given content. Every field fits ustar,
// so tests that expect no pax start from it.
TarHeader fileHeader(std::string name, std::string content = "") {
  TarHeader h;
  h.name = std::move(name);
  h.mode = 0644;
  h.uid = 1000;
  h.gid = 100;
  h.uname = "alice";
  h.gname = "users";
  h.size = static_cast<std::int64_t>(content.size());
  h.mtime = 1700000000;
  return h;
}

// Reads leading octal digits and stops at the first other byte, such as the NUL or space that
// putOctal and finishBlock leave after the digits.
std::uint64_t octal(const std::string& block, std::size_t off, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = off; i < off + size && block[i] >= '0' && block[i] <= '7'; ++i) {
    v = v * 8 + static_cast<std::uint64_t>(block[i] - '0');
  }
  return v;
}

TEST(TarWriter, UstarLayoutWithoutPaxForPlainEntries) {
  StringSink sink;
  TarWriter w(sink);
  TarHeader h = fileHeader("hello/build.sh", "echo hi\n");
  // 04755 | 02000 | 01000 is 07755, which must appear as "0007755" in the 8-byte mode field.
  h.mode = 04755 | 02000 | 01000;
  ASSERT_TRUE(w.writeHeader(h));
  ASSERT_TRUE(w.write("echo hi\n"));
  TarHeader d = fileHeader("hello/src/");
  d.typeflag = '5';
  d.mode = 0755;
  ASSERT_TRUE(w.writeHeader(d));
  ASSERT_TRUE(w.close());

  const std::string& t = sink.data;
  // One header, one block for the 8 content bytes, the folder's header with no content, and the
  // two-block trailer.
  ASSERT_EQ(t.size(), 512u + 512u + 512u + 1024u);
  std::string hdr = t.substr(0, 512);
  EXPECT_EQ(hdr.substr(0, 15), std::string("hello/build.sh\0", 15));
  EXPECT_EQ(hdr.substr(100, 8), std::string("0007755\0", 8));
  EXPECT_EQ(octal(hdr, 108, 8), 1000u);
  EXPECT_EQ(octal(hdr, 116, 8), 100u);
  EXPECT_EQ(hdr.substr(124, 12), std::string("00000000010\0", 12));
  EXPECT_EQ(octal(hdr, 136, 12), 1700000000u);
  EXPECT_EQ(hdr[156], '0');
  EXPECT_EQ(hdr.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(hdr.substr(265, 6), std::string("alice\0", 6));
  EXPECT_EQ(hdr.substr(297, 6), std::string("users\0", 6));
  std::uint32_t sum = 0;
  // The checksum is recomputed with bytes 148 to 155 counted as spaces, as finishBlock does.
  for (std::size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(hdr[i]);
  }
  EXPECT_EQ(octal(hdr, 148, 8), sum);
  EXPECT_EQ(t.substr(512, 8), "echo hi\n");
  // 512 minus the 8 content bytes leaves 504 bytes of zero padding.
  EXPECT_EQ(t.substr(520, 504), std::string(504, '\0'));
  EXPECT_EQ(t[1024 + 156], '5');
  EXPECT_EQ(t.substr(t.size() - 1024), std::string(1024, '\0'));

  auto entries = readBack(t);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mode & 07777, 07755u);
  EXPECT_EQ(entries[0].content, "echo hi\n");
  EXPECT_EQ(entries[1].name, "hello/src/");
}

TEST(TarWriter, ValuesUstarCannotHoldTravelInPax) {
  // Slashes at indexes 1 and 142 give a 143-byte folder part. Adding 90 bytes makes a 233-byte
  // name that splits at 142.
  const std::string dir150 = "p/" + std::string(140, 'd') + "/";
  struct Case {
    const char* what;
    TarHeader header;
    bool wantPax;
  };
  auto with = [](auto change) {
    TarHeader h = fileHeader("p/f");
    change(h);
    return h;
  };
  // A case expects pax exactly when splitName or a field limit rejects it. In "rest too long" the
  // only "/" is at 1, where the search does not start, and a split there would leave 101 bytes. In
  // "prefix too long" the "/" is at 160, past 155. In "very long" (503 bytes) the search starts at
  // 402, past both slashes. 2097151 is the largest 7-digit octal id, and 8589934592 is one past
  // the largest 11-digit time.
  std::vector<Case> cases = {
      {"short", fileHeader("p/f"), false},
      {"100 bytes", fileHeader(std::string(100, 'n')), false},
      {"splits at slash", fileHeader(dir150 + std::string(90, 'f')), false},
      {"folder name splits", fileHeader(dir150 + std::string(90, 'f') + "/"), false},
      {"101 bytes no slash", fileHeader(std::string(101, 'n')), true},
      {"rest too long", fileHeader("p/" + std::string(101, 'f')), true},
      {"prefix too long", fileHeader(std::string(160, 'd') + "/f"), true},
      // Found by fuzzing: a prefix ending in "/" lost a slash in libarchive.
      {"slash pair at split", fileHeader(std::string(50, 'd') + "//" + std::string(100, 'f')),
       true},
      {"very long", fileHeader("p/" + std::string(300, 'x') + "/" + std::string(200, 'y')),
       true},
      {"utf-8 name", fileHeader("p/gr\xc3\xbc\xc3\x9f" "e.txt"), true},
      {"long link", with([](TarHeader& h) {
         h.typeflag = '2';
         // A 121-byte target exceeds the 100-byte linkname field.
         h.linkname = "/" + std::string(120, 'l');
       }),
       true},
      {"100 byte link", with([](TarHeader& h) {
         h.typeflag = '2';
         // Exactly 100 bytes fill the field with no NUL, which passes the size check.
         h.linkname = std::string(100, 'l');
       }),
       false},
      {"utf-8 link", with([](TarHeader& h) {
         h.typeflag = '2';
         h.linkname = "caf\xc3\xa9";
       }),
       true},
      {"largest uid in ustar", with([](TarHeader& h) { h.uid = 2097151; }), false},
      {"big uid", with([](TarHeader& h) { h.uid = 2097152; }), true},
      {"big gid", with([](TarHeader& h) { h.gid = 4000000000u; }), true},
      {"31 byte uname", with([](TarHeader& h) { h.uname = std::string(31, 'u'); }), false},
      {"long uname", with([](TarHeader& h) { h.uname = std::string(40, 'u'); }), true},
      {"utf-8 gname", with([](TarHeader& h) { h.gname = "gr\xc3\xbcn"; }), true},
      {"before 1970", with([](TarHeader& h) { h.mtime = -86400; }), true},
      {"after 2242", with([](TarHeader& h) { h.mtime = 8589934592; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringSink sink;
    TarWriter w(sink);
    ASSERT_TRUE(w.writeHeader(c.header));
    ASSERT_TRUE(w.close());
    // Byte 156 of the first block is its typeflag, which is 'x' only when a pax header came first.
    EXPECT_EQ(sink.data[156] == 'x', c.wantPax);
    auto entries = readBack(sink.data);
    ASSERT_EQ(entries.size(), 1u);
    const ReadEntry& e = entries[0];
    // Equality with the written header shows that the pax values replace the ustar fallbacks on
    // reading.
    EXPECT_EQ(e.name, c.header.name);
    EXPECT_EQ(e.linkname, c.header.linkname);
    EXPECT_EQ(e.uid, static_cast<std::int64_t>(c.header.uid));
    EXPECT_EQ(e.gid, static_cast<std::int64_t>(c.header.gid));
    EXPECT_EQ(e.uname, c.header.uname);
    EXPECT_EQ(e.gname, c.header.gname);
    EXPECT_EQ(e.mtime, c.header.mtime);
  }
}

TEST(TarWriter, HugeSizeGoesToPax) {
  StringSink sink;
  TarWriter w(sink);
  TarHeader h = fileHeader("big");
  // 8 GiB is one more than 077777777777, the most the size field holds.
  h.size = 8LL << 30;
  ASSERT_TRUE(w.writeHeader(h));
  // The content itself is not written here; the pax record and the header are.
  EXPECT_EQ(sink.data[156], 'x');
  EXPECT_NE(sink.data.find("size=8589934592\n"), std::string::npos);
  // The whole declared size is still pending, since no content was written.
  EXPECT_EQ(w.remaining(), 8LL << 30);
}

TEST(TarWriter, ContentMustMatchTheSize) {
  StringSink sink;
  TarWriter w(sink);
  ASSERT_TRUE(w.writeHeader(fileHeader("a", "12345")));
  // After 3 of 5 bytes, 2 remain. The refused "456" writes nothing, so both later errors still
  // report 2.
  ASSERT_TRUE(w.write("123"));
  auto tooLong = w.write("456");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "write too long: more than 2 bytes");
  auto shortEntry = w.writeHeader(fileHeader("b"));
  ASSERT_FALSE(shortEntry);
  EXPECT_EQ(shortEntry.error().text(), "previous entry is short by 2 bytes");
  auto shortClose = w.close();
  ASSERT_FALSE(shortClose);
  EXPECT_EQ(shortClose.error().text(), "previous entry is short by 2 bytes");
}

// A zeroed stat with only the time and mode set, which is all headerFromStat needs for these
// cases.
struct stat statAt(long sec, long nsec, mode_t mode) {
  struct stat st{};
  st.st_mtim.tv_sec = sec;
  st.st_mtim.tv_nsec = nsec;
  st.st_mode = mode;
  return st;
}

TEST(HeaderFromStat, RoundsTimesAndKeepsModeBits) {
  struct {
    long sec, nsec, want;
  } times[] = {{43200, 600000000, 43201}, {43200, 400000000, 43200},
               {43200, 500000000, 43201}, {43200, 499999999, 43200},
               {43200, 0, 43200},         {-2, 500000000, -1}};
  // -2 s plus half a second is -1.5 s, which rounds up to -1 under the same half-up rule as
  // positive times.
  for (auto t : times) {
    auto h = headerFromStat(statAt(t.sec, t.nsec, S_IFREG | 0644), "f", "");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->mtime, t.want) << t.sec << "." << t.nsec;
  }
  auto h = headerFromStat(statAt(0, 0, S_IFDIR | 07755), "d/", "");
  ASSERT_TRUE(h);
  // Set-id and sticky bits pass through, and the folder keeps size 0.
  EXPECT_EQ(h->mode, 07755u);
  EXPECT_EQ(h->typeflag, '5');
  EXPECT_EQ(h->size, 0);
}

TEST(HeaderFromStat, KindsAndTheirFields) {
  struct stat reg = statAt(0, 0, S_IFREG | 0600);
  reg.st_size = 1234;
  reg.st_uid = 7;
  reg.st_gid = 8;
  struct stat chr = statAt(0, 0, S_IFCHR | 0600);
  // 4095 and 1048575 both fit under the 7-octal-digit limit of 2097151, so they survive the round
  // trip unmasked.
  chr.st_rdev = makedev(4095, 1048575);
  // st_size is set on the device and on the link to show that headerFromStat ignores it for those
  // kinds.
  chr.st_size = 99;
  struct stat blk = statAt(0, 0, S_IFBLK | 0600);
  blk.st_rdev = makedev(8, 1);
  struct stat lnk = statAt(0, 0, S_IFLNK | 0777);
  lnk.st_size = 8;

  auto r = headerFromStat(reg, "f", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->typeflag, '0');
  EXPECT_EQ(r->size, 1234);
  EXPECT_EQ(r->uid, 7u);
  EXPECT_EQ(r->gid, 8u);
  auto c = headerFromStat(chr, "c", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->typeflag, '3');
  EXPECT_EQ(c->size, 0);
  EXPECT_EQ(c->devmajor, 4095u);
  EXPECT_EQ(c->devminor, 1048575u);
  auto b = headerFromStat(blk, "b", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->typeflag, '4');
  EXPECT_EQ(b->devmajor, 8u);
  auto l = headerFromStat(lnk, "l", "/usr/lib");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->typeflag, '2');
  EXPECT_EQ(l->size, 0);
  EXPECT_EQ(l->linkname, "/usr/lib");
  auto f = headerFromStat(statAt(0, 0, S_IFIFO | 0600), "p", "");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->typeflag, '6');
  auto s = headerFromStat(statAt(0, 0, S_IFSOCK | 0600), "s", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sockets are not supported");

  // Device numbers survive the round trip.
  StringSink sink;
  // Writes the character device header so that its device fields and type can be read back.
  TarWriter w(sink);
  ASSERT_TRUE(w.writeHeader(*c));
  ASSERT_TRUE(w.close());
  auto entries = readBack(sink.data);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].devmajor, 4095u);
  EXPECT_EQ(entries[0].devminor, 1048575u);
  EXPECT_TRUE(S_ISCHR(entries[0].mode));
}

}  // namespace
}  // namespace platform::pack
