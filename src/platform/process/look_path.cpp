/*
 * Resolves a bare program name against a PATH value. lookPath walks the ":"-separated entries in
 * order, joins each with the name, normalizes the result with cleanPath and asks an
 * ExecutableProbe about it, returning the first candidate accepted. The one-argument form supplies
 * the process's PATH and isExecutableFile, which checks the real file system. Errors pass the name
 * through quoted so that every byte stays visible on one line.
 */
#include "platform/process/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform::process {
namespace {

// The program name as shown in lookup errors: in double quotes, with quotes,
// backslashes and unprintable bytes escaped so the error stays one line.
std::string quoted(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // For example, the name a"b followed by a newline becomes "a\"b\x0a", with the surrounding
  // quotes.
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUps = 0;  // ".." elements kept at the start of a relative path
  std::size_t pos = 0;
  // "<=" lets the element after the last "/" be read. A trailing "/" yields an empty element,
  // which is skipped.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes only an element it can cancel. ".." elements already kept at the front
      // stay, so "a/b/../../.." ends as "..". After the root a ".." is dropped, so "/../a" gives
      // "/a".
      if (parts.size() > leadingUps) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leadingUps;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool isExecutableFile(const std::string& candidate) {
  // c_str() would end the name at the NUL and test a shorter, different path.
  if (candidate.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  // stat has followed symbolic links, so a link to an executable file passes. eaccess checks
  // against the effective user and group.
  return ::eaccess(candidate.c_str(), X_OK) == 0;
}

Result<std::string> lookPath(std::string_view name, std::string_view pathValue,
                             const ExecutableProbe& probe) {
  if (!pathValue.empty()) {
    std::size_t pos = 0;
    // "<=" again, so a trailing ":" yields a final empty entry.
    while (pos <= pathValue.size()) {
      std::size_t end = pathValue.find(':', pos);
      if (end == std::string_view::npos) end = pathValue.size();
      std::string_view entry = pathValue.substr(pos, end - pos);
      pos = end + 1;
      // "." plus "/sh" cleans to plain "sh", so a candidate from an empty entry has no leading
      // "/".
      if (entry.empty()) entry = ".";
      std::string candidate = cleanPath(std::string(entry) + "/" + std::string(name));
      if (!probe(candidate)) continue;
      // Only the winner is checked, so a relative entry the probe rejects is simply skipped.
      // cleanPath never returns an empty string, so front() is defined.
      if (candidate.front() != '/') {
        return fail("exec: " + quoted(name) +
                    ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
  }
  return fail("exec: " + quoted(name) + ": executable file not found in $PATH");
}

Result<std::string> lookPath(std::string_view name) {
  const char* value = std::getenv("PATH");
  return lookPath(name, value == nullptr ? std::string_view() : std::string_view(value),
                  isExecutableFile);
}

}  // namespace platform::process
