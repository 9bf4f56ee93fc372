# Shared set-up of the benchmarks under bench/: sourced, not run, from the
# repository's top folder (the scripts cd there first).
#
# Always: $work (a temporary folder, removed on exit), $pids (processes to stop
# on exit; add to it), median (of numbers on stdin), ratio A B, load_avg,
# rss_kib PID, hwm_kib PID, now_ns, pause SECONDS (after init_pause).
#
# For the HTTP benchmarks, use_service [path/to/kilnyard] installs the bench
# tools, finds the service binary (BINARY, then the argument, then
# build-release/src/server/kilnyard) and writes the service's credential file:
# it sets $binary, $user, $password, $auth (the "Authorization" value) and
# $svc_dir. Then start_service [extra args...] (sets $svc_port, $svc_pid) and
# start_nginx "<server block body>" (sets $ngx_port, $ngx_pid).

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  if ((status != 0)); then
    if [[ -s $work/svc.log ]]; then
      echo "--- service log (last 4 KiB)" >&2
      tail -c 4096 "$work/svc.log" >&2
    fi
    [[ -s $work/nginx/logs/error.log ]] && cat "$work/nginx/logs/error.log" >&2
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
now_ns() { date +%s%N; }

# A pause without starting a process: a read that times out on a FIFO nobody
# writes to, on descriptor 3 (which the service does not inherit). Waiting loops
# would otherwise start one process per turn and take processor time from the
# service they measure.
init_pause() {
  mkfifo "$work/tick"
  exec 3<>"$work/tick"
}
pause() { read -r -t "$1" -u 3 _ || true; }

use_service() {
  bash bench/install-bench-deps.sh >/dev/null
  binary=${BINARY:-${1:-build-release/src/server/kilnyard}}
  [[ -x $binary ]] || { echo "no service binary at $binary" >&2; exit 1; }
  binary=$(realpath "$binary")
  user=bench
  password=bench-password
  auth="Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"
  svc_dir=$work/svc
  mkdir -p "$svc_dir/out"
  # The service's credential file, built with the system's tools.
  local salt hash
  salt=$(openssl rand -hex 32)
  hash="$(printf '%s' "$salt" | xxd -p | tr -d '\n')$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)"
  printf '%s:%s:%s' "$user" "$hash" "$salt" > "$svc_dir/.pass"
  chmod 600 "$svc_dir/.pass"
}

start_service() {
  svc_port=$(free_port)
  (cd "$svc_dir" && exec "$binary" --port="$svc_port" "$@" 3<&- </dev/null >/dev/null 2>"$work/svc.log") &
  svc_pid=$!
  pids+=("$svc_pid")
  for _ in $(seq 100); do
    curl -fsS -o /dev/null -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload" 2>/dev/null && return
    sleep 0.1
  done
  echo "service did not answer" >&2
  exit 1
}

start_nginx() {
  mkdir -p "$work/nginx/logs"
  # nginx workers may run as another user: let them read their files.
  chmod 755 "$work"
  chmod -R a+rX "$work/nginx"
  ngx_port=$(free_port)
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile 20000;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 10000; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_max_body_size 0;
  sendfile on;
  server {
    listen 127.0.0.1:$ngx_port;
    $1
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 3<&- &
  ngx_pid=$!
  pids+=("$ngx_pid")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$ngx_port/" 2>/dev/null && return
    sleep 0.1
  done
  echo "nginx did not answer" >&2
  exit 1
}

# CPU time (user + system) used so far by a process and its children, in ticks.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# One wrk run (2 threads, 64 connections, $duration seconds) against the server
# process PID: sets m_rps (requests per second) and m_cpu (the server's CPU
# microseconds per request, which load from other work on the machine disturbs
# far less than requests per second).
measure_wrk() {
  local pid=$1; shift
  local t0 t1 n hz
  hz=$(getconf CLK_TCK)
  t0=$(cpu_ticks "$pid")
  wrk -t2 -c64 -d"${duration}s" "$@" > "$work/wrk.out"
  t1=$(cpu_ticks "$pid")
  m_rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  m_cpu=$(awk -v a="$t0" -v b="$t1" -v n="$n" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / n }')
}

# ROUNDS (default 3) alternating wrk runs on the service (arguments in the array
# svc_wrk) and on nginx (ngx_wrk), so that load from elsewhere on the machine
# falls on both alike; prints each round, then the medians of both and of the
# per-round ratios. The goal printed with the ratio is $1.
wrk_rounds() {
  local goal=$1 svc ngx svc_cpu ngx_cpu
  local svcs=() ngxs=() ratios=() cpu_ratios=()
  for _ in $(seq "${ROUNDS:-3}"); do
    measure_wrk "$svc_pid" "${svc_wrk[@]}"
    svc=$m_rps svc_cpu=$m_cpu
    measure_wrk "$ngx_pid" "${ngx_wrk[@]}"
    ngx=$m_rps ngx_cpu=$m_cpu
    svcs+=("$svc") ngxs+=("$ngx")
    ratios+=("$(awk -v a="$svc" -v b="$ngx" 'BEGIN { printf "%.3f", a / b }')")
    cpu_ratios+=("$(awk -v a="$svc_cpu" -v b="$ngx_cpu" 'BEGIN { printf "%.3f", b / a }')")
    echo "round: kilnyard $svc req/s ($svc_cpu us CPU/req), nginx $ngx req/s ($ngx_cpu us CPU/req)"
  done
  echo "page bytes:        $(wc -c < "$work/page")"
  echo "kilnyard req/s:    $(printf '%s\n' "${svcs[@]}" | median)"
  echo "nginx req/s:       $(printf '%s\n' "${ngxs[@]}" | median)"
  echo "ratio kilnyard/nginx (median of rounds): $(printf '%s\n' "${ratios[@]}" | median)   ($goal)"
  echo "CPU per request, nginx/kilnyard (median): $(printf '%s\n' "${cpu_ratios[@]}" | median)"
}

# The upload page as the service serves it, in $work/page and under /upload in
# nginx's root folder $work/nginx/root.
copy_page() {
  curl -fsS -o "$work/page" -H "Authorization: $auth" "http://127.0.0.1:$svc_port/upload"
  mkdir -p "$work/nginx/root"
  cp "$work/page" "$work/nginx/root/upload"
}
# Fails unless nginx serves the same page bytes under /upload.
check_page() {
  cmp -s "$work/page" <(curl -fsS -H "Authorization: $auth" "http://127.0.0.1:$ngx_port/upload") ||
    { echo "nginx did not serve the page" >&2; exit 1; }
}
