#!/usr/bin/env bash
# Small-reply throughput of the HTTP server: GET /upload (the upload page) on the
# service against nginx with 2 workers serving the same page bytes as a static
# file. 64 keep-alive connections, wrk for DURATION seconds each (default 10),
# ROUNDS (default 3) alternating rounds.
# Prints requests per second of both and the service's ratio to nginx.
#
# Usage: bench/http_small_get.sh [path/to/kilnyard]   (default build-release/src/server/kilnyard)
set -euo pipefail
cd "$(dirname "$0")/.."

bash bench/install-bench-deps.sh >/dev/null
binary=${1:-build-release/src/server/kilnyard}
duration=${DURATION:-10}
[[ -x $binary ]] || { echo "no service binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  if ((status != 0)) && [[ -s $work/nginx/logs/error.log ]]; then cat "$work/nginx/logs/error.log" >&2; fi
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
auth="Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"

# The service's credential file, built with the system's tools.
salt=$(openssl rand -hex 32)
hash="$(printf '%s' "$salt" | xxd -p | tr -d '\n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)"
mkdir -p "$work/svc"
printf '%s:%s:%s' "$user" "$hash" "$salt" > "$work/svc/.pass"
chmod 600 "$work/svc/.pass"

svc_port=$(free_port)
(cd "$work/svc" && exec "$binary" --port="$svc_port" </dev/null >/dev/null 2>"$work/svc.log") &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o "$work/page" -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload" 2>/dev/null && break
  sleep 0.1
done
[[ -s $work/page ]] || { echo "service did not answer" >&2; cat "$work/svc.log" >&2; exit 1; }

# nginx with the same page under /upload.
mkdir -p "$work/nginx/root" "$work/nginx/logs"
cp "$work/page" "$work/nginx/root/upload"
# nginx workers may run as another user: let them read their files.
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
  default_type text/html;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/nginx/root;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS -o /dev/null -H "Authorization: $auth" "http://127.0.0.1:$ngx_port/upload" 2>/dev/null && break
  sleep 0.1
done
cmp -s "$work/page" <(curl -fsS -H "Authorization: $auth" "http://127.0.0.1:$ngx_port/upload") ||
  { echo "nginx did not serve the page" >&2; exit 1; }

# CPU seconds (user + system) used so far by a process and its children, in ticks.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# One wrk run against the server process pid: sets m_rps (requests per second)
# and m_cpu (the server's CPU microseconds per request, which load from other
# work on the machine disturbs far less than requests per second).
measure() {
  local pid=$1; shift
  local t0 t1 n
  t0=$(cpu_ticks "$pid")
  wrk -t2 -c64 -d"${duration}s" "$@" > "$work/wrk.out"
  t1=$(cpu_ticks "$pid")
  m_rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  m_cpu=$(awk -v a="$t0" -v b="$t1" -v n="$n" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / n }')
}

# ROUNDS alternating runs (default 3), so that load from elsewhere on the machine
# falls on both alike; the median of each and of the per-round ratios is printed.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
svc_pid=${pids[0]}
ngx_pid=${pids[1]}
svcs=() ngxs=() ratios=() cpu_ratios=()
for _ in $(seq "${ROUNDS:-3}"); do
  measure "$svc_pid" -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload"
  svc=$m_rps svc_cpu=$m_cpu
  measure "$ngx_pid" "http://127.0.0.1:$ngx_port/upload"
  ngx=$m_rps ngx_cpu=$m_cpu
  svcs+=("$svc") ngxs+=("$ngx")
  ratios+=("$(awk -v a="$svc" -v b="$ngx" 'BEGIN { printf "%.3f", a / b }')")
  cpu_ratios+=("$(awk -v a="$svc_cpu" -v b="$ngx_cpu" 'BEGIN { printf "%.3f", b / a }')")
  echo "round: kilnyard $svc req/s ($svc_cpu us CPU/req), nginx $ngx req/s ($ngx_cpu us CPU/req)"
done
echo "page bytes:        $(wc -c < "$work/page")"
echo "kilnyard req/s:    $(printf '%s\n' "${svcs[@]}" | median)"
echo "nginx req/s:       $(printf '%s\n' "${ngxs[@]}" | median)"
echo "ratio kilnyard/nginx (median of rounds): $(printf '%s\n' "${ratios[@]}" | median)   (goal >= 0.7)"
echo "CPU per request, nginx/kilnyard (median): $(printf '%s\n' "${cpu_ratios[@]}" | median)"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
