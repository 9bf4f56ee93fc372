/*
 * Exercises the file reply functions against real files. Each fixture test makes a private
 * temporary directory, writes the content there, opens it with openFile and passes the descriptor
 * and size to serveContent, then checks the recorded status, headers and body. One table of cases
 * covers conditional headers and byte ranges on a 20-byte "page.html". Separate tests cover
 * multipart ranges, empty files, a modification time at the epoch, the choice of content type,
 * unseekable input, open error replies, HTTP dates, and redirects that keep the raw query.
 */
#include "platform/fileserve/file_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace platform::fileserve {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::ResponseRecorder;

constexpr time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// One second before kMtimeText. It makes If-Modified-Since fail to match (200) and
// If-Unmodified-Since fail (412).
const std::string kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
// 20 bytes long, so every Content-Range in the table ends in "/20".
const std::string kContent = "0123456789abcdefghij";

class FileReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so after it succeeds tmpl names the directory
    // it created.
    char tmpl[] = "/tmp/kil-fileserve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory together with every file the test wrote into it.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes content to a file modified at kMtime (plus nsec) and serves it.
  ResponseRecorder serve(const Request& r, const std::string& name, const std::string& content,
                         timespec mtime = {kMtime, 250000000}, const char* presetType = nullptr) {
    // The default mtime carries 250000000 nanoseconds. The cases that expect equality with
    // kMtimeText therefore show that dates are compared at whole seconds.
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    // The file is reopened on every call, and its size comes from the status query rather than
    // from content.size().
    OpenFile f = openFile(AT_FDCWD, p.string()).value();
    ResponseRecorder w;
    // The type is set before serveContent runs, so the test can check that an existing
    // Content-Type is kept.
    if (presetType) w.header().set("Content-Type", presetType);
    // f owns the descriptor and closes it when serve returns, after serveContent has finished with
    // it.
    serveContent(w, r, name, f.fd.get(), static_cast<std::uint64_t>(f.st.st_size), mtime);
    return w;
  }

  fs::path dir_;
};

// Every request has the path "/f". Headers come from the map, so a case lists each header name at
// most once.
Request request(std::string method, std::map<std::string, std::string> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = "/f";
  for (auto& [k, v] : headers) r.header.set(k, v);
  return r;
}

// One row of the table. body is what the recorder captured, so HEAD rows expect "" even when
// headers announce a length.
struct Case {
  const char* what;
  std::string method;
  std::map<std::string, std::string> headers;
  int status;
  std::string body;
  std::string contentRange;  // "" when absent
};

TEST_F(FileReplyTest, ConditionalsAndRanges) {
  // The rows encode precedence. If-Match "*" overrides If-Unmodified-Since, and an entity tag in
  // If-None-Match suppresses If-Modified-Since. A 304 takes priority over Range. An If-Range date
  // must equal the modification time, or the full 200 is sent. "bytes=0-19,0-19" asks for 40 bytes
  // of a 20-byte file and gets a plain 200.
  const Case cases[] = {
      {"plain GET", "GET", {}, 200, kContent, ""},
      {"HEAD sends no body", "HEAD", {}, 200, "", ""},
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", kMtimeText}}, 304, "", ""},
      {"If-Modified-Since on HEAD", "HEAD", {{"If-Modified-Since", kMtimeText}}, 304, "", ""},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", kEarlier}}, 200, kContent, ""},
      {"If-Modified-Since ignored for POST", "POST", {{"If-Modified-Since", kMtimeText}}, 200,
       kContent, ""},
      {"If-Modified-Since unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, 200, kContent,
       ""},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-None-Match star PUT", "PUT", {{"If-None-Match", "*"}}, 412, "", ""},
      {"If-None-Match tag wins over If-Modified-Since", "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kMtimeText}}, 200, kContent, ""},
      {"If-Match tag fails", "GET", {{"If-Match", "\"abc\""}}, 412, "", ""},
      {"If-Match star", "GET", {{"If-Match", "\"a\", *"}}, 200, kContent, ""},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", kEarlier}}, 412, "", ""},
      {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", kMtimeText}}, 200, kContent,
       ""},
      {"If-Match star overrides If-Unmodified-Since", "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, 200, kContent, ""},
      {"first ten bytes", "GET", {{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/20"},
      {"suffix", "GET", {{"Range", "bytes=-5"}}, 206, "fghij", "bytes 15-19/20"},
      {"open end", "GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"end past size", "GET", {{"Range", "bytes= 5-100"}}, 206, kContent.substr(5),
       "bytes 5-19/20"},
      {"suffix longer than file", "GET", {{"Range", "bytes=-50"}}, 206, kContent,
       "bytes 0-19/20"},
      {"HEAD range", "HEAD", {{"Range", "bytes=0-9"}}, 206, "", "bytes 0-9/20"},
      {"no overlap", "GET", {{"Range", "bytes=5000-"}}, 416,
       "invalid range: failed to overlap\n", "bytes */20"},
      {"zero suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n",
       "bytes */20"},
      {"other unit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", ""},
      {"reversed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {"no dash", "GET", {{"Range", "bytes=5"}}, 416, "invalid range\n", ""},
      {"signed", "GET", {{"Range", "bytes=+1-2"}}, 416, "invalid range\n", ""},
      {"ranges sum past size", "GET", {{"Range", "bytes=0-19,0-19"}}, 200, kContent, ""},
      {"If-Range equal date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}}, 206,
       "01", "bytes 0-1/20"},
      {"If-Range other date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, 200,
       kContent, ""},
      {"If-Range entity tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200,
       kContent, ""},
      {"not modified beats range", "GET",
       {{"Range", "bytes=0-1"}, {"If-Modified-Since", kMtimeText}}, 304, "", ""},
  };
  // Every case rewrites the same "page.html" in the fixture directory before serving it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = serve(request(c.method, c.headers), "page.html", kContent);
    const auto& h = w.sentHeader();
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(h.value("Content-Range"), c.contentRange);
    // Last-Modified is expected on every status, including 304, 412 and 416.
    EXPECT_EQ(h.value("Last-Modified"), kMtimeText);
    EXPECT_FALSE(h.has("Etag"));
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(h.value("Accept-Ranges"), "bytes");
      // For HEAD the body is empty, so the length comes elsewhere. It is all 20 bytes on a 200,
      // and 10 on the only HEAD range row, "bytes=0-9". For GET it equals the recorded body size.
      std::size_t len = c.method == "HEAD" ? (c.status == 200 ? kContent.size() : 10) : c.body.size();
      EXPECT_EQ(h.value("Content-Length"), std::to_string(len));
      EXPECT_EQ(h.value("Content-Type"), "text/html; charset=utf-8");
    } else {
      // 304, 412 and 416 replies must carry neither Accept-Ranges nor Content-Length.
      EXPECT_FALSE(h.has("Accept-Ranges"));
      EXPECT_FALSE(h.has("Content-Length"));
    }
    if (c.status == 304) {
      EXPECT_FALSE(h.has("Content-Type"));
    }
    if (c.status == 416) {
      // A 416 sends a plain-text error body, not the file's HTML type.
      EXPECT_EQ(h.value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Two ranges produce a multipart body. Each part has a boundary line, its own Content-Range, the
// file's type, a blank line, the bytes and CRLF. A final boundary ends in "--". Content-Length
// measures that whole body, and no top-level Content-Range is sent.
TEST_F(FileReplyTest, MultipleRangesAsMultipart) {
  auto w = serve(request("GET", {{"Range", "bytes=0-1, 15-"}}), "page.html", kContent);
  const auto& h = w.sentHeader();
  ASSERT_EQ(w.status(), 206);
  std::string ctype = h.value("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  std::string b = ctype.substr(prefix.size());
  // The boundary must be at least 30 characters long.
  EXPECT_GE(b.size(), 30u);
  std::string expected = "--" + b +
                         "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/html; "
                         "charset=utf-8\r\n\r\n01\r\n--" +
                         b +
                         "\r\nContent-Range: bytes 15-19/20\r\nContent-Type: text/html; "
                         "charset=utf-8\r\n\r\nfghij\r\n--" +
                         b + "--\r\n";
  EXPECT_EQ(w.body(), expected);
  EXPECT_EQ(h.value("Content-Length"), std::to_string(expected.size()));
  EXPECT_FALSE(h.has("Content-Range"));

  // Each reply draws a new boundary.
  auto again = serve(request("GET", {{"Range", "bytes=0-1,3-4"}}), "page.html", kContent);
  // Content-Type holds only the prefix and the boundary, so a differing value means a different
  // boundary was drawn.
  EXPECT_NE(again.sentHeader().value("Content-Type"), ctype);
  // HEAD: the same length, no body.
  auto head = serve(request("HEAD", {{"Range", "bytes=0-1, 15-"}}), "page.html", kContent);
  // HEAD computes the same multipart length without sending any of it.
  EXPECT_EQ(head.sentHeader().value("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(head.body(), "");
}

// With a zero-length file, every Range value is ignored, even an unparsable one, and the reply is
// a 200 with length 0.
TEST_F(FileReplyTest, EmptyFileIgnoresRange) {
  for (const char* range : {"bytes=0-9", "bytes=5000-", "junk"}) {
    SCOPED_TRACE(range);
    auto w = serve(request("GET", {{"Range", range}}), "empty.log", "", {kMtime, 0},
                   "text/plain");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.sentHeader().value("Content-Length"), "0");
    EXPECT_EQ(w.sentHeader().value("Accept-Ranges"), "bytes");
    // The preset "text/plain" is sent unchanged, with no charset added.
    EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/plain");
  }
}

// With a real modification time, an If-Modified-Since of kMtimeText would give 304. Getting 200
// here shows that an mtime of {0, 0} disables that check and suppresses Last-Modified.
TEST_F(FileReplyTest, EpochTimeSendsNoLastModifiedAndSkipsDates) {
  auto w = serve(request("GET", {{"If-Modified-Since", kMtimeText}, {"If-Unmodified-Since",
                                                                      kEarlier}}),
                 "page.html", kContent, {0, 0});
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.sentHeader().has("Last-Modified"));
  EXPECT_EQ(w.body(), kContent);
}

TEST_F(FileReplyTest, ContentTypeChoice) {
  // A preset type stays; else the extension; else sniffing, after which the whole
  // file is still sent.
  EXPECT_EQ(serve(request("GET"), "a.html", kContent, {kMtime, 0}, "text/plain")
                .sentHeader()
                .value("Content-Type"),
            "text/plain");
  // ".PNG" is not a built-in key. It resolves through MimeTable's lower-case fallback.
  EXPECT_EQ(serve(request("GET"), "a.PNG", kContent).sentHeader().value("Content-Type"),
            "image/png");
  std::string big = "<html><body>" + std::string(1000, 'x') + "</body></html>";
  // "noext" has no extension, so the type must come from the content itself.
  auto html = serve(request("GET"), "noext", big);
  EXPECT_EQ(html.sentHeader().value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.body(), big);
  // The control bytes make the content look binary.
  auto bin = serve(request("GET"), "binary", std::string("ab\x01\x02", 4));
  EXPECT_EQ(bin.sentHeader().value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bin.body(), std::string("ab\x01\x02", 4));
}

// A pipe cannot seek. A name with no extension forces sniffing, and the read position cannot be
// rewound afterwards, so the reply is a 500.
TEST_F(FileReplyTest, SniffOnUnseekableInputFails) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The write end is closed right after writing, so reads from p[0] reach end of file after the 5
  // bytes.
  ASSERT_EQ(::write(p[1], "hello", 5), 5);
  ::close(p[1]);
  ResponseRecorder w;
  serveContent(w, request("GET"), "pipe", p[0], 5, {kMtime, 0});
  ::close(p[0]);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "seeker can't seek\n");
}

// openFile reports the errno of the failing call, and replyOpenError maps an errno to a status and
// a plain-text body.
TEST_F(FileReplyTest, OpenErrors) {
  auto missing = openFile(AT_FDCWD, (dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  std::ofstream(dir_ / "file") << "x";
  // "file" is a regular file, so treating it as a directory fails with ENOTDIR rather than ENOENT.
  EXPECT_EQ(openFile(AT_FDCWD, (dir_ / "file/below").string()).error().errnum(), ENOTDIR);
  // The 5-byte string has an embedded NUL, which openFile rejects with EINVAL.
  auto nul = openFile(AT_FDCWD, std::string("fi\0le", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().errnum(), EINVAL);

  struct Reply {
    int errnum, status;
    const char* body;
  };
  // Bodies end in a newline. Errno values not listed in the header's mapping, such as EIO, fall to
  // 500.
  for (Reply c : {Reply{ENOENT, 404, "404 page not found\n"}, Reply{ENOTDIR, 404, "404 page not found\n"},
                  Reply{EACCES, 403, "403 Forbidden\n"}, Reply{EPERM, 403, "403 Forbidden\n"},
                  Reply{EINVAL, 500, "500 Internal Server Error\n"},
                  Reply{EIO, 500, "500 Internal Server Error\n"}}) {
    ResponseRecorder w;
    replyOpenError(w, c.errnum);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The same instant written in the three accepted forms. Trailing text, an empty string and a
// trailing NUL are all rejected.
TEST(HttpDate, FormatsAndParses) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
  EXPECT_FALSE(parseHttpDate(""));
  EXPECT_FALSE(parseHttpDate(std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 31)));
}

// The redirect is a 301 with an empty body. "?" and the raw query are appended only when rawQuery
// is non-empty.
TEST(LocalRedirect, CarriesRawQuery) {
  Request r = request("GET");
  ResponseRecorder plain;
  localRedirect(plain, r, "./");
  EXPECT_EQ(plain.status(), 301);
  EXPECT_EQ(plain.sentHeader().value("Location"), "./");
  r.rawQuery = "a=1&b";
  ResponseRecorder q;
  localRedirect(q, r, "../x");
  EXPECT_EQ(q.sentHeader().value("Location"), "../x?a=1&b");
  EXPECT_EQ(q.body(), "");
}

}  // namespace
}  // namespace platform::fileserve
