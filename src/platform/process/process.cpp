#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/process/look_path.h"

extern char** environ;

namespace platform::process {
namespace {

// The capture reads as much as the pipe holds in one go; a pipe of 1 MiB (the
// usual system ceiling) lets a fast writer run ahead while the capture stores the
// last chunk, and costs a sixteenth of the wake-ups of the default 64 KiB.
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr int kPipeBytes = 1 << 20;

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Closes a descriptor when the owner goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads fd to its end, handing every chunk to sink; returns 0 or the errno of
// the read that failed.
int drain(int fd, char* buf, const OutputSink& sink) {
  int failed = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, kChunkBytes);
    if (n > 0) {
      // A sink that cannot take the bytes loses them, but the pipe is still
      // read to its end so the program is never left blocked on it.
      try {
        sink(std::string_view(buf, static_cast<std::size_t>(n)));
      } catch (...) {
        failed = ENOMEM;
      }
      continue;
    }
    if (n == 0) return failed;
    if (errno == EINTR) continue;
    return errno;
  }
}

std::string_view nameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Moves fd above the standard descriptors (keeping it close-on-exec): the child
// fills 0, 1 and 2 itself and must not overwrite a descriptor it still needs.
// Needed only when the service runs with one of them closed.
bool aboveStandard(Fd& fd) {
  if (fd.get() >= 3) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// The kernel's own sigaction layout: the C library's sigaction() refuses the
// signals it keeps for itself, and those too must reach the program in their
// default state.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Runs in the child between fork() and exec, so it calls only async-signal-safe
// functions and touches no allocation. Reports the errno that stops it through
// errFd and exits; exec closes errFd on success.
[[noreturn]] void childStart(const char* path, char* const* argv, char* const* envp,
                             const char* dir, int outFd, int errFd, unsigned maxFd) {
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  int err = 0;
  if (dir != nullptr && ::chdir(dir) != 0) err = errno;
  if (err == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) {
      err = errno;
    } else if (in != 0) {
      if (::dup2(in, 0) < 0) err = errno;
      ::close(in);
    }
  }
  if (err == 0 && (::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0)) err = errno;
  if (err == 0) {
    // Every other descriptor goes, except errFd, which exec closes itself.
    if (errFd > 3) {
      if (::close_range(3, static_cast<unsigned>(errFd) - 1, 0) != 0) {
        for (int fd = 3; fd < errFd; ++fd) ::close(fd);
      }
    }
    if (::close_range(static_cast<unsigned>(errFd) + 1, ~0U, 0) != 0) {
      for (unsigned fd = static_cast<unsigned>(errFd) + 1; fd < maxFd; ++fd) {
        ::close(static_cast<int>(fd));
      }
    }
    ::execve(path, argv, envp);
    err = errno;
  }
  while (::write(errFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the program with outFd as its standard output and error. Returns the
// child's pid, or the errno of the step that kept it from running the program.
std::expected<pid_t, int> start(const Command& cmd, char* const* argv, char* const* envp,
                                int outFd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd errRead(ends[0]);
  Fd errWrite(ends[1]);
  if (!aboveStandard(errWrite)) return std::unexpected(errno);
  struct rlimit limit {};
  unsigned maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
  }
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  // With every signal blocked until the child has reset its dispositions, no
  // handler of the service ever runs in the child.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) childStart(cmd.path.c_str(), argv, envp, dir, outFd, errWrite.get(), maxFd);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return std::unexpected(forkErr);
  errWrite.reset();

  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // exec closed the pipe: the program runs
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(childErr);
}

}  // namespace

std::vector<std::string> dedupEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> at;  // name -> index in out
  out.reserve(env.size());
  for (const std::string& entry : env) {
    std::string name(nameOf(entry));
    auto [it, fresh] = at.emplace(std::move(name), out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  }
  return out;
}

std::vector<std::string> environmentWithPwd(std::string_view dir) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("PWD=" + std::string(dir));
  return dedupEnvironment(env);
}

Result<std::string> absolutePath(std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') return cleanPath(dir);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return fail("getwd: " + errnoText(errno), {errno, std::generic_category()});
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cleanPath(cwd + "/" + std::string(dir));
}

Result<void> run(const Command& cmd, const OutputSink& sink) {
  if (!cmd.dir.empty()) {
    // Checked before starting so that a missing folder names the folder, not
    // the program.
    if (holdsNul(cmd.dir)) return fail(sysError("chdir", cmd.dir, EINVAL));
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return fail(sysError("chdir", cmd.dir, errno));
  }
  bool nul = holdsNul(cmd.path) || cmd.argv.empty();
  for (const std::string& a : cmd.argv) nul = nul || holdsNul(a);
  for (const std::string& e : cmd.env) nul = nul || holdsNul(e);
  if (nul) return fail(sysError("fork/exec", cmd.path, EINVAL));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail("pipe2: " + errnoText(errno), {errno, std::generic_category()});
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  if (!aboveStandard(writeEnd)) {
    return fail("pipe2: " + errnoText(errno), {errno, std::generic_category()});
  }
  // A larger pipe only speeds things up; refused (a lower system ceiling or the
  // user's pipe budget spent), the default one does the same work.
  (void)::fcntl(readEnd.get(), F_SETPIPE_SZ, kPipeBytes);

  // Everything the capture needs is allocated before the start, so nothing
  // can fail between the start and the end of the pipe.
  std::unique_ptr<char[]> buf(new char[kChunkBytes]);
  std::vector<char*> argv = pointers(cmd.argv);
  std::vector<char*> envp = pointers(cmd.env);
  auto started = start(cmd, argv.data(), envp.data(), writeEnd.get());
  if (!started) return fail(sysError("fork/exec", cmd.path, started.error()));
  const pid_t pid = *started;
  // Only the child (and whatever it starts) may hold the write end, so the
  // pipe ends when they are all done with it.
  writeEnd.reset();

  int readErr = 0;
  std::thread capture;
  try {
    capture = std::thread(
        [&readErr, &readEnd, &buf, &sink] { readErr = drain(readEnd.get(), buf.get(), sink); });
  } catch (const std::system_error&) {
    // No thread to be had: read here, before waiting; the outcome is the same.
    readErr = drain(readEnd.get(), buf.get(), sink);
  }

  int status = 0;
  int waitErr = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      waitErr = errno;
      break;
    }
  }
  if (capture.joinable()) capture.join();

  if (waitErr != 0) return fail("wait: " + errnoText(waitErr), {waitErr, std::generic_category()});
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return fail(std::move(text));
  }
  if (readErr != 0) return fail(sysError("read", "pipe", readErr));
  return {};
}

}  // namespace platform::process
