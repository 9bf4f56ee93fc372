// Test fixture: a temporary working directory, entered for the test's length.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace auth::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kil-auth-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char* old = ::getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    oldCwd_ = old;
    ::free(old);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (!oldCwd_.empty()) (void)::chdir(oldCwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes path in the working directory with exactly these bytes.
  static void writeFile(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  std::string dir_;
  std::string oldCwd_;
};

}  // namespace auth::testing
