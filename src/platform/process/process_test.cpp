/*
 * Exercises run() through short sh scripts and a few direct programs: exit and signal texts,
 * waiting on every holder of the pipe, output streamed while the program runs in chunks of at most
 * 1 MiB, the child's descriptors and signal state, working folder and PWD, environment
 * deduplication and start errors. runCommand gathers the sink's pieces into an Outcome, shell
 * wraps a script as "sh -c" with a PWD-bearing environment, and errorOf turns a result into text
 * so that success compares equal to "".
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/look_path.h"

namespace platform::process {
namespace {

// chunks keeps each piece's size in arrival order so a test can bound every piece, while output
// holds them joined.
struct Outcome {
  Result<void> result;
  std::string output;
  std::vector<std::size_t> chunks;
};

Outcome runCommand(const Command& cmd) {
  Outcome o;
  o.result = run(cmd, [&](std::string_view chunk) {
    o.output.append(chunk);
    o.chunks.push_back(chunk.size());
  });
  return o;
}

Command shell(const std::string& script, std::string dir = "") {
  auto sh = lookPath("sh");
  EXPECT_TRUE(sh.has_value());
  std::vector<std::string> env = environmentWithPwd(dir.empty() ? "/" : dir);
  return Command{sh.value_or("/bin/sh"), {"sh", "-c", script}, std::move(dir), std::move(env)};
}

std::string errorOf(const Outcome& o) { return o.result ? "" : o.result.error().text(); }

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path() / "kil-process-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Each row runs one script, and SCOPED_TRACE puts that script into any failure message; the error
// column is compared as full text, so "exit status 3" checks both the code and the wording.
TEST(Run, Outcomes) {
  struct Case {
    const char* script;
    const char* output;
    const char* error;  // "" for success
  } cases[] = {
      {"echo fine", "fine\n", ""},
      {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"exit 255", "", "exit status 255"},
      {"kill -9 $$", "", "signal: killed"},
      {"kill -TERM $$", "", "signal: terminated"},
      // Standard input is the null device: read meets end of input at once.
      {"read line; echo \"status $? [$line]\"", "status 1 []\n", ""},
      // Both streams share one pipe, so the order of writes is kept.
      {"echo one; echo two >&2; printf three; printf ' four\\n' >&2", "one\ntwo\nthree four\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = runCommand(shell(c.script));
    EXPECT_EQ(errorOf(o), c.error);
    EXPECT_EQ(o.output, c.output);
  }
}

TEST(Run, SegmentationFault) {
  Outcome o = runCommand(shell("kill -SEGV $$"));
  // Whether a core image is written depends on the machine's limits.
  std::string e = errorOf(o);
  EXPECT_TRUE(e == "signal: segmentation fault" || e == "signal: segmentation fault (core dumped)")
      << e;
}

TEST(Run, WaitsForABackgroundChildHoldingThePipe) {
  // The background subshell inherits the pipe's write end and outlives sh by a second; run must
  // keep reading until that end closes, so "late" arrives after "early" instead of being lost.
  Outcome o = runCommand(shell("(sleep 1; echo late) & echo early"));
  EXPECT_EQ(errorOf(o), "");
  EXPECT_EQ(o.output, "early\nlate\n");
}

TEST(Run, DeliversOutputWhileTheProgramRuns) {
  // The program waits (boundedly) for a file that only the sink makes, after it
  // has seen the first line; output held back until the end would time it out.
  std::string flag = std::filesystem::temp_directory_path() / "kil-flag-XXXXXX";
  ASSERT_NE(::mkdtemp(flag.data()), nullptr);
  std::string file = flag + "/go";
  // The loop polls up to 400 times at 0.05 s, about 20 s in all, then prints seen or timeout
  // depending on whether the file appeared.
  Command cmd = shell("echo first; i=0; while [ ! -e '" + file +
                      "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
                      "[ -e '" + file + "' ] && echo seen || echo timeout");
  std::string output;
  auto result = run(cmd, [&](std::string_view chunk) {
    output.append(chunk);
    // The check runs on the accumulated output because "first\n" may be split over chunks; later
    // calls may open the file again, which O_CREAT tolerates.
    if (output.find("first\n") != std::string::npos) {
      int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  });
  std::filesystem::remove_all(flag);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(output, "first\nseen\n");
}

TEST(Run, LargeOutputArrivesWholeInBoundedChunks) {
  // 3,000,000 bytes is almost three times 1 MiB (1,048,576), so the output must come in at least
  // three chunks, each checked against 1 << 20.
  Outcome o = runCommand(shell("head -c 3000000 /dev/zero | tr '\\0' a"));
  EXPECT_EQ(errorOf(o), "");
  EXPECT_EQ(o.output, std::string(3000000, 'a'));
  for (std::size_t n : o.chunks) EXPECT_LE(n, std::size_t{1} << 20);
}

TEST(Run, ChildGetsOnlyStandardDescriptors) {
  // A descriptor the service left inheritable must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Outcome o = runCommand(shell("ls /proc/$$/fd; readlink /proc/$$/fd/0"));
  ::close(leaked);
  EXPECT_EQ(errorOf(o), "");
  EXPECT_EQ(o.output, "0\n1\n2\n/dev/null\n");
}

TEST(Run, ChildGetsDefaultSignalDispositionsAndEmptyMask) {
  struct sigaction ignore {};
  struct sigaction savedUsr1 {};
  ignore.sa_handler = SIG_IGN;
  // The test process ignores SIGUSR1 and blocks SIGUSR2 and SIGPIPE, yet the child's SigBlk and
  // SigIgn lines in /proc must still read all zeros; both are restored right after the run.
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &savedUsr1), 0);
  sigset_t block;
  sigset_t savedMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &savedMask), 0);
  Outcome o = runCommand(shell("grep -E '^Sig(Blk|Ign)' /proc/$$/status"));
  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGUSR1, &savedUsr1, nullptr);
  EXPECT_EQ(errorOf(o), "");
  EXPECT_EQ(o.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(TempDir, WorkingFolderAndPwd) {
  std::string project = dir_ + "/proj";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  std::string saved = std::filesystem::current_path();
  // Entering dir_ and setting a false PWD means absolutePath("proj") must resolve against the real
  // current folder, giving dir_ + "/proj", and the relative Command dir "proj" lands on the same
  // folder.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ::setenv("PWD", "/somewhere/else", 1);
  auto abs = absolutePath("proj");
  ASSERT_TRUE(abs.has_value());
  auto env = environmentWithPwd(*abs);
  // The program sees the environment as given: exactly one PWD, the folder's.
  Outcome o = runCommand(Command{"/usr/bin/env", {"env"}, "proj", env});
  Outcome where = runCommand(Command{"/bin/pwd", {"pwd", "-P"}, "proj", env});
  ::setenv("PWD", saved.c_str(), 1);
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(*abs, project);
  EXPECT_EQ(errorOf(o), "");
  std::size_t pwdLines = 0;
  // Only a PWD= at the start of a line counts, so OLDPWD= or a value containing PWD= is not taken
  // for a second entry.
  for (std::size_t at = o.output.find("PWD="); at != std::string::npos;
       at = o.output.find("PWD=", at + 1)) {
    if (at == 0 || o.output[at - 1] == '\n') ++pwdLines;
  }
  EXPECT_EQ(pwdLines, 1u);
  EXPECT_NE(o.output.find("\nPWD=" + project + "\n"), std::string::npos) << o.output;
  EXPECT_EQ(where.output, std::filesystem::canonical(project).string() + "\n");
}

TEST(Environment, LaterDuplicateWins) {
  // A=1 and A=3 collapse to A=3 at A's first place; the bare C, without '=', still counts as a
  // name, and B= keeps its empty value.
  EXPECT_EQ(dedupEnvironment({"A=1", "B=2", "A=3", "C", "B=", "C"}),
            (std::vector<std::string>{"A=3", "B=", "C"}));
}

TEST_F(TempDir, StartErrors) {
  std::string file = dir_ + "/file";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  const std::string nul = std::string("a") + '\0' + "b";
  // Rows follow the order in which run checks: a missing folder, a path below a regular file and a
  // NUL byte fail the chdir status check; a regular file given as folder passes it and fails only
  // on entering, reported under fork/exec with sh's path; then come a missing program, a 0644 file
  // that cannot be executed and NUL bytes in argv or env.
  struct Case {
    Command cmd;
    std::string error;
  } cases[] = {
      {{*sh, {"sh", "-c", "true"}, dir_ + "/missing", {}},
       "chdir " + dir_ + "/missing: no such file or directory"},
      {{*sh, {"sh", "-c", "true"}, file + "/below", {}},
       "chdir " + file + "/below: not a directory"},
      {{*sh, {"sh", "-c", "true"}, nul, {}}, "chdir " + nul + ": invalid argument"},
      // It exists, so only entering it fails, and that happens at the start.
      {{*sh, {"sh", "-c", "true"}, file, {}}, "fork/exec " + *sh + ": not a directory"},
      {{dir_ + "/nosuch", {"nosuch"}, "", {}},
       "fork/exec " + dir_ + "/nosuch: no such file or directory"},
      {{file, {"file"}, "", {}}, "fork/exec " + file + ": permission denied"},
      {{*sh, {"sh", "-c", nul}, "", {}}, "fork/exec " + *sh + ": invalid argument"},
      {{*sh, {"sh", "-c", "true"}, "", {"A=" + nul}}, "fork/exec " + *sh + ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    bool called = false;
    auto result = run(c.cmd, [&](std::string_view) { called = true; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_FALSE(called);
  }
}

TEST_F(TempDir, FolderThatCannotBeEnteredFailsAtStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser enters any folder";
  std::string locked = dir_ + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  auto result = run(Command{*sh, {"sh", "-c", "true"}, locked, {}}, [](std::string_view) {});
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "fork/exec " + *sh + ": permission denied");
}

}  // namespace
}  // namespace platform::process
