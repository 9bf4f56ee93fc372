// The build task through the service binary: an upload is unpacked, its
// build.sh runs with the service's environment and descriptors cleaned up, its
// output can be followed live under /log/, and the log is persisted with the
// result. Needs KIL_SERVICE_BINARY, the path of the built service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "harness.h"
#include "service_fixture.h"

namespace kil::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBoundary = "e2eBuildBoundary";

class BuildE2E : public ServiceTest {
 protected:
  // A gzip tar of files (entry name -> content), made with the system's tar.
  std::string tarGz(const std::map<std::string, std::string>& files) {
    TempDir stage;
    std::string list;
    for (const auto& [name, content] : files) {
      fs::create_directories((stage.path() / name).parent_path());
      std::ofstream(stage.path() / name, std::ios::binary) << content;
      list += " '" + name + "'";
    }
    fs::path out = stage.path() / "out.tar.gz";
    std::string cmd = "tar -czf '" + out.string() + "' -C '" + stage.path().string() + "'" + list;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return readFile(out);
  }

  std::optional<Response> upload(const std::string& filename, const std::string& content) {
    std::string body = "--" + std::string(kBoundary) +
                       "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"" +
                       filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                       content + "\r\n--" + std::string(kBoundary) + "--\r\n";
    Conn c(port_);
    std::string head = "POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kAuth) +
                       "\r\nContent-Type: multipart/form-data; boundary=" +
                       std::string(kBoundary) + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    if (!c.ok() || !c.send(head + body)) return std::nullopt;
    return c.read();
  }

  std::optional<Response> get(const std::string& path) {
    Conn c(port_);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: " +
                      std::string(kAuth) + "\r\n\r\n";
    if (!c.ok() || !c.send(req)) return std::nullopt;
    return c.read();
  }

  // Polls /log/<project> (bounded) until the body holds text; returns the last body.
  std::string waitForLog(const std::string& project, const std::string& text) {
    std::string body;
    for (int i = 0; i < 1500; ++i) {
      if (auto r = get("/log/" + project); r && r->status == 200) {
        body = r->body;
        if (body.find(text) != std::string::npos) return body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return body;
  }

  // Waits (bounded) until path is gone, as the task's last step removes it.
  bool waitGone(const fs::path& path) {
    for (int i = 0; i < 1500; ++i) {
      std::error_code ec;
      if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

};

TEST_F(BuildE2E, SuccessfulBuildIsPersistedWithItsResult) {
  // The script reports what the service handed it: working folder, standard
  // input, open descriptors (a listening socket must not leak), signal state.
  const std::string script =
      "echo \"pwd=$PWD\"\n"
      "read line || echo no-input\n"
      "ls -l /proc/$$/fd | grep -c socket: || true\n"
      "grep -E '^Sig(Blk|Ign)' /proc/$$/status\n"
      "echo built > product.txt\n"
      "echo to-stderr >&2\n";
  auto r = upload("hello.tar.gz", tarGz({{"build.sh", script}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  const std::string last = "Build files archived and moved into /out/hello.tar.gz\n";
  waitForLog("hello", last);
  ASSERT_TRUE(waitGone(work_.path() / "hello"));
  const std::string expected =
      "Archive extracted\nArchive removed\nbuild.sh made executable\n"
      "pwd=" + (work_.path() / "hello").string() + "\n"
      "no-input\n0\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nto-stderr\n"
      "build.sh executed\n" + last;
  EXPECT_EQ(readFile(work_.path() / "out" / "hello.log"), expected);
  auto persisted = get("/log/hello");
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->status, 200);
  EXPECT_EQ(persisted->body, expected);
  EXPECT_FALSE(fs::exists(work_.path() / "hello.tar.gz"));
  EXPECT_TRUE(fs::exists(work_.path() / "out" / "hello.tar.gz"));
}

TEST_F(BuildE2E, OutputCanBeFollowedWhileTheScriptRuns) {
  // The script waits (boundedly) for a file the test makes only after it has
  // read the first line through the live view.
  const fs::path flag = logs_.path() / "go";
  const std::string script =
      "echo first\n"
      "i=0; while [ ! -e '" + flag.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
      "echo second\n";
  auto r = upload("follow.tar.gz", tarGz({{"build.sh", script}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::string live = waitForLog("follow", "first\n");
  EXPECT_EQ(live, "Archive extracted\nArchive removed\nbuild.sh made executable\nfirst\n");
  std::ofstream(flag) << "";
  std::string done = waitForLog("follow", "/out/follow.tar.gz\n");
  EXPECT_EQ(done,
            "Archive extracted\nArchive removed\nbuild.sh made executable\nfirst\nsecond\n"
            "build.sh executed\nBuild files archived and moved into /out/follow.tar.gz\n");
}

TEST_F(BuildE2E, FailedBuildStaysLiveAndLeavesNoResult) {
  auto r = upload("broken.tar.gz", tarGz({{"build.sh", "echo trying\nexit 3\n"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::string log = waitForLog("broken", "exiting\n");
  EXPECT_EQ(log,
            "Archive extracted\nArchive removed\nbuild.sh made executable\ntrying\n"
            "build.sh failed to execute: exit status 3 Unable to build; exiting\n");
  // The line is appended before the folder goes.
  EXPECT_TRUE(waitGone(work_.path() / "broken"));
  EXPECT_FALSE(fs::exists(work_.path() / "out" / "broken.tar.gz"));
  EXPECT_FALSE(fs::exists(work_.path() / "out" / "broken.log"));
  // The name is free again: a fixed upload of the same project builds.
  auto again = upload("broken.tar.gz", tarGz({{"build.sh", "echo fixed\n"}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(waitForLog("broken", "/out/broken.tar.gz\n"),
            "Archive extracted\nArchive removed\nbuild.sh made executable\nfixed\n"
            "build.sh executed\nBuild files archived and moved into /out/broken.tar.gz\n");
}

TEST_F(BuildE2E, UnrecognisedArchiveKeepsTheStoredFile) {
  auto r = upload("hello.7z", "not an archive the service reads");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(waitForLog("hello", "exiting\n"),
            "Could not extract archive: format unrecognized by filename: hello.7z"
            " Unable to build; exiting\n");
  EXPECT_TRUE(fs::exists(work_.path() / "hello.7z"));
  EXPECT_FALSE(fs::exists(work_.path() / "hello"));
}

}  // namespace
}  // namespace kil::e2e
