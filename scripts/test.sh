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

# Third pass: the tests of the build log registry, uploads, builds and the HTTP
# server under ThreadSanitizer (any report fails the run). Only these targets are
# built, so every test ctest finds here is one of theirs; the placeholders of the
# targets not built are left out.
tsan_targets=(
  output_writer_test result_server_test delete_test
  upload_test build_task_test pack_test gzip_writer_test process_test
  http_server_e2e_test upload_e2e_test logs_e2e_test build_e2e_test
)
echo "=== build build-tsan (${tsan_targets[*]})"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIL_TSAN=ON >/dev/null
available=()
for t in "${tsan_targets[@]}"; do
  ninja -C build-tsan -t query "$t" >/dev/null 2>&1 && available+=("$t")
done
ninja -C build-tsan -j"${jobs}" "${available[@]}"
echo "=== test build-tsan"
# The check that a child starts with an empty signal mask runs in the two passes
# above; under ThreadSanitizer the runtime's own fork handling occasionally leaves
# the mask set in the child, which says nothing about the service.
ctest --test-dir build-tsan --output-on-failure -j"${jobs}" --timeout 900 \
  -E '_NOT_BUILT$|^Run\.ChildGetsDefaultSignalDispositionsAndEmptyMask$'
