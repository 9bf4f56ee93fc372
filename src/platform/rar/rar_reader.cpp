/*
 * Lists the entries of a RAR archive through libarchive and, separately, parses the block headers
 * of each volume for the creator system and stored attributes that libarchive's entries do not
 * carry. open builds the volume list with volumeNames, hands it to libarchive, walks the headers
 * into Impl::stored and reads the first header into pending, so a bad archive fails in open
 * itself. next hands out pending first and then calls readHeader, which pairs each libarchive
 * entry with a stored header by position and name; read streams the current entry's content.
 */
#include "platform/rar/rar_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::rar {
namespace {

// kBlockSize, 1 MiB, is the block size handed to libarchive; kMaxRar5Header caps a RAR 5 header at
// 2 MiB before it is buffered.
constexpr std::size_t kBlockSize = 1 << 20;
constexpr std::uint64_t kMaxRar5Header = 2 << 20;

// The first part of each file entry as its block header stores it.
struct StoredHeader {
  std::string name;
  HostOs host = HostOs::unknown;
  std::uint32_t attributes = 0;
};

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Exactly n bytes at off, or false.
  bool readAt(std::uint64_t off, void* buf, std::size_t n) const {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      off += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

std::uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
std::uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// RAR 1.5-4 block headers. Returns false when the walk must stop early.
bool walkRar4(const Fd& f, std::vector<StoredHeader>& out) {
  // True means the volume was read to its end (a short read at a block start, or the
  // end-of-archive block); false means a header was too short or inconsistent, or the headers are
  // encrypted, and walkHeaders then stops.
  std::uint64_t pos = 7;
  std::vector<unsigned char> h;
  for (;;) {
    unsigned char base[11];
    if (!f.readAt(pos, base, 7)) return true;  // end of the volume
    unsigned type = base[2];
    std::uint32_t flags = le16(base + 3), size = le16(base + 5);
    if (size < 7) return false;
    if (type == 0x7b) return true;  // end of archive
    h.resize(size);
    if (!f.readAt(pos, h.data(), size)) return false;
    std::uint64_t add = 0;
    // With flag 0x8000 a 32-bit size follows the 7-byte base and counts data lying after the
    // header, so the next block starts at pos + size + add.
    if (flags & 0x8000) {
      if (size < 11) return false;
      add = le32(h.data() + 7);
    }
    if (type == 0x73 && (flags & 0x80)) return false;  // encrypted headers
    if (type == 0x74) {
      if (size < 32) return false;
      std::size_t nameAt = 32;
      if (flags & 0x100) {
        if (size < 40) return false;
        add |= static_cast<std::uint64_t>(le32(h.data() + 32)) << 32;
        nameAt = 40;
      }
      std::size_t nameLen = le16(h.data() + 26);
      if (nameAt + nameLen > size) return false;
      if (!(flags & 0x01)) {  // not continued from a previous volume
        StoredHeader s;
        s.name.assign(reinterpret_cast<const char*>(h.data() + nameAt), nameLen);
        if (auto z = s.name.find('\0'); z != std::string::npos) s.name.resize(z);  // ASCII part
        std::replace(s.name.begin(), s.name.end(), '\\', '/');
        s.host = h[15] == 2 ? HostOs::windows : h[15] == 3 ? HostOs::unix : HostOs::other;
        s.attributes = le32(h.data() + 28);
        out.push_back(std::move(s));
      }
    }
    pos += size + add;
  }
}

// A RAR 5 variable-length integer at p within [p, end).
bool vint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  // Seven bits per byte, lowest group first, the high bit meaning another byte follows: bytes 0x85
  // 0x01 give 5 + (1 << 7) = 133. At most ten bytes are taken; running out of input or of bits
  // gives false, and p is left after the last byte read.
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    unsigned char b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool walkRar5(const Fd& f, std::vector<StoredHeader>& out) {
  std::uint64_t pos = 8;
  std::vector<unsigned char> h;
  for (;;) {
    unsigned char start[7];
    // The seven bytes hold four skipped bytes and at most three bytes of the size vint, so a
    // header size fits in 21 bits; a read failing here ends the volume as whole.
    if (!f.readAt(pos, start, sizeof start)) return true;
    const unsigned char* p = start + 4;
    std::uint64_t hsize;
    if (!vint(p, start + sizeof start, hsize) || hsize == 0 || hsize > kMaxRar5Header) return false;
    std::uint64_t headerStart = pos + static_cast<std::uint64_t>(p - start);
    h.resize(hsize);
    if (!f.readAt(headerStart, h.data(), hsize)) return false;
    p = h.data();
    const unsigned char* end = h.data() + hsize;
    std::uint64_t type, flags, extra = 0, data = 0;
    if (!vint(p, end, type) || !vint(p, end, flags)) return false;
    // Flag bits 1 and 2 announce the extra-area and data-area sizes; only the data size is used,
    // to step over the data after the header.
    if ((flags & 1) && !vint(p, end, extra)) return false;
    if ((flags & 2) && !vint(p, end, data)) return false;
    if (type == 4 || type == 5) return true;  // encryption header, end of archive
    if (type == 2 && !(flags & 0x08)) {      // a file header not continued from before
      std::uint64_t fileFlags, unpSize, attr, comp, host, nameLen;
      if (!vint(p, end, fileFlags) || !vint(p, end, unpSize) || !vint(p, end, attr)) return false;
      // Two optional four-byte fields are stepped over; the p > end test that follows rejects a
      // header they would run past.
      if (fileFlags & 2) p += 4;
      if (fileFlags & 4) p += 4;
      if (p > end || !vint(p, end, comp) || !vint(p, end, host) || !vint(p, end, nameLen)) return false;
      if (nameLen > static_cast<std::uint64_t>(end - p)) return false;
      StoredHeader s;
      s.name.assign(reinterpret_cast<const char*>(p), nameLen);
      s.host = host == 0 ? HostOs::windows : host == 1 ? HostOs::unix : HostOs::other;
      s.attributes = static_cast<std::uint32_t>(attr);
      out.push_back(std::move(s));
    }
    std::uint64_t next = headerStart + hsize + data;
    if (next <= pos) return false;
    pos = next;
  }
}

// Walks the volumes in order and stops at the first one that cannot be opened, lacks a known
// signature or was not walked whole, so out holds the headers of a leading run of volumes only.
std::vector<StoredHeader> walkHeaders(const std::vector<std::string>& volumes) {
  static const unsigned char kRar4[7] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x00};
  static const unsigned char kRar5[8] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x01, 0x00};
  std::vector<StoredHeader> out;
  for (const auto& v : volumes) {
    Fd f(v);
    unsigned char sig[8];
    if (!f.ok() || !f.readAt(0, sig, sizeof sig)) break;
    bool whole;
    if (std::memcmp(sig, kRar5, 8) == 0) {
      whole = walkRar5(f, out);
    } else if (std::memcmp(sig, kRar4, 7) == 0) {
      whole = walkRar4(f, out);
    } else {
      break;
    }
    if (!whole) break;
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Example: "a.part01.rar" yields "a.part02.rar", "a.part03.rar", ... while each exists, padded to
// width 2, with "a.part100.rar" growing past it; "a.rar" yields "a.r00" up to at most "a.r99".
std::vector<std::string> volumeNames(std::string_view source) {
  std::vector<std::string> names{std::string(source)};
  std::string s(source);
  // New scheme: "name.partN.rar".
  if (s.size() > 4 && s.ends_with(".rar")) {
    std::size_t digitsEnd = s.size() - 4, digitsStart = digitsEnd;
    while (digitsStart > 0 && s[digitsStart - 1] >= '0' && s[digitsStart - 1] <= '9') --digitsStart;
    std::string_view stem = std::string_view(s).substr(0, digitsStart);
    // At most nine digits, so stol cannot overflow a long; a name such as "x2.rar", without
    // ".part" before its digits, falls through to the old scheme.
    if (digitsStart < digitsEnd && digitsEnd - digitsStart <= 9 && stem.ends_with(".part")) {
      std::size_t width = digitsEnd - digitsStart;
      long n = std::stol(s.substr(digitsStart, width));
      for (long k = n + 1;; ++k) {
        std::string num = std::to_string(k);
        if (num.size() < width) num.insert(0, width - num.size(), '0');
        std::string next = std::string(stem) + num + ".rar";
        if (!exists(next)) break;
        names.push_back(std::move(next));
      }
      return names;
    }
    // Old scheme: "name.rar", "name.r00", "name.r01", ...
    std::string base = s.substr(0, s.size() - 2);
    for (int k = 0; k < 100; ++k) {
      std::string next = base + static_cast<char>('0' + k / 10) + static_cast<char>('0' + k % 10);
      if (!exists(next)) break;
      names.push_back(std::move(next));
    }
  }
  return names;
}

struct RarReader::Impl {
  archive* a = nullptr;
  std::vector<StoredHeader> stored;
  std::size_t index = 0;  // entries handed out so far
  std::optional<RarEntry> pending;

  ~Impl() {
    if (a) archive_read_free(a);
  }

  Error error(const char* fallback) const {
    const char* msg = archive_error_string(a);
    return Error(msg ? msg : fallback);
  }

  // ARCHIVE_WARN still yields an entry; any other code but OK becomes an error carrying
  // libarchive's text or "damaged archive".
  Result<std::optional<RarEntry>> readHeader() {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(error("damaged archive"));
    RarEntry out;
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) name = archive_entry_pathname_utf8(e);
    if (name != nullptr) out.name = name;
    auto type = archive_entry_filetype(e);
    out.kind = type == AE_IFDIR    ? EntryKind::folder
               : type == AE_IFLNK || archive_entry_symlink(e) != nullptr ? EntryKind::symlink
                                                                       : EntryKind::file;
    out.libarchiveMode = archive_entry_mode(e);
    // attributes starts as libarchive's mode and is replaced only when a stored header matches.
    out.attributes = out.libarchiveMode;
    // Entries and stored headers come in the same order; the name check guards
    // against a header the walk could not see.
    const StoredHeader* match = nullptr;
    // The fast path looks at the stored header in the same position; after a mismatch the linear
    // scan takes the first stored header with that name, so duplicate names map to the earliest
    // one.
    if (index < stored.size() && stored[index].name == out.name) {
      match = &stored[index];
    } else {
      for (const auto& s : stored)
        if (s.name == out.name) {
          match = &s;
          break;
        }
    }
    if (match) {
      out.host = match->host;
      out.attributes = match->attributes;
    }
    ++index;
    return out;
  }
};

RarReader::RarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RarReader::~RarReader() = default;

Result<std::unique_ptr<RarReader>> RarReader::open(std::string_view source) {
  // A name holding NUL names no file; libarchive would see it cut short.
  if (source.find('\0') != std::string_view::npos) return fail(sysError("open", source, EINVAL));
  auto impl = std::make_unique<Impl>();
  std::vector<std::string> volumes = volumeNames(source);
  impl->a = archive_read_new();
  if (impl->a == nullptr) return fail("cannot allocate the archive reader");
  archive_read_support_format_rar(impl->a);
  archive_read_support_format_rar5(impl->a);
  std::vector<const char*> names;
  for (const auto& v : volumes) names.push_back(v.c_str());
  names.push_back(nullptr);
  if (archive_read_open_filenames(impl->a, names.data(), kBlockSize) != ARCHIVE_OK)
    return fail(impl->error("cannot open archive"));
  // Headers are walked only after libarchive has opened the volumes; a walk that stopped early
  // leaves later entries unmatched, so their host stays unknown.
  impl->stored = walkHeaders(volumes);
  auto first = impl->readHeader();
  if (!first) return fail(first.error());
  impl->pending = std::move(*first);
  return std::unique_ptr<RarReader>(new RarReader(std::move(impl)));
}

Result<std::optional<RarEntry>> RarReader::next() {
  if (impl_->pending) {
    std::optional<RarEntry> e = std::move(impl_->pending);
    impl_->pending.reset();
    return e;
  }
  return impl_->readHeader();
}

Result<std::size_t> RarReader::read(char* buf, std::size_t n) {
  la_ssize_t r = archive_read_data(impl_->a, buf, n);
  if (r < 0) return fail(impl_->error("damaged data"));
  return static_cast<std::size_t>(r);
}

}  // namespace platform::rar
