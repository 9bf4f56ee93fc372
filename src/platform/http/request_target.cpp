/*
 * Turns a request-target into Request fields: an absolute-form target is cut down to its path and
 * query, the query is split off at the first "?", and the path is percent-decoded. rawPath is kept
 * only when the escaping as sent differs from the standard escaping of the decoded path, so most
 * requests carry only path.
 */
#include "platform/http/request_target.h"

#include <cctype>

namespace platform::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%" needs two hex digits after it, or the whole path fails. "%2F" becomes "/" and "%00"
// becomes a NUL byte, and both stay in the result.
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return fail("invalid URL escape");
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid URL escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<void> parseRequestTarget(std::string_view method, std::string_view target, Request& r) {
  r.target = std::string(target);
  r.path.clear();
  // Cleared first so that escapedPath below encodes path instead of returning an old rawPath, and
  // so that a failed parse leaves these fields empty.
  r.rawPath.clear();
  r.rawQuery.clear();
  if (target.empty()) return fail("empty request target");
  if (hasControlByte(target)) return fail("invalid control character in URL");
  if (target == "*") return {};

  std::string_view rest = target;
  if (target.front() != '/') {
    // Only the first ":" counts: "a:b" has a valid scheme "a" but no "//" after it, so it is
    // rejected unless the method is CONNECT.
    auto colon = target.find(':');
    bool absolute = colon != std::string_view::npos && isScheme(target.substr(0, colon)) &&
                    target.substr(colon + 1).starts_with("//");
    if (absolute) {
      // scheme://authority/path?query: only the path and the query are kept.
      std::string_view afterAuthority = target.substr(colon + 3);
      auto end = afterAuthority.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : afterAuthority.substr(end);
    } else if (method == "CONNECT") {
      return {};  // authority form: host:port, no path
    } else {
      return fail("invalid URI for request");
    }
  }

  std::string_view rawPath = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    r.rawQuery = std::string(rest.substr(q + 1));
  }
  auto decoded = unescapePath(rawPath);
  if (!decoded) return fail(decoded.error());
  r.path = std::move(*decoded);
  // "/out/%41" decodes to "/out/A", whose standard escaping is "/out/A", so "/out/%41" is kept as
  // rawPath. "/out/a%20b" round-trips and leaves rawPath empty.
  if (r.escapedPath() != rawPath) r.rawPath = std::string(rawPath);
  return {};
}

}  // namespace platform::http
