/*
 * Answers an HTTP request with the contents of an already opened file. openFile opens a path
 * relative to a directory descriptor and stats it, and replyOpenError maps its errno to a status.
 * serveContent sets Last-Modified and lets checkPreconditions answer If-Match,
 * If-Unmodified-Since, If-None-Match and If-Modified-Since with 412 or 304. It then picks the
 * Content-Type from the header already set, the file extension, or a sniff of the leading bytes,
 * and sends the whole file, one range, or a multipart/byteranges body. No entity tag is ever
 * produced, so only "*" can satisfy a tag condition.
 */
#include "platform/fileserve/file_reply.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "platform/fileserve/mime_table.h"
#include "platform/http/sniff.h"

namespace platform::fileserve {
namespace {

using http::Headers;
using http::Request;
using http::ResponseWriter;

// At most this many leading bytes are handed to detectContentType.
constexpr std::size_t kSniffBytes = 512;

// Outcome of one conditional header. none means the header is absent or unusable, so the next
// header in order decides.
enum class Cond { none, isTrue, isFalse };

// A zero mtime counts as unknown: no Last-Modified is sent and date conditions are ignored.
bool isZeroTime(timespec t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one entity tag ("xyz" or W/"xyz") from the front of s; "" when s does not
// start with one. remain gets what follows it.
std::string_view scanETag(std::string_view s, std::string_view& remain) {
  s = trim(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // There must be room for an opening quote and at least one more byte after the optional W/. For
  // example, "W/" alone leaves size minus start at 0 and is rejected.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Allowed tag bytes are 0x21, 0x23 through 0x7e, and 0x80 and above. This excludes space,
    // control bytes, DEL and the quote, which ends the tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    if (c == '"') {
      remain = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

// Whether an entity-tag list holds "*". This reply has no entity tag of its own,
// so no listed tag can match it.
enum class ListResult { star, tags, malformed };
// Commas and blanks between items are skipped, so empty elements are allowed. A star reached
// before any malformed item wins, so "\"a\", *" gives star.
ListResult scanTagList(std::string_view s) {
  while (true) {
    s = trim(s);
    if (s.empty()) return ListResult::tags;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') return ListResult::star;
    std::string_view remain;
    if (scanETag(s, remain).empty()) return ListResult::malformed;
    s = remain;
  }
}

Cond checkIfMatch(const Request& r) {
  std::string im = r.header.value("If-Match");
  if (im.empty()) return Cond::none;
  // Only "*" can match, so a list of real tags, or a malformed one, makes If-Match false and leads
  // to 412.
  return scanTagList(im) == ListResult::star ? Cond::isTrue : Cond::isFalse;
}

Cond checkIfNoneMatch(const Request& r) {
  std::string inm = r.header.value("If-None-Match");
  if (inm.empty()) return Cond::none;
  // This is the inverse of If-Match: "*" makes the condition false, while any other list stays
  // true because no tag can match.
  return scanTagList(inm) == ListResult::star ? Cond::isFalse : Cond::isTrue;
}

// Compares at whole seconds: true when mtime is not later than the header's date.
Cond checkDate(std::string_view value, timespec mtime) {
  // An absent header or unknown mtime falls through to the next condition, and an unparsable date
  // is treated the same way.
  if (value.empty() || isZeroTime(mtime)) return Cond::none;
  auto t = parseHttpDate(value);
  if (!t) return Cond::none;
  // Sub-second parts of mtime are dropped because HTTP dates carry whole seconds. For example,
  // mtime 100.7 s against a date of 100 s gives true.
  return mtime.tv_sec <= *t ? Cond::isTrue : Cond::isFalse;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfRange(const Request& r, timespec mtime) {
  if (!isGetOrHead(r)) return Cond::none;
  std::string ir = r.header.value("If-Range");
  if (ir.empty()) return Cond::none;
  std::string_view remain;
  // An entity tag in If-Range never matches here, so the Range is dropped and the whole file is
  // sent.
  if (!scanETag(ir, remain).empty()) return Cond::isFalse;  // no entity tag to match
  if (isZeroTime(mtime)) return Cond::isFalse;
  auto t = parseHttpDate(ir);
  if (!t) return Cond::isFalse;
  // If-Range needs an exact second match, unlike the not-later test in checkDate.
  return mtime.tv_sec == *t ? Cond::isTrue : Cond::isFalse;
}

// Evaluates the conditional headers in the order of RFC 7232 section 6. Returns
// true when the reply has been written; else rangeHeader is the "Range" to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, timespec mtime,
                        std::string& rangeHeader) {
  // If-Unmodified-Since is consulted only when If-Match is absent.
  Cond ch = checkIfMatch(r);
  if (ch == Cond::none) ch = checkDate(r.header.value("If-Unmodified-Since"), mtime);
  if (ch == Cond::isFalse) {
    w.writeHeader(412);
    return true;
  }
  Cond inm = checkIfNoneMatch(r);
  if (inm == Cond::isFalse) {
    // For GET and HEAD a failed If-None-Match gives 304; other methods get 412.
    if (isGetOrHead(r)) {
      writeNotModified(w);
    } else {
      w.writeHeader(412);
    }
    return true;
  }
  // If-Modified-Since is ignored whenever If-None-Match is present, whatever that header's
  // outcome.
  if (inm == Cond::none && notModifiedSince(r, mtime)) {
    writeNotModified(w);
    return true;
  }
  rangeHeader = r.header.value("Range");
  // A Range whose If-Range fails is cleared, which leads to a full 200 reply.
  if (!rangeHeader.empty() && checkIfRange(r, mtime) == Cond::isFalse) rangeHeader.clear();
  return false;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string contentRange(std::uint64_t size) const {
    // The end is inclusive: start 0 with length 10 in a 100-byte file gives "bytes 0-9/100".
    // parseRange only builds ranges of length 1 or more.
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

std::optional<std::uint64_t> parseDigits(std::string_view s) {
  // At most 19 digits always fit in uint64, whose limit is about 1.8e19, so the loop cannot
  // overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

enum class RangeError { none, invalid, noOverlap };

// Parses a "Range" header against a file of size bytes (size > 0).
RangeError parseRange(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  // Items are split on commas, and blank items are skipped. Unsatisfiable items are dropped but
  // remembered, and noOverlap is returned only when no item fits. Any syntax error rejects the
  // whole header.
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::invalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      std::string_view first = trim(item.substr(0, dash));
      std::string_view last = trim(item.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last n bytes.
        auto n = parseDigits(last);
        if (!n) return RangeError::invalid;
        if (*n == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the file clamps to the whole file: "-500" on a 100-byte file
          // gives start 0, length 100.
          std::uint64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto a = parseDigits(first);
        if (!a) return RangeError::invalid;
        // A start at or past the end cannot be served, as with "100-" on a 100-byte file.
        if (*a >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          out.push_back({*a, size - *a});
        } else {
          auto b = parseDigits(last);
          if (!b || *a > *b) return RangeError::invalid;
          // The end is clamped to the last byte: "10-999" on 100 bytes gives 10-99, length 90.
          std::uint64_t end = std::min(*b, size - 1);
          out.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::noOverlap;
  return RangeError::none;
}

// Thirty random bytes from getrandom become a 60-character hex boundary. EINTR retries for the
// bytes still missing.
std::string randomBoundary() {
  unsigned char raw[30];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string partHeader(bool first, const std::string& boundary, const ByteRange& br,
                       std::uint64_t size, const std::string& ctype) {
  // Every part but the first begins with CRLF, which ends the previous part's data. serveContent
  // builds each header twice with the same arguments, once to count Content-Length and once to
  // send, so both calls must agree.
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                     first ? "" : "\r\n", boundary, br.contentRange(size), ctype);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Closes any descriptor already held before taking over o's; self-move does nothing.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> openFile(int dirfd, std::string_view path) {
  std::string p(path);
  // A NUL would cut the C string short and name a different path, so it is rejected with EINVAL.
  if (p.find('\0') != std::string::npos) return fail(sysError("open", path, EINVAL));
  // O_NONBLOCK: a FIFO placed among the files must not hang the request.
  int fd = ::openat(dirfd, p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open", path, errno));
  OpenFile f;
  f.fd = UniqueFd(fd);
  // On failure, the UniqueFd inside f closes the descriptor when f goes out of scope.
  if (::fstat(fd, &f.st) != 0) return fail(sysError("stat", path, errno));
  return f;
}

void replyOpenError(ResponseWriter& w, int errnum) {
  // Missing paths map to 404, permission errors to 403, and every other errno to 500.
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      http::plainError(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      http::plainError(w, "403 Forbidden", 403);
      return;
    default:
      http::plainError(w, "500 Internal Server Error", 500);
  }
}

std::string formatHttpDate(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  // The names are fixed English, unlike strftime's %a and %b. For example, t = 0 gives "Thu, 01
  // Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<time_t> parseHttpDate(std::string_view s) {
  std::string str(s);
  if (str.find('\0') != std::string::npos) return std::nullopt;
  // IMF-fixdate, RFC 850, asctime.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT",
                                             "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    struct tm tm {};
    const char* end = ::strptime(str.c_str(), f, &tm);
    // The formats are tried in turn, and a format counts only if it consumes the whole string. The
    // broken-down time is read as UTC through timegm, and no match gives nullopt.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

void setLastModified(Headers& h, timespec mtime) {
  if (isZeroTime(mtime)) return;
  h.set("Last-Modified", formatHttpDate(mtime.tv_sec));
}

bool notModifiedSince(const Request& r, timespec mtime) {
  // Only GET and HEAD honour If-Modified-Since.
  if (!isGetOrHead(r)) return false;
  return checkDate(r.header.value("If-Modified-Since"), mtime) == Cond::isTrue;
}

void writeNotModified(ResponseWriter& w) {
  // A 304 carries no body, so headers that describe one are removed first.
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.writeHeader(304);
}

void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  // The raw query string is carried over to the redirect target.
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", std::move(target));
  w.writeHeader(301);
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, int fd,
                  std::uint64_t size, timespec mtime) {
  // Last-Modified is set before the precondition checks, so it also goes out on a 304.
  setLastModified(w.header(), mtime);
  std::string rangeHeader;
  if (checkPreconditions(w, r, mtime, rangeHeader)) return;

  std::string ctype;
  // A Content-Type already set by the caller wins over the extension and over sniffing.
  if (auto set = w.header().get("Content-Type")) {
    ctype = std::string(*set);
  } else {
    ctype = typeByExtension(name);
    if (ctype.empty()) {
      char buf[kSniffBytes];
      std::size_t got = 0;
      // Reads until the buffer is full, end of file, or an error, with EINTR retried. A short file
      // simply yields fewer bytes.
      while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ctype = std::string(http::detectContentType({buf, got}));
      // Rewinds the descriptor after the sniff; a file that cannot seek back is answered with 500.
      if (::lseek(fd, 0, SEEK_SET) != 0) {
        http::plainError(w, "seeker can't seek", 500);
        return;
      }
    }
    w.header().set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  // Ranges mean nothing for an empty file, and asking for more bytes than the file
  // holds is answered with the whole file.
  if (size > 0 && !rangeHeader.empty()) {
    switch (parseRange(rangeHeader, size, ranges)) {
      case RangeError::invalid:
        http::plainError(w, "invalid range", 416);
        return;
      case RangeError::noOverlap:
        w.header().set("Content-Range", fmt::format("bytes */{}", size));
        http::plainError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeError::none:
        break;
    }
    std::uint64_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // Overlapping ranges that add up to more than the file are dropped, giving a plain 200. For
    // example, "0-99,0-99" on 100 bytes sums to 200.
    if (sum > size) ranges.clear();
  }

  Headers& h = w.header();
  h.set("Accept-Ranges", "bytes");
  bool head = r.method == "HEAD";
  // A single range is a plain 206 with Content-Range, without multipart wrapping.
  if (ranges.size() == 1) {
    const ByteRange& br = ranges[0];
    h.set("Content-Range", br.contentRange(size));
    h.set("Content-Length", std::to_string(br.length));
    w.writeHeader(206);
    // Send failures are not reported, because the status line has already gone out.
    if (!head) (void)w.sendFile(fd, br.start, br.length);
    return;
  }
  if (ranges.size() > 1) {
    std::string boundary = randomBoundary();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // Content-Length is computed from the exact part headers and data lengths before anything is
      // written, because the body is streamed afterwards.
      total += partHeader(i == 0, boundary, ranges[i], size, ctype).size() + ranges[i].length;
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    total += closing.size();
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", std::to_string(total));
    w.writeHeader(206);
    // HEAD stops after the headers, which still carry the computed length.
    if (head) return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // Stops at the first failed write or send, leaving the already started reply cut short.
      if (!w.write(partHeader(i == 0, boundary, ranges[i], size, ctype))) return;
      if (!w.sendFile(fd, ranges[i].start, ranges[i].length)) return;
    }
    (void)w.write(closing);
    return;
  }
  // With no ranges the whole file goes out with 200, and an empty file sends no body.
  h.set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (!head && size > 0) (void)w.sendFile(fd, 0, size);
}

}  // namespace platform::fileserve
