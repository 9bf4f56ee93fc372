/*
 * Checks the credential primitives against outside references and edge inputs. hashpass is
 * compared with the output of the system's sha256sum and xxd over files written in a temporary
 * folder, and with fixed vectors; createRandomSalt is checked for length, alphabet and freshness,
 * and the device fallback for short reads. readpass is driven through a fixture that writes
 * ".pass" and flattens the result or error into one string.
 */
#include "auth/credentials.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "auth/test_util.h"

namespace auth {
namespace {

using testing::TempDirTest;

// Output of a shell command, or "" when it could not run.
std::string run(const std::string& cmd) {
  std::string out;
  // Output is read until fread returns 0; when popen fails the empty result is caught by the
  // 64-character size check in the test.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class HashpassTest : public TempDirTest {};

// The expected hash is built by the system's own tools, not by our code: xxd
// writes the salt's bytes in hexadecimal and sha256sum digests the password.
TEST_F(HashpassTest, MatchesSaltHexThenDigestFromSystemTools) {
  // The cases cover an empty password, an empty salt, colons, NUL and high bytes and line breaks,
  // since hashpass must take every byte as it is.
  struct Case {
    std::string password;
    std::string salt;
  } cases[] = {
      {"secret", "0f3a9c"},
      {"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"pa:ss:word", ""},
      {std::string("nul\0byte\xff\x80", 10), "a"},
      {"with blank and \r\n", "z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + c.salt);
    writeFile("pw", c.password);
    writeFile("salt", c.salt);
    // cut drops the "-" column sha256sum prints after the digest, and tr removes the newline both
    // tools add, leaving bare hex.
    std::string digest = run("sha256sum < pw | cut -d' ' -f1 | tr -d '\\n'");
    std::string saltHex = run("xxd -p salt | tr -d '\\n'");
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(hashpass(c.password, c.salt), saltHex + digest);
  }
}

TEST(HashpassFixed, KnownVectors) {
  // printf '' | sha256sum
  EXPECT_EQ(hashpass("", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // printf 'abc' | sha256sum, with "0a" from printf '0a' | xxd -p
  EXPECT_EQ(hashpass("abc", "0a"),
            "3061ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A 64-character salt gives 128 hex characters and the digest 64 more, 192 in all.
  EXPECT_EQ(hashpass("x", std::string(64, 'f')).size(), 192u);
}

TEST(CreateRandomSalt, GivesFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto salt = createRandomSalt(32);
    ASSERT_TRUE(salt.has_value());
    // 32 bytes as hex: 64 characters.
    ASSERT_EQ(salt->size(), 64u);
    EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos) << *salt;
    seen.insert(*salt);
  }
  // Four calls giving four distinct values shows each one draws fresh bytes.
  EXPECT_EQ(seen.size(), 4u);
  // n = 0 succeeds with the empty string.
  auto none = createRandomSalt(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST(CreateRandomSalt, DeviceFallbackNeedsEveryByte) {
  // /dev/zero yields all five bytes, so the fallback accepts it; it checks only that every byte
  // arrived.
  auto zeros = detail::randomBytesFromDevice("/dev/zero", 5);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, std::string(5, '\0'));

  // /dev/null ends at once and the missing path fails to open; both give the same message.
  for (const char* path : {"/dev/null", "/nonexistent/random"}) {
    auto r = detail::randomBytesFromDevice(path, 5);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().text(), "error generating salt") << path;
  }
}

class ReadpassTest : public TempDirTest {
 protected:
  // "OK" with the fields joined by "|", or the error text.
  static std::string readResult() {
    try {
      PassFile p = readpass();
      std::string out = "OK";
      for (const auto& [user, hash] : p.users) out += "|" + user + "|" + hash;
      return out + "|" + p.salt;
    } catch (const PassFileError& e) {
      return e.what();
    }
  }
};

// Fields are taken byte for byte: a trailing newline stays in the salt, blanks and carriage
// returns stay in names and hashes, and NUL bytes pass through.
TEST_F(ReadpassTest, SplitsFieldsOrFails) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"valid", "admin:abcd:1234", "OK|admin|abcd|1234"},
      {"empty file", "", "Invalid .pass file"},
      {"no colon", "adminabcd1234", "Invalid .pass file"},
      {"two fields", "admin:abcd", "Invalid .pass file"},
      {"four fields", "ad:min:abcd:1234", "Invalid .pass file"},
      {"only colons", "::", "OK|||"},
      {"leading colon", ":abcd:1234", "OK||abcd|1234"},
      {"trailing newline kept", "admin:abcd:1234\n", "OK|admin|abcd|1234\n"},
      {"blanks kept", " admin :abcd\r:1234", "OK| admin |abcd\r|1234"},
      {"nul bytes", std::string("a\0b:h:s", 7), std::string("OK|a\0b|h|s", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(".pass", c.content);
    EXPECT_EQ(readResult(), c.want);
  }
}

TEST_F(ReadpassTest, ReadsLargeFileWhole) {
  // 100000 bytes span many 4096-byte reads, so this checks that the read loop appends every chunk.
  std::string salt(100000, 's');
  writeFile(".pass", "u:h:" + salt);
  EXPECT_EQ(readResult(), "OK|u|h|" + salt);
}

TEST_F(ReadpassTest, ReportsOpenAndReadErrors) {
  EXPECT_EQ(readResult(), "open .pass: no such file or directory");
  // A directory opens read-only but fails at read, giving the read-stage message.
  ASSERT_EQ(::mkdir(".pass", 0700), 0);
  EXPECT_EQ(readResult(), "read .pass: is a directory");
  ASSERT_EQ(::rmdir(".pass"), 0);
  // A dangling link fails at open, exactly like a missing file.
  ASSERT_EQ(::symlink("missing-target", ".pass"), 0);
  EXPECT_EQ(readResult(), "open .pass: no such file or directory");
}

TEST_F(ReadpassTest, ErrorIsRuntimeError) {
  // No ".pass" is written in this test, so the open error is thrown and a handler for
  // std::runtime_error catches it.
  EXPECT_THROW(readpass(), std::runtime_error);
}

}  // namespace
}  // namespace auth
