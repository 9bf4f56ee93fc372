// Reading of multipart/form-data request bodies (RFC 7578) into a Form: the plain
// values and the file parts of each field.
//
// The body is read as a stream. File content is held in memory while it fits in
// what is left of the caller's allowance; a file part that does not fit goes
// whole into one temporary file of the form ("multipart-*" in $TMPDIR, else
// /tmp), which the Form removes when it is destroyed. A failed read removes
// whatever it wrote. Field names, plain values and part headers may use what file
// content leaves of the allowance plus a further 10 MiB; a form may hold at most
// 1000 parts. A Form belongs to one request and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/message.h"

namespace platform::form {

inline constexpr std::size_t kDefaultMaxMemoryBytes = 32u << 20;  // 32 MiB
inline constexpr std::int64_t kMetadataAllowanceBytes = 10 << 20;  // 10 MiB
inline constexpr int kMaxParts = 1000;

// The error texts callers decide on or show.
inline constexpr std::string_view kErrNotMultipart = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kErrMissingBoundary = "no multipart boundary param in Content-Type";
inline constexpr std::string_view kErrEmptyBoundary = "multipart: boundary is empty";
inline constexpr std::string_view kErrTooLarge = "multipart: message too large";
inline constexpr std::string_view kErrNoSuchFile = "http: no such file";

class Form;

// The temporary file that holds a form's large file parts, removed with it.
class SpillFile;

// One file part: its name (already reduced to its last path element), its part
// headers and its content, in memory or in the form's temporary file. Valid
// while its Form lives.
class FilePart {
 public:
  const std::string& filename() const { return filename_; }
  const http::Headers& header() const { return header_; }
  std::uint64_t size() const { return size_; }
  bool inMemory() const { return spill_ == nullptr; }

  // Copies up to n bytes of the content from offset into buf; 0 at the end.
  // Error: "read <temporary file>: <reason>".
  Result<std::size_t> readAt(char* buf, std::size_t n, std::uint64_t offset) const;

  // Writes the whole content to fd at its current position, streaming (the
  // kernel copies from the temporary file where it can). Errors: "write
  // <fdName>: <reason>", "read <temporary file>: <reason>".
  Result<void> copyTo(int fd, std::string_view fdName) const;

 private:
  friend class FormReader;
  std::string filename_;
  http::Headers header_;
  std::uint64_t size_ = 0;
  std::vector<std::string> chunks_;  // the content when in memory
  const SpillFile* spill_ = nullptr;
  std::uint64_t spillOffset_ = 0;
};

class Form {
 public:
  Form();
  ~Form();
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;

  // The plain values of name, in the order of the body.
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& allValues() const { return values_; }
  // The first file part of name, or null.
  const FilePart* firstFile(std::string_view name) const;
  std::size_t fileCount() const { return files_.size(); }

 private:
  friend class FormReader;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::pair<std::string, FilePart>> files_;
  std::unique_ptr<SpillFile> spill_;
};

// Checks the request's "Content-Type": "multipart/form-data" in any letter case,
// with a "boundary" parameter, which it returns (perhaps empty). Errors:
// kErrNotMultipart (absent, malformed or another type), kErrMissingBoundary.
Result<std::string> multipartBoundary(const http::Request& r);

// Reads the request body as a multipart form with maxMemory bytes of file
// content allowed in memory. Errors: those of multipartBoundary;
// kErrEmptyBoundary; "multipart: NextPart: EOF" for a body that ends before the
// closing boundary line ("multipart: NextPart: <error>" when the body cannot be
// read); kErrTooLarge over a limit; "unexpected EOF" for a body that ends inside
// a part; "malformed MIME header line: <line>"; the temporary file's "open",
// "write" and "read" errors; the body reader's errors.
Result<Form> readMultipartForm(const http::Request& r, std::size_t maxMemory);

// Reads the form a handler takes a file from: a first attempt with maxMemory;
// when it fails, one more attempt reads a form from where the first stopped, with
// kDefaultMaxMemoryBytes, and its outcome is returned. So after kErrTooLarge the
// caller sees what the rest of the body holds.
Result<Form> readMultipartFormWithRetry(const http::Request& r, std::size_t maxMemory);

}  // namespace platform::form
