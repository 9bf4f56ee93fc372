/*
 * Reads a multipart/form-data request body into a Form of plain values and file parts.
 * readMultipartForm takes the boundary from Content-Type, wraps the body in a fixed BodySource
 * buffer and runs one FormReader. nextPart finds each delimiter line and reads the part headers,
 * peekPart and consumePart hand out content up to the next delimiter, and read() sorts parts into
 * values or files while charging every byte against a budget. A file part stays in 1 MiB memory
 * chunks while it fits the allowance; otherwise it goes to one temporary SpillFile shared by the
 * form, and FilePart reads it back through readAt and copyTo. readMultipartFormWithRetry keeps the
 * same BodySource, so a second FormReader resumes where the first one stopped.
 */
#include "platform/form/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/form/media_type.h"

namespace platform::form {

namespace {

// Large reads keep the per-byte cost of a big upload at the socket and the spill
// file's write, not in system calls.
constexpr std::size_t kMinBufferBytes = 256 << 10;
// Size of the scratch buffer used by read() for plain values and by the fallback loop in copyTo.
constexpr std::size_t kCopyBytes = 64 << 10;
// Memory chunks of a file part are this size; a new chunk starts only when the last one is full.
constexpr std::size_t kChunkBytes = 1 << 20;
// Header lines allowed across all parts of one FormReader. readHeaders counts them down, and going
// past the limit gives kErrTooLarge.
constexpr std::int64_t kMaxHeaderLines = 10000;
// Memory a stored entry costs beyond its bytes, charged against the allowance so
// that many tiny parts cannot outgrow it.
constexpr std::int64_t kEntryOverheadBytes = 200;
// Charged by readHeaders once for each distinct header key in a part.
constexpr std::int64_t kHeaderKeyOverheadBytes = 100;
// Charged by read() for each file part, on top of headerCost.
constexpr std::int64_t kFileOverheadBytes = 100;
// Base cost of one part's header set in headerCost.
constexpr std::int64_t kHeaderOverheadBytes = 400;

// bodyOf uses this for a request without a body. Every read returns 0, which BodySource takes as
// the end of the body.
class EmptyBody : public http::BodyReader {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return 0; }
};

// Loops because write may take fewer bytes than asked. It retries on EINTR and reports any other
// error under name.
Result<void> writeAll(int fd, const char* data, std::size_t n, std::string_view name) {
  while (n > 0) {
    ssize_t k = ::write(fd, data, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", name, errno));
    }
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

// A line of a part boundary region or of part headers, quoted for an error text.
std::string quote(std::string_view s) {
  // Escapes so that error texts show control and non-ASCII bytes legibly; for example, byte 0x1b
  // becomes \x1b.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// A token is visible ASCII without separators. readHeaders uses this to check header keys:
// "Content-Type" passes, "a b" fails.
bool isTokenByte(unsigned char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// Allows tab and every byte from 0x20 except DEL, so UTF-8 bytes at 0x80 and above pass.
bool isValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A fixed buffer over the request body, shared by the attempts to read one form
// so that a second attempt goes on exactly where the first stopped.
class BodySource {
 public:
  // The capacity is fixed for the object's lifetime; the buffer never grows.
  BodySource(http::BodyReader& body, std::size_t capacity) : body_(body), buf_(capacity) {}

  // fill() moves the buffered bytes to the front, so a view taken before a fill is stale after it.
  std::string_view buffered() const { return {buf_.data() + pos_, end_ - pos_}; }
  void consume(std::size_t n) { pos_ += n; }
  // No room is left even after compaction, so fill() cannot read more.
  bool full() const { return end_ - pos_ == buf_.size(); }
  bool atEof() const { return eof_; }
  const std::optional<Error>& error() const { return err_; }

  // Reads more of the body behind what is buffered. False when nothing more can
  // come: the body ended (atEof) or failed (error); both stay.
  bool fill() {
    // End of body and error are sticky: once either is set, fill() never reads again.
    if (eof_ || err_) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // Reached only when the buffer is full. It returns true without reading, which is why callers
    // check full() before calling fill().
    if (end_ == buf_.size()) return true;
    auto n = body_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      err_ = n.error();
      return false;
    }
    // A read of zero bytes marks the end of the body.
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    end_ += *n;
    return true;
  }

 private:
  http::BodyReader& body_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

// The buffer is at least 256 KiB, or twice the boundary plus 64 bytes, so the whole "\r\n--"
// delimiter and the bytes after it fit; peekPart relies on that. A boundary of 200000 bytes gives
// 400064.
std::size_t bufferBytesFor(std::string_view boundary) {
  return std::max(kMinBufferBytes, 2 * boundary.size() + 64);
}

}  // namespace

// One temporary file per form. Parts are appended end to end, and size_ is the offset where the
// next part starts. The destructor closes and unlinks the file, so a FilePart that points to it
// must not outlive the Form that owns it.
class SpillFile {
 public:
  static Result<std::unique_ptr<SpillFile>> create() {
    const char* env = std::getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, otherwise /tmp.
    std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    std::string path = dir + "/multipart-XXXXXX";
    // mkostemp rewrites the XXXXXX of path in place, so path names the real file afterwards;
    // O_CLOEXEC keeps the descriptor out of child processes.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", dir + "/multipart-*", errno));
    return std::unique_ptr<SpillFile>(new SpillFile(fd, std::move(path)));
  }
  ~SpillFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // size_ advances only after writeAll succeeds for all n bytes.
  Result<void> append(const char* data, std::size_t n) {
    if (auto ok = writeAll(fd_, data, n, path_); !ok) return ok;
    size_ += n;
    return {};
  }

 private:
  SpillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::uint64_t size_ = 0;
};

// An offset at or past the end gives 0, and n is clamped to the bytes left. For memory chunks of 1
// MiB, offset 1048580 with n 10 skips the first chunk, leaves offset 4, and copies 10 bytes from
// the second chunk.
Result<std::size_t> FilePart::readAt(char* buf, std::size_t n, std::uint64_t offset) const {
  if (offset >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  if (spill_ != nullptr) {
    while (true) {
      // pread leaves the file position alone, so reads do not disturb appends to the same spill
      // file. One call may return fewer bytes than asked.
      ssize_t k = ::pread(spill_->fd(), buf, n, static_cast<off_t>(spillOffset_ + offset));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(sysError("read", spill_->path(), errno));
      return static_cast<std::size_t>(k);
    }
  }
  std::size_t done = 0;
  for (const std::string& chunk : chunks_) {
    if (offset >= chunk.size()) {
      offset -= chunk.size();
      continue;
    }
    std::size_t k = std::min(n - done, chunk.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf + done, chunk.data() + offset, k);
    done += k;
    offset = 0;
    if (done == n) break;
  }
  return done;
}

Result<void> FilePart::copyTo(int fd, std::string_view fdName) const {
  if (spill_ == nullptr) {
    for (const std::string& chunk : chunks_) {
      if (auto ok = writeAll(fd, chunk.data(), chunk.size(), fdName); !ok) return ok;
    }
    return {};
  }
  std::uint64_t done = 0;
  // The kernel copies between the files without passing the bytes through here;
  // where it cannot (another file system, an old kernel), or fails half-way, the
  // plain loop below takes over and reports the failing side by name.
  while (done < size_) {
    loff_t in = static_cast<loff_t>(spillOffset_ + done);
    // A null output offset lets fd's own file position advance. Each call copies at most 1 GiB.
    ssize_t k = ::copy_file_range(spill_->fd(), &in, fd, nullptr,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(size_ - done, 1u << 30)), 0);
    if (k < 0 && errno == EINTR) continue;
    // On an error or a zero return, done keeps what the kernel already copied, and the loop below
    // resumes from there.
    if (k <= 0) break;
    done += static_cast<std::uint64_t>(k);
  }
  std::vector<char> buf;
  while (done < size_) {
    if (buf.empty()) buf.resize(kCopyBytes);
    auto k = readAt(buf.data(), buf.size(), done);
    if (!k) return fail(k.error());
    // The spill file ending before size_ is reported as EIO.
    if (*k == 0) return fail(sysError("read", spill_->path(), EIO));
    if (auto ok = writeAll(fd, buf.data(), *k, fdName); !ok) return ok;
    done += *k;
  }
  return {};
}

Form::Form() = default;
Form::~Form() = default;
Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;

// Returns every value with this name, in arrival order, as views into the Form's own storage.
std::vector<std::string_view> Form::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : values_) {
    if (k == name) out.emplace_back(v);
  }
  return out;
}

// Returns the first file part with this name in arrival order, or null when there is none.
const FilePart* Form::firstFile(std::string_view name) const {
  for (const auto& [k, f] : files_) {
    if (k == name) return &f;
  }
  return nullptr;
}

// One attempt at reading a form from a BodySource.
class FormReader {
 public:
  // dashBoundary_ matches delimiter and final lines, nlDashBoundary_ marks the end of part
  // content, and nl_ starts as CRLF but may switch in isDelimiterLine.
  FormReader(BodySource& src, std::string_view boundary)
      : src_(src),
        dashBoundary_("--" + std::string(boundary)),
        nlDashBoundary_("\r\n--" + std::string(boundary)),
        nl_("\r\n") {}

  Result<Form> read(std::size_t maxMemory);

 private:
  struct Line {
    std::string_view text;  // with its line feed, if it has one
    bool overlong = false;  // longer than the buffer: text is its start only
    bool atEof = false;     // the body ended before a line feed
  };
  // kMore: more content may follow. kEnd: a delimiter follows the content. kFail: the body ended
  // or failed before a delimiter.
  enum class Scan { kMore, kEnd, kFail };

  Result<Line> peekLine();
  void skipRestOfLine();
  bool isDelimiterLine(std::string_view line);
  bool isFinalLine(std::string_view line) const;
  Result<bool> nextPart(std::int64_t headerLimit);
  Result<std::string> readHeaderLine(std::int64_t limit);
  Result<http::Headers> readHeaders(std::int64_t limit);
  int matchAfterPrefix(std::string_view buf, std::string_view prefix, bool readErr) const;
  std::pair<std::size_t, Scan> scanUntilBoundary(std::string_view buf, bool readErr) const;
  Result<std::size_t> readPart(char* buf, std::size_t n);
  Result<std::string_view> peekPart();
  void consumePart(std::size_t n);
  void drainPart();

  BodySource& src_;
  std::string dashBoundary_;
  std::string nlDashBoundary_;
  std::string nl_;
  // Zero means the reader is still before the first part, where stray and overlong lines are
  // skipped.
  int partsRead_ = 0;
  std::int64_t headerLines_ = kMaxHeaderLines;
  http::Headers header_;  // of the part being read

  // The part being read.
  bool inPart_ = false;
  // Bytes of the current part consumed so far. While it is zero, scanUntilBoundary also accepts a
  // delimiter with no line break before it.
  std::uint64_t partTotal_ = 0;
  std::size_t partReady_ = 0;  // bytes in the buffer known to be content
  Scan partState_ = Scan::kMore;
  std::optional<Error> partErr_;
};

// Does not consume anything. It returns the line with its LF; when the buffer is full without an
// LF, it returns the buffer marked overlong; at the end of the body, it returns the remaining
// bytes marked atEof.
Result<FormReader::Line> FormReader::peekLine() {
  while (true) {
    std::string_view b = src_.buffered();
    if (std::size_t lf = b.find('\n'); lf != std::string_view::npos) {
      return Line{b.substr(0, lf + 1)};
    }
    if (src_.full()) return Line{b, /*overlong=*/true};
    if (!src_.fill()) {
      if (src_.error()) return fail(Error(*src_.error()).wrap("multipart: NextPart"));
      return Line{src_.buffered(), false, /*atEof=*/true};
    }
  }
}

// Consumes up to and including the next LF, discarding data across fills. It stops quietly at the
// end of the body or on an error.
void FormReader::skipRestOfLine() {
  while (true) {
    std::string_view b = src_.buffered();
    if (std::size_t lf = b.find('\n'); lf != std::string_view::npos) {
      src_.consume(lf + 1);
      return;
    }
    src_.consume(b.size());
    if (!src_.fill()) return;
  }
}

// A delimiter line is "--" plus the boundary, then optional blanks, then the line ending. With
// boundary "b", "--b \r\n" matches but "--b--\r\n" does not.
bool FormReader::isDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary_)) return false;
  std::string_view rest = skipBlanks(line.substr(dashBoundary_.size()));
  // Some clients end lines with a bare line feed; the first delimiter decides.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDashBoundary_.erase(0, 1);
  }
  return rest == nl_;
}

// For boundary "b", "--b--" followed by blanks and then a line ending or the end of the body.
bool FormReader::isFinalLine(std::string_view line) const {
  if (!line.starts_with(dashBoundary_)) return false;
  std::string_view rest = line.substr(dashBoundary_.size());
  if (!rest.starts_with("--")) return false;
  rest = skipBlanks(rest.substr(2));
  return rest.empty() || rest == nl_;
}

// Moves to the next part and reads its headers. False at the closing boundary.
Result<bool> FormReader::nextPart(std::int64_t headerLimit) {
  // Unread content of the previous part is discarded first, so line scanning starts at its
  // delimiter.
  if (inPart_) drainPart();
  // The boundary was empty.
  if (dashBoundary_ == "--") return fail(std::string(kErrEmptyBoundary));
  bool expectNewPart = false;
  while (true) {
    auto line = peekLine();
    if (!line) return fail(line.error());
    if (line->atEof) {
      if (isFinalLine(line->text)) {
        src_.consume(line->text.size());
        return false;
      }
      // The body ended on a line that is not the final line.
      return fail("multipart: NextPart: EOF");
    }
    if (line->overlong) {
      // Too long to be a boundary line. Before the first part it is preamble
      // (or, on a second attempt, the rest of a part) and is skipped.
      if (partsRead_ == 0) {
        skipRestOfLine();
        continue;
      }
      return fail("multipart: NextPart: line too long");
    }
    // Copied because consume and later fills can move the bytes under the view.
    std::string text(line->text);
    src_.consume(text.size());
    if (isDelimiterLine(text)) {
      ++partsRead_;
      auto header = readHeaders(headerLimit);
      if (!header) return fail(header.error());
      header_ = std::move(*header);
      inPart_ = true;
      partTotal_ = 0;
      partReady_ = 0;
      partState_ = Scan::kMore;
      partErr_.reset();
      return true;
    }
    // A final line ends the form, whether it comes before any part or after one.
    if (isFinalLine(text)) return false;
    if (expectNewPart) return fail("multipart: expecting a new Part; got line " + quote(text));
    // Before the first part, every other line is preamble and is skipped.
    if (partsRead_ == 0) continue;
    // After a drained part, the buffer starts at the line break before the delimiter, which shows
    // up here as a bare line ending. The next line must then be a delimiter or the final line.
    if (text == nl_) {
      expectNewPart = true;
      continue;
    }
    return fail("multipart: unexpected line in Next(): " + quote(text));
  }
}

// One physical header line without its line ending.
Result<std::string> FormReader::readHeaderLine(std::int64_t limit) {
  // A negative limit is treated as 0, and the CR counts toward the limit. With limit 5,
  // "ab:cd\r\n" takes "ab:cd\r", which is 6 bytes, and fails.
  std::string line;
  while (true) {
    std::string_view b = src_.buffered();
    std::size_t lf = b.find('\n');
    std::string_view take = b.substr(0, lf == std::string_view::npos ? b.size() : lf);
    if (static_cast<std::int64_t>(line.size() + take.size()) > std::max<std::int64_t>(limit, 0)) {
      return fail(std::string(kErrTooLarge));
    }
    line.append(take);
    if (lf != std::string_view::npos) {
      src_.consume(lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    src_.consume(take.size());
    if (!src_.fill()) {
      if (src_.error()) return fail(*src_.error());
      return fail("unexpected EOF");
    }
  }
}

Result<http::Headers> FormReader::readHeaders(std::int64_t limit) {
  http::Headers header;
  // Fills until at least one byte is buffered; returns false at the end of the body or on an
  // error.
  auto startsWithBlank = [&]() -> bool {
    while (src_.buffered().empty()) {
      if (!src_.fill()) return false;
    }
    char c = src_.buffered().front();
    return c == ' ' || c == '\t';
  };
  // A header block must not open with a continuation line.
  if (startsWithBlank()) {
    auto line = readHeaderLine(limit);
    if (!line) return fail(line.error());
    return fail("malformed MIME header initial line: " + *line);
  }
  // left shrinks with each header and bounds every line read, continuation lines included.
  std::int64_t left = limit;
  while (true) {
    auto first = readHeaderLine(left);
    if (!first) return fail(first.error());
    if (first->empty()) return header;
    std::string kv = std::move(*first);
    while (!kv.empty() && (kv.back() == ' ' || kv.back() == '\t')) kv.pop_back();
    // Folded continuation lines are joined with one space; blank continuation lines add nothing.
    while (startsWithBlank()) {
      auto more = readHeaderLine(left - static_cast<std::int64_t>(kv.size()));
      if (!more) return fail(more.error());
      std::string_view cont = trimBlanks(*more);
      if (cont.empty()) continue;
      kv.push_back(' ');
      kv.append(cont);
    }
    std::size_t colon = kv.find(':');
    // A colon at position 0 would leave the key empty.
    if (colon == std::string::npos || colon == 0) {
      return fail("malformed MIME header line: " + kv);
    }
    std::string_view key(kv.data(), colon);
    std::string_view value = std::string_view(kv).substr(colon + 1);
    bool valid = std::all_of(key.begin(), key.end(),
                             [](char c) { return isTokenByte(static_cast<unsigned char>(c)); }) &&
                 std::all_of(value.begin(), value.end(),
                             [](char c) { return isValueByte(static_cast<unsigned char>(c)); });
    if (!valid) return fail("malformed MIME header line: " + kv);
    if (--headerLines_ < 0) return fail(std::string(kErrTooLarge));
    value = skipBlanks(value);
    // The key is charged only on its first occurrence, the value every time. With left 1000,
    // "Content-Type: text/plain" costs 12 + 100 + 10, leaving 878.
    if (!header.has(key)) left -= static_cast<std::int64_t>(key.size()) + kHeaderKeyOverheadBytes;
    left -= static_cast<std::int64_t>(value.size());
    if (left < 0) return fail(std::string(kErrTooLarge));
    header.add(key, std::string(value));
  }
}

// +1: buf, which begins with prefix, holds a boundary (prefix then "--", a blank,
// CR, LF or the end of the body); -1: it does not; 0: more bytes are needed.
int FormReader::matchAfterPrefix(std::string_view buf, std::string_view prefix, bool readErr) const {
  // When the buffer ends right after the prefix, a failed or finished body counts as a boundary;
  // otherwise more bytes are needed.
  if (buf.size() == prefix.size()) return readErr ? +1 : 0;
  char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    // A single '-' at the end of the buffer.
    if (buf.size() == prefix.size() + 1) return readErr ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

// How many bytes at the front of buf are part content, and what follows them.
std::pair<std::size_t, FormReader::Scan> FormReader::scanUntilBoundary(std::string_view buf,
                                                                       bool readErr) const {
  // When no more body can come, bytes that might still start a delimiter end the part in failure;
  // otherwise the scan waits for more.
  const Scan atEnd = readErr ? Scan::kFail : Scan::kMore;
  if (partTotal_ == 0) {
    // A part that ends right after its headers, with no line break before the
    // delimiter.
    if (buf.starts_with(dashBoundary_)) {
      switch (matchAfterPrefix(buf, dashBoundary_, readErr)) {
        case -1: return {dashBoundary_.size(), Scan::kMore};
        case 0: return {0, Scan::kMore};
        default: return {0, Scan::kEnd};
      }
    }
    // The buffer is a prefix of "--b", so nothing can be decided yet.
    if (std::string_view(dashBoundary_).starts_with(buf)) return {0, atEnd};
  }
  if (std::size_t i = buf.find(nlDashBoundary_); i != std::string_view::npos) {
    switch (matchAfterPrefix(buf.substr(i), nlDashBoundary_, readErr)) {
      // Text that looks like a delimiter but is not one is content up to its end.
      case -1: return {i + nlDashBoundary_.size(), Scan::kMore};
      case 0: return {i, Scan::kMore};
      default: return {i, Scan::kEnd};
    }
  }
  // The whole buffer could be the start of the delimiter.
  if (std::string_view(nlDashBoundary_).starts_with(buf)) return {0, atEnd};
  // Everything before a possible start of the delimiter is content. Only the last
  // bytes, shorter than the delimiter, can hold such a start.
  std::size_t tail = std::min(buf.size(), nlDashBoundary_.size() - 1);
  std::size_t from = buf.size() - tail;
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] == nlDashBoundary_[0] && std::string_view(nlDashBoundary_).starts_with(buf.substr(i))) {
      return {i, Scan::kMore};
    }
  }
  // No delimiter can start here, so all bytes are content. When the body has failed, kFail is
  // returned with them, and the error surfaces once they are read.
  return {buf.size(), atEnd};
}

// Content of the current part; 0 at its end.
Result<std::size_t> FormReader::readPart(char* buf, std::size_t n) {
  auto ready = peekPart();
  if (!ready) return fail(ready.error());
  std::size_t k = std::min(n, ready->size());
  if (k > 0) std::memcpy(buf, ready->data(), k);
  consumePart(k);
  return k;
}

// The content of the current part that is in the buffer, without copying it;
// empty at its end. consumePart() takes what was used of it.
Result<std::string_view> FormReader::peekPart() {
  // Rescans only after the ready bytes were consumed; partReady_ and partState_ cache the result
  // of one scan.
  while (partReady_ == 0 && partState_ == Scan::kMore) {
    bool readErr = partErr_.has_value();
    auto [ready, state] = scanUntilBoundary(src_.buffered(), readErr);
    partReady_ = ready;
    partState_ = state;
    if (ready == 0 && state == Scan::kMore) {
      if (src_.full()) {
        // Cannot happen with a buffer longer than the delimiter; guards the loop.
        partErr_ = Error("multipart: boundary longer than buffer");
        partState_ = Scan::kFail;
      } else if (!src_.fill()) {
        // Recording partErr_ makes the next scan treat the end of the buffered data as final.
        partErr_ = src_.error() ? *src_.error() : Error("unexpected EOF");
      }
    }
  }
  if (partReady_ == 0) {
    if (partState_ == Scan::kEnd) return std::string_view();
    return fail(partErr_ ? *partErr_ : Error("unexpected EOF"));
  }
  return src_.buffered().substr(0, partReady_);
}

// partTotal_ growing disables the no-line-break check at the start of the part.
void FormReader::consumePart(std::size_t k) {
  src_.consume(k);
  partTotal_ += k;
  partReady_ -= k;
}

// Stops at the end of the part or at its first error. The error is dropped here, and nextPart then
// deals with whatever the body holds.
void FormReader::drainPart() {
  char buf[16 << 10];
  while (true) {
    auto k = readPart(buf, sizeof buf);
    if (!k || *k == 0) break;
  }
  inPart_ = false;
}

namespace {

// For the single header "Content-Type: text/plain", this is 400 + 12 + 10 + 200 = 622.
std::int64_t headerCost(const http::Headers& h) {
  std::int64_t size = kHeaderOverheadBytes;
  for (const auto& [k, v] : h.entries()) {
    size += static_cast<std::int64_t>(k.size() + v.size()) + kEntryOverheadBytes;
  }
  return size;
}

}  // namespace

Result<Form> FormReader::read(std::size_t maxMemory) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // maxMemory is clamped so that the additions below cannot overflow int64.
  std::int64_t fileAllowance =
      maxMemory >= static_cast<std::size_t>(kMax) ? kMax - 1 : static_cast<std::int64_t>(maxMemory);
  // The metadata allowance is added on top of the file allowance, saturating at the int64 maximum.
  std::int64_t budget = fileAllowance > kMax - kMetadataAllowanceBytes
                            ? kMax
                            : fileAllowance + kMetadataAllowanceBytes;
  // Every part counts toward kMaxParts, including unnamed parts that are skipped.
  int partsLeft = kMaxParts;
  Form form;
  std::vector<char> buf(kCopyBytes);

  while (true) {
    auto more = nextPart(budget);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (partsLeft-- <= 0) return fail(std::string(kErrTooLarge));

    std::string name;
    std::string filename;
    // If Content-Disposition does not parse, name stays empty and the part is skipped. name is
    // taken only from form-data dispositions; filename is taken from any disposition and is
    // reduced to its last path element.
    if (auto cd = parseMediaType(header_.value("Content-Disposition"))) {
      if (cd->type == "form-data") {
        if (auto it = cd->params.find("name"); it != cd->params.end()) name = it->second;
      }
      if (auto it = cd->params.find("filename"); it != cd->params.end() && !it->second.empty()) {
        filename = lastPathElement(it->second);
      }
    }
    // The skipped part's content is drained by the next nextPart call.
    if (name.empty()) continue;
    budget -= static_cast<std::int64_t>(name.size()) + kEntryOverheadBytes;
    if (budget < 0) return fail(std::string(kErrTooLarge));

    if (filename.empty()) {
      std::string value;
      // Reads at most budget + 1 bytes, so an overflow shows up without reading the rest. With
      // budget 10, it reads 11 bytes, leaves the loop, and budget becomes -1.
      while (static_cast<std::int64_t>(value.size()) <= budget) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()),
                                   budget + 1 - static_cast<std::int64_t>(value.size())));
        auto k = readPart(buf.data(), want);
        if (!k) return fail(k.error());
        if (*k == 0) break;
        value.append(buf.data(), *k);
      }
      budget -= static_cast<std::int64_t>(value.size());
      if (budget < 0) return fail(std::string(kErrTooLarge));
      form.values_.emplace_back(std::move(name), std::move(value));
      continue;
    }

    // A file part is charged for its headers and overheads before any of its content.
    budget -= headerCost(header_) + kEntryOverheadBytes + kFileOverheadBytes;
    if (budget < 0) return fail(std::string(kErrTooLarge));
    FilePart part;
    part.filename_ = std::move(filename);
    part.header_ = std::move(header_);
    // Held in memory while it fits in what is left of the allowance.
    std::int64_t held = 0;
    bool ended = false;
    // held can pass fileAllowance by at most one append; the part then spills.
    while (held <= fileAllowance) {
      auto ready = peekPart();
      if (!ready) return fail(ready.error());
      if (ready->empty()) {
        ended = true;
        break;
      }
      // Chunks are allocated at their full size once, filled in place.
      if (part.chunks_.empty() || part.chunks_.back().size() == kChunkBytes) {
        part.chunks_.emplace_back();
        part.chunks_.back().reserve(kChunkBytes);
      }
      std::string& chunk = part.chunks_.back();
      std::size_t k = std::min(ready->size(), kChunkBytes - chunk.size());
      chunk.append(ready->data(), k);
      consumePart(k);
      held += static_cast<std::int64_t>(k);
    }
    if (ended && held <= fileAllowance) {
      if (!part.chunks_.empty()) part.chunks_.back().shrink_to_fit();
      part.size_ = static_cast<std::uint64_t>(held);
      // Memory-held parts reduce both the file allowance and the budget; spilled parts reduce
      // neither.
      fileAllowance -= held;
      budget -= held;
    } else {
      // It does not fit: the whole part goes to the temporary file.
      if (!form.spill_) {
        auto spill = SpillFile::create();
        if (!spill) return fail(spill.error());
        form.spill_ = std::move(*spill);
      }
      // A raw pointer into the Form's own spill file.
      part.spill_ = form.spill_.get();
      part.spillOffset_ = form.spill_->size();
      for (std::string& chunk : part.chunks_) {
        if (auto ok = form.spill_->append(chunk.data(), chunk.size()); !ok) return fail(ok.error());
        // Swapping with an empty string frees the chunk's memory at once.
        std::string().swap(chunk);
      }
      part.chunks_.clear();
      // The rest of the part is streamed straight from the buffer to the file.
      while (!ended) {
        auto ready = peekPart();
        if (!ready) return fail(ready.error());
        if (ready->empty()) break;
        if (auto ok = form.spill_->append(ready->data(), ready->size()); !ok) return fail(ok.error());
        consumePart(ready->size());
      }
      part.size_ = form.spill_->size() - part.spillOffset_;
    }
    form.files_.emplace_back(std::move(name), std::move(part));
  }
  return form;
}

// Content-Type must parse as multipart/form-data and carry a boundary parameter. An empty boundary
// passes here, and nextPart then rejects it.
Result<std::string> multipartBoundary(const http::Request& r) {
  auto mt = parseMediaType(r.header.value("Content-Type"));
  if (!mt || mt->type != "multipart/form-data") return fail(std::string(kErrNotMultipart));
  auto it = mt->params.find("boundary");
  if (it == mt->params.end()) return fail(std::string(kErrMissingBoundary));
  return it->second;
}

namespace {

http::BodyReader& bodyOf(const http::Request& r) {
  static EmptyBody empty;
  return r.body != nullptr ? *r.body : empty;
}

}  // namespace

// The body is read in a single pass; on failure, the partial form is discarded.
Result<Form> readMultipartForm(const http::Request& r, std::size_t maxMemory) {
  auto boundary = multipartBoundary(r);
  if (!boundary) return fail(boundary.error());
  BodySource src(bodyOf(r), bufferBytesFor(*boundary));
  return FormReader(src, *boundary).read(maxMemory);
}

Result<Form> readMultipartFormWithRetry(const http::Request& r, std::size_t maxMemory) {
  auto boundary = multipartBoundary(r);
  if (!boundary) return fail(boundary.error());
  BodySource src(bodyOf(r), bufferBytesFor(*boundary));
  auto first = FormReader(src, *boundary).read(maxMemory);
  if (first) return first;
  // The second reader starts with partsRead_ at zero, so it skips lines, including the rest of any
  // part the first attempt stopped in, up to the next delimiter. Parts the first attempt had read
  // are not in this result.
  return FormReader(src, *boundary).read(kDefaultMaxMemoryBytes);
}

}  // namespace platform::form
