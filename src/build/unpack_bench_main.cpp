// Benchmark driver for bench/unpack.sh: unpacks argv[1] into argv[2] once and
// prints the error, if any, on standard error.
#include <cstdio>

#include "build/unpack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
    return 2;
  }
  auto r = build::unpackArchive(argv[1], argv[2]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
