#!/bin/sh
# Packing speed and size against tar piped into pigz -5 (2 threads) and gzip -5,
# all measured in the same run on the same copies.
#   bench/pack.sh [build-dir]     (the build dir holds pack_driver; default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
driver=$(find "$build" -name pack_driver -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "pack_driver not found under $build (ninja pack_driver)" >&2; exit 1; }
for tool in pigz gzip tar; do
  command -v $tool >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

now() { date +%s.%N; }

# measure NAME: prints wall times, ratios and sizes for the tree $work/NAME.
measure() {
  name=$1
  mkdir -p "$work/out"
  t0=$(now); "$driver" "$work" "$name" "out/$name.tar.gz"; t1=$(now)
  (cd "$work" && tar -cf - "$name" | pigz -5 -p 2 > "out/$name.pigz.tar.gz"); t2=$(now)
  (cd "$work" && tar -cf - "$name" | gzip -5 > "out/$name.gzip.tar.gz"); t3=$(now)
  gzip -t "$work/out/$name.tar.gz"
  ours=$(stat -c %s "$work/out/$name.tar.gz")
  pigzs=$(stat -c %s "$work/out/$name.pigz.tar.gz")
  gzips=$(stat -c %s "$work/out/$name.gzip.tar.gz")
  raw=$(du -sb "$work/$name" | cut -f1)
  echo "$name: $raw bytes of files, $(nproc) processors" | awk '{print}'
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v o="$ours" -v p="$pigzs" -v g="$gzips" 'BEGIN {
    ours = b - a; pigz = c - b; gzip = d - c
    printf "  packArchive   %7.3f s  %12d bytes\n", ours, o
    printf "  tar | pigz -5 %7.3f s  %12d bytes\n", pigz, p
    printf "  tar | gzip -5 %7.3f s  %12d bytes\n", gzip, g
    printf "  time ratio vs pigz %.2f (goal <= 1.0), vs gzip %.2f (goal about 0.55)\n", ours / pigz, ours / gzip
    printf "  size ratio vs pigz %.4f (goal within 1%%)\n", o / p
  }'
}

cp -a /usr/include "$work/include"
measure include

mkdir -p "$work/large"
cp -a /usr/include "$work/large/include"
cp -a /usr/share/doc "$work/large/doc"
for d in /usr/lib/python3*; do
  [ -d "$d" ] && cp -a "$d" "$work/large/$(basename "$d")"
done
measure large
