// Start-up of the service binary: the port rules, the listening line, the results
// folder, listening failures and the routes the router answers without login.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kil::e2e {
namespace {

namespace fs = std::filesystem;

// One service run in a fresh working folder holding a ".pass" file, so no
// console set-up runs.
class Service {
 public:
  // The working folder is a "work" subfolder of the temp folder, created here. The ".pass" line is
  // a placeholder that only needs to exist.
  explicit Service(std::vector<std::string> args, bool passFile = true) {
    fs::create_directory(work());
    if (passFile) std::ofstream(work() / ".pass") << "user:00:salt";
    args_ = std::move(args);
  }
  fs::path work() const { return dir_.path() / "work"; }
  // Each start replaces any earlier process in proc_; proc() may only be called after a start.
  Process& start() {
    proc_.emplace(KIL_SERVICE_BINARY, args_, work(), dir_.path());
    return *proc_;
  }
  Process& proc() { return *proc_; }

 private:
  TempDir dir_;
  std::vector<std::string> args_;
  std::optional<Process> proc_;
};

TEST(Startup, PortRulesAndListeningLine) {
  int port = freePort();
  std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    std::string port;
  } cases[] = {
      {{}, "8080"},
      {{"--port="}, "8080"},
      {{"--port", p}, "8080"},
      {{"-port=" + p}, "8080"},
      {{"--PORT=" + p}, "8080"},
      {{"x", "--port=" + p}, "8080"},
      {{"--port=" + p}, p},
      {{"--port=" + p, "--port=1", "more"}, p},
  };
  for (const auto& c : cases) {
    Service s(c.args);
    auto& proc = s.start();
    std::string line = "Listening on port " + c.port + "\n";
    EXPECT_TRUE(proc.waitForStderr(line)) << proc.stderrText();
    // The listening line must be the very first stderr output, and nothing goes to stdout.
    EXPECT_EQ(proc.stderrText().substr(0, line.size()), line);
    EXPECT_EQ(proc.stdoutText(), "");
    // The default port 8080 is not waited on, only a port taken from the arguments.
    if (c.port == p) {
      EXPECT_TRUE(proc.waitForPort(port)) << proc.stderrText();
    }
    // Stopped before the next case, so the port is free again.
    proc.stop();
  }
}

TEST(Startup, ListeningFailuresEndTheProcess) {
  // A service name the database lacks.
  {
    // The value is echoed in the listening line before listening fails with a nonzero exit.
    Service s({"--port=abc"});
    auto& proc = s.start();
    auto status = proc.waitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    std::string err = proc.stderrText();
    std::string line = "Listening on port abc\n";
    EXPECT_EQ(err.substr(0, line.size()), line) << err;
    EXPECT_NE(err.find("abc: unknown port", line.size()), std::string::npos) << err;
  }
  // A port held by another socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a free loopback port, read back by getsockname. The
  // socket keeps listening, so the service's own bind fails.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string p = std::to_string(ntohs(a.sin_port));
  Service s({"--port=" + p});
  auto& proc = s.start();
  auto status = proc.waitExit();
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  std::string err = proc.stderrText();
  // 19 + p.size() covers "Listening on port " (18 characters), the port and the newline.
  EXPECT_EQ(err.substr(0, 19 + p.size()), "Listening on port " + p + "\n");
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
}

TEST(Startup, ResultsFolder) {
  int port = freePort();
  std::string arg = "--port=" + std::to_string(port);
  {
    // Without an out folder the service makes one, using the default permissions minus the umask.
    Service s({arg});
    auto& proc = s.start();
    ASSERT_TRUE(proc.waitForPort(port)) << proc.stderrText();
    struct stat st;
    ASSERT_EQ(::stat((s.work() / "out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // umask can only be read by setting it, so the lambda sets it to 0 and restores it. With umask
    // 022 the folder must have mode 0755.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  }
  {
    Service s({arg});
    // An existing out folder and its files are kept as they were.
    fs::create_directory(s.work() / "out");
    std::ofstream(s.work() / "out" / "kept.tar.gz") << "x";
    auto& proc = s.start();
    ASSERT_TRUE(proc.waitForPort(port)) << proc.stderrText();
    EXPECT_EQ(readFile(s.work() / "out" / "kept.tar.gz"), "x");
  }
  {
    Service s({arg});
    // A plain file named out is left untouched, and the service still listens.
    std::ofstream(s.work() / "out") << "a file";
    auto& proc = s.start();
    ASSERT_TRUE(proc.waitForPort(port)) << proc.stderrText();
    EXPECT_EQ(readFile(s.work() / "out"), "a file");
  }
}

TEST(Startup, ResultsFolderThatCannotBeMadeEndsWithStatus2) {
  // A dangling link: its status cannot be queried, and mkdir finds the name taken.
  Service s({"--port=" + std::to_string(freePort())});
  fs::create_symlink("missing-target", s.work() / "out");
  auto& proc = s.start();
  auto status = proc.waitExit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  std::string err = proc.stderrText();
  EXPECT_NE(err.find("mkdir out: file exists"), std::string::npos) << err;
  // The folder is checked before listening, so a failure ends with status 2 and no listening line.
  EXPECT_EQ(err.find("Listening on port"), std::string::npos) << err;
}

TEST(Startup, ReadOnlyWorkingFolderEndsWithStatus2) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  Service s({"--port=" + std::to_string(freePort())});
  // Read and search only, so the service cannot create out. Full permission is restored after the
  // exit so the temp folder can be removed.
  fs::permissions(s.work(), fs::perms::owner_read | fs::perms::owner_exec);
  auto& proc = s.start();
  auto status = proc.waitExit();
  fs::permissions(s.work(), fs::perms::owner_all);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_NE(proc.stderrText().find("mkdir out: permission denied"), std::string::npos);
}

TEST(Startup, RouterAnswersBeforeTheGate) {
  int port = freePort();
  Service s({"--port=" + std::to_string(port)});
  auto& proc = s.start();
  ASSERT_TRUE(proc.waitForPort(port)) << proc.stderrText();
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/log", 301, "/log/"},
      {"/out", 301, "/out/"},
      {"//upload", 301, "/upload"},
      {"/log/../upload", 301, "/upload"},
      {"/", 404, ""},
      {"/upload/", 404, ""},
      {"/upload?x=1", 401, ""},
      {"/delete", 401, ""},
      {"/log/p", 401, ""},
      {"/out/", 401, ""},
  };
  Conn c(port);
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send("GET " + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target;
    EXPECT_EQ(r->header("Location"), tc.location) << tc.target;
    if (tc.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
    }
    if (tc.status == 401) {
      EXPECT_EQ(r->header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
    }
  }
}

TEST(Startup, UnreadableCredentialFileFailsOnlyThatRequest) {
  int port = freePort();
  Service s({"--port=" + std::to_string(port)}, /*passFile=*/false);
  // ".pass" is a folder, so reading it fails. Only the request that needs the credentials gets
  // nothing back, and a panic line is logged.
  fs::create_directory(s.work() / ".pass");
  auto& proc = s.start();
  ASSERT_TRUE(proc.waitForPort(port)) << proc.stderrText();
  Conn c(port);
  ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.readAll(), "");
  EXPECT_TRUE(proc.waitForStderr("http: panic serving 127.0.0.1:")) << proc.stderrText();
  EXPECT_NE(proc.stderrText().find(": read .pass: is a directory\n"), std::string::npos)
      << proc.stderrText();
  // /log is answered by a redirect before credentials are read, so the server still serves it on a
  // new connection.
  Conn d(port);
  ASSERT_TRUE(d.send("GET /log HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = d.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
}

}  // namespace
}  // namespace kil::e2e
