#!/usr/bin/env bash
# Packing speed and size against tar piped into pigz -5 (2 threads) and gzip -5,
# all measured in the same run on the same copies. The copies are flushed to disk
# and read once before timing, so no contender pays for the copy's write-back;
# each contender runs REPS times (default 3), taking turns, and the median counts.
# The trees are copies of INCLUDE (default /usr/include) and, unless LARGE=0, a
# larger one of it with /usr/share/doc and the Python library.
#   bench/pack.sh [build-dir]     (the build dir holds pack_driver; default: build)
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
cd "$(dirname "$0")/.."
source bench/common.sh
include=${INCLUDE:-/usr/include}
reps=${REPS:-3}
driver=$(find "$build" -name pack_driver -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "pack_driver not found under $build (ninja pack_driver)" >&2; exit 1; }
for tool in pigz gzip tar; do
  command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

now() { date +%s.%N; }

# timed FILE COMMAND...: runs the command, appends its wall time to FILE.
timed() {
  file=$1; shift
  t0=$(now); "$@"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >> "$file"
}

ours() { rm -f "$work/out/$1.tar.gz"; "$driver" "$work" "$1" "out/$1.tar.gz"; }
pigz5() { (cd "$work" && tar -cf - "$1" | pigz -5 -p 2 > "out/$1.pigz.tar.gz"); }
gzip5() { (cd "$work" && tar -cf - "$1" | gzip -5 > "out/$1.gzip.tar.gz"); }

# measure NAME: prints wall times, ratios and sizes for the tree $work/NAME.
measure() {
  name=$1
  mkdir -p "$work/out"
  sync
  tar -cf - -C "$work" "$name" > /dev/null
  : > "$work/t.ours"; : > "$work/t.pigz"; : > "$work/t.gzip"
  i=0
  while [ $i -lt "$reps" ]; do
    timed "$work/t.ours" ours "$name"
    timed "$work/t.pigz" pigz5 "$name"
    timed "$work/t.gzip" gzip5 "$name"
    i=$((i + 1))
  done
  gzip -t "$work/out/$name.tar.gz"
  ours=$(stat -c %s "$work/out/$name.tar.gz")
  pigzs=$(stat -c %s "$work/out/$name.pigz.tar.gz")
  gzips=$(stat -c %s "$work/out/$name.gzip.tar.gz")
  raw=$(du -sb "$work/$name" | cut -f1)
  echo "$name: $raw bytes of files, $(nproc) processors, median of $reps, load $(load_avg)"
  awk -v ours="$(median < "$work/t.ours")" -v pigz="$(median < "$work/t.pigz")" \
      -v gzip="$(median < "$work/t.gzip")" -v o="$ours" -v p="$pigzs" -v g="$gzips" 'BEGIN {
    printf "  packArchive   %7.3f s  %12d bytes\n", ours, o
    printf "  tar | pigz -5 %7.3f s  %12d bytes\n", pigz, p
    printf "  tar | gzip -5 %7.3f s  %12d bytes\n", gzip, g
    printf "  time ratio vs pigz %.2f (goal <= 1.0), vs gzip %.2f (goal about 0.55)\n", ours / pigz, ours / gzip
    printf "  size ratio vs pigz %.4f (goal within 1%%)\n", o / p
  }'
}

cp -a "$include" "$work/include"
measure include

[[ ${LARGE:-1} == 0 ]] && exit 0
mkdir -p "$work/large"
cp -a "$include" "$work/large/include"
cp -a /usr/share/doc "$work/large/doc"
for d in /usr/lib/python3*; do
  [ -d "$d" ] && cp -a "$d" "$work/large/$(basename "$d")"
done
measure large
