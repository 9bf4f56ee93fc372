/*
 * Tests the lookup rules through a fake probe that accepts a fixed set of candidate strings, so
 * each PATH shape is checked without files. Then tests isExecutableFile and the PATH-reading
 * lookPath against real files in a fresh temporary folder.
 */
#include "platform/process/look_path.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::process {
namespace {

constexpr char kNotFound[] = "exec: \"sh\": executable file not found in $PATH";
constexpr char kRelative[] =
    "exec: \"sh\": cannot run executable found relative to current directory";

struct LookupCase {
  const char* path;
  std::set<std::string> executables;  // candidates the probe accepts
  const char* found;                  // expected winner, or nullptr
  const char* error;                  // expected error, or nullptr
};

TEST(LookPath, Rules) {
  // An empty PATH has no entries, so even candidates the probe would accept stay unfound, while
  // ":" has two empty entries that each probe "sh". The accepted sets name cleaned candidates, so
  // "/a/" and "/usr/./bin/../bin" are matched as "/a/sh" and "/usr/bin/sh".
  const LookupCase cases[] = {
      {"/a:/b", {"/b/sh"}, "/b/sh", nullptr},
      {"/a:/b", {"/a/sh", "/b/sh"}, "/a/sh", nullptr},
      {"/a/:/b", {"/a/sh"}, "/a/sh", nullptr},
      {"/usr/./bin/../bin", {"/usr/bin/sh"}, "/usr/bin/sh", nullptr},
      {"/x", {}, nullptr, kNotFound},
      {"", {"sh", "./sh"}, nullptr, kNotFound},
      // An empty entry is the current folder: a winner there is refused ...
      {":/b", {"sh", "/b/sh"}, nullptr, kRelative},
      {"/b::", {"sh"}, nullptr, kRelative},
      // ... but only when it wins.
      {":/b", {"/b/sh"}, "/b/sh", nullptr},
      {"/b:", {"sh", "/b/sh"}, "/b/sh", nullptr},
      {"bin:/b", {"bin/sh", "/b/sh"}, nullptr, kRelative},
      {"./bin", {"bin/sh"}, nullptr, kRelative},
      {":", {}, nullptr, kNotFound},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto probe = [&](const std::string& candidate) { return c.executables.contains(candidate); };
    auto got = lookPath("sh", c.path, probe);
    if (c.found != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.found);
    } else {
      // The streamed message is evaluated only when the assertion fails, which is when got holds a
      // value.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(LookPath, ProbesEveryEntryInOrder) {
  std::vector<std::string> probed;
  auto probe = [&](const std::string& candidate) {
    probed.push_back(candidate);
    return false;
  };
  // The entries "/a", "", "b" and "/c//d/" give the four cleaned candidates. The probe rejects all
  // of them, so every one is tried in order.
  EXPECT_FALSE(lookPath("sh", "/a::b:/c//d/", probe).has_value());
  EXPECT_EQ(probed, (std::vector<std::string>{"/a/sh", "sh", "b/sh", "/c/d/sh"}));
}

TEST(LookPath, QuotesTheName) {
  auto got = lookPath("a\"b\n", "/x", [](const std::string&) { return false; });
  ASSERT_FALSE(got.has_value());
  // The quote gets a backslash, and the newline becomes \x0a.
  EXPECT_EQ(got.error().text(), "exec: \"a\\\"b\\x0a\": executable file not found in $PATH");
}

TEST(CleanPath, Table) {
  // In "../a/.." the leading ".." is kept, because the later one only cancels "a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},         {"a//b/", "a/b"},     {"./a/./b", "a/b"},
      {"a/../b", "b"},   {"../a/..", ".."},  {"/../a", "/a"},      {"a/b/../../..", ".."},
      {"/usr/bin/../lib", "/usr/lib"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

class ExecutableProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so templ then holds the new folder's path.
    std::string templ = std::filesystem::temp_directory_path() / "kil-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string make(const std::string& name, mode_t mode) {
    std::string p = dir_ + "/" + name;
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // chmod sets the exact bits after the file is created, unaffected by the umask that open
    // applies to 0600.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string dir_;
};

TEST_F(ExecutableProbeTest, AcceptsOnlyExecutableFiles) {
  EXPECT_TRUE(isExecutableFile(make("run", 0755)));
  // 0100 grants execute only to the owner, who is the user running the test.
  EXPECT_TRUE(isExecutableFile(make("owner-only", 0100)));
  EXPECT_FALSE(isExecutableFile(make("plain", 0644)));
  EXPECT_FALSE(isExecutableFile(dir_));  // a folder, even though searchable
  EXPECT_FALSE(isExecutableFile(dir_ + "/missing"));
  // The relative target "run" is resolved inside dir_, and stat follows the link to it.
  ASSERT_EQ(::symlink("run", (dir_ + "/link").c_str()), 0);
  EXPECT_TRUE(isExecutableFile(dir_ + "/link"));
  // The NUL hides no shorter name: "<dir>/run" exists but this is not it.
  EXPECT_FALSE(isExecutableFile(dir_ + "/run" + std::string(1, '\0') + "x"));
}

TEST_F(ExecutableProbeTest, UsesTheServicePath) {
  make("sh", 0755);
  const char* saved = std::getenv("PATH");
  std::string old = saved == nullptr ? "" : saved;
  ::setenv("PATH", (dir_ + "/missing:" + dir_).c_str(), 1);
  auto found = lookPath("sh");
  ::setenv("PATH", dir_.c_str(), 1);
  auto absent = lookPath("nothing-here");
  ::unsetenv("PATH");
  auto unset = lookPath("sh");
  ::setenv("PATH", old.c_str(), 1);
  // The checks come after PATH is restored, so a failing ASSERT, which returns from the test,
  // cannot leave PATH changed.
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, dir_ + "/sh");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text(),
            "exec: \"nothing-here\": executable file not found in $PATH");
  // With PATH unset there are no entries, even though "sh" exists in dir_.
  EXPECT_FALSE(unset.has_value());
}

}  // namespace
}  // namespace platform::process
