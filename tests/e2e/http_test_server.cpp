// A server for end-to-end tests of the HTTP layer: the real server and router with
// routes that echo, stream, block, fail and send files. Listens on loopback at the
// port given as the first argument ("0" picks one) and reports it on standard
// error as "Listening on port <port>". With "unprivileged" as the second argument
// it first gives up root (to user and group 65534) and any RLIMIT_NICE.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/thread_priority.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Splits rawQuery on '&' and compares each key with no decoding: for "n=5&cl=1", key "cl" gives
// "1", a bare "cl" gives "", and a missing key gives "-".
std::string queryValue(const Request& r, std::string_view key) {
  std::string_view q = r.rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "-";
}

// strtoul reads no digits from "-" or "", so a missing or empty value counts as 0.
std::size_t queryNumber(const Request& r, std::string_view key) {
  return std::strtoul(queryValue(r, key).c_str(), nullptr, 10);
}

// Stops on the first failed or empty read; a read error just ends the body early.
std::string readBody(Request& r) {
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = r.body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// Shared by /wait and /release; released is never reset, so after one /release every later /wait
// returns at once.
std::mutex gateMu;
std::condition_variable gateCv;
bool released = false;

}  // namespace

int main(int argc, char** argv) {
  platform::http::Router router;
  router.handle("/echo", [](ResponseWriter& w, Request& r) {
    std::string body = readBody(r);
    w.header().set("Content-Type", "text/plain");
    (void)w.write(fmt::format("method={}\npath={}\nrawpath={}\nquery={}\nremote={}\nlength={}\nbody={}",
                              r.method, r.path, r.rawPath, r.rawQuery, r.remoteAddr,
                              r.contentLength, body));
  });
  // Writes n bytes of 'x' in pieces of at most 1000, e.g. n=2500 as 1000, 1000, 500, stopping as
  // soon as a write fails.
  router.handle("/big", [](ResponseWriter& w, Request& r) {
    std::size_t n = queryNumber(r, "n");
    std::string piece(1000, 'x');
    while (n > 0) {
      std::size_t k = std::min(n, piece.size());
      if (!w.write(std::string_view(piece).substr(0, k))) return;
      n -= k;
    }
  });
  router.handle("/html", [](ResponseWriter& w, Request&) { (void)w.write("<html><body>hi</body></html>"); });
  router.handle("/nothing", [](ResponseWriter&, Request&) {});
  router.handle("/header", [](ResponseWriter& w, Request&) {
    // The value holds CR LF, to see what the server sends for such a header.
    w.header().set("x-custom-name", "a\r\nb");
    (void)w.write("ok");
  });
  router.handle("/len", [](ResponseWriter& w, Request&) {
    // The declared length 5 is reached only across two writes of 3 and 2 bytes.
    w.header().set("Content-Length", "5");
    (void)w.write("hel");
    (void)w.write("lo");
  });
  router.handle("/nobody", [](ResponseWriter& w, Request&) {
    w.writeHeader(204);
    (void)w.write("dropped");
  });
  // Some body is written before the exception leaves the handler.
  router.handle("/throw", [](ResponseWriter& w, Request&) {
    (void)w.write("partial");
    throw std::runtime_error("boom");
  });
  // Counts the body bytes in 256 KiB reads and answers 400 with the error text if a read fails.
  router.handle("/count", [](ResponseWriter& w, Request& r) {
    std::vector<char> buf(256 << 10);
    std::size_t total = 0;
    for (;;) {
      auto n = r.body->read(buf.data(), buf.size());
      if (!n) return platform::http::plainError(w, n.error().text(), 400);
      if (*n == 0) break;
      total += *n;
    }
    (void)w.write(std::to_string(total));
  });
  router.handle("/ignorebody", [](ResponseWriter& w, Request&) { (void)w.write("ignored"); });
  router.handle("/wait", [](ResponseWriter& w, Request&) {
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [] { return released; });
    lock.unlock();
    (void)w.write("released");
  });
  router.handle("/release", [](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(gateMu);
      released = true;
    }
    gateCv.notify_all();
    (void)w.write("done");
  });
  // A file of n bytes (byte i is 'a' + i % 26), sent with sendFile; with cl=1 the
  // handler sets "Content-Length" first.
  router.handle("/file", [](ResponseWriter& w, Request& r) {
    std::size_t n = queryNumber(r, "n");
    char path[] = "/tmp/kil-http-file-XXXXXX";
    // Unlinking right away leaves the data reachable only through fd, so the file is gone once fd
    // is closed; byte i is 'a' + i % 26, so n=28 gives a to z then "ab".
    int fd = ::mkostemp(path, O_CLOEXEC);
    if (fd < 0) return platform::http::plainError(w, "mkstemp failed", 500);
    ::unlink(path);
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
    if (::write(fd, data.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return platform::http::plainError(w, "write failed", 500);
    }
    if (queryValue(r, "cl") == "1") w.header().set("Content-Length", std::to_string(n));
    (void)w.sendFile(fd, 0, n);
    ::close(fd);
  });

  // "/background" answers at background priority; "/priority" tells the nice value
  // of the thread that serves it.
  router.handle("/background", [](ResponseWriter& w, Request&) {
    // The object lives until the handler returns, so the write happens while it exists.
    platform::BackgroundPriority background;
    (void)w.write("ok");
  });
  // Linux getpriority with PRIO_PROCESS and a thread id gives that thread's own nice value.
  router.handle("/priority", [](ResponseWriter& w, Request&) {
    (void)w.write(std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))));
  });

  // The group is changed before the user, since after setuid to 65534 the process can no longer
  // change its group; the RLIMIT_NICE limit of 0 is set whether or not it ran as root.
  if (argc > 2 && std::string_view(argv[2]) == "unprivileged") {
    struct rlimit none{0, 0};
    if ((::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ||
        ::setrlimit(RLIMIT_NICE, &none) != 0) {
      std::perror("giving up privilege");
      return 1;
    }
  }
  std::string port = argc > 1 ? argv[1] : "0";
  // The callback prints the port actually bound, which differs from "0" when one is picked.
  auto result = platform::http::listenAndServeLoopback(port, router.handler(), [](std::uint16_t p) {
    std::fprintf(stderr, "Listening on port %u\n", static_cast<unsigned>(p));
  });
  // Any return from serving is treated as failure: the error goes to standard error and the
  // process exits with 1.
  std::fprintf(stderr, "%s\n", result.error().text().c_str());
  return 1;
}
