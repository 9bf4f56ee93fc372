/*
 * Implements two byte sources, one over a file descriptor and one over an in-memory string. Also
 * implements readFull, which loops over any source until the buffer is full or the stream ends.
 */
#include "platform/archive/byte_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::archive {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // A read interrupted by a signal is retried. Any other failure becomes an error carrying the
  // errno text, and 0 passes through as the end of the stream.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      int e = errno;
      return fail("read: " + errnoText(e), std::error_code(e, std::generic_category()));
    }
  }

 private:
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // pos_ never passes the data size, so once everything has been returned k is 0, which callers
    // take as the end.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> fileSource(int fd) { return std::make_unique<FileSource>(fd); }

std::unique_ptr<ByteSource> memorySource(std::string data) {
  return std::make_unique<MemorySource>(std::move(data));
}

Result<std::size_t> readFull(ByteSource& src, char* buf, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    auto got = src.read(buf + have, n - have);
    if (!got) return fail(std::move(got.error()));
    // A short count from read is not the end; only 0 stops before n bytes are in.
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

}  // namespace platform::archive
