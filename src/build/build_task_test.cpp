#include "build/build_task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logs/output_writer.h"

namespace build {
namespace {

namespace fs = std::filesystem;

constexpr char kSuccessTail[] = "build.sh executed\n";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Runs each test in a working folder of its own holding an empty "out", as the
// service does; archives are made with the system's tar in a staging folder
// outside it.
class BuildTask : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = fs::temp_directory_path() / "kil-build-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "work" / "out");
    fs::create_directories(root_ / "stage");
    saved_ = fs::current_path();
    fs::current_path(root_ / "work");
    const char* path = std::getenv("PATH");
    savedPath_ = path == nullptr ? "" : path;
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::current_path(saved_);
    fs::remove_all(root_);
  }

  // Stores name in the working folder: a gzip tar of files (path -> content)
  // with their paths as entry names; build.sh entries are plain text, not
  // executable, as uploads usually carry them.
  void storeTarGz(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path stage = root_ / "stage" / name;
    fs::create_directories(stage);
    std::string list;
    for (const auto& [path, content] : files) {
      writeFile(stage / path, content);
      list += " '" + path + "'";
    }
    if (files.empty()) {
      // An empty archive: tar of nothing.
      list = " --files-from /dev/null";
    }
    std::string cmd = "tar -czf '" + (fs::current_path() / name).string() + "' -C '" +
                      stage.string() + "'" + list;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  static std::optional<std::string> liveLog(const std::string& project) {
    return logs::registry().snapshot(project);
  }

  fs::path root_;
  fs::path saved_;
  std::string savedPath_;
};

TEST_F(BuildTask, SuccessfulBuildsLeaveOnlyResultAndLog) {
  struct Case {
    const char* script;
    const char* output;  // what the script adds to the log
  } cases[] = {
      // Both streams in one pipe, in order; standard input at its end at once.
      {"echo building\necho warning >&2\nread x || echo no-input\necho made > product.txt\n",
       "building\nwarning\nno-input\n"},
      // Output without a final line feed runs into the task's next line.
      {"printf tail; echo made > product.txt\n", "tail"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string project = "hello" + std::to_string(n++);
    storeTarGz(project + ".tar.gz", {{"build.sh", c.script}, {"src/main.c", "int main;\n"}});
    ASSERT_TRUE(logs::registry().claim(project));

    extractandbuild(project + ".tar.gz");

    const std::string expected = std::string("Archive extracted\nArchive removed\n") +
                                 "build.sh made executable\n" + c.output + kSuccessTail +
                                 "Build files archived and moved into /out/" + project +
                                 ".tar.gz\n";
    EXPECT_EQ(readFile("out/" + project + ".log"), expected);
    EXPECT_EQ(liveLog(project), std::nullopt);
    EXPECT_FALSE(exists(project + ".tar.gz"));
    EXPECT_FALSE(exists(project));
    ASSERT_TRUE(exists("out/" + project + ".tar.gz"));
    // The result holds the whole folder after the build, product included.
    fs::path check = root_ / "stage" / ("check-" + project);
    fs::create_directories(check);
    std::string cmd = "tar -xzf 'out/" + project + ".tar.gz' -C '" + check.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(readFile(check / project / "product.txt"), "made\n");
    EXPECT_EQ(readFile(check / project / "src" / "main.c"), "int main;\n");
    // The claim the upload took is given back.
    EXPECT_TRUE(logs::registry().claim(project));
    logs::registry().release(project);
  }
}

TEST_F(BuildTask, FailuresEndWithOneLine) {
  const std::string prefix = "Archive extracted\nArchive removed\n";
  const std::string made = prefix + "build.sh made executable\n";
  const std::string noScript =
      prefix +
      "build.sh could not be made exceutable: chmod hello/build.sh: no such file or directory"
      " Unable to build; exiting\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;  // stores hello.<ending> and sets the scene
    std::string stored;
    std::string log;
    bool storedStays;
    bool folderStays;
  };
  const Case cases[] = {
      {"unrecognised ending",
       [&] { writeFile("hello.7z", "7z\xbc\xaf\x27\x1c"); },
       "hello.7z",
       "Could not extract archive: format unrecognized by filename: hello.7z"
       " Unable to build; exiting\n",
       true, false},
      {"build.sh inside a top-level folder",
       [&] { storeTarGz("hello.tar.gz", {{"hello/build.sh", "echo hi\n"}}); },
       "hello.tar.gz", noScript, false, false},
      {"no build.sh", [&] { storeTarGz("hello.tar.gz", {{"README", "read me\n"}}); },
       "hello.tar.gz", noScript, false, false},
      {"empty archive", [&] { storeTarGz("hello.tar.gz", {}); }, "hello.tar.gz", noScript, false,
       false},
      {"exit status 3",
       [&] { storeTarGz("hello.tar.gz", {{"build.sh", "echo before\nexit 3\n"}}); },
       "hello.tar.gz",
       made + "before\nbuild.sh failed to execute: exit status 3 Unable to build; exiting\n",
       false, false},
      {"no sh on the search path",
       [&] {
         storeTarGz("hello.tar.gz", {{"build.sh", "echo never\n"}});
         fs::create_directories(root_ / "empty-bin");
         ::setenv("PATH", (root_ / "empty-bin").c_str(), 1);
       },
       "hello.tar.gz",
       made + "build.sh failed to execute: exec: \"sh\": executable file not found in $PATH"
              " Unable to build; exiting\n",
       false, false},
      {"sh found only through the current folder",
       [&] {
         storeTarGz("hello.tar.gz", {{"build.sh", "echo never\n"}});
         writeFile("sh", "");
         fs::permissions("sh", fs::perms::owner_all);
         ::setenv("PATH", (":" + (root_ / "empty-bin").string()).c_str(), 1);
       },
       "hello.tar.gz",
       made + "build.sh failed to execute: exec: \"sh\": cannot run executable found relative"
              " to current directory Unable to build; exiting\n",
       false, false},
      {"result already present",
       [&] {
         storeTarGz("hello.tar.gz", {{"build.sh", "echo again\n"}});
         writeFile("out/hello.tar.gz", "earlier result");
         writeFile("out/hello.log", "earlier log");
       },
       "hello.tar.gz",
       made + "again\nbuild.sh executed\nBuild files could not be archived :file already exists:"
              " out/hello.tar.gz Unable to make build files available; exiting\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a clean working folder; the registry still holds
    // the previous case's failed log under the same name, which must be replaced.
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    fs::create_directories("out");
    ::setenv("PATH", savedPath_.c_str(), 1);
    c.prepare();
    ASSERT_TRUE(logs::registry().claim("hello"));

    extractandbuild(c.stored);

    EXPECT_EQ(liveLog("hello"), c.log);
    EXPECT_EQ(exists(c.stored), c.storedStays);
    EXPECT_EQ(exists("hello"), c.folderStays);
    EXPECT_TRUE(logs::registry().claim("hello"));  // released whatever the outcome
    logs::registry().release("hello");
    if (std::string(c.what) == "result already present") {
      EXPECT_EQ(readFile("out/hello.tar.gz"), "earlier result");
      EXPECT_EQ(readFile("out/hello.log"), "earlier log");
    } else {
      EXPECT_FALSE(exists("out/hello.tar.gz"));
      EXPECT_FALSE(exists("out/hello.log"));
    }
  }
}

TEST_F(BuildTask, StoredFileThatCannotBeRemovedDoesNotStopTheBuild) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser removes files from any folder";
  storeTarGz("stuck.tar.gz", {{"build.sh", "echo ok\n"}});
  // The project folder and "out" stay writable; the working folder does not.
  fs::create_directories("stuck");
  fs::permissions(".", fs::perms::owner_read | fs::perms::owner_exec);
  extractandbuild("stuck.tar.gz");
  fs::permissions(".", fs::perms::owner_all);
  EXPECT_EQ(readFile("out/stuck.log"),
            "Archive extracted\nCould not remove archive: remove stuck.tar.gz: permission denied"
            "... Continuing anyway\nbuild.sh made executable\nok\nbuild.sh executed\n"
            "Build files archived and moved into /out/stuck.tar.gz\n");
}

TEST_F(BuildTask, ConcurrentBuildsKeepSeparateLogs) {
  constexpr int kBuilds = 20;
  for (int i = 0; i < kBuilds; ++i) {
    const std::string n = std::to_string(i);
    // Each script writes in several pieces with pauses, so the builds overlap.
    storeTarGz("p" + n + ".tar.gz",
               {{"build.sh", "echo start " + n + "\nsleep 0.2\necho end " + n + " >&2\n"}});
  }
  for (int i = 0; i < kBuilds; ++i) startBuild("p" + std::to_string(i) + ".tar.gz");

  // Wait (bounded) until every task has persisted its log and cleaned up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto allDone = [&] {
    for (int i = 0; i < kBuilds; ++i) {
      const std::string n = std::to_string(i);
      if (!exists("out/p" + n + ".log") || exists("p" + n)) return false;
    }
    return true;
  };
  while (!allDone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(allDone());
  for (int i = 0; i < kBuilds; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(readFile("out/p" + n + ".log"),
              "Archive extracted\nArchive removed\nbuild.sh made executable\nstart " + n +
                  "\nend " + n + "\nbuild.sh executed\nBuild files archived and moved into /out/p" +
                  n + ".tar.gz\n");
    EXPECT_TRUE(exists("out/p" + n + ".tar.gz"));
    EXPECT_FALSE(exists("p" + n + ".tar.gz"));
  }
}

}  // namespace
}  // namespace build
