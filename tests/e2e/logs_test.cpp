// Build logs, result downloads and deletion through the service binary: the live
// and persisted log of a real build, the listing of "out", ranges on a download,
// hostile paths, and deletion. Needs KIL_SERVICE_BINARY, the path of the built
// service, and the tar tool to make the uploaded archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "service_fixture.h"

namespace kil::e2e {
namespace {

// The multipart boundary that upload writes both into the Content-Type header and around the
// single form part, so the two always match.
constexpr std::string_view kBoundary = "logsE2eBoundary";

// Adds raw HTTP helpers to ServiceTest, which starts the service per test with work_ as its
// working folder; every request here opens its own connection and sends the kAuth credential.
class LogsE2E : public ServiceTest {
 protected:
  // Writes one request made of the request line, Host, Authorization and extraHeaders (each must
  // end in CRLF), then the body, and returns the parsed reply. Returns nullopt when the connection
  // or the send fails.
  std::optional<Response> request(std::string_view method, std::string_view target,
                                  std::string extraHeaders = "", std::string body = "") {
    Conn c(port_);
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: t\r\nAuthorization: " + kAuth + "\r\n" + extraHeaders;
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    if (!c.ok() || !c.send(req)) return std::nullopt;
    // For HEAD the reader is told not to wait for the body that Content-Length announces.
    return c.read(method == "HEAD");
  }

  // Uploads a tar.gz whose build.sh runs script; true when the upload was taken.
  bool upload(const std::string& project, const std::string& script) {
    // Sources and archives go under scratch_, not work_, so the check in waitForPersistedLog that
    // work_/<project> is gone cannot be fooled by the test's own files.
    std::filesystem::path src = scratch_.path() / project;
    std::filesystem::create_directories(src);
    std::ofstream(src / "build.sh") << script;
    std::string archive = (scratch_.path() / (project + ".tar.gz")).string();
    // The -C option makes build.sh the archive's only entry, at its top level.
    std::string cmd = "tar -czf '" + archive + "' -C '" + src.string() + "' build.sh";
    if (std::system(cmd.c_str()) != 0) return false;
    std::string data = readFile(archive);
    // A single file field named "myFile"; its filename carries the project name, and the tests
    // then address that build as "demo" or "broken".
    std::string body = "--" + std::string(kBoundary) +
                       "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"" + project +
                       ".tar.gz\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
                       "\r\n--" + std::string(kBoundary) + "--\r\n";
    auto r = request("POST", "/upload",
                     "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n",
                     body);
    // Only a 200 reply counts as taken; a failed connection or any other status gives false.
    return r && r->status == 200;
  }

  // Waits (bounded) until the persisted log exists.
  bool waitForPersistedLog(const std::string& project) {
    // Polls up to 1000 times at 20 ms (about 20 s). The log counts as final only once
    // out/<project>.log exists and the build folder work_/<project> is gone.
    for (int i = 0; i < 1000; ++i) {
      if (std::filesystem::exists(work_.path() / "out" / (project + ".log")) &&
          !std::filesystem::exists(work_.path() / project)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Holds sources, archives and the flag file, apart from the service's work_ and logs_ folders.
  TempDir scratch_;
};

TEST_F(LogsE2E, LiveLogThenPersistedLogListingDownloadAndDelete) {
  // The script waits for a flag file, so the live log can be read while it runs.
  std::string flag = (scratch_.path() / "go").string();
  // The script prints "started", then loops until the flag file exists, then prints "finished", so
  // the test decides when the build may end.
  ASSERT_TRUE(upload("demo", "echo started\nwhile [ ! -e '" + flag +
                                 "' ]; do sleep 0.05; done\necho finished\n"));
  std::optional<Response> live;
  // Polls up to 500 times at 20 ms. The Range asks for 2 bytes, but the loop waits for the whole
  // "started\n", and the checks below require a 200 rather than a 206, so the live log ignores the
  // range.
  for (int i = 0; i < 500; ++i) {
    live = request("GET", "/log/demo", "Range: bytes=0-1\r\n");
    if (live && live->body.find("started\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->header("Content-Type"), "text/plain");
  EXPECT_NE(live->body.find("started\n"), std::string::npos);
  EXPECT_FALSE(live->has("Last-Modified"));
  // Creating the flag ends the script's wait loop, so the build can finish and its log be
  // persisted.
  std::ofstream(flag) << "";

  ASSERT_TRUE(waitForPersistedLog("demo")) << server_->stderrText();
  std::string persisted = readFile(work_.path() / "out" / "demo.log");
  auto log = request("GET", "/log/demo");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
  EXPECT_EQ(log->body, persisted);
  EXPECT_NE(persisted.find("finished\n"), std::string::npos);
  EXPECT_EQ(log->header("Content-Type"), "text/plain");
  EXPECT_EQ(log->header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(log->has("Last-Modified"));

  // The range is inclusive: bytes=0-9 is 10 bytes, and Content-Range gives the full size, e.g.
  // "bytes 0-9/24" for a 24-byte log.
  auto part = request("GET", "/log/demo", "Range: bytes=0-9\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, persisted.substr(0, 10));
  EXPECT_EQ(part->header("Content-Range"), "bytes 0-9/" + std::to_string(persisted.size()));

  // Sending back the reply's own Last-Modified must give 304, because the file has not changed
  // since.
  auto notModified = request("GET", "/log/demo", "If-Modified-Since: " + log->header("Last-Modified") + "\r\n");
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);

  auto listing = request("GET", "/out/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->header("Content-Type"), "text/html; charset=utf-8");
  // The listing must match exactly: the log and the result archive, in this order, one link per
  // line inside pre.
  EXPECT_EQ(listing->body,
            "<pre>\n<a href=\"demo.log\">demo.log</a>\n<a href=\"demo.tar.gz\">demo.tar.gz</a>\n"
            "</pre>\n");

  std::string result = readFile(work_.path() / "out" / "demo.tar.gz");
  auto download = request("GET", "/out/demo.tar.gz");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, result);
  EXPECT_EQ(download->header("Content-Length"), std::to_string(result.size()));
  auto head = request("HEAD", "/out/demo.tar.gz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(result.size()));
  // A suffix range: bytes=-4 asks for the last 4 bytes of the file.
  auto tail = request("GET", "/out/demo.tar.gz", "Range: bytes=-4\r\n");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, result.substr(result.size() - 4));

  auto del = request("POST", "/delete", "Content-Type: application/x-www-form-urlencoded\r\n",
                     "name=demo");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, "Deleted project demo");
  EXPECT_EQ(del->header("Content-Type"), "text/plain; charset=utf-8");
  // Deletion removes both the persisted log and the result archive from out.
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "out" / "demo.log"));
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "out" / "demo.tar.gz"));
  auto gone = request("GET", "/log/demo");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "404 page not found\n");
}

TEST_F(LogsE2E, FailedBuildKeepsLiveLogAfterDelete) {
  // The build fails with exit status 3 right after one line of output.
  ASSERT_TRUE(upload("broken", "echo about to fail\nexit 3\n"));
  std::optional<Response> r;
  // Waits until the log shows the line and the build folder is gone, so the build has ended before
  // the delete.
  for (int i = 0; i < 500; ++i) {
    r = request("GET", "/log/broken");
    if (r && r->body.find("about to fail") != std::string::npos &&
        !std::filesystem::exists(work_.path() / "broken")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("about to fail"), std::string::npos);
  auto del = request("POST", "/delete?name=broken", "Content-Type: application/x-www-form-urlencoded\r\n");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "Deleted project broken");
  auto still = request("GET", "/log/broken");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  // The log is still served after the delete. It must be a prefix of the text read before the
  // delete, no longer than it.
  EXPECT_EQ(still->body, r->body.substr(0, still->body.size()));
}

TEST_F(LogsE2E, RoutesRefuseHostileRequests) {
  // A file outside out and outside any build, which no case below may serve or remove.
  std::ofstream(work_.path() / "secret.log") << "secret";
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string replyBody;
  };
  // Percent-encoded dots and slashes ("%2E%2E", "%2e%2e%2f") get a 301 instead of the file, while
  // an encoded backslash is refused with 400. A PUT to /delete gets 200 with an empty body.
  const Case cases[] = {
      {"GET", "/log/", "", "", 400, "No log name specified\n"},
      {"GET", "/log/nothing", "", "", 404, "404 page not found\n"},
      {"GET", "/log/%2E%2E/secret", "", "", 301, ""},
      {"GET", "/log/..%5Csecret", "", "", 400, "invalid URL path\n"},
      {"GET", "/out/missing", "", "", 404, "404 page not found\n"},
      {"GET", "/out/%2e%2e%2fsecret.log", "", "", 301, ""},
      {"GET", "/out/index.html?x=1", "", "", 301, ""},
      {"POST", "/delete", "Content-Type: application/x-www-form-urlencoded\r\n", "name=..%2Fsecret",
       400, "Invalid project name\n"},
      {"POST", "/delete", "Content-Type: application/x-www-form-urlencoded\r\n", "name=", 400,
       "Invalid project name\n"},
      {"PUT", "/delete", "", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Redirect bodies are not compared; only their status is checked.
    if (c.status != 301) {
      EXPECT_EQ(r->body, c.replyBody);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "secret.log"));
  auto form = request("GET", "/delete");
  ASSERT_TRUE(form);
  // GET /delete answers with an HTML page; only its length of 245 bytes is checked, not its text.
  EXPECT_EQ(form->body.size(), 245u);
  EXPECT_EQ(form->header("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace kil::e2e
