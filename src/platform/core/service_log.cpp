/*
 * Writes one timestamped line per call to standard error. A newline is appended only when missing,
 * so an empty text still yields a line holding just the stamp.
 */
#include "platform/core/service_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace platform {

void serviceLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  // The loop is needed because write may take only part of the line. EINTR retries, and any other
  // error drops the rest without reporting it.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace platform
