// Driver for bench/build_output.sh: runs "sh build.sh" in a folder exactly as the
// build task's step does (the service's process running, its output appended
// chunk by chunk to a log of the build log registry) and prints the wall time of
// that step alone and the bytes captured. bench/build_output.sh runs it beside
// the whole upload-to-persisted-log figure.
//   capture_driver FOLDER
#include <chrono>
#include <cstdio>
#include <string>

#include "logs/output_writer.h"
#include "platform/process/look_path.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: capture_driver FOLDER\n");
    return 2;
  }
  namespace proc = platform::process;
  auto sh = proc::lookPath("sh");
  if (!sh) {
    std::fprintf(stderr, "%s\n", sh.error().text().c_str());
    return 1;
  }
  logs::outputwriter registry;
  auto log = registry.create("capture");
  proc::Command cmd{*sh, {"sh", "build.sh"}, argv[1], proc::environmentWithPwd(argv[1])};
  std::size_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto ran = proc::run(cmd, [&](std::string_view chunk) {
    registry.append(log, chunk);
    bytes += chunk.size();
  });
  auto t1 = std::chrono::steady_clock::now();
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().text().c_str());
    return 1;
  }
  std::printf("%.3f s, %zu bytes\n", std::chrono::duration<double>(t1 - t0).count(), bytes);
  return 0;
}
