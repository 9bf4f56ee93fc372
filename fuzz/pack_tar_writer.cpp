// Headers made from arbitrary bytes must come back unchanged through libarchive:
// whichever of ustar fields and pax records the writer picks, readers see the same
// names, ids, times and content.
#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pack/tar_writer.h"

// Prints the failed condition and its line before aborting, so a crash shows which round-trip
// property broke.
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      abort();                                                       \
    }                                                                \
  } while (0)

namespace {

// Keeps the whole archive in memory so libarchive can read it back from the same buffer.
struct StringSink : platform::pack::ByteSink {
  std::string data;
  platform::Result<void> write(std::string_view d) override {
    data.append(d);
    return {};
  }
};

// Consumes the fuzzer bytes front to back. Once they run out, every further byte reads as zero, so
// even an empty input yields a complete header.
struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Big-endian: the first byte taken is the most significant. For example, number(2) over 0x01
  // 0x02 gives 258.
  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | byte();
    return v;
  }
  // A name from a small alphabet that stresses the splitting rules and UTF-8.
  std::string text(std::size_t maxPieces) {
    static const char* const pieces[] = {"a", "b", "/", "dir/", "\xc3\xa9", "\xe2\x82\xac",
                                         "0123456789", "x-y_z.", "0123456789abcdefghij0123456789abcdefghij"};
    // The piece count runs from 0 to maxPieces inclusive. Up to 40 pieces, some of them 40 bytes
    // long, easily pass the 100-byte ustar name field.
    std::size_t count = byte() % (maxPieces + 1);
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += pieces[byte() % std::size(pieces)];
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setlocale(LC_CTYPE, "C.UTF-8");
  Input in{data, size};
  platform::pack::TarHeader h;
  // The "p/" prefix keeps names non-empty and never rooted. With zero pieces a file's name "p/"
  // becomes "p/f".
  h.name = "p/" + in.text(40);
  // Values 0, 1 and 2 give a regular file, a folder and a symbolic link.
  std::uint8_t kind = in.byte() % 3;
  h.typeflag = kind == 0 ? '0' : kind == 1 ? '5' : '2';
  // Readers take any name ending in "/" for a folder, and so does the packer.
  if (h.typeflag == '5') {
    h.name += "/";
  } else if (h.name.back() == '/') {
    h.name += "f";
  }
  if (h.typeflag == '2') h.linkname = "t" + in.text(20);
  // Only the permission and special bits are kept, which is all the mode check below compares.
  h.mode = static_cast<std::uint32_t>(in.number(2) & 07777);
  // Four bytes reach ids past 07777777, the most the 8-byte ustar octal field holds, so both
  // header encodings get exercised.
  h.uid = in.number(4);
  h.gid = in.number(4);
  h.uname = in.text(8);
  h.gname = in.text(8);
  // A 40-bit value minus 2^38 spans -2^38 to 3*2^38-1. Times can therefore be negative or exceed
  // the 11-digit octal field.
  h.mtime = static_cast<std::int64_t>(in.number(5)) - (std::int64_t{1} << 38);
  std::string content;
  // Only regular files carry content: 0 to 2999 bytes. Folders and links have size 0.
  if (h.typeflag == '0') content.assign(in.number(2) % 3000, 'c');
  h.size = static_cast<std::int64_t>(content.size());

  StringSink sink;
  platform::pack::TarWriter w(sink);
  // Writing the header, the content and the end of the archive must all succeed.
  CHECK(!(!w.writeHeader(h) || !w.write(content) || !w.close()));
  // The output must consist of whole 512-byte blocks.
  CHECK(!(sink.data.size() % 512 != 0));

  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, sink.data.data(), sink.data.size());
  archive_entry* e;
  CHECK(!(archive_read_next_header(a, &e) != ARCHIVE_OK));
  // A field libarchive reports as missing counts as equal to an expected empty string.
  auto same = [](const char* got, const std::string& want) {
    return (got == nullptr ? std::string() : std::string(got)) == want;
  };
  CHECK(!(!same(archive_entry_pathname(e), h.name)));
  CHECK(!(!same(archive_entry_symlink(e), h.linkname)));
  CHECK(!(!same(archive_entry_uname(e), h.uname)));
  CHECK(!(!same(archive_entry_gname(e), h.gname)));
  CHECK(!(static_cast<std::uint64_t>(archive_entry_uid(e)) != h.uid));
  CHECK(!(static_cast<std::uint64_t>(archive_entry_gid(e)) != h.gid));
  CHECK(!(archive_entry_mtime(e) != h.mtime));
  CHECK(!((archive_entry_mode(e) & 07777) != h.mode));
  // One byte more than the content is requested, so an entry that reads back too long shows up as
  // a larger count.
  std::string got(content.size() + 1, '\0');
  la_ssize_t n = archive_read_data(a, got.data(), got.size());
  CHECK(!(n != static_cast<la_ssize_t>(content.size())));
  // The archive must hold exactly one entry.
  CHECK(!(archive_read_next_header(a, &e) != ARCHIVE_EOF));
  archive_read_free(a);
  return 0;
}
