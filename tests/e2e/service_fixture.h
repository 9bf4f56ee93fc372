// A test fixture that runs the service binary (KIL_SERVICE_BINARY) on a free
// loopback port in a fresh working folder holding the account "admin" with the
// password "secret".
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace kil::e2e {

// "admin" with password "secret" under the salt "5a1t".
inline constexpr char kPassFile[] =
    "admin:356131742bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b:5a1t";
inline constexpr char kAuth[] = "Basic YWRtaW46c2VjcmV0";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(work_.path() / ".pass", std::ios::binary) << kPassFile;
    port_ = freePort();
    server_.emplace(KIL_SERVICE_BINARY, std::vector<std::string>{"--port=" + std::to_string(port_)},
                    work_.path(), logs_.path());
    ASSERT_TRUE(server_->waitForPort(port_)) << server_->stderrText();
  }

  TempDir work_;
  TempDir logs_;
  int port_ = 0;
  std::optional<Process> server_;
};

}  // namespace kil::e2e
