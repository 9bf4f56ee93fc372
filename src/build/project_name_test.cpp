/*
 * Tests for projectName, isReserved and isAcceptable. The fixture runs each test in a new working
 * directory that already holds ".pass" and "out", so reserved names also exist on disk there. Name
 * cases go through projectName, then isAcceptable, and check that existence is looked up with
 * links followed and with exact bytes.
 */
#include "build/project_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace build {
namespace {

// Runs a test inside a fresh working directory holding only ".pass" and "out".
class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kil-project-name-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Restored in TearDown before the folder is removed.
    old_ = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // ".pass" and "out" are created on disk, so for them both the reserved check and the existence
    // check reject the name.
    touch(".pass");
    ASSERT_EQ(::mkdir("out", 0755), 0);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(old_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }
  static void touch(const std::string& name) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }

  std::string dir_;
  std::filesystem::path old_;
};

TEST(ProjectName, FileNameToProject) {
  struct Case {
    std::string_view file;
    std::string_view project;
  };
  const Case cases[] = {
      {"hello.zip", "hello"},        {"hello.tar.gz", "hello"},   {"hello.tgz", "hello"},
      {"hello.tar", "hello"},        {"hello.tar.tar", "hello"},  {"hello.tar.tar.gz", "hello.tar"},
      {"hello.TAR.GZ", "hello.TAR"}, {"lib-1.2.tar.xz", "lib-1.2"}, {"a.b.c", "a.b"},
      {"hello", "hello"},            {"a.", "a"},                 {"a.tar.", "a"},
      {".hidden.zip", ".hidden"},    {".hidden", ""},             {".tar.gz", ""},
      {".tar", ""},                  {"..zip", "."},              {"...zip", ".."},
      {"out.tar.bz2", "out"},        {".pass.tar.gz", ".pass"},   {"kilnyard.zip", "kilnyard"},
      {".", ""},                     {"..", "."},                 {"/", "/"},
      {"", ""},                      {"C:\\fakepath\\a.zip", "C:\\fakepath\\a"},
      {"dir/noext", "dir/noext"},    {"d.x/noext", "d.x/noext"},  {"x.tar.TAR", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(projectName(c.file), c.project) << c.file;
  // Bytes after a NUL are kept: "a\0b.zip" loses ".zip" only, giving the 3-byte "a\0b".
  EXPECT_EQ(projectName(std::string_view("a\0b.zip", 7)), std::string("a\0b", 3));
}

TEST_F(WorkDir, WorkedExamples) {
  struct Case {
    std::string_view file;
    bool accepted;
  };
  const Case cases[] = {
      {"hello.zip", true},      {"hello.tar.gz", true},      {"hello.tgz", true},
      {"hello.tar", true},      {"hello.tar.tar", true},     {"hello.tar.tar.gz", true},
      {"hello.TAR.GZ", true},   {"lib-1.2.tar.xz", true},    {"a.b.c", true},
      {"hello", true},          {"a.", true},                {"a.tar.", true},
      {".hidden.zip", true},    {".hidden", false},          {".tar.gz", false},
      {".tar", false},          {"..zip", false},            {"...zip", false},
      {"out.tar.bz2", false},   {".pass.tar.gz", false},     {"kilnyard.zip", false},
      {".", false},             {"..", false},               {"/", false},
      {"OUT.zip", true},        {".PASS.zip", true},         {"Kilnyard.zip", true},
  };
  for (const Case& c : cases) {
    // The same file names as in FileNameToProject, passed through projectName first, so a case is
    // rejected by either the reserved list or an existing entry.
    EXPECT_EQ(isAcceptable(projectName(c.file)), c.accepted) << c.file;
  }
}

TEST_F(WorkDir, ExistenceFollowsLinks) {
  touch("hello");
  ASSERT_EQ(::mkdir("folder", 0755), 0);
  ASSERT_EQ(::symlink("missing-target", "dangling"), 0);
  // "live" points to an existing file, so it blocks its name, while "dangling" does not.
  ASSERT_EQ(::symlink("hello", "live"), 0);
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  EXPECT_FALSE(isAcceptable("hello"));
  EXPECT_FALSE(isAcceptable("folder"));
  EXPECT_FALSE(isAcceptable("live"));
  EXPECT_FALSE(isAcceptable("fifo"));
  EXPECT_TRUE(isAcceptable("dangling"));
  // Only the exact bytes "hello" exist in this folder, so "HELLO" is free.
  EXPECT_TRUE(isAcceptable("HELLO"));
  // A name cut at its NUL byte would be "hello", which exists; the whole name
  // names nothing.
  EXPECT_TRUE(isAcceptable(std::string_view("hello\0x", 7)));
  // The stored upload "hello" (no extension) blocks its own project.
  EXPECT_FALSE(isAcceptable(projectName("hello")));
}

TEST(ProjectName, Reserved) {
  for (std::string_view r : {"", ".", "..", "out", "kilnyard", ".pass"}) EXPECT_TRUE(isReserved(r)) << r;
  // Comparison is exact: a change of case, a slash, a leading space or an extra character makes
  // the name free.
  for (std::string_view r : {"OUT", ".PASS", "out/", " out", "kilnyard2", "..."}) {
    EXPECT_FALSE(isReserved(r)) << r;
  }
}

}  // namespace
}  // namespace build
