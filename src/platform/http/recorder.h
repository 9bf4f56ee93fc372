// A ResponseWriter that keeps the reply in memory, for unit tests of handlers.
#pragma once

#include <unistd.h>

#include <string>

#include "platform/http/message.h"

namespace platform::http {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
    sentHeader_ = header_;
  }
  Result<void> write(std::string_view data) override {
    writeHeader(200);
    body_.append(data);
    return {};
  }
  Result<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    writeHeader(200);
    char buf[65536];
    while (length > 0) {
      std::size_t want = length < sizeof buf ? static_cast<std::size_t>(length) : sizeof buf;
      ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
      if (n <= 0) return fail("short file");
      body_.append(buf, static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // 200 when the handler wrote nothing, as the server would answer.
  int status() const { return wroteHeader_ ? status_ : 200; }
  bool wroteHeader() const { return wroteHeader_; }
  // The headers as they stood when the status was sent (or now, if never sent).
  const Headers& sentHeader() const { return wroteHeader_ ? sentHeader_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_;
  Headers sentHeader_;
  bool wroteHeader_ = false;
  int status_ = 200;
  std::string body_;
};

// A BodyReader over a string, for tests.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace platform::http
