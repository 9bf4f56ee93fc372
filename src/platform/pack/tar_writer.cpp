/*
 * Builds a tar stream block by block. writeHeader fills a 512-byte ustar header, and for any value
 * the ustar fields cannot hold it first emits a pax extended header (typeflag 'x') whose content
 * is "length key=value" records padded to whole blocks. After a header, write passes content
 * straight to the sink while remaining_ counts down the declared size. The next writeHeader or
 * close calls endEntry, which refuses a short entry and writes the zero padding recorded in
 * padding_. close ends the stream with two zero blocks and sets closed_, after which writeHeader
 * fails.
 */
#include "platform/pack/tar_writer.h"

#include <sys/sysmacros.h>

#include <array>
#include <cstring>

namespace platform::pack {
namespace {

constexpr std::size_t kBlockSize = 512;
constexpr std::size_t kNameSize = 100;
constexpr std::size_t kPrefixSize = 155;
constexpr std::size_t kOwnerNameSize = 32;
// Largest values of the octal fields: 7 digits for ids, 11 for size and time.
constexpr std::uint64_t kMaxId = 07777777;
constexpr std::int64_t kMaxSize = 077777777777;
constexpr std::int64_t kMaxTime = 077777777777;

using Block = std::array<char, kBlockSize>;

// A NUL counts as non-ASCII too, since a NUL inside a value would end the field early for a
// reader.
bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
  }
  return true;
}

// What goes into a ustar field whose real value travels in the pax header: the
// readable part, so that old readers show something close.
std::string fallback(std::string_view s, std::size_t size) {
  std::string out(s.substr(0, size));
  for (char& c : out) {
    // Each rejected byte becomes one '_', so the fallback keeps the byte length of the cut value.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') c = '_';
  }
  return out;
}

void putString(Block& b, std::size_t off, std::size_t size, std::string_view s) {
  // Copies at most size bytes and adds no terminator. The block starts zeroed, so a shorter value
  // ends in a NUL, and one of exactly size bytes fills the field, as ustar allows for name and
  // linkname.
  if (!s.empty()) std::memcpy(b.data() + off, s.data(), std::min(size, s.size()));
}

// Zero-padded octal in size-1 digits and a NUL; the caller has checked the range.
void putOctal(Block& b, std::size_t off, std::size_t size, std::uint64_t v) {
  // Fills digits from the right, low three bits first. With size 8 and v 07755 the field becomes
  // "0007755" and a NUL; with size 12 and v 8 it becomes "00000000010" and a NUL.
  for (std::size_t i = size - 1; i-- > 0;) {
    b[off + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  b[off + size - 1] = '\0';
}

// Splits a name into the ustar prefix and name fields at a "/", or returns false.
bool splitName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  // Names of up to 100 bytes go whole into the name field with an empty prefix.
  if (name.size() <= kNameSize) {
    prefix = {};
    rest = name;
    return true;
  }
  // The rest after the split must be non-empty and at most 100 bytes; the prefix at
  // most 155. Take the leftmost "/" that leaves a short enough rest. A prefix that is
  // empty or ends with "/" is not joined back the same way by every reader.
  std::size_t first = std::max<std::size_t>(name.size() - kNameSize - 1, 1);
  // Splitting at index i leaves a rest of size - i - 1 bytes, so the search starts at size - 101.
  // For a 233-byte name with slashes at 1 and 142, the search starts at 132 and splits at 142,
  // giving a 142-byte prefix and a 90-byte rest. The bound i <= 155 keeps the prefix within its
  // field.
  for (std::size_t i = first; i < name.size() && i <= kPrefixSize; ++i) {
    // A "/" that follows another "/" would leave the prefix ending in "/", so that split is
    // skipped.
    if (name[i] != '/' || name[i - 1] == '/') continue;
    // A "/" as the last byte would leave an empty rest, and there is no later "/" to try.
    if (i + 1 >= name.size()) break;
    prefix = name.substr(0, i);
    rest = name.substr(i + 1);
    return true;
  }
  return false;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  std::size_t base = key.size() + value.size() + 3;  // " ", "=", "\n"
  // The leading length counts the whole record, its own digits included, so it is iterated to a
  // fixed point. For key "path" and value "abc", base is 10; the first guess of 11 has two digits,
  // giving 12; 12 also has two digits, so the record is "12 path=abc\n".
  std::size_t len = base + 1;
  while (len != base + std::to_string(len).size()) len = base + std::to_string(len).size();
  std::string r = std::to_string(len);
  r.append(" ").append(key).append("=").append(value).append("\n");
  return r;
}

void finishBlock(Block& b) {
  // Magic and version are written before summing, because they count in the checksum.
  std::memcpy(b.data() + 257, "ustar", 6);  // with its NUL
  std::memcpy(b.data() + 263, "00", 2);
  // The checksum is summed with its own field read as eight spaces, then stored as six octal
  // digits, a NUL and a space.
  std::memset(b.data() + 148, ' ', 8);
  std::uint32_t sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  putOctal(b, 148, 7, sum);
  b[155] = ' ';
}

std::string paxHeaderName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Keeps only the last element after trailing "/" are dropped, so "hello/src/" gives
  // "PaxHeaders.0/src", which is then cut to 100 bytes.
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return fallback("PaxHeaders.0/" + std::string(name), kNameSize);
}

// Negative times become 0 and larger ones become 077777777777, the most the 11-digit field holds.
// writeHeader adds an mtime record whenever this clamp changes the value.
std::int64_t clampTime(std::int64_t t) { return t < 0 ? 0 : (t > kMaxTime ? kMaxTime : t); }

}  // namespace

// The size is taken only for regular files, the link target only for symbolic links and device
// numbers only for character and block devices. Every other kind keeps the zero or empty defaults,
// whatever st holds.
Result<TarHeader> headerFromStat(const struct stat& st, std::string name,
                                 std::string linkname) {
  // With tv_sec -2 and tv_nsec 500000000, that is -1.5 s, the rounding below adds 1 and gives -1.
  TarHeader h;
  h.name = std::move(name);
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  // Whole seconds to the nearest, halves up; tv_nsec is always in [0, 1e9).
  h.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) +
            (st.st_mtim.tv_nsec >= 500'000'000 ? 1 : 0);
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      h.typeflag = '0';
      h.size = st.st_size;
      break;
    case S_IFDIR:
      h.typeflag = '5';
      break;
    case S_IFLNK:
      h.typeflag = '2';
      h.linkname = std::move(linkname);
      break;
    case S_IFCHR:
    case S_IFBLK:
      h.typeflag = S_ISCHR(st.st_mode) ? '3' : '4';
      h.devmajor = major(st.st_rdev);
      h.devminor = minor(st.st_rdev);
      break;
    case S_IFIFO:
      h.typeflag = '6';
      break;
    case S_IFSOCK:
      return fail("sockets are not supported");
    default:
      return fail("unknown file type");
  }
  return h;
}

// padding_ is always below 512, so one static zero block covers it. It is cleared only once the
// padding has been written.
Result<void> TarWriter::endEntry() {
  if (remaining_ > 0) {
    return fail("previous entry is short by " + std::to_string(remaining_) + " bytes");
  }
  if (padding_ > 0) {
    static const Block kZero{};
    auto r = out_.write(std::string_view(kZero.data(), static_cast<std::size_t>(padding_)));
    if (!r) return r;
    padding_ = 0;
  }
  return {};
}

Result<void> TarWriter::writeHeader(const TarHeader& h) {
  if (closed_) return fail("archive is closed");
  // A failing endEntry leaves remaining_ as it was, so the caller can still write the missing
  // content and call again.
  if (auto r = endEntry(); !r) return r;
  if (h.size < 0) return fail("invalid size");

  std::string pax;
  Block b{};
  std::string_view prefix, rest;
  // A non-ASCII name, or one that no "/" splits into the two fields, goes in full into a "path"
  // record, and only a cut fallback stays in the block.
  if (isAscii(h.name) && splitName(h.name, prefix, rest)) {
    putString(b, 0, kNameSize, rest);
    putString(b, 345, kPrefixSize, prefix);
  } else {
    pax += paxRecord("path", h.name);
    putString(b, 0, kNameSize, fallback(h.name, kNameSize));
  }
  // An empty linkname passes this test and leaves the field zeroed.
  if (isAscii(h.linkname) && h.linkname.size() <= kNameSize) {
    putString(b, 157, kNameSize, h.linkname);
  } else {
    pax += paxRecord("linkpath", h.linkname);
    putString(b, 157, kNameSize, fallback(h.linkname, kNameSize));
  }
  // 077777777777 is 8589934591, so a size of exactly 8 GiB (8589934592) already needs a "size"
  // record, and the block then holds 0.
  if (h.size <= kMaxSize) {
    putOctal(b, 124, 12, static_cast<std::uint64_t>(h.size));
  } else {
    pax += paxRecord("size", std::to_string(h.size));
    putOctal(b, 124, 12, 0);
  }
  const std::pair<const char*, std::uint64_t> ids[] = {{"uid", h.uid}, {"gid", h.gid}};
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint64_t v = ids[i].second;
    // kMaxId is 2097151. A larger id gets a record of its own, and the block holds 0.
    if (v > kMaxId) {
      pax += paxRecord(ids[i].first, std::to_string(v));
      v = 0;
    }
    putOctal(b, 108 + 8 * i, 8, v);
  }
  const std::pair<const char*, const std::string*> owners[] = {{"uname", &h.uname},
                                                               {"gname", &h.gname}};
  // An owner name that does not fit leaves its ustar field all zero rather than holding a
  // fallback.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& v = *owners[i].second;
    // The ustar owner fields need a terminating NUL, so 31 bytes at most.
    if (isAscii(v) && v.size() < kOwnerNameSize) {
      putString(b, 265 + 32 * i, kOwnerNameSize, v);
    } else {
      pax += paxRecord(owners[i].first, v);
    }
  }
  if (h.mtime != clampTime(h.mtime)) pax += paxRecord("mtime", std::to_string(h.mtime));
  putOctal(b, 136, 12, static_cast<std::uint64_t>(clampTime(h.mtime)));
  putOctal(b, 100, 8, h.mode & 07777);
  b[156] = h.typeflag;
  // Each device field holds 7 octal digits, so the numbers are masked to kMaxId.
  putOctal(b, 329, 8, h.devmajor & kMaxId);
  putOctal(b, 337, 8, h.devminor & kMaxId);
  finishBlock(b);

  // The pax header and its records are written before the ustar block they apply to.
  if (!pax.empty()) {
    Block x{};
    putString(x, 0, kNameSize, paxHeaderName(h.name));
    putOctal(x, 100, 8, 0644);
    putOctal(x, 108, 8, 0);
    putOctal(x, 116, 8, 0);
    // This is the length of the record text before the NUL padding is appended below.
    putOctal(x, 124, 12, pax.size());
    putOctal(x, 136, 12, static_cast<std::uint64_t>(clampTime(h.mtime)));
    x[156] = 'x';
    putOctal(x, 329, 8, 0);
    putOctal(x, 337, 8, 0);
    finishBlock(x);
    // Pads up to a whole number of blocks; a length that is already a multiple of 512 gets no
    // padding.
    pax.append((kBlockSize - pax.size() % kBlockSize) % kBlockSize, '\0');
    if (auto r = out_.write(std::string_view(x.data(), x.size())); !r) return r;
    if (auto r = out_.write(pax); !r) return r;
  }
  if (auto r = out_.write(std::string_view(b.data(), b.size())); !r) return r;
  remaining_ = h.size;
  // A size of 8 gives 504 bytes of padding; a size of 512 or 0 gives none.
  padding_ = static_cast<std::int64_t>((kBlockSize - h.size % kBlockSize) % kBlockSize);
  return {};
}

Result<void> TarWriter::write(std::string_view data) {
  // remaining_ is never negative, because negative sizes are refused, so the unsigned compare is
  // sound. Before any header, remaining_ is 0 and only empty data passes. A refused write leaves
  // remaining_ unchanged.
  if (static_cast<std::uint64_t>(remaining_) < data.size()) {
    return fail("write too long: more than " + std::to_string(remaining_) + " bytes");
  }
  if (auto r = out_.write(data); !r) return r;
  remaining_ -= static_cast<std::int64_t>(data.size());
  return {};
}

Result<void> TarWriter::close() {
  // A second close writes nothing. closed_ is set only after the trailer is written, so a failed
  // close can be tried again.
  if (closed_) return {};
  if (auto r = endEntry(); !r) return r;
  static const std::array<char, 2 * kBlockSize> kTrailer{};
  if (auto r = out_.write(std::string_view(kTrailer.data(), kTrailer.size())); !r) return r;
  closed_ = true;
  return {};
}

}  // namespace platform::pack
