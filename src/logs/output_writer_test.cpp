#include "logs/output_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logs {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Runs each test in a fresh working directory holding "out".
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kil-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory("out");
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    fs::permissions(dir_ / "out", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, old_;
  outputwriter reg_;
};

TEST_F(RegistryTest, CreateAppendSnapshotAndReplace) {
  EXPECT_FALSE(reg_.snapshot("demo"));
  auto first = reg_.create("demo");
  EXPECT_EQ(reg_.snapshot("demo"), "");
  std::string big(10000, 'x');
  reg_.append(first, "a\n");
  reg_.append(first, big);
  reg_.append(first, std::string_view("\0b", 2));
  EXPECT_EQ(reg_.snapshot("demo"), "a\n" + big + std::string("\0b", 2));

  // A second build of the name replaces the entry; the first keeps its own log.
  auto second = reg_.create("demo");
  reg_.append(first, "late");
  reg_.append(second, "new");
  EXPECT_EQ(reg_.snapshot("demo"), "new");
}

TEST_F(RegistryTest, ArchiveWritesFileAndDropsEntry) {
  auto log = reg_.create("demo");
  reg_.append(log, "line 1\nline 2\n");
  ASSERT_TRUE(reg_.archive("demo"));
  EXPECT_EQ(readFile("out/demo.log"), "line 1\nline 2\n");
  EXPECT_FALSE(reg_.snapshot("demo"));
  struct stat st;
  ASSERT_EQ(::stat("out/demo.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
  // An empty log still gives a (truncated) file.
  {
    std::ofstream("out/empty.log") << "old content";
  }
  reg_.create("empty");
  ASSERT_TRUE(reg_.archive("empty"));
  EXPECT_EQ(readFile("out/empty.log"), "");
}

TEST_F(RegistryTest, ArchiveFailuresKeepTheEntry) {
  // No entry of that name: an error, and no file.
  auto none = reg_.archive("ghost");
  EXPECT_FALSE(none);
  EXPECT_FALSE(fs::exists("out/ghost.log"));

  auto log = reg_.create("demo");
  reg_.append(log, "all of it\n");

  fs::remove("out");
  auto missing = reg_.archive("demo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open out/demo.log: no such file or directory");
  EXPECT_EQ(reg_.snapshot("demo"), "all of it\n");

  if (::geteuid() != 0) {
    fs::create_directory("out");
    fs::permissions("out", fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = reg_.archive("demo");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "open out/demo.log: permission denied");
    EXPECT_EQ(reg_.snapshot("demo"), "all of it\n");
  }

  std::string nul("a\0b", 3);
  reg_.append(reg_.create(nul), "x");
  auto invalid = reg_.archive(nul);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().errnum(), EINVAL);
  EXPECT_NE(invalid.error().text().find("invalid argument"), std::string::npos);
  EXPECT_EQ(reg_.snapshot(nul), "x");
  EXPECT_FALSE(fs::exists("out/a"));
}

TEST_F(RegistryTest, ArchiveOnFullDiskRemovesPartialFileAndKeepsEntry) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // "out/demo.log" as a link to /dev/full: open succeeds, every write fails.
  fs::create_symlink("/dev/full", "out/demo.log");
  auto log = reg_.create("demo");
  reg_.append(log, "content\n");
  auto r = reg_.archive("demo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write out/demo.log: no space left on device");
  EXPECT_EQ(reg_.snapshot("demo"), "content\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status("out/demo.log")));
}

TEST_F(RegistryTest, Claims) {
  EXPECT_TRUE(reg_.claim("a"));
  EXPECT_FALSE(reg_.claim("a"));
  EXPECT_TRUE(reg_.claim("b"));
  reg_.release("a");
  EXPECT_TRUE(reg_.claim("a"));
  reg_.release("never");
}

// Readers see a prefix of the appended stream at every moment, while one writer
// appends and another build replaces and archives the entry (run under TSan too).
TEST_F(RegistryTest, ConcurrentAppendReplaceArchiveAndView) {
  constexpr int kLines = 3000;
  auto line = [](int i) { return "line " + std::to_string(i) + "\n"; };
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += line(i);

  auto log = reg_.create("p");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) reg_.append(log, line(i));
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto s = reg_.snapshot("p");
        if (s && expected.compare(0, s->size(), *s) != 0) ++bad;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(reg_.snapshot("p"), expected);

  // Archive while another thread appends to a replaced log and views the new one.
  auto second = reg_.create("p");
  reg_.append(second, "second\n");
  std::thread lateWriter([&] {
    for (int i = 0; i < 1000; ++i) reg_.append(log, "late\n");
  });
  std::thread viewer([&] {
    for (int i = 0; i < 200; ++i) {
      auto s = reg_.snapshot("p");
      if (s && *s != "second\n") ++bad;
    }
  });
  ASSERT_TRUE(reg_.archive("p"));
  lateWriter.join();
  viewer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(readFile("out/p.log"), "second\n");
}

}  // namespace
}  // namespace logs
