// A temporary working directory for handler tests: made with mkdtemp, entered,
// and removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace logs::testing {

// SetUp makes and enters a new directory under /tmp and creates "out" there, so relative paths in
// handlers see only what a test wrote.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kil-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("out");
  }
  // The old directory is restored first, and errors go to ec so cleanup never fails a test.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    // Owner permissions on "out" are added back before removal, in case a test took them away.
    std::filesystem::permissions(dir_ / "out", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  static void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_, old_;
};

}  // namespace logs::testing
