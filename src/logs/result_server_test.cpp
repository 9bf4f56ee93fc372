/*
 * Runs the results handler end to end inside a fresh working directory that holds an empty "out"
 * folder. Each request is built by outRequest, passed through serveResults into a
 * ResponseRecorder, and checked on status, body and headers. The cases cover exact listing markup
 * and link escaping, path cleaning, slash and index.html redirects, and files and errors including
 * paths that climb out of "out". They also cover the raw-path prefix rule, range downloads,
 * conditional folder requests, a missing results folder, and a listing failure that must be
 * logged.
 */
#include "logs/result_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "logs/test_dir.h"
#include "platform/http/recorder.h"

namespace logs {
namespace {

namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::ResponseRecorder;

// Only method, path and query are set; rawPath stays empty, which serveResults treats as nothing
// extra to check.
Request outRequest(std::string path, std::string rawQuery = "", std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  return r;
}

// get takes the request by value because serveResults needs a non-const Request.
class ResultServerTest : public testing::WorkDirTest {
 protected:
  ResponseRecorder get(Request r) {
    ResponseRecorder w;
    serveResults(w, r);
    return w;
  }
};

// Even the empty listing carries Last-Modified, because serveFolder sets it from the folder's time
// before listing.
TEST_F(ResultServerTest, ListingByteForByte) {
  auto empty = get(outRequest("/out/"));
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "<pre>\n</pre>\n");
  EXPECT_EQ(empty.sentHeader().value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(empty.sentHeader().has("Last-Modified"));

  writeFile("out/demo.tar.gz", "gz");
  writeFile("out/demo.log", "log");
  // "demo.log" lists before "demo.tar.gz" because 'l' sorts before 't'.
  EXPECT_EQ(get(outRequest("/out/")).body(),
            "<pre>\n<a href=\"demo.log\">demo.log</a>\n"
            "<a href=\"demo.tar.gz\">demo.tar.gz</a>\n</pre>\n");

  fs::remove("out/demo.log");
  fs::remove("out/demo.tar.gz");
  // Each name tests one escaping rule. Space, "#", "?", "%", quotes, "<", ">" and the non-ASCII
  // letter are percent-encoded in the link, while "&" and the kept punctuation are not. The shown
  // text is HTML-escaped, and names with ":" before any "/" get "./".
  for (const char* n : {"a b.log", "x#y", "q?.log", "<b>&c", "c:d", "Z\"'", "pct%", "é",
                        "ok@-_.~$&+,:;="}) {
    writeFile(fs::path("out") / n, "");
  }
  // The folder with ":" shows the trailing "/" and the "./" prefix together, while the symlink to
  // it is listed as a plain entry.
  fs::create_directory("out/e:f");
  fs::create_symlink("e:f", "out/link");
  // The expected order is byte order: "<" first, then "Z", then the lower-case names, with the
  // UTF-8 name last.
  EXPECT_EQ(get(outRequest("/out/")).body(),
            "<pre>\n"
            "<a href=\"%3Cb%3E&c\">&lt;b&gt;&amp;c</a>\n"
            "<a href=\"Z%22%27\">Z&#34;&#39;</a>\n"
            "<a href=\"a%20b.log\">a b.log</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"./e:f/\">e:f/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"./ok@-_.~$&+,:;=\">ok@-_.~$&amp;+,:;=</a>\n"
            "<a href=\"pct%25\">pct%</a>\n"
            "<a href=\"q%3F.log\">q?.log</a>\n"
            "<a href=\"x%23y\">x#y</a>\n"
            "<a href=\"%C3%A9\">é</a>\n"
            "</pre>\n");
}

// Only the first path element decides the "./" prefix, and a NUL byte or a byte above 0x7E is
// encoded like any other.
TEST_F(ResultServerTest, ListingLinkRules) {
  EXPECT_EQ(listingLink("a:b/c"), "./a:b/c");
  EXPECT_EQ(listingLink("ab/c:d"), "ab/c:d");
  EXPECT_EQ(listingLink(std::string("n\0l", 3)), "n%00l");
  EXPECT_EQ(listingLink("\x7f\xff"), "%7F%FF");
}

// The cases cover repeated and trailing slashes, "." elements, ".." at and above the root, and
// elements that contain dots without being "..".
TEST_F(ResultServerTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"/", "/"}, Case{"/a/b/", "/a/b"}, Case{"//a//./b", "/a/b"},
                 Case{"/../../a", "/a"}, Case{"/a/../..", "/"}, Case{"/a/b/../c/.", "/a/c"},
                 Case{"/..a/b..", "/..a/b.."}}) {
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  }
}

// "secret" sits beside "out", so a path that escaped the folder would show up as a 200 with its
// contents.
TEST_F(ResultServerTest, FilesRedirectsAndErrors) {
  writeFile("out/demo.log", "0123456789");
  fs::create_directories("out/sub");
  writeFile("out/sub/inner.txt", "inner");
  fs::create_directories("out/site");
  writeFile("out/site/index.html", "<p>site</p>");
  writeFile("secret", "outside");
  struct Case {
    std::string path, query;
    int status;
    std::string body, location;
  };
  // "/out/../secret" cleans to "/secret", which is then looked up inside "out" and missing, so it
  // answers 404. A path through a regular file also answers 404, and an embedded NUL is expected
  // to give 500.
  const Case cases[] = {
      {"/out/demo.log", "", 200, "0123456789", ""},
      {"/out/../secret", "", 404, "404 page not found\n", ""},
      {"/out/sub/../../secret", "", 404, "404 page not found\n", ""},
      {"/out/missing", "", 404, "404 page not found\n", ""},
      {"/out/demo.log/x", "", 404, "404 page not found\n", ""},
      {std::string("/out/demo\0.log", 14), "", 500, "500 Internal Server Error\n", ""},
      {"/out/demo.log/", "", 301, "", "../demo.log"},
      {"/out/demo.log/", "a=1", 301, "", "../demo.log?a=1"},
      {"/out/sub", "", 301, "", "sub/"},
      {"/out/sub", "x", 301, "", "sub/?x"},
      {"/out/index.html", "", 301, "", "./"},
      {"/out/sub/index.html", "k=v", 301, "", "./?k=v"},
      {"/out/sub/", "", 200, "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n", ""},
      {"/out/site/", "", 200, "<p>site</p>", ""},
      {"/out/sub/./inner.txt", "", 200, "inner", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = get(outRequest(c.path, c.query));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sentHeader().value("Location"), c.location);
    // Every error response is expected to be plain text.
    if (c.status >= 400) {
      EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(get(outRequest("/out/site/")).sentHeader().value("Content-Type"),
            "text/html; charset=utf-8");
}

// The decoded path is the same in both requests: an escape after the prefix is accepted, while an
// escaped prefix letter in rawPath still gets 404.
TEST_F(ResultServerTest, RawPathMustKeepPrefix) {
  writeFile("out/a b", "x");
  Request ok = outRequest("/out/a b");
  ok.rawPath = "/out/a%20b";
  EXPECT_EQ(get(ok).status(), 200);
  Request bad = outRequest("/out/a b");
  bad.rawPath = "/%6Fut/a%20b";
  auto w = get(bad);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

// Asking for bytes 0-4 of a 10-byte file returns "hello" with a matching Content-Range, showing
// that files go through serveContent.
TEST_F(ResultServerTest, DownloadUsesFileReply) {
  writeFile("out/demo.log", "hello log\n");
  Request r = outRequest("/out/demo.log");
  r.header.set("Range", "bytes=0-4");
  auto w = get(r);
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body(), "hello");
  EXPECT_EQ(w.sentHeader().value("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sentHeader().value("Content-Range"), "bytes 0-4/10");
  EXPECT_FALSE(w.sentHeader().value("Content-Type").empty());
}

// The folder's time is set to a fixed whole second. An equal If-Modified-Since gets 304 with no
// body or Content-Type, and one second earlier gets 200 with Last-Modified equal to the folder's
// time. A POST with the same condition still gets 200.
TEST_F(ResultServerTest, FolderNotModified) {
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "out", times, 0), 0);
  Request r = outRequest("/out/");
  r.header.set("If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT");
  auto w = get(r);
  EXPECT_EQ(w.status(), 304);
  EXPECT_EQ(w.body(), "");
  EXPECT_FALSE(w.sentHeader().has("Content-Type"));

  r.header.set("If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT");
  auto older = get(r);
  EXPECT_EQ(older.status(), 200);
  EXPECT_EQ(older.sentHeader().value("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  Request post = outRequest("/out/", "", "POST");
  post.header.set("If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(get(post).status(), 200);
}

// Without "out" the open in serveResults fails, and replyOpenError answers 404.
TEST_F(ResultServerTest, MissingResultsFolder) {
  fs::remove("out");
  auto w = get(outRequest("/out/"));
  EXPECT_EQ(w.status(), 404);
}

TEST_F(ResultServerTest, UnreadableFolderIsLoggedAnd500) {
  // A folder whose file descriptor cannot be listed: a regular file passed as one.
  writeFile("plain", "x");
  auto f = platform::fileserve::openFile(AT_FDCWD, "plain");
  ASSERT_TRUE(f);
  ::testing::internal::CaptureStderr();
  ResponseRecorder w;
  // dirList is called directly because serveResults never passes a file as a folder; the log line
  // must carry the system error text.
  dirList(w, f->fd.get(), "plain");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Error reading directory\n");
  EXPECT_NE(log.find("http: error reading directory: "), std::string::npos) << log;
  EXPECT_NE(log.find("not a directory"), std::string::npos) << log;
}

}  // namespace
}  // namespace logs
