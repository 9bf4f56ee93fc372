/*
 * Tests cleanPath and canonicalHeaderKey with tables, and tests Router through a fixture whose
 * five routes write their own pattern and the request path, so each body shows which handler ran.
 * The fixture's serve builds the Request directly from the target without parseRequestTarget, so
 * the path is not decoded. A ResponseRecorder captures the status, the headers as sent and the
 * body.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace platform::http {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"//upload", "/upload"},
      {"/a//b///c", "/a/b/c"},
      {"/./a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/log/../upload", "/upload"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/./", "/a/"},
      {"/...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
  };
  // Cases such as "/..." and "/a/..b/c" check that only exact "." and ".." elements are resolved.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "path " << c.in;
}

// "bad name" holds a blank and so comes back unchanged; "a-" ends in a hyphen with no letter after
// it.
TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"logfile", "Logfile"},
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"www-authenticate", "Www-Authenticate"},
      {"a-", "A-"},
      {"bad name", "bad name"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

// Routes like the service's, each handler naming itself in the body.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "/out/" and "/out/deep/" overlap so the longest-prefix choice can be tested. p is captured
    // by value, so each handler names its own pattern.
    for (std::string p : {"/log/", "/upload", "/out/", "/delete", "/out/deep/"}) {
      router_.handle(p, [p](ResponseWriter& w, Request& r) {
        (void)w.write("route " + p + " path " + r.path);
      });
    }
  }

  ResponseRecorder serve(std::string method, std::string target, int minor = 1) {
    Request r;
    r.method = std::move(method);
    r.versionMinor = minor;
    r.target = target;
    // Everything before the first "?" becomes the path as sent, so "/a b/../log" reaches the
    // router with a literal blank and still unclean.
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    ResponseRecorder w;
    router_.serve(w, r);
    return w;
  }

  Router router_;
};

// "/upload?x=1" shows that the handler sees the path without the query, and "/out/deep/" is
// matched as an exact pattern.
TEST_F(RouterTest, ChoosesExactThenLongestSubtree) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/upload", "route /upload path /upload"},
      {"/upload?x=1", "route /upload path /upload"},
      {"/log/", "route /log/ path /log/"},
      {"/log/proj", "route /log/ path /log/proj"},
      {"/out/a/b.tar.gz", "route /out/ path /out/a/b.tar.gz"},
      {"/out/deep/x", "route /out/deep/ path /out/deep/x"},
      {"/out/deep/", "route /out/deep/ path /out/deep/"},
      {"/delete", "route /delete path /delete"},
  };
  for (const auto& c : cases) {
    auto w = serve("GET", c.target);
    EXPECT_EQ(w.status(), 200) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

TEST_F(RouterTest, UnknownPathsGetPlainNotFound) {
  // None of these has a route: "/" has no root pattern, "/upload/" is not the exact pattern and
  // gets no slash redirect because it already ends in "/", and "/lo" differs from "/log/" by more
  // than a slash.
  for (const char* target : {"/", "/upload/", "/uploadx", "/deletex/", "/lo", "/nothing/here"}) {
    auto w = serve("GET", target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), "404 page not found\n") << target;
    EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader().value("X-Content-Type-Options"), "nosniff");
  }
}

// "upload" gains a leading slash, "/a b/../log" cleans to "/log" and then redirects once to
// "/log/", and "POST /x/../a b" gets "/a%20b" escaped again. Only GET and HEAD get the HTML type,
// and only GET gets a body.
TEST_F(RouterTest, Redirects) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/log", "/log/"},
      {"GET", "/out", "/out/"},
      {"GET", "/out?a=1&b=<2>", "/out/?a=1&b=<2>"},
      {"GET", "/out/deep", "/out/deep/"},
      {"GET", "//upload", "/upload"},
      {"GET", "/log/../upload", "/upload"},
      {"GET", "/log/./x?q", "/log/x?q"},
      {"GET", "upload", "/upload"},
      {"GET", "/a b/../log", "/log/"},
      {"POST", "/x/../a b", "/a%20b"},
      {"HEAD", "/log", "/log/"},
      {"DELETE", "/out", "/out/"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.sentHeader().value("Location"), c.location) << c.target;
    std::string method = c.method;
    bool getOrHead = method == "GET" || method == "HEAD";
    EXPECT_EQ(w.sentHeader().value("Content-Type"), getOrHead ? "text/html; charset=utf-8" : "")
        << c.target;
    std::string wantBody;
    if (method == "GET") {
      // The query's "<" and ">" stay raw in Location but are escaped in the link.
      wantBody = "<a href=\"" + htmlEscape(c.location) + "\">Moved Permanently</a>.\n\n";
    }
    EXPECT_EQ(w.body(), wantBody) << c.target;
  }
}

TEST_F(RouterTest, StarTargetIsBadRequest) {
  auto w11 = serve("OPTIONS", "*");
  EXPECT_EQ(w11.status(), 400);
  EXPECT_EQ(w11.body(), "");
  EXPECT_EQ(w11.sentHeader().value("Connection"), "close");
  // HTTP/1.0 gets the 400 without any Connection header.
  auto w10 = serve("GET", "*", /*minor=*/0);
  EXPECT_EQ(w10.status(), 400);
  EXPECT_FALSE(w10.sentHeader().has("Connection"));
}

TEST_F(RouterTest, ConnectPathIsNotCleaned) {
  // Used as sent: no cleaned-path redirect, but the slash redirect still applies.
  auto unclean = serve("CONNECT", "/log/../upload");
  EXPECT_EQ(unclean.status(), 200);
  EXPECT_EQ(unclean.body(), "route /log/ path /log/../upload");
  auto tree = serve("CONNECT", "/out");
  EXPECT_EQ(tree.status(), 301);
  EXPECT_EQ(tree.sentHeader().value("Location"), "/out/");
  auto bare = serve("CONNECT", "");
  EXPECT_EQ(bare.status(), 404);
}

// "/a/b/" is registered before "/a/" yet still wins for "/a/b/x", and the second "/a/" replaces
// the handler that wrote "old".
TEST(Router, ReRegisteringReplacesAndOrderDoesNotMatter) {
  Router r;
  r.handle("/a/b/", [](ResponseWriter& w, Request&) { (void)w.write("deep"); });
  r.handle("/a/", [](ResponseWriter& w, Request&) { (void)w.write("old"); });
  r.handle("/a/", [](ResponseWriter& w, Request&) { (void)w.write("shallow"); });
  for (auto [path, want] : {std::pair{"/a/x", "shallow"}, std::pair{"/a/b/x", "deep"}}) {
    Request req;
    req.method = "GET";
    req.target = req.path = path;
    ResponseRecorder w;
    r.serve(w, req);
    EXPECT_EQ(w.body(), want);
  }
}

}  // namespace
}  // namespace platform::http
