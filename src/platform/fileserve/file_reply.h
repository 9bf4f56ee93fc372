// The file reply: sends one open regular file to an HTTP peer with its
// modification time, conditional requests (RFC 7232, no entity tags) and byte
// ranges (RFC 7233). Nothing is cached: callers open the file for each request.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/message.h"

namespace platform::fileserve {

// A file descriptor closed when this goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// An open file or folder and its status.
struct OpenFile {
  UniqueFd fd;
  struct stat st {};
  bool isDir() const { return S_ISDIR(st.st_mode); }
};

// Opens path relative to dirfd (AT_FDCWD for the working directory) for reading,
// following links, and queries its status. A path holding NUL fails with EINVAL.
// The error carries the errno ("open <path>: ..." or "stat <path>: ...").
Result<OpenFile> openFile(int dirfd, std::string_view path);

// The plain-text error reply for a failed open or status query: 404 "404 page not
// found" for ENOENT and ENOTDIR, 403 "403 Forbidden" for EACCES and EPERM, 500
// "500 Internal Server Error" otherwise.
void replyOpenError(http::ResponseWriter& w, int errnum);

// Sends the regular file fd (size bytes, modified at mtime) as the reply to r.
// name is the file's name, whose extension picks the "Content-Type" unless the
// response already has one.
void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  int fd, std::uint64_t size, timespec mtime);

// Sets "Last-Modified", unless mtime is the start of the Unix epoch.
void setLastModified(http::Headers& h, timespec mtime);

// True when r is a GET or HEAD whose "If-Modified-Since" is a date not earlier than
// mtime (at whole seconds); never for the epoch.
bool notModifiedSince(const http::Request& r, timespec mtime);

// Status 304 without "Content-Type", "Content-Length" and "Content-Encoding".
void writeNotModified(http::ResponseWriter& w);

// 301 to target, with "?" and the request's raw query appended when it has one.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(time_t t);
// Accepts IMF-fixdate, the obsolete RFC 850 form and asctime form.
std::optional<time_t> parseHttpDate(std::string_view s);

}  // namespace platform::fileserve
