#!/usr/bin/env bash
# Output capture of a build: a build.sh that prints SIZE_MB MiB (default 1024)
# run by the service, its output captured into the live log and persisted, against
# the same script with its output piped into "cat > /dev/null". Prints both
# times, the service's ratio to the pipe, and the service's resident memory
# growth (peak minus the figure before the upload; the whole log is held in
# memory until it is persisted, so about SIZE_MB is expected).
#
# Usage: bench/build_output.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build-release/src/server/kilnyard}
size_mb=${SIZE_MB:-1024}
[[ -x $binary ]] || { echo "no service binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now_ns() { date +%s%N; }
# A pause without starting a process: a read that times out on a FIFO nobody
# writes to. The waiting loops below would otherwise start one per turn and take
# processor time from the service they measure.
mkfifo "$work/tick"
exec 3<>"$work/tick"
pause() { read -r -t "$1" -u 3 _ || true; }
kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$2/status"; }

user=bench
password=bench-password
salt=$(openssl rand -hex 32)
hash="$(printf '%s' "$salt" | xxd -p | tr -d '\n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)"
mkdir -p "$work/svc/out" "$work/stage/bigout" "$work/ref"
printf '%s:%s:%s' "$user" "$hash" "$salt" > "$work/svc/.pass"

# The script writes in 64 KiB blocks, as a chatty build does in lines.
cat > "$work/stage/bigout/build.sh" <<SCRIPT
head -c $((size_mb * 1024 * 1024)) /dev/zero | tr '\\0' x
SCRIPT
tar -czf "$work/bigout.tar.gz" -C "$work/stage/bigout" build.sh

# Reference: the same script, its output through a pipe into cat.
cp "$work/stage/bigout/build.sh" "$work/ref/"
start=$(now_ns)
(cd "$work/ref" && sh build.sh | cat > /dev/null)
ref_ns=$(( $(now_ns) - start ))

port=$(free_port)
(cd "$work/svc" && exec "$binary" --port="$port" 3<&- </dev/null >/dev/null 2>"$work/svc.log") &
svc=$!
pids+=($svc)
for _ in $(seq 100); do
  curl -fsS -o /dev/null -u "$user:$password" "http://127.0.0.1:$port/upload" 2>/dev/null && break
  sleep 0.1
done
rss_before=$(kib VmRSS "$svc")

start=$(now_ns)
curl -fsS -o /dev/null -u "$user:$password" -F "myFile=@$work/bigout.tar.gz" \
  "http://127.0.0.1:$port/upload"
# Done when the log is persisted and the task's last step removed the folder.
deadline=$(( EPOCHSECONDS + 600 ))
until [[ -f $work/svc/out/bigout.log && ! -e $work/svc/bigout ]]; do
  (( EPOCHSECONDS < deadline )) || { echo "build did not finish" >&2; exit 1; }
  pause 0.02
done
svc_ns=$(( $(now_ns) - start ))
rss_peak=$(kib VmHWM "$svc")

expected=$(( size_mb * 1024 * 1024 ))
logged=$(stat -c %s "$work/svc/out/bigout.log")
(( logged > expected )) || { echo "persisted log holds $logged bytes, expected over $expected" >&2; exit 1; }

awk -v r="$ref_ns" -v s="$svc_ns" -v mb="$size_mb" -v b="$rss_before" -v p="$rss_peak" 'BEGIN {
  printf "output:              %d MiB\n", mb
  printf "pipe into cat:       %.2f s (%.0f MiB/s)\n", r / 1e9, mb / (r / 1e9)
  printf "service (to log):    %.2f s (%.0f MiB/s), upload to persisted log\n", s / 1e9, mb / (s / 1e9)
  printf "ratio service/pipe:  %.2f\n", s / r
  printf "service RSS growth:  %.0f MiB (peak %.0f MiB, before %.0f MiB)\n", (p - b) / 1024, p / 1024, b / 1024
}'
