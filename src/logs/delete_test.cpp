/*
 * Tests the "/delete" handler by building requests in memory, calling deleteHandler directly and
 * checking both the recorded reply and which planted files survive. The cases cover the method
 * switch, repeated and partly failing removals, the order in which body and query supply the name,
 * and names that must not reach outside "out".
 */
#include "logs/delete.h"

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
using platform::http::StringBody;

class DeleteTest : public testing::WorkDirTest {
 protected:
  // An empty contentType sends no Content-Type header at all, which the "no type not read" case
  // relies on.
  ResponseRecorder call(std::string method, std::string contentType = "", std::string body = "",
                        std::string query = "") {
    StringBody reader(std::move(body));
    Request r;
    r.method = std::move(method);
    r.path = "/delete";
    r.rawQuery = std::move(query);
    if (!contentType.empty()) r.header.set("Content-Type", contentType);
    // The body reader lives on this frame, which is enough because the handler is done with it
    // before call returns.
    r.body = &reader;
    ResponseRecorder w;
    deleteHandler(w, r);
    return w;
  }
  void makeProject(const std::string& name) {
    writeFile("out/" + name + ".tar.gz", "gz");
    writeFile("out/" + name + ".log", "log");
  }
  // symlink_status does not follow links, so a dangling link still counts as existing.
  static bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }
};

constexpr const char* kUrlencoded = "application/x-www-form-urlencoded";

TEST_F(DeleteTest, MethodsAndForm) {
  auto get = call("GET");
  EXPECT_EQ(get.status(), 200);
  // Pins the exact length of the form, so an edit to kDeleteForm must update this count too.
  EXPECT_EQ(get.body().size(), 245u);
  EXPECT_EQ(get.body(), kDeleteForm);
  EXPECT_TRUE(get.body().ends_with("</html>"));
  EXPECT_FALSE(get.sentHeader().has("Content-Type"));
  makeProject("demo");
  // Method matching is exact: lowercase "get" joins PUT, DELETE and HEAD in the branch that writes
  // no status, no body and deletes nothing.
  for (const char* m : {"get", "PUT", "DELETE", "HEAD"}) {
    auto w = call(m, kUrlencoded, "name=demo");
    EXPECT_FALSE(w.wroteHeader()) << m;
    EXPECT_EQ(w.body(), "") << m;
  }
  EXPECT_TRUE(exists("out/demo.log"));
}

TEST_F(DeleteTest, PostRemovesBothFilesAndRepeats) {
  makeProject("demo");
  makeProject("other");
  // The second POST finds both files gone and still answers 200 with the same text.
  for (int i = 0; i < 2; ++i) {
    auto w = call("POST", kUrlencoded, "name=demo");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "Deleted project demo");
    EXPECT_FALSE(w.sentHeader().has("Content-Type"));
  }
  EXPECT_FALSE(exists("out/demo.tar.gz"));
  EXPECT_FALSE(exists("out/demo.log"));
  EXPECT_TRUE(exists("out/other.tar.gz"));
  EXPECT_TRUE(exists("out/other.log"));
  EXPECT_TRUE(fs::is_directory("out"));
}

TEST_F(DeleteTest, FailedFirstRemovalStillTriesSecond) {
  // A non-empty folder at the archive path cannot be removed as one file, yet the log is still
  // removed and the reply still reports success.
  fs::create_directories("out/demo.tar.gz/inner");
  writeFile("out/demo.log", "log");
  auto w = call("POST", kUrlencoded, "name=demo");
  EXPECT_EQ(w.body(), "Deleted project demo");
  EXPECT_TRUE(fs::is_directory("out/demo.tar.gz"));
  EXPECT_FALSE(exists("out/demo.log"));
}

TEST_F(DeleteTest, WhereTheNameComesFrom) {
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nfrombody\r\n--B--\r\n";
  struct Case {
    const char* what;
    std::string contentType, body, query, expected;
  };
  // The files of each expected name are planted first, so a wrong pick leaves them in place. An
  // urlencoded body wins over the query, a multipart body counts only when the query has no name,
  // and the bad escape and the pair with a semicolon are dropped, leaving "ok%21", which decodes
  // to "ok!". "name=big&" is 9 bytes, so 10 MiB minus 9 filler bytes makes a body of exactly 10
  // MiB, which is read; a full 10 MiB of filler on top is not.
  const Case cases[] = {
      {"query with empty urlencoded body", kUrlencoded, "", "name=q", "q"},
      {"urlencoded body before query", kUrlencoded, "name=frombody", "name=q", "frombody"},
      {"content type parameters and case", "Application/X-WWW-Form-Urlencoded; charset=utf-8",
       "name=frombody", "", "frombody"},
      {"malformed pairs skipped", kUrlencoded, "name=%zz&x;y=1&name=ok%21", "", "ok!"},
      {"plus is a blank", kUrlencoded, "name=a+b", "", "a b"},
      {"multipart after query", "multipart/form-data; boundary=B", multipart, "name=q", "q"},
      {"multipart alone", "multipart/form-data; boundary=B", multipart, "", "frombody"},
      {"broken multipart leaves query", "multipart/form-data; boundary=B", "junk", "name=q", "q"},
      {"other type not read", "text/plain", "name=frombody", "name=q", "q"},
      {"no type not read", "", "name=frombody", "name=q", "q"},
      {"oversized body not used", kUrlencoded, "name=big&" + std::string(10 << 20, 'x'),
       "name=q", "q"},
      {"body of exactly 10 MiB used", kUrlencoded,
       "name=big&" + std::string((10 << 20) - 9, 'x'), "name=q", "big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeProject(c.expected);
    auto w = call("POST", c.contentType, c.body, c.query);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "Deleted project " + c.expected);
    EXPECT_FALSE(exists("out/" + c.expected + ".log"));
    EXPECT_FALSE(exists("out/" + c.expected + ".tar.gz"));
  }
}

TEST_F(DeleteTest, HostileNames) {
  // Files that a careless join or a truncated name would reach.
  fs::create_directories("sub/out");
  makeProject("x");
  writeFile("secret.tar.gz", "s");
  writeFile("secret.log", "s");
  writeFile("out/a", "a");
  // With name "." the join "out/" + "." + ".tar.gz" is "out/..tar.gz", and an empty name gives
  // "out/.tar.gz".
  writeFile("out/..tar.gz", "dots");
  writeFile("out/..log", "dots");
  writeFile("out/.tar.gz", "dot");
  writeFile("out/.log", "dot");
  struct Case {
    std::string body;
    int status;
  };
  // A missing or empty name, "." or "..", or one holding a slash gets 400. A NUL is accepted:
  // "Deleted project a\0b" is 16 + 3 = 19 bytes, and since "out/a" survives, the name was not cut
  // at the NUL.
  const Case cases[] = {
      {"", 400},          {"name=", 400},          {"other=x", 400},
      {"name=.", 400},    {"name=..", 400},        {"name=%2F", 400},
      {"name=a%2Fb", 400}, {"name=..%2Fsecret", 400}, {"name=sub%2F..%2Fx", 400},
      {"name=a%00b", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = call("POST", kUrlencoded, c.body);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(w.body(), "Invalid project name\n");
      EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(w.body(), std::string("Deleted project a\0b", 19));
    }
  }
  // Every planted file still exists, so no refused or NUL-bearing name removed anything.
  for (const char* p : {"out/x.tar.gz", "out/x.log", "secret.tar.gz", "secret.log", "out/a",
                        "out/..tar.gz", "out/..log", "out/.tar.gz", "out/.log"}) {
    EXPECT_TRUE(exists(p)) << p;
  }
}

}  // namespace
}  // namespace logs
