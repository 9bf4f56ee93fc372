/*
 * Table tests of parseRequestTarget: targets that must be accepted, each with the path, rawPath
 * and query it must yield, then targets that must fail.
 */
#include "platform/http/request_target.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ParseRequestTarget, Table) {
  struct Case {
    const char* method;
    std::string target;
    const char* path;
    const char* rawPath;
    const char* query;
  } cases[] = {
      {"GET", "/", "/", "", ""},
      {"GET", "/upload?x=1", "/upload", "", "x=1"},
      {"GET", "/out/a%20b.tar.gz", "/out/a b.tar.gz", "", ""},
      {"GET", "/out/a%2Fb", "/out/a/b", "/out/a%2Fb", ""},
      {"GET", "/out/%41", "/out/A", "/out/%41", ""},
      {"GET", "/log/p?", "/log/p", "", ""},
      {"GET", "/a?b?c", "/a", "", "b?c"},
      {"GET", "http://example.test:8080/log/x?y", "/log/x", "", "y"},
      {"GET", "http://example.test", "", "", ""},
      {"CONNECT", "example.test:443", "", "", ""},
      {"GET", "*", "", "", ""},
      {"GET", "/nul%00byte", std::string("/nul\0byte", 9).c_str(), "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    auto res = parseRequestTarget(c.method, c.target, r);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(r.rawQuery, c.query) << c.target;
    // The NUL case is compared with a 9-byte string, because a path given as a C string would end
    // at the embedded NUL.
    if (c.target == "/nul%00byte") EXPECT_EQ(r.path, std::string("/nul\0byte", 9));
    else EXPECT_EQ(r.path, c.path) << c.target;
  }
}

TEST(ParseRequestTarget, RejectsMalformed) {
  for (std::string target : {"", "/a%", "/a%2", "/a%zz", "/%g0", "upload", "a:b", "/a\x01"}) {
    Request r;
    EXPECT_FALSE(parseRequestTarget("GET", target, r)) << target;
  }
}

}  // namespace
}  // namespace platform::http
