// Multipart form reading on arbitrary bodies. The first byte picks the mode: even
// reads the rest as a body with a fixed boundary, odd takes the Content-Type
// from the first line and the body from the rest. It also sets how many bytes
// each read of the body returns, so boundaries fall anywhere.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/form/multipart.h"

namespace {

class SteppedBody : public platform::http::BodyReader {
 public:
  SteppedBody(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  platform::Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

void check(const platform::form::Form& form) {
  for (const auto& [name, value] : form.allValues()) {
    if (name.empty()) std::abort();
    (void)value;
  }
  for (std::string_view field : {"myFile", "f", "a"}) {
    const platform::form::FilePart* f = form.firstFile(field);
    if (f == nullptr) continue;
    if (f->filename().empty()) std::abort();
    char buf[4096];
    std::uint64_t total = 0;
    while (true) {
      auto k = f->readAt(buf, sizeof buf, total);
      if (!k) std::abort();
      if (*k == 0) break;
      total += *k;
    }
    if (total != f->size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string contentType = "multipart/form-data; boundary=xYz";
  if (mode & 1) {
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return 0;
    contentType.assign(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  const std::size_t step = 1 + (mode >> 1) % 64;
  // A tiny allowance sends most file parts through the temporary file.
  const std::size_t maxMemory = (mode & 0x80) ? 16 : 4096;

  platform::http::Request r;
  r.method = "POST";
  r.header.set("Content-Type", contentType);
  SteppedBody body(rest, step);
  r.body = &body;
  auto form = platform::form::readMultipartFormWithRetry(r, maxMemory);
  if (form) {
    check(*form);
  } else if (form.error().text().empty()) {
    std::abort();
  }
  return 0;
}
