// Search-path lookup and lexical path cleaning over arbitrary PATH values.
// Checks: cleaning is idempotent and yields no empty, "." or ".." element where
// none may stay; a winner is absolute, was probed and is the first accepted
// candidate; every failure is one of the two lookup errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/look_path.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkClean(std::string_view in) {
  using platform::process::cleanPath;
  const std::string out = cleanPath(in);
  check(!out.empty());
  check(cleanPath(out) == out);
  check((!in.empty() && in.front() == '/') == (out.front() == '/'));
  check(out.find("//") == std::string::npos);
  check(out == "/" || out.back() != '/');
  // "." survives only as the whole result; ".." only as leading elements of a
  // relative path.
  std::size_t pos = out.front() == '/' ? 1 : 0;
  bool leading = out.front() != '/';
  while (pos < out.size()) {
    std::size_t end = out.find('/', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view part = std::string_view(out).substr(pos, end - pos);
    check(!part.empty());
    check(part != "." || out == ".");
    if (part == "..") {
      check(leading);
    } else {
      leading = false;
    }
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks which candidates the probe accepts.
  const std::uint8_t pick = data[0];
  const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  checkClean(path);

  std::vector<std::string> probed;
  auto probe = [&](const std::string& candidate) {
    probed.push_back(candidate);
    return (candidate.size() + pick) % 7 == 0;
  };
  auto got = platform::process::lookPath("sh", path, probe);
  if (got) {
    check(!probed.empty() && probed.back() == *got);
    check(got->front() == '/');
  } else {
    const std::string& e = got.error().text();
    check(e == "exec: \"sh\": executable file not found in $PATH" ||
          e == "exec: \"sh\": cannot run executable found relative to current directory");
    if (e.find("relative") != std::string::npos) check(probed.back().front() != '/');
  }
  for (const std::string& c : probed) {
    check(c.ends_with("sh"));
    checkClean(c);
  }
  return 0;
}
