/*
 * Unpacks an archive into a destination folder, choosing tar (plain or with one of several
 * compressions), zip or rar by the ending of the source name. Each format's loop reads entries
 * from its platform reader and passes every entry through one Unpacker. The Unpacker turns the
 * entry name into a cleaned path under the destination, refuses names that leave it or pass
 * through a symbolic link below it, and creates folders, files and links without replacing
 * anything already there. Refused entries are logged and skipped; any other failure stops the
 * unpacking with an error wrapped by the step that failed. The Unpacker remembers folders already
 * found real, and later placement checks and creates rely on that record.
 */
#include "build/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/archive/decompress.h"
#include "platform/archive/tar_reader.h"
#include "platform/core/service_log.h"
#include "platform/rar/rar_reader.h"
#include "platform/zip/zip_reader.h"

namespace build {
namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::sysError;
using platform::archive::Codec;

// One buffer of this size is allocated per Unpacker and reused for every file it writes.
constexpr std::size_t kCopyBufferBytes = 1 << 20;
// A zip link's target is read as entry content; reading stops with an error once more than this
// many bytes have been collected.
constexpr std::size_t kMaxZipLinkBytes = 64 * 1024;

// ---- format selection ----

enum class Format { tar, zip, rar };

// ending1 is the long form and ending2 a short alias; an empty ending2 means there is no alias, so
// ".tar.zst" is matched only in full.
struct TarRow {
  std::string_view ending1, ending2;
  std::optional<Codec> codec;
};

// Archive rows in the order they are tested (".rar" and ".zip" sit between).
constexpr TarRow kCompressedTarRows[] = {
    {".tar.br", ".tbr", Codec::brotli}, {".tar.bz2", ".tbz2", Codec::bzip2},
    {".tar.gz", ".tgz", Codec::gzip},   {".tar.lz4", ".tlz4", Codec::lz4},
    {".tar.sz", ".tsz", Codec::snappy}, {".tar.xz", ".txz", Codec::xz},
    {".tar.zst", "", Codec::zstd},
};

// Single-file compression formats, by extension, with their handler's name.
constexpr std::pair<std::string_view, std::string_view> kSingleFileRows[] = {
    {".gz", "gz"}, {".bz2", "bz2"}, {".lz4", "lz4"}, {".sz", "sz"}, {".xz", "xz"}, {".zst", "zst"},
};

// Returns the name from its last "." to the end, or empty when there is no dot or a "/" comes
// after it. For example "a/b.gz" gives ".gz" and "d.x/noext" gives "".
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

struct Selected {
  Format format;
  std::optional<Codec> codec;
};

// Compressed tar endings are tested first, then ".rar", ".tar" and ".zip". For example "hello.tgz"
// selects tar with gzip and "lib.tar" selects plain tar. A name like "notes.gz" is a single
// compressed file and fails naming its handler "gz"; anything else fails as unrecognized.
Result<Selected> selectFormat(std::string_view source) {
  for (const auto& row : kCompressedTarRows) {
    if (source.ends_with(row.ending1) || (!row.ending2.empty() && source.ends_with(row.ending2)))
      return Selected{Format::tar, row.codec};
  }
  if (source.ends_with(".rar")) return Selected{Format::rar, std::nullopt};
  if (source.ends_with(".tar")) return Selected{Format::tar, std::nullopt};
  if (source.ends_with(".zip")) return Selected{Format::zip, std::nullopt};
  std::string_view ext = extensionOf(source);
  // ".br" is left out of the single-file rows check, so "x.br" fails as unrecognized rather than
  // as a non-archive format.
  if (ext != ".br") {
    for (const auto& [e, id] : kSingleFileRows) {
      if (ext == e)
        return fail("format specified by source filename is not an archive format: " + std::string(source) +
                    " (" + std::string(id) + ")");
    }
  }
  return fail("format unrecognized by filename: " + std::string(source));
}

// ---- paths ----

// Lexical cleaning: "." elements dropped, ".." eats the element before it (or is
// dropped at the root), repeated "/" merged. "" becomes ".".
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUp = 0;
  // Using <= runs the loop once more for the element after the last "/"; j then becomes the size
  // and i moves past the end.
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leadingUp;
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < leadingUp; ++k) out += out.empty() || out == "/" ? ".." : "/..";
  for (auto el : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += el;
  }
  return out.empty() ? "." : out;
}

// Cleaning after the join lets ".." in name climb out of dir; target then catches that with
// inside.
std::string joinPath(std::string_view dir, std::string_view name) {
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// For example "a/b/c" gives "a/b", "a" gives "." and "/a" gives "/".
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// System calls on byte-string paths: a path holding NUL names no file, so it fails
// with EINVAL instead of being cut short.
int sysOpen(const std::string& p, int flags, mode_t mode) {
  // The comma expression sets errno and yields -1, just as the system call would on failure.
  if (hasNul(p)) return errno = EINVAL, -1;
  int fd;
  // Retries only when a signal interrupted the call; every other failure is returned with errno as
  // set.
  do fd = ::open(p.c_str(), flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}
int sysStat(const std::string& p, struct stat* st) {
  if (hasNul(p)) return errno = EINVAL, -1;
  return ::stat(p.c_str(), st);
}
int sysLstat(const std::string& p, struct stat* st) {
  if (hasNul(p)) return errno = EINVAL, -1;
  return ::lstat(p.c_str(), st);
}
int sysMkdir(const std::string& p, mode_t mode) {
  if (hasNul(p)) return errno = EINVAL, -1;
  return ::mkdir(p.c_str(), mode);
}

mode_t currentUmask() {
  // Read, not set: umask(2) would change it for every thread for a moment.
  mode_t mask = 022;
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mask;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return mask;
  buf[n] = '\0';
  // strtoul skips the spaces after the label and reads the value as octal.
  if (const char* u = std::strstr(buf, "Umask:")) mask = static_cast<mode_t>(std::strtoul(u + 6, nullptr, 8));
  return mask;
}

// ---- the unpacker ----

enum class Outcome { done, refused };

using ContentReader = std::function<Result<std::size_t>(char*, std::size_t)>;

// Created once per unpacking. prepareDestination must run before any other member, because target,
// inside, belowStart and fillFile read the destination forms, working directory and umask that it
// stores.
class Unpacker {
 public:
  Unpacker(std::string_view destination, const char* kind) : dest_(destination), kind_(kind) {}

  // Relative destinations are also kept as absolute paths. When the destination is already
  // absolute, cwd_ stays empty; the cleaned targets are then absolute too, so inside never uses
  // it.
  Result<void> prepareDestination() {
    destClean_ = cleanPath(dest_);
    if (destClean_[0] == '/') {
      absDest_ = destClean_;
    } else {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(sysError("getcwd", ".", errno).wrap("preparing destination"));
      cwd_ = cwd;
      absDest_ = cleanPath(cwd_ + "/" + destClean_);
    }
    struct stat st;
    // The destination and its parents are made only when nothing is at that name. With no
    // below-part, every level is checked by following links, so a link to a folder is accepted
    // there.
    if (sysStat(dest_, &st) != 0 && errno == ENOENT) {
      if (auto r = mkdirAll(dest_, 0755, /*belowFrom=*/std::string::npos); !r)
        return fail(std::move(r.error()).wrap(dest_ + ": making directory").wrap("preparing destination"));
    }
    // Seeding the record with the destination lets top-level entries take the fast create path in
    // writeFile.
    if (sysStat(destClean_, &st) == 0 && S_ISDIR(st.st_mode)) verified_.insert(destClean_);
    umask_ = currentUmask();
    return {};
  }

  // The target path of an entry name, or nullopt when it lands outside.
  std::optional<std::string> target(std::string_view name) const {
    if (hasNul(name)) return std::nullopt;
    std::string t = joinPath(destClean_, name);
    if (!inside(t)) return std::nullopt;
    return t;
  }

  // Absolute forms are compared, and the prefix must be followed by "/", so "/w/out2" is not
  // inside "/w/out". A root destination holds every path.
  bool inside(const std::string& cleaned) const {
    std::string abs = cleaned[0] == '/' ? cleaned : cleanPath(cwd_ + "/" + cleaned);
    if (abs == absDest_) return true;
    if (absDest_ == "/") return true;
    return abs.size() > absDest_.size() && abs.compare(0, absDest_.size(), absDest_) == 0 &&
           abs[absDest_.size()] == '/';
  }

  // kind_ names the archive format in the logged line.
  void logRefused(std::string_view name) const {
    platform::serviceLog(std::string("[ERROR] Reading file in ") + kind_ +
                         " archive: checking path traversal attempt: illegal file path: " + std::string(name));
  }

  // Placement: no folder below the destination on the way to p may be a symbolic
  // link; with checkSelf, p itself may not be one either. Folders found real are
  // remembered for the rest of this unpacking.
  bool passesLinks(const std::string& p, bool checkSelf) {
    // With destination "d" and p "d/a/b/f", the checks cover "d/a" and "d/a/b", and "d/a/b/f" as
    // well when checkSelf is set. The destination itself is never checked.
    std::size_t from = belowStart(p);
    if (from == std::string::npos) return true;  // p is the destination
    for (std::size_t i = p.find('/', from);; i = p.find('/', i + 1)) {
      bool self = i == std::string::npos;
      if (self && !checkSelf) return true;
      std::string prefix = self ? p : p.substr(0, i);
      if (!self && verified_.contains(prefix)) continue;
      struct stat st;
      // When a prefix is missing, nothing deeper can exist either, so no link can lie on the way.
      if (sysLstat(prefix, &st) != 0) return true;  // missing: nothing deeper exists
      if (S_ISLNK(st.st_mode)) return false;
      // A prefix that is neither folder nor link passes here, and the step that creates p then
      // meets it.
      if (!S_ISDIR(st.st_mode)) return true;
      if (!self) verified_.insert(std::move(prefix));
      if (self) return true;
    }
  }

  // Makes p and its missing parents with mode. Below the destination nothing but a
  // real folder is accepted; at and above it, what a folder link leads to is.
  // The error is the system error text of the failing mkdir.
  Result<void> mkdirAll(const std::string& p, mode_t mode, std::size_t belowFrom) {
    if (verified_.contains(p)) return {};
    // Start below the deepest folder already known.
    std::size_t start = 0;
    // Finds the deepest recorded ancestor. For example, with "d/a" recorded and p "d/a/b/c", work
    // starts at "d/a/b". The root "/" is never looked up.
    for (std::size_t i = p.size(); i > 0;) {
      i = p.rfind('/', i - 1);
      if (i == std::string::npos || i == 0) break;
      if (verified_.contains(p.substr(0, i))) {
        start = i + 1;
        break;
      }
    }
    // An absolute path starting from nothing skips its leading "/" so that the first prefix is not
    // empty. A path with no "/" is made in one step.
    for (std::size_t i = p.find('/', start == 0 && !p.empty() && p[0] == '/' ? 1 : start);; i = p.find('/', i + 1)) {
      std::string prefix = i == std::string::npos ? p : p.substr(0, i);
      bool below = belowFrom != std::string::npos && prefix.size() >= belowFrom;
      if (sysMkdir(prefix, mode) == 0) {
        verified_.insert(prefix);
      } else {
        int e = errno;
        if (e != EEXIST) return fail(sysError("mkdir", prefix, e));
        struct stat st;
        int rc = below ? sysLstat(prefix, &st) : sysStat(prefix, &st);
        // An existing non-folder, or a link found by lstat below the destination, is reported as a
        // mkdir error with ENOTDIR.
        if (rc != 0 || !S_ISDIR(st.st_mode)) return fail(sysError("mkdir", prefix, ENOTDIR));
        verified_.insert(prefix);
      }
      if (i == std::string::npos) return {};
    }
  }

  // Where the part of p below the destination begins, npos for the destination.
  std::size_t belowStart(const std::string& p) const {
    if (p == destClean_) return std::string::npos;
    if (destClean_ == ".") return 0;
    if (destClean_ == "/") return 1;
    return destClean_.size() + 1;
  }

  Result<void> mkdirParent(const std::string& p, mode_t mode) {
    std::string parent = parentOf(p);
    // Only levels below the destination are checked with lstat. When p is the destination itself,
    // no level counts as below.
    return mkdirAll(parent, mode, belowStart(p) == std::string::npos ? std::string::npos : belowStart(parent));
  }

  // The existence test: anything at p, or any failure but "nothing there".
  static bool occupied(const std::string& p) {
    struct stat st;
    return sysStat(p, &st) == 0 || errno != ENOENT;
  }

  // Placement, existence test, parents and creation of a new file at p, then its
  // bits and content. rarParents switches the parent-folder error to RAR's form.
  Result<Outcome> writeFile(const std::string& p, mode_t mode, const ContentReader& read, bool rarParents,
                            bool checked = false) {
    int fd = -1;
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (!checked) {
      if (!passesLinks(p, /*checkSelf=*/false)) return Outcome::refused;
      // Fast path: the parent is a folder seen in this unpacking, so the exclusive
      // create is the existence test; failures are sorted out below.
      if (verified_.contains(parentOf(p))) fd = sysOpen(p, flags, mode & 0777);
      if (fd < 0) {
        struct stat st;
        // A link at p is refused even when it is dangling, which occupied would not detect.
        if (sysLstat(p, &st) == 0 && S_ISLNK(st.st_mode)) return Outcome::refused;
        if (occupied(p)) return fail("file already exists: " + p);
      }
    }
    if (fd < 0) {
      if (auto r = mkdirParent(p, 0755); !r) {
        if (rarParents)
          return fail(std::move(r.error()).wrap(parentOf(p) + ": making directory").wrap("making parent directories"));
        return fail(std::move(r.error()).wrap(p + ": making directory for file"));
      }
      fd = sysOpen(p, flags, mode & 0777);
      if (fd < 0) return fail(sysError("open", p, errno).wrap(p + ": creating new file"));
    }
    // The descriptor is always closed. A close failure is reported only when filling succeeded, so
    // the first error is the one returned.
    auto r = fillFile(fd, p, mode, read);
    if (::close(fd) != 0 && r) return fail(sysError("close", p, errno).wrap(p + ": writing file"));
    if (!r) return fail(r.error());
    return Outcome::done;
  }

  // fchmod runs only when the umask or the special bits would change the mode. For example, with
  // umask 022, 0644 needs no change, 0666 becomes 0644 and is fixed, and 04755 loses 04000 and is
  // fixed.
  Result<void> fillFile(int fd, const std::string& p, mode_t mode, const ContentReader& read) {
    mode &= 07777;
    if (((mode & 0777) & ~umask_) != mode && ::fchmod(fd, mode) != 0)
      return fail(sysError("chmod", p, errno).wrap(p + ": changing file mode"));
    bool written = false;
    for (;;) {
      auto n = read(buf_.data(), buf_.size());
      if (!n) return fail(std::move(n.error()).wrap(p + ": writing file"));
      if (*n == 0) {
        // A write by a user other than root clears set-user-ID and set-group-ID.
        if (written && (mode & 06000) && ::fchmod(fd, mode) != 0)
          return fail(sysError("chmod", p, errno).wrap(p + ": changing file mode"));
        return {};
      }
      // An empty file has no write to clear the set-id bits, so the second fchmod is skipped for
      // it.
      written = true;
      // Partial writes are continued from the offset reached, and an interrupted write is retried.
      for (std::size_t off = 0; off < *n;) {
        ssize_t w = ::write(fd, buf_.data() + off, *n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(sysError("write", p, errno).wrap(p + ": writing file"));
        }
        off += static_cast<std::size_t>(w);
      }
    }
  }

  // A folder entry. Placement refuses a folder entry that is itself a symbolic link.
  Result<Outcome> makeFolder(const std::string& p, mode_t mode, bool rar) {
    if (!passesLinks(p, /*checkSelf=*/true)) return Outcome::refused;
    std::size_t below = belowStart(p);
    // Folder modes keep the set-id and sticky bits. The RAR form adds one more layer of wrapping
    // to the error.
    if (auto r = mkdirAll(p, mode & 07777, below == std::string::npos ? std::string::npos : below); !r) {
      Error e = std::move(r.error()).wrap(p + ": making directory");
      if (rar) e.wrap("making directories");
      return fail(std::move(e));
    }
    return Outcome::done;
  }

  // Placement and existence test for a link at p.
  Result<Outcome> checkLinkPath(const std::string& p) {
    if (!passesLinks(p, /*checkSelf=*/false)) return Outcome::refused;
    if (occupied(p)) return fail("file already exists: " + p);
    return Outcome::done;
  }

  // Parent folder, removal of a dangling link at p, then the link itself.
  Result<void> prepareLinkPath(const std::string& p) {
    if (auto r = mkdirParent(p, 0755); !r) return fail(std::move(r.error()).wrap(p + ": making directory for file"));
    struct stat st;
    // By this point the existence test has rejected anything that stat can reach, so what lstat
    // finds here can only be a link leading nowhere.
    if (sysLstat(p, &st) == 0 && ::unlink(p.c_str()) != 0)
      return fail(sysError("unlink", p, errno).wrap(p + ": failed to unlink"));
    return {};
  }

  // The link text is written as given; later entries placed through this link are refused by
  // passesLinks.
  Result<void> symlinkAt(const std::string& p, const std::string& linkText) {
    if (auto r = prepareLinkPath(p); !r) return r;
    int rc = hasNul(linkText) ? (errno = EINVAL, -1) : ::symlink(linkText.c_str(), p.c_str());
    if (rc != 0) return fail(sysError("symlink", linkText + " " + p, errno).wrap(p + ": making symbolic link for"));
    return {};
  }

  Result<Outcome> hardLink(const std::string& p, std::string_view linkText) {
    // The link text is taken as an entry name under the destination. For example "../../x" lands
    // outside and is refused, as is a target reached through a link.
    auto linked = target(linkText);
    if (!linked || !passesLinks(*linked, /*checkSelf=*/false)) return Outcome::refused;
    auto c = checkLinkPath(p);
    if (!c || *c == Outcome::refused) return c;
    if (auto r = prepareLinkPath(p); !r) return fail(r.error());
    if (::link(linked->c_str(), p.c_str()) != 0)
      return fail(sysError("link", *linked + " " + p, errno).wrap(p + ": making hard link for"));
    return Outcome::done;
  }

 private:
  std::string dest_;
  const char* kind_;
  std::string destClean_, absDest_;
  std::string cwd_;
  // Folders found real during this unpacking; it grows only, and it lets later checks skip lstat
  // calls and the fast create path skip the existence test.
  std::unordered_set<std::string> verified_;
  mode_t umask_ = 022;
  // Sized once; fillFile reads each chunk of content into it before writing.
  std::vector<char> buf_ = std::vector<char>(kCopyBufferBytes);
};

// ---- tar ----

Result<void> unpackTar(std::string_view source, std::string_view destination, std::optional<Codec> codec) {
  Unpacker u(destination, "tar");
  if (auto r = u.prepareDestination(); !r) return r;
  std::string src(source);
  int fd = sysOpen(src, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("open", src, errno).wrap("opening source archive"));
  std::unique_ptr<platform::archive::ByteSource> in = platform::archive::fileSource(fd);
  if (codec) {
    auto d = platform::archive::openDecompressor(*codec, std::move(in));
    if (!d) return fail(std::move(d.error()).wrap("wrapping file reader").wrap("opening tar archive for reading"));
    in = platform::archive::readAhead(std::move(*d));
  }
  platform::archive::TarReader tar(std::move(in));
  auto content = [&tar](char* b, std::size_t n) { return tar.read(b, n); };
  for (;;) {
    auto next = tar.next();
    if (!next) return fail(std::move(next.error()).wrap("reading file in tar archive"));
    // An empty result marks the end of the archive, which counts as success.
    if (!*next) return {};
    const auto& h = **next;
    char flag = h.typeflag;
    // Global pax headers carry no file and are skipped.
    if (flag == 'g') continue;
    // Old archives mark folders by an empty flag and a trailing "/" on the name.
    if (flag == '\0' && h.name.ends_with('/')) flag = '5';
    auto t = u.target(h.name);
    if (!t) {
      u.logRefused(h.name);
      continue;
    }
    mode_t mode = static_cast<mode_t>(h.mode & 07777);
    Result<Outcome> r;
    switch (flag) {
      // Regular files, character and block devices, FIFOs and sparse files ('0', '\0', '3', '4',
      // '6', 'S') are all written as plain files with the entry's data.
      case '0': case '\0': case '3': case '4': case '6': case 'S':
        r = u.writeFile(*t, mode, content, /*rarParents=*/false);
        break;
      case '5':
        r = u.makeFolder(*t, mode, /*rar=*/false);
        break;
      case '2':
        r = u.checkLinkPath(*t);
        if (r && *r == Outcome::done) {
          if (auto s = u.symlinkAt(*t, h.linkname); !s) r = fail(s.error());
        }
        break;
      case '1':
        r = u.hardLink(*t, h.linkname);
        break;
      default:
        // An unknown flag is an error only when the path passes placement; otherwise the entry is
        // refused and logged.
        if (!u.passesLinks(*t, false)) {
          r = Outcome::refused;
        } else {
          r = fail(h.name + ": unknown type flag: " + std::string(1, flag));
        }
    }
    if (!r) return fail(std::move(r.error()).wrap("reading file in tar archive"));
    if (*r == Outcome::refused) u.logRefused(h.name);
  }
}

// ---- zip ----

struct ZipKind {
  bool folder = false, symlink = false;
  mode_t mode = 0;
};

// For Unix and macOS creators the upper 16 bits hold a file mode with type. For the DOS family,
// 0x10 marks a folder and 0x01 read-only, giving 0444, otherwise 0666. Other creators get mode 0
// and are neither folder nor link unless the name ends in "/".
ZipKind zipKind(const platform::zip::ZipEntry& e) {
  namespace z = platform::zip;
  ZipKind k;
  switch (e.creator()) {
    case z::kCreatorUnix:
    case z::kCreatorMacOs: {
      std::uint32_t m = e.externalAttributes >> 16;
      k.mode = m & 07777;
      k.folder = (m & S_IFMT) == S_IFDIR;
      k.symlink = (m & S_IFMT) == S_IFLNK;
      break;
    }
    case z::kCreatorMsDos:
    case z::kCreatorNtfs:
    case z::kCreatorVfat:
      k.folder = e.externalAttributes & 0x10;
      k.mode = k.folder ? 0777 : (e.externalAttributes & 0x01) ? 0444 : 0666;
      break;
    default: break;
  }
  // A trailing "/" makes a folder whatever the attributes say.
  if (e.name.ends_with('/')) {
    k.folder = true;
    k.symlink = false;
  }
  if (k.folder) k.symlink = false;
  return k;
}

// Trims spaces from both ends; a string made only of spaces becomes empty.
std::string trimSpace(std::string s) {
  const char* ws = " \t\n\v\f\r";
  s.erase(0, s.find_first_not_of(ws));
  auto last = s.find_last_not_of(ws);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

Result<void> unpackZip(std::string_view source, std::string_view destination) {
  Unpacker u(destination, "zip");
  if (auto r = u.prepareDestination(); !r) return r;
  std::string src(source);
  int fd = sysOpen(src, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("open", src, errno).wrap("opening source file"));
  // Closes the source descriptor on every return from this function.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", src, errno).wrap("statting source file"));
  auto zr = platform::zip::ZipReader::open(fd, static_cast<std::uint64_t>(st.st_size));
  if (!zr) return fail(std::move(zr.error()).wrap("creating reader").wrap("opening zip archive for reading"));
  const auto& entries = (*zr)->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Each entry is opened before its name is checked, so an entry that cannot be opened stops the
    // unpacking even when its name would be refused.
    auto in = (*zr)->openEntry(i);
    if (!in)
      return fail(std::move(in.error()).wrap(e.name + ": open compressed file").wrap("reading file in zip archive"));
    auto t = u.target(e.name);
    if (!t) {
      u.logRefused(e.name);
      continue;
    }
    ZipKind k = zipKind(e);
    auto content = [&in](char* b, std::size_t n) { return (*in)->read(b, n); };
    Result<Outcome> r;
    if (k.folder) {
      r = u.makeFolder(*t, k.mode, /*rar=*/false);
    } else if (k.symlink) {
      r = u.checkLinkPath(*t);
      if (r && *r == Outcome::done) {
        std::string link;
        for (;;) {
          char b[8192];
          auto n = content(b, sizeof b);
          if (!n) {
            r = fail(std::move(n.error()).wrap(e.name + ": reading symlink target"));
            break;
          }
          if (*n == 0) break;
          link.append(b, *n);
          // For example, a 70000-byte target fails after the chunk that takes the total past
          // 65536.
          if (link.size() > kMaxZipLinkBytes) {
            r = fail(e.name + ": reading symlink target: symbolic link target too long");
            break;
          }
        }
        if (r) {
          // Spaces and line breaks around the stored target are removed before the link is made.
          if (auto s = u.symlinkAt(*t, trimSpace(std::move(link))); !s) r = fail(s.error());
        }
      }
    } else {
      r = u.writeFile(*t, k.mode, content, /*rarParents=*/false);
    }
    if (!r) return fail(std::move(r.error()).wrap("reading file in zip archive"));
    if (*r == Outcome::refused) u.logRefused(e.name);
  }
  return {};
}

// ---- rar ----

mode_t rarMode(const platform::rar::RarEntry& e) {
  using platform::rar::HostOs;
  // Windows folders get 0777, and Windows files get 0444 or 0666 by their read-only attribute.
  // Unix entries keep their special bits, other systems only their permission bits, and unknown
  // hosts take the mode from the entry's libarchiveMode field.
  switch (e.host) {
    case HostOs::windows:
      if (e.kind == platform::rar::EntryKind::folder) return 0777;
      return (e.attributes & 0x01) ? 0444 : 0666;
    case HostOs::unix: return e.attributes & 07777;
    case HostOs::other: return e.attributes & 0777;
    case HostOs::unknown: return e.libarchiveMode & 07777;
  }
  return 0;
}

// Placement, existence and parents are checked here in that order, before anything is written.
// writeFile then only creates and fills the file. Only plain files are checked for a link at their
// own path.
Result<void> unpackRar(std::string_view source, std::string_view destination) {
  Unpacker u(destination, "rar");
  if (auto r = u.prepareDestination(); !r) return r;
  auto rr = platform::rar::RarReader::open(source);
  if (!rr) return fail(std::move(rr.error()).wrap("opening rar archive for reading"));
  auto& reader = **rr;
  auto content = [&reader](char* b, std::size_t n) { return reader.read(b, n); };
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(std::move(next.error()).wrap("reading file in rar archive"));
    if (!*next) return {};
    const auto& e = **next;
    auto t = u.target(e.name);
    if (!t) {
      u.logRefused(e.name);
      continue;
    }
    mode_t mode = rarMode(e);
    Result<Outcome> r;
    if (e.kind == platform::rar::EntryKind::folder) {
      r = u.makeFolder(*t, mode, /*rar=*/true);
    } else if (!u.passesLinks(*t, /*checkSelf=*/e.kind == platform::rar::EntryKind::file)) {
      r = Outcome::refused;
    } else if (Unpacker::occupied(*t)) {
      r = fail("file already exists: " + *t);
    } else if (auto p = u.mkdirParent(*t, 0755); !p) {
      r = fail(std::move(p.error()).wrap(parentOf(*t) + ": making directory").wrap("making parent directories"));
    } else if (e.kind == platform::rar::EntryKind::symlink) {
      r = Outcome::done;  // links are not made from RAR archives
    } else {
      r = u.writeFile(*t, mode, content, /*rarParents=*/true, /*checked=*/true);
    }
    if (!r) return fail(std::move(r.error()).wrap("reading file in rar archive"));
    if (*r == Outcome::refused) u.logRefused(e.name);
  }
}

}  // namespace

// A name selectFormat does not recognize fails before the destination is touched; otherwise the
// matching format's loop runs.
Result<void> unpackArchive(std::string_view source, std::string_view destination) {
  auto sel = selectFormat(source);
  if (!sel) return fail(sel.error());
  switch (sel->format) {
    case Format::tar: return unpackTar(source, destination, sel->codec);
    case Format::zip: return unpackZip(source, destination);
    case Format::rar: return unpackRar(source, destination);
  }
  return {};
}

}  // namespace build
