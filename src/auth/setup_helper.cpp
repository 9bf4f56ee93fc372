// Test helper: runs first-run set-up in the folder named by its one argument.
#include <unistd.h>

#include <cstdlib>

#include "auth/setup.h"

int main(int argc, char** argv) {
  if (argc != 2 || ::chdir(argv[1]) != 0) return 2;
  auth::createpass();
  return 0;
}
