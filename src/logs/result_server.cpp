/*
 * Serves the results folder "out" under the URL prefix "/out/". serveResults checks the prefix and
 * cleans the path, then opens the target relative to a descriptor for "out". It redirects when a
 * trailing slash disagrees with whether the target is a folder, and otherwise hands a file to the
 * shared file reply code or a folder to serveFolder. serveFolder prefers an index.html inside the
 * folder and otherwise answers conditional requests itself. Then dirList reads, sorts and renders
 * the entries as HTML links built by listingLink.
 */
#include "logs/result_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/service_log.h"

namespace logs {
namespace {

using platform::fileserve::OpenFile;
using platform::http::Request;
using platform::http::ResponseWriter;

// Both the decoded and the raw request path must start with this, and its length is what
// serveResults strips to get the request path.
constexpr std::string_view kPrefix = "/out/";

// The last element of a slash-separated path, trailing slashes ignored.
std::string baseName(std::string_view p) {
  // An empty path gives "." and trailing slashes are dropped, but a lone "/" stays: "a/b//" trims
  // to "a/b", rfind finds the slash at index 1, and the result is "b".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Characters copied into a link unchanged; listingLink percent-encodes every other byte.
bool keptInLink(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@-_.~$&+,/:;=").find(static_cast<char>(c)) != std::string_view::npos;
}

struct Entry {
  std::string name;
  bool isDir = false;
};

}  // namespace

// The loop runs until i passes the end, so the element after the last slash is seen even when it
// is empty. Empty and "." elements are dropped, and each ".." pops one kept element but never goes
// below the root. For "/a/b/../c/." it keeps a and b, pops b, adds c, and gives "/a/c".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // No elements left, as for "/a/../..", means the root.
  return out.empty() ? "/" : out;
}

std::string listingLink(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::string_view first = name.substr(0, name.find('/'));
  // A first element holding ":" could be read as a URL scheme, so "./" goes in front: "c:d"
  // becomes "./c:d", while "ab/c:d" is left as it is.
  if (first.find(':') != std::string_view::npos) out = "./";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInLink(c)) {
      out += ch;
    } else {
      out += '%';
      // Each byte outside the kept set becomes "%" plus two upper-case hex digits, high nibble
      // first: a space gives "%20" and byte 0xFF gives "%FF".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void dirList(ResponseWriter& w, int dirfd, std::string_view shownPath) {
  std::vector<Entry> entries;
  // closedir also closes the descriptor fdopendir took, so a duplicate is listed and the caller's
  // dirfd stays open. The duplicate is closed by hand only when fdopendir fails.
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  int err = 0;
  if (d == nullptr) {
    err = errno;
    if (fd >= 0) ::close(fd);
  } else {
    ::rewinddir(d);
    while (true) {
      // readdir returns null both at the end and on error, and clearing errno first is what tells
      // the two apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        err = errno;
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // When d_type is unknown, fstatat without following links decides. A symlink to a folder is
      // therefore listed as a plain entry, and a failed stat counts as not a folder.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(n), isDir});
    }
    ::closedir(d);
  }
  // Any failure to open or read the folder discards what was collected and answers 500 after a
  // service log line.
  if (err != 0) {
    platform::serviceLog("http: error reading directory: " +
                         platform::sysError("readdirent", shownPath, err).text());
    platform::http::plainError(w, "Error reading directory", 500);
    return;
  }
  // Names compare by byte value, so "<" sorts before upper case, upper case before lower case, and
  // multi-byte UTF-8 names come last.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const Entry& e : entries) {
    // Folders get a trailing "/" in both link and text, so following the link reaches the folder
    // URL without a redirect.
    std::string name = e.isDir ? e.name + "/" : e.name;
    body += "<a href=\"";
    body += listingLink(name);
    body += "\">";
    body += platform::http::htmlEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.writeHeader(200);
  (void)w.write(body);
}

void serveFolder(ResponseWriter& w, const Request& r, OpenFile& dir, std::string_view shownPath) {
  // An index.html that opens as a file is sent in place of the listing.
  auto index = platform::fileserve::openFile(dir.fd.get(), "index.html");
  if (index) {
    if (!index->isDir()) {
      platform::fileserve::serveContent(w, r, "index.html", index->fd.get(),
                                        static_cast<std::uint64_t>(index->st.st_size),
                                        index->st.st_mtim);
      return;
    }
    // A folder named index.html is listed in place of its parent.
    dir = std::move(*index);
  }
  // The folder's own modification time decides both the 304 and Last-Modified; this is the
  // swapped-in index.html folder's time when that case applied.
  if (platform::fileserve::notModifiedSince(r, dir.st.st_mtim)) {
    platform::fileserve::writeNotModified(w);
    return;
  }
  platform::fileserve::setLastModified(w.header(), dir.st.st_mtim);
  dirList(w, dir.fd.get(), shownPath);
}

void serveResults(ResponseWriter& w, Request& r) {
  // Checking rawPath as well rejects requests whose escaped form only decodes to the prefix, such
  // as one with a percent-encoded prefix letter. An empty rawPath is not checked.
  if (!r.path.starts_with(kPrefix) || (!r.rawPath.empty() && !r.rawPath.starts_with(kPrefix))) {
    platform::http::plainError(w, "404 page not found", 404);
    return;
  }
  // The request path: what follows the prefix, with "/" in front.
  std::string upath = "/" + r.path.substr(kPrefix.size());
  // The cleaned name is what gets opened, while the uncleaned upath decides redirects:
  // "/out/sub/./inner.txt" opens "sub/inner.txt".
  std::string name = cleanPath(upath);
  // This runs before anything is opened, so "/out/index.html" redirects to "./" even when no such
  // file exists.
  if (upath.ends_with("/index.html")) {
    platform::fileserve::localRedirect(w, r, "./");
    return;
  }

  // "out" is opened relative to the current working directory on every request. A failure here,
  // such as the folder missing, is answered by replyOpenError.
  int out = ::open("out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out < 0) {
    platform::fileserve::replyOpenError(w, errno);
    return;
  }
  platform::fileserve::UniqueFd outFd(out);
  // name is rooted and clean: it holds no ".." and so stays inside "out".
  std::string rel = name == "/" ? "." : name.substr(1);
  auto f = platform::fileserve::openFile(out, rel);
  if (!f) {
    platform::fileserve::replyOpenError(w, f.error().errnum());
    return;
  }
  // A folder reached without a trailing slash goes to "name/", and a file reached with one goes to
  // "../name". A query string is kept on the redirect: "/out/sub?x" gives "sub/?x".
  bool slash = upath.ends_with('/');
  if (f->isDir() && !slash) {
    platform::fileserve::localRedirect(w, r, baseName(upath) + "/");
    return;
  }
  if (!f->isDir() && slash) {
    platform::fileserve::localRedirect(w, r, "../" + baseName(upath));
    return;
  }
  if (f->isDir()) {
    // shownPath is the folder as seen from the working directory, such as "out/sub", or plain
    // "out" for the top.
    serveFolder(w, r, *f, "out" + (name == "/" ? std::string() : name));
    return;
  }
  platform::fileserve::serveContent(w, r, baseName(name), f->fd.get(),
                                    static_cast<std::uint64_t>(f->st.st_size), f->st.st_mtim);
}

}  // namespace logs
