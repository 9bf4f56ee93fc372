// Process entry of the build service: first-run set-up, the results folder, the
// port from the command line, the route table, then serving until it fails.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "auth/gate.h"
#include "auth/setup.h"
#include "build/upload.h"
#include "logs/delete.h"
#include "logs/output_writer.h"
#include "logs/result_server.h"
#include "platform/core/error.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

constexpr std::string_view kPortPrefix = "--port=";
constexpr std::string_view kDefaultPort = "8080";
constexpr int kExitServeFailed = 1;
constexpr int kExitNoResultsFolder = 2;

// The port text: what follows "--port=" in the first argument, else "8080".
std::string portText(int argc, char** argv) {
  if (argc < 2) return std::string(kDefaultPort);
  std::string_view first = argv[1];
  if (!first.starts_with(kPortPrefix) || first.size() == kPortPrefix.size()) {
    return std::string(kDefaultPort);
  }
  return std::string(first.substr(kPortPrefix.size()));
}

// Makes "out" unless something of that name exists already.
platform::Result<void> ensureResultsFolder() {
  struct stat st;
  if (::stat("out", &st) == 0) return {};
  if (::mkdir("out", 0777) != 0) return platform::fail(platform::sysError("mkdir", "out", errno));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena per processor: request threads come and go with load, and
  // more arenas would only keep more freed memory apart from the system.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  platform::http::installSignalHandling();
  auth::createpass();

  if (auto made = ensureResultsFolder(); !made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return kExitNoResultsFolder;
  }

  std::string port = portText(argc, argv);

  platform::http::Router router;
  router.handle("/log/", auth::authHandler([](platform::http::ResponseWriter& w, platform::http::Request& r) {
    logs::registry().ServeHTTP(w, r);
  }));
  router.handle("/upload", auth::authHandler(build::uploadHandler));
  router.handle("/out/", auth::authHandler(logs::serveResults));
  router.handle("/delete", auth::authHandler(logs::deleteHandler));

  std::fprintf(stderr, "Listening on port %s\n", port.c_str());
  auto served = platform::http::listenAndServe(port, router.handler());
  std::fprintf(stderr, "%s\n", served.error().text().c_str());
  return kExitServeFailed;
}
