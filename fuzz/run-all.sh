#!/usr/bin/env bash
# Builds every libFuzzer target of the project (each kil_fuzzer() entry of the
# CMake files) with clang-19 into its own build folder and runs each one in turn
# for a time budget, starting from its committed corpus fuzz/corpus/<name>/
# (<name> is the target without a leading "fuzz_"). New inputs found during the
# run are merged back into that corpus only when they add coverage and are at
# most KIL_FUZZ_MAX_LEN bytes. At the end a table shows, per target, the
# executions, the coverage and what became of the corpus.
#
#   bash fuzz/run-all.sh [seconds-per-target] [target...]
#
# Default budget 600 s per target; all targets unless some are named.
# Environment: KIL_FUZZ_BUILD (build folder, default build-fuzz-all),
# KIL_FUZZ_MAX_LEN (largest input kept, default 65536 bytes).
# Crash inputs go to <build folder>/artifacts/; the script then exits with 1.
set -euo pipefail
cd "$(dirname "$0")/.."

budget=${1:-600}
shift || true
build=${KIL_FUZZ_BUILD:-build-fuzz-all}
max_len=${KIL_FUZZ_MAX_LEN:-65536}

if ! [[ "$budget" =~ ^[0-9]+$ ]] || ((budget == 0)); then
  echo "usage: $0 [seconds-per-target] [target...]" >&2
  exit 2
fi

mapfile -t all < <(grep -rhoE --include=CMakeLists.txt --include='*.cmake' \
  'kil_fuzzer\([A-Za-z0-9_]+' src tests bench fuzz CMakeLists.txt 2>/dev/null |
  sed 's/^kil_fuzzer(//' | grep -vx 'NAME' | sort -u)
if (($#)); then targets=("$@"); else targets=("${all[@]}"); fi
((${#targets[@]})) || { echo "no fuzz targets found" >&2; exit 2; }

echo "=== build ${build}: ${targets[*]}"
cmake -S . -B "$build" -G Ninja -DKIL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j"$(nproc)" "${targets[@]}"

mkdir -p "$build/artifacts" "$build/fuzz-logs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

declare -a rows
failed=0
for t in "${targets[@]}"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n1)
  if [[ -z "$bin" ]]; then
    rows+=("$t|-|-|-|-|-|not built")
    failed=1
    continue
  fi
  name=${t#fuzz_}
  corpus="fuzz/corpus/$name"
  mkdir -p "$corpus"
  found="$scratch/$name"
  mkdir -p "$found"
  log="$build/fuzz-logs/$t.log"
  before=$(find "$corpus" -type f | wc -l)

  echo "=== run $t for ${budget}s (corpus $corpus, $before inputs)"
  status=ok
  # New inputs land in the first folder only; the committed corpus is read.
  if ! "$bin" -max_total_time="$budget" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$found" "$corpus" >"$log" 2>&1; then
    status="FAILED (see $log)"
    failed=1
  fi

  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n1 || true)
  rate=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n1 || true)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n1 | grep -oE '[0-9]+' || true)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n1 | grep -oE '[0-9]+' || true)

  # Keep only small inputs, and of those only what adds coverage.
  find "$found" -type f -size +"${max_len}"c -delete
  if [[ "$status" == ok ]] && [[ -n "$(ls -A "$found")" ]]; then
    "$bin" -merge=1 -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
      "$corpus" "$found" >>"$log" 2>&1 || status="merge failed (see $log)"
  fi
  after=$(find "$corpus" -type f | wc -l)
  rm -rf "$found"
  rows+=("$t|${execs:-?}|${rate:-?}|${cov:-?}|${ft:-?}|$before -> $after|$status")
done

echo
printf '%-20s %14s %10s %8s %8s %14s  %s\n' target executions exec/s cov ft corpus status
for r in "${rows[@]}"; do
  IFS='|' read -r t e s c f k st <<<"$r"
  printf '%-20s %14s %10s %8s %8s %14s  %s\n' "$t" "$e" "$s" "$c" "$f" "$k" "$st"
done
exit "$failed"
