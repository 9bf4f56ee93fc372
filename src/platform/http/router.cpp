/*
 * Routes a request by path. serve answers "*" targets itself, redirects paths that are unclean or
 * that match only with a trailing slash, and otherwise calls the exact or longest subtree handler
 * or sends a plain 404. Each redirect's Location is built from the cleaned path and the raw query.
 */
#include "platform/http/router.h"

#include <fmt/format.h>

namespace platform::http {
namespace {

// Only redirect statuses have a text here; any other status gives the redirect body an empty link
// text.
const char* statusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

// "/a/b" with query q as a URL: the path escaped, then "?q" when q is not empty.
std::string pathWithQuery(std::string_view path, std::string_view query) {
  // A fresh Request has an empty rawPath, so escapedPath percent-encodes path. The query is
  // appended as it stands.
  Request tmp;
  tmp.path = std::string(path);
  std::string out = tmp.escapedPath();
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

// Lexical clean of an absolute path: "//a/./b/../c" -> "/a/c". Trailing "/" dropped
// except for the root.
std::string cleanAbsolute(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    // Only exact "." and ".." are special, so "..." and "..b" stay as names. A ".." at the root is
    // dropped: "/../../x" becomes "/x".
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path.front() != '/') p = "/";
  p += path;
  std::string np = cleanAbsolute(p);
  // cleanAbsolute drops the trailing "/", so it is put back here: "/a/b/../" becomes "/a" and then
  // "/a/", while "/.." stays "/".
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  std::string url(target);
  // Keep the target clean (a trailing "/" stays), as every target here is a path.
  std::string query;
  if (auto q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  if (url.empty() || url.front() != '/') url.insert(0, "/");
  // Taken before cleaning, which would drop it: "/out/?a=1" splits into "/out/" and "?a=1", cleans
  // to "/out", and is rebuilt as "/out/?a=1".
  bool trailing = url.back() == '/';
  url = cleanAbsolute(url);
  if (trailing && url.back() != '/') url += '/';
  url += query;

  // Checked before Location is set. A handler that chose its own type gets neither the HTML type
  // nor the body.
  bool hadType = w.header().has("Content-Type");
  w.header().set("Location", url);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    (void)w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(status)));
  }
}

void Router::handle(std::string pattern, Handler handler) {
  // A pattern that is already known keeps its place and only takes the new handler, so no pattern
  // appears twice.
  for (auto& [p, h] : routes_) {
    if (p == pattern) {
      h = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const Handler* Router::match(std::string_view path) const {
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [p, h] : routes_) {
    if (p == path) return &h;
    // The longest prefix wins whatever the order of registration: "/out/deep/x" picks "/out/deep/"
    // (10 bytes) over "/out/" (5).
    if (!p.empty() && p.back() == '/' && path.starts_with(p) && p.size() > bestLen) {
      best = &h;
      bestLen = p.size();
    }
  }
  return best;
}

bool Router::redirectsToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  bool exact = false;
  bool withSlash = false;
  for (const auto& [p, h] : routes_) {
    if (p == path) exact = true;
    if (p.size() == path.size() + 1 && p.back() == '/' && p.starts_with(path)) withSlash = true;
  }
  // An exact route for the bare path takes precedence: "/out" redirects only when "/out/" is
  // registered and "/out" is not.
  return !exact && withSlash;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1)) {
      w.header().set("Connection", "close");
    }
    w.writeHeader(400);
    return;
  }
  // CONNECT paths are used as sent; every other path is cleaned first.
  bool isConnect = r.method == "CONNECT";
  std::string path = isConnect ? r.path : cleanPath(r.path);
  // Checked on the cleaned path first, so "/a b/../log" goes straight to "/log/" in one redirect
  // instead of two.
  if (redirectsToSlash(path)) {
    redirect(w, r, pathWithQuery(path + "/", r.rawQuery), 301);
    return;
  }
  if (!isConnect && path != r.path) {
    redirect(w, r, pathWithQuery(path, r.rawQuery), 301);
    return;
  }
  if (const Handler* h = match(path)) {
    (*h)(w, r);
    return;
  }
  plainError(w, "404 page not found", 404);
}

}  // namespace platform::http
