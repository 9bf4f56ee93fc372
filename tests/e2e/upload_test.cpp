// The upload route through the service binary: page, refusals, a stored upload,
// and temporary files of large uploads gone when the request ends, also when the
// client goes away half-way. Needs KIL_SERVICE_BINARY, the path of the built
// service.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace kil::e2e {
namespace {

// "admin" with password "secret" under the salt "5a1t".
constexpr char kPassFile[] =
    "admin:356131742bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b:5a1t";
// The Basic credential that postHead and simple put on every request they build.
constexpr char kAuth[] = "Basic YWRtaW46c2VjcmV0";
constexpr std::string_view kBoundary = "e2eBoundary";

// Opens the single form part, field "myFile" with the given filename; the file's bytes follow
// directly after the blank line, and formTail closes the part.
std::string formHead(std::string_view filename) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The leading CRLF ends the file content, and the trailing "--" marks the boundary as the last
// one.
std::string formTail() { return "\r\n--" + std::string(kBoundary) + "--\r\n"; }

// Content-Length is taken as given, so callers must pass the exact byte count of everything they
// will send after these headers, including bytes they stream later.
std::string postHead(std::size_t length, std::string_view contentType) {
  return "POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kAuth) +
         "\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string multipartType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

class UploadE2E : public ::testing::Test {
 protected:
  // TMPDIR is pointed at tmp_ only while the service is spawned, so the child inherits it, and is
  // then put back so the test process's own environment is unchanged.
  void SetUp() override {
    std::ofstream(work_.path() / ".pass", std::ios::binary) << kPassFile;
    // The service's temporary files go to a folder of the test's own.
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    port_ = freePort();
    server_.emplace(KIL_SERVICE_BINARY, std::vector<std::string>{"--port=" + std::to_string(port_)},
                    work_.path(), logs_.path());
    // An unset TMPDIR is unset again rather than left as an empty value.
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1); else ::unsetenv("TMPDIR");
    // On failure the service's standard error is printed to show why it did not come up.
    ASSERT_TRUE(server_->waitForPort(port_)) << server_->stderrText();
  }

  // Builds the whole body in memory and returns nullopt when connecting or sending fails.
  std::optional<Response> post(std::string_view filename, std::string_view content) {
    std::string body = formHead(filename) + std::string(content) + formTail();
    Conn c(port_);
    if (!c.ok() || !c.send(postHead(body.size(), multipartType()) + body)) return std::nullopt;
    return c.read();
  }

  // Sends a bodiless request with no Content-Length; read is told when the method is HEAD, since
  // such a reply carries no body.
  std::optional<Response> simple(std::string_view method) {
    Conn c(port_);
    std::string req = std::string(method) + " /upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + kAuth +
                      "\r\n\r\n";
    if (!c.ok() || !c.send(req)) return std::nullopt;
    return c.read(method == "HEAD");
  }

  // Counts only entries whose names start with "multipart-"; other files in tmp_ are ignored.
  std::size_t tempFiles() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("multipart-")) ++n;
    }
    return n;
  }
  // Waits up to a few seconds for the count of temporary files to be zero (or not).
  bool waitForTempFiles(bool present) {
    // 500 polls 20 ms apart bound the wait at about ten seconds plus scan time.
    for (int i = 0; i < 500; ++i) {
      if ((tempFiles() > 0) == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir logs_;
  TempDir work_;
  TempDir tmp_;
  std::optional<std::string> oldTmp_;
  int port_ = 0;
  // Declared last, so it is destroyed before the folders above it are removed.
  std::optional<Process> server_;
};

TEST_F(UploadE2E, PageAndOtherMethods) {
  auto page = simple("GET");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body.size(), 426u);
  EXPECT_TRUE(page->body.starts_with("<!DOCTYPE html>\n"));
  EXPECT_TRUE(page->body.ends_with("</html>"));
  // Method names are case-sensitive, so "get" gets the same empty 200 reply as PUT and DELETE, not
  // the page.
  for (std::string_view method : {"PUT", "DELETE", "get"}) {
    auto r = simple(method);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, "") << method;
    EXPECT_FALSE(r->has("Content-Type")) << method;
  }
}

TEST_F(UploadE2E, Refusals) {
  {
    Conn c(port_);
    std::string body = "myFile=a.zip";
    ASSERT_TRUE(c.send(postHead(body.size(), "application/x-www-form-urlencoded") + body));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "request Content-Type isn't multipart/form-data\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A folder named after the file minus ".tar.gz" ("hello" for "hello.tar.gz") makes the upload
  // refused, and nothing is stored.
  std::filesystem::create_directory(work_.path() / "hello");
  auto taken = post("hello.tar.gz", "data");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 400);
  EXPECT_EQ(taken->body, "Project already exists\n");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "hello.tar.gz"));
}

TEST_F(UploadE2E, AcceptedUpload) {
  // The folder part of the filename is dropped, and the log name is the base name without
  // ".tar.gz", hence "/log/demo".
  auto r = post("dir/demo.tar.gz", "not really an archive");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html");
  EXPECT_EQ(r->header("Charset"), "utf-8");
  EXPECT_EQ(r->header("Logfile"), "/log/demo");
  EXPECT_EQ(r->body,
            "<center><h3>Successfully Uploaded File</h3><br><a href=\"/log/demo\">View Log</a></center>");
}

TEST_F(UploadE2E, LargeUploadGoesThroughATemporaryFile) {
  // 150u << 20 is 150 MiB.
  const std::size_t size = 150u << 20;
  std::string head = formHead("big.zip");
  std::string tail = formTail();
  Conn c(port_);
  // The headers declare the full length, but only the part head goes now; the content is streamed
  // below.
  ASSERT_TRUE(c.send(postHead(head.size() + size + tail.size(), multipartType()) + head));
  std::string block(1 << 20, 'b');
  // 150 sends of 1 MiB each, so sent ends at exactly 150 MiB.
  for (std::size_t sent = 0; sent < size; sent += block.size()) ASSERT_TRUE(c.send(block));
  ASSERT_TRUE(c.send(tail));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("Logfile"), "/log/big");
  EXPECT_TRUE(waitForTempFiles(/*present=*/false));
}

TEST_F(UploadE2E, ClientGoneMidUploadLeavesNoTemporaryFile) {
  const std::size_t size = 150u << 20;
  std::string head = formHead("gone.zip");
  {
    Conn c(port_);
    // Declares 100 bytes of tail but stops after 110 MiB of the 150 MiB content, so the request
    // never completes before the connection closes.
    ASSERT_TRUE(c.send(postHead(head.size() + size + 100, multipartType()) + head));
    std::string block(1 << 20, 'g');
    for (int i = 0; i < 110; ++i) ASSERT_TRUE(c.send(block));
    // Past the memory allowance: the upload is on its way into a temporary file.
    ASSERT_TRUE(waitForTempFiles(/*present=*/true));
  }
  // The temporary file must vanish once the connection closes at the end of the block above.
  EXPECT_TRUE(waitForTempFiles(/*present=*/false));
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "gone.zip"));
  // The service goes on serving.
  auto page = simple("GET");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

}  // namespace
}  // namespace kil::e2e
