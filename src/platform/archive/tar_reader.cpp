/*
 * Parses a tar stream into headers and entry content, pulling bytes from a ByteSource through a
 * 256 KiB window. next() first skips whatever the caller left of the previous entry plus its block
 * padding. It then reads header blocks, gathering pax 'x' records and GNU 'L'/'K' names until a
 * real header arrives, applies them over that header's fields, and works out the stored byte count
 * and any sparse map. read() then hands out stored bytes; for sparse entries it interleaves stored
 * fragments with zero-filled holes. The public wrappers remember the first error and return it
 * from every later call.
 */
#include "platform/archive/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::archive {
namespace {

// The tar unit: headers, content padding and extension blocks all come in 512-byte blocks.
constexpr std::size_t kBlockBytes = 512;
// Size of the read window used for headers, skips and small content reads.
constexpr std::size_t kBufferBytes = 256 * 1024;
// Reads at least this large bypass the window and go straight to the caller.
constexpr std::size_t kDirectReadBytes = 64 * 1024;
// Upper bounds of the metadata held in memory.
constexpr std::int64_t kMaxPaxBytes = 1 << 20;
constexpr std::int64_t kMaxLongNameBytes = 1 << 20;
// Checked before each push, so a map holds at most this many fragments however many extension
// blocks or lines it spans.
constexpr std::size_t kMaxSparseFragments = 1 << 20;
constexpr const char* kUnexpectedEof = "unexpected EOF";

// Offsets of the header fields.
constexpr std::size_t kNameOff = 0, kNameLen = 100;
constexpr std::size_t kModeOff = 100, kUidOff = 108, kGidOff = 116, kIdLen = 8;
constexpr std::size_t kSizeOff = 124, kMtimeOff = 136, kNumLen = 12;
constexpr std::size_t kChksumOff = 148, kChksumLen = 8;
constexpr std::size_t kTypeOff = 156;
constexpr std::size_t kLinkOff = 157, kLinkLen = 100;
constexpr std::size_t kMagicOff = 257;
constexpr std::size_t kUnameOff = 265, kGnameOff = 297, kOwnerLen = 32;
constexpr std::size_t kDevMajorOff = 329, kDevMinorOff = 337;
constexpr std::size_t kPrefixOff = 345, kPrefixLen = 155;
// Old GNU sparse headers: four map entries, a continuation flag and the real size.
constexpr std::size_t kGnuSparseOff = 386, kGnuSparseEntries = 4;
constexpr std::size_t kGnuIsExtendedOff = 482, kGnuRealSizeOff = 483;
constexpr std::size_t kSparseExtEntries = 21, kSparseExtIsExtendedOff = 504;

using Block = std::array<char, kBlockBytes>;

// Stops at the first NUL, so a field that fills its whole width has no terminator and is taken in
// full.
std::string_view field(const Block& b, std::size_t off, std::size_t len) {
  std::string_view f(b.data() + off, len);
  return f.substr(0, f.find('\0'));
}

// An all-zero block is half of the end-of-archive marker.
bool isZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// A numeric field: octal text with blanks or NULs around it, or base-256 when the
// top bit of the first byte is set (two's complement).
Result<std::int64_t> parseNumber(const Block& b, std::size_t off, std::size_t len) {
  // Bytes are read unsigned so the base-256 flag bit and the digit comparisons see values 0 to
  // 255.
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
  if (p[0] & 0x80) {
    bool negative = p[0] & 0x40;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) {
      unsigned char c = p[i];
      if (negative) c ^= 0xff;
      if (i == 0) c &= 0x7f;
      // Checked before the shift: if v already uses more than 56 bits, adding another byte would
      // overflow 64 bits, so the field fails instead.
      if (v >> 56) return fail("tar: numeric field out of range");
      v = (v << 8) | c;
    }
    // A magnitude needing the top bit does not fit int64 and fails.
    if (v >> 63) return fail("tar: numeric field out of range");
    // Negative values were read as their one's complement, so -v-1 restores them: twelve 0xff
    // bytes give v = 0 and the result -1.
    return negative ? -static_cast<std::int64_t>(v) - 1 : static_cast<std::int64_t>(v);
  }
  // Blanks and NULs are trimmed from both ends; an all-blank field parses as 0, while a blank
  // between digits fails.
  std::size_t i = 0, end = len;
  while (i < end && (p[i] == ' ' || p[i] == 0)) ++i;
  while (end > i && (p[end - 1] == ' ' || p[end - 1] == 0)) --end;
  std::int64_t v = 0;
  for (; i < end; ++i) {
    if (p[i] < '0' || p[i] > '7') return fail("tar: invalid numeric field");
    v = v * 8 + (p[i] - '0');  // at most 12 digits: no overflow
  }
  return v;
}

// Pax numbers are plain decimal digits with an optional leading '-' only where allowed; at most 18
// digits, so the result always fits int64 and a lone '-' or '+' fails.
Result<std::int64_t> parseDecimal(std::string_view s, bool allowNegative = false) {
  bool negative = false;
  if (allowNegative && !s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return fail("tar: invalid number in pax header");
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("tar: invalid number in pax header");
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// A pax time: seconds, optionally with a fraction, which is dropped.
Result<std::int64_t> parsePaxTime(std::string_view s) {
  // Seconds may be negative: "1700000000.123456789" gives 1700000000 and "-1.5" gives -1, while
  // ".5" leaves no seconds and fails.
  auto dot = s.find('.');
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("tar: invalid number in pax header");
    s = s.substr(0, dot);
  }
  return parseDecimal(s, /*allowNegative=*/true);
}

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// Records "<length> <key>=<value>\n", the length counting the whole record.
Result<void> parsePax(std::string_view s, PaxRecords& out) {
  while (!s.empty()) {
    auto sp = s.find(' ');
    // The length field has 1 to 10 digits before its space.
    if (sp == std::string_view::npos || sp == 0 || sp > 10) return fail("tar: invalid pax record");
    auto len = parseDecimal(s.substr(0, sp));
    // sp + 3 is the shortest record: the length digits, the space, one byte and the newline; a
    // length past the remaining text also fails.
    if (!len || *len < static_cast<std::int64_t>(sp) + 3 || *len > static_cast<std::int64_t>(s.size()))
      return fail("tar: invalid pax record");
    std::string_view rec = s.substr(0, *len);
    if (rec.back() != '\n') return fail("tar: invalid pax record");
    // kv drops the length, its space and the trailing newline; the value may be empty or hold
    // NULs, but the key may not be empty.
    std::string_view kv = rec.substr(sp + 1, rec.size() - sp - 2);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail("tar: invalid pax record");
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    s.remove_prefix(*len);
  }
  return {};
}

// A stored run of a sparse file: offset and length within the expanded content.
struct Fragment {
  std::int64_t offset, length;
};

// Fragments must be sorted, apart and within the real size, and hold exactly the
// data bytes stored. Empty fragments are dropped.
Result<void> checkSparseMap(std::vector<Fragment>& map, std::int64_t realSize, std::int64_t dataBytes) {
  if (realSize < 0) return fail("tar: invalid sparse map");
  std::int64_t prevEnd = 0, total = 0;
  for (const Fragment& f : map) {
    // offset < prevEnd rejects both overlap and disorder, and comparing offset with realSize -
    // length avoids overflowing offset + length. Example: offset 9223372036854775000 with length
    // 1000 under real size 9223372036854775807 fails, since the offset exceeds
    // 9223372036854774807.
    if (f.offset < 0 || f.length < 0 || f.offset < prevEnd || f.length > realSize ||
        f.offset > realSize - f.length)
      return fail("tar: invalid sparse map");
    prevEnd = f.offset + f.length;
    total += f.length;
  }
  // The stored bytes must equal the fragment total exactly, so read() can neither run short nor
  // leave stored data unread.
  if (total != dataBytes) return fail("tar: invalid sparse map");
  // Zero-length fragments are removed only after the order checks, so read() never meets a
  // fragment it cannot advance past.
  std::erase_if(map, [](const Fragment& f) { return f.length == 0; });
  return {};
}

}  // namespace

// All reader state behind TarReader. The window and the entry fields are shared by next() and
// read(); read() serves the entry that next() last returned.
struct TarReader::Impl {
  std::unique_ptr<ByteSource> src;
  std::unique_ptr<char[]> buf{new char[kBufferBytes]};
  // The window is buf[pos, end); pos == end means it is empty and the next refill starts at the
  // front.
  std::size_t pos = 0, end = 0;
  // Set once the source returns 0 bytes; no read of the source is tried after that.
  bool srcEnded = false;
  // The first failure of next() or read(), returned by every later call to either.
  std::optional<Error> error;
  // Set at the end marker or a clean end of stream; next() then returns nullopt without reading.
  bool archiveEnded = false;

  // The current entry: stored bytes left, then padding up to the block size.
  std::int64_t remaining = 0;
  std::int64_t padding = 0;
  // Sparse entries: the data fragments, and the position in the expanded content.
  bool sparse = false;
  // After checkSparseMap these are sorted and non-empty; fragment indexes the first one not yet
  // fully read.
  std::vector<Fragment> fragments;
  std::size_t fragment = 0;
  // logicalSize is the expanded size; logicalPos counts the bytes read() has yielded, holes
  // included.
  std::int64_t logicalPos = 0, logicalSize = 0;

  // Reads up to n bytes; fewer only at the end of the stream.
  Result<std::size_t> readRaw(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (pos < end) {
        std::size_t k = std::min(n - done, end - pos);
        std::memcpy(out + done, buf.get() + pos, k);
        pos += k;
        done += k;
        continue;
      }
      if (srcEnded) break;
      std::size_t want = n - done;
      // A large request goes straight into out, but only once the window is empty, so buffered
      // bytes always come out first; smaller requests refill the whole window. Example: with 10
      // bytes buffered and 100 KiB wanted, the 10 bytes are copied, then the rest is read direct.
      bool direct = want >= kDirectReadBytes;
      auto got = direct ? src->read(out + done, want) : src->read(buf.get(), kBufferBytes);
      if (!got) return fail(std::move(got.error()));
      // A zero-byte read marks the end of the source; the loop returns what it has gathered.
      if (*got == 0) {
        srcEnded = true;
        break;
      }
      if (direct) {
        done += *got;
      } else {
        pos = 0;
        end = *got;
      }
    }
    return done;
  }

  Result<void> readExact(char* out, std::size_t n) {
    auto got = readRaw(out, n);
    if (!got) return fail(std::move(got.error()));
    if (*got < n) return fail(kUnexpectedEof);
    return {};
  }

  // Discards n bytes using only the window, never the direct path; running out before n is an
  // error, unlike readRaw.
  Result<void> skip(std::int64_t n) {
    while (n > 0) {
      if (pos == end) {
        if (srcEnded) return fail(kUnexpectedEof);
        auto got = src->read(buf.get(), kBufferBytes);
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) {
          srcEnded = true;
          return fail(kUnexpectedEof);
        }
        pos = 0;
        end = *got;
      }
      // k is at most end - pos, which fits in size_t.
      std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, end - pos));
      pos += k;
      n -= k;
    }
    return {};
  }

  // One header block; false when the stream ends exactly before it.
  Result<bool> readBlock(Block& b) {
    auto got = readRaw(b.data(), b.size());
    if (!got) return fail(std::move(got.error()));
    // Zero bytes means a clean end between entries; a partial block means truncation.
    if (*got == 0) return false;
    if (*got < b.size()) return fail(kUnexpectedEof);
    return true;
  }

  // Zero bytes up to the next 512 boundary: 5 gives 507, 512 gives 0, 0 gives 0. Callers pass only
  // non-negative sizes.
  static std::int64_t paddingOf(std::int64_t size) {
    return (kBlockBytes - static_cast<std::size_t>(size % kBlockBytes)) % kBlockBytes;
  }

  // The content of a metadata entry, whose size must stay under limit.
  Result<std::string> readMeta(std::int64_t size, std::int64_t limit, const char* what) {
    // The limit is checked before allocating, so a header claiming gigabytes fails without reading
    // or reserving memory. The padding is consumed too, leaving the stream at the next header.
    if (size > limit) return fail(std::string("tar: ") + what + " too large");
    std::string s(static_cast<std::size_t>(size), '\0');
    if (auto r = readExact(s.data(), s.size()); !r) return fail(std::move(r.error()));
    if (auto r = skip(paddingOf(size)); !r) return fail(std::move(r.error()));
    return s;
  }

  Result<std::optional<TarHeader>> next();
  Result<std::size_t> read(char* out, std::size_t n);
  Result<void> readOldGnuSparse(const Block& b, std::int64_t dataBytes, TarHeader& h);
  Result<bool> applyPaxSparse(const PaxRecords& pax, std::int64_t& dataBytes, TarHeader& h);
};

Result<void> TarReader::Impl::readOldGnuSparse(const Block& first, std::int64_t dataBytes, TarHeader& h) {
  // Each entry is two 12-byte numbers, 24 bytes apart; an entry starting with NUL ends the list in
  // that block, though flagged extension blocks are still read.
  auto readEntries = [&](const Block& b, std::size_t off, std::size_t count) -> Result<void> {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = off + i * 2 * kNumLen;
      if (b[at] == 0) break;
      auto offset = parseNumber(b, at, kNumLen);
      if (!offset) return fail(std::move(offset.error()));
      auto length = parseNumber(b, at + kNumLen, kNumLen);
      if (!length) return fail(std::move(length.error()));
      if (fragments.size() >= kMaxSparseFragments) return fail("tar: sparse map too large");
      fragments.push_back({*offset, *length});
    }
    return {};
  };
  fragments.clear();
  if (auto r = readEntries(first, kGnuSparseOff, kGnuSparseEntries); !r) return r;
  // Extension blocks follow the header directly, before the data, each with 21 entries and its own
  // continuation flag at byte 504.
  bool extended = first[kGnuIsExtendedOff] != 0;
  while (extended) {
    Block ext;
    auto got = readBlock(ext);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return fail(kUnexpectedEof);
    if (auto r = readEntries(ext, 0, kSparseExtEntries); !r) return r;
    extended = ext[kSparseExtIsExtendedOff] != 0;
  }
  auto realSize = parseNumber(first, kGnuRealSizeOff, kNumLen);
  if (!realSize) return fail(std::move(realSize.error()));
  if (auto r = checkSparseMap(fragments, *realSize, dataBytes); !r) return r;
  // size now reports the expanded size; dataBytes, the stored count, still becomes remaining in
  // next().
  h.size = *realSize;
  return {};
}

// Pax sparse forms: 0.0 (repeated GNU.sparse.offset and GNU.sparse.numbytes), 0.1
// (GNU.sparse.map), 1.0 (the map at the start of the data, in decimal lines).
Result<bool> TarReader::Impl::applyPaxSparse(const PaxRecords& pax, std::int64_t& dataBytes, TarHeader& h) {
  // The views point into pax, which outlives this call; a repeated key keeps its last value.
  std::string_view major, map, realSizeText, name;
  bool hasOffsets = false;
  for (const auto& [k, v] : pax) {
    if (k == "GNU.sparse.major") major = v;
    else if (k == "GNU.sparse.map") map = v;
    else if (k == "GNU.sparse.size" || k == "GNU.sparse.realsize") realSizeText = v;
    else if (k == "GNU.sparse.name") name = v;
    else if (k == "GNU.sparse.offset") hasOffsets = true;
  }
  // Only a major version, a map or an offset record marks the entry sparse; false leaves it a
  // plain entry.
  if (major.empty() && map.empty() && !hasOffsets) return false;

  fragments.clear();
  // Format 1.0: the map sits at the front of the data, so it is read from the stream here and
  // dataBytes shrinks by the map's blocks.
  if (major == "1") {
    // Decimal lines: the count, then offset and length per fragment, padded to a block.
    std::int64_t consumed = 0;
    auto number = [&]() -> Result<std::int64_t> {
      std::string digits;
      for (;;) {
        char c;
        // consumed never passes the stored size, so a map claiming more lines than the data holds
        // stops at the data's end instead of reading into the next header.
        if (consumed >= dataBytes) return fail("tar: invalid sparse map");
        if (auto r = readExact(&c, 1); !r) return fail(std::move(r.error()));
        ++consumed;
        if (c == '\n') break;
        // 19 characters is one more than parseDecimal accepts, so an overlong line fails here
        // without growing digits further.
        if (digits.size() >= 19) return fail("tar: invalid sparse map");
        digits += c;
      }
      auto v = parseDecimal(digits);
      if (!v) return fail("tar: invalid sparse map");
      return v;
    };
    auto count = number();
    if (!count) return fail(std::move(count.error()));
    for (std::int64_t i = 0; i < *count; ++i) {
      if (fragments.size() >= kMaxSparseFragments) return fail("tar: sparse map too large");
      auto offset = number();
      if (!offset) return fail(std::move(offset.error()));
      auto length = number();
      if (!length) return fail(std::move(length.error()));
      fragments.push_back({*offset, *length});
    }
    // Trace for map "1\n5\n3\n" with 515 bytes stored: consumed 6, pad 506, dataBytes 515 - 512 =
    // 3, matching the single 3-byte fragment.
    std::int64_t pad = paddingOf(consumed);
    if (consumed + pad > dataBytes) return fail("tar: invalid sparse map");
    if (auto r = skip(pad); !r) return fail(std::move(r.error()));
    dataBytes -= consumed + pad;
  } else if (!map.empty()) {
    std::vector<std::int64_t> nums;
    while (!map.empty()) {
      auto comma = map.find(',');
      auto v = parseDecimal(map.substr(0, comma));
      if (!v) return fail("tar: invalid sparse map");
      nums.push_back(*v);
      if (comma == std::string_view::npos) break;
      map.remove_prefix(comma + 1);
      // A trailing comma fails; an empty number between commas fails in parseDecimal.
      if (map.empty()) return fail("tar: invalid sparse map");
    }
    // Numbers pair as offset, length: "2,3,10,1" yields {2,3} and {10,1}.
    if (nums.size() % 2 != 0) return fail("tar: invalid sparse map");
    for (std::size_t i = 0; i < nums.size(); i += 2) fragments.push_back({nums[i], nums[i + 1]});
  } else {
    std::int64_t pendingOffset = -1;  // an offset still waiting for its length
    for (const auto& [k, v] : pax) {
      if (k == "GNU.sparse.offset") {
        auto o = parseDecimal(v);
        // Two offsets in a row, or a length with no offset before it, break the pairing and fail.
        if (!o || pendingOffset >= 0) return fail("tar: invalid sparse map");
        pendingOffset = *o;
      } else if (k == "GNU.sparse.numbytes") {
        auto n = parseDecimal(v);
        if (!n || pendingOffset < 0) return fail("tar: invalid sparse map");
        fragments.push_back({pendingOffset, *n});
        pendingOffset = -1;
      }
    }
    if (pendingOffset >= 0) return fail("tar: invalid sparse map");
  }
  // Every form needs the real size, from GNU.sparse.size or GNU.sparse.realsize.
  if (realSizeText.empty()) return fail("tar: invalid sparse map");
  auto realSize = parseDecimal(realSizeText);
  if (!realSize) return fail("tar: invalid sparse map");
  if (auto r = checkSparseMap(fragments, *realSize, dataBytes); !r) return fail(std::move(r.error()));
  if (!name.empty()) h.name = std::string(name);
  h.size = *realSize;
  // Either regular-file flag becomes '0'; any other flag is kept.
  if (h.typeflag == '\0' || h.typeflag == '0') h.typeflag = '0';
  return true;
}

Result<std::optional<TarHeader>> TarReader::Impl::next() {
  if (archiveEnded) return std::nullopt;
  // What the caller left unread of the previous entry, plus its padding, is skipped first; a
  // truncated tail fails here.
  if (auto r = skip(remaining + padding); !r) return fail(std::move(r.error()));
  remaining = padding = 0;
  sparse = false;
  fragments.clear();

  PaxRecords pax;
  std::optional<std::string> longName, longLink;
  // True once an 'x', 'L' or 'K' header is read, so the stream may not end before the header they
  // belong to.
  bool pendingMeta = false;
  for (;;) {
    Block b;
    auto got = readBlock(b);
    if (!got) return fail(std::move(got.error()));
    if (!*got) {
      if (pendingMeta) return fail(kUnexpectedEof);
      archiveEnded = true;
      return std::nullopt;
    }
    // A zero block ends the archive only when a second zero block or the stream's end follows; any
    // other block after it is an error. Bytes after the marker are never read.
    if (isZero(b)) {
      auto second = readBlock(b);
      if (!second) return fail(std::move(second.error()));
      if (!*second || isZero(b)) {
        if (pendingMeta) return fail(kUnexpectedEof);
        archiveEnded = true;
        return std::nullopt;
      }
      return fail("tar: invalid header");
    }

    auto stored = parseNumber(b, kChksumOff, kChksumLen);
    if (!stored) return fail("tar: invalid header");
    // The checksum field counts as eight spaces; the unsigned and the signed byte sums are both
    // accepted, and they differ only when some byte is 0x80 or above.
    std::int64_t unsignedSum = 0, signedSum = 0;
    for (std::size_t i = 0; i < kBlockBytes; ++i) {
      bool inField = i >= kChksumOff && i < kChksumOff + kChksumLen;
      unsignedSum += inField ? ' ' : static_cast<unsigned char>(b[i]);
      signedSum += inField ? ' ' : static_cast<signed char>(b[i]);
    }
    if (*stored != unsignedSum && *stored != signedSum) return fail("tar: invalid header checksum");

    std::string_view magic(b.data() + kMagicOff, 8);
    // GNU magic spans magic and version as "ustar", two spaces and NUL; POSIX has "ustar\0" then a
    // version; anything else, such as v7, is neither and gets no prefix, owner names or device
    // numbers.
    bool gnu = magic == std::string_view("ustar  \0", 8);
    bool ustar = !gnu && magic.substr(0, 6) == std::string_view("ustar\0", 6);

    auto size = parseNumber(b, kSizeOff, kNumLen);
    if (!size) return fail(std::move(size.error()));
    // Only a base-256 field can be negative, and a negative size fails here.
    if (*size < 0) return fail("tar: invalid size");
    char flag = b[kTypeOff];

    // Metadata entries are consumed whole, content and padding, before the loop reads the next
    // block.
    if (flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K') {
      bool isPax = flag == 'x' || flag == 'g';
      auto content = readMeta(*size, isPax ? kMaxPaxBytes : kMaxLongNameBytes,
                              isPax ? "pax header" : "long name");
      if (!content) return fail(std::move(content.error()));
      if (flag == 'x') {
        // Records from several 'x' headers accumulate in order and all apply to the next real
        // header.
        if (auto r = parsePax(*content, pax); !r) return fail(std::move(r.error()));
        pendingMeta = true;
        continue;
      }
      if (flag == 'L' || flag == 'K') {
        // The name or link is cut at its first NUL; a second header of the same flag replaces the
        // first.
        std::string s = content->substr(0, content->find('\0'));
        (flag == 'L' ? longName : longLink) = std::move(s);
        pendingMeta = true;
        continue;
      }
      // A global header: checked, returned, and without effect on other entries.
      PaxRecords global;
      if (auto r = parsePax(*content, global); !r) return fail(std::move(r.error()));
      // Returned with size 0 and nothing left to read, since readMeta already consumed its content
      // and padding.
      TarHeader h;
      h.name = std::string(field(b, kNameOff, kNameLen));
      h.typeflag = 'g';
      auto mode = parseNumber(b, kModeOff, kIdLen);
      if (!mode) return fail(std::move(mode.error()));
      h.mode = *mode;
      h.size = 0;
      return h;
    }

    TarHeader h;
    h.typeflag = flag;
    h.name = std::string(field(b, kNameOff, kNameLen));
    // Only POSIX headers join the prefix; GNU headers use those bytes for other fields, such as
    // the sparse map at 386.
    if (ustar) {
      auto prefix = field(b, kPrefixOff, kPrefixLen);
      if (!prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
    }
    h.linkname = std::string(field(b, kLinkOff, kLinkLen));
    struct NumField {
      std::int64_t* out;
      std::size_t off, len;
    };
    for (const NumField& f : {NumField{&h.mode, kModeOff, kIdLen}, NumField{&h.uid, kUidOff, kIdLen},
                              NumField{&h.gid, kGidOff, kIdLen}, NumField{&h.mtime, kMtimeOff, kNumLen}}) {
      auto v = parseNumber(b, f.off, f.len);
      if (!v) return fail(std::move(v.error()));
      *f.out = *v;
    }
    // Device numbers are parsed only for character and block devices.
    if (ustar || gnu) {
      h.uname = std::string(field(b, kUnameOff, kOwnerLen));
      h.gname = std::string(field(b, kGnameOff, kOwnerLen));
      if (flag == '3' || flag == '4') {
        auto major = parseNumber(b, kDevMajorOff, kIdLen);
        if (!major) return fail(std::move(major.error()));
        auto minor = parseNumber(b, kDevMinorOff, kIdLen);
        if (!minor) return fail(std::move(minor.error()));
        h.devmajor = *major;
        h.devminor = *minor;
      }
    }
    // Header fields, then GNU long names, then pax records: each later source overrides the
    // earlier.
    if (longName) h.name = std::move(*longName);
    if (longLink) h.linkname = std::move(*longLink);

    std::int64_t dataBytes = *size;
    // Keys apply in record order, so the last duplicate wins, and unknown keys are ignored. uid,
    // gid and size must be non-negative decimals; mtime may be negative.
    for (const auto& [k, v] : pax) {
      if (k == "path") {
        h.name = v;
      } else if (k == "linkpath") {
        h.linkname = v;
      } else if (k == "uname") {
        h.uname = v;
      } else if (k == "gname") {
        h.gname = v;
      } else if (k == "size" || k == "uid" || k == "gid" || k == "mtime") {
        auto n = k == "mtime" ? parsePaxTime(v) : parseDecimal(v);
        if (!n) return fail(std::move(n.error()));
        if (k == "size") dataBytes = *n;
        else if (k == "uid") h.uid = *n;
        else if (k == "gid") h.gid = *n;
        else h.mtime = *n;
      }
    }

    // Links, devices, folders and FIFOs carry no content, whatever their size says.
    bool headerOnly = std::string_view("123456").find(flag) != std::string_view::npos && flag != '\0';
    // The header's size is not consumed as content, so the next header is read right after this
    // one.
    if (headerOnly) dataBytes = 0;
    h.size = dataBytes;
    // Padding follows the whole stored area, so it is fixed from the stored size before a 1.0 map
    // can shrink dataBytes.
    padding = paddingOf(dataBytes);

    // 'S' counts as old GNU sparse only under GNU magic; otherwise it falls to the pax check and,
    // without sparse records, reads as plain content.
    if (flag == 'S' && gnu) {
      if (auto r = readOldGnuSparse(b, dataBytes, h); !r) return fail(std::move(r.error()));
      sparse = true;
    } else if (!headerOnly) {
      auto applied = applyPaxSparse(pax, dataBytes, h);
      if (!applied) return fail(std::move(applied.error()));
      sparse = *applied;
    }
    // remaining counts stored bytes still in the stream; for sparse entries it leaves out the
    // holes.
    remaining = dataBytes;
    if (sparse) {
      fragment = 0;
      logicalPos = 0;
      logicalSize = h.size;
    }
    return h;
  }
}

}  // namespace platform::archive

namespace platform::archive {

Result<std::size_t> TarReader::Impl::read(char* out, std::size_t n) {
  if (!sparse) {
    // Plain entries yield up to remaining stored bytes; readRaw returning 0 here means the stream
    // ended inside the content.
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(n)));
    if (k == 0) return 0;
    auto got = readRaw(out, k);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return fail(kUnexpectedEof);
    remaining -= static_cast<std::int64_t>(*got);
    return *got;
  }
  // Sparse entries: k is bounded by the expanded bytes left, then by either the current fragment
  // or the hole before it.
  std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(logicalSize - logicalPos, static_cast<std::int64_t>(n)));
  if (k == 0) return 0;
  // Trace for fragments {2,3},{10,1} and size 12 read in large chunks: 2 zeros, 3 stored bytes, 5
  // zeros, 1 stored byte, 1 zero, then 0.
  if (fragment < fragments.size() && logicalPos >= fragments[fragment].offset) {
    const Fragment& f = fragments[fragment];
    k = static_cast<std::size_t>(std::min<std::int64_t>(k, f.offset + f.length - logicalPos));
    if (auto r = readExact(out, k); !r) return fail(std::move(r.error()));
    // Stored bytes are counted down so next() skips only what read() left.
    remaining -= static_cast<std::int64_t>(k);
    logicalPos += static_cast<std::int64_t>(k);
    if (logicalPos == f.offset + f.length) ++fragment;
    return k;
  }
  // Past the last fragment the hole runs to logicalSize.
  std::int64_t holeEnd = fragment < fragments.size() ? fragments[fragment].offset : logicalSize;
  k = static_cast<std::size_t>(std::min<std::int64_t>(k, holeEnd - logicalPos));
  std::memset(out, 0, k);
  logicalPos += static_cast<std::int64_t>(k);
  return k;
}

TarReader::TarReader(std::unique_ptr<ByteSource> src) : impl_(std::make_unique<Impl>()) {
  impl_->src = std::move(src);
}

TarReader::~TarReader() = default;

Result<std::optional<TarHeader>> TarReader::next() {
  // After any failure, every later next() and read() returns that same error without touching the
  // stream.
  if (impl_->error) return fail(*impl_->error);
  auto r = impl_->next();
  if (!r) impl_->error = r.error();
  return r;
}

Result<std::size_t> TarReader::read(char* buf, std::size_t n) {
  if (impl_->error) return fail(*impl_->error);
  // A zero-length request returns 0 without reading, even in the middle of an entry.
  if (n == 0) return 0;
  auto r = impl_->read(buf, n);
  if (!r) impl_->error = r.error();
  return r;
}

}  // namespace platform::archive
