#!/usr/bin/env bash
# Latency of one small build through the service: from the start of the upload
# request to the persisted log (the task's last step done), median of RUNS
# (default 20) uploads of a project whose build.sh echoes one line, against the
# reference of doing the same work by hand with the system's tools (tar -xzf,
# sh build.sh, tar -czf, writing the log). Prints both medians and the ratio.
#
# Usage: bench/build_latency.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build-release/src/server/kilnyard}
runs=${RUNS:-20}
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
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

user=bench
password=bench-password
salt=$(openssl rand -hex 32)
hash="$(printf '%s' "$salt" | xxd -p | tr -d '\n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)"
mkdir -p "$work/svc/out" "$work/stage" "$work/ref/out"
printf '%s:%s:%s' "$user" "$hash" "$salt" > "$work/svc/.pass"
printf 'echo built\n' > "$work/stage/build.sh"
printf 'int main(void) { return 0; }\n' > "$work/stage/main.c"
tar -czf "$work/project.tar.gz" -C "$work/stage" build.sh main.c

port=$(free_port)
(cd "$work/svc" && exec "$binary" --port="$port" 3<&- </dev/null >/dev/null 2>"$work/svc.log") &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o /dev/null -u "$user:$password" "http://127.0.0.1:$port/upload" 2>/dev/null && break
  sleep 0.1
done

: > "$work/svc.times"
: > "$work/ref.times"
for i in $(seq "$runs"); do
  name=p$i
  start=$(now_ns)
  curl -fsS -o /dev/null -u "$user:$password" -F "myFile=@$work/project.tar.gz;filename=$name.tar.gz" \
    "http://127.0.0.1:$port/upload"
  deadline=$(( EPOCHSECONDS + 60 ))
  until [[ -f $work/svc/out/$name.log && ! -e $work/svc/$name ]]; do
    (( EPOCHSECONDS < deadline )) || { echo "build $name did not finish" >&2; exit 1; }
    pause 0.001
  done
  echo $(( $(now_ns) - start )) >> "$work/svc.times"

  # The same steps by hand.
  start=$(now_ns)
  (
    cd "$work/ref"
    cp "$work/project.tar.gz" "$name.tar.gz"
    mkdir "$name" && tar -xzf "$name.tar.gz" -C "$name" && rm "$name.tar.gz"
    chmod 0777 "$name/build.sh"
    (cd "$name" && sh build.sh) > "out/$name.log" 2>&1
    tar -czf "out/$name.tar.gz" "$name"
    rm -rf "$name"
  )
  echo $(( $(now_ns) - start )) >> "$work/ref.times"
done

svc_ms=$(median < "$work/svc.times" | awk '{ printf "%.2f", $1 / 1e6 }')
ref_ms=$(median < "$work/ref.times" | awk '{ printf "%.2f", $1 / 1e6 }')
echo "runs:                     $runs"
echo "service upload->log:      ${svc_ms} ms (median)"
echo "by hand with system tools: ${ref_ms} ms (median)"
awk -v s="$svc_ms" -v r="$ref_ms" 'BEGIN { printf "ratio service/by hand:    %.2f\n", s / r }'
