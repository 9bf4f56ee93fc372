/*
 * Writes the given sources into one new gzip-compressed tar file at destination. packArchive
 * refuses a destination that already exists, makes its missing folders, and wraps the open file in
 * a GzipWriter feeding a TarWriter. It then walks each source with a Packer, which lists folders
 * in sorted order, skips the destination and any folder holding it, and writes one header per
 * entry plus exactly the header's size of file contents. Owner names come from process-wide
 * insert-only tables, and ids the system does not know are remembered per packing. Finishing runs
 * in a fixed order: tar close, gzip finish, then closing the descriptor, and each failure is
 * reported.
 */
#include "build/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_map>

#include "platform/pack/gzip_writer.h"
#include "platform/pack/tar_writer.h"

namespace build {
namespace {

using platform::Error;
using platform::Result;
using platform::sysError;
using platform::pack::TarHeader;
using platform::pack::TarWriter;

// A path holding a NUL byte names no file; the system call would see a shorter one.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A path holding NUL fails with errno set to EINVAL, so callers read errno exactly as after a
// failed system call. followLinks chooses stat over lstat.
int statPath(const std::string& path, struct stat* st, bool followLinks) {
  if (hasNul(path)) {
    errno = EINVAL;
    return -1;
  }
  return followLinks ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
}

// Rejects NUL the same way as statPath, before open could see a shortened path.
int openPath(const std::string& path, int flags, mode_t mode = 0) {
  if (hasNul(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

// Owns one descriptor and closes it on destruction. After release the descriptor is -1, so the
// destructor does nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result of close.
  int release() {
    // Hands back close's own result, so packArchive can report a failing close instead of losing
    // it in the destructor.
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Lexical clean-up of a path: no empty, "." or resolvable ".." elements.
std::string cleanPath(const std::string& path) {
  // Works purely on the text and never touches the disk. For example "a/./b/../c/" keeps a, then
  // b, pops b on "..", keeps c and ignores the trailing empty element, giving "a/c". An empty path
  // gives ".".
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Uses <= so the element after the last slash is read too. For "a/" that element is empty and is
  // skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." that cannot pop is kept in a relative path ("../x" stays "../x"). In a rooted path
      // it is dropped, since "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Examples: "out/hello.tar.gz" gives "out", "hello.tar.gz" gives ".", and "/x" gives "/".
std::string dirName(const std::string& path) {
  std::string clean = cleanPath(path);
  std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string baseName(const std::string& path) {
  std::string clean = cleanPath(path);
  std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Relative paths are joined to the working directory and cleaned, with no link resolution. A
// working directory longer than the 4096-byte buffer makes getcwd fail, and that is reported as an
// error.
Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::array<char, 4096> buf;
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return std::unexpected(sysError("getwd", "", errno));
  }
  return cleanPath(std::string(buf.data()) + "/" + path);
}

// Makes dir and its missing parents; the error names the folder that failed.
Result<void> makeFolders(const std::string& dir) {
  // An existing folder, reached through links, ends the call. An existing non-folder fails with
  // ENOTDIR.
  struct stat st;
  if (statPath(dir, &st, /*followLinks=*/true) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  // The recursion stops at "." and "/", and where dirName returns its input, so parents are made
  // top-down.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = makeFolders(parent); !r) return r;
  }
  if (hasNul(dir)) return std::unexpected(sysError("mkdir", dir, EINVAL));
  // An EEXIST whose path is now a folder counts as success, which covers the folder appearing
  // between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && statPath(dir, &st, /*followLinks=*/false) == 0 &&
        S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(sysError("mkdir", dir, err));
  }
  return {};
}

// User and group names by id. A name once found is kept for the rest of the process
// run in an insert-only table whose nodes are never freed, so readers need no lock:
// they follow pointers published with release stores. The table stays small because
// only ids the system's database knows get in.
class OwnerNames {
 public:
  // Users and groups have separate tables. Each is a function-local static, so the language
  // initialises it once even with many build threads.
  static OwnerNames& users() {
    static OwnerNames table;
    return table;
  }
  static OwnerNames& groups() {
    static OwnerNames table;
    return table;
  }

  // The acquire load pairs with insert's release store, so a reader that reaches a node also sees
  // its id and name.
  const std::string* find(std::uint64_t id) const {
    for (const Node* n = heads_[id % kBuckets].load(std::memory_order_acquire); n != nullptr;
         n = n->next) {
      if (n->id == id) return &n->name;
    }
    return nullptr;
  }

  // Pushes the node at the bucket head. A failed compare-exchange refreshes old, and the loop
  // relinks next before retrying. Two threads may insert the same id, and find then returns
  // whichever node is nearer the head.
  const std::string* insert(std::uint64_t id, std::string name) {
    Node* node = new Node{id, std::move(name), nullptr};
    auto& head = heads_[id % kBuckets];
    Node* old = head.load(std::memory_order_relaxed);
    do {
      node->next = old;
    } while (!head.compare_exchange_weak(old, node, std::memory_order_release,
                                         std::memory_order_relaxed));
    return &node->name;
  }

 private:
  // Buckets are chosen by id modulo 64; uid 1000 lands in bucket 40.
  static constexpr std::size_t kBuckets = 64;
  struct Node {
    std::uint64_t id;
    std::string name;
    const Node* next;
  };
  std::array<std::atomic<Node*>, kBuckets> heads_{};
};

// The buffer starts at 1024 bytes and doubles on ERANGE up to 1 MiB; an ERANGE at that size fails.
// No entry or any other error returns false, and the id is then treated as unknown.
bool lookUpUser(uid_t id, std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw, *found = nullptr;
    int err = getpwuid_r(id, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return false;
    name = pw.pw_name;
    return true;
  }
}

bool lookUpGroup(gid_t id, std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    struct group gr, *found = nullptr;
    int err = getgrgid_r(id, &gr, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return false;
    name = gr.gr_name;
    return true;
  }
}

// 256 KiB, reused for every file of the packing.
constexpr std::size_t kCopyChunk = 256 << 10;

// One packing: the walk of its sources into one tar stream.
class Packer {
 public:
  Packer(TarWriter& tar, std::string absDestination)
      : tar_(tar), absDestination_(std::move(absDestination)), buf_(kCopyChunk) {}

  // Visits path (entry name name, without a trailing "/") and everything below it.
  Result<void> visit(const std::string& path, const std::string& absPath,
                     const std::string& name) {
    // lstat, so a symbolic link below the source is packed as a link entry and never followed.
    struct stat st;
    if (statPath(path, &st, /*followLinks=*/false) != 0) {
      return std::unexpected(sysError("lstat", path, errno).wrap("traversing " + path));
    }
    std::vector<std::string> listing;
    if (S_ISDIR(st.st_mode)) {
      if (auto r = readListing(path, listing); !r) {
        return std::unexpected(std::move(r.error()).wrap("traversing " + path));
      }
    }
    // With destination "/w/out/hello.tar.gz", visiting "/w/out" sets holdsDestination, so "out"
    // gets no entry but its other children are still visited. The '/' check keeps "/w/outx" from
    // matching.
    const bool isDestination = absPath == absDestination_;
    const bool holdsDestination =
        absDestination_.size() > absPath.size() &&
        absDestination_.compare(0, absPath.size(), absPath) == 0 &&
        (absPath == "/" || absDestination_[absPath.size()] == '/');
    if (!isDestination && !holdsDestination) {
      if (auto r = writeEntry(path, name, st); !r) return r;
    }
    // Children come in sorted order, so the same tree always gives the same entry order. The
    // child's name is the bare child name when the root name is empty.
    for (const std::string& child : listing) {
      std::string childPath = path.ends_with('/') ? path + child : path + "/" + child;
      std::string childAbs = absPath == "/" ? "/" + child : absPath + "/" + child;
      std::string childName = name.empty() ? child : name + "/" + child;
      if (auto r = visit(childPath, childAbs, childName); !r) return r;
    }
    return {};
  }

 private:
  // On success fdopendir takes over fd, and closedir then closes it. On failure fd is closed by
  // hand. errno is zeroed before each readdir so the end of the listing can be told from an error.
  static Result<void> readListing(const std::string& path, std::vector<std::string>& names) {
    int fd = openPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      return std::unexpected(sysError("open", path, err));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) return std::unexpected(sysError("readdir", path, errno));
        break;
      }
      std::string n = d->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    // std::string compares bytes as unsigned values: "B" < "a" < "a.txt" < "\xc3...".
    std::sort(names.begin(), names.end());
    return {};
  }

  Result<void> writeEntry(const std::string& path, const std::string& name,
                          const struct stat& st) {
    // Only regular files are opened; every other kind passes -1 and gets a header with no
    // contents.
    std::unique_ptr<Fd> file;
    if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK and O_NOFOLLOW: a file swapped for a FIFO or a link since its
      // status was read must not stall or redirect the packing.
      int fd = openPath(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) return std::unexpected(sysError("open", path, errno).wrap(path + ": opening"));
      file = std::make_unique<Fd>(fd);
    }
    auto r = writeEntryData(path, name, st, file ? file->get() : -1);
    if (!r) return std::unexpected(std::move(r.error()).wrap(path + ": writing"));
    return {};
  }

  Result<void> writeEntryData(const std::string& path, const std::string& name,
                              const struct stat& st, int fd) {
    std::string linkname;
    if (S_ISLNK(st.st_mode)) {
      auto target = readLink(path);
      if (!target) return std::unexpected(std::move(target.error()).wrap(path + ": readlink"));
      linkname = std::move(*target);
    }
    // Folder entries get a trailing "/" in their names. Link entries carry the target that
    // readLink returned.
    std::string headerName = S_ISDIR(st.st_mode) ? name + "/" : name;
    auto header = platform::pack::headerFromStat(st, headerName, std::move(linkname));
    if (!header) return std::unexpected(std::move(header.error()).wrap(name + ": making header"));
    // Owner names are set after headerFromStat. An unknown id leaves the name empty.
    header->uname = ownerName(OwnerNames::users(), unknownUsers_, st.st_uid, lookUpUser);
    header->gname = ownerName(OwnerNames::groups(), unknownGroups_, st.st_gid, lookUpGroup);
    if (auto r = tar_.writeHeader(*header); !r) {
      return std::unexpected(std::move(r.error()).wrap(header->name + ": writing header"));
    }
    if (fd >= 0) {
      if (auto r = copyContents(path, fd); !r) {
        return std::unexpected(std::move(r.error()).wrap(headerName + ": copying contents"));
      }
    }
    return {};
  }

  // Copies exactly the size in the header; a file that is now longer or shorter
  // fails the entry rather than leave a stream that lies about its content.
  Result<void> copyContents(const std::string& path, int fd) {
    // Each read is capped by what the header still expects and by the buffer, and EINTR is
    // retried. If the header said 1000 bytes and end-of-file comes after 600, the error says "400
    // bytes missing".
    while (tar_.remaining() > 0) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(tar_.remaining(), static_cast<std::int64_t>(buf_.size())));
      ssize_t n = ::read(fd, buf_.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("read", path, errno));
      }
      if (n == 0) {
        return platform::fail("file shrank while being read: " +
                              std::to_string(tar_.remaining()) + " bytes missing");
      }
      if (auto r = tar_.write(std::string_view(buf_.data(), static_cast<std::size_t>(n))); !r) {
        return r;
      }
    }
    // Once the header's size is copied, one more byte is tried. Any byte read means the file is
    // longer than its header.
    char extra;
    ssize_t n;
    while ((n = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {
    }
    if (n < 0) return std::unexpected(sysError("read", path, errno));
    if (n > 0) return platform::fail("file grew while being read");
    return {};
  }

  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut short. The buffer doubles from 256 until the result is shorter than it.
  static Result<std::string> readLink(const std::string& path) {
    if (hasNul(path)) return std::unexpected(sysError("readlink", path, EINVAL));
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(sysError("readlink", path, errno));
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  // An id the database does not know gets an empty name; it is asked once per packing.
  template <class Id, class LookUp>
  static std::string ownerName(OwnerNames& table, std::unordered_map<std::uint64_t, bool>& unknown,
                               Id id, LookUp lookUp) {
    // Checks the shared table first, then this packer's unknown ids, and only then asks the system
    // database, publishing any name it finds.
    if (const std::string* known = table.find(id)) return *known;
    if (unknown.contains(id)) return {};
    std::string name;
    if (!lookUp(id, name)) {
      unknown.emplace(id, true);
      return {};
    }
    return *table.insert(id, std::move(name));
  }

  TarWriter& tar_;
  const std::string absDestination_;
  std::vector<char> buf_;
  std::unordered_map<std::uint64_t, bool> unknownUsers_;
  std::unordered_map<std::uint64_t, bool> unknownGroups_;
};

Result<void> walk(TarWriter& tar, const std::string& source, const std::string& destination) {
  struct stat st;
  // Follows links, so a missing source or a source that is a dangling link fails before anything
  // of it is written.
  if (statPath(source, &st, /*followLinks=*/true) != 0) {
    return std::unexpected(sysError("stat", source, errno).wrap(source + ": stat"));
  }
  auto absDestination = absolutePath(destination);
  if (!absDestination) {
    return std::unexpected(std::move(absDestination.error())
                               .wrap(source + ": getting absolute path of destination " +
                                     destination));
  }
  auto absSource = absolutePath(source);
  if (!absSource) {
    return std::unexpected(std::move(absSource.error()).wrap("traversing " + source));
  }
  // Entries are named from the source's last element; a source such as "." or "/"
  // has no name of its own, and its contents are named from their relative paths.
  std::string root = baseName(source);
  // Source "hello" with file "a" gives entry "hello/a", while source "." gives just "a".
  if (root == "." || root == "/") root.clear();
  Packer packer(tar, std::move(*absDestination));
  return packer.visit(source, *absSource, root);
}

}  // namespace

Result<void> packArchive(const std::vector<std::string>& sources,
                         const std::string& destination) {
  struct stat st;
  // A successful stat, or any error other than ENOENT, refuses, so an existing result is never
  // overwritten or truncated.
  if (statPath(destination, &st, /*followLinks=*/true) == 0 || errno != ENOENT) {
    return platform::fail("file already exists: " + destination);
  }
  std::string folder = dirName(destination);
  if (statPath(folder, &st, /*followLinks=*/true) != 0) {
    if (auto r = makeFolders(folder); !r) {
      return std::unexpected(std::move(r.error())
                                 .wrap(folder + ": making directory")
                                 .wrap("making folder for destination"));
    }
  }
  // The 0666 mode is reduced by the process's file-creation mask.
  int fd = openPath(destination, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(sysError("open", destination, errno).wrap("creating " + destination));
  }
  // From here Fd owns the descriptor, so every early return below closes it.
  Fd file(fd);
  {
    // The writers live only in this block, so both are finished before the descriptor is released.
    platform::pack::GzipWriter gzip(fd, destination);
    TarWriter tar(gzip);
    for (const std::string& source : sources) {
      // Every walk gets the same destination, so the output file is skipped wherever it lies
      // within a source. The first failing source ends the packing.
      if (auto r = walk(tar, source, destination); !r) {
        return std::unexpected(std::move(r.error()).wrap("walking " + source));
      }
    }
    // The end of the archive is part of the result: a failure here is reported, so
    // that a truncated archive is never announced as packed.
    if (auto r = tar.close(); !r) {
      return std::unexpected(std::move(r.error()).wrap("finishing " + destination));
    }
    if (auto r = gzip.finish(); !r) {
      return std::unexpected(std::move(r.error()).wrap("finishing " + destination));
    }
  }
  // A failing close is reported rather than announcing the archive as packed.
  if (file.release() != 0) {
    return std::unexpected(sysError("close", destination, errno).wrap("finishing " + destination));
  }
  return {};
}

}  // namespace build
