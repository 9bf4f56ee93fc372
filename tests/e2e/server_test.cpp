// The HTTP server over real sockets, against the test server's routes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace kil::e2e {
namespace {

// Formats n as lowercase hex, the size line of a chunk; e.g. 70000 gives "11170". 32 bytes hold
// any 64-bit value, which needs at most 16 hex digits.
std::string fmt(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// One test server is shared by all tests of the suite. SetUpTestSuite starts it on a free port in
// a temp folder, and each test opens its own connections, so the state a test leaves in the server
// is seen by the tests after it.
class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    port_ = freePort();
    // The port is the only argument, and the same temp folder is passed for both folder arguments.
    server_ = new Process(KIL_HTTP_TEST_SERVER, {std::to_string(port_)}, dir_->path(), dir_->path());
    ASSERT_TRUE(server_->waitForPort(port_)) << server_->stderrText();
  }
  static void TearDownTestSuite() {
    // The server is deleted before the folder it runs in.
    delete server_;
    delete dir_;
  }

  // A minimal request with only a Host header and no body; version can be set to "HTTP/1.0".
  static std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
    return std::string("GET ") + std::string(target) + " " + std::string(version) +
           "\r\nHost: t\r\n\r\n";
  }

  static inline TempDir* dir_;
  static inline Process* server_;
  static inline int port_;
};

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  // Three requests go out in one write, so the server must split them itself and answer them in
  // order on one connection.
  ASSERT_TRUE(c.send(get("/echo?a=1") +
                     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                     get("/html")));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  // The echo route reports the request fields line by line; rawpath is empty here, and the query
  // is kept as sent.
  EXPECT_NE(r1->body.find("method=GET\npath=/echo\nrawpath=\nquery=a=1\n"), std::string::npos) << r1->body;
  EXPECT_NE(r1->body.find("length=0\n"), std::string::npos);
  EXPECT_EQ(r1->header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_TRUE(r1->has("Date"));
  // An HTTP/1.1 keep-alive reply carries no Connection header.
  EXPECT_FALSE(r1->has("Connection"));
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->body.find("method=POST"), std::string::npos);
  EXPECT_NE(r2->body.find("length=5\nbody=hello"), std::string::npos);
  auto r3 = c.read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "<html><body>hi</body></html>");
  EXPECT_EQ(r3->header("Content-Type"), "text/html; charset=utf-8");
  // Still open for more.
  ASSERT_TRUE(c.send(get("/nothing")));
  auto r4 = c.read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 200);
}

TEST_F(HttpServerTest, RequestFieldsAndRemoteAddress) {
  Conn c(port_);
  ASSERT_TRUE(c.send(get("/echo?x=%41")));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("query=x=%41\nremote=127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\n"),
            std::string::npos)
      << r->body;
}

TEST_F(HttpServerTest, Http10ClosesUnlessKeptAlive) {
  {
    Conn c(port_);
    ASSERT_TRUE(c.send(get("/html", "HTTP/1.0")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // An HTTP/1.0 request still gets an "HTTP/1.1" status line, and without keep-alive the server
    // closes afterwards.
    EXPECT_EQ(r->head.substr(0, 9), "HTTP/1.1 ");
    EXPECT_TRUE(c.peerClosed());
  }
  Conn c(port_);
  ASSERT_TRUE(c.send("GET /html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // With keep-alive asked for, the 1.0 reply confirms it in a Connection header, and a second
  // request on the same connection is answered. These requests carry no Host header.
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  ASSERT_TRUE(c.read());
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Conn c(port_);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  // The interim reply is read on its own, and its head is only the status line with CRLF.
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n");
  ASSERT_TRUE(c.send("data"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("body=data"), std::string::npos);

  // A handler that never reads: no 100 Continue, and the body never sent is not waited for.
  Conn d(port_);
  // The server must answer without waiting for the 4 body bytes, which are never sent.
  ASSERT_TRUE(d.send("POST /ignorebody HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto r2 = d.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "ignored");
}

TEST_F(HttpServerTest, ChunkedRequestBody) {
  Conn c(port_);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // Chunks of 3 and 4 bytes join into "abcdefg". The length is -1 because the request has no
  // Content-Length.
  EXPECT_NE(r->body.find("length=-1\nbody=abcdefg"), std::string::npos) << r->body;
}

TEST_F(HttpServerTest, LargeBodiesAreReadWhole) {
  // 3 << 20 is 3145728 bytes. The chunked copy is 44 chunks of 70000 bytes plus a last one of
  // 65728.
  std::string body(3 << 20, 'z');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 70000) {
    std::size_t k = std::min<std::size_t>(70000, body.size() - at);
    chunked += fmt(k) + "\r\n" + body.substr(at, k) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Conn c(port_);
  // Both large bodies and a GET go out in one write. /count answers with the byte count, and the
  // closing /html reply proves each body was consumed exactly, with no byte left over or taken
  // from the next request.
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body + "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunked + get("/html")));
  for (int i = 0; i < 2; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(body.size()));
  }
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "<html><body>hi</body></html>");
}

TEST_F(HttpServerTest, HeaderBlockLimit) {
  // Each pad line is "X-Pad<i>: ", 1000 bytes and CRLF, about 1010 bytes. So 900 lines (about 0.91
  // MB) must pass and 1100 lines (about 1.11 MB) must get 431, which puts the limit between the
  // two.
  std::string pad(1000, 'v');
  std::string under = "GET /nothing HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 900; ++i) under += "X-Pad" + std::to_string(i) + ": " + pad + "\r\n";
  Conn ok(port_);
  ASSERT_TRUE(ok.send(under + "\r\n"));
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  std::string over = "GET /nothing HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 1100; ++i) over += "X-Pad" + std::to_string(i) + ": " + pad + "\r\n";
  Conn big(port_);
  big.send(over + "\r\n");  // may fail half-way once the server has closed
  auto r2 = big.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 431);
  // After a 431 the server closes the connection.
  EXPECT_TRUE(big.peerClosed());
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndClose) {
  // In order: no valid request line, a bad percent escape, a cut-short escape, a header without a
  // colon, a non-numeric Content-Length, two different Content-Lengths, and a target without a
  // leading slash. Each case runs on its own connection, since the server closes after the 400.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /%4 HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET noslash HTTP/1.1\r\n\r\n",
  };
  for (const char* raw : cases) {
    Conn c(port_);
    ASSERT_TRUE(c.send(raw));
    auto r = c.read();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 400) << raw;
    EXPECT_TRUE(c.peerClosed()) << raw;
  }
}

TEST_F(HttpServerTest, UnknownTransferCodingIsNotImplemented) {
  Conn c(port_);
  // An unknown transfer coding gets 501 and a close, so "xyz" is never read as a body or a next
  // request.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxyz"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 501);
  EXPECT_TRUE(c.peerClosed());
}

TEST_F(HttpServerTest, StarTarget) {
  Conn c(port_);
  // The "*" target gets 400 with "Connection: close" and an empty body.
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(c.peerClosed());
}

TEST_F(HttpServerTest, HeadGetsHeadersOnly) {
  Conn c(port_);
  ASSERT_TRUE(c.send("HEAD /big?n=100 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.read(/*head=*/true);
  ASSERT_TRUE(r);
  // HEAD gives the Content-Length a GET would have, here 100.
  EXPECT_EQ(r->header("Content-Length"), "100");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  // A body byte would spoil the next reply.
  ASSERT_TRUE(c.send("HEAD /big?n=50000 HTTP/1.1\r\nHost: t\r\n\r\n" + get("/html")));
  auto big = c.read(/*head=*/true);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_FALSE(big->has("Transfer-Encoding"));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "<html><body>hi</body></html>");
}

TEST_F(HttpServerTest, LongRepliesAreChunkedOrCloseDelimited) {
  Conn c(port_);
  ASSERT_TRUE(c.send(get("/big?n=100000")));
  auto r = c.read();
  ASSERT_TRUE(r);
  // A long reply on 1.1 is chunked with no Content-Length, and the connection stays usable for the
  // next request.
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->has("Content-Length"));
  EXPECT_EQ(r->body, std::string(100000, 'x'));
  ASSERT_TRUE(c.send(get("/nothing")));
  ASSERT_TRUE(c.read());

  Conn old(port_);
  ASSERT_TRUE(old.send(get("/big?n=100000", "HTTP/1.0")));
  auto r10 = old.read();
  ASSERT_TRUE(r10);
  // On 1.0 there is neither framing header, so the body runs until the server closes.
  EXPECT_FALSE(r10->has("Transfer-Encoding"));
  EXPECT_FALSE(r10->has("Content-Length"));
  EXPECT_EQ(r10->body, std::string(100000, 'x'));
}

TEST_F(HttpServerTest, ReplyHeaders) {
  Conn c(port_);
  ASSERT_TRUE(c.send(get("/header") + get("/nothing") + get("/len") + get("/nobody")));
  auto h = c.read();
  ASSERT_TRUE(h);
  // The header value "a  b" must keep its two spaces as given.
  EXPECT_NE(h->head.find("\r\nX-Custom-Name: a  b\r\n"), std::string::npos) << h->head;
  auto nothing = c.read();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 200);
  EXPECT_EQ(nothing->header("Content-Length"), "0");
  // An empty reply has "Content-Length: 0" and no Content-Type.
  EXPECT_FALSE(nothing->has("Content-Type"));
  auto len = c.read();
  ASSERT_TRUE(len);
  EXPECT_EQ(len->header("Content-Length"), "5");
  EXPECT_EQ(len->body, "hello");
  auto nobody = c.read();
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->status, 204);
  // A 204 reply carries no Content-Length, and the /html that follows must still parse cleanly.
  EXPECT_FALSE(nobody->has("Content-Length"));
  ASSERT_TRUE(c.send(get("/html")));
  auto after = c.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "<html><body>hi</body></html>");
}

TEST_F(HttpServerTest, SendFile) {
  auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    // A repeating a..z pattern, so a missing or shifted byte shows; e.g. index 27 is 'b'.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  struct Case {
    const char* target;
    std::size_t size;
    bool chunked;
  } cases[] = {
      {"/file?n=300000&cl=1", 300000, false},
      {"/file?n=300000", 300000, true},
      {"/file?n=100", 100, false},
      {"/file?n=0", 0, false},
  };
  Conn c(port_);
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(get(tc.target)));
    auto r = c.read();
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Transfer-Encoding") == "chunked", tc.chunked) << tc.target;
    EXPECT_EQ(r->body, pattern(tc.size)) << tc.target;
    // Content-Type is only checked when the file has bytes.
    if (tc.size > 0) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HttpServerTest, UnreadBodyIsDrainedWhenSmallElseTheConnectionCloses) {
  Conn c(port_);
  std::string small(100000, 'b');
  // 100000 unread bytes are discarded by the server, and the /html after them on the same
  // connection is still answered.
  ASSERT_TRUE(c.send("POST /ignorebody HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + small +
                     get("/html")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "<html><body>hi</body></html>");

  Conn big(port_);
  // 2 << 20 is 2097152 bytes, the Content-Length sent. A body this large is not drained: the reply
  // still comes, then the server closes.
  std::string body(2 << 20, 'b');
  ASSERT_TRUE(big.send("POST /ignorebody HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n"));
  big.send(body);  // the server may stop reading part-way
  auto r2 = big.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ignored");
  EXPECT_TRUE(big.peerClosed());
}

TEST_F(HttpServerTest, HandlerExceptionClosesOnlyItsConnection) {
  Conn idle(port_);
  // An idle connection is opened first, so it is already open when another connection's handler
  // throws.
  ASSERT_TRUE(idle.send(get("/nothing")));
  ASSERT_TRUE(idle.read());

  Conn c(port_);
  ASSERT_TRUE(c.send(get("/throw")));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  // The throwing handler's connection gets no bytes at all before closing.
  EXPECT_EQ(c.readAll(), "");  // not even a status line
  std::string line = "http: panic serving 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": boom\n";
  EXPECT_TRUE(server_->waitForStderr(line)) << server_->stderrText();
  std::string err = server_->stderrText();
  // The log entry is led by the date and time and followed by a stack dump.
  auto at = err.find(line);
  ASSERT_NE(at, std::string::npos);
  // The 20 bytes before the line hold the date and time, the form year/month/day then time and a
  // space. So the characters 16 and 13 before the line are its two slashes.
  ASSERT_GE(at, 20u);
  EXPECT_EQ(err[at - 1], ' ');
  EXPECT_EQ(err.substr(at - 16, 1) + err.substr(at - 13, 1), "//") << err.substr(at - 20, 20);
  // More than 10 bytes after the line show the stack dump is present.
  EXPECT_GT(err.size(), at + line.size() + 10);

  // The other connection is still served after the throw.
  ASSERT_TRUE(idle.send(get("/html")));
  auto r = idle.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, BlockedHandlerDoesNotHoldUpOtherConnections) {
  Conn waiting(port_);
  // /wait blocks until /release arrives on any connection, while /html on another connection must
  // still be answered.
  ASSERT_TRUE(waiting.send(get("/wait")));
  Conn other(port_);
  ASSERT_TRUE(other.send(get("/html")));
  auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(other.send(get("/release")));
  ASSERT_TRUE(other.read());
  auto released = waiting.read();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
}

// Without privilege a thread cannot raise its priority again after answering at
// background priority: the requests that follow, on the same connection and on
// others, are still served at normal priority.
TEST(HttpServerPriority, ThreadLeftLoweredServesNothingMore) {
  TempDir dir;
  int port = freePort();
  Process server(KIL_HTTP_TEST_SERVER, {std::to_string(port), "unprivileged"}, dir.path(), dir.path());
  ASSERT_TRUE(server.waitForPort(port)) << server.stderrText();

  for (int round = 0; round < 5; ++round) {
    Conn c(port);
    // Both requests go in one write, so /priority can be answered by the same thread that just
    // served /background. "0" is the value expected for normal priority.
    ASSERT_TRUE(c.send("GET /background HTTP/1.1\r\nHost: t\r\n\r\n"
                       "GET /priority HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto background = c.read();
    ASSERT_TRUE(background);
    EXPECT_EQ(background->body, "ok");
    auto same = c.read();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->body, "0") << "the same connection's next request, round " << round;
    // Four more connections per round check the threads that other connections get.
    for (int i = 0; i < 4; ++i) {
      Conn other(port);
      ASSERT_TRUE(other.send("GET /priority HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = other.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "0") << "another connection, round " << round;
    }
  }
}

// More handlers blocked than the worker pool starts at once, on something that is
// not a peer: the next request still gets a worker of its own.
TEST(HttpServerWorkers, ManyBlockedHandlersDoNotStallTheServer) {
  TempDir dir;
  int port = freePort();
  Process server(KIL_HTTP_TEST_SERVER, {std::to_string(port)}, dir.path(), dir.path());
  ASSERT_TRUE(server.waitForPort(port)) << server.stderrText();

  std::vector<std::unique_ptr<Conn>> waiting;
  // Each of the 40 connections leaves its handler blocked in /wait.
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(waiting.back()->send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  Conn other(port);
  ASSERT_TRUE(other.send("GET /html HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = other.read();
  ASSERT_TRUE(r) << "no reply while 40 handlers block";
  EXPECT_EQ(r->status, 200);

  // One /release frees all 40 handlers, and each waiting connection then reads "released".
  ASSERT_TRUE(other.send("GET /release HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(other.read());
  for (auto& c : waiting) {
    auto released = c->read();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->body, "released");
  }
}

}  // namespace
}  // namespace kil::e2e
