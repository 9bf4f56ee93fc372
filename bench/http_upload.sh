#!/usr/bin/env bash
# Large-body throughput of the HTTP server: one multipart upload of SIZE_MB
# (default 1024) MiB with curl -F, ROUNDS (default 3) times, to the service's /upload against nginx (2
# workers) answering a POST it discards. Prints MB/s of both, the ratio, and the
# service's peak resident memory.
#
# Usage: bench/http_upload.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."

bash bench/install-bench-deps.sh >/dev/null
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

user=bench
password=bench-password
salt=$(openssl rand -hex 32)
hash="$(printf '%s' "$salt" | xxd -p | tr -d '\n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)"
mkdir -p "$work/svc"
printf '%s:%s:%s' "$user" "$hash" "$salt" > "$work/svc/.pass"
chmod 600 "$work/svc/.pass"

# The upload: not a valid archive, so the build stops right after storing it.
head -c "$((size_mb << 20))" /dev/zero > "$work/payload.tar"

svc_port=$(free_port)
(cd "$work/svc" && exec "$binary" --port="$svc_port" </dev/null >/dev/null 2>"$work/svc.log") &
svc_pid=$!
pids+=("$svc_pid")
for _ in $(seq 100); do
  curl -fsS -o /dev/null -u "$user:$password" "http://127.0.0.1:$svc_port/upload" 2>/dev/null && break
  sleep 0.1
done

mkdir -p "$work/nginx/logs"
chmod 755 "$work"
chmod -R a+rX "$work/nginx"
ngx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$ngx_port;
    location /upload { return 200 "ok\n"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$ngx_port/upload" 2>/dev/null && break
  sleep 0.1
done

# Bytes per second of one upload, as curl measures it; each round's upload has a
# name of its own, so no upload is turned away as an existing project.
upload() {
  local name=$1; shift
  curl -sS -o /dev/null -w '%{speed_upload}' "$@" -F "myFile=@$work/payload.tar;filename=$name.tar"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ROUNDS alternating uploads (default 3), so that load from elsewhere on the
# machine falls on both alike; medians are printed.
echo "load average before:  $(cut -d' ' -f1-3 /proc/loadavg)"
svcs=() ngxs=() ratios=()
for round in $(seq "${ROUNDS:-3}"); do
  svc=$(upload "payload-$round" -u "$user:$password" "http://127.0.0.1:$svc_port/upload")
  ngx=$(upload "payload-$round" "http://127.0.0.1:$ngx_port/upload")
  rm -f "$work/svc/payload-$round.tar"
  svcs+=("$svc") ngxs+=("$ngx")
  ratios+=("$(awk -v a="$svc" -v b="$ngx" 'BEGIN { printf "%.3f", a / b }')")
  echo "round: kilnyard $(awk -v a="$svc" 'BEGIN { printf "%.1f", a / 1e6 }') MB/s, nginx $(awk -v a="$ngx" 'BEGIN { printf "%.1f", a / 1e6 }') MB/s"
done
svc=$(printf '%s\n' "${svcs[@]}" | median)
ngx=$(printf '%s\n' "${ngxs[@]}" | median)
rss=$(awk '/VmHWM/ {print $2, $3}' "/proc/$svc_pid/status")
echo "upload size:          ${size_mb} MiB"
echo "kilnyard MB/s:        $(awk -v a="$svc" 'BEGIN { printf "%.1f", a / 1e6 }')"
echo "nginx MB/s:           $(awk -v a="$ngx" 'BEGIN { printf "%.1f", a / 1e6 }')"
echo "ratio kilnyard/nginx (median of rounds): $(printf '%s\n' "${ratios[@]}" | median)   (goal >= 0.5)"
echo "kilnyard peak RSS:    $rss   (goal <= 150 MiB)"
echo "load average after:   $(cut -d' ' -f1-3 /proc/loadavg)"
