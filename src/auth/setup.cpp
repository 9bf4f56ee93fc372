#include "auth/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "platform/core/error.h"

namespace auth {
namespace {

constexpr std::size_t kSaltBytes = 32;
// A terminal whose line has hung up may report end of input for ever; a person
// pressing the end-of-file key does not press it this often in a row.
constexpr int kMaxEmptyReads = 1000;
constexpr char kEndOfInput[] = "EOF";

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void failWith(std::string_view text) {
  printLine(text);
  std::exit(1);
}

// One byte from descriptor 0: 1 with a byte, 0 at end of input, -1 with errno.
int readByte(char& c) {
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

// The user name: bytes up to the first newline, read one at a time so nothing
// after the newline is taken from the terminal or pipe.
platform::Result<std::string> readUserName() {
  std::string name;
  for (;;) {
    char c;
    int n = readByte(c);
    if (n < 0) return platform::fail(platform::errnoText(errno));
    if (n == 0) return platform::fail(kEndOfInput);
    if (c == '\n') return name;
    name.push_back(c);
  }
}

platform::Result<std::string> readPasswordBytes() {
  std::string password;
  int emptyReads = 0;
  for (;;) {
    char c;
    int n = readByte(c);
    if (n < 0) return platform::fail(platform::errnoText(errno));
    if (n == 0) {
      // The end-of-file key does not end a password; only a newline does.
      if (++emptyReads >= kMaxEmptyReads) return platform::fail(kEndOfInput);
      continue;
    }
    emptyReads = 0;
    if (c == '\n') return password;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!password.empty()) password.pop_back();
      continue;
    }
    password.push_back(c);
  }
}

// Reads one password from the terminal on descriptor 0 with echo off and line
// input on, and puts the terminal's attributes back on every path.
platform::Result<std::string> readPassword() {
  termios saved;
  if (::tcgetattr(0, &saved) != 0) return platform::fail(platform::errnoText(errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(0, TCSANOW, &quiet) != 0) return platform::fail(platform::errnoText(errno));
  auto password = readPasswordBytes();
  ::tcsetattr(0, TCSANOW, &saved);
  return password;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool writePassFile(std::string_view content) {
  int fd = ::open(kPassFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, content);
  if (::close(fd) != 0) ok = false;
  // A partial file would stop the next start from asking again and lock the
  // account until someone removed it by hand.
  if (!ok) ::unlink(kPassFile);
  return ok;
}

}  // namespace

void createpass() {
  struct stat st;
  if (::stat(kPassFile, &st) == 0) return;

  auto salt = createRandomSalt(kSaltBytes);
  if (!salt) failWith("Error generating salt");

  printLine("Enter username: ");
  auto user = readUserName();
  if (!user) failWith(user.error().text());

  printLine("Enter password: ");
  auto password = readPassword();
  if (!password) failWith(password.error().text());

  printLine("Confirm password: ");
  auto confirm = readPassword();
  if (!confirm) failWith(confirm.error().text());

  if (*password != *confirm) failWith("Passwords do not match");

  std::string content = *user;
  content.append(":").append(hashpass(*password, *salt)).append(":").append(*salt);
  if (!writePassFile(content)) failWith("Error writing to .pass file");
}

}  // namespace auth
