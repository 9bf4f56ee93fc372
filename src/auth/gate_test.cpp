/*
 * Tests authHandler end to end over recorded responses. The GateTest fixture writes an account
 * built with hashpass and a fixed salt, wraps a counting inner handler and runs one request with
 * the given "Authorization" headers; calls_ and seenAuth_ record whether and with what the inner
 * handler ran. expectRefused checks the whole 401 response, and the remaining tests cover odd
 * accounts, text after the salt, errors from readpass and rereading the file between requests.
 */
#include "auth/gate.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "auth/test_util.h"
#include "platform/http/recorder.h"

namespace auth {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;

// Any salt text works, since hashpass uses its characters as they are; the same value goes into
// both the file and the hash.
constexpr char kSalt[] = "5f2b8e0c";

// "Basic " + base64 of user:password, written out so the test does not lean on
// an encoder of its own (values from printf '%s' ... | base64).
constexpr char kAdminSecret[] = "Basic YWRtaW46c2VjcmV0";    // admin:secret
constexpr char kAdminWrong[] = "Basic YWRtaW46c2VjcmV1";     // admin:secreu
constexpr char kAdminUpper[] = "Basic QWRtaW46c2VjcmV0";     // Admin:secret
constexpr char kAdminColons[] = "Basic YWRtaW46czpl";        // admin:s:e
constexpr char kEmptyUser[] = "Basic OnNlY3JldA==";          // :secret

class GateTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Every test starts with admin/secret; tests that need another account overwrite ".pass".
    writeAccount("admin", "secret");
  }

  void writeAccount(const std::string& user, const std::string& password,
                    const std::string& after = "") {
    // after lets a test append bytes past the salt, such as a newline, which readpass then keeps
    // as part of the salt.
    writeFile(".pass", user + ":" + hashpass(password, kSalt) + ":" + kSalt + after);
  }

  // Runs the gate over a request with these "Authorization" values.
  ResponseRecorder serve(const std::vector<std::string>& auth) {
    // Reset on each call, so a test serving several requests reads the count for the last one
    // only.
    calls_ = 0;
    auto handler = authHandler([this](ResponseWriter& w, Request& r) {
      ++calls_;
      // Recorded inside next, so a test can tell that the gate passed every header through, not
      // just the first.
      seenAuth_ = r.header.values("Authorization").size();
      // X-Next marks that next ran; expectRefused asserts that it is absent.
      w.header().set("X-Next", "yes");
      (void)w.write("inner");
    });
    Request r;
    r.method = "GET";
    r.path = "/upload";
    for (const auto& v : auth) r.header.add("Authorization", v);
    ResponseRecorder w;
    handler(w, r);
    return w;
  }

  int calls_ = 0;
  std::size_t seenAuth_ = 0;
};

// Checks every part of a refusal: status, body with its trailing newline, exactly one challenge
// header, the plain-text content headers and no trace of next.
void expectRefused(const ResponseRecorder& w) {
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "Unauthorized.\n");
  const auto& h = w.sentHeader();
  EXPECT_EQ(h.value("WWW-Authenticate"), "Basic realm=\"Restricted\"");
  // Exactly one value, because the gate sets the challenge rather than adding it, even over
  // earlier values.
  EXPECT_EQ(h.values("WWW-Authenticate").size(), 1u);
  EXPECT_EQ(h.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(h.has("X-Next"));
}

// Only the first "Authorization" header is parsed, so a wrong first header refuses even with a
// right second one, and a bad later header does not matter.
TEST_F(GateTest, AdmitsOnlyTheAccountsCredentials) {
  struct Case {
    const char* name;
    std::vector<std::string> auth;
    bool admitted;
  } cases[] = {
      {"right credentials", {kAdminSecret}, true},
      {"scheme lower case", {"basic YWRtaW46c2VjcmV0"}, true},
      {"scheme upper case", {"BASIC YWRtaW46c2VjcmV0"}, true},
      {"no header", {}, false},
      {"empty header", {""}, false},
      {"wrong password", {kAdminWrong}, false},
      {"user name in other case", {kAdminUpper}, false},
      {"two blanks", {"Basic  YWRtaW46c2VjcmV0"}, false},
      {"tab", {"Basic\tYWRtaW46c2VjcmV0"}, false},
      {"other scheme", {"Bearer YWRtaW46c2VjcmV0"}, false},
      {"bad base64", {"Basic YWRtaW46c2Vj*mV0"}, false},
      {"missing padding", {"Basic YWRtaW46c2VjcmV0YQ"}, false},  // admin:secreta unpadded
      {"no colon", {"Basic YWRtaW5zZWNyZXQ="}, false},           // adminsecret
      {"password not given", {"Basic YWRtaW46"}, false},         // admin:
      {"first header counts", {kAdminWrong, kAdminSecret}, false},
      {"later header ignored", {kAdminSecret, "Bearer x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = serve(c.auth);
    if (c.admitted) {
      EXPECT_EQ(calls_, 1);
      EXPECT_EQ(seenAuth_, c.auth.size());  // the request reaches next unchanged
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body(), "inner");
      EXPECT_FALSE(w.sentHeader().has("WWW-Authenticate"));
    } else {
      EXPECT_EQ(calls_, 0);
      expectRefused(w);
    }
  }
}

// Basic credentials split at the first colon only, so admin:s:e carries the password "s:e"; after
// the rewrite the old password no longer admits.
TEST_F(GateTest, PasswordWithColons) {
  writeAccount("admin", "s:e");
  serve({kAdminColons});
  EXPECT_EQ(calls_, 1);
  serve({kAdminSecret});
  EXPECT_EQ(calls_, 0);
}

// An empty user name is a valid key in the map and admits like any other.
TEST_F(GateTest, EmptyUserAccount) {
  writeAccount("", "secret");
  serve({kEmptyUser});
  EXPECT_EQ(calls_, 1);
  serve({kAdminSecret});
  EXPECT_EQ(calls_, 0);
}

// readpass keeps the newline in the salt, which then differs from the salt the hash was made with,
// so even the right password hashes to another value.
TEST_F(GateTest, NewlineAfterSaltRefusesEveryLogin) {
  writeAccount("admin", "secret", "\n");
  expectRefused(serve({kAdminSecret}));
  EXPECT_EQ(calls_, 0);
}

TEST_F(GateTest, ReplacesAnEarlierChallengeHeader) {
  auto handler = authHandler([](ResponseWriter&, Request&) {});
  // A bare request with no headers, against a writer already holding two challenges, must end with
  // the gate's single challenge.
  Request r;
  ResponseRecorder w;
  w.header().add("WWW-Authenticate", "Bearer");
  w.header().add("WWW-Authenticate", "Other");
  handler(w, r);
  expectRefused(w);
}

// readpass runs before any header is looked at, so with or without credentials the error escapes
// before the writer is touched.
TEST_F(GateTest, CredentialFileErrorsEscapeBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, "open .pass: no such file or directory"},
      {"empty", "", "Invalid .pass file"},
      {"four fields", "a:b:c:d", "Invalid .pass file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(".pass");
    // With no content the file stays absent after the unlink above, giving the open error.
    if (c.content) writeFile(".pass", *c.content);
    for (const auto& auth : {std::vector<std::string>{}, std::vector<std::string>{kAdminSecret}}) {
      calls_ = 0;
      auto handler = authHandler([this](ResponseWriter&, Request&) { ++calls_; });
      Request r;
      for (const auto& v : auth) r.header.add("Authorization", v);
      ResponseRecorder w;
      try {
        handler(w, r);
        ADD_FAILURE() << "no exception";
      } catch (const PassFileError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      EXPECT_EQ(calls_, 0);
      // Neither a status nor any header has been set on the writer.
      EXPECT_FALSE(w.wroteHeader());
      EXPECT_TRUE(w.header().entries().empty());
    }
  }
}

// Each request reads ".pass" anew: a changed password takes effect with the next request, a
// deleted file throws, and a restored one admits again.
TEST_F(GateTest, ReadsTheFileAnewForEachRequest) {
  serve({kAdminSecret});
  EXPECT_EQ(calls_, 1);

  // The stored password is now "secreu", so kAdminWrong becomes the right credentials.
  writeAccount("admin", "secreu");
  serve({kAdminSecret});
  EXPECT_EQ(calls_, 0);
  serve({kAdminWrong});
  EXPECT_EQ(calls_, 1);

  ASSERT_EQ(::unlink(".pass"), 0);
  EXPECT_THROW(serve({kAdminWrong}), PassFileError);

  writeAccount("admin", "secret");
  serve({kAdminSecret});
  EXPECT_EQ(calls_, 1);
}

}  // namespace
}  // namespace auth
