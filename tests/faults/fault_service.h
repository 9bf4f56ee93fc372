// Helpers for the fault tests: a service started with an environment and a
// descriptor limit of the test's choosing, a small tmpfs to fill, a read-only
// bind mount, upload bodies, and counts of a process's open descriptors.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kil::faults {

using e2e::Conn;
using e2e::Response;
using e2e::TempDir;

// "admin" with password "secret" under the salt "5a1t".
inline constexpr char kPassFile[] =
    "admin:356131742bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b:5a1t";
inline constexpr char kAuth[] = "Basic YWRtaW46c2VjcmV0";
inline constexpr char kBoundary[] = "faultsBoundary7q";

inline bool isRoot() { return ::geteuid() == 0; }

// Moves this test process (and the services it starts later) into a mount
// namespace of its own, once, so that a mount made here vanishes with the process
// even when it dies before unmounting. Where that is refused, mounts are still
// undone by their destructors.
inline void privateMounts() {
  static const bool done = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)done;
}

// A tmpfs of a given size mounted on a fresh temporary folder; unmounted (lazily,
// so a busy mount never outlives the test) and removed when destroyed.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size) {
    privateMounts();
    std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// A folder bind-mounted onto itself and made read-only, so that even root gets
// "read-only file system"; writable again when undone or destroyed.
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::filesystem::path dir) : dir_(std::move(dir)) {
    privateMounts();
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    bound_ = true;
    ok_ = ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyBind() { undo(); }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  bool ok() const { return ok_; }
  void undo() {
    if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
    bound_ = ok_ = false;
  }

 private:
  std::filesystem::path dir_;
  bool bound_ = false;
  bool ok_ = false;
};

// The service binary in workdir with extra environment entries ("NAME=value").
// Its standard output and error go to files in logdir. Killed by PID when destroyed.
class Service {
 public:
  Service(const std::filesystem::path& workdir, const std::filesystem::path& logdir,
          std::vector<std::string> env = {})
      : port_(e2e::freePort()), stderrPath_(logdir / "stderr.txt") {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& extra : env) {
        if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) replaced = true;
      }
      if (!replaced) entries.emplace_back(entry);
    }
    for (auto& extra : env) entries.push_back(extra);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string binary = KIL_SERVICE_BINARY;
    std::string portArg = "--port=" + std::to_string(port_);
    char* argv[] = {binary.data(), portArg.data(), nullptr};
    std::string out = (logdir / "stdout.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Service() { kill(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string stderrText() const { return e2e::readFile(stderrPath_); }

  bool alive() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    return true;
  }

  // Waits (bounded) until the port takes connections.
  bool ready() {
    for (int i = 0; i < 1000 && alive(); ++i) {
      int fd = e2e::connectTo(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits (bounded) until standard error holds text.
  bool waitForStderr(const std::string& text, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (stderrText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void kill() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
    }
  }

  // One request on a fresh connection; nullopt when the service closed it without
  // a whole reply.
  std::optional<Response> request(std::string_view method, std::string_view target,
                                  const std::string& extraHeaders = "", const std::string& body = "",
                                  const std::string& auth = kAuth) {
    Conn c(port_);
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: t\r\nAuthorization: " + auth + "\r\n" + extraHeaders;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!c.ok() || !c.send(req)) return std::nullopt;
    return c.read(method == "HEAD");
  }

 private:
  int port_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path stderrPath_;
};

// The number of open descriptors of a process.
inline int openDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

inline std::vector<std::string> folderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

inline std::string multipartHead(const std::string& fileName) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"" +
         fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
inline std::string multipartTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }
inline std::string multipartType() {
  return std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";
}

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace kil::faults
