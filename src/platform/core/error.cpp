/*
 * Builds the lower-case system messages that Error values carry. errnoText turns an errno into
 * text, sysError joins op, path and that text and keeps the errno, and signalText does the same
 * for signal numbers.
 */
#include "platform/core/error.h"

#include <cctype>
#include <cstring>

namespace platform {
namespace {

std::string lower(std::string s) {
  // Each byte goes through unsigned char, because passing a negative char to tolower is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return lower(msg);
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  // Using the generic category makes Error::errnum() give back errnum.
  return Error(std::move(text), std::error_code(errnum, std::generic_category()));
}

std::string signalText(int signum) {
  const char* d = sigdescr_np(signum);
  if (d == nullptr) return "signal " + std::to_string(signum);
  return lower(d);
}

}  // namespace platform
