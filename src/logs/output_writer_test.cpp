/*
 * Tests the build log registry through a fresh outputwriter per test: logs are created, appended
 * to, read back through snapshot, archived into "out/<name>.log" and served by ServeHTTP from
 * either the live entry or the persisted file. Failure cases check that a failed archive keeps the
 * entry and leaves no file behind. Threaded cases check that readers only ever see a prefix of
 * what was appended, even while the entry is replaced and archived.
 */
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

#include "logs/test_dir.h"
#include "platform/http/recorder.h"

namespace logs {
namespace {

namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::ResponseRecorder;

// umask can only be read by setting it, so this sets 0 and at once restores the old mask.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class RegistryTest : public testing::WorkDirTest {
 protected:
  void serveLog(ResponseRecorder& w, Request r) { reg_.ServeHTTP(w, r); }
  // A registry of its own, not registry(), so entries and claims never carry over between tests.
  outputwriter reg_;
};

TEST_F(RegistryTest, CreateAppendSnapshotAndReplace) {
  EXPECT_FALSE(reg_.snapshot("demo"));
  auto first = reg_.create("demo");
  EXPECT_EQ(reg_.snapshot("demo"), "");
  std::string big(10000, 'x');
  reg_.append(first, "a\n");
  // These 10000 bytes outgrow the first buffer: with 4 KiB pages the first append got 4096 bytes,
  // and this one asks for max(4096, 8192, 10002), rounded up to 12288.
  reg_.append(first, big);
  // An embedded NUL must come through, since the log is kept as bytes, not as a C string.
  reg_.append(first, std::string_view("\0b", 2));
  EXPECT_EQ(reg_.snapshot("demo"), "a\n" + big + std::string("\0b", 2));

  // A second build of the name replaces the entry; the first keeps its own log.
  auto second = reg_.create("demo");
  // This lands in the first build's own buffer, no longer in the map, so the snapshot shows only
  // the second build's bytes.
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
  // archive opens with mode 0666, so the file gets that minus the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
  // An empty log still gives a (truncated) file.
  {
    std::ofstream("out/empty.log") << "old content";
  }
  // The file is opened with truncation, so an empty log leaves an empty file, not the old content.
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

  // Without the "out" folder the open fails with ENOENT, and the entry must survive for a later
  // try.
  fs::remove("out");
  auto missing = reg_.archive("demo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open out/demo.log: no such file or directory");
  EXPECT_EQ(reg_.snapshot("demo"), "all of it\n");

  // Root is not stopped by folder permissions, so the read-only "out" only makes open fail for
  // other users.
  if (::geteuid() != 0) {
    fs::create_directory("out");
    fs::permissions("out", fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = reg_.archive("demo");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "open out/demo.log: permission denied");
    EXPECT_EQ(reg_.snapshot("demo"), "all of it\n");
  }

  std::string nul("a\0b", 3);
  // The NUL check runs before open, because the C string would end at the NUL and open "out/a";
  // the last check shows no such file appeared.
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
  // After the failed write archive unlinks the path, which removes the link itself, not the device
  // it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status("out/demo.log")));
}

TEST_F(RegistryTest, Claims) {
  EXPECT_TRUE(reg_.claim("a"));
  EXPECT_FALSE(reg_.claim("a"));
  EXPECT_TRUE(reg_.claim("b"));
  reg_.release("a");
  EXPECT_TRUE(reg_.claim("a"));
  // Releasing a name never claimed does nothing.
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
  // Each append copies all its bytes under the registry lock, so a snapshot ends on a line
  // boundary and must equal the start of expected; bad counts any that do not.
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
  // The late writer appends to the first log, already replaced under "p", so neither the viewer
  // nor the archived file may see "late".
  std::thread lateWriter([&] {
    for (int i = 0; i < 1000; ++i) reg_.append(log, "late\n");
  });
  std::thread viewer([&] {
    for (int i = 0; i < 200; ++i) {
      auto s = reg_.snapshot("p");
      // After the archive, snapshot returns nothing, which counts as fine; before it only
      // "second\n" may show.
      if (s && *s != "second\n") ++bad;
    }
  });
  ASSERT_TRUE(reg_.archive("p"));
  lateWriter.join();
  viewer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(readFile("out/p.log"), "second\n");
}

Request logRequest(std::string path, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST_F(RegistryTest, ViewerServesLiveLogIgnoringRangeAndDates) {
  ResponseRecorder none;
  serveLog(none, logRequest("/log/"));
  EXPECT_EQ(none.status(), 400);
  EXPECT_EQ(none.body(), "No log name specified\n");
  EXPECT_EQ(none.sentHeader().value("Content-Type"), "text/plain; charset=utf-8");

  auto log = reg_.create("demo");
  ResponseRecorder empty;
  serveLog(empty, logRequest("/log/demo"));
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "");
  // The handler sets plain "text/plain" up front; replies through plainError carry the charset
  // form checked above.
  EXPECT_EQ(empty.sentHeader().value("Content-Type"), "text/plain");

  reg_.append(log, "step 1\n");
  Request r = logRequest("/log/demo");
  r.header.set("Range", "bytes=0-1");
  r.header.set("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
  ResponseRecorder w;
  serveLog(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "step 1\n");
  // The live log is written straight from its buffer, so Range and If-Modified-Since are ignored
  // and no length, range or date header goes out.
  EXPECT_FALSE(w.sentHeader().has("Content-Length"));
  EXPECT_FALSE(w.sentHeader().has("Last-Modified"));
  EXPECT_FALSE(w.sentHeader().has("Content-Range"));

  // A live entry hides an older persisted log; names may hold "/".
  writeFile("out/demo.log", "old\n");
  fs::create_directories("out/a");
  // The map key "a/b" is looked up whole, so a live name with a slash is served although the
  // folder "out/a" exists.
  reg_.append(reg_.create("a/b"), "nested\n");
  ResponseRecorder nested;
  serveLog(nested, logRequest("/log/a/b"));
  EXPECT_EQ(nested.body(), "nested\n");
  ResponseRecorder again;
  serveLog(again, logRequest("/log/demo"));
  EXPECT_EQ(again.body(), "step 1\n");
}

TEST_F(RegistryTest, ViewerServesPersistedLog) {
  auto log = reg_.create("demo");
  std::string content;
  for (int i = 0; i < 10; ++i) content += "line " + std::to_string(i) + "\n";
  reg_.append(log, content);
  ASSERT_TRUE(reg_.archive("demo"));

  ResponseRecorder w;
  // Once archived, the reply comes from the file server, which adds Accept-Ranges, Content-Length
  // and Last-Modified and honours ranges.
  serveLog(w, logRequest("/log/demo"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), content);
  const auto& h = w.sentHeader();
  EXPECT_EQ(h.value("Content-Type"), "text/plain");
  EXPECT_EQ(h.value("Accept-Ranges"), "bytes");
  EXPECT_EQ(h.value("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(h.has("Last-Modified"));

  Request ranged = logRequest("/log/demo");
  ranged.header.set("Range", "bytes=0-9");
  ResponseRecorder part;
  serveLog(part, ranged);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), content.substr(0, 10));
  EXPECT_EQ(part.sentHeader().value("Content-Range"),
            "bytes 0-9/" + std::to_string(content.size()));

  Request far = logRequest("/log/demo");
  far.header.set("Range", "bytes=5000-");
  ResponseRecorder none;
  serveLog(none, far);
  EXPECT_EQ(none.status(), 416);
  EXPECT_EQ(none.body(), "invalid range: failed to overlap\n");
  EXPECT_EQ(none.sentHeader().value("Content-Range"),
            "bytes */" + std::to_string(content.size()));

  Request head = logRequest("/log/demo", "HEAD");
  ResponseRecorder hw;
  serveLog(hw, head);
  EXPECT_EQ(hw.body(), "");
  EXPECT_EQ(hw.sentHeader().value("Content-Length"), std::to_string(content.size()));
}

TEST_F(RegistryTest, ViewerHostilePathsAndErrors) {
  fs::create_directories("out/dir.log/sub");
  writeFile("out/dir.log/sub/x", "x");
  struct Case {
    std::string path;
    std::string rawQuery;
    int status;
    std::string body;
    std::string location;
  };
  // A ".." segment is refused whether split by "/" or "\\", but "a..b" is an ordinary name and
  // just not found. "/index.html" redirects to "./" keeping the query. "/log/dir" names
  // "out/dir.log", a folder, so it redirects to its last segment plus "/". In the last case "x" is
  // a file in the middle of the path, giving 404.
  const Case cases[] = {
      {"/log/missing", "", 404, "404 page not found\n", ""},
      {"/log/a/..", "", 400, "invalid URL path\n", ""},
      {"/log/a\\..\\b", "", 400, "invalid URL path\n", ""},
      {"/log/..\\etc", "", 400, "invalid URL path\n", ""},
      {"/log/a..b", "", 404, "404 page not found\n", ""},
      {"/log/index.html", "", 301, "", "./"},
      {"/log/x/index.html", "q=1", 301, "", "./?q=1"},
      {std::string("/log/nul\0name", 13), "", 500, "500 Internal Server Error\n", ""},
      {"/log/dir", "", 301, "", "dir/"},
      {"/log/dir", "a=b", 301, "", "dir/?a=b"},
      {"/log/dir.log/sub/x/y", "", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = logRequest(c.path);
    r.rawQuery = c.rawQuery;
    ResponseRecorder w;
    serveLog(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sentHeader().value("Location"), c.location);
    EXPECT_EQ(w.sentHeader().value("Content-Type"),
              c.body.empty() ? "text/plain" : "text/plain; charset=utf-8");
  }
}

TEST_F(RegistryTest, ViewerListsFolderWhereLogWouldBe) {
  // "/log/d/" names the file "out/d/.log"; a folder there is answered like a folder
  // of the result server.
  fs::create_directories("out/d/.log/inner");
  writeFile("out/d/.log/f.txt", "f");
  ResponseRecorder w;
  // "d/" plus ".log" names the folder "out/d/.log"; its listing marks the subfolder with a
  // trailing slash.
  serveLog(w, logRequest("/log/d/"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<pre>\n<a href=\"f.txt\">f.txt</a>\n<a href=\"inner/\">inner/</a>\n</pre>\n");
  EXPECT_EQ(w.sentHeader().value("Content-Type"), "text/html; charset=utf-8");
}

// The viewer sends a snapshot while appends go on and the log is archived.
TEST_F(RegistryTest, ViewerDuringAppendsAndArchive) {
  auto log = reg_.create("p");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each append adds ten digits under the lock, so every served body is whole chunks; status
    // stays 200 because archive finishes the file before it drops the entry.
    for (int i = 0; i < 2000; ++i) reg_.append(log, "0123456789");
    ASSERT_TRUE(reg_.archive("p"));
    done = true;
  });
  int bad = 0;
  while (!done) {
    ResponseRecorder w;
    serveLog(w, logRequest("/log/p"));
    const std::string& b = w.body();
    if (w.status() != 200 || b.size() % 10 != 0 ||
        b.find_first_not_of("0123456789") != std::string::npos) {
      ++bad;
    }
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  ResponseRecorder last;
  serveLog(last, logRequest("/log/p"));
  // The log now comes from the file: 2000 appends of 10 bytes make 20000.
  EXPECT_EQ(last.body().size(), 20000u);
}

}  // namespace
}  // namespace logs
