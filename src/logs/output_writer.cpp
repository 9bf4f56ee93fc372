// The build log registry and the log viewer.
//
// Locking: mu_ guards the map logs_, the set claims_, and every Log's fields (its
// buffer pointer and length), for logs in the map and for logs already replaced in
// it. The bytes of a buffer below a length noted under mu_ never change again: an
// append writes only past the current length, and a buffer never moves. So a
// reader notes (buffer, length) under mu_, lets go of mu_, and sends those bytes
// without copying them and without holding the lock while the peer is slow.
//
// A buffer is a large reservation of address space of its own, made usable from
// its start as the log grows: growth costs no copy and leaves every byte where
// readers see it, and large buffers ask for huge pages, so filling them costs few
// page faults. Only a log that outgrows its whole reservation is copied, into a
// larger one, and readers of the old one keep it until they are done.
#include "logs/output_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "logs/result_server.h"
#include "platform/core/error.h"
#include "platform/core/thread_priority.h"
#include "platform/fileserve/file_reply.h"

namespace logs {

namespace {

// One reservation of address space, of which the first size bytes are usable.
// size changes only under mu_; the reservation goes when the last holder lets go.
struct Mapping {
  char* base = nullptr;
  std::size_t reserved = 0;
  std::size_t size = 0;

  explicit Mapping(std::size_t n) {
    // Reserved address space costs nothing until it is made usable; where the
    // process's limits refuse a large reservation, a smaller one will do.
    for (std::size_t r = std::max(kReserve, n);; r = std::max(r / 2, n)) {
      if (reserve(r)) break;
      if (r == n) throw std::bad_alloc();
    }
    if (!grow(n)) {
      ::munmap(base, reserved);
      throw std::bad_alloc();
    }
  }
  ~Mapping() { ::munmap(base, reserved); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Makes the first n bytes usable, where they are; false past the reservation.
  bool grow(std::size_t n) {
    if (n > reserved) return false;
    if (n <= size) return true;
    if (::mprotect(base + size, n - size, PROT_READ | PROT_WRITE) != 0) return false;
    size = n;
    if (size >= kHugeFrom) (void)::madvise(base, size, MADV_HUGEPAGE);
    return true;
  }

 private:
  // Reserves r bytes starting on a huge-page boundary.
  bool reserve(std::size_t r) {
    std::size_t span = r + kHugeAlign;
    void* p = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    auto start = reinterpret_cast<std::uintptr_t>(p);
    auto aligned = (start + kHugeAlign - 1) & ~(kHugeAlign - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (std::size_t tail = start + span - (aligned + r); tail > 0) {
      ::munmap(reinterpret_cast<void*>(aligned + r), tail);
    }
    base = reinterpret_cast<char*>(aligned);
    reserved = r;
    return true;
  }

  static constexpr std::size_t kReserve = std::size_t{64} << 30;
  static constexpr std::size_t kHugeAlign = std::size_t{2} << 20;
  static constexpr std::size_t kHugeFrom = 4 << 20;
};

constexpr std::size_t kMinLogCapacity = 4096;
// Live logs from this size on are sent at background priority.
constexpr std::size_t kBackgroundReplyBytes = 1 << 20;

}  // namespace

class Log {
 public:
  // All members guarded by the registry's mu_.
  std::shared_ptr<Mapping> buf;
  std::size_t len = 0;
};

namespace {

// A consistent view of a log's first len bytes; valid without the lock.
struct LogView {
  std::shared_ptr<const char[]> buf;
  std::size_t len = 0;
  std::string_view bytes() const { return {buf.get(), len}; }
};

LogView viewOf(const Log& log) {
  if (!log.buf) return {};
  return {std::shared_ptr<const char[]>(log.buf, log.buf->base), log.len};
}

platform::Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(platform::sysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

outputwriter::outputwriter() = default;
outputwriter::~outputwriter() = default;

std::shared_ptr<Log> outputwriter::create(const std::string& name) {
  auto log = std::make_shared<Log>();
  std::lock_guard lock(mu_);
  logs_[name] = log;
  return log;
}

void outputwriter::append(const std::shared_ptr<Log>& log, std::string_view bytes) {
  if (!log || bytes.empty()) return;
  std::lock_guard lock(mu_);
  const std::size_t cap = log->buf ? log->buf->size : 0;
  if (cap - log->len < bytes.size()) {
    // Geometric growth keeps appending amortised constant time per byte.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t want = std::max({kMinLogCapacity, cap * 2, log->len + bytes.size()});
    want = (want + page - 1) / page * page;
    if (!log->buf) {
      log->buf = std::make_shared<Mapping>(want);
    } else if (!log->buf->grow(want)) {
      // Past the whole reservation: the log moves on to a copy in a larger one,
      // and readers keep the old one as long as they hold it.
      auto fresh = std::make_shared<Mapping>(want);
      std::memcpy(fresh->base, log->buf->base, log->len);
      log->buf = std::move(fresh);
    }
  }
  std::memcpy(log->buf->base + log->len, bytes.data(), bytes.size());
  log->len += bytes.size();
}

platform::Result<void> outputwriter::archive(const std::string& name) {
  std::string path = "out/" + name + ".log";
  std::lock_guard lock(mu_);
  auto it = logs_.find(name);
  if (it == logs_.end()) {
    return platform::fail("archive " + name + ": no live log of that name");
  }
  if (path.find('\0') != std::string::npos) {
    return platform::fail(platform::sysError("open", path, EINVAL));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::fail(platform::sysError("open", path, errno));

  auto written = writeAll(fd, viewOf(*it->second).bytes(), path);
  int closed = ::close(fd);
  if (written && closed != 0 && errno != EINTR) {
    written = platform::fail(platform::sysError("close", path, errno));
  }
  if (!written) {
    // A partial file would pass for the complete log once the entry is gone:
    // keep the live log and leave no file behind.
    ::unlink(path.c_str());
    return written;
  }
  logs_.erase(it);
  return {};
}

bool outputwriter::claim(const std::string& name) {
  std::lock_guard lock(mu_);
  return claims_.insert(name).second;
}

void outputwriter::release(const std::string& name) {
  std::lock_guard lock(mu_);
  claims_.erase(name);
}

std::optional<std::string> outputwriter::snapshot(const std::string& name) {
  LogView view;
  {
    std::lock_guard lock(mu_);
    auto it = logs_.find(name);
    if (it == logs_.end()) return std::nullopt;
    view = viewOf(*it->second);
  }
  return std::string(view.bytes());
}

void outputwriter::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) {
  namespace fsv = platform::fileserve;
  w.header().set("Content-Type", "text/plain");
  constexpr std::string_view kPrefix = "/log/";
  if (r.path == kPrefix) {
    platform::http::plainError(w, "No log name specified", 400);
    return;
  }
  std::string name = r.path.size() > kPrefix.size() ? r.path.substr(kPrefix.size()) : "";

  LogView view;
  bool live = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = logs_.find(name); it != logs_.end()) {
      view = viewOf(*it->second);
      live = true;
    }
  }
  if (live) {
    // The noted bytes never change; the peer is written to without the lock.
    w.writeHeader(200);
    // A large log goes out behind builds: viewers polling it must not slow them down.
    std::optional<platform::BackgroundPriority> background;
    if (view.len >= kBackgroundReplyBytes) background.emplace();
    if (view.len > 0) (void)w.write(view.bytes());
    return;
  }

  // The persisted log.
  std::string_view path = r.path;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(i, end - i) == "..") {
      platform::http::plainError(w, "invalid URL path", 400);
      return;
    }
    i = end + 1;
  }
  if (path.ends_with("/index.html")) {
    fsv::localRedirect(w, r, "./");
    return;
  }
  std::string file = "out/" + name + ".log";
  auto f = fsv::openFile(AT_FDCWD, file);
  if (!f) {
    fsv::replyOpenError(w, f.error().errnum());
    return;
  }
  if (f->isDir()) {
    if (!path.ends_with('/')) {
      std::string_view trimmed = path;
      std::size_t slash = trimmed.rfind('/');
      fsv::localRedirect(w, r, std::string(trimmed.substr(slash + 1)) + "/");
      return;
    }
    serveFolder(w, r, *f, file);
    return;
  }
  fsv::serveContent(w, r, file, f->fd.get(), static_cast<std::uint64_t>(f->st.st_size),
                    f->st.st_mtim);
}

outputwriter& registry() {
  static outputwriter instance;
  return instance;
}

}  // namespace logs
