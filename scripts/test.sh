#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: once plain, once under
# AddressSanitizer + UndefinedBehaviorSanitizer (any report fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_pass() {
  local dir=$1; shift
  echo "=== build ${dir} ($*)"
  cmake -S . -B "${dir}" -G Ninja "$@" >/dev/null
  ninja -C "${dir}" -j"${jobs}"
  echo "=== test ${dir}"
  ctest --test-dir "${dir}" --output-on-failure -j"${jobs}" --timeout 600
}

run_pass build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_pass build-asan -DCMAKE_BUILD_TYPE=Debug -DKIL_SANITIZE=ON
