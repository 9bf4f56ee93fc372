// Errors as values: the text that grows outward as each layer adds its context,
// and the system's error code, when there is one, to decide on.
//
// Every operation that can fail returns platform::Result<T>. A layer that passes an
// error on puts its own step in front with wrap("step"), which joins with ": ".
// Only the innermost layer names the object, through sysError().
//
// Error values are plain data; any thread may use its own copies.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::error_code code = {})
      : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  // The system's error code of the innermost failure, or an empty code.
  std::error_code code() const { return code_; }
  // errno value of code(), or 0 when the error did not come from the system.
  int errnum() const { return code_.category() == std::generic_category() ||
                                      code_.category() == std::system_category()
                                  ? code_.value()
                                  : 0; }

  // Puts "context: " in front of the text.
  Error& wrap(std::string_view context) & {
    text_.insert(0, std::string(context) + ": ");
    return *this;
  }
  Error&& wrap(std::string_view context) && {
    text_.insert(0, std::string(context) + ": ");
    return std::move(*this);
  }

 private:
  std::string text_;
  std::error_code code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, std::error_code code = {}) {
  return std::unexpected(Error(std::move(text), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The system's message for errnum in lower case: "no such file or directory".
std::string errnoText(int errnum);

// "op path: message", e.g. "open hello.zip: permission denied". The path is shown
// exactly as passed, NUL bytes included.
Error sysError(std::string_view op, std::string_view path, int errnum);

// The system's description of a signal in lower case: "killed", "segmentation fault".
std::string signalText(int signum);

}  // namespace platform
