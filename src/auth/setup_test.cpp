/*
 * Drives first-run set-up as a real process. Dialogue forks the set-up helper with its standard
 * input on a pseudo-terminal or a pipe and its standard output and error on pipes, then collects
 * output, terminal echo and exit status under a time limit. SetupTest::converse answers each
 * prompt only after it appears and, for passwords, after echo is off, so typed bytes meet the
 * terminal settings they are meant for. The tests check the written file, restored echo, failures
 * that leave no file, and that an existing entry skips the dialogue.
 */
#include "auth/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "auth/test_util.h"

namespace auth {
namespace {

// The helper program that calls createpass() in the folder named by its argument.
constexpr char kHelper[] = KIL_BINARY_DIR "/src/auth/auth_setup_helper";
// Each prompt is printed as its own line, so a successful run's full output is exactly these three
// lines.
constexpr char kAllPrompts[] = "Enter username: \nEnter password: \nConfirm password: \n";
// Bounds every wait on the helper so a fault shows as a failure, not a hang.
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr char kLiteralNext = '\x16';  // the terminal's "next byte is literal" key
// The terminal's usual end-of-file key; typed alone at the start of a line it makes a read return
// no bytes.
constexpr char kEndOfFileKey = '\x04';

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The helper running createpass() with its standard input on a pseudo-terminal
// (or a pipe), and standard output and error on pipes of their own.
class Dialogue {
 public:
  // pipeInput puts a pipe on standard input instead of a terminal; fileSizeLimit caps the size of
  // any file the helper writes.
  struct Options {
    bool pipeInput = false;
    rlim_t fileSizeLimit = RLIM_INFINITY;
  };

  Dialogue(const std::string& dir, Options opt) {
    int out[2], err[2], in[2] = {-1, -1};
    int slave = -1;
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (opt.pipeInput) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    } else {
      // master_ stays with the test: writing to it is typing on the terminal, and reading from it
      // collects what the terminal echoes.
      EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
      ::fcntl(master_, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    pid_ = ::fork();
    // In the child: a new session, then the chosen input and the two pipes become descriptors 0 to
    // 2; close-on-exec drops the original descriptors at exec.
    if (pid_ == 0) {
      ::setsid();
      ::dup2(opt.pipeInput ? in[0] : slave, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // With SIGXFSZ ignored, writing past the limit fails with an error instead of killing the
      // helper, so the helper's own write-failure path runs.
      if (opt.fileSizeLimit != RLIM_INFINITY) {
        rlimit lim{opt.fileSizeLimit, opt.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::signal(SIGXFSZ, SIG_IGN);
      }
      ::execl(kHelper, kHelper, dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // The parent closes the child's ends so that end of output is seen once the helper exits.
    if (opt.pipeInput) {
      ::close(in[0]);
      pipeWrite_ = in[1];
    } else {
      ::close(slave);
    }
  }

  // A helper still running is killed and reaped, so no test leaves a process behind.
  ~Dialogue() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, out_, err_, pipeWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Waits until standard output holds text.
  bool waitForOutput(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (out_text_.find(text) == std::string::npos) {
      // pump returns false once the helper has exited and nothing more arrives, so the wait ends
      // early instead of running to the limit.
      if (std::chrono::steady_clock::now() > end || !pump(100)) return false;
    }
    return true;
  }

  // Waits until the terminal's echo is off, as while a password is read.
  bool waitForEchoOff() {
    auto end = std::chrono::steady_clock::now() + kWaitLimit;
    // Output keeps being drained while waiting so the helper never blocks on a full pipe; with
    // pipe input there is no terminal, echoOn is false and this returns at once.
    while (echoOn()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump(1);
    }
    return true;
  }

  bool echoOn() const {
    termios t;
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  void type(std::string_view bytes) {
    // Whichever input exists: the terminal's other end or the pipe's write end.
    int fd = master_ >= 0 ? master_ : pipeWrite_;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  void closeInput() {
    // Closing the master hangs up the terminal; closing the pipe gives end of input.
    int& fd = master_ >= 0 ? master_ : pipeWrite_;
    ::close(fd);
    // -1 keeps the destructor from closing the descriptor again.
    fd = -1;
  }

  // Waits for the helper's end and returns its exit status (-1 if killed or
  // still running at the limit).
  int finish() {
    auto end = std::chrono::steady_clock::now() + kWaitLimit;
    int status = 0;
    for (;;) {
      // WNOHANG lets output be drained between checks; otherwise a helper blocked writing to a
      // full pipe could never exit.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) return -1;
      pump(10);
    }
    exited_ = true;
    // After the exit, output still buffered in the pipes is drained until a pass reads nothing.
    while (pump(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }
  const std::string& echo() const { return echo_text_; }

 private:
  // Moves whatever is ready from the helper's outputs and the terminal into the
  // buffers; false when nothing more can come.
  bool pump(int timeoutMs) {
    // poll ignores negative descriptors, so a dialogue on pipe input simply has no echo source.
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {master_, POLLIN, 0}};
    std::string* sinks[3] = {&out_text_, &err_text_, &echo_text_};
    int n = ::poll(fds, 3, timeoutMs);
    // A timeout counts as "more may come"; a poll error counts as nothing more.
    if (n <= 0) return n == 0;
    bool more = false;
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(k));
        more = true;
      }
    }
    // While the helper runs, an empty pass still means more may come.
    return more || !exited_;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int master_ = -1, out_ = -1, err_ = -1, pipeWrite_ = -1;
  std::string out_text_, err_text_, echo_text_;
};

class SetupTest : public testing::TempDirTest {
 protected:
  // Answers the three prompts on a terminal, each once its prompt is shown and,
  // for the passwords, once echo is off.
  int converse(Dialogue& d, const std::string (&answers)[3]) {
    const char* prompts[3] = {"Enter username: \n", "Enter password: \n", "Confirm password: \n"};
    for (int i = 0; i < 3; ++i) {
      // Each wait is for the whole text of kAllPrompts up to this prompt, so a prompt counts only
      // after all earlier ones.
      std::string upTo(kAllPrompts, std::string_view(kAllPrompts).find(prompts[i]) +
                                        std::string_view(prompts[i]).size());
      // -2 and -3 tell which wait ran out, apart from any exit status of the helper.
      if (!d.waitForOutput(upTo)) return -2;
      // The password is typed only once echo is off, so the terminal never echoes it or reads it
      // under the earlier settings.
      if (i > 0 && !d.waitForEchoOff()) return -3;
      d.type(answers[i]);
    }
    return d.finish();
  }

  void expectNoFile() {
    struct stat st;
    // lstat, so that even a dangling link counts as an entry left behind.
    EXPECT_NE(::lstat(".pass", &st), 0);
  }
};

TEST_F(SetupTest, WritesAccountFromTerminalDialogue) {
  Dialogue d(dir_, {});
  ASSERT_EQ(converse(d, {"alice\n", "hunter2\n", "hunter2\n"}), 0) << d.out();
  EXPECT_EQ(d.out(), kAllPrompts);
  EXPECT_EQ(d.err(), "");
  // The user name is read with the terminal left as it is, so its echo shows up.
  EXPECT_NE(d.echo().find("alice"), std::string::npos);  // the name is echoed
  EXPECT_EQ(d.echo().find("hunter2"), std::string::npos);  // the password is not
  EXPECT_TRUE(d.echoOn());  // the terminal's attributes are back

  struct stat st;
  ASSERT_EQ(::stat(".pass", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string content = readAll(".pass");
  // 64 salt characters + 192 hash characters + 2 colons = 258, plus 5 for "alice".
  ASSERT_EQ(content.size(), 258u + 5);
  PassFile pass = readpass();
  EXPECT_EQ(pass.salt.size(), 64u);
  EXPECT_EQ(pass.salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(pass.users.size(), 1u);
  EXPECT_EQ(pass.users.begin()->first, "alice");
  EXPECT_EQ(pass.users.begin()->second, hashpass("hunter2", pass.salt));
}

TEST_F(SetupTest, TerminalInputEditing) {
  struct Case {
    const char* name;
    std::string answers[3];
    std::string user;
    std::string password;
  } cases[] = {
      {"empty answers", {"\n", "\n", "\n"}, "", ""},
      {"backspace", {"u\n", "ab\bc\n", "\b\bac\n"}, "u", "ac"},
      {"carriage return skipped", {"u\n", std::string("a") + kLiteralNext + "\rb\n", "ab\n"},
       "u", "ab"},
      {"end-of-file key goes on", {"u\n", std::string(1, kEndOfFileKey) + "pw\n", "pw\n"},
       "u", "pw"},
      {"user keeps CR and blanks",
       {std::string(" bo") + kLiteralNext + "\rb \n", "x\n", "x\n"}, " bo\rb ", "x"},
      {"user keeps colon", {"a:b\n", "x\n", "x\n"}, "a:b", "x"},
  };
  // A "\b" byte drops the previous password byte and does nothing on an empty password;
  // kLiteralNext makes the terminal pass a carriage return as it is instead of turning it into a
  // newline, and then the password reader skips it while the user name keeps it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(".pass");
    Dialogue d(dir_, {});
    ASSERT_EQ(converse(d, c.answers), 0) << d.out();
    EXPECT_EQ(d.out(), kAllPrompts);
    std::string content = readAll(".pass");
    ASSERT_EQ(content.size(), 258u + c.user.size());
    // The salt is the last 64 characters, after the hash and the second colon.
    std::string salt = content.substr(content.size() - 64);
    EXPECT_EQ(content, c.user + ":" + hashpass(c.password, salt) + ":" + salt);
  }
}

TEST_F(SetupTest, MismatchWritesNothing) {
  Dialogue d(dir_, {});
  // The confirmation differs only by a trailing blank; the helper prints the message and exits
  // with 1.
  EXPECT_EQ(converse(d, {"u\n", "pw\n", "pw \n"}), 1);
  EXPECT_EQ(d.out(), std::string(kAllPrompts) + "Passwords do not match\n");
  EXPECT_EQ(d.err(), "");
  EXPECT_TRUE(d.echoOn());
  expectNoFile();
}

TEST_F(SetupTest, PipedInputFailsAtFirstPassword) {
  // On a pipe, the name reads normally, but reading the terminal settings for the password fails
  // with the system's text.
  Dialogue d(dir_, {.pipeInput = true});
  d.type("user\npw\npw\n");
  ASSERT_EQ(d.finish(), 1);
  EXPECT_EQ(d.out(), "Enter username: \nEnter password: \ninappropriate ioctl for device\n");
  EXPECT_EQ(d.err(), "");
  expectNoFile();
}

TEST_F(SetupTest, InputEndingBeforeNameNewlineFails) {
  Dialogue d(dir_, {.pipeInput = true});
  // Two bytes without a newline and then end of input make the name read fail with "EOF".
  d.type("us");
  d.closeInput();
  ASSERT_EQ(d.finish(), 1);
  EXPECT_EQ(d.out(), "Enter username: \nEOF\n");
  expectNoFile();
}

TEST_F(SetupTest, EndlessEndOfFileOnTerminalGivesUp) {
  Dialogue d(dir_, {});
  ASSERT_TRUE(d.waitForOutput("Enter username: \n"));
  d.type("u\n");
  ASSERT_TRUE(d.waitForOutput("Enter password: \n"));
  ASSERT_TRUE(d.waitForEchoOff());
  // 1000 end-of-file keys, each an empty read, reach the limit of empty reads in a row, so the
  // reader gives up with "EOF" and restores the terminal's echo.
  d.type(std::string(1000, kEndOfFileKey));
  ASSERT_EQ(d.finish(), 1);
  EXPECT_EQ(d.out(), "Enter username: \nEnter password: \nEOF\n");
  EXPECT_TRUE(d.echoOn());
  expectNoFile();
}

TEST_F(SetupTest, HungUpTerminalEnds) {
  Dialogue d(dir_, {});
  ASSERT_TRUE(d.waitForOutput("Enter username: \n"));
  d.type("u\n");
  ASSERT_TRUE(d.waitForOutput("Enter password: \n"));
  ASSERT_TRUE(d.waitForEchoOff());
  // Only the start of the output is checked below, because the message after a hang-up comes from
  // the failed read.
  d.closeInput();
  EXPECT_EQ(d.finish(), 1);
  EXPECT_EQ(d.out().rfind("Enter username: \nEnter password: \n", 0), 0u) << d.out();
  expectNoFile();
}

TEST_F(SetupTest, FailedWriteLeavesNoFile) {
  // A 100-byte limit lets the open succeed but stops the 259-byte content, so the write fails and
  // the partial file is removed.
  Dialogue d(dir_, {.fileSizeLimit = 100});
  EXPECT_EQ(converse(d, {"u\n", "pw\n", "pw\n"}), 1);
  EXPECT_EQ(d.out(), std::string(kAllPrompts) + "Error writing to .pass file\n");
  EXPECT_EQ(d.err(), "");
  expectNoFile();
}

// Any entry stat can follow, even an empty file or a directory, skips the dialogue with no output
// and exit status 0; input is closed, so a dialogue that did start would end with "EOF" instead.
TEST_F(SetupTest, ExistingEntryMeansNoDialogue) {
  struct Case {
    const char* name;
    void (*make)();
  } cases[] = {
      {"file", [] { testing::TempDirTest::writeFile(".pass", "a:b:c"); }},
      {"empty file", [] { testing::TempDirTest::writeFile(".pass", ""); }},
      {"directory", [] { ASSERT_EQ(::mkdir(".pass", 0700), 0); }},
      {"link to directory",
       [] {
         ASSERT_EQ(::mkdir("d", 0700), 0);
         ASSERT_EQ(::symlink("d", ".pass"), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are cleared so each case starts from nothing.
    std::filesystem::remove_all(".pass");
    std::filesystem::remove_all("d");
    c.make();
    Dialogue d(dir_, {.pipeInput = true});
    d.closeInput();
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(d.out(), "");
    EXPECT_EQ(d.err(), "");
  }
}

// stat follows the link to a missing target and fails, so set-up starts; the closed input then
// ends it at the name with "EOF".
TEST_F(SetupTest, DanglingLinkStartsDialogue) {
  ASSERT_EQ(::symlink("missing", ".pass"), 0);
  Dialogue d(dir_, {.pipeInput = true});
  d.closeInput();
  EXPECT_EQ(d.finish(), 1);
  EXPECT_EQ(d.out(), "Enter username: \nEOF\n");
}

}  // namespace
}  // namespace auth
