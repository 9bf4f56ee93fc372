// Packs one folder into a result archive, for bench/pack.sh:
//   pack_driver <working-dir> <source> <destination>
#include <unistd.h>

#include <cstdio>

#include "build/pack.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <working-dir> <source> <destination>\n", argv[0]);
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror("chdir");
    return 2;
  }
  auto r = build::packArchive({argv[2]}, argv[3]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
