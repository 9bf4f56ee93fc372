// The access gate and first-run set-up through the service binary itself.
// Needs KIL_SERVICE_BINARY, the path of the built service.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace kil::e2e {
namespace {

// A credential file for "admin" with password "secret" under the salt "5a1t":
// the hash is `printf 5a1t | xxd -p` followed by `printf secret | sha256sum`.
constexpr char kSalt[] = "5a1t";
// The credential file stores the salt as hex in front of the digest, so this must stay the hex
// form of kSalt for passFile to produce a line the service accepts.
constexpr char kSaltHex[] = "35613174";
constexpr char kSecretDigest[] = "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411";
// The tests pair this digest with the password carried by kAdminOther: once it is in the file,
// kAdminOther is let in and kAdminSecret refused.
constexpr char kOtherDigest[] = "d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa";
constexpr char kAdminSecret[] = "Basic YWRtaW46c2VjcmV0";  // admin:secret
constexpr char kAdminOther[] = "Basic YWRtaW46b3RoZXI=";   // admin:other

// Builds one line of the form user:hexsalt+digest:salt; passFile(kSecretDigest) gives
// "admin:35613174" followed by the 64 hex digits, then ":5a1t", with no trailing newline.
std::string passFile(const char* digest) {
  return std::string("admin:") + kSaltHex + digest + ":" + kSalt;
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// An empty auth leaves out the Authorization header; POST gets "Content-Length: 0" so the server
// has a whole request without waiting for a body.
std::string request(std::string_view method, std::string_view target, std::string_view auth) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  if (!auth.empty()) r += "Authorization: " + std::string(auth) + "\r\n";
  if (method == "POST") r += "Content-Length: 0\r\n";
  return r + "\r\n";
}

std::string localPort(const Conn& c) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  return std::to_string(ntohs(local.sin_port));
}

// Process gives the child /dev/null as standard input, so the username prompt meets end of input
// at once and set-up gives up before any file or folder is made.
TEST(AuthE2E, FirstStartWithoutTerminalEndsWithStatusOne) {
  TempDir logs;
  TempDir work;
  Process p(KIL_SERVICE_BINARY, {"--port=" + std::to_string(freePort())}, work.path(), logs.path());
  auto status = p.waitExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(p.stdoutText(), "Enter username: \nEOF\n");
  EXPECT_EQ(p.stderrText(), "");
  EXPECT_FALSE(std::filesystem::exists(work.path() / ".pass"));
  EXPECT_FALSE(std::filesystem::exists(work.path() / "out"));  // set-up comes first
}

// Writing .pass before the launch makes the service skip the first-run dialogue; waitForPort then
// holds every test until the service accepts connections.
class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(work_.path() / ".pass", passFile(kSecretDigest));
    port_ = freePort();
    server_.emplace(KIL_SERVICE_BINARY, std::vector<std::string>{"--port=" + std::to_string(port_)},
                    work_.path(), logs_.path());
    ASSERT_TRUE(server_->waitForPort(port_)) << server_->stderrText();
    EXPECT_EQ(server_->stdoutText(), "");  // an existing file means no dialogue
  }

  // Opens a fresh connection for each call, so one request cannot affect the next; nullopt means
  // no connection or a failed send.
  std::optional<Response> roundTrip(std::string_view method, std::string_view target,
                                    std::string_view auth) {
    Conn c(port_);
    if (!c.ok() || !c.send(request(method, target, auth))) return std::nullopt;
    return c.read(method == "HEAD");
  }

  TempDir logs_;
  TempDir work_;
  int port_ = 0;
  std::optional<Process> server_;
};

void expectRefused(const std::optional<Response>& r) {
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->body, "Unauthorized.\n");
}

// Each route is tried with no header, with a wrong password and with two spaces after the scheme,
// and all three must be refused.
TEST_F(AuthServiceTest, EveryRouteIsGuarded) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/upload"}, {"POST", "/upload"}, {"GET", "/log/x"},
      {"GET", "/out/"},   {"GET", "/delete"},  {"POST", "/delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    expectRefused(roundTrip(c.method, c.target, ""));
    expectRefused(roundTrip(c.method, c.target, kAdminOther));
    expectRefused(roundTrip(c.method, c.target, "Basic  YWRtaW46c2VjcmV0"));
  }
  auto page = roundTrip("GET", "/upload", kAdminSecret);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has("WWW-Authenticate"));
  // The scheme word is accepted in lower case as well.
  auto lower = roundTrip("GET", "/upload", "basic YWRtaW46c2VjcmV0");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 200);
}

// Neither request carries credentials, so a 404 or 301 here shows that unknown paths and the
// missing slash are answered before the gate runs.
TEST_F(AuthServiceTest, RouterAnswersBeforeTheGate) {
  auto missing = roundTrip("GET", "/nowhere", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  auto redirect = roundTrip("GET", "/out", "");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->header("Location"), "/out/");
}

// Both requests go over one connection, so the 401 must leave it open for the next request.
TEST_F(AuthServiceTest, RefusalKeepsTheConnection) {
  Conn c(port_);
  ASSERT_TRUE(c.send(request("GET", "/upload", "")));
  expectRefused(c.read());
  ASSERT_TRUE(c.send(request("GET", "/upload", kAdminSecret)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// No restart happens between edits, so the file is read on each request; a newline after the salt
// makes the salt differ and refuses the old password.
TEST_F(AuthServiceTest, EditedFileTakesEffectAtOnce) {
  writeFile(work_.path() / ".pass", passFile(kOtherDigest));
  expectRefused(roundTrip("GET", "/upload", kAdminSecret));
  auto r = roundTrip("GET", "/upload", kAdminOther);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  writeFile(work_.path() / ".pass", passFile(kSecretDigest) + "\n");  // newline after the salt
  expectRefused(roundTrip("GET", "/upload", kAdminSecret));
}

// With the file gone or holding too few fields, the service drops the connection without a reply
// and logs a panic line; the connection opened earlier and the process itself must both survive.
TEST_F(AuthServiceTest, UnreadableFileClosesOnlyThatConnection) {
  Conn waiting(port_);  // an open connection that must outlive the failures
  ASSERT_TRUE(waiting.ok());

  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string error;
  } cases[] = {
      {"deleted", std::nullopt, "open .pass: no such file or directory"},
      {"invalid", "admin:only-two", "Invalid .pass file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work_.path() / ".pass");
    if (c.content) writeFile(work_.path() / ".pass", *c.content);
    for (const char* auth : {"", kAdminSecret}) {
      Conn conn(port_);
      ASSERT_TRUE(conn.ok());
      std::string port = localPort(conn);
      ASSERT_TRUE(conn.send(request("GET", "/upload", auth)));
      EXPECT_EQ(conn.readAll(), "");  // not even a status line
      EXPECT_TRUE(server_->waitForStderr("http: panic serving 127.0.0.1:" + port + ": " + c.error))
          << server_->stderrText();
    }
  }

  writeFile(work_.path() / ".pass", passFile(kSecretDigest));
  ASSERT_TRUE(waiting.send(request("GET", "/upload", kAdminSecret)));
  auto r = waiting.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(server_->waitExit(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace kil::e2e
