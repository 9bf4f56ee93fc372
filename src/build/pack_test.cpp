/*
 * Tests for packArchive, each run in a fresh temporary working directory: a source tree is built,
 * packed, then read back through the tar and gzip test helpers and checked for entry names, order,
 * header fields and the exact size of the uncompressed stream. One case hands the archive to the
 * external tar and bsdtar tools and diffs the extracted tree against the source. The failure cases
 * compare whole error texts and check that a partly written archive stays behind. Parts that need
 * root, such as device nodes and ownership, run only when the effective user id is 0.
 */
#include "build/pack.h"

#include "platform/pack/gzip_test_util.h"
#include "platform/pack/tar_test_util.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

namespace build {
namespace {

using Entry = platform::pack::testutil::ReadEntry;
using platform::pack::testutil::gunzip;

// Reads in 64 KiB chunks. A path that cannot be opened yields an empty string, and a read error
// ends the loop with whatever was read so far.
std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The chmod after the write is needed because the create mode is reduced by the umask, and tests
// rely on exact bits such as 0755 or 0. A failed ASSERT here returns only from this helper.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// Entries come back in archive order, which the order tests depend on.
std::vector<Entry> readArchive(const std::string& path) {
  return platform::pack::testutil::readTarGzFile(path);
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

// Each test runs in a fresh working directory, as the service does.
class PackTest : public ::testing::Test {
 protected:
  // Relative sources and destinations such as "hello" and "out/hello.tar.gz" resolve inside this
  // folder, so every test starts empty.
  void SetUp() override {
    char tmpl[] = "/tmp/kil_pack_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // Changes back to the old directory first, so the temporary folder is not the working directory
  // while it is removed.
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // mkdir -p also makes the missing intermediate folders, for example "hello" for "hello/src".
  void mkdirs(const std::string& path) {
    ASSERT_EQ(std::system(("mkdir -p '" + path + "'").c_str()), 0);
  }

  std::string dir_, oldCwd_;
};

// Byte order puts "B" before "a" because uppercase letters have lower byte values. "a" sorts
// before "a.txt" because it is a prefix, and a folder's contents follow it at once, so the order
// is "hello/a/", "hello/a/inner", "hello/a.txt".
TEST_F(PackTest, EntriesComeFolderFirstInByteOrder) {
  mkdirs("hello/src");
  mkdirs("hello/a");
  writeFile("hello/build.sh", "echo built\n", 0755);
  writeFile("hello/src/main.c", "int main(void) { return 0; }\n");
  writeFile("hello/a/inner", "x");
  writeFile("hello/a.txt", "text");
  writeFile("hello/B", "");
  ASSERT_EQ(symlink("/usr/lib", "hello/lib"), 0);

  auto r = packArchive({"hello"}, "out/hello.tar.gz");
  ASSERT_TRUE(r) << r.error().text();
  struct stat st;
  ASSERT_EQ(stat("out", &st), 0);
  // The lambda reads the umask by setting it and restoring it. With umask 022 the made "out"
  // folder must have mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  auto entries = readArchive("out/hello.tar.gz");
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"hello/", "hello/B", "hello/a/", "hello/a/inner",
                                      "hello/a.txt", "hello/build.sh", "hello/lib", "hello/src/",
                                      "hello/src/main.c"}));
  // Indexes in the expected list: 5 is build.sh, 6 is the link lib, and 8 is src/main.c.
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[5].content, "echo built\n");
  EXPECT_EQ(entries[5].mode, S_IFREG | 0755u);
  EXPECT_TRUE(S_ISLNK(entries[6].mode));
  EXPECT_EQ(entries[6].linkname, "/usr/lib");
  EXPECT_EQ(entries[6].size, 0);
  EXPECT_EQ(entries[8].content, "int main(void) { return 0; }\n");

  // The compressed stream must start with exactly these ten fixed header bytes.
  std::string gz = readFile("out/hello.tar.gz");
  const unsigned char head[10] = {31, 139, 8, 0, 0, 0, 0, 0, 0, 255};
  EXPECT_EQ(gz.substr(0, 10), std::string(reinterpret_cast<const char*>(head), 10));
  std::string tar = gunzip(gz);
  // A tar stream is made of 512-byte blocks and ends with two zero blocks. Four files have content
  // of at most 512 bytes (one block each) and B has none, so the size is (9 + 4) * 512 + 1024 =
  // 7680.
  EXPECT_EQ(tar.size() % 512, 0u);
  ASSERT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  // Nothing more than 9 headers, 4 content blocks (B is empty) and the trailer.
  EXPECT_EQ(tar.size(), (9 + 4) * 512u + 1024u);
}

// A lone folder gives one header block plus the 1024-byte trailer, which is 1536 bytes.
TEST_F(PackTest, EmptyFolderGivesOneEntry) {
  mkdirs("hello");
  ASSERT_TRUE(packArchive({"hello"}, "out/hello.tar.gz"));
  auto entries = readArchive("out/hello.tar.gz");
  ASSERT_EQ(names(entries), std::vector<std::string>{"hello/"});
  EXPECT_TRUE(S_ISDIR(entries[0].mode));
  EXPECT_EQ(gunzip(readFile("out/hello.tar.gz")).size(), 512u + 1024u);
}

TEST_F(PackTest, HeaderFieldsFromTheFiles) {
  mkdirs("hello/shared");
  writeFile("hello/late", "6");
  writeFile("hello/early", "4");
  writeFile("hello/half", "5");
  writeFile("hello/setid", "#!", 0755);
  // writeFile cannot give set-id bits through its chmod path with a plain 0755, so 06755 is set
  // here on its own.
  ASSERT_EQ(chmod("hello/setid", 06755), 0);
  ASSERT_EQ(chmod("hello/shared", 01777), 0);
  ASSERT_EQ(mkfifo("hello/fifo", 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    // Device nodes and ownership changes need root. makedev(7, 300) checks that a minor number
    // above 255 survives.
    ASSERT_EQ(mknod("hello/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod("hello/disk", S_IFBLK | 0660, makedev(7, 300)), 0);
    ASSERT_EQ(chmod("hello/null", 0666), 0);
    ASSERT_EQ(chmod("hello/disk", 0660), 0);
    ASSERT_EQ(chown("hello/late", 0, 0), 0);
    ASSERT_EQ(lchown("hello/early", 54321, 54322), 0);  // ids no database knows
  }
  struct {
    const char* path;
    long nsec;
  } times[] = {{"hello/late", 600000000}, {"hello/early", 400000000}, {"hello/half", 500000000}};
  for (auto t : times) {
    // UTIME_OMIT leaves the access time alone, so only the modification time is set.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1700000000, t.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, t.path, ts, 0), 0);
  }

  ASSERT_TRUE(packArchive({"hello"}, "out/hello.tar.gz"));
  std::map<std::string, Entry> byName;
  for (Entry& e : readArchive("out/hello.tar.gz")) byName[e.name] = e;

  // Archive times are whole seconds, rounded to nearest as the table above lists.
  EXPECT_EQ(byName["hello/late"].mtime, 1700000001);
  EXPECT_EQ(byName["hello/early"].mtime, 1700000000);
  EXPECT_EQ(byName["hello/half"].mtime, 1700000001);
  EXPECT_EQ(byName["hello/setid"].mode, S_IFREG | 06755u);
  EXPECT_EQ(byName["hello/shared/"].mode, S_IFDIR | 01777u);
  EXPECT_EQ(byName["hello/fifo"].mode, S_IFIFO | 0640u);
  EXPECT_EQ(byName["hello/fifo"].size, 0);
  struct stat st;
  ASSERT_EQ(stat("hello/half", &st), 0);
  // Without root the owner is whoever runs the test, so the ids are compared with a fresh stat
  // rather than with fixed values.
  EXPECT_EQ(byName["hello/half"].uid, st.st_uid);
  EXPECT_EQ(byName["hello/half"].gid, st.st_gid);
  EXPECT_EQ(byName["hello/half"].size, 1);
  if (root) {
    EXPECT_EQ(byName["hello/null"].mode, S_IFCHR | 0666u);
    EXPECT_EQ(byName["hello/null"].devmajor, 1u);
    EXPECT_EQ(byName["hello/null"].devminor, 3u);
    EXPECT_EQ(byName["hello/disk"].mode, S_IFBLK | 0660u);
    EXPECT_EQ(byName["hello/disk"].devminor, 300u);
    EXPECT_EQ(byName["hello/late"].uname, "root");
    EXPECT_EQ(byName["hello/late"].gname, "root");
    EXPECT_EQ(byName["hello/early"].uid, 54321);
    EXPECT_EQ(byName["hello/early"].uname, "");
    EXPECT_EQ(byName["hello/early"].gname, "");
  }
}

// Several MiB of text and noise, so that the stream spans many compressed blocks.
std::string variedData(std::size_t size, unsigned seed) {
  // The fixed seed makes the data the same on every run. Random 200-byte runs mixed with
  // repetitive lines give input that compresses unevenly.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    if (rng() % 2) {
      s += "line " + std::to_string(rng() % 100000) + " of some build output\n";
    } else {
      for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>(rng()));
    }
  }
  // The last chunk may overshoot, so the string is cut to the exact size asked for.
  s.resize(size);
  return s;
}

TEST_F(PackTest, OtherToolsReadTheSameTree) {
  // The path is 6 + 90 + 1 + 80 = 177 bytes, and the file under it adds 100 more. Both exceed the
  // 100-byte name field of a plain ustar header, as does the 123-byte link target below.
  const std::string longDir = "hello/" + std::string(90, 'd') + "/" + std::string(80, 'e');
  mkdirs(longDir);
  mkdirs("hello/caf\xc3\xa9");
  writeFile(longDir + "/" + std::string(99, 'f'), "deep\n");
  writeFile("hello/caf\xc3\xa9/gr\xc3\xbc\xc3\x9f" "e.txt", "hallo\n");
  // 5 MiB and 1234567 bytes make the compressed stream span many blocks, and the second size is
  // not a multiple of 512.
  writeFile("hello/big.bin", variedData(5 << 20, 1));
  writeFile("hello/mid.log", variedData(1234567, 2));
  ASSERT_EQ(symlink(("../" + std::string(120, 'x')).c_str(), "hello/longlink"), 0);

  auto r = packArchive({"hello"}, "out/hello.tar.gz");
  ASSERT_TRUE(r) << r.error().text();
  // gzip -t checks the whole compressed stream, including its trailer, without extracting.
  ASSERT_EQ(std::system("gzip -t out/hello.tar.gz"), 0);
  for (const char* tool : {"tar", "bsdtar"}) {
    SCOPED_TRACE(tool);
    std::string x = std::string("x-") + tool;
    mkdirs(x);
    // diff --no-dereference compares links as links, so the extracted lib link must match its
    // target text. The listing must equal the entry names in archive order.
    std::string cmd = std::string(tool) + " -xzf out/hello.tar.gz -C " + x + " && diff -r --no-dereference hello " +
                      x + "/hello && " + tool + " -tzf out/hello.tar.gz > " + x + ".list";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string listing = readFile(x + ".list");
    std::string want;
    for (const Entry& e : readArchive("out/hello.tar.gz")) want += e.name + "\n";
    EXPECT_EQ(listing, want);
  }
}

TEST_F(PackTest, DestinationInsideTheSourceGetsNoEntry) {
  mkdirs("hello/out");
  writeFile("hello/build.sh", "true\n");
  ASSERT_TRUE(packArchive({"hello"}, "hello/out/hello.tar.gz"));
  // hello/ and hello/out/ hold the archive; the archive itself is skipped too.
  EXPECT_EQ(names(readArchive("hello/out/hello.tar.gz")),
            std::vector<std::string>{"hello/build.sh"});
}

TEST_F(PackTest, FailuresNameTheStepAndThePath) {
  mkdirs("hello");
  writeFile("hello/build.sh", "true\n");
  // "plain" is a regular file, so looking up "plain/x.tar.gz" fails with a reason other than
  // "nothing there".
  writeFile("plain", "");
  mkdirs("out");
  writeFile("out/taken.tar.gz", "old");
  // "dangling/sub" needs a folder "dangling", but a link already sits at that name, so its mkdir
  // reports that the file exists.
  ASSERT_EQ(symlink("nowhere/deeper", "dangling"), 0);
  // The existence lookup follows this link and finds nothing, so the destination counts as free,
  // and only the open through the link then fails.
  ASSERT_EQ(symlink("nowhere/file", "out/link.tar.gz"), 0);
  struct Case {
    std::string source, destination, want;
  };
  // A source with a NUL byte must fail as a whole rather than be read as "a".
  const std::string nul("a\0b", 3);
  Case cases[] = {
      {"hello", "out/taken.tar.gz", "file already exists: out/taken.tar.gz"},
      // A lookup failure other than "nothing there" counts as taken.
      {"hello", "plain/x.tar.gz", "file already exists: plain/x.tar.gz"},
      {"hello", "dangling/sub/x.tar.gz",
       "making folder for destination: dangling/sub: making directory: mkdir dangling: file "
       "exists"},
      {"hello", "out/link.tar.gz",
       "creating out/link.tar.gz: open out/link.tar.gz: no such file or directory"},
      {"missing", "out/m.tar.gz",
       "walking missing: missing: stat: stat missing: no such file or directory"},
      {nul, "out/nul.tar.gz", "walking " + nul + ": " + nul + ": stat: stat " + nul +
                                  ": invalid argument"},
      {"/proc/self/stat", "out/proc.tar.gz",
       "walking /proc/self/stat: /proc/self/stat: writing: stat: copying contents: file grew "
       "while being read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    auto r = packArchive({c.source}, c.destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A destination that is already taken is left untouched.
  EXPECT_EQ(readFile("out/taken.tar.gz"), "old");
  // Failed walks leave the unfinished archive behind.
  EXPECT_EQ(access("out/proc.tar.gz", F_OK), 0);
}

TEST_F(PackTest, SocketCannotBePacked) {
  mkdirs("hello");
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "hello/sock");
  // bind creates the socket file "hello/sock", and it stays after the descriptor is closed.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  auto r = packArchive({"hello"}, "out/hello.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "walking hello: hello/sock: writing: hello/sock: making header: sockets are not "
            "supported");
  EXPECT_EQ(access("out/hello.tar.gz", F_OK), 0);
}

TEST_F(PackTest, UnreadableFileFailsOpening) {
  mkdirs("hello");
  writeFile("hello/notes.txt", "secret", 0);
  // Root reads everything, so the packing runs in a child that has given up root.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chmod("hello", 0777), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped before the user, because once the user id is no longer root the group
    // can no longer be changed. Exit code 2 marks a failed drop.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto r = packArchive({"hello"}, "out/hello.tar.gz");
    std::string text = r ? "ok" : r.error().text();
    (void)!::write(fds[1], text.data(), text.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit code 0 means the child got as far as running packArchive and reporting its result.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text,
            "walking hello: hello/notes.txt: opening: open hello/notes.txt: permission denied");
  EXPECT_EQ(access("out/hello.tar.gz", F_OK), 0);
}

}  // namespace
}  // namespace build
