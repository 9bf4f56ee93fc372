// Building blocks shared by the decompressors: a refillable input window over the
// compressed stream, and a base class that keeps a failure sticky.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/byte_source.h"

namespace platform::archive::detail {

inline constexpr std::size_t kInputBytes = 256 * 1024;
inline constexpr const char* kUnexpectedEof = "unexpected EOF";

// A window of compressed bytes read from inner.
class InputBuffer {
 public:
  explicit InputBuffer(std::unique_ptr<ByteSource> inner, std::size_t capacity = kInputBytes)
      : inner_(std::move(inner)), buf_(new char[capacity]), capacity_(capacity) {}

  const char* data() const { return buf_.get() + pos_; }
  std::size_t size() const { return end_ - pos_; }
  bool empty() const { return pos_ == end_; }
  // The inner stream has ended (what is left in the window is all there is).
  bool eof() const { return eof_; }
  // Whether any byte at all came from the inner stream.
  bool sawInput() const { return sawInput_; }
  void consume(std::size_t n) { pos_ += n; }

  // Reads more when the window is empty; false at the end of the stream.
  Result<bool> fill() {
    if (!empty()) return true;
    if (eof_) return false;
    pos_ = end_ = 0;
    auto got = inner_->read(buf_.get(), capacity_);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    sawInput_ = true;
    end_ = *got;
    return true;
  }

  // Makes at least n bytes (n <= capacity) visible unless the stream ends first;
  // returns how many are visible.
  Result<std::size_t> ensure(std::size_t n) {
    if (size() >= n || eof_) return size();
    if (pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, size());
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n && !eof_) {
      auto got = inner_->read(buf_.get() + end_, capacity_ - end_);
      if (!got) return fail(std::move(got.error()));
      if (*got == 0) eof_ = true;
      else sawInput_ = true;
      end_ += *got;
    }
    return size();
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::unique_ptr<char[]> buf_;  // not zeroed: only bytes read are ever looked at
  std::size_t capacity_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool sawInput_ = false;
};

// A decompressor: decode() fills as much of the output as it can and records the
// end of the stream or a failure. Bytes decoded before a failure are delivered
// first; the failure then repeats on every later read.
class Decoder : public ByteSource {
 public:
  Result<std::size_t> read(char* buf, std::size_t n) final {
    if (n == 0) return 0;
    if (!error_ && !done_) {
      std::size_t got = decode(buf, n);
      if (got > 0) return got;
    }
    if (error_) return fail(*error_);
    return 0;
  }

 protected:
  virtual std::size_t decode(char* buf, std::size_t n) = 0;
  void setError(std::string text) { error_.emplace(std::move(text)); }
  void setError(Error e) { error_.emplace(std::move(e)); }
  void setDone() { done_ = true; }
  bool stopped() const { return done_ || error_.has_value(); }

 private:
  std::optional<Error> error_;
  bool done_ = false;
};

}  // namespace platform::archive::detail
